// The bounds under the logarithms of the synthesizers' power spectra.
// Internal to the library.
#ifndef KALVO_SRC_INTERNAL_POWER_FLOOR_H_
#define KALVO_SRC_INTERNAL_POWER_FLOOR_H_

namespace kalvo_internal {

// A power spectrum value ready for its logarithm: values below the smallest
// normal double (zeros, subnormals, an envelope times an aperiodic ratio
// that underflows) are raised to it, and values above 1e300 (an
// interpolation between the largest doubles that overflows, say) are
// lowered to that, so that the log spectrum and the minimum-phase spectrum
// made from it stay finite for every finite envelope. Every other value,
// which is every power of an ordinary envelope, passes unchanged; NaN too.
inline double BoundedPower(double power) {
  const double kSmallest = 2.2250738585072014e-308;  // DBL_MIN
  const double kLargest = 1e300;                     // exp of half its log stays finite
  return power < kSmallest ? kSmallest : (power > kLargest ? kLargest : power);
}

}  // namespace kalvo_internal

#endif  // KALVO_SRC_INTERNAL_POWER_FLOOR_H_
