// The randn() block kernel compiled for processors with AVX2;
// src/internal/randn_stream.cpp calls it only after checking the processor.
#include "internal/randn_stream.h"

#if defined(KALVO_HAVE_AVX2_BUILD)

// Everything that is not the kernel is included before the instruction set
// changes.
#include <immintrin.h>

#include <cstdint>

#include "internal/avx2_target_begin.h"

#define KALVO_RANDN_KERNELS randn_avx2
#define KALVO_RANDN_AVX2_KERNELS 1
#include "internal/randn_stream_kernels.h"
#undef KALVO_RANDN_AVX2_KERNELS
#undef KALVO_RANDN_KERNELS

#include "internal/avx2_target_end.h"

#endif
