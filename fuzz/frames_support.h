// Frame times and F0 values for the targets that analyse given frames
// (StoneMask excepted, which has limits of its own).
#ifndef KALVO_FUZZ_FRAMES_SUPPORT_H_
#define KALVO_FUZZ_FRAMES_SUPPORT_H_

#include <cmath>

#include "fuzz_input.h"

namespace kalvo_fuzz {

// A frame time: mostly inside the signal of `duration` seconds, sometimes
// before or after it, now and then far outside it (infinitely far too).
inline double FrameTime(FuzzInput *in, double duration) {
  static const double kFar[] = {-1e7, 1e7, -1e300, 1e300, -HUGE_VAL, HUGE_VAL};
  switch (in->IntInRange(0, 11)) {
    case 0:
      return in->DoubleInRange(-1.0, 0.0);
    case 1:
      return duration + in->DoubleInRange(0.0, 1.0);
    case 2:
      return in->Pick(kFar);
    default:
      return in->DoubleInRange(0.0, duration);
  }
}

// An F0 value: unvoiced, speech-like, around the lowest F0 the analysis
// supports, up to and past fs / 2, or NaN, infinite or negative (all of
// which the spectral estimators promise to handle).
inline double AnalysisF0(FuzzInput *in, int fs) {
  switch (in->IntInRange(0, 9)) {
    case 0:
      return 0.0;
    case 1:
      return in->LogInRange(1.0, 80.0);
    case 2:
      return in->LogInRange(fs / 8.0, fs * 0.75);
    case 3:
      return in->HostileDouble();
    default:
      return in->LogInRange(60.0, 700.0);
  }
}

}  // namespace kalvo_fuzz

#endif  // KALVO_FUZZ_FRAMES_SUPPORT_H_
