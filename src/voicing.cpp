// DecideVoicing: the fitted decision table and the public entry point; the
// features and the smoothing are in internal/voicing_features.
#include "voicing.h"

#include <algorithm>
#include <cmath>

#include "internal/voicing_features.h"

namespace kalvo_internal {

// Fitted by `/usr/bin/python3 tools/fit_voicing.py` (logistic regression of
// the glottis-referenced voicing of /work/shared/data/f0truth on the frames
// Harvest or Dio + StoneMask call voiced, all five speaker groups; the tool
// also prints the leave-one-group-out scores). Feature order and knots as in
// internal/voicing_features.
const VoicingModel kDefaultVoicingModel = {-13.8,
                                           {{0, -0.0692, 3.39, 5.23},
                                            {0, -1.29, 4.04, 9.86},
                                            {0, 4.84, 0.936, -4.48},
                                            {0, 3.09, 3.85, 2.42},
                                            {0, 0.191, 0.789, 1.87},
                                            {0, 1.5, 1.84, 2.32},
                                            {0, 1.29, 2.27, 2.11},
                                            {0, -0.203, 0.625, 0.624}},
                                           2.0};

}  // namespace kalvo_internal

void InitializeVoicingOption(VoicingOption *option) {
  if (option == nullptr) return;
  option->bias = 0.0;
}

void DecideVoicing(const double *x, int x_length, int fs, const double *temporal_positions,
                   const double *f0, int f0_length, double frame_period,
                   const VoicingOption *option, double *voiced_f0) {
  if (f0_length <= 0) return;
  VoicingOption defaults;
  InitializeVoicingOption(&defaults);
  const VoicingOption &settings = option != nullptr ? *option : defaults;
  if (!(frame_period > 0.0) || !std::isfinite(frame_period) || std::isnan(settings.bias)) {
    if (voiced_f0 != f0) std::copy(f0, f0 + f0_length, voiced_f0);
    return;
  }
  kalvo_internal::DecideVoicingWithModel(x, x_length, fs, temporal_positions, f0, f0_length,
                                         frame_period, kalvo_internal::kDefaultVoicingModel,
                                         settings.bias, voiced_f0);
}
