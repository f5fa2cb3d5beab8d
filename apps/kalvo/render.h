// Transformation and synthesis of the parameter streams into a waveform.
#ifndef KALVO_APPS_KALVO_RENDER_H_
#define KALVO_APPS_KALVO_RENDER_H_

#include <string>
#include <vector>

#include "options.h"
#include "parameters.h"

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
// most kMaxSynthesisBytes (8 GiB) for the waveform and the parameter streams
// it is made from.
constexpr long long kMaxOutputSamples = 2147483647LL;
constexpr long long kMaxSynthesisBytes = 8LL << 30;

// Throws Failure naming the bound when a synthesis of y_length samples (as a
// double, so that any overflow upstream shows) from `frames` frames of
// `bins` bins exceeds one.
void CheckSynthesisSize(double y_length, double frames, int bins, int fs);

// Applies the transformations to streams analysed from (or standing for)
// `source_samples` samples; returns the new streams and sets *y_length to the
// number of output samples (the source length divided by the speed, rounded).
// Refuses outputs beyond the bounds above before making them.
Parameters Transform(const Parameters &in, const RenderOptions &options, long long source_samples,
                     long long *y_length);

// Synthesizes y_length samples, offline or through the streaming synthesizer.
std::vector<double> Synthesize(const Parameters &p, long long y_length,
                               const RenderOptions &options, StageProgress *progress);

}  // namespace kalvo_cli

#endif  // KALVO_APPS_KALVO_RENDER_H_
