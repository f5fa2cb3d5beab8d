/* Dio: fast F0 estimation.
 *
 * The waveform is decimated by `speed`, stripped of its mean and of
 * everything below about 50 Hz, and split into channels spaced
 * 1 / channels_in_octave octaves apart from f0_floor upward. In each channel
 * a Nuttall low-pass about two channel periods long leaves roughly the
 * fundamental, whose negative- and positive-going zero crossings, peaks and
 * dips give four local repetition rates. Their mean is the channel's F0
 * candidate on every frame, their spread its score; the best-scoring
 * candidate per frame is then cleaned into a contour (frames near both ends
 * and abrupt jumps removed, short voiced runs eroded, voiced sections
 * regrown by tracking the nearest candidate).
 *
 * Dio touches no global state and does not use the process-wide random
 * generator: concurrent calls on distinct arrays are safe. */
#ifndef KALVO_DIO_H_
#define KALVO_DIO_H_

#include "export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  double f0_floor;           /* lowest F0 searched, Hz (default 71.0) */
  double f0_ceil;            /* highest F0 searched, Hz (default 800.0) */
  double channels_in_octave; /* channels per octave (default 2.0) */
  double frame_period;       /* frame spacing, ms (default 5.0) */
  int speed;                 /* decimation ratio, clamped to 1..12 (default 1) */
  double allowed_range;      /* relative F0 change tolerated between frames (default 0.1) */
} DioOption;

/* Writes the defaults listed in the record above into *option. Nothing is
 * done when option is NULL. */
KALVO_API void InitializeDioOption(DioOption *option);

/* Number of frames of an input of x_length samples at fs Hz with frames
 * frame_period ms apart: trunc(1000 * x_length / fs / frame_period) + 1,
 * at least 1. Frame i lies at i * frame_period / 1000 seconds.
 * Returns 0 when the count cannot be formed: fs <= 0, x_length < 0,
 * frame_period not a positive finite number, or a count above INT_MAX. */
KALVO_API int GetSamplesForDIO(int fs, int x_length, double frame_period);

/* Estimates the F0 contour of x (x_length samples at fs Hz, not modified).
 * option NULL stands for the defaults of InitializeDioOption (5 ms frames).
 * temporal_positions and f0 are caller-allocated, each of
 * GetSamplesForDIO(fs, x_length, option->frame_period) doubles; Dio writes
 * the frame times (seconds) into temporal_positions and the F0 (Hz, exactly
 * 0.0 on unvoiced frames) into f0. When the frame count is not larger than
 * the minimum voiced run (2 * trunc(1000 / frame_period / f0_floor + 0.5) + 1
 * frames, 7 with the defaults) every frame is unvoiced.
 *
 * Valid arguments: fs > 0; x_length > 0, and x_length >= 10 when the
 * clamped speed is above 1; option->frame_period > 0;
 * 0 < f0_floor <= f0_ceil (equal values give one channel), both finite;
 * channels_in_octave > 0 and finite; the filter length derived from the
 * decimated signal length and f0_floor no larger than 2^30 samples.
 * Outside these limits Dio reads no sample: it writes the frame times
 * (as many as GetSamplesForDIO gives, none when that is 0) and 0.0 into
 * every f0 entry. A NaN or infinite sample in x leaves every frame
 * unvoiced.
 *
 * Cost: time proportional to the input; the channels are filtered in
 * blocks of a few thousand samples that share the transforms of the
 * signal, so the working memory is a few MB plus, for the contour fixing,
 * one candidate per channel and frame (8 bytes each: 56 bytes per frame with
 * the defaults). The channels and blocks are spread over up to
 * KalvoGetNumberOfThreads() threads (threads.h), the calling thread among
 * them; the result is the same bit for bit whatever the count.
 *
 * Re-entrant: allocates its scratch and FFT plans per call and keeps no
 * state. When memory runs out (on any of the threads) the standard
 * out-of-memory failure reaches the caller after every thread has stopped;
 * temporal_positions then holds the frame times and f0 is left as it was
 * (it is written only at the end). */
KALVO_API void Dio(const double *x, int x_length, int fs, const DioOption *option,
                   double *temporal_positions, double *f0);

#ifdef __cplusplus
}
#endif

#endif /* KALVO_DIO_H_ */
