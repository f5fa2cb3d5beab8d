/* Parameter coding: band coding of the aperiodicity and mel-cepstral coding
 * of the spectral envelope.
 *
 * Matrices are arrays of f0_length row pointers, allocated and owned by the
 * caller. A full row (spectrogram or aperiodicity) holds fft_size / 2 + 1
 * values, bin k at k * fs / fft_size Hz.
 *
 * All functions are re-entrant: they touch no global state (not even the
 * random generator), allocate their scratch memory on entry and release it
 * before returning, and may run concurrently on distinct output arrays.
 *
 * Arguments outside the documented ranges are refused by writing nothing at
 * all: no output element is read or written and the call returns at once. */
#ifndef KALVO_CODEC_H_
#define KALVO_CODEC_H_

#include "export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Number of band values a coded aperiodicity row holds at sampling rate fs:
 * trunc(min(15000, fs / 2 - 3000) / 3000), that is 0 below 12 kHz, one more
 * for every further 6 kHz, at most 5 (from 36 kHz on). Returns 0 for
 * fs <= 0. */
KALVO_API int GetNumberOfAperiodicities(int fs);

/* Reduces each aperiodicity row (fft_size / 2 + 1 amplitude ratios, as D4C
 * writes them) to its values in dB (20 log10) at the band centres
 * 3000, 6000, ... Hz, sampled by linear interpolation between the bins.
 * coded_aperiodicity: f0_length rows of GetNumberOfAperiodicities(fs)
 * doubles. No clamp is applied: a ratio of 0 next to a band centre codes as
 * minus infinity (or NaN, infinity times a zero interpolation weight).
 * Below 12 kHz there are no bands and nothing is written.
 * Valid ranges: f0_length >= 1, fs >= 1, fft_size >= 1 (any length; only
 * the row length and the bin spacing depend on it). */
KALVO_API void CodeAperiodicity(const double *const *aperiodicity, int f0_length, int fs,
                                int fft_size, double **coded_aperiodicity);

/* Rebuilds full aperiodicity rows (fft_size / 2 + 1 values each) from coded
 * rows of GetNumberOfAperiodicities(fs) values. A row whose coded values
 * average strictly more than -0.5 dB is aperiodic throughout and becomes
 * 0.999999999999 in every bin. Any other row is interpolated linearly in dB
 * through -60 dB at 0 Hz, the band values at their centres and -1e-12 dB at
 * fs / 2, then converted to amplitude ratios. With no bands (fs below
 * 12 kHz) every row is that straight dB ramp. fft_size may differ from the
 * one the rows were coded from.
 * Valid ranges: f0_length >= 1, fs >= 1, fft_size >= 1. */
KALVO_API void DecodeAperiodicity(const double *const *coded_aperiodicity, int f0_length, int fs,
                                  int fft_size, double **aperiodicity);

/* Codes each power spectrum row (fft_size / 2 + 1 positive values) into
 * number_of_dimensions coefficients: the natural logarithm of the row is
 * resampled onto fft_size / 2 points uniformly spaced in mel from 40 Hz up
 * to (not including) min(fs / 2, 20000) Hz, and the first
 * number_of_dimensions coefficients of its type II cosine transform, scaled
 * by sqrt(2) / (fft_size / 2) (the orthonormal transform divided by the
 * square root of its length), are kept. A row of constant value A codes to
 * (ln A, 0, 0, ...). coded_spectral_envelope: f0_length rows of
 * number_of_dimensions doubles.
 * Valid ranges: f0_length >= 1, fs >= 1 (the mel range is empty below
 * 80 Hz and the coefficients are then meaningless), fft_size a power of two
 * >= 4, 1 <= number_of_dimensions <= fft_size / 2. The whole range of
 * number_of_dimensions is supported, including values above
 * fft_size / 4 + 1, whose coefficients come from the conjugate-symmetric
 * half of the transform. */
KALVO_API void CodeSpectralEnvelope(const double *const *spectrogram, int f0_length, int fs,
                                    int fft_size, int number_of_dimensions,
                                    double **coded_spectral_envelope);

/* Inverse of CodeSpectralEnvelope: the number_of_dimensions coefficients of
 * each row go through the inverse cosine transform onto the mel grid, are
 * interpolated linearly (in Hz) to the bin frequencies with flat ends below
 * the first and above the last grid frequency, and are exponentiated.
 * Writes all fft_size / 2 + 1 values of every spectrogram row. With
 * number_of_dimensions 1 every row is flat, exp(c0).
 * Valid ranges: as for CodeSpectralEnvelope. */
KALVO_API void DecodeSpectralEnvelope(const double *const *coded_spectral_envelope, int f0_length,
                                      int fs, int fft_size, int number_of_dimensions,
                                      double **spectrogram);

#ifdef __cplusplus
}
#endif

#endif /* KALVO_CODEC_H_ */
