// Per-frame kernels of Harvest's F0 refinement: the portable build (with
// SSE2 on x86-64) and the choice of build.
#include "internal/refinement_kernels.h"

#include <cmath>

#if defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__))
#include <emmintrin.h>
// Turns on the two-lane loops below. Where it is not defined, the scalar loops after them start
// from their initial index and do the whole job, so each such loop must compute the same thing as
// its vector twin.
#define KALVO_REFINEMENT_SSE2 1
#endif

namespace kalvo_internal {

namespace refinement_portable {

const double kPi = 3.141592653589793;

// Looks each sample up in two cached sets of window values. An entry counts only if its stored
// time equals sample_times[i] - t exactly; there is no tolerance. Returns how many indices were
// written to misses, in ascending order, so misses needs room for n entries. At a missed index out
// holds value1[i], a stale number that the caller has to replace.
int CachedWindowValues(const double *sample_times, double t, int n, const double *time0,
                       const double *time1, const double *value0, const double *value1, double *out,
                       int *misses) {
  int number_of_misses = 0;
  // Shared by both loops: the scalar loop picks up wherever the vector loop stopped, which is the
  // last element when n is odd.
  int i = 0;
#if defined(KALVO_REFINEMENT_SSE2)
  const __m128d frame_time = _mm_set1_pd(t);
  for (; i + 1 < n; i += 2) {
    const __m128d tau = _mm_sub_pd(_mm_loadu_pd(sample_times + i), frame_time);
    const __m128d hit0 = _mm_cmpeq_pd(tau, _mm_loadu_pd(time0 + i));
    const __m128d hit1 = _mm_cmpeq_pd(tau, _mm_loadu_pd(time1 + i));
    // Selects by bit mask: value0 where the first time matched, value1 elsewhere. When both times
    // match, value0 wins, as in the scalar loop.
    _mm_storeu_pd(out + i, _mm_or_pd(_mm_and_pd(hit0, _mm_loadu_pd(value0 + i)),
                                     _mm_andnot_pd(hit0, _mm_loadu_pd(value1 + i))));
    // One bit per lane, the low bit for index i. For example, hits == 2 means only i + 1 was
    // found, so i is recorded as a miss; 3 means both were found.
    const int hits = _mm_movemask_pd(_mm_or_pd(hit0, hit1));
    if (hits != 3) {
      if ((hits & 1) == 0) misses[number_of_misses++] = i;
      if ((hits & 2) == 0) misses[number_of_misses++] = i + 1;
    }
  }
#endif
  for (; i < n; ++i) {
    const double tau = sample_times[i] - t;
    out[i] = tau == time0[i] ? value0[i] : value1[i];
    // A NaN time difference equals neither entry, so it is recorded as a miss.
    if (!(tau == time0[i] || tau == time1[i])) misses[number_of_misses++] = i;
  }
  return number_of_misses;
}

// Multiplies the segment by the window and by the negated central difference of the window, whose
// neighbours beyond both ends count as zero. With a segment of ones and window {1, 2, 4},
// diff_product is {-1, -1.5, 1}. Needs n >= 2, and the outputs must not overlap the inputs, which
// are read again after the first writes.
void WindowedProducts(const double *segment, const double *window, int n, double *main_product,
                      double *diff_product) {
  main_product[0] = segment[0] * window[0];
  diff_product[0] = segment[0] * (-0.5 * window[1]);
  int i = 1;
#if defined(KALVO_REFINEMENT_SSE2)
  const __m128d minus_half = _mm_set1_pd(-0.5);
  // The load at window + i + 1 reads up to index i + 2, so this bound keeps it inside the window
  // and leaves the last element to the end formula.
  for (; i + 2 < n; i += 2) {
    const __m128d s = _mm_loadu_pd(segment + i);
    const __m128d d = _mm_mul_pd(
        minus_half, _mm_sub_pd(_mm_loadu_pd(window + i + 1), _mm_loadu_pd(window + i - 1)));
    _mm_storeu_pd(main_product + i, _mm_mul_pd(s, _mm_loadu_pd(window + i)));
    _mm_storeu_pd(diff_product + i, _mm_mul_pd(s, d));
  }
#endif
  for (; i < n - 1; ++i) {
    main_product[i] = segment[i] * window[i];
    diff_product[i] = segment[i] * (-0.5 * (window[i + 1] - window[i - 1]));
  }
  main_product[n - 1] = segment[n - 1] * window[n - 1];
  // -0.5 * (0 - window[n - 2]), with the sign folded into the constant.
  diff_product[n - 1] = segment[n - 1] * (0.5 * window[n - 2]);
}

// Correlates both waveforms with one bin's cosine and sine tables and writes each result as {real,
// imaginary}. The loop runs in whole groups of four: n = 6 reads indices 0 to 7, so all four
// arrays must reach the next multiple of four, and waveform entries past n must be zero to leave
// the sums unchanged.
void BinTransforms(const double *main_waveform, const double *diff_waveform, int n,
                   const double *cosine, const double *sine, double *main_bin, double *diff_bin) {
  // Four partial sums per result, one for each index modulo 4. Floating-point addition is not
  // associative, so changing this split or the grouping of the final additions can change the last
  // bits.
  double mc[4] = {0.0, 0.0, 0.0, 0.0}, ms[4] = {0.0, 0.0, 0.0, 0.0};
  double dc[4] = {0.0, 0.0, 0.0, 0.0}, ds[4] = {0.0, 0.0, 0.0, 0.0};
  for (int t = 0; t < n; t += 4) {
    for (int l = 0; l < 4; ++l) {
      mc[l] += main_waveform[t + l] * cosine[t + l];
      ms[l] += main_waveform[t + l] * sine[t + l];
      dc[l] += diff_waveform[t + l] * cosine[t + l];
      ds[l] += diff_waveform[t + l] * sine[t + l];
    }
  }
  main_bin[0] = (mc[0] + mc[1]) + (mc[2] + mc[3]);
  // The minus sign gives the imaginary part for a kernel of cosine minus i times sine.
  main_bin[1] = -((ms[0] + ms[1]) + (ms[2] + ms[3]));
  diff_bin[0] = (dc[0] + dc[1]) + (dc[2] + dc[3]);
  diff_bin[1] = -((ds[0] + ds[1]) + (ds[2] + ds[3]));
}

void BinTransformsPair(const double *main_waveform, const double *diff_waveform, int n,
                       const double *const cosine[2], const double *const sine[2],
                       double *const main_bin[2], double *const diff_bin[2]) {
  for (int k = 0; k < 2; ++k)
    BinTransforms(main_waveform, diff_waveform, n, cosine[k], sine[k], main_bin[k], diff_bin[k]);
}

// One harmonic, scalar.
inline void HarmonicTerm(const double *main_spectrum, const double *diff_spectrum, int bin,
                         double harmonic, double fs, int fft_size, double f0, double *amplitude,
                         double *frequency, double *deviation) {
  // Spectra are interleaved, real part at 2 * bin and imaginary part at 2 * bin + 1.
  const double xr = main_spectrum[2 * bin], xi = main_spectrum[2 * bin + 1];
  const double dr = diff_spectrum[2 * bin], di = diff_spectrum[2 * bin + 1];
  const double power = xr * xr + xi * xi;
  // The imaginary part of conj(main) * diff. Divided by the power it is an offset from the bin
  // centre in radians per sample, which fs / (2 pi) turns into Hz.
  const double numerator = xr * di - xi * dr;
  // With fs = 8000, fft_size = 1024, bin = 32 and a zero numerator, the frequency is 250. As
  // harmonic 2 of f0 = 100 that means 125, a deviation of 0.25. Zero power gives frequency 0 and
  // hence deviation 1 instead of a division by zero.
  const double value =
      power == 0.0 ? 0.0 : numerator / power * fs * 0.5 / kPi + bin * fs / fft_size;
  *amplitude = std::sqrt(power);
  *frequency = value;
  *deviation = std::fabs((value / harmonic - f0) / f0);
}

// Entry i of the outputs describes harmonic i + 1, measured at bins[i]. f0 must not be zero, since
// the deviation is relative to it.
void HarmonicTerms(const double *main_spectrum, const double *diff_spectrum, const int *bins,
                   int count, double fs, int fft_size, double f0, double *amplitude,
                   double *frequency, double *deviation) {
  int i = 0;
#if defined(KALVO_REFINEMENT_SSE2)
  // Two harmonics at a time, the same operations in each lane.
  const __m128d zero = _mm_setzero_pd();
  // Only the sign bit is set, so and-not with it takes the absolute value.
  const __m128d sign = _mm_set1_pd(-0.0);
  const __m128d fs2 = _mm_set1_pd(fs), half = _mm_set1_pd(0.5), pi = _mm_set1_pd(kPi);
  const __m128d size = _mm_set1_pd(static_cast<double>(fft_size)), f = _mm_set1_pd(f0);
  for (; i + 1 < count; i += 2) {
    const __m128d x0 = _mm_loadu_pd(main_spectrum + 2 * bins[i]);
    const __m128d x1 = _mm_loadu_pd(main_spectrum + 2 * bins[i + 1]);
    const __m128d d0 = _mm_loadu_pd(diff_spectrum + 2 * bins[i]);
    const __m128d d1 = _mm_loadu_pd(diff_spectrum + 2 * bins[i + 1]);
    // Regroups two {real, imaginary} pairs into one vector of real parts and one of imaginary
    // parts, with bins[i] in the low lane.
    const __m128d xr = _mm_unpacklo_pd(x0, x1), xi = _mm_unpackhi_pd(x0, x1);
    const __m128d dr = _mm_unpacklo_pd(d0, d1), di = _mm_unpackhi_pd(d0, d1);
    const __m128d power = _mm_add_pd(_mm_mul_pd(xr, xr), _mm_mul_pd(xi, xi));
    const __m128d numerator = _mm_sub_pd(_mm_mul_pd(xr, di), _mm_mul_pd(xi, dr));
    // _mm_set_pd takes the high lane first, hence the reversed order here and for the harmonic
    // numbers.
    const __m128d bin = _mm_set_pd(static_cast<double>(bins[i + 1]), static_cast<double>(bins[i]));
    const __m128d value =
        _mm_add_pd(_mm_div_pd(_mm_mul_pd(_mm_mul_pd(_mm_div_pd(numerator, power), fs2), half), pi),
                   _mm_div_pd(_mm_mul_pd(bin, fs2), size));
    // The division above runs even for zero power and may yield NaN or infinity there; the mask
    // clears those lanes to 0, matching the scalar branch.
    const __m128d frequency_ = _mm_andnot_pd(_mm_cmpeq_pd(power, zero), value);
    const __m128d harmonic = _mm_set_pd(i + 2.0, i + 1.0);
    _mm_storeu_pd(amplitude + i, _mm_sqrt_pd(power));
    _mm_storeu_pd(frequency + i, frequency_);
    _mm_storeu_pd(
        deviation + i,
        _mm_andnot_pd(sign, _mm_div_pd(_mm_sub_pd(_mm_div_pd(frequency_, harmonic), f), f)));
  }
#endif
  for (; i < count; ++i)
    HarmonicTerm(main_spectrum, diff_spectrum, bins[i], i + 1.0, fs, fft_size, f0, &amplitude[i],
                 &frequency[i], &deviation[i]);
}

}  // namespace refinement_portable

// The processor's build, chosen as every kernel module chooses it.
int CachedWindowValues(const double *sample_times, double t, int n, const double *time0,
                       const double *time1, const double *value0, const double *value1, double *out,
                       int *misses) {
#if defined(KALVO_HAVE_AVX2_BUILD)
  // The check has to come before the call, because AVX2 instructions fault on a processor that
  // lacks them.
  if (CpuHasAvx2())
    return refinement_avx2::CachedWindowValues(sample_times, t, n, time0, time1, value0, value1,
                                               out, misses);
#endif
  return refinement_portable::CachedWindowValues(sample_times, t, n, time0, time1, value0, value1,
                                                 out, misses);
}

void WindowedProducts(const double *segment, const double *window, int n, double *main_product,
                      double *diff_product) {
#if defined(KALVO_HAVE_AVX2_BUILD)
  // Returning the void call ends the function, so the portable kernel does not run as well.
  if (CpuHasAvx2())
    return refinement_avx2::WindowedProducts(segment, window, n, main_product, diff_product);
#endif
  refinement_portable::WindowedProducts(segment, window, n, main_product, diff_product);
}

void BinTransforms(const double *main_waveform, const double *diff_waveform, int n,
                   const double *cosine, const double *sine, double *main_bin, double *diff_bin) {
#if defined(KALVO_HAVE_AVX2_BUILD)
  if (CpuHasAvx2())
    return refinement_avx2::BinTransforms(main_waveform, diff_waveform, n, cosine, sine, main_bin,
                                          diff_bin);
#endif
  refinement_portable::BinTransforms(main_waveform, diff_waveform, n, cosine, sine, main_bin,
                                     diff_bin);
}

void BinTransformsPair(const double *main_waveform, const double *diff_waveform, int n,
                       const double *const cosine[2], const double *const sine[2],
                       double *const main_bin[2], double *const diff_bin[2]) {
#if defined(KALVO_HAVE_AVX2_BUILD)
  if (CpuHasAvx2())
    return refinement_avx2::BinTransformsPair(main_waveform, diff_waveform, n, cosine, sine,
                                              main_bin, diff_bin);
#endif
  // Index k of the tables goes with index k of the outputs; the portable build simply handles the
  // two bins in turn.
  refinement_portable::BinTransformsPair(main_waveform, diff_waveform, n, cosine, sine, main_bin,
                                         diff_bin);
}

void HarmonicTerms(const double *main_spectrum, const double *diff_spectrum, const int *bins,
                   int count, double fs, int fft_size, double f0, double *amplitude,
                   double *frequency, double *deviation) {
#if defined(KALVO_HAVE_AVX2_BUILD)
  if (CpuHasAvx2())
    return refinement_avx2::HarmonicTerms(main_spectrum, diff_spectrum, bins, count, fs, fft_size,
                                          f0, amplitude, frequency, deviation);
#endif
  refinement_portable::HarmonicTerms(main_spectrum, diff_spectrum, bins, count, fs, fft_size, f0,
                                     amplitude, frequency, deviation);
}

}  // namespace kalvo_internal
