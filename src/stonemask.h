/* StoneMask: refinement of an F0 contour by instantaneous frequency.
 *
 * Around each frame a Blackman window three initial periods long is applied
 * to the waveform and, separately, its time derivative; from the two spectra
 * the instantaneous frequency at the first harmonics is read and averaged,
 * weighted by harmonic number and amplitude. A first pass over two harmonics
 * gives a tentative F0, a second pass over six harmonics around it the
 * refined value.
 *
 * StoneMask touches no global state and does not use the process-wide
 * random generator: concurrent calls on distinct arrays are safe. */
#ifndef KALVO_STONEMASK_H_
#define KALVO_STONEMASK_H_

#include "export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Refines f0 (f0_length frames, Hz, 0.0 for unvoiced) of the waveform x
 * (x_length samples at fs Hz) at the frame times temporal_positions
 * (seconds), usually the output of Dio or Harvest. refined_f0 is
 * caller-allocated with f0_length doubles and may be the same array as f0;
 * x, temporal_positions and (unless it is refined_f0) f0 are not changed.
 *
 * Per frame: an input F0 at or below 40 Hz or above fs / 12 gives 0.0; a
 * refined value more than 20 % away from the input F0, or a failed first
 * pass, gives the input F0 back. Frame times outside the signal read its
 * first or last sample repeated, however far out they lie: a frame whose
 * sample positions would not fit in an int is moved by whole samples to just
 * beyond the same edge, keeping its offset from the sample grid, where it
 * reads the same repeated sample and gives what frames nearer that edge give.
 *
 * Valid arguments: fs > 0, x_length > 0, f0_length >= 0. With fs <= 0 or
 * x_length <= 0 every refined_f0 entry is 0.0; with f0_length <= 0 nothing is
 * written. A frame whose F0 is NaN or whose time is not finite gives 0.0. A
 * frame whose window covers a NaN or infinite sample gives its input F0
 * back.
 *
 * Threads: the frames are spread over up to KalvoGetNumberOfThreads()
 * threads (threads.h), the calling thread among them; the result is the
 * same bit for bit whatever the count. Memory: one FFT record per window
 * size and thread, and f0_length doubles for the result.
 *
 * Re-entrant: the call keeps no state and touches no global state. When
 * memory runs out (on any of the threads) the standard out-of-memory
 * failure reaches the caller after every thread has stopped, and refined_f0
 * is left as it was: it is written only once every frame is refined. */
KALVO_API void StoneMask(const double *x, int x_length, int fs, const double *temporal_positions,
                         const double *f0, int f0_length, double *refined_f0);

#ifdef __cplusplus
}
#endif

#endif /* KALVO_STONEMASK_H_ */
