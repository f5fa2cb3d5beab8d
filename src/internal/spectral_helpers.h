// Allocation-free forms of the spectral helpers of common.h for the per-frame
// and per-pulse loops of the estimators and the synthesis: the same
// operations in the same order, so the same results bit for bit, with the
// scratch arrays owned by the caller and reused from frame to frame.
// Internal to the library.
#ifndef KALVO_SRC_INTERNAL_SPECTRAL_HELPERS_H_
#define KALVO_SRC_INTERNAL_SPECTRAL_HELPERS_H_

#include <vector>

#include "common.h"

namespace kalvo_internal {

// Scratch of LinearSmoothing and DCCorrection; grows on first use to the
// largest size asked for and keeps it.
struct SpectralScratch {
  std::vector<double> segment;
  std::vector<double> position;
  std::vector<double> replica;
};

// LinearSmoothing of common.h; output may be input.
void LinearSmoothing(const double *input, double width, int fs, int fft_size, double *output,
                     SpectralScratch *scratch);

// DCCorrection of common.h; output may be input.
void DCCorrection(const double *input, double f0, int fs, int fft_size, double *output,
                  SpectralScratch *scratch);

// GetMinimumPhaseSpectrum of common.h. When cepstrum_tail_zero is given and
// true, entries N/2+1 .. N-1 of the record's cepstrum are known to hold the
// zeros an earlier call left there (nothing else writes them) and are not
// written again; the call sets it to true.
void GetMinimumPhaseSpectrum(const MinimumPhaseAnalysis *minimum_phase,
                             bool *cepstrum_tail_zero = nullptr);

}  // namespace kalvo_internal

#endif  // KALVO_SRC_INTERNAL_SPECTRAL_HELPERS_H_
