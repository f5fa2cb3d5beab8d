// DecideVoicing: the fitted decision table and the public entry point; the
// features and the smoothing are in internal/voicing_features.
#include "voicing.h"

#include <algorithm>
#include <cmath>

#include "internal/voicing_features.h"

namespace kalvo_internal {

// Fitted by `/usr/bin/python3 tools/fit_voicing.py` (logistic regression on
// the frames both estimators call voiced, all speaker groups).
const VoicingModel kDefaultVoicingModel = {-13.8,
                                           {{0, 0.201, 4, 5.31},
                                            {0, -1.21, 4.34, 9.97},
                                            {0, 5.04, 0.857, -4.19},
                                            {0, 3.05, 3.88, 2.44},
                                            {0, 0.192, 0.757, 1.86},
                                            {0, 1.52, 1.86, 2.32},
                                            {0, 1.32, 2.32, 2.17}},
                                           2.0};

}  // namespace kalvo_internal

void InitializeVoicingOption(VoicingOption *option) { option->bias = 0.0; }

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
