// Event-rate detection shared by the F0 estimators.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "internal/cpu_features.h"
#include "internal/zerocrossings.h"

using kalvo_internal::AllocateZeroCrossings;
using kalvo_internal::CheckEvent;
using kalvo_internal::DestroyZeroCrossings;
using kalvo_internal::FillFourZeroCrossingIntervals;
using kalvo_internal::GetFourZeroCrossingIntervals;
using kalvo_internal::GetFourZeroCrossingIntervalsInto;
using kalvo_internal::ZeroCrossingEngine;
using kalvo_internal::ZeroCrossings;

namespace {

const double kPi = 3.141592653589793;

TEST(ZeroCrossings, CheckEventIsStrictlyPositive) {
  EXPECT_FALSE(CheckEvent(-1));
  EXPECT_FALSE(CheckEvent(0));
  EXPECT_TRUE(CheckEvent(1));
  EXPECT_TRUE(CheckEvent(1 << 30));
}

// Each row: a crafted signal and the fine event positions (in samples) the
// engine must find. An event is the first non-positive sample after a
// positive one; its fine position is e - s[e-1] / (s[e] - s[e-1]), which lies
// one sample after the straight-line zero of the two samples. Every value
// below is exact in binary floating point.
struct EngineCase {
  const char *name;
  std::vector<double> signal;
  std::vector<double> fine_positions;  // empty: fewer than two events
};

void PrintTo(const EngineCase &c, std::ostream *os) { *os << c.name; }

class EngineTable : public ::testing::TestWithParam<EngineCase> {};

TEST_P(EngineTable, RatesAndLocationsFromFinePositions) {
  const EngineCase &c = GetParam();
  const double fs = 1000.0;
  const int n = static_cast<int>(c.signal.size());
  // Sentinels show that nothing is written when there are no rate values.
  std::vector<double> locations(n + 1, -7.0), rates(n + 1, -7.0);
  const int count = ZeroCrossingEngine(c.signal.data(), n, fs, locations.data(), rates.data());

  if (c.fine_positions.size() < 2) {
    EXPECT_EQ(count, 0) << c.name;
    for (int i = 0; i <= n; ++i) {
      EXPECT_EQ(locations[i], -7.0) << c.name << " entry " << i;
      EXPECT_EQ(rates[i], -7.0) << c.name << " entry " << i;
    }
    return;
  }
  const std::vector<double> &p = c.fine_positions;
  ASSERT_EQ(count, static_cast<int>(p.size()) - 1) << c.name;
  for (int k = 0; k < count; ++k) {
    EXPECT_DOUBLE_EQ(rates[k], fs / (p[k + 1] - p[k])) << c.name << " rate " << k;
    EXPECT_DOUBLE_EQ(locations[k], (p[k] + p[k + 1]) * 0.5 / fs) << c.name << " location " << k;
  }
  EXPECT_EQ(rates[count], -7.0) << c.name << ": written past the last rate value";
}

INSTANTIATE_TEST_SUITE_P(ZeroCrossings, EngineTable,
                         ::testing::Values(
                             // 1 -> 0 touches zero: the zero sample is the event, p = 1 + 1 = 2.
                             EngineCase{"touching_zero", {1, 0, 1, 0, 1}, {2, 4}},
                             // A run of zeros gives one event, at its first sample.
                             EngineCase{"zero_run", {1, 0, 0, 1, 0}, {2, 5}},
                             // The second crossing lies between the last two samples.
                             EngineCase{"crossing_at_last_pair", {1, -1, 1, -1}, {1.5, 3.5}},
                             // Unequal slopes: 3 -> -1 gives p = 1 + 3/4, 1 -> -3 gives 3 + 1/4.
                             EngineCase{"interpolated", {3, -1, 1, -3, -2}, {1.75, 3.25}},
                             // Starting at zero or going 0 -> negative is no event.
                             EngineCase{"zero_to_negative", {0, -1, 1, -1, 0, -1, 2, 0}, {3.5, 8}},
                             EngineCase{"one_event", {1, -1, -1, -1}, {}},
                             EngineCase{"positive_going_only", {-1, 1, 1, 2}, {}},
                             EngineCase{"two_samples", {1, -1}, {}},
                             EngineCase{"one_sample", {1}, {}}, EngineCase{"empty", {}, {}}),
                         [](const ::testing::TestParamInfo<EngineCase> &info) {
                           return info.param.name;
                         });

// A sampled cosine of integer period P repeats exactly every P samples, so
// every interval between like events is P and every rate is fs / P up to
// rounding. The locations tell the four groups apart: with
// x[i] = cos(2 pi (i + phi) / P) the negative-going zeros lie at
// P/4 - phi, the positive-going ones at 3P/4 - phi; peaks and dips are found
// on the forward difference x[i+1] - x[i], whose zeros lie half a sample
// before the extrema. Each fine position is one sample after the zero, and a
// location is the midpoint of two events, half a period after the first.
TEST(ZeroCrossings, FourSeriesOfACosine) {
  const int kPeriod = 40;
  const double kPhase = 0.3;
  const double fs = 8000.0;
  const int n = kPeriod * 6 + 7;
  std::vector<double> x(n);
  for (int i = 0; i < n; ++i) x[i] = std::cos(2.0 * kPi * (i + kPhase) / kPeriod);

  std::vector<double> f = x;
  ZeroCrossings zc = {};
  GetFourZeroCrossingIntervals(f.data(), n, fs, &zc);

  struct Group {
    const char *name;
    const double *locations;
    const double *rates;
    int count;
    double zero;  // position of the underlying zero within a period
  };
  const double half_period = kPeriod / 2.0;
  const Group groups[] = {
      {"negative", zc.negative_locations, zc.negative_rates, zc.number_of_negatives,
       kPeriod / 4.0 - kPhase},
      {"positive", zc.positive_locations, zc.positive_rates, zc.number_of_positives,
       3.0 * kPeriod / 4.0 - kPhase},
      {"peak", zc.peak_locations, zc.peak_rates, zc.number_of_peaks, kPeriod - kPhase - 0.5},
      {"dip", zc.dip_locations, zc.dip_rates, zc.number_of_dips, half_period - kPhase - 0.5},
  };
  for (const Group &g : groups) {
    // Six periods hold six events of each kind, so five or six rate values.
    EXPECT_GE(g.count, 5) << g.name;
    EXPECT_LE(g.count, 6) << g.name;
    for (int k = 0; k < g.count; ++k) {
      // Rounding of a few dozen operations on values near 1.
      EXPECT_NEAR(g.rates[k], fs / kPeriod, 1e-9) << g.name << " rate " << k;
      const double position = g.locations[k] * fs;
      double phase = std::fmod(position - (g.zero + 1.0 + half_period), kPeriod);
      if (phase > half_period) phase -= kPeriod;
      if (phase < -half_period) phase += kPeriod;
      // A straight line through the two samples of a crossing of this slow
      // sinusoid misses its zero by less than 0.002 samples.
      EXPECT_NEAR(phase, 0.0, 0.002) << g.name << " location " << k;
    }
  }

  // The input is left as the negated forward difference of the original
  // signal, with its last sample negated.
  for (int i = 0; i < n - 1; ++i) EXPECT_EQ(f[i], x[i] - x[i + 1]) << "sample " << i;
  EXPECT_EQ(f[n - 1], -x[n - 1]);
  DestroyZeroCrossings(&zc);
}

// Positive-going steps end on a sample of 0.0 or more, and the peak and dip
// series use one sample less than the signal: a rise on the last pair makes
// no peak.
TEST(ZeroCrossings, CraftedSeriesCounts) {
  //               0  1   2  3   4  5   6  7   8  9
  std::vector<double> f = {-1, 0, -1, 0, -1, 0, -1, 2, 1, 3};
  ZeroCrossings zc = {};
  GetFourZeroCrossingIntervals(f.data(), static_cast<int>(f.size()), 1.0, &zc);
  // Negative-going: 0 -> -1 is not one (0 is not positive); 2 -> 1 is not
  // one either, so no event at all.
  EXPECT_EQ(zc.number_of_negatives, 0);
  // Positive-going: -1 -> 0 at 1, 3, 5 and -1 -> 2 at 7.
  EXPECT_EQ(zc.number_of_positives, 3);
  // Peaks at samples 1, 3, 5 and 7; the final rise 1 -> 3 has no later
  // difference to fall to, so sample 9 is no peak.
  EXPECT_EQ(zc.number_of_peaks, 3);
  // Dips at samples 2, 4, 6 and 8.
  EXPECT_EQ(zc.number_of_dips, 3);
  DestroyZeroCrossings(&zc);
}

TEST(ZeroCrossings, TooShortSignalsHaveNoEvents) {
  for (int n : {0, 1, 2}) {
    std::vector<double> f(n > 0 ? n : 1, 1.0);
    if (n == 2) f[1] = -1.0;
    ZeroCrossings zc = {};
    GetFourZeroCrossingIntervals(f.data(), n, 100.0, &zc);
    EXPECT_EQ(zc.number_of_negatives, 0) << "length " << n;
    EXPECT_EQ(zc.number_of_positives, 0) << "length " << n;
    EXPECT_EQ(zc.number_of_peaks, 0) << "length " << n;
    EXPECT_EQ(zc.number_of_dips, 0) << "length " << n;
    EXPECT_NE(zc.dip_rates, nullptr) << "length " << n;
    DestroyZeroCrossings(&zc);
  }
}

// The four series as four separate engine runs on the signal transformed in
// place step by step: f, -f, the forward difference of -f, and its negation.
struct SeparateRuns {
  std::vector<double> locations[4], rates[4];
  int counts[4];
  std::vector<double> signal;  // as the runs leave it
};

SeparateRuns RunEngineFourTimes(std::vector<double> f, double fs) {
  const int n = static_cast<int>(f.size());
  SeparateRuns r;
  for (int g = 0; g < 4; ++g) {
    r.locations[g].assign(n > 0 ? n : 1, 0.0);
    r.rates[g].assign(n > 0 ? n : 1, 0.0);
  }
  r.counts[0] = ZeroCrossingEngine(f.data(), n, fs, r.locations[0].data(), r.rates[0].data());
  for (int i = 0; i < n; ++i) f[i] = -f[i];
  r.counts[1] = ZeroCrossingEngine(f.data(), n, fs, r.locations[1].data(), r.rates[1].data());
  for (int i = 0; i < n - 1; ++i) f[i] = f[i] - f[i + 1];
  r.counts[2] = ZeroCrossingEngine(f.data(), n - 1, fs, r.locations[2].data(), r.rates[2].data());
  for (int i = 0; i < n - 1; ++i) f[i] = -f[i];
  r.counts[3] = ZeroCrossingEngine(f.data(), n - 1, fs, r.locations[3].data(), r.rates[3].data());
  r.signal = f;
  return r;
}

bool SameBits(const double *a, const double *b, int count) {
  return count <= 0 || std::memcmp(a, b, sizeof(double) * static_cast<size_t>(count)) == 0;
}

// GetFourZeroCrossingIntervals scans the signal once for all four series; it
// must give exactly what the four separate runs give, including on exact
// zeros, ties, tiny and non-finite samples, and leave the signal as they do.
// The lengths cover the ends of the scan's blocks of 16 and chunks of 256
// steps.
TEST(ZeroCrossings, OnePassEqualsTheFourEngineRuns) {
  const uint32_t seed = 20250607;
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();

  struct Case {
    std::string name;
    std::vector<double> signal;
  };
  std::vector<Case> cases;
  // A low-passed random signal, long enough for many blocks of the scan.
  {
    std::vector<double> x(5000);
    double state = 0.0;
    for (double &v : x) v = state = 0.9 * state + uniform(generator);
    cases.push_back({"smooth_random", x});
  }
  // Values from a small set, so that zeros, equal neighbours and exact ties
  // are frequent; lengths around the scan's block size.
  const double levels[] = {-2.0, -1.0, -0.0, 0.0, 0.5, 1.0, 3.0};
  for (int n : {0, 1, 2, 3, 15, 16, 17, 18, 33, 200, 257, 258, 259, 514}) {
    std::vector<double> x(n);
    for (double &v : x) v = levels[generator() % 7];
    cases.push_back({"levels_" + std::to_string(n), x});
  }
  {
    std::vector<double> x(300);
    for (double &v : x) v = uniform(generator) * 1e-310;  // subnormal products
    cases.push_back({"subnormal", x});
  }
  {
    std::vector<double> x(100);
    for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.7 * i);
    x[20] = nan;
    x[41] = inf;
    x[42] = 0.0;
    x[60] = -inf;
    x[61] = inf;
    x[80] = 1e308;
    x[81] = -1e308;
    cases.push_back({"non_finite", x});
  }
  cases.push_back({"constant", std::vector<double>(50, 0.25)});
  cases.push_back({"all_zero", std::vector<double>(40, 0.0)});

