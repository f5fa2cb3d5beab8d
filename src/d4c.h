/* Aperiodicity estimation from the group delay of the speech waveform.
 *
 * For every frame and every frequency bin from 0 to fs / 2 the aperiodicity
 * is the share of the signal that is noise-like rather than harmonic, as an
 * amplitude ratio between 0 and 1. A voicing check first rejects frames whose
 * energy between 100 and 7900 Hz does not lie mostly below 4000 Hz; accepted
 * frames get one coarse value in dB per 3000 Hz band from the fine structure
 * of their group delay, interpolated on a dB scale from -60 dB at 0 Hz
 * through the band values to just below 0 dB at fs / 2. */
#ifndef KALVO_D4C_H_
#define KALVO_D4C_H_

#include "export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  /* A frame is analysed only when its voicing ratio (the share of the power
   * between 100 and 7900 Hz that lies below 4000 Hz) is strictly greater
   * than threshold. Default 0.85. */
  double threshold;
} D4COption;

/* Sets threshold to 0.85. Nothing is done when option is NULL. Re-entrant. */
KALVO_API void InitializeD4COption(D4COption *option);

/* Estimates the aperiodicity of x (x_length samples at fs Hz) at each of the
 * f0_length frames: frame i at temporal_positions[i] seconds with F0 f0[i] Hz
 * (0 for unvoiced). aperiodicity holds f0_length caller-allocated rows of
 * fft_size / 2 + 1 doubles, entry k at frequency k * fs / fft_size Hz, so that
 * the rows line up with a spectrogram of the same fft_size; fft_size fixes
 * only the row length and need not be a power of two. Only option->threshold
 * is read; option NULL stands for the default threshold 0.85.
 *
 * Rows of frames with F0 0 (or NaN), of frames whose voicing ratio is not
 * above the threshold, and every row when x_length < 1 or fs < 1, hold
 * 0.999999999999. Analysed rows hold values in (0, 1], 0.001 at 0 Hz; below a
 * 12 kHz sampling rate there is no band and every analysed row is the same
 * ramp from -60 dB at 0 Hz to 0 dB at fs / 2. F0 below 47 Hz is analysed as
 * 47 Hz (the voicing check uses 40 Hz). F0 values from about fs / 2 - fs / N
 * Hz up (N the internal transform length: 2048 at 16 kHz, 4096 at 44.1 and
 * 48 kHz), where the fold-back below F0 would leave the spectrum, are analysed
 * as the highest F0 below that limit. A band whose value cannot be computed
 * (its group delay needs a power that is numerically zero, as in band-limited
 * or synthetic signals) gets 0 dB: the result is never NaN or infinite for
 * finite input. Frame positions outside the signal repeat its first or last
 * sample.
 *
 * Nothing is written when f0_length < 1 or fft_size < 1.
 *
 * Reseeds the process-wide random generator at entry and leaves it advanced
 * by every value drawn (tiny noise is added to every windowed segment), so
 * results are reproducible bit for bit; not safe to run concurrently with
 * CheapTrick, Synthesis, Synthesis2 or randn. The voicing check and the
 * frames are computed on up to KalvoGetNumberOfThreads() threads (threads.h),
 * the calling one among them; the rows and the generator's final state do
 * not depend on that number. Scratch memory (a few values per frame and one
 * frame's buffers per thread) is allocated and released within the call; an
 * allocation failure on any thread reaches the caller as the standard
 * out-of-memory error. */
KALVO_API void D4C(const double *x, int x_length, int fs, const double *temporal_positions,
                   const double *f0, int f0_length, int fft_size, const D4COption *option,
                   double **aperiodicity);

#ifdef __cplusplus
}
#endif

#endif /* KALVO_D4C_H_ */
