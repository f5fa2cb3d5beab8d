// Slow, step-by-step versions of the spectral envelope and aperiodicity
// estimators, written for clarity rather than speed: every window, spectrum
// and lifter is rebuilt for every frame, nothing is cached between frames,
// and the fold-back, smoothing and uniform-grid interpolation steps are
// spelled out here instead of taken from the library. The library supplies
// only its FFT work records, randn, matlab_round, interp1 and NuttallWindow.
//
// The random draws (the 1e-12 noise on every windowed sample, the epsilon
// floor of the envelope) are taken from the library's generator in the
// documented order, after reseeding it, so within the ordinary range of the
// arguments (default-sized transforms, F0 below the fold-back limit, signals
// with some power in every band) both functions reproduce the library bit
// for bit and leave the generator in the same state.
#ifndef KALVO_TESTS_SUPPORT_SPECTRAL_REFERENCE_H_
#define KALVO_TESTS_SUPPORT_SPECTRAL_REFERENCE_H_

namespace kalvo_test {

// Power envelope of every frame into spectrogram (f0_length rows of
// fft_size / 2 + 1 doubles): a three-period Hann window, the power spectrum
// folded below F0, smoothed over 2 F0 / 3, then liftered in the cepstrum.
// F0 at or below 3 fs / (fft_size - 3) (and unvoiced frames) use 500 Hz.
void ReferenceCheapTrick(const double *x, int x_length, int fs, const double *temporal_positions,
                         const double *f0, int f0_length, int fft_size, double q1,
                         double **spectrogram);

// Aperiodicity of every frame into aperiodicity (f0_length rows of
// fft_size / 2 + 1 doubles): the voicing check over all frames first, then,
// for every voiced frame whose voicing ratio exceeds threshold, one value per
// 3000 Hz band from the group delay, interpolated in dB.
void ReferenceD4C(const double *x, int x_length, int fs, const double *temporal_positions,
                  const double *f0, int f0_length, int fft_size, double threshold,
                  double **aperiodicity);

}  // namespace kalvo_test

#endif  // KALVO_TESTS_SUPPORT_SPECTRAL_REFERENCE_H_