  const double fs = 16000.0;
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name << " (seed " << seed << ")");
    const int n = static_cast<int>(c.signal.size());
    const SeparateRuns expected = RunEngineFourTimes(c.signal, fs);
    std::vector<double> f = c.signal;
    ZeroCrossings zc = {};
    GetFourZeroCrossingIntervals(f.data(), n, fs, &zc);
    const int counts[4] = {zc.number_of_negatives, zc.number_of_positives, zc.number_of_peaks,
                           zc.number_of_dips};
    const double *locations[4] = {zc.negative_locations, zc.positive_locations, zc.peak_locations,
                                  zc.dip_locations};
    const double *rates[4] = {zc.negative_rates, zc.positive_rates, zc.peak_rates, zc.dip_rates};
    for (int g = 0; g < 4; ++g) {
      ASSERT_EQ(counts[g], expected.counts[g]) << "series " << g;
      EXPECT_TRUE(SameBits(locations[g], expected.locations[g].data(), counts[g]))
          << "locations of series " << g;
      EXPECT_TRUE(SameBits(rates[g], expected.rates[g].data(), counts[g]))
          << "rates of series " << g;
    }
    // The scratch signal left behind: the same values, where a NaN may carry
    // another sign (the operations that produce it are ordered differently).
    for (int i = 0; i < n; ++i) {
      if (std::isnan(expected.signal[i])) {
        EXPECT_TRUE(std::isnan(f[i])) << "sample " << i;
      } else {
        EXPECT_TRUE(SameBits(&f[i], &expected.signal[i], 1)) << "sample " << i;
      }
    }
    DestroyZeroCrossings(&zc);

    // The same series into arrays the caller provides, from the signal as
    // given (only read).
    std::vector<std::vector<double>> arrays(8, std::vector<double>(n > 0 ? n : 1));
    ZeroCrossings into = {
        arrays[0].data(), arrays[1].data(), 0, arrays[2].data(), arrays[3].data(), 0,
        arrays[4].data(), arrays[5].data(), 0, arrays[6].data(), arrays[7].data(), 0};
    GetFourZeroCrossingIntervalsInto(c.signal.data(), n, fs, &into);
    const int into_counts[4] = {into.number_of_negatives, into.number_of_positives,
                                into.number_of_peaks, into.number_of_dips};
    for (int g = 0; g < 4; ++g) {
      ASSERT_EQ(into_counts[g], expected.counts[g]) << "caller arrays, series " << g;
      EXPECT_TRUE(SameBits(arrays[2 * g].data(), expected.locations[g].data(), into_counts[g]))
          << "caller arrays, locations of series " << g;
      EXPECT_TRUE(SameBits(arrays[2 * g + 1].data(), expected.rates[g].data(), into_counts[g]))
          << "caller arrays, rates of series " << g;
    }
  }
}

