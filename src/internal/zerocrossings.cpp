// Event detection shared by the F0 estimators: the local repetition rate of
// four kinds of events in a band-limited signal.
#include "zerocrossings.h"

#include <vector>

namespace kalvo_internal {

bool CheckEvent(int x) { return x > 0; }

int ZeroCrossingEngine(const double *filtered_signal, int y_length, double fs,
                       double *interval_locations, double *intervals) {
  std::vector<int> negative_going_points(y_length > 0 ? y_length : 1, 0);
  for (int i = 0; i < y_length - 1; ++i) {
    negative_going_points[i] =
        (0.0 < filtered_signal[i] && filtered_signal[i + 1] <= 0.0) ? i + 1 : 0;
  }
  negative_going_points[y_length > 0 ? y_length - 1 : 0] = 0;

  std::vector<int> edges(y_length > 0 ? y_length : 1, 0);
  int count = 0;
  for (int i = 0; i < y_length; ++i) {
    if (CheckEvent(negative_going_points[i])) edges[count++] = negative_going_points[i];
  }
  if (count < 2) return 0;

  // Fine position of each event: where the line through the two samples of
  // the crossing meets zero.
  std::vector<double> fine_edges(count);
  for (int i = 0; i < count; ++i) {
    const int e = edges[i];
    fine_edges[i] =
        e - filtered_signal[e - 1] / (filtered_signal[e] - filtered_signal[e - 1]);
  }
  for (int i = 0; i < count - 1; ++i) {
    intervals[i] = fs / (fine_edges[i + 1] - fine_edges[i]);
    interval_locations[i] = (fine_edges[i] + fine_edges[i + 1]) / 2.0 / fs;
  }
  return count - 1;
}

void GetFourZeroCrossingIntervals(double *filtered_signal, int y_length, double actual_fs,
                                  ZeroCrossings *zero_crossings) {
  const int n = y_length > 0 ? y_length : 1;
  zero_crossings->negative_locations = new double[n];
  zero_crossings->negative_rates = new double[n];
  zero_crossings->positive_locations = new double[n];
  zero_crossings->positive_rates = new double[n];
  zero_crossings->peak_locations = new double[n];
  zero_crossings->peak_rates = new double[n];
  zero_crossings->dip_locations = new double[n];
  zero_crossings->dip_rates = new double[n];

  zero_crossings->number_of_negatives =
      ZeroCrossingEngine(filtered_signal, y_length, actual_fs,
                         zero_crossings->negative_locations, zero_crossings->negative_rates);

  for (int i = 0; i < y_length; ++i) filtered_signal[i] = -filtered_signal[i];
  zero_crossings->number_of_positives =
      ZeroCrossingEngine(filtered_signal, y_length, actual_fs,
                         zero_crossings->positive_locations, zero_crossings->positive_rates);

  // The signal is negated here, so f[i] - f[i + 1] is the forward difference
  // of the original signal.
  for (int i = 0; i < y_length - 1; ++i)
    filtered_signal[i] = filtered_signal[i] - filtered_signal[i + 1];
  zero_crossings->number_of_peaks =
      ZeroCrossingEngine(filtered_signal, y_length - 1, actual_fs,
                         zero_crossings->peak_locations, zero_crossings->peak_rates);

  for (int i = 0; i < y_length - 1; ++i) filtered_signal[i] = -filtered_signal[i];
  zero_crossings->number_of_dips =
      ZeroCrossingEngine(filtered_signal, y_length - 1, actual_fs,
                         zero_crossings->dip_locations, zero_crossings->dip_rates);
}

void DestroyZeroCrossings(ZeroCrossings *zero_crossings) {
  delete[] zero_crossings->negative_locations;
  delete[] zero_crossings->positive_locations;
  delete[] zero_crossings->peak_locations;
  delete[] zero_crossings->dip_locations;
  delete[] zero_crossings->negative_rates;
  delete[] zero_crossings->positive_rates;
  delete[] zero_crossings->peak_rates;
  delete[] zero_crossings->dip_rates;
}

}  // namespace kalvo_internal
