// Selected bins of a real forward transform (the kernels are in
// fft_engine_bins_kernels.h, compiled with both builds of the engine).
#include "internal/fft_bins.h"

namespace kalvo_internal {

void RealForwardTransformBins(int n, const double *x, const int *bins, int count, double *out,
                              const double *table, double *work) {
#if defined(KALVO_HAVE_AVX2_BUILD)
  if (CpuHasAvx2()) {
    fft_avx2::RealForwardTransformBins(n, x, bins, count, out, table, work);
    return;
  }
#endif
  fft_portable::RealForwardTransformBins(n, x, bins, count, out, table, work);
}

void ExecuteRealForwardBins(const fft_plan &plan, const int *bins, int count) {
#if defined(KALVO_USE_FFTW)
  (void)bins;
  (void)count;
  fft_execute(plan);
#else
  RealForwardTransformBins(plan.size, plan.real_in, bins, count, &plan.complex_out[0][0],
                           plan.trig_table, plan.work);
#endif
}

}  // namespace kalvo_internal
