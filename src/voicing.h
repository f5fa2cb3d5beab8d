/* DecideVoicing: a voiced/unvoiced decision on top of an F0 contour.
 *
 * The F0 estimators call voiced many frames where the glottis is at rest
 * (breath, fricatives, silence with a hum, the tails of words). DecideVoicing
 * takes the waveform and a contour from Dio (with or without StoneMask) or
 * Harvest and sets to 0.0 the voiced frames it judges unvoiced. It weighs, per
 * frame, the energy of the 10 ms before and after the frame and of the 20 ms
 * around it, with the steady noise of the surrounding two seconds taken out,
 * against the voiced level there, the balance of energy below and above
 * 1 kHz, and how periodic the waveform is at the contour's own period, with a
 * fitted table of piecewise-linear terms; a two-state smoothing over the
 * frames then makes the decision, so that short flickers between the states
 * cost more evidence than long runs.
 *
 * It never voices a frame and never changes an F0 value. It touches no global
 * state and uses no random numbers: concurrent calls on distinct output
 * arrays are safe, and the result is the same bit for bit on every call. */
#ifndef KALVO_VOICING_H_
#define KALVO_VOICING_H_

#include "export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  /* Added to every frame's log-odds of voicing. Positive keeps more frames
   * voiced (fewer voiced frames lost, more breath and noise kept), negative
   * removes more. Default 0.0; about +1.0 suits resynthesis, where a lost
   * voiced frame is heard more than a kept unvoiced one. */
  double bias;
} VoicingOption;

/* Fills option with the defaults (bias 0.0). Nothing is done when option is
 * NULL. */
KALVO_API void InitializeVoicingOption(VoicingOption *option);

/* Writes into voiced_f0 (f0_length doubles, caller-allocated; may be the same
 * array as f0) the contour f0 with the frames judged unvoiced set to 0.0.
 * x: x_length samples at fs Hz (any level: the decision does not depend on
 * the input's scale). temporal_positions: the frame times in seconds and f0
 * the F0 in Hz (0.0 unvoiced), both f0_length doubles, as Dio, StoneMask or
 * Harvest wrote them. frame_period: their spacing in ms, which sets how much
 * evidence one frame carries. option: NULL for the defaults.
 *
 * Every voiced_f0 entry is either f0's entry or 0.0. Frames whose f0 is 0,
 * negative or not finite, and frames whose time is not finite, give 0.0.
 * NaN and infinite samples of x count as silence. Frame times need not be
 * evenly spaced; the level windows count frames, assuming frame_period.
 *
 * Rates: any fs; from 16 kHz up the waveform is first decimated to between 8
 * and 16 kHz (by min(12, fs div 8000)). Frame times outside the signal see
 * its edge: their windows are cut to the part that lies inside, and what lies
 * before the first sample counts as silence (a frame at time 0 has no energy
 * before it and is rarely kept voiced).
 *
 * The contour is copied unchanged when the waveform cannot be analysed:
 * fs <= 0, x_length <= 0, fewer than 10 samples at 16 kHz or above, a
 * frame_period that is not a positive finite number, or a bias that is NaN.
 * With f0_length <= 0 nothing is written.
 *
 * Cost: linear in x_length and in the number of voiced frames times their
 * period; about 0.0004 of real time at 16 kHz with 5 ms frames.
 * Allocation failure propagates as the standard out-of-memory failure. */
KALVO_API void DecideVoicing(const double *x, int x_length, int fs,
                             const double *temporal_positions, const double *f0, int f0_length,
                             double frame_period, const VoicingOption *option, double *voiced_f0);

#ifdef __cplusplus
}
#endif

#endif /* KALVO_VOICING_H_ */
