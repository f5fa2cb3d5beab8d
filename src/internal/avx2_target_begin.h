// Compiles the functions that follow, up to avx2_target_end.h, for
// processors with AVX2 (no fused multiply-add, so the same numbers as the
// portable code). Include every other header before it; callers check the
// processor first (cpu_features.h). No include guard: it opens a region.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
