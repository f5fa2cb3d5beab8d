// Analysis of a waveform into the three parameter streams.
#ifndef KALVO_APPS_KALVO_ANALYSIS_H_
#define KALVO_APPS_KALVO_ANALYSIS_H_

#include <memory>
#include <string>
#include <vector>

#include "audio.h"
#include "library.h"
#include "options.h"
#include "parameters.h"
#include "streams.h"

namespace kalvo_internal {
class CheapTrickFrames;
class D4CFrames;
}  // namespace kalvo_internal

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

// The spectral envelope and aperiodicity rows of an input whose F0 has
// been estimated (frame i at i * frame_period ms), computed a block of
// frames at a time on the library's threads; the rows are those of
// CheapTrick and D4C on the whole input. audio and f0 stay alive and
// unchanged while the object lives.
class AnalysisRows : public RowSource {
 public:
  AnalysisRows(const Audio &audio, const std::vector<double> &f0, const AnalysisOptions &options);
  ~AnalysisRows() override;

  int fft_size() const { return cheaptrick_.fft_size; }
  // Runs D4C's voicing check of every frame (otherwise the first
  // Aperiodicity call does).
  void PrepareAperiodicity();

  void Envelope(int first, int count, double *const *rows) override;
  void Aperiodicity(int first, int count, double *const *rows) override;

 private:
  const Audio &audio_;
  const std::vector<double> &f0_;
  std::vector<double> times_;
  CheapTrickOption cheaptrick_;
  D4COption d4c_;
  std::unique_ptr<kalvo_internal::CheapTrickFrames> envelope_;
  std::unique_ptr<kalvo_internal::D4CFrames> aperiodicity_;
};

// --threads N (the library's thread count inside one call): the option, its
// value (0 when absent), and setting it.
void AddThreadsOption(std::vector<OptionDef> *options);
int GetThreadsOption(const ParsedArgs &args);
void ApplyThreads(int threads);
extern const char kThreadsOptionHelp[];

}  // namespace kalvo_cli

#endif  // KALVO_APPS_KALVO_ANALYSIS_H_
