// Event detection shared by the F0 estimators: the local repetition rate of
// four kinds of events in a band-limited signal.
#include "zerocrossings.h"

#if defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__))
#include <emmintrin.h>
#define KALVO_ZC_SSE2 1
#endif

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

namespace {

// One event series built on the fly: each event after the first closes an
// interval with the previous one, exactly as in ZeroCrossingEngine.
struct EventSeries {
  double *locations;
  double *rates;
  double fs;
  int count;
  double previous_position;

  void Add(double position) {
    if (CheckEvent(count)) {
      rates[count - 1] = fs / (position - previous_position);
      locations[count - 1] = (previous_position + position) / 2.0 / fs;
    }
    previous_position = position;
    ++count;
  }
  int Intervals() const { return count < 2 ? 0 : count - 1; }
};

// The engine's event test on the pair (a, b) = (s[i - 1], s[i]), and the
// fine position of the event.
inline bool IsEvent(double a, double b) { return 0.0 < a && b <= 0.0; }
inline double FinePosition(double a, double b, int i) { return i - a / (b - a); }

// Steps marked per call of the scan.
constexpr int kChunk = 256;

}  // namespace

namespace zerocrossings_portable {

int MarkEventSteps(const double *f, int first, int count, int *marked) {
  int number_marked = 0;
  int k = 0;
#if defined(KALVO_ZC_SSE2)
  // Blocks of 16 steps tested without branches, two at a time; only the
  // marked steps of a block cost more.
  const __m128d zero = _mm_setzero_pd();
  for (; k + 16 <= count; k += 16) {
    unsigned quiet = 0;  // bit j: step first + k + j is not marked
    for (int j = 0; j < 16; j += 2) {
      const int i = first + k + j;
      const __m128d a = _mm_loadu_pd(f + i - 1);
      const __m128d b = _mm_loadu_pd(f + i);
      const __m128d c = _mm_loadu_pd(f + i + 1);
      const __m128d g0 = _mm_sub_pd(b, a);
      const __m128d g1 = _mm_sub_pd(c, b);
      const __m128d same =
          _mm_and_pd(_mm_cmpgt_pd(_mm_mul_pd(b, c), zero), _mm_cmpgt_pd(_mm_mul_pd(g0, g1), zero));
      quiet |= static_cast<unsigned>(_mm_movemask_pd(same)) << j;
    }
    unsigned steps = ~quiet & 0xffffu;
    while (steps != 0) {
      marked[number_marked++] = first + k + __builtin_ctz(steps);
      steps &= steps - 1;
    }
  }
#endif
  for (; k < count; ++k) {
    const int i = first + k;
    if (!(f[i] * f[i + 1] > 0.0 && (f[i] - f[i - 1]) * (f[i + 1] - f[i]) > 0.0))
      marked[number_marked++] = i;
  }
  return number_marked;
}

}  // namespace zerocrossings_portable

int MarkEventSteps(const double *f, int first, int count, int *marked) {
#if defined(KALVO_HAVE_AVX2_BUILD)
  if (CpuHasAvx2()) return zerocrossings_avx2::MarkEventSteps(f, first, count, marked);
#endif
  return zerocrossings_portable::MarkEventSteps(f, first, count, marked);
}

void AllocateZeroCrossings(int length, ZeroCrossings *zero_crossings) {
  const int n = length > 0 ? length : 1;
  zero_crossings->negative_locations = new double[n];
  zero_crossings->negative_rates = new double[n];
  zero_crossings->positive_locations = new double[n];
  zero_crossings->positive_rates = new double[n];
  zero_crossings->peak_locations = new double[n];
  zero_crossings->peak_rates = new double[n];
  zero_crossings->dip_locations = new double[n];
  zero_crossings->dip_rates = new double[n];
}

