// Allocation-free forms of the spectral helpers of common.h for the per-frame
// and per-pulse loops of the estimators and the synthesis: the same
// operations in the same order, so the same results bit for bit, with the
// scratch arrays owned by the caller and reused from frame to frame.
// Internal to the library.
#ifndef KALVO_SRC_INTERNAL_SPECTRAL_HELPERS_H_
#define KALVO_SRC_INTERNAL_SPECTRAL_HELPERS_H_

#include <cstdint>
#include <vector>

#include "common.h"
#include "internal/cpu_features.h"

namespace kalvo_internal {

// Scratch of LinearSmoothing and DCCorrection; grows on first use to the
// largest size asked for and keeps it.
struct SpectralScratch {
  std::vector<double> segment;
  std::vector<double> position;
  std::vector<double> replica;
  // Keeps LinearSmoothing on its portable kernel, for tests that compare the
  // kernels.
  bool portable_only = false;
};

// LinearSmoothing of common.h; output may be input.
void LinearSmoothing(const double *input, double width, int fs, int fft_size, double *output,
                     SpectralScratch *scratch);

// DCCorrection of common.h; output may be input.
void DCCorrection(const double *input, double f0, int fs, int fft_size, double *output,
                  SpectralScratch *scratch);

// The moving average of LinearSmoothing formed from the running integral
// `segment` of the spectrum (length entries, grid origin
// -(boundary - 0.5) fs / N, step fs / N): each bin of 0..N/2 in output is
// the integral's rise over the width around it, divided by the width. power_of_two: N is a power of
// two. The portable kernel needs 2 (N/2 + 1) doubles of scratch in position; the AVX2 kernel none.
namespace spectral_portable {
void SmoothFromIntegral(const double *segment, int length, int fft_size, int fs, double width,
                        int boundary, bool power_of_two, double *position, double *output);
}  // namespace spectral_portable
#if defined(KALVO_HAVE_AVX2_BUILD)
namespace spectral_avx2 {
void SmoothFromIntegral(const double *segment, int length, int fft_size, int fs, double width,
                        int boundary, bool power_of_two, double *position, double *output);
}  // namespace spectral_avx2
#endif

// GetMinimumPhaseSpectrum of common.h. When cepstrum_tail_zero is given and
// true, entries N/2+1 .. N-1 of the record's cepstrum are known to hold the
// zeros an earlier call left there (nothing else writes them) and are not
// written again; the call sets it to true.
void GetMinimumPhaseSpectrum(const MinimumPhaseAnalysis *minimum_phase,
                             bool *cepstrum_tail_zero = nullptr);

// True when the fold-back of the band below f0 (DCCorrection) would need bins
// beyond a one-sided spectrum of fft_size / 2 + 1 bins: it reads up to bin
// trunc(f0 * N / fs) + 2. Evaluated in double precision, the same product the
// fold-back truncates, so that it holds for any f0.
bool IsAboveHighestF0(double f0, int fs, int fft_size);

// The largest F0 for which IsAboveHighestF0 is false (fft_size >= 4), a
// little below (N/2 - 1) * fs / N: the F0 at which the spectral estimators
// analyse frames whose F0 lies above their supported limit.
double GetHighestF0(int fs, int fft_size);

// A frame of the waveform under a window, with a trace of noise that keeps
// silent frames from giving an all-zero spectrum: waveform[i] =
// x[index i] * window[i] + noise[i] * 1e-12, the frame read from x + first
// when first >= 0, else through safe_index. Returns the sum of the waveform.
// When window_sum is given, it receives the sum of the window weights, added
// in index order like the waveform's sum (the two sums run side by side, so
// that their chains of dependent additions overlap).
double WindowSegmentWithNoise(const double *x, int first, const int *safe_index,
                              const double *window, const double *noise, int length,
                              double *waveform, double *window_sum = nullptr);

// matlab_round's rule (halves away from zero) into 64 bits, for sample
// positions that may lie far outside the int range.
int64_t RoundToInt64(double x);

}  // namespace kalvo_internal

#endif  // KALVO_SRC_INTERNAL_SPECTRAL_HELPERS_H_
