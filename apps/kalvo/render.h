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
void AddRenderOptions(std::vector<OptionSpec> *specs);
RenderOptions GetRenderOptions(const ParsedArgs &args);
extern const char kRenderOptionsHelp[];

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
// length divided by the speed, rounded.
RenderPlan PlanRender(int fs, double frame_period, int fft_size, const std::vector<double> &f0,
                      const RenderOptions &options, long long source_samples);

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

// Synthesizes the plan's samples from its rows into the WAV writer, offline
// or through the streaming synthesizer; the progress shows the share of
// the samples done.
void Synthesize(const RenderPlan &plan, RowSource *rows, const RenderOptions &options,
                StageProgress *progress, WavStreamWriter *output);

}  // namespace kalvo_cli

#endif  // KALVO_APPS_KALVO_RENDER_H_