// A record allocated once and filled for one signal after another holds
// exactly the series a fresh record gets for the last signal, whatever the
// earlier signals left in its arrays.
TEST(ZeroCrossings, RefilledRecordEqualsAFreshOne) {
  const int n = 400;
  std::vector<double> busy(n), calm(n);
  for (int i = 0; i < n; ++i) {
    busy[i] = std::sin(0.9 * i) + 0.5 * std::sin(2.3 * i);
    calm[i] = std::cos(2.0 * kPi * i / 97.0);
  }
  ZeroCrossings reused = {};
  AllocateZeroCrossings(n, &reused);
  std::vector<double> f = busy;
  FillFourZeroCrossingIntervals(f.data(), n, 8000.0, &reused);
  f = calm;
  FillFourZeroCrossingIntervals(f.data(), n, 8000.0, &reused);

  std::vector<double> g = calm;
  ZeroCrossings fresh = {};
  GetFourZeroCrossingIntervals(g.data(), n, 8000.0, &fresh);
  const int counts[4][2] = {{reused.number_of_negatives, fresh.number_of_negatives},
                            {reused.number_of_positives, fresh.number_of_positives},
                            {reused.number_of_peaks, fresh.number_of_peaks},
                            {reused.number_of_dips, fresh.number_of_dips}};
  const double *arrays[8][2] = {{reused.negative_locations, fresh.negative_locations},
                                {reused.negative_rates, fresh.negative_rates},
                                {reused.positive_locations, fresh.positive_locations},
                                {reused.positive_rates, fresh.positive_rates},
                                {reused.peak_locations, fresh.peak_locations},
                                {reused.peak_rates, fresh.peak_rates},
                                {reused.dip_locations, fresh.dip_locations},
                                {reused.dip_rates, fresh.dip_rates}};
  for (int s = 0; s < 4; ++s) {
    ASSERT_EQ(counts[s][0], counts[s][1]) << "series " << s;
    EXPECT_GE(counts[s][0], 3) << "series " << s;
    for (int a = 2 * s; a < 2 * s + 2; ++a)
      EXPECT_TRUE(SameBits(arrays[a][0], arrays[a][1], counts[s][0])) << "array " << a;
  }
  EXPECT_TRUE(SameBits(f.data(), g.data(), n)) << "signal left behind";
  DestroyZeroCrossings(&reused);
  DestroyZeroCrossings(&fresh);
}

