// The FFT kernels compiled for processors with AVX2 (without fused
// multiply-add, so that every result equals the portable build's bit for
// bit). src/internal/fft_engine.cpp calls them only after checking the
// processor.
#include "internal/fft_engine.h"

#if defined(KALVO_HAVE_AVX2_BUILD)

// Everything that is not a kernel is included before the instruction set
// changes.
#include <immintrin.h>

#include <cstddef>

#include "internal/avx2_target_begin.h"

#define KALVO_FFT_KERNELS fft_avx2
#define KALVO_FFT_AVX2_KERNELS 1
#include "internal/fft_engine_kernels.h"
#include "internal/fft_engine_bins_kernels.h"
#undef KALVO_FFT_AVX2_KERNELS
#undef KALVO_FFT_KERNELS

#include "internal/avx2_target_end.h"

#endif
