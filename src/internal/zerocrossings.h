// Event series of one filtered channel, shared by the two F0 estimators:
// negative-going zero crossings, positive-going zero crossings, peaks and
// dips, each as a series of (location, rate) pairs. Internal to the library.
#ifndef KALVO_SRC_INTERNAL_ZEROCROSSINGS_H_
#define KALVO_SRC_INTERNAL_ZEROCROSSINGS_H_

#include "internal/cpu_features.h"

namespace kalvo_internal {

struct ZeroCrossings {
  double *negative_locations;
  double *negative_rates;
  int number_of_negatives;

  double *positive_locations;
  double *positive_rates;
  int number_of_positives;

  double *peak_locations;
  double *peak_rates;
  int number_of_peaks;

  double *dip_locations;
  double *dip_rates;
  int number_of_dips;
};

// True when x is greater than 0.
bool CheckEvent(int x);

// Marks an event at every index i (1 <= i < y_length) where the signal steps
// from a positive sample to a non-positive one, and writes, for each pair of
// consecutive events, the rate fs / (distance in samples) and the location
// (midpoint, seconds) of the pair, using the linearly interpolated crossing
// positions. Returns the number of rate values (events - 1), or 0 with
// nothing written when there are fewer than two events.
int ZeroCrossingEngine(const double *filtered_signal, int y_length, double fs,
                       double *interval_locations, double *intervals);

// Fills the four event series of `filtered_signal` (y_length samples, which
// the function modifies in place). The record must be zero-initialised; each
// of its eight arrays is allocated with y_length entries.
void GetFourZeroCrossingIntervals(double *filtered_signal, int y_length, double actual_fs,
                                  ZeroCrossings *zero_crossings);

// The two halves of GetFourZeroCrossingIntervals, for callers that fill one
// record for many signals of the same length: AllocateZeroCrossings gives
// each array of a zero-initialised record `length` entries (at least one),
// one after the other, so that DestroyZeroCrossings frees what was
// allocated even when an allocation fails; FillFourZeroCrossingIntervals
// computes the series into a record whose arrays hold at least y_length
// entries, overwriting the previous series.
void AllocateZeroCrossings(int length, ZeroCrossings *zero_crossings);
void FillFourZeroCrossingIntervals(double *filtered_signal, int y_length, double actual_fs,
                                   ZeroCrossings *zero_crossings);

// FillFourZeroCrossingIntervals without modifying the signal, which is only
// read: the same series and counts, for callers that need the signal
// afterwards or have no use for the scratch it leaves.
void GetFourZeroCrossingIntervalsInto(const double *filtered_signal, int y_length, double actual_fs,
                                      ZeroCrossings *zero_crossings);

// The candidate steps of the one-pass scan over the signal f: step i
// (1 <= i <= length - 2) looks at the pairs (f[i], f[i + 1]) and
// (g[i - 1], g[i]) with g[i] = f[i + 1] - f[i]. A pair holds an event of a
// series or of its negation only when the product of its two values is not
// positive (NaN counts as not positive). Writes to `marked`, in increasing
// order, every step among first .. first + count - 1 for which either
// product is not positive, and returns how many. Reads f[first - 1] ..
// f[first + count]. The two versions give the same list; the AVX2 one runs
// only after checking the processor.
namespace zerocrossings_portable {
int MarkEventSteps(const double *f, int first, int count, int *marked);
}  // namespace zerocrossings_portable
#if defined(KALVO_HAVE_AVX2_BUILD)
namespace zerocrossings_avx2 {
int MarkEventSteps(const double *f, int first, int count, int *marked);
}  // namespace zerocrossings_avx2
#endif
int MarkEventSteps(const double *f, int first, int count, int *marked);

// Frees every array of the record that is not null.
void DestroyZeroCrossings(ZeroCrossings *zero_crossings);

}  // namespace kalvo_internal

#endif  // KALVO_SRC_INTERNAL_ZEROCROSSINGS_H_
