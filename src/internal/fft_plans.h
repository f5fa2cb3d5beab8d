// Plan-layer helpers for the library's own estimators, beyond the public
// plan functions of src/fft.h. Internal to the library.
#ifndef KALVO_SRC_INTERNAL_FFT_PLANS_H_
#define KALVO_SRC_INTERNAL_FFT_PLANS_H_

#include "fft.h"

namespace kalvo_internal {

// A complex-to-real plan of the length of the real-to-complex plan
// `forward`, from `in` (bins 0 .. n/2 read) to `out` (n doubles written).
// With the builtin engine it borrows the forward plan's tables and scratch
// buffer, which are the same for both kinds, instead of building and
// touching its own; with FFTW it is a plan of its own. The two plans never
// execute at the same time; the companion is released with
// ReleaseCompanionPlan (never fft_destroy_plan), before `forward` is
// destroyed.
fft_plan CompanionInversePlan(const fft_plan &forward, fft_complex *in, double *out);
void ReleaseCompanionPlan(const fft_plan &companion);

// Executes the real-to-complex plan p on real_in[0 .. length - 1] followed
// by zeros up to the plan's size, without reading real_in beyond the first
// `length` samples rounded up to an even count (so for an odd length,
// real_in[length] must be 0.0). The builtin engine leaves out the
// butterflies whose inputs are all zero and never stores those zeros; for
// finite input each bin equals fft_execute's value on the zero-padded input
// (a bin that is zero may differ in the sign of the zero).
void ExecuteRealForwardOfPrefix(const fft_plan &p, int length);

// The transform X of the prefix (as in ExecuteRealForwardOfPrefix) multiplied
// into `spectrum` bin by bin: spectrum[k] = spectrum[k] X[k] for
// k = 0 .. n/2, each product formed as (sr xr - si xi, sr xi + si xr). The
// plan's own output array is not written.
void ExecuteRealForwardTimes(const fft_plan &forward, int length, fft_complex *spectrum);

// Filtering through a real-to-complex plan `forward` and a complex-to-real
// plan `inverse` of the same length (a companion plan, say): writes to
// inverse.real_out the inverse transform of spectrum[k] X[k] (products as
// above), X the transform of the prefix of forward.real_in. The values are
// those of the three steps in turn; the plans' complex arrays are not
// touched, and inverse.real_out may be forward.real_in.
void ExecuteFilter(const fft_plan &forward, const fft_plan &inverse, int length,
                   const fft_complex *spectrum);

// Executes the complex-to-real plan `inverse` on the products a[k] b[k]
// of two interleaved spectra (k = 0 .. n/2, real part at 2k, imaginary at
// 2k + 1; each formed as (ar br - ai bi, ar bi + ai br)) instead of its
// input: inverse.real_out receives the values of fft_execute on the
// products. The builtin engine forms them as it goes; with FFTW they are
// stored into the plan's input first.
void ExecuteInverseOfProduct(const fft_plan &inverse, const double *a, const double *b);

}  // namespace kalvo_internal

#endif  // KALVO_SRC_INTERNAL_FFT_PLANS_H_
