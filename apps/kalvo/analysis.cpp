/*
 * Parses and checks the analysis options, estimates the F0 contour, and serves envelope and
 * aperiodicity rows on the same frame grid. Options are checked twice: against each other while
 * parsing, and against the sampling rate and length once the audio is known. The contour from
 * EstimateF0 then goes to AnalysisRows together with the same options, because the frame times are
 * not passed along but rebuilt there from the frame period.
 */
#include "analysis.h"

#include <algorithm>
#include <cmath>

#include "cli.h"
#include "internal/spectral_frames.h"
#include "library.h"
#include "progress.h"

namespace kalvo_cli {

const char kAnalysisOptionsHelp[] =
    "  --f0 harvest|dio     F0 estimator: harvest (robust, default) or dio (fast,\n"
    "                       refined with StoneMask)\n"
    "  --frame-period MS    spacing of the analysis frames in ms (default 5)\n"
    "  --f0-floor HZ        lowest F0 searched (default 71)\n"
    "  --f0-ceil HZ         highest F0 searched (default 800)\n"
    "  --voicing on|off     pass the F0 contour through the voicing decision, which\n"
    "                       unvoices frames of breath, noise and silence that the\n"
    "                       estimator calls voiced (default: on for f0, off for the\n"
    "                       commands that synthesize or store the envelope)\n"
    "  --voicing-bias B     the decision's bias: above 0 keeps more frames voiced,\n"
    "                       below 0 fewer (default 0; about 1 suits resynthesis)\n";

void AddAnalysisOptions(std::vector<OptionDef> *options) {
  options->push_back({"f0", 0, true});
  options->push_back({"frame-period", 0, true});
  options->push_back({"f0-floor", 0, true});
  options->push_back({"f0-ceil", 0, true});
  options->push_back({"voicing", 0, true});
  options->push_back({"voicing-bias", 0, true});
}

AnalysisOptions GetAnalysisOptions(const ParsedArgs &args, bool voicing_default) {
  AnalysisOptions options;
  options.f0_method = args.Choice("f0", options.f0_method, {"harvest", "dio"});
  options.frame_period = args.PositiveNumber("frame-period", options.frame_period, 1000.0);
  options.f0_floor = args.PositiveNumber("f0-floor", options.f0_floor, 10000.0);
  options.f0_ceil = args.PositiveNumber("f0-ceil", options.f0_ceil, 20000.0);
  if (options.f0_floor < 10.0)
    throw UsageError(Format("--f0-floor: %g Hz is below 10 Hz", options.f0_floor));
  // Equal values are refused as well. The check also covers a single option given against the
  // other's default: --f0-floor 900 alone fails because the ceiling stays at 800.
  if (!(options.f0_floor < options.f0_ceil))
    throw UsageError(Format("--f0-floor (%g Hz) must be below --f0-ceil (%g Hz)", options.f0_floor,
                            options.f0_ceil));
  options.voicing = args.Choice("voicing", voicing_default ? "on" : "off", {"on", "off"}) == "on";
  options.voicing_bias = args.Number("voicing-bias", 0.0, -20.0, 20.0);
  // Tested after voicing is resolved, so a command whose default is on accepts a bias alone, while
  // one whose default is off needs --voicing on beside it.
  if (args.Has("voicing-bias") && !options.voicing)
    throw UsageError("--voicing-bias applies only with --voicing on");
  return options;
}

void CheckAnalysisInput(const Audio &audio, const AnalysisOptions &options,
                        const std::string &path) {
  // Harvest searches up to 1.1 times the ceiling; keep that below fs / 2.
  if (!(options.f0_ceil * 2.2 < audio.fs))
    throw Failure(
        Format("%s: --f0-ceil %g Hz is too high for a sampling rate of %d Hz "
               "(it must stay below %g Hz)",
               path.c_str(), options.f0_ceil, audio.fs, audio.fs / 2.2));
  // At least two frames and enough samples for the decimating estimators.
  const double needed = std::max(64.0, std::ceil(options.frame_period / 1000.0 * audio.fs));
  if (static_cast<double>(audio.samples.size()) < needed)
    throw Failure(Format("%s: too short to analyse: %zu samples (at least %.0f are needed)",
                         path.c_str(), audio.samples.size(), needed));
}

// Expects input that passed CheckAnalysisInput and a sample count that fits an int. A null
// progress is allowed and just skips the stage messages.
std::vector<double> EstimateF0(const Audio &audio, const AnalysisOptions &options,
                               StageProgress *progress) {
  const int x_length = static_cast<int>(audio.samples.size());
  int frames = 0;
  std::vector<double> times;
  std::vector<double> f0;
  if (options.f0_method == "dio") {
    if (progress != nullptr) progress->Begin("F0 estimation (Dio, StoneMask)");
    DioOption option;
    InitializeDioOption(&option);
    option.f0_floor = options.f0_floor;
    option.f0_ceil = options.f0_ceil;
    option.frame_period = options.frame_period;
    // The frame count must come from the same period as option.frame_period, since the estimator
    // fills arrays the caller has sized.
    frames = GetSamplesForDIO(audio.fs, x_length, options.frame_period);
    times.assign(static_cast<size_t>(frames), 0.0);
    f0.assign(static_cast<size_t>(frames), 0.0);
    Dio(audio.samples.data(), x_length, audio.fs, &option, times.data(), f0.data());
    // The refinement reads the coarse contour while writing its own, so it gets a separate buffer
    // that is swapped in afterwards.
    std::vector<double> refined(f0.size(), 0.0);
    StoneMask(audio.samples.data(), x_length, audio.fs, times.data(), f0.data(), frames,
              refined.data());
    f0.swap(refined);
  } else {
    if (progress != nullptr) progress->Begin("F0 estimation (Harvest)");
    HarvestOption option;
    InitializeHarvestOption(&option);
    option.f0_floor = options.f0_floor;
    option.f0_ceil = options.f0_ceil;
    option.frame_period = options.frame_period;
    frames = GetSamplesForHarvest(audio.fs, x_length, options.frame_period);
    times.assign(static_cast<size_t>(frames), 0.0);
    f0.assign(static_cast<size_t>(frames), 0.0);
    Harvest(audio.samples.data(), x_length, audio.fs, &option, times.data(), f0.data());
  }
  // Brings every unusable value to 0, the mark for unvoiced. The negated comparison also catches
  // NaN, and infinity is tested apart because it is above 0.
  for (double &v : f0)
    if (!(v > 0.0) || !std::isfinite(v)) v = 0.0;
  if (options.voicing) {
    VoicingOption voicing;
    InitializeVoicingOption(&voicing);
    voicing.bias = options.voicing_bias;
    // The contour is both input and output here, so the decision replaces it in place.
    DecideVoicing(audio.samples.data(), x_length, audio.fs, times.data(), f0.data(), frames,
                  options.frame_period, &voicing, f0.data());
  }
  return f0;
}

AnalysisRows::AnalysisRows(const Audio &audio, const std::vector<double> &f0,
                           const AnalysisOptions &options)
    : audio_(audio), f0_(f0), times_(f0.size()) {
  // Times are in seconds while the period is in ms: frame 3 at 5 ms lies at 0.015 s. They must be
  // filled before the frame objects below receive the pointer.
  for (size_t i = 0; i < f0.size(); ++i) times_[i] = i * options.frame_period / 1000.0;
  InitializeCheapTrickOption(audio.fs, &cheaptrick_);
  // The FFT must hold three periods of the lowest F0; a floor above the
  // default would only shorten it, so keep the default size then.
  cheaptrick_.f0_floor = std::min(options.f0_floor, cheaptrick_.f0_floor);
  // Computed only after the floor is set, because the size depends on it. D4C is later given the
  // same size, so both kinds of row have matching widths.
  cheaptrick_.fft_size = GetFFTSizeForCheapTrick(audio.fs, &cheaptrick_);
  InitializeD4COption(&d4c_);
  envelope_.reset(new kalvo_internal::CheapTrickFrames(
      audio.samples.data(), static_cast<int>(audio.samples.size()), audio.fs, times_.data(),
      f0.data(), static_cast<int>(f0.size()), &cheaptrick_));
}

// Defined here because the header only forward-declares the frame classes, and the unique_ptr
// members need the complete types to delete them.
AnalysisRows::~AnalysisRows() = default;

// Repeated calls do nothing once the object exists.
void AnalysisRows::PrepareAperiodicity() {
  if (aperiodicity_) return;
  aperiodicity_.reset(new kalvo_internal::D4CFrames(
      audio_.samples.data(), static_cast<int>(audio_.samples.size()), audio_.fs, times_.data(),
      f0_.data(), static_cast<int>(f0_.size()), cheaptrick_.fft_size, &d4c_));
}

void AnalysisRows::Envelope(int first, int count, double *const *rows) {
  envelope_->Rows(first, count, rows);
}

// Creating the D4C object on first use spares callers that want only the envelope its cost.
void AnalysisRows::Aperiodicity(int first, int count, double *const *rows) {
  PrepareAperiodicity();
  aperiodicity_->Rows(first, count, rows);
}

const char kThreadsOptionHelp[] =
    "  --threads N          threads used inside each analysis or synthesis step\n"
    "                       (default: KALVO_THREADS, else all cores; the results\n"
    "                       are the same for every N)\n";

void AddThreadsOption(std::vector<OptionDef> *options) { options->push_back({"threads", 0, true}); }

int GetThreadsOption(const ParsedArgs &args) {
  // The fallback 0 lies outside the accepted range of 1 to KALVO_MAX_THREADS, so it can only mean
  // that the option was absent.
  return args.Integer("threads", 0, 1, KALVO_MAX_THREADS);
}

// With 0 the library's own choice of thread count is left alone.
void ApplyThreads(int threads) {
  if (threads > 0) KalvoSetNumberOfThreads(threads);
}

}  // namespace kalvo_cli
