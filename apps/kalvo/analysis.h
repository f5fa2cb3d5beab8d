// Analysis of a waveform into the three parameter streams.
#ifndef KALVO_APPS_KALVO_ANALYSIS_H_
#define KALVO_APPS_KALVO_ANALYSIS_H_

#include <string>
#include <vector>

#include "audio.h"
#include "options.h"
#include "parameters.h"

namespace kalvo_cli {

class StageProgress;

struct AnalysisOptions {
  std::string f0_method = "harvest";  // or "dio" (refined with StoneMask)
  double frame_period = 5.0;          // ms
  double f0_floor = 71.0;             // Hz
  double f0_ceil = 800.0;             // Hz
  bool voicing = false;               // pass the contour through DecideVoicing
  double voicing_bias = 0.0;          // its bias (log-odds)
};

// --f0, --frame-period, --f0-floor, --f0-ceil, --voicing, --voicing-bias.
// voicing_default is the command's --voicing when the option is absent.
void AddAnalysisOptions(std::vector<OptionDef> *options);
AnalysisOptions GetAnalysisOptions(const ParsedArgs &args, bool voicing_default = false);
extern const char kAnalysisOptionsHelp[];

// Refuses (Failure) inputs the estimators cannot handle: too short, or an F0
// range that does not fit the sampling rate.
void CheckAnalysisInput(const Audio &audio, const AnalysisOptions &options,
                        const std::string &path);

// F0 contour on the frame grid (Hz, 0 = unvoiced), after the voicing
// decision when options.voicing is set.
std::vector<double> EstimateF0(const Audio &audio, const AnalysisOptions &options,
                               StageProgress *progress);

// F0, spectral envelope and aperiodicity. The progress shows three stages.
Parameters Analyze(const Audio &audio, const AnalysisOptions &options, StageProgress *progress);

// Number of analysis stages Analyze reports.
constexpr int kAnalysisStages = 3;

}  // namespace kalvo_cli

#endif  // KALVO_APPS_KALVO_ANALYSIS_H_
