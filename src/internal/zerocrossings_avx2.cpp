// The candidate-step scan of the event detection compiled for processors
// with AVX2: the products and comparisons of the portable scan in
// src/internal/zerocrossings.cpp, four steps at a time, so the same list.
// Called only after checking the processor.
#include "internal/zerocrossings.h"

#if defined(KALVO_HAVE_AVX2_BUILD)

// Everything that is not a kernel is included before the instruction set
// changes.
#include <immintrin.h>

#include "internal/avx2_target_begin.h"

namespace kalvo_internal {
namespace zerocrossings_avx2 {

int MarkEventSteps(const double *f, int first, int count, int *marked) {
  int number_marked = 0;
  int k = 0;
  const __m256d zero = _mm256_setzero_pd();
  for (; k + 16 <= count; k += 16) {
    unsigned quiet = 0;  // bit j: step first + k + j is not marked
    for (int j = 0; j < 16; j += 4) {
      const int i = first + k + j;
      const __m256d a = _mm256_loadu_pd(f + i - 1);
      const __m256d b = _mm256_loadu_pd(f + i);
      const __m256d c = _mm256_loadu_pd(f + i + 1);
      const __m256d g0 = _mm256_sub_pd(b, a);
      const __m256d g1 = _mm256_sub_pd(c, b);
      const __m256d same = _mm256_and_pd(_mm256_cmp_pd(_mm256_mul_pd(b, c), zero, _CMP_GT_OQ),
                                         _mm256_cmp_pd(_mm256_mul_pd(g0, g1), zero, _CMP_GT_OQ));
      quiet |= static_cast<unsigned>(_mm256_movemask_pd(same)) << j;
    }
    unsigned steps = ~quiet & 0xffffu;
    while (steps != 0) {
      marked[number_marked++] = first + k + __builtin_ctz(steps);
      steps &= steps - 1;
    }
  }
  for (; k < count; ++k) {
    const int i = first + k;
    if (!(f[i] * f[i + 1] > 0.0 && (f[i] - f[i - 1]) * (f[i + 1] - f[i]) > 0.0))
      marked[number_marked++] = i;
  }
  return number_marked;
}

}  // namespace zerocrossings_avx2
}  // namespace kalvo_internal

#include "internal/avx2_target_end.h"

#endif  // KALVO_HAVE_AVX2_BUILD
