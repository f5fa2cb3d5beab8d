// Slow, step-by-step reference versions of the three F0 estimators (Dio with
// its contour fixing, StoneMask, Harvest with its contour fixing and
// smoothing), for bit-for-bit comparison with the optimised library.
//
// Each step is written out in the most direct form: a fresh FFT plan for every
// transform, events found by marking every sample and then collecting the
// marks, full-length section contours, full-length filter passes, no caching,
// no grouping of channels or candidates. The reference calls only the
// library's exported numeric helpers (FFT plans, interp1, decimate,
// matlab_round, NuttallWindow, GetSuitableFFTSize), so that both sides see the
// same transforms and interpolations; everything specific to the estimators
// is re-derived here.
//
// The reference assumes valid arguments (the library documents what it does
// outside them): fs > 0, x_length > 0 (>= 10 when decimating),
// frame_period > 0, 0 < f0_floor <= f0_ceil for Dio and
// 0 < f0_floor < f0_ceil <= fs for Harvest, finite samples and frame times
// whose sample positions fit in an int.
#ifndef KALVO_TESTS_SUPPORT_F0_REFERENCE_H_
#define KALVO_TESTS_SUPPORT_F0_REFERENCE_H_

#include <kalvo/dio.h>
#include <kalvo/harvest.h>

#include <vector>

namespace kalvo_reference {

struct F0Track {
  std::vector<double> temporal_positions;  // seconds
  std::vector<double> f0;                  // Hz, 0.0 on unvoiced frames
};

// Dio: candidates from the event rates of low-passed channels, then the
// contour fixing. When the frame count is not larger than the minimum voiced
// run the fixing does not run and every frame is 0.0.
F0Track ReferenceDio(const std::vector<double> &x, int fs, const DioOption &option);

// StoneMask: instantaneous-frequency refinement of f0 at the given times.
std::vector<double> ReferenceStoneMask(const std::vector<double> &x, int fs,
                                       const std::vector<double> &temporal_positions,
                                       const std::vector<double> &f0);

// Harvest: band-pass channel candidates on a 1 ms grid, refinement, contour
// fixing and smoothing, then nearest-frame sampling at option.frame_period.
F0Track ReferenceHarvest(const std::vector<double> &x, int fs, const HarvestOption &option);

// Harvest's refinement of one candidate f (Hz) on the frame at t seconds of
// the decimated signal y (rate Hz): the refined F0 and its score, both 0.0
// when the candidate is 0.0 or the result leaves f0_floor .. f0_ceil or
// scores below 2.5.
void ReferenceHarvestRefinement(const std::vector<double> &y, double rate, double t, double f,
                                double f0_floor, double f0_ceil, double *refined, double *score);

}  // namespace kalvo_reference

#endif  // KALVO_TESTS_SUPPORT_F0_REFERENCE_H_
