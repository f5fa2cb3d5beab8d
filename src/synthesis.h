/* Offline synthesis: a waveform from the F0 contour, the spectral envelope and
 * the aperiodicity of a whole utterance, in one call.
 *
 * The excitation is pulse-driven overlap-add. The F0 contour is interpolated
 * to every output sample and its phase accumulated; each wrap of the phase
 * places a pulse (unvoiced stretches run on a fixed 500 Hz pulse train). Each
 * pulse adds a segment of fft_size samples: a minimum-phase response carrying
 * the periodic power envelope * (1 - aperiodicity^2), delayed by the pulse's
 * sub-sample position and scaled by the square root of the pulse period, plus
 * a zero-mean Gaussian noise burst one pulse period long filtered by a
 * minimum-phase response carrying the aperiodic power (the whole envelope on
 * unvoiced pulses). */
#ifndef KALVO_SYNTHESIS_H_
#define KALVO_SYNTHESIS_H_

#include "export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Synthesizes y_length samples at fs Hz into y (caller-allocated, y_length
 * doubles; set to zero, then accumulated into).
 *
 * f0:            f0_length doubles, F0 in Hz per frame, 0.0 on unvoiced frames;
 *                frame i lies at i * frame_period ms. A frame whose F0 is below
 *                (fs / fft_size in integer division) + 1 Hz is unvoiced.
 * spectrogram:   f0_length rows of fft_size / 2 + 1 power values (bins 0 Hz to
 *                fs / 2); absolute values are used. Before each logarithm a
 *                power is kept within 2.2250738585072014e-308 (the smallest
 *                normal double) ... 1e300, so that every finite envelope,
 *                zeros and subnormals included, gives a finite output;
 *                ordinary envelopes are not affected.
 * aperiodicity:  f0_length rows of fft_size / 2 + 1 amplitude ratios, each
 *                clamped with GetSafeAperiodicity before use.
 * fft_size:      a power of two (the size the analysis used).
 * frame_period:  in milliseconds, positive and finite.
 *
 * Output samples after the last frame continue the F0 and voicing of the last
 * two frames along a straight line and use the last frame's spectra. Where two
 * pulses lie more than fft_size samples apart (an F0 falling toward 0 Hz), the
 * noise burst of the first is limited to fft_size samples.
 *
 * Reseeds the process-wide random generator (see randn_reseed) on entry and
 * leaves it advanced by every value drawn, so the output depends on the
 * arguments alone; not re-entrant with itself or with any other user of that
 * generator. The pulses are synthesized on up to KalvoGetNumberOfThreads()
 * threads (threads.h), the calling one among them; the output and the
 * generator's final state do not depend on that number. Working memory does
 * not grow with y_length beyond a few values per frame: the output is built
 * in order, one batch of pulses at a time. An allocation failure on any
 * thread reaches the caller as the standard out-of-memory error.
 *
 * Outside the valid range: nothing is done when y_length < 1 (y may then be
 * NULL); y is set to zero and nothing else is done when f0_length < 2,
 * fft_size < 2, fs < 1 or frame_period is not a positive finite number. */
KALVO_API void Synthesis(const double *f0, int f0_length, const double *const *spectrogram,
                         const double *const *aperiodicity, int fft_size, double frame_period,
                         int fs, int y_length, double *y);

/* x clamped to [0.001, 0.999999999999] (a NaN is returned unchanged).
 * Re-entrant. */
KALVO_API double GetSafeAperiodicity(double x);

#ifdef __cplusplus
}
#endif

#endif /* KALVO_SYNTHESIS_H_ */