void GetFourZeroCrossingIntervals(double *filtered_signal, int y_length, double actual_fs,
                                  ZeroCrossings *zero_crossings) {
  AllocateZeroCrossings(y_length, zero_crossings);
  FillFourZeroCrossingIntervals(filtered_signal, y_length, actual_fs, zero_crossings);
}

void GetFourZeroCrossingIntervalsInto(const double *filtered_signal, int y_length, double actual_fs,
                                      ZeroCrossings *zero_crossings) {
  // The four series are the engine run on f, on -f, on the forward
  // difference g[i] = (-f[i]) - (-f[i + 1]) of the negated signal (y_length - 1
  // values) and on -g. One pass evaluates all four from the same operands the
  // separate runs would see (negation is exact), so the results are the
  // same.
  EventSeries negatives = {zero_crossings->negative_locations, zero_crossings->negative_rates,
                           actual_fs, 0, 0.0};
  EventSeries positives = {zero_crossings->positive_locations, zero_crossings->positive_rates,
                           actual_fs, 0, 0.0};
  EventSeries peaks = {zero_crossings->peak_locations, zero_crossings->peak_rates, actual_fs, 0,
                       0.0};
  EventSeries dips = {zero_crossings->dip_locations, zero_crossings->dip_rates, actual_fs, 0, 0.0};

  const double *f = filtered_signal;
  if (y_length >= 2) {
    // Step i looks at the pair (f[i], f[i + 1]), an event at i + 1 of the
    // first two series, and at the pair (g[i - 1], g[i]), an event at i of
    // the other two; step 0 has no g pair.
    if (IsEvent(f[0], f[1])) negatives.Add(FinePosition(f[0], f[1], 1));
    if (IsEvent(-f[0], -f[1])) positives.Add(FinePosition(-f[0], -f[1], 1));
    const auto step = [&](int i) {
      const double a = f[i];
      const double b = f[i + 1];
      const double g0 = -f[i - 1] - -a;
      const double g1 = -a - -b;
      if (IsEvent(a, b)) negatives.Add(FinePosition(a, b, i + 1));
      if (IsEvent(-a, -b)) positives.Add(FinePosition(-a, -b, i + 1));
      if (IsEvent(g0, g1)) peaks.Add(FinePosition(g0, g1, i));
      if (IsEvent(-g0, -g1)) dips.Add(FinePosition(-g0, -g1, i));
    };
    // A pair can hold an event of f or -f only when the product of its two
    // samples is not positive, and likewise for g = b - a (which equals
    // (-a) - (-b)). A cheap scan marks the steps where either product is not
    // positive, a chunk at a time, and the exact tests run only on those.
    const int last = y_length - 2;  // the last step
    int marked[kChunk];
    for (int first = 1; first <= last; first += kChunk) {
      const int count = last - first + 1 < kChunk ? last - first + 1 : kChunk;
      const int number_marked = MarkEventSteps(f, first, count, marked);
      for (int k = 0; k < number_marked; ++k) step(marked[k]);
    }
  }

  zero_crossings->number_of_negatives = negatives.Intervals();
  zero_crossings->number_of_positives = positives.Intervals();
  zero_crossings->number_of_peaks = peaks.Intervals();
  zero_crossings->number_of_dips = dips.Intervals();
}

void FillFourZeroCrossingIntervals(double *filtered_signal, int y_length, double actual_fs,
                                   ZeroCrossings *zero_crossings) {
  GetFourZeroCrossingIntervalsInto(filtered_signal, y_length, actual_fs, zero_crossings);

  // The signal as the separate runs leave it: -g on the first y_length - 1
  // samples, then the last sample negated. In increasing order each
  // f[i + 1] read is still the input.
  double *f = filtered_signal;
  if (y_length >= 2) {
    for (int j = 0; j < y_length - 1; ++j) f[j] = -(-f[j] - -f[j + 1]);
    f[y_length - 1] = -f[y_length - 1];
  } else if (y_length == 1) {
    f[0] = -f[0];
  }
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
