// Argument checks shared by the offline and the streaming synthesis bindings.
#ifndef KALVO_PYTHON_SYNTHESIS_ARGUMENTS_H_
#define KALVO_PYTHON_SYNTHESIS_ARGUMENTS_H_

#include "convert.h"

namespace kalvo_python {

// f0 (1-D), sp and ap (2-D) describe the same frames: sp has one row per F0
// value and fft_size / 2 + 1 columns for a power-of-two fft_size (at least
// minimum_bins columns), ap has the shape of sp. The values must be usable:
// finite F0, positive finite envelope values, no NaN in ap.
void CheckSynthesisFrames(const DoubleArray &f0, const DoubleArray &sp, const DoubleArray &ap,
                          int minimum_bins);

}  // namespace kalvo_python

#endif  // KALVO_PYTHON_SYNTHESIS_ARGUMENTS_H_