// The candidate-step scan marks exactly the steps where one of the two
// products is not positive, in either version of the kernel that runs on
// this processor, for every start and length around its blocks of 16.
TEST(ZeroCrossings, MarkedStepsAreTheStepsWithANonPositiveProduct) {
  std::mt19937 generator(20251221);
  const double levels[] = {-2.0,
                           -1.0,
                           -0.0,
                           0.0,
                           0.5,
                           1.0,
                           3.0,
                           1e-200,
                           -1e-200,
                           std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity()};
  std::vector<double> f(120);
  for (double &v : f) v = levels[generator() % 11];
  // A smooth stretch, where most steps are not marked.
  for (int i = 40; i < 90; ++i) f[i] = std::sin(0.05 * i) + 2.0;
  using Kernel = int (*)(const double *, int, int, int *);
  std::vector<std::pair<const char *, Kernel>> kernels = {
      {"portable", kalvo_internal::zerocrossings_portable::MarkEventSteps},
      {"dispatched", kalvo_internal::MarkEventSteps}};
#if defined(KALVO_HAVE_AVX2_BUILD)
  if (kalvo_internal::CpuHasAvx2())
    kernels.push_back({"avx2", kalvo_internal::zerocrossings_avx2::MarkEventSteps});
#endif
  for (int first = 1; first <= 5; ++first) {
    for (int count = 0; count + first <= static_cast<int>(f.size()) - 1; ++count) {
      std::vector<int> want;
      for (int i = first; i < first + count; ++i)
        if (!(f[i] * f[i + 1] > 0.0 && (f[i] - f[i - 1]) * (f[i + 1] - f[i]) > 0.0))
          want.push_back(i);
      for (const auto &kernel : kernels) {
        std::vector<int> got(count + 1, -1);
        got.resize(kernel.second(f.data(), first, count, got.data()));
        ASSERT_EQ(got, want) << kernel.first << " first " << first << " count " << count;
      }
    }
  }
}

TEST(ZeroCrossings, DestroyAcceptsAZeroedRecord) {
  ZeroCrossings zc = {};
  DestroyZeroCrossings(&zc);
  zc.peak_rates = new double[3];
  DestroyZeroCrossings(&zc);
}

}  // namespace
