// Per-frame kernels of Harvest's F0 refinement compiled for processors with
// AVX2 (no fused multiply-add): the operations of the portable kernels in
// src/internal/refinement_kernels.cpp, four positions at a time, so the same
// numbers. Called only after checking the processor.
#include "internal/refinement_kernels.h"

#if defined(KALVO_HAVE_AVX2_BUILD)

// Everything that is not a kernel is included before the instruction set
// changes.
#include <immintrin.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace kalvo_internal {
namespace refinement_avx2 {

int CachedWindowValues(const double *sample_times, double t, int n, const double *time0,
                       const double *time1, const double *value0, const double *value1, double *out,
                       int *misses) {
  int number_of_misses = 0;
  int i = 0;
  const __m256d frame_time = _mm256_set1_pd(t);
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
  main_product[0] = segment[0] * window[0];
  diff_product[0] = segment[0] * (-0.5 * window[1]);
  int i = 1;
  const __m256d minus_half = _mm256_set1_pd(-0.5);
  for (; i + 4 < n; i += 4) {
    const __m256d s = _mm256_loadu_pd(segment + i);
    const __m256d d = _mm256_mul_pd(minus_half, _mm256_sub_pd(_mm256_loadu_pd(window + i + 1),
                                                              _mm256_loadu_pd(window + i - 1)));
    _mm256_storeu_pd(main_product + i, _mm256_mul_pd(s, _mm256_loadu_pd(window + i)));
    _mm256_storeu_pd(diff_product + i, _mm256_mul_pd(s, d));
  }
  for (; i < n - 1; ++i) {
    main_product[i] = segment[i] * window[i];
    diff_product[i] = segment[i] * (-0.5 * (window[i + 1] - window[i - 1]));
  }
  main_product[n - 1] = segment[n - 1] * window[n - 1];
  diff_product[n - 1] = segment[n - 1] * (0.5 * window[n - 2]);
}

}  // namespace refinement_avx2
}  // namespace kalvo_internal

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif
