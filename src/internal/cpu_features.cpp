// One-time processor check (see cpu_features.h).
#include "internal/cpu_features.h"

namespace kalvo_internal {

bool CpuHasAvx2() {
#if defined(KALVO_HAVE_AVX2_BUILD)
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return available;
#else
  return false;
#endif
}

}  // namespace kalvo_internal
