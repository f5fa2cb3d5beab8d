/* Spectral envelope estimation with a pitch-adaptive window.
 *
 * For each frame a segment three fundamental periods long is windowed, its
 * power spectrum is folded below F0, smoothed along frequency over two thirds
 * of F0, and finally smoothed and sharpened in the cepstral domain with two
 * lifters tuned to F0. The result is one row of fft_size / 2 + 1 power values
 * per frame, row i entry k at frequency k * fs / fft_size Hz. */
#ifndef KALVO_CHEAPTRICK_H_
#define KALVO_CHEAPTRICK_H_

#include "export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  double q1;       /* recovery lifter coefficient, default -0.15 */
  double f0_floor; /* lowest F0 (Hz) to support; only used to choose fft_size */
  int fft_size;    /* FFT length used by the analysis */
} CheapTrickOption;

/* Estimates the power envelope of x (x_length samples at fs Hz) at each of the
 * f0_length frames: frame i at temporal_positions[i] seconds with F0 f0[i] Hz
 * (0 for unvoiced). spectrogram holds f0_length caller-allocated rows of
 * option->fft_size / 2 + 1 doubles each; every entry written is positive and
 * finite for finite input of ordinary level. Only option->q1 and
 * option->fft_size are read; option NULL stands for the defaults of
 * InitializeCheapTrickOption(fs, ...).
 *
 * Frames whose F0 is not above GetF0FloorForCheapTrick(fs, fft_size)
 * (unvoiced frames, F0 at or below the floor, NaN) are analysed as 500 Hz.
 * F0 values from (fft_size / 2 - 1) * fs / fft_size Hz up, where the fold-back
 * below F0 would leave the spectrum, are analysed as the highest F0 below that
 * limit. Frame positions outside the signal repeat its first or last sample.
 *
 * Nothing is written when f0_length < 1, x_length < 1, fs < 1, or when
 * fft_size is not a power of two large enough for the window of the 500 Hz
 * substitute (three periods, about 3 * fs / 500 + 1 samples, must fit; the
 * default option always qualifies).
 *
 * Reseeds the process-wide random generator at entry and leaves it advanced
 * by every value drawn (tiny noise keeps every bin away from zero), so
 * results are reproducible bit for bit; not safe to run concurrently with
 * D4C, Synthesis, Synthesis2 or randn. The frames are analysed on up to
 * KalvoGetNumberOfThreads() threads (threads.h), the calling one among them;
 * the rows and the generator's final state do not depend on that number.
 * Scratch memory (a few values per frame and one frame's buffers per thread)
 * is allocated and released within the call; an allocation failure on any
 * thread reaches the caller as the standard out-of-memory error. */
KALVO_API void CheapTrick(const double *x, int x_length, int fs, const double *temporal_positions,
                          const double *f0, int f0_length, const CheapTrickOption *option,
                          double **spectrogram);

/* Sets q1 = -0.15, f0_floor = 71.0 and fft_size = GetFFTSizeForCheapTrick(fs,
 * option): 1024 at 16 kHz, 2048 at 44.1 and 48 kHz (0 for fs < 1). Nothing
 * is done when option is NULL. Re-entrant. */
KALVO_API void InitializeCheapTrickOption(int fs, CheapTrickOption *option);

/* The smallest power of two strictly greater than 3 * fs / option->f0_floor + 1,
 * so that three periods of the floor fit. Reads only f0_floor (option NULL:
 * the default 71.0). Returns 0, a size CheapTrick refuses, when fs < 1, when
 * f0_floor is not positive (or NaN), and when the size would exceed 2^30 (a
 * floor below about 3 * fs / 2^29 Hz). A caller who changes f0_floor
 * recomputes fft_size with this function, otherwise the change has no
 * effect. Re-entrant. */
KALVO_API int GetFFTSizeForCheapTrick(int fs, const CheapTrickOption *option);

/* The lowest F0 whose window fits into fft_size: 3 * fs / (fft_size - 3) Hz.
 * Re-entrant. */
KALVO_API double GetF0FloorForCheapTrick(int fs, int fft_size);

#ifdef __cplusplus
}
#endif

#endif /* KALVO_CHEAPTRICK_H_ */
