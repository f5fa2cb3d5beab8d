// Parameter streams for the synthesis targets: an F0 contour, positive
// power envelopes and aperiodicity rows drawn from fuzz bytes.
#ifndef KALVO_FUZZ_SYNTHESIS_SUPPORT_H_
#define KALVO_FUZZ_SYNTHESIS_SUPPORT_H_

#include <cmath>
#include <vector>

#include "fuzz_input.h"

namespace kalvo_fuzz {

// An F0 value for a frame: unvoiced, speech-like, very low (pulses more
// than fft_size apart), or high up to fs / 2.
inline double FrameF0(FuzzInput *in, int fs) {
  switch (in->IntInRange(0, 7)) {
    case 0:
    case 1:
      return 0.0;
    case 2:
      return in->LogInRange(0.01, 40.0);
    case 3:
      return in->LogInRange(40.0, fs / 2.0);
    default:
      return in->LogInRange(60.0, 500.0);
  }
}

// Fills one envelope row (positive) and one aperiodicity row. `extreme`
// allows values far outside speech (still finite), aperiodicities outside
// 0 .. 1, which the synthesizers clamp, and envelopes of zeros, subnormals
// or the largest doubles (every bin, or every other bin).
inline void FrameSpectra(FuzzInput *in, int bins, bool extreme, double *envelope,
                         double *aperiodicity) {
  const double level = extreme ? in->DoubleInRange(-600.0, 600.0) : in->DoubleInRange(-25.0, 2.0);
  const double tilt = in->DoubleInRange(-15.0, 5.0);
  const double ripple = in->DoubleInRange(0.0, 3.0);
  const double ripple_bins = in->LogInRange(1.0, 64.0);
  const double ap_low = in->DoubleInRange(-80.0, 0.0), ap_high = in->DoubleInRange(-40.0, 0.0);
  for (int k = 0; k < bins; ++k) {
    const double u = bins > 1 ? static_cast<double>(k) / (bins - 1) : 0.0;
    envelope[k] = std::exp(level + tilt * u + ripple * std::sin(k / ripple_bins));
    aperiodicity[k] = std::pow(10.0, (ap_low + (ap_high - ap_low) * u) / 20.0);
  }
  if (extreme && in->OneIn(4)) {
    static const double kAperiodicity[] = {0.0, -1.0, 2.0, 1.0, 1e-300};
    const double value = in->Pick(kAperiodicity);
    for (int k = 0; k < bins; ++k) aperiodicity[k] = value;
  }
  if (extreme && in->OneIn(3)) {
    static const double kEnvelope[] = {0.0, 1e-320, 4.9e-324, 1.7976931348623157e308, 1e308};
    const double value = in->Pick(kEnvelope);
    const bool every_other = in->Bool();
    for (int k = every_other ? 1 : 0; k < bins; k += every_other ? 2 : 1) envelope[k] = value;
  }
}

}  // namespace kalvo_fuzz

#endif  // KALVO_FUZZ_SYNTHESIS_SUPPORT_H_
