// DecideVoicing: the fitted decision table and the public entry point; the
// features and the smoothing are in internal/voicing_features.
#include "voicing.h"

#include <algorithm>
#include <cmath>

#include "internal/voicing_features.h"

namespace kalvo_internal {

// Fitted by `/usr/bin/python3 tools/fit_voicing.py` (logistic regression of
// the glottis-referenced voicing of /work/shared/data/f0truth on the frames
// Harvest or Dio + StoneMask call voiced, all five speaker groups, the L2
// weight chosen by leave-one-group-out; the tool also prints the
// leave-one-group-out scores). Feature order and knots as in
// internal/voicing_features.
const VoicingModel kDefaultVoicingModel = {-13.3,
                                           {{0, 0.49, 4.17, 8.05},
                                            {0, -0.0568, 5.77, 13.2},
                                            {0, 3.19, -1.63, -10.4},
                                            {0, 3.28, 4.09, 2.71},
                                            {0, 0.195, 0.788, 1.85},
                                            {0, 1.51, 1.8, 2.28},
                                            {0, 1.3, 2.21, 2.02}},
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
