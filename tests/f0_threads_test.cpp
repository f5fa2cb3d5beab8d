// Dio, StoneMask and Harvest split their channels, blocks and frames over
// the library's threads: 1, 2, 3 and 8 threads give the same bits, on
// recorded speech, on a signal decimated by 6, on one shorter than a filter
// block with fewer frames than threads, and on one ending exactly where a
// processing step of Harvest ends; two callers running at once, each
// spreading its work, get the sequential results. Small enough for
// ThreadSanitizer (ci-tsan runs the names matching Concurrency).
#include <gtest/gtest.h>
#include <kalvo/audioio.h>
#include <kalvo/dio.h>
#include <kalvo/harvest.h>
#include <kalvo/stonemask.h>
#include <kalvo/threads.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

struct Contours {
  std::vector<double> dio, stonemask, harvest, harvest_1ms;
};

Contours Estimate(const std::vector<double> &x, int fs) {
  const int n = static_cast<int>(x.size());
  Contours c;
  DioOption dio;
  InitializeDioOption(&dio);
  const int dio_frames = GetSamplesForDIO(fs, n, dio.frame_period);
  std::vector<double> times(dio_frames);
  c.dio.resize(dio_frames);
  Dio(x.data(), n, fs, &dio, times.data(), c.dio.data());
  c.stonemask.resize(dio_frames);
  StoneMask(x.data(), n, fs, times.data(), c.dio.data(), dio_frames, c.stonemask.data());

  HarvestOption harvest;
  InitializeHarvestOption(&harvest);
  for (double period : {5.0, 1.0}) {
    harvest.frame_period = period;
    const int frames = GetSamplesForHarvest(fs, n, period);
    std::vector<double> t(frames), f0(frames);
    Harvest(x.data(), n, fs, &harvest, t.data(), f0.data());
    (period == 5.0 ? c.harvest : c.harvest_1ms) = f0;
  }
  return c;
}

bool SameBits(const std::vector<double> &a, const std::vector<double> &b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

void ExpectSame(const Contours &got, const Contours &want, const std::string &label) {
  EXPECT_TRUE(SameBits(got.dio, want.dio)) << label << ": Dio";
  EXPECT_TRUE(SameBits(got.stonemask, want.stonemask)) << label << ": StoneMask";
  EXPECT_TRUE(SameBits(got.harvest, want.harvest)) << label << ": Harvest";
  EXPECT_TRUE(SameBits(got.harvest_1ms, want.harvest_1ms)) << label << ": Harvest at 1 ms";
}

struct Signal {
  std::string name;
  std::vector<double> x;
  int fs;
};

std::vector<Signal> Signals() {
  std::vector<Signal> signals;
  const std::string path = kalvo_test::ProjectPath("examples/arctic_jmk_a0001_16k.wav");
  const int length = GetAudioLength(path.c_str());
  if (length > 0) {
    std::vector<double> x(length);
    int fs = 0, bits = 0;
    wavread(path.c_str(), &fs, &bits, x.data());
    x.resize(std::min(length, 2 * fs));  // two seconds
    signals.push_back({"recorded speech", x, fs});
  }
  signals.push_back(
      {"44.1 kHz, decimated by 6",
       kalvo_test::HarmonicSignal(44100, 0.8, [](double t) { return 120.0 + 90.0 * t; }), 44100});
  signals.push_back({"20 ms, shorter than a block",
                     kalvo_test::HarmonicSignal(16000, 0.02, [](double) { return 200.0; }), 16000});
  // 4 filter blocks of 3604 samples at 8 kHz: one processing step of Harvest.
  std::vector<double> step =
      kalvo_test::HarmonicSignal(8000, 14416 / 8000.0, [](double t) { return 150.0 + 40.0 * t; });
  step.resize(14416);
  signals.push_back({"one Harvest step exactly", step, 8000});
  return signals;
}

class F0ThreadsConcurrency : public ::testing::Test {
 protected:
  void TearDown() override { KalvoSetNumberOfThreads(0); }
};

TEST_F(F0ThreadsConcurrency, EveryThreadCountGivesTheSameBits) {
  for (const Signal &s : Signals()) {
    KalvoSetNumberOfThreads(1);
    const Contours one = Estimate(s.x, s.fs);
    for (int threads : {2, 3, 8}) {
      KalvoSetNumberOfThreads(threads);
      ExpectSame(Estimate(s.x, s.fs), one, s.name + ", " + std::to_string(threads) + " threads");
    }
  }
}

TEST_F(F0ThreadsConcurrency, TwoCallersAtOnceGetTheSequentialResults) {
  const std::vector<Signal> signals = Signals();
  const Signal &a = signals.front();
  const Signal &b = signals[signals.size() - 1];
  KalvoSetNumberOfThreads(1);
  const Contours want_a = Estimate(a.x, a.fs);
  const Contours want_b = Estimate(b.x, b.fs);
  KalvoSetNumberOfThreads(4);
  Contours got_a, got_b;
  std::thread other([&] { got_b = Estimate(b.x, b.fs); });
  got_a = Estimate(a.x, a.fs);
  other.join();
  ExpectSame(got_a, want_a, a.name + " beside another call");
  ExpectSame(got_b, want_b, b.name + " beside another call");
}

}  // namespace
