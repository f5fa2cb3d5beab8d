/* Harvest: the robust F0 estimator.
 *
 * The waveform is decimated towards 8 kHz and analysed on an internal grid of
 * 1 ms frames. The search range, widened to 0.9 * f0_floor .. 1.1 * f0_ceil,
 * is covered by 40 band-pass channels per octave; the event rates of each
 * channel give raw candidates, runs of neighbouring channels that agree give
 * candidates per frame, which are refined by instantaneous frequency, scored,
 * cleaned, tracked into voiced sections and smoothed. When the caller asks for
 * another frame period the 1 ms contour is sampled at the nearest 1 ms frame.
 *
 * All functions are re-entrant: they touch no global state and do not use the
 * process-wide random generator, so concurrent calls on distinct data are
 * safe. */
#ifndef KALVO_HARVEST_H_
#define KALVO_HARVEST_H_

#include "export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  double f0_floor;     /* lowest F0 searched, Hz (default 71.0) */
  double f0_ceil;      /* highest F0 searched, Hz (default 800.0) */
  double frame_period; /* spacing of the output frames, ms (default 5.0) */
} HarvestOption;

/* Writes the defaults: f0_floor 71.0, f0_ceil 800.0, frame_period 5.0.
 * Nothing is done when option is NULL. */
KALVO_API void InitializeHarvestOption(HarvestOption *option);

/* Number of frames of an input of x_length samples at fs Hz on frames
 * frame_period ms apart: trunc(1000 * x_length / fs / frame_period) + 1.
 * Returns 0 when fs <= 0, x_length < 0, frame_period is not a positive
 * finite number, or the count does not fit in an int. */
KALVO_API int GetSamplesForHarvest(int fs, int x_length, double frame_period);

/* Estimates the F0 contour of x (x_length samples at fs Hz). option NULL
 * stands for the defaults of InitializeHarvestOption (5 ms frames).
 *
 * temporal_positions and f0 must each hold
 * GetSamplesForHarvest(fs, x_length, option->frame_period) doubles, allocated
 * and owned by the caller. temporal_positions[i] = i * frame_period / 1000
 * seconds; f0[i] is in Hz, exactly 0.0 on unvoiced frames. x is not changed.
 *
 * Valid arguments: x non-NULL with x_length >= 1 samples, fs >= 1,
 * frame_period > 0 and finite, 0 < f0_floor < f0_ceil <= fs,
 * fs / f0_floor <= 16777216, a frame count on the 1 ms analysis grid
 * (GetSamplesForHarvest(fs, x_length, 1.0)) that fits in an int, and the
 * decimated signal with its longest channel filter, rounded up to a power
 * of two, no longer than 2^30 samples (only inputs of about 10^9 samples
 * come near it). Outside these limits nothing is analysed and no sample is
 * read: when temporal_positions and f0 are non-NULL and the frame count is
 * positive, the frame times are written
 * and every frame is unvoiced (0.0); otherwise nothing is written. Samples
 * are not checked: a NaN or infinite sample spreads through the decimation
 * and the mean removal and leaves every frame unvoiced.
 *
 * Cost: time proportional to the input; the channels are filtered in
 * blocks of a few thousand samples that share the transforms of the signal,
 * and the candidates are refined and the contour fixed as the blocks go, so
 * the working memory is some 40 MB with the default range and one thread
 * (about 5 MB more per further thread), plus one double per output frame,
 * plus the candidates of the longest stretch without 256 ms of unvoiced
 * frames (about 300 bytes per ms of it). The work of a call is spread over
 * up to KalvoGetNumberOfThreads() threads (threads.h), the calling thread
 * among them; the result is the same bit for bit whatever the count.
 *
 * Re-entrant; no random numbers are used. When memory runs out (on any of
 * the threads) the standard out-of-memory failure reaches the caller after
 * every thread has stopped; temporal_positions then holds the frame times
 * and f0 is 0.0 on every frame (the contour is written only once complete). */
KALVO_API void Harvest(const double *x, int x_length, int fs, const HarvestOption *option,
                       double *temporal_positions, double *f0);

#ifdef __cplusplus
}
#endif

#endif /* KALVO_HARVEST_H_ */
