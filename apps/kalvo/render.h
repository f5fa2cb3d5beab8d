// Transformation and synthesis of the parameter streams into a waveform.
#ifndef KALVO_APPS_KALVO_RENDER_H_
#define KALVO_APPS_KALVO_RENDER_H_

#include <string>
#include <vector>

#include "options.h"
#include "parameters.h"
#include "streams.h"

namespace kalvo_cli {

class StageProgress;

struct RenderOptions {
  double pitch = 1.0;    // F0 ratio
  double formant = 1.0;  // frequency-axis ratio of the envelope
  double speed = 1.0;    // speaking-rate ratio: 2 is twice as fast
  bool streaming = false;
  int buffer = 512;  // samples per buffer of the streaming synthesizer
};

// --pitch, --semitones, --formant, --speed, --streaming, --buffer.
void AddRenderOptions(std::vector<OptionDef> *options);
RenderOptions GetRenderOptions(const ParsedArgs &args);
extern const char kRenderOptionsHelp[];

// Bounds of a synthesis, checked before anything is allocated: at most
// kMaxOutputSamples samples (2^31 - 1, the library's array lengths), and at
// most kMaxSynthesisBytes (8 GiB) for what it holds: the frames' F0 and
// their block of rows (the streams pass through a block of frames at a
// time), and the whole output when it goes to a pipe, a device or standard
// output (which are written only once the output is complete).
constexpr long long kMaxOutputSamples = 2147483647LL;
constexpr long long kMaxSynthesisBytes = 8LL << 30;

// Throws Failure naming the bound when a synthesis of y_length samples (as a
// double, so that any overflow upstream shows) from `frames` frames of
// `bins` bins exceeds one; held_output: whether the output is held whole.
void CheckSynthesisSize(double y_length, double frames, int bins, int fs, bool held_output);

// The output of a rendering: the frame grid and the F0 contour after the
// transformations (speaking rate, pitch, the lowest renderable F0), and the
// number of output samples.
struct RenderPlan {
  int fs = 0;
  double frame_period = 5.0;  // ms
  int fft_size = 0;
  std::vector<double> f0;
  long long y_length = 0;
  int frames() const { return static_cast<int>(f0.size()); }
};

// The plan for streams of `f0` on the grid (fs, frame_period, fft_size)
// analysed from (or standing for) `source_samples` samples: the source
// length divided by the speed, rounded. Refuses outputs beyond the bounds
// above before making them.
RenderPlan PlanRender(int fs, double frame_period, int fft_size, const std::vector<double> &f0,
                      const RenderOptions &options, long long source_samples, bool held_output);

// The envelope and aperiodicity rows of the plan's frames from those of the
// source frames: resampled on the new grid (reading a window of source
// frames that moves with the output) and formant-warped.
class TransformedRows : public RowSource {
 public:
  TransformedRows(RowSource *source, int source_frames, int bins, const RenderOptions &options);
  void Envelope(int first, int count, double *const *rows) override;
  void Aperiodicity(int first, int count, double *const *rows) override;

 private:
  void Resample(RowWindow *window, int first, int count, double *const *rows);

  RowSource *source_;
  int source_frames_;
  int bins_;
  RenderOptions options_;
  RowWindow envelope_;
  RowWindow aperiodicity_;
  std::vector<double> scratch_;
};

// Synthesizes the plan's samples from its rows into the audio writer,
// offline or through the streaming synthesizer; the progress shows the share
// of the samples done.
void Synthesize(const RenderPlan &plan, RowSource *rows, const RenderOptions &options,
                StageProgress *progress, AudioStreamWriter *output);

}  // namespace kalvo_cli

#endif  // KALVO_APPS_KALVO_RENDER_H_
