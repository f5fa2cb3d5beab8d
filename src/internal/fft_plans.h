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
void ReleaseCompanionPlan(fft_plan companion);

// Executes the real-to-complex plan p on real_in[0 .. length - 1] followed
// by zeros up to the plan's size, without reading real_in beyond the first
// `length` samples rounded up to an even count (so for an odd length,
// real_in[length] must be 0.0). The builtin engine leaves out the
// butterflies whose inputs are all zero and never stores those zeros; for
// finite input each bin equals fft_execute's value on the zero-padded input
// (a bin that is zero may differ in the sign of the zero).
void ExecuteRealForwardOfPrefix(const fft_plan &p, int length);

}  // namespace kalvo_internal

#endif  // KALVO_SRC_INTERNAL_FFT_PLANS_H_
