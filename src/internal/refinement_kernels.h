// Per-frame kernels of Harvest's F0 refinement, with a second build for
// processors with AVX2 (no fused multiply-add: the same operations as the
// portable kernels, so the same numbers). Internal to the library.
#ifndef KALVO_SRC_INTERNAL_REFINEMENT_KERNELS_H_
#define KALVO_SRC_INTERNAL_REFINEMENT_KERNELS_H_

#include "internal/cpu_features.h"

namespace kalvo_internal {

// The cached window values of one frame: for i < n, with
// tau = sample_times[i] - t, out[i] = value0[i] where tau == time0[i] and
// value1[i] otherwise. The positions where tau equals neither time go to
// misses[] in increasing order; returns their number (out is then
// meaningless there).
int CachedWindowValues(const double *sample_times, double t, int n, const double *time0,
                       const double *time1, const double *value0, const double *value1, double *out,
                       int *misses);

// The two windowed signals of one frame (n >= 2): main_product[i] =
// segment[i] * window[i] and diff_product[i] = segment[i] * d[i], where d is
// the negated central difference of the window with zeros assumed outside
// it: d[0] = -0.5 window[1], d[i] = -0.5 (window[i + 1] - window[i - 1]),
// d[n - 1] = 0.5 window[n - 2].
void WindowedProducts(const double *segment, const double *window, int n, double *main_product,
                      double *diff_product);

// The terms of harmonics h = 1 .. count of candidate f0 (count <= 8) at
// the bins bins[h - 1] of the main and derivative spectra (interleaved
// complex values of an FFT of size fft_size at sampling rate fs): with
// X = main[b], D = diff[b], power = Xr Xr + Xi Xi and
// numerator = Xr Di - Xi Dr,
//   amplitude[h - 1] = sqrt(power),
//   frequency[h - 1] = 0.0 when power is 0.0, else the instantaneous
//                      frequency numerator / power * fs * 0.5 / pi + b * fs / fft_size,
//   deviation[h - 1] = |(frequency / h - f0) / f0|,
// each evaluated in that order of operations.
void HarmonicTerms(const double *main_spectrum, const double *diff_spectrum, const int *bins,
                   int count, double fs, int fft_size, double f0, double *amplitude,
                   double *frequency, double *deviation);

// One bin of the transforms of two real sequences of n values (n a
// multiple of 4) from the bin's rows cosine[t] = cos(2 pi b t / N) and
// sine[t] = sin(2 pi b t / N): main_bin = (sum main[t] cosine[t],
// -(sum main[t] sine[t])), diff_bin likewise. Each sum is taken in four
// lanes, t = l mod 4 in lane l in increasing t, and the lanes are added as
// (l0 + l1) + (l2 + l3).
void BinTransforms(const double *main_waveform, const double *diff_waveform, int n,
                   const double *cosine, const double *sine, double *main_bin, double *diff_bin);
// Two bins at once (the rows cosine[k], sine[k] into main_bin[k],
// diff_bin[k]): the values of BinTransforms on each, bit for bit.
void BinTransformsPair(const double *main_waveform, const double *diff_waveform, int n,
                       const double *const cosine[2], const double *const sine[2],
                       double *const main_bin[2], double *const diff_bin[2]);

// The two builds, for tests that compare them; the functions above call the
// AVX2 build when CpuHasAvx2().
namespace refinement_portable {
int CachedWindowValues(const double *sample_times, double t, int n, const double *time0,
                       const double *time1, const double *value0, const double *value1, double *out,
                       int *misses);
void WindowedProducts(const double *segment, const double *window, int n, double *main_product,
                      double *diff_product);
void HarmonicTerms(const double *main_spectrum, const double *diff_spectrum, const int *bins,
                   int count, double fs, int fft_size, double f0, double *amplitude,
                   double *frequency, double *deviation);
void BinTransforms(const double *main_waveform, const double *diff_waveform, int n,
                   const double *cosine, const double *sine, double *main_bin, double *diff_bin);
void BinTransformsPair(const double *main_waveform, const double *diff_waveform, int n,
                       const double *const cosine[2], const double *const sine[2],
                       double *const main_bin[2], double *const diff_bin[2]);
}  // namespace refinement_portable
#if defined(KALVO_HAVE_AVX2_BUILD)
namespace refinement_avx2 {
int CachedWindowValues(const double *sample_times, double t, int n, const double *time0,
                       const double *time1, const double *value0, const double *value1, double *out,
                       int *misses);
void WindowedProducts(const double *segment, const double *window, int n, double *main_product,
                      double *diff_product);
void HarmonicTerms(const double *main_spectrum, const double *diff_spectrum, const int *bins,
                   int count, double fs, int fft_size, double f0, double *amplitude,
                   double *frequency, double *deviation);
void BinTransforms(const double *main_waveform, const double *diff_waveform, int n,
                   const double *cosine, const double *sine, double *main_bin, double *diff_bin);
void BinTransformsPair(const double *main_waveform, const double *diff_waveform, int n,
                       const double *const cosine[2], const double *const sine[2],
                       double *const main_bin[2], double *const diff_bin[2]);
}  // namespace refinement_avx2
#endif

}  // namespace kalvo_internal

#endif  // KALVO_SRC_INTERNAL_REFINEMENT_KERNELS_H_
