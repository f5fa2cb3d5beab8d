// The decimated signal of the F0 estimators (DecimatedSignal) against the
// textbook passes of decimate() over the whole padded waveform, bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "audioio.h"
#include "internal/block_filter.h"
#include "internal/zero_phase_decimator.h"
#include "threads.h"

namespace {

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// One pass of decimate()'s third-order recursion over p, in place.
void Recursion(int r, std::vector<double> *p) {
  double a0, a1, a2, b0, b1;
  kalvo_internal::DecimationFilterCoefficients(r, &a0, &a1, &a2, &b0, &b1);
  double w0 = 0.0, w1 = 0.0, w2 = 0.0;
  for (double &v : *p) {
    const double t = ((v + a0 * w0) + a1 * w1) + a2 * w2;
    v = ((b0 * t + b1 * w0) + b1 * w1) + b0 * w2;
    w2 = w1;
    w1 = w0;
    w0 = t;
  }
}

// DecimatedSignal's samples the slow way: the waveform with `lag` copies of
// its end samples, extended by 9 point-reflected samples at either end (the
// nearest end sample standing in for any index outside a short waveform),
// filtered forward, reversed, filtered, reversed, every r-th sample kept
// from decimate()'s first; then the window offset .. offset + length - 1
// (0.0 where decimate() writes nothing) less its mean summed in order.
std::vector<double> SlowDecimatedSignal(const std::vector<double> &x, int r, int lag, int offset,
                                        int length) {
  const int n = static_cast<int>(x.size()) + 2 * lag;
  auto s = [&](int64_t j) {
    return x[std::clamp<int64_t>(j - lag, 0, static_cast<int64_t>(x.size()) - 1)];
  };
  std::vector<double> p;
  for (int i = 0; i < 9; ++i) p.push_back(2.0 * s(0) - s(9 - i));
  for (int j = 0; j < n; ++j) p.push_back(s(j));
  for (int i = 0; i < 9; ++i) p.push_back(2.0 * s(n - 1) - s(n - 2 - i));
  Recursion(r, &p);
  std::reverse(p.begin(), p.end());
  Recursion(r, &p);
  std::reverse(p.begin(), p.end());
  std::vector<double> decimated;
  for (int c = n - (n - 1) / r * r; c < n + 9; c += r) decimated.push_back(p[c + 8]);
  std::vector<double> y(length, 0.0);
  for (int i = 0; i < length && offset + i < static_cast<int>(decimated.size()); ++i)
    y[i] = decimated[offset + i];
  double sum = 0.0;
  for (double v : y) sum += v;
  const double mean = sum / length;
  for (double &v : y) v -= mean;
  return y;
}

// The layouts of the estimators: Dio's (no lag, length / r + 1 samples)
// and Harvest's (the lag of its ratio, ceil(length / r) samples from the
// lag on).
struct Layout {
  int lag, offset, length;
};

Layout DioLayout(int x_length, int r) { return {0, 0, x_length / r + 1}; }

Layout HarvestLayout(int x_length, int r) {
  const int lag = static_cast<int>(std::ceil(140.0 / r)) * r;  // Harvest's lag
  return {lag, lag / r, (x_length + r - 1) / r};
}

// The whole signal in one read with margins that read 0.0, and in pieces
// straddling the decimator's blocks, against the slow computation.
void ExpectSlowBits(const std::vector<double> &x, int r, const Layout &l, const std::string &what) {
  const std::vector<double> expected = SlowDecimatedSignal(x, r, l.lag, l.offset, l.length);
  const kalvo_internal::DecimatedSignal signal(x.data(), static_cast<int>(x.size()), r, l.lag,
                                               l.offset, l.length);
  ASSERT_EQ(signal.length(), l.length) << what;
  std::vector<double> whole(l.length + 6, -7.0);
  signal.Read(-3, l.length + 6, whole.data());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(whole[i], 0.0) << what;
    EXPECT_EQ(whole[l.length + 3 + i], 0.0) << what;
  }
  for (int i = 0; i < l.length; ++i)
    ASSERT_TRUE(SameBits(whole[3 + i], expected[i]))
        << what << " sample " << i << ": " << whole[3 + i] << " vs " << expected[i];
  for (int first : {8192 - 5, 2 * 8192 - 150, l.length / 2, l.length - 40}) {
    if (first < 0 || first >= l.length) continue;
    const int count = std::min(300, l.length - first);
    std::vector<double> part(count);
    signal.Read(first, count, part.data());
    for (int k = 0; k < count; ++k)
      ASSERT_TRUE(SameBits(part[k], expected[first + k])) << what << " at " << first + k;
  }
}

