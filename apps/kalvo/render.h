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

// Applies the transformations to streams analysed from (or standing for)
// `source_samples` samples; returns the new streams and sets *y_length to the
// number of output samples (the source length divided by the speed, rounded).
Parameters Transform(const Parameters &in, const RenderOptions &options, long long source_samples,
                     long long *y_length);

// Synthesizes y_length samples, offline or through the streaming synthesizer.
std::vector<double> Synthesize(const Parameters &p, long long y_length,
                               const RenderOptions &options, StageProgress *progress);

}  // namespace kalvo_cli

#endif  // KALVO_APPS_KALVO_RENDER_H_
