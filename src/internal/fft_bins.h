// Selected bins of a real forward transform: for callers that need only a
// few bins of a spectrum, bit for bit equal to the full transform's values.
// Internal to the library.
#ifndef KALVO_SRC_INTERNAL_FFT_BINS_H_
#define KALVO_SRC_INTERNAL_FFT_BINS_H_

#include "fft.h"
#include "internal/fft_engine.h"

namespace kalvo_internal {

// Bins bins[0 .. count - 1] (each from 0 to n / 2, repeats allowed) of
// RealForwardTransform(n, x, out, table, work), written to out[2 b] and
// out[2 b + 1] exactly as that transform writes them; the other entries of
// out are not written. table and work as for RealForwardTransform.
void RealForwardTransformBins(int n, const double *x, const int *bins, int count, double *out,
                              const double *table, double *work);

namespace fft_portable {
void RealForwardTransformBins(int n, const double *x, const int *bins, int count, double *out,
                              const double *table, double *work);
}  // namespace fft_portable
#if defined(KALVO_HAVE_AVX2_BUILD)
namespace fft_avx2 {
void RealForwardTransformBins(int n, const double *x, const int *bins, int count, double *out,
                              const double *table, double *work);
}  // namespace fft_avx2
#endif

// Executes the real-to-complex plan for the listed bins of its output: with
// the builtin engine only those bins are formed (each equal to what
// fft_execute writes there, the other output entries untouched); with FFTW
// the whole transform runs.
void ExecuteRealForwardBins(const fft_plan &plan, const int *bins, int count);

}  // namespace kalvo_internal

#endif  // KALVO_SRC_INTERNAL_FFT_BINS_H_
