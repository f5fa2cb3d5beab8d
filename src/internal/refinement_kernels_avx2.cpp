// Per-frame kernels of Harvest's F0 refinement compiled for processors with
// AVX2 (no fused multiply-add): the operations of the portable kernels in
// src/internal/refinement_kernels.cpp, four positions at a time, so the same
// numbers. Called only after checking the processor.
#include "internal/refinement_kernels.h"

#if defined(KALVO_HAVE_AVX2_BUILD)

// Everything that is not a kernel is included before the instruction set
// changes.
#include <immintrin.h>

#include <cmath>

#include "internal/avx2_target_begin.h"

namespace kalvo_internal {
namespace refinement_avx2 {

// Looks up cached window values, forms windowed products, sums single transform bins and derives
// harmonic terms with vector instructions. Where a length need not be a multiple of four, a kernel
// starts with its widest blocks and carries the same index into narrower loops and a scalar
// remainder. Each step keeps the portable order of operations, because regrouping would change the
// rounding. The kernels keep no state between calls and write only to the caller's arrays; the two
// bin transforms share one helper for adding lanes. Loads and stores are unaligned, so the arrays
// need no special alignment.
int CachedWindowValues(const double *sample_times, double t, int n, const double *time0,
                       const double *time1, const double *value0, const double *value1, double *out,
                       int *misses) {
  int number_of_misses = 0;
  int i = 0;
  const __m256d frame_time = _mm256_set1_pd(t);
  // Eight positions a turn (two vectors, one test for misses), then four.
  for (; i + 7 < n; i += 8) {
    const __m256d tau_a = _mm256_sub_pd(_mm256_loadu_pd(sample_times + i), frame_time);
    const __m256d tau_b = _mm256_sub_pd(_mm256_loadu_pd(sample_times + i + 4), frame_time);
    // The comparison is ordered, so a NaN on either side counts as no hit, just as the negated
    // test in the scalar loop treats it.
    const __m256d hit0_a = _mm256_cmp_pd(tau_a, _mm256_loadu_pd(time0 + i), _CMP_EQ_OQ);
    const __m256d hit0_b = _mm256_cmp_pd(tau_b, _mm256_loadu_pd(time0 + i + 4), _CMP_EQ_OQ);
    const __m256d hit1_a = _mm256_cmp_pd(tau_a, _mm256_loadu_pd(time1 + i), _CMP_EQ_OQ);
    const __m256d hit1_b = _mm256_cmp_pd(tau_b, _mm256_loadu_pd(time1 + i + 4), _CMP_EQ_OQ);
    // The blend takes value0 where the first time matched and value1 everywhere else, misses
    // included. If both times match, value0 wins, as in the scalar loop.
    _mm256_storeu_pd(out + i, _mm256_blendv_pd(_mm256_loadu_pd(value1 + i),
                                               _mm256_loadu_pd(value0 + i), hit0_a));
    _mm256_storeu_pd(out + i + 4, _mm256_blendv_pd(_mm256_loadu_pd(value1 + i + 4),
                                                   _mm256_loadu_pd(value0 + i + 4), hit0_b));
    // Bit k stands for position i + k: the first vector fills bits 0 to 3, the second bits 4 to 7.
    // If only position i + 5 misses, hits is 255 - 32 = 223 and the scan below records i + 5.
    const int hits = _mm256_movemask_pd(_mm256_or_pd(hit0_a, hit1_a)) |
                     (_mm256_movemask_pd(_mm256_or_pd(hit0_b, hit1_b)) << 4);
    if (hits != 255) {
      // Scanning k upwards keeps misses[] in increasing order across blocks. If no position
      // matches, n entries are written, so misses needs room for n.
      for (int k = 0; k < 8; ++k)
        if ((hits & (1 << k)) == 0) misses[number_of_misses++] = i + k;
    }
  }
  // Runs at most once, since fewer than eight positions are left. With n = 15 the first loop takes
  // 0 to 7, this one 8 to 11 and the scalar loop 12 to 14.
  for (; i + 3 < n; i += 4) {
    const __m256d tau = _mm256_sub_pd(_mm256_loadu_pd(sample_times + i), frame_time);
    const __m256d hit0 = _mm256_cmp_pd(tau, _mm256_loadu_pd(time0 + i), _CMP_EQ_OQ);
    const __m256d hit1 = _mm256_cmp_pd(tau, _mm256_loadu_pd(time1 + i), _CMP_EQ_OQ);
    _mm256_storeu_pd(
        out + i, _mm256_blendv_pd(_mm256_loadu_pd(value1 + i), _mm256_loadu_pd(value0 + i), hit0));
    const int hits = _mm256_movemask_pd(_mm256_or_pd(hit0, hit1));
    if (hits != 15) {
      for (int k = 0; k < 4; ++k)
        if ((hits & (1 << k)) == 0) misses[number_of_misses++] = i + k;
    }
  }
  for (; i < n; ++i) {
    const double tau = sample_times[i] - t;
    out[i] = tau == time0[i] ? value0[i] : value1[i];
    if (!(tau == time0[i] || tau == time1[i])) misses[number_of_misses++] = i;
  }
  return number_of_misses;
}

void WindowedProducts(const double *segment, const double *window, int n, double *main_product,
                      double *diff_product) {
  // Both ends are written apart from the loops because their differences would read window[-1] and
  // window[n]. The outputs must not overlap the inputs: segment[0] is read again after
  // main_product[0] is stored, and later blocks read window[i - 1] again.
  main_product[0] = segment[0] * window[0];
  diff_product[0] = segment[0] * (-0.5 * window[1]);
  int i = 1;
  const __m256d minus_half = _mm256_set1_pd(-0.5);
  // Eight positions a turn, then four.
  for (; i + 8 < n; i += 8) {
    const __m256d s_a = _mm256_loadu_pd(segment + i);
    const __m256d s_b = _mm256_loadu_pd(segment + i + 4);
    const __m256d d_a = _mm256_mul_pd(minus_half, _mm256_sub_pd(_mm256_loadu_pd(window + i + 1),
                                                                _mm256_loadu_pd(window + i - 1)));
    // This load reaches window[i + 8], which is why the loop condition is i + 8 < n and not i + 7
    // < n. With n = 10 the single turn starts at i = 1 and reads up to window[9], the last value.
    const __m256d d_b = _mm256_mul_pd(minus_half, _mm256_sub_pd(_mm256_loadu_pd(window + i + 5),
                                                                _mm256_loadu_pd(window + i + 3)));
    _mm256_storeu_pd(main_product + i, _mm256_mul_pd(s_a, _mm256_loadu_pd(window + i)));
    _mm256_storeu_pd(main_product + i + 4, _mm256_mul_pd(s_b, _mm256_loadu_pd(window + i + 4)));
    _mm256_storeu_pd(diff_product + i, _mm256_mul_pd(s_a, d_a));
    _mm256_storeu_pd(diff_product + i + 4, _mm256_mul_pd(s_b, d_b));
  }
  for (; i + 4 < n; i += 4) {
    const __m256d s = _mm256_loadu_pd(segment + i);
    // The upper neighbour of the last lane is window[i + 4], so this loop also has to stop one
    // position earlier than the stores alone would need.
    const __m256d d = _mm256_mul_pd(minus_half, _mm256_sub_pd(_mm256_loadu_pd(window + i + 1),
                                                              _mm256_loadu_pd(window + i - 1)));
    _mm256_storeu_pd(main_product + i, _mm256_mul_pd(s, _mm256_loadu_pd(window + i)));
    _mm256_storeu_pd(diff_product + i, _mm256_mul_pd(s, d));
  }
  // At most three inner positions are left (a bounded loop, which the
  // compiler leaves scalar).
  for (int k = 0; k < 3 && i < n - 1; ++k, ++i) {
    main_product[i] = segment[i] * window[i];
    // The difference is scaled by -0.5 before it meets the segment, the same grouping as in the
    // vector loops, so a position gets the same value whichever loop handles it.
    diff_product[i] = segment[i] * (-0.5 * (window[i + 1] - window[i - 1]));
  }
  main_product[n - 1] = segment[n - 1] * window[n - 1];
  // The sign is positive because the missing right neighbour counts as zero: -0.5 * (0 - window[n
  // - 2]) is 0.5 * window[n - 2]. With n = 2 the loops above do nothing and the two end cases
  // cover everything.
  diff_product[n - 1] = segment[n - 1] * (0.5 * window[n - 2]);
}

// (l0 + l1) + (l2 + l3) of the lanes of v.
inline double AddLanes(__m256d v) {
  double l[4];
  _mm256_storeu_pd(l, v);
  // The pairing matters because floating-point addition is not associative. Lanes 1e16, 1, -1e16,
  // 1 give 0 here, since each 1 is lost to rounding, whereas (l0 + l2) + (l1 + l3) would give 2.
  return (l[0] + l[1]) + (l[2] + l[3]);
}

void BinTransforms(const double *main_waveform, const double *diff_waveform, int n,
                   const double *cosine, const double *sine, double *main_bin, double *diff_bin) {
  __m256d mc = _mm256_setzero_pd(), ms = _mm256_setzero_pd();
  __m256d dc = _mm256_setzero_pd(), ds = _mm256_setzero_pd();
  // There is no remainder loop: with n = 6 the second turn would read elements 6 and 7, past the
  // end. Callers must keep n a multiple of 4.
  for (int t = 0; t < n; t += 4) {
    const __m256d m = _mm256_loadu_pd(main_waveform + t);
    const __m256d d = _mm256_loadu_pd(diff_waveform + t);
    const __m256d c = _mm256_loadu_pd(cosine + t);
    const __m256d s = _mm256_loadu_pd(sine + t);
    // Product and sum are rounded separately. A fused multiply-add would round once and give
    // different last bits.
    mc = _mm256_add_pd(mc, _mm256_mul_pd(m, c));
    ms = _mm256_add_pd(ms, _mm256_mul_pd(m, s));
    dc = _mm256_add_pd(dc, _mm256_mul_pd(d, c));
    ds = _mm256_add_pd(ds, _mm256_mul_pd(d, s));
  }
  main_bin[0] = AddLanes(mc);
  // The sine rows hold positive angles, so the minus sign of the forward transform's imaginary
  // part is applied once, after the lanes are added.
  main_bin[1] = -AddLanes(ms);
  diff_bin[0] = AddLanes(dc);
  diff_bin[1] = -AddLanes(ds);
}

// The sums of BinTransforms for two bins side by side: eight independent
// running sums keep the adders busy where four wait on each other.
void BinTransformsPair(const double *main_waveform, const double *diff_waveform, int n,
                       const double *const cosine[2], const double *const sine[2],
                       double *const main_bin[2], double *const diff_bin[2]) {
  const double *c0 = cosine[0], *s0 = sine[0], *c1 = cosine[1], *s1 = sine[1];
  __m256d mc0 = _mm256_setzero_pd(), ms0 = _mm256_setzero_pd();
  __m256d dc0 = _mm256_setzero_pd(), ds0 = _mm256_setzero_pd();
  __m256d mc1 = _mm256_setzero_pd(), ms1 = _mm256_setzero_pd();
  __m256d dc1 = _mm256_setzero_pd(), ds1 = _mm256_setzero_pd();
  for (int t = 0; t < n; t += 4) {
    // Both bins use the same waveform vectors, so each is loaded once per turn instead of once per
    // bin.
    const __m256d m = _mm256_loadu_pd(main_waveform + t);
    const __m256d d = _mm256_loadu_pd(diff_waveform + t);
    const __m256d a0 = _mm256_loadu_pd(c0 + t), b0 = _mm256_loadu_pd(s0 + t);
    const __m256d a1 = _mm256_loadu_pd(c1 + t), b1 = _mm256_loadu_pd(s1 + t);
    // Each sum receives the same products in the same order as in BinTransforms; interleaving the
    // two bins mixes no values between them, so the rounding is unchanged.
    mc0 = _mm256_add_pd(mc0, _mm256_mul_pd(m, a0));
    ms0 = _mm256_add_pd(ms0, _mm256_mul_pd(m, b0));
    dc0 = _mm256_add_pd(dc0, _mm256_mul_pd(d, a0));
    ds0 = _mm256_add_pd(ds0, _mm256_mul_pd(d, b0));
    mc1 = _mm256_add_pd(mc1, _mm256_mul_pd(m, a1));
    ms1 = _mm256_add_pd(ms1, _mm256_mul_pd(m, b1));
    dc1 = _mm256_add_pd(dc1, _mm256_mul_pd(d, a1));
    ds1 = _mm256_add_pd(ds1, _mm256_mul_pd(d, b1));
  }
  main_bin[0][0] = AddLanes(mc0);
  main_bin[0][1] = -AddLanes(ms0);
  diff_bin[0][0] = AddLanes(dc0);
  diff_bin[0][1] = -AddLanes(ds0);
  main_bin[1][0] = AddLanes(mc1);
  main_bin[1][1] = -AddLanes(ms1);
  diff_bin[1][0] = AddLanes(dc1);
  diff_bin[1][1] = -AddLanes(ds1);
}

void HarmonicTerms(const double *main_spectrum, const double *diff_spectrum, const int *bins,
                   int count, double fs, int fft_size, double f0, double *amplitude,
                   double *frequency, double *deviation) {
  const double kPi = 3.141592653589793;
  int i = 0;
  // Four harmonics at a time, the same operations in each lane; then two,
  // and the last one alone.
  const __m256d zero = _mm256_setzero_pd();
  // Negative zero has only its sign bit set, so and-not with this mask clears the sign and yields
  // the absolute value.
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d fs4 = _mm256_set1_pd(fs), half = _mm256_set1_pd(0.5), pi = _mm256_set1_pd(kPi);
  const __m256d size = _mm256_set1_pd(static_cast<double>(fft_size)), f = _mm256_set1_pd(f0);
  // With count = 6 this loop takes harmonics 1 to 4 and the half-vector loop 5 and 6; with 7 the
  // scalar loop adds the last.
  for (; i + 3 < count; i += 4) {
    __m256d xr, xi, dr, di;
    {
      // The first argument becomes the upper half, so x01 holds re, im of bins[i] followed by re,
      // im of bins[i + 1]. The factor 2 steps over interleaved pairs.
      const __m256d x01 = _mm256_set_m128d(_mm_loadu_pd(main_spectrum + 2 * bins[i + 1]),
                                           _mm_loadu_pd(main_spectrum + 2 * bins[i]));
      const __m256d x23 = _mm256_set_m128d(_mm_loadu_pd(main_spectrum + 2 * bins[i + 3]),
                                           _mm_loadu_pd(main_spectrum + 2 * bins[i + 2]));
      const __m256d d01 = _mm256_set_m128d(_mm_loadu_pd(diff_spectrum + 2 * bins[i + 1]),
                                           _mm_loadu_pd(diff_spectrum + 2 * bins[i]));
      const __m256d d23 = _mm256_set_m128d(_mm_loadu_pd(diff_spectrum + 2 * bins[i + 3]),
                                           _mm_loadu_pd(diff_spectrum + 2 * bins[i + 2]));
      // unpack gives lanes (0, 2, 1, 3); put them in order 0, 1, 2, 3.
      xr = _mm256_permute4x64_pd(_mm256_unpacklo_pd(x01, x23), 0xd8);
      // Unpacking works within each 128-bit half, giving im0, im2, im1, im3; the selector 0xd8
      // picks lanes 0, 2, 1, 3 and so restores harmonic order.
      xi = _mm256_permute4x64_pd(_mm256_unpackhi_pd(x01, x23), 0xd8);
      dr = _mm256_permute4x64_pd(_mm256_unpacklo_pd(d01, d23), 0xd8);
      di = _mm256_permute4x64_pd(_mm256_unpackhi_pd(d01, d23), 0xd8);
    }
    const __m256d power = _mm256_add_pd(_mm256_mul_pd(xr, xr), _mm256_mul_pd(xi, xi));
    const __m256d numerator = _mm256_sub_pd(_mm256_mul_pd(xr, di), _mm256_mul_pd(xi, dr));
    const __m256d bin =
        _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i *>(bins + i)));
    // The steps run left to right as in the scalar expression. Folding fs * 0.5 / pi into one
    // constant would save work but change the rounding.
    const __m256d value = _mm256_add_pd(
        _mm256_div_pd(_mm256_mul_pd(_mm256_mul_pd(_mm256_div_pd(numerator, power), fs4), half), pi),
        _mm256_div_pd(_mm256_mul_pd(bin, fs4), size));
    // The division has already run in every lane, so a lane with zero power may hold NaN or
    // infinity. The mask turns it into 0.0, and its deviation then comes out as 1 for a finite,
    // nonzero f0.
    const __m256d frequency_ = _mm256_andnot_pd(_mm256_cmp_pd(power, zero, _CMP_EQ_OQ), value);
    // Arguments go from the highest lane to the lowest, so lane 0 gets i + 1, the one-based
    // harmonic number.
    const __m256d harmonic = _mm256_set_pd(i + 4.0, i + 3.0, i + 2.0, i + 1.0);
    _mm256_storeu_pd(amplitude + i, _mm256_sqrt_pd(power));
    _mm256_storeu_pd(frequency + i, frequency_);
    // For example, a frequency of 410 at harmonic 2 with f0 = 200 gives |(205 - 200) / 200| =
    // 0.025.
    _mm256_storeu_pd(
        deviation + i,
        _mm256_andnot_pd(sign,
                         _mm256_div_pd(_mm256_sub_pd(_mm256_div_pd(frequency_, harmonic), f), f)));
  }
  // Two more at a time on half vectors (the count is mostly 6).
  for (; i + 1 < count; i += 2) {
    const __m128d x0 = _mm_loadu_pd(main_spectrum + 2 * bins[i]);
    const __m128d x1 = _mm_loadu_pd(main_spectrum + 2 * bins[i + 1]);
    const __m128d d0 = _mm_loadu_pd(diff_spectrum + 2 * bins[i]);
    const __m128d d1 = _mm_loadu_pd(diff_spectrum + 2 * bins[i + 1]);
    // On half vectors unpacking already leaves the two harmonics in order, so no permutation
    // follows.
    const __m128d xr = _mm_unpacklo_pd(x0, x1), xi = _mm_unpackhi_pd(x0, x1);
    const __m128d dr = _mm_unpacklo_pd(d0, d1), di = _mm_unpackhi_pd(d0, d1);
    const __m128d power = _mm_add_pd(_mm_mul_pd(xr, xr), _mm_mul_pd(xi, xi));
    const __m128d numerator = _mm_sub_pd(_mm_mul_pd(xr, di), _mm_mul_pd(xi, dr));
    // The two bins are converted singly, so nothing beyond bins[i + 1] is read.
    const __m128d bin = _mm_set_pd(static_cast<double>(bins[i + 1]), static_cast<double>(bins[i]));
    // The casts take the low half of the constants above without converting anything; all their
    // lanes are equal, so the half holds the same value.
    const __m128d value = _mm_add_pd(
        _mm_div_pd(_mm_mul_pd(_mm_mul_pd(_mm_div_pd(numerator, power), _mm256_castpd256_pd128(fs4)),
                              _mm256_castpd256_pd128(half)),
                   _mm256_castpd256_pd128(pi)),
        _mm_div_pd(_mm_mul_pd(bin, _mm256_castpd256_pd128(fs4)), _mm256_castpd256_pd128(size)));
    const __m128d frequency_ =
        _mm_andnot_pd(_mm_cmpeq_pd(power, _mm256_castpd256_pd128(zero)), value);
    const __m128d harmonic = _mm_set_pd(i + 2.0, i + 1.0);
    _mm_storeu_pd(amplitude + i, _mm_sqrt_pd(power));
    _mm_storeu_pd(frequency + i, frequency_);
    _mm_storeu_pd(deviation + i,
                  _mm_andnot_pd(_mm256_castpd256_pd128(sign),
                                _mm_div_pd(_mm_sub_pd(_mm_div_pd(frequency_, harmonic),
                                                      _mm256_castpd256_pd128(f)),
                                           _mm256_castpd256_pd128(f))));
  }
  // Runs at most once, when count is odd.
  for (; i < count; ++i) {
    const int b = bins[i];
    const double xr = main_spectrum[2 * b], xi = main_spectrum[2 * b + 1];
    const double dr = diff_spectrum[2 * b], di = diff_spectrum[2 * b + 1];
    const double power = xr * xr + xi * xi;
    const double numerator = xr * di - xi * dr;
    // The zero-power case is chosen before dividing here, with the same result as the masks in the
    // vector loops.
    const double value =
        power == 0.0 ? 0.0 : numerator / power * fs * 0.5 / kPi + b * fs / fft_size;
    amplitude[i] = std::sqrt(power);
    frequency[i] = value;
    deviation[i] = std::fabs((value / (i + 1.0) - f0) / f0);
  }
}

}  // namespace refinement_avx2
}  // namespace kalvo_internal

#include "internal/avx2_target_end.h"

#endif
