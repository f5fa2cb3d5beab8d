// The last steps of LinearSmoothing compiled for processors with AVX2 (no
// fused multiply-add): the same operations as the portable kernel in
// src/internal/spectral_helpers.cpp, four bins at a time, so the same
// numbers. Called only after checking the processor.
#include "internal/spectral_helpers.h"

#if defined(KALVO_HAVE_AVX2_BUILD)

// Everything that is not the kernel is included before the instruction set
// changes.
#include <immintrin.h>

#include "internal/avx2_target_begin.h"

namespace kalvo_internal {
namespace spectral_avx2 {

namespace {

// y at grid positions t (-1 < t < y_length): with k = trunc(t) and
// f = t - k, (y[k + 1] - y[k]) * f + y[k], the slope taken as +0 where
// k = y_length - 1. The positions of neighbouring bins usually fall on
// consecutive grid points, read with plain loads; otherwise the points are
// gathered.
inline __m256d Interpolate4(const double *y, int y_length, __m256d t) {
  const __m128i k = _mm256_cvttpd_epi32(t);
  const __m256d f = _mm256_sub_pd(t, _mm256_cvtepi32_pd(k));
  const int k0 = _mm_cvtsi128_si32(k);
  const __m128i consecutive = _mm_add_epi32(_mm_set1_epi32(k0), _mm_setr_epi32(0, 1, 2, 3));
  __m256d y0, d;
  if (_mm_movemask_epi8(_mm_cmpeq_epi32(k, consecutive)) == 0xffff && k0 + 3 < y_length - 1) {
    y0 = _mm256_loadu_pd(y + k0);
    d = _mm256_sub_pd(_mm256_loadu_pd(y + k0 + 1), y0);
  } else {
    const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    y0 = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), y, k, all, 8);
    const __m128i inside = _mm_cmplt_epi32(k, _mm_set1_epi32(y_length - 1));
    const __m256d mask = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(inside));
    const __m256d y1 = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), y + 1, k, mask, 8);
    d = _mm256_and_pd(_mm256_sub_pd(y1, y0), mask);
  }
  return _mm256_add_pd(_mm256_mul_pd(d, f), y0);
}

inline double Interpolate(const double *y, int y_length, double t) {
  const int k = static_cast<int>(t);
  const double f = t - k;
  const double d = k < y_length - 1 ? y[k + 1] - y[k] : 0.0;
  return d * f + y[k];
}

}  // namespace

void SmoothFromIntegral(const double *segment, int length, int fft_size, int fs, double width,
                        int boundary, bool power_of_two, double * /*position*/, double *output) {
  const int half = fft_size / 2;
  const double dn = fft_size;
  const double inverse_n = 1.0 / dn;
  const double dfs = fs;
  const double origin = -(boundary - 0.5) * fs / fft_size;
  const double step = dfs / fft_size;
  const double half_width = width / 2.0;
  const __m256d v_inverse_n = _mm256_set1_pd(inverse_n);
  const __m256d v_dn = _mm256_set1_pd(dn);
  const __m256d v_fs = _mm256_set1_pd(dfs);
  const __m256d v_half_width = _mm256_set1_pd(half_width);
  const __m256d v_width = _mm256_set1_pd(width);
  const __m256d v_origin = _mm256_set1_pd(origin);
  const __m256d v_step = _mm256_set1_pd(step);
  __m256d index = _mm256_setr_pd(0.0, 1.0, 2.0, 3.0);
  const __m256d four = _mm256_set1_pd(4.0);
  int i = 0;
  for (; i + 3 <= half; i += 4) {
    const __m256d over_n =
        power_of_two ? _mm256_mul_pd(index, v_inverse_n) : _mm256_div_pd(index, v_dn);
    const __m256d frequency = _mm256_sub_pd(_mm256_mul_pd(over_n, v_fs), v_half_width);
    const __m256d low = _mm256_div_pd(_mm256_sub_pd(frequency, v_origin), v_step);
    const __m256d high =
        _mm256_div_pd(_mm256_sub_pd(_mm256_add_pd(frequency, v_width), v_origin), v_step);
    const __m256d difference =
        _mm256_sub_pd(Interpolate4(segment, length, high), Interpolate4(segment, length, low));
    _mm256_storeu_pd(output + i, _mm256_div_pd(difference, v_width));
    index = _mm256_add_pd(index, four);
  }
  for (; i <= half; ++i) {
    const double over_n = power_of_two ? i * inverse_n : i / dn;
    const double frequency = over_n * fs - half_width;
    const double low = (frequency - origin) / step;
    const double high = (frequency + width - origin) / step;
    output[i] = (Interpolate(segment, length, high) - Interpolate(segment, length, low)) / width;
  }
}

}  // namespace spectral_avx2
}  // namespace kalvo_internal

#include "internal/avx2_target_end.h"

#endif
