// Event detection shared by the F0 estimators: the local repetition rate of
// four kinds of events in a band-limited signal.
#include "zerocrossings.h"

namespace kalvo_internal {

bool CheckEvent(int x) { return x > 0; }

int ZeroCrossingEngine(const double *filtered_signal, int y_length, double fs,
                       double *interval_locations, double *intervals) {
  // One pass: an event is the first non-positive sample after a positive
  // one; its fine position is taken where the line through the two samples
  // meets zero, plus one sample. Each event after the first closes an
  // interval with the previous one, so nothing is written for fewer than two
  // events. Working on the fly needs no scratch of the signal's length.
  int count = 0;
  double previous_position = 0.0;
  for (int i = 1; i < y_length; ++i) {
    if (!(0.0 < filtered_signal[i - 1] && filtered_signal[i] <= 0.0)) continue;
    const double position =
        i - filtered_signal[i - 1] / (filtered_signal[i] - filtered_signal[i - 1]);
    if (CheckEvent(count)) {
      intervals[count - 1] = fs / (position - previous_position);
      interval_locations[count - 1] = (previous_position + position) / 2.0 / fs;
    }
    previous_position = position;
    ++count;
  }
  return count < 2 ? 0 : count - 1;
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
      ZeroCrossingEngine(filtered_signal, y_length, actual_fs, zero_crossings->negative_locations,
                         zero_crossings->negative_rates);

  for (int i = 0; i < y_length; ++i) filtered_signal[i] = -filtered_signal[i];
  zero_crossings->number_of_positives =
      ZeroCrossingEngine(filtered_signal, y_length, actual_fs, zero_crossings->positive_locations,
                         zero_crossings->positive_rates);

  // The signal is negated here, so f[i] - f[i + 1] is the forward difference
  // of the original signal.
  for (int i = 0; i < y_length - 1; ++i)
    filtered_signal[i] = filtered_signal[i] - filtered_signal[i + 1];
  zero_crossings->number_of_peaks =
      ZeroCrossingEngine(filtered_signal, y_length - 1, actual_fs, zero_crossings->peak_locations,
                         zero_crossings->peak_rates);

  for (int i = 0; i < y_length - 1; ++i) filtered_signal[i] = -filtered_signal[i];
  zero_crossings->number_of_dips =
      ZeroCrossingEngine(filtered_signal, y_length - 1, actual_fs, zero_crossings->dip_locations,
                         zero_crossings->dip_rates);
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
