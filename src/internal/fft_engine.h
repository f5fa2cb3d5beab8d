// Builtin power-of-two FFT engine beneath the plan layer (src/fft.cpp).
//
// The complex transform is a self-sorting (Stockham) radix-4 FFT on split
// arrays: real parts and imaginary parts in two separate arrays, so that every
// butterfly loop runs over contiguous doubles and vectorises. Each stage reads
// one buffer and writes the other, which removes the bit-reversal pass. The
// last stage is an 8-point DFT for odd powers of two, a 4-point one otherwise.
//
// The kernels (src/internal/fft_engine_kernels.h) are compiled once for any
// processor, with SSE2 paths on x86, and once more for AVX2, which runs when
// the processor has it; both builds give the same results bit for bit.
//
// Only the forward kernel (negative exponent) exists: exchanging the real and
// imaginary arrays of input and output turns it into the positive-exponent
// transform, because swap(DFT-(swap(z))) = DFT+(z).
//
// Real transforms of length n run through one complex transform of length
// n/2 on the pairs (x[2j], x[2j+1]) followed (forward) or preceded (inverse)
// by the usual split step.
//
// All tables are built once by the Build* functions; the transforms allocate
// nothing and never modify their input.
#ifndef KALVO_INTERNAL_FFT_ENGINE_H_
#define KALVO_INTERNAL_FFT_ENGINE_H_

#include <cstddef>

#include "internal/cpu_features.h"

namespace kalvo_internal {

// Padding (in doubles) that the work buffer holds beyond its four arrays.
constexpr std::size_t kFftWorkPadding = 400;

// Sizes (in doubles) of the tables and the scratch buffer of a complex
// transform of length n (power of two, n >= 1).
std::size_t ComplexTableSize(int n);
std::size_t ComplexWorkSize(int n);
// Twiddle factors of every stage of a complex transform of length n.
void BuildComplexTable(int n, double *table);

// Same for a real transform of length n (power of two, n >= 2).
std::size_t RealTableSize(int n);
std::size_t RealWorkSize(int n);
void BuildRealTable(int n, double *table);

// Complex transform of length n on interleaved arrays (n complex values):
// out[k] = sum_j conj(in[j]) e^(-2 pi i jk/n) when negative_exponent, else
// with e^(+2 pi i jk/n). in and out may be the same array.
void ConjugateComplexTransform(int n, bool negative_exponent, const double *in, double *out,
                               const double *table, double *work);

// Real-to-complex: x[0..n-1] to the interleaved bins 0..n/2 of out
// (n + 2 doubles written; imaginary parts of bins 0 and n/2 exactly 0).
void RealForwardTransform(int n, const double *x, double *out, const double *table, double *work);
// The same for x[0 .. nonzero_length - 1] followed by zeros: x is not read
// from nonzero_length rounded up to even on (x[nonzero_length] must be 0.0
// when nonzero_length is odd and below n), butterflies whose inputs are all
// zero are left out and zero inputs are not read. For finite input every bin
// equals the full transform's value on the zero-padded input (a zero may
// differ in sign).
void RealForwardTransform(int n, const double *x, double *out, const double *table, double *work,
                          int nonzero_length);

// The forward transform X of x[0 .. nonzero_length - 1] followed by zeros (as
// above) multiplied into the interleaved bins 0..n/2 of spectrum:
// A[k] = A[k] X[k], each product formed as (Ar Xr - Ai Xi, Ar Xi + Ai Xr).
// The values equal those of RealForwardTransform followed by that product,
// without storing X.
void RealForwardTransformTimes(int n, const double *x, int nonzero_length, double *spectrum,
                               const double *table, double *work);

// y = RealInverseTransform of the bins A[k] X[k] (k = 0..n/2, products as
// above), X the forward transform of x[0 .. nonzero_length - 1] followed by
// zeros; the same values as the three steps, without storing X or the
// products. y may be x.
void RealFilterTransform(int n, const double *x, int nonzero_length, const double *spectrum,
                         double *y, const double *table, double *work);

// Complex-to-real: reads the interleaved bins 0..n/2 of spectrum (Hermitian
// symmetry assumed, imaginary parts of bins 0 and n/2 ignored) and writes
// y[j] = sum_k X[k] e^(+2 pi i jk/n), j = 0..n-1, unscaled.
void RealInverseTransform(int n, const double *spectrum, double *y, const double *table,
                          double *work);

// The two builds of the transforms above, for tests that compare them; the
// functions above call the AVX2 build when CpuHasAvx2().
namespace fft_portable {
void ConjugateComplexTransform(int n, bool negative_exponent, const double *in, double *out,
                               const double *table, double *work);
void RealForwardTransformTimes(int n, const double *x, int nonzero_length, double *spectrum,
                               const double *table, double *work);
void RealFilterTransform(int n, const double *x, int nonzero_length, const double *spectrum,
                         double *y, const double *table, double *work);
void RealForwardTransform(int n, const double *x, double *out, const double *table, double *work);
void RealForwardTransform(int n, const double *x, double *out, const double *table, double *work,
                          int nonzero_length);
void RealInverseTransform(int n, const double *spectrum, double *y, const double *table,
                          double *work);
}  // namespace fft_portable
#if defined(KALVO_HAVE_AVX2_BUILD)
namespace fft_avx2 {
void ConjugateComplexTransform(int n, bool negative_exponent, const double *in, double *out,
                               const double *table, double *work);
void RealForwardTransformTimes(int n, const double *x, int nonzero_length, double *spectrum,
                               const double *table, double *work);
void RealFilterTransform(int n, const double *x, int nonzero_length, const double *spectrum,
                         double *y, const double *table, double *work);
void RealForwardTransform(int n, const double *x, double *out, const double *table, double *work);
void RealForwardTransform(int n, const double *x, double *out, const double *table, double *work,
                          int nonzero_length);
void RealInverseTransform(int n, const double *spectrum, double *y, const double *table,
                          double *work);
}  // namespace fft_avx2
#endif

}  // namespace kalvo_internal

#endif  // KALVO_INTERNAL_FFT_ENGINE_H_