// A steady mixture with a loud onset and a quiet stretch, long enough for
// several decimator blocks at every ratio.
std::vector<double> Mixture(int samples) {
  std::vector<double> x(samples);
  for (int i = 0; i < samples; ++i) {
    const double level = i < 30000 ? 1.0 : (i < 90000 ? 1e-4 : 0.3);
    x[i] = level * (0.75 + std::sin(0.05 * i) + 0.3 * std::sin(0.71 * i));
  }
  return x;
}

std::vector<double> ReadSpeech(const std::string &path) {
  if (!std::ifstream(path).good()) return {};
  const int length = GetAudioLength(path.c_str());
  if (length <= 0) return {};
  std::vector<double> x(length);
  int fs = 0, bits = 0;
  wavread(path.c_str(), &fs, &bits, x.data());
  return x;
}

// Every ratio in both layouts, on a mixture and on real speech, several
// blocks long: the block-wise filter passes give decimate()'s doubles over
// the whole signal, including at the blocks' edges and in quiet stretches
// where a recursion started afresh would not have settled to them.
TEST(DecimatedSignal, EqualsTheWholeSignalPasses) {
  std::vector<std::pair<std::string, std::vector<double>>> inputs = {
      {"mixture", Mixture(240001)},
      {"bundled speech",
       ReadSpeech(std::string(KALVO_SOURCE_DIR) + "/examples/arctic_jmk_a0001_16k.wav")},
      {"32 kHz speech",
       ReadSpeech(std::string(KALVO_SHARED_DATA_DIR) + "/speech/arctic_bdl_a0001_32k.wav")}};
  for (const auto &input : inputs) {
    if (input.second.empty()) continue;  // shared data absent: the others still run
    const int n = static_cast<int>(input.second.size());
    for (int r = 2; r <= 12; ++r) {
      ExpectSlowBits(input.second, r, DioLayout(n, r), input.first + " Dio r " + std::to_string(r));
      ExpectSlowBits(input.second, r, HarvestLayout(n, r),
                     input.first + " Harvest r " + std::to_string(r));
    }
  }
  if (inputs[2].second.empty()) GTEST_SKIP() << "shared 32 kHz speech not found";
}

// Waveforms shorter than the reflected extension (which take their end
// samples beyond their ends), a ratio above decimate()'s filters (all
// zeros) and ratio 1 (the waveform itself, 0.0 past its end).
TEST(DecimatedSignal, ShortWaveformsAndRatioLimits) {
  const std::vector<double> x = {0.3, -1.2, 0.8, 2.5, -0.4, 0.9, 1.7, -2.2, 0.1};
  for (int n = 1; n <= 9; ++n) {
    const std::vector<double> part(x.begin(), x.begin() + n);
    for (int r : {2, 3, 5, 12, 13})
      ExpectSlowBits(part, r, DioLayout(n, r),
                     "length " + std::to_string(n) + " r " + std::to_string(r));
    ExpectSlowBits(part, 2, HarvestLayout(n, 2), "Harvest length " + std::to_string(n));
  }
  const int length = 12;  // past the waveform's 9 samples
  const kalvo_internal::DecimatedSignal signal(x.data(), 9, 1, 0, 0, length);
  double sum = 0.0;
  for (double v : x) sum += v;
  const double mean = sum / length;
  std::vector<double> y(length + 2);
  signal.Read(-1, length + 2, y.data());
  EXPECT_EQ(y[0], 0.0);
  for (int i = 0; i < length; ++i)
    EXPECT_TRUE(SameBits(y[1 + i], (i < 9 ? x[i] : 0.0) - mean)) << i;
  EXPECT_EQ(y[length + 1], 0.0);
}

// The same doubles on 1, 2, 3 and 8 threads.
TEST(DecimatedSignalConcurrency, ThreadCountsGiveTheSameBits) {
  const std::vector<double> x = Mixture(200003);
  for (int r : {2, 7, 12}) {
    const Layout l = HarvestLayout(static_cast<int>(x.size()), r);
    std::vector<double> reference;
    for (int threads : {1, 2, 3, 8}) {
      KalvoSetNumberOfThreads(threads);
      const kalvo_internal::DecimatedSignal signal(x.data(), static_cast<int>(x.size()), r, l.lag,
                                                   l.offset, l.length);
      std::vector<double> y(l.length);
      signal.Read(0, l.length, y.data());
      if (reference.empty()) reference = y;
      for (int i = 0; i < l.length; ++i)
        ASSERT_TRUE(SameBits(y[i], reference[i])) << "r " << r << " threads " << threads;
    }
  }
  KalvoSetNumberOfThreads(0);
}

}  // namespace
