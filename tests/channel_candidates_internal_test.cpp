// The channels' event series found block by block, and their rates at the
// frame times, against the whole-signal engine and interp1: the same
// events, positions, rates and interpolated values bit for bit, whatever the
// block length; the rule that a series of two rates or fewer rejects the
// channel; signals shorter than a block or ending on a block boundary.
#include <gtest/gtest.h>
#include <kalvo/matlabfunctions.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "internal/channel_candidates.h"
#include "internal/zerocrossings.h"

namespace {

using kalvo_internal::ChannelEvents;
using kalvo_internal::ZeroCrossings;

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

// A band-limited test signal: a few partials with a slow frequency drift
// and a little noise, with exact zeros and touching samples sprinkled in.
std::vector<double> TestSignal(int length, uint32_t seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> noise(-0.05, 0.05);
  std::vector<double> f(length);
  double phase = 0.0;
  for (int i = 0; i < length; ++i) {
    phase += 2.0 * 3.141592653589793 * (0.02 + 0.01 * std::sin(i * 1e-3));
    f[i] = std::sin(phase) + 0.3 * std::sin(3.0 * phase + 1.0) + noise(generator);
    if (i % 97 == 0) f[i] = 0.0;
  }
  return f;
}

// The four series of the whole-signal engine.
struct Series {
  std::vector<double> locations[4], rates[4];
  int count[4];
};

Series WholeSignalSeries(const std::vector<double> &f, double fs) {
  const int n = static_cast<int>(f.size());
  Series s;
  for (int k = 0; k < 4; ++k) {
    s.locations[k].resize(n > 0 ? n : 1);
    s.rates[k].resize(n > 0 ? n : 1);
  }
  ZeroCrossings z = {
      s.locations[0].data(), s.rates[0].data(), 0, s.locations[1].data(), s.rates[1].data(), 0,
      s.locations[2].data(), s.rates[2].data(), 0, s.locations[3].data(), s.rates[3].data(), 0};
  kalvo_internal::GetFourZeroCrossingIntervalsInto(f.data(), n, fs, &z);
  s.count[0] = z.number_of_negatives;
  s.count[1] = z.number_of_positives;
  s.count[2] = z.number_of_peaks;
  s.count[3] = z.number_of_dips;
  return s;
}

// Scans f in blocks of block_length (the last padded with garbage beyond the
// signal, as a filter bank's last block is) and reads the rates at `times`,
// frame by frame, or (run > 0) in runs of `run` frames. Returns false when
// the channel is rejected.
bool BlockRates(const std::vector<double> &f, double fs, int block_length,
                const std::vector<double> &times, std::vector<std::vector<double>> *rates,
                int run = 0) {
  const int64_t n = static_cast<int64_t>(f.size());
  ChannelEvents events(n, fs);
  std::vector<double> block(block_length);
  rates->assign(4, std::vector<double>(times.size()));
  const size_t step = run > 0 ? static_cast<size_t>(run) : 1;
  for (size_t t = 0; t < times.size(); t += step) {
    const size_t last = std::min(times.size(), t + step) - 1;
    while (!events.Resolved(times[last])) {
      const int64_t j = events.next_block();
      for (int k = 0; k < block_length; ++k) {
        const int64_t i = j * block_length + k;
        block[k] = i < n ? f[i] : 1e300 * (k % 2 ? 1 : -1);
      }
      events.Scan(j, block.data(), block_length);
    }
    if (!events.Valid()) return false;
    if (run > 0) {
      double *const out[4] = {&(*rates)[0][t], &(*rates)[1][t], &(*rates)[2][t], &(*rates)[3][t]};
      events.FillRates(&times[t], static_cast<int>(last - t + 1), out);
      continue;
    }
    double r[4];
    events.RatesAt(times[t], r);
    for (int k = 0; k < 4; ++k) (*rates)[k][t] = r[k];
  }
  return true;
}

// Every series and every frame's rates equal interp1 over the whole-signal
// series, for block lengths from tiny to longer than the signal, and
// signal lengths that end on, just after and just before a block boundary.
TEST(ChannelEvents, BlocksGiveTheWholeSignalRatesBitForBit) {
  const double fs = 8000.0;
  const struct {
    int length, block;
  } rows[] = {{5000, 2},    {5000, 3},    {5000, 256},  {5000, 1000}, {5001, 1000},
              {4999, 1000}, {5000, 4096}, {5000, 9000}, {700, 700},   {300, 64}};
  for (const auto &row : rows) {
    const std::vector<double> f = TestSignal(row.length, 11u + row.length);
    const Series whole = WholeSignalSeries(f, fs);
    for (int k = 0; k < 4; ++k) ASSERT_GT(whole.count[k], 2) << row.length;
    // Frames every 1 ms from before the first event to past the end.
    std::vector<double> times;
    for (double t = 0.0; t < row.length / fs + 0.01; t += 0.001) times.push_back(t);
    std::vector<std::vector<double>> got, in_runs;
    ASSERT_TRUE(BlockRates(f, fs, row.block, times, &got));
    // Runs of frames as the estimators read them, of lengths that end
    // inside segments and on their ends.
    ASSERT_TRUE(BlockRates(f, fs, row.block, times, &in_runs, 1 + row.length % 37));
    ASSERT_EQ(in_runs, got) << "length " << row.length << " block " << row.block;
    for (int k = 0; k < 4; ++k) {
      std::vector<double> want(times.size());
      interp1(whole.locations[k].data(), whole.rates[k].data(), whole.count[k], times.data(),
              static_cast<int>(times.size()), want.data());
      for (size_t t = 0; t < times.size(); ++t)
        ASSERT_TRUE(SameBits(got[k][t], want[t]))
            << "length " << row.length << " block " << row.block << " series " << k << " time "
            << times[t] << ": " << got[k][t] << " vs " << want[t];
    }
  }
}

// A channel whose any series has two rates or fewer (three events or
// fewer) is rejected on every frame; three rates in each series suffice.
// Built from a slow cosine with a given number of negative-going zero
// crossings (one period each): the other series have about as many events.
TEST(ChannelEvents, TwoRatesOrFewerInAnySeriesRejectTheChannel) {
  const double fs = 1000.0;
  const struct {
    int periods;
    bool valid;
  } rows[] = {{0, false}, {1, false}, {3, false}, {4, true}, {6, true}};
  for (const auto &row : rows) {
    // periods + 0.5 periods of 100 samples each, starting at a maximum.
    const int length = row.periods * 100 + 50;
    std::vector<double> f(length);
    for (int i = 0; i < length; ++i) f[i] = std::cos(2.0 * 3.141592653589793 * (i + 0.5) / 100.0);
    const Series whole = WholeSignalSeries(f, fs);
    bool expected = true;
    for (int k = 0; k < 4; ++k) expected = expected && whole.count[k] > 2;
    ASSERT_EQ(expected, row.valid) << row.periods << " periods";
    for (int block : {2, 64, 1024}) {
      std::vector<std::vector<double>> got;
      EXPECT_EQ(BlockRates(f, fs, block, {0.0, 0.1}, &got), row.valid)
          << row.periods << " periods, block " << block;
    }
  }
}

// One and two samples: no step has a pair, so no event and a rejected
// channel; the stream ends with its first block.
TEST(ChannelEvents, SignalsShorterThanAStep) {
  for (int length : {1, 2}) {
    ChannelEvents events(length, 8000.0);
    const double block[4] = {1.0, -1.0, 1.0, -1.0};
    if (!events.ended()) events.Scan(0, block, 4);
    EXPECT_TRUE(events.ended());
    EXPECT_TRUE(events.Resolved(10.0));
    EXPECT_FALSE(events.Valid());
  }
}

}  // namespace
