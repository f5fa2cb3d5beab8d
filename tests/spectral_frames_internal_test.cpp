// CheapTrick and D4C rows by blocks of frames and on several threads: every
// block, in any order and on any number of threads, gives the rows of the
// whole call bit for bit, the process-wide generator is left alone, and the
// state the whole call leaves is that of its draws, counted frame by frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "audioio.h"
#include "cheaptrick.h"
#include "d4c.h"
#include "internal/randn_stream.h"
#include "internal/spectral_frames.h"
#include "internal/spectral_helpers.h"
#include "matlabfunctions.h"
#include "support/matrix.h"
#include "threads.h"

namespace {

using kalvo_internal::CheapTrickFrames;
using kalvo_internal::D4CFrames;
using kalvo_internal::GetRandnState;
using kalvo_internal::RandnSeedState;
using kalvo_internal::RandnState;
using kalvo_internal::SkipRandnDraws;
using kalvo_test::RowMatrix;

const double kPi = 3.141592653589793;
const double kUnanalysed = 0.999999999999;

bool SameState(const RandnState &a, const RandnState &b) {
  return std::memcmp(a.word, b.word, sizeof a.word) == 0;
}

// A voice with a gliding F0 between stretches of noise, and frames that
// reach before the start and past the end, with F0 values at the edges of
// both estimators (below D4C's 40 and 47 Hz floors, CheapTrick's floor, the
// 500 Hz substitute, above the fold-back limit at 16 kHz, NaN).
struct Input {
  int fs = 0;
  std::vector<double> x, times, f0;
  int frames() const { return static_cast<int>(f0.size()); }
  int length() const { return static_cast<int>(x.size()); }
};

Input MakeInput(int fs, double seconds) {
  Input in;
  in.fs = fs;
  const int n = static_cast<int>(fs * seconds);
  in.x.resize(n);
  uint32_t lcg = 20240611u;
  double phase = 0.0;
  for (int i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / fs;
    const bool voiced = t > 0.05 && t < seconds - 0.05;
    const double f = 120.0 + 40.0 * std::sin(2.0 * kPi * 3.0 * t);
    phase += 2.0 * kPi * f / fs;
    double v = 0.0;
    if (voiced)
      for (int h = 1; h <= 20; ++h) v += std::sin(h * phase) / h;
    lcg = lcg * 1664525u + 1013904223u;
    in.x[i] = 0.3 * v + 0.01 * ((lcg >> 8) / 16777216.0 - 0.5);
  }
  const double specials[] = {0.0, 30.0, 45.0, 71.0, 500.0, 9000.0, std::nan("")};
  const int frames = static_cast<int>(seconds / 0.005) + 9;
  for (int i = 0; i < frames; ++i) {
    const double t = (i - 4) * 0.005;
    in.times.push_back(t);
    const bool voiced = t > 0.05 && t < seconds - 0.05;
    in.f0.push_back(voiced ? 120.0 + 40.0 * std::sin(2.0 * kPi * 3.0 * t) : 0.0);
    if (i % 7 == 3) in.f0.back() = specials[(i / 7) % 7];
  }
  return in;
}

// The rows of the whole call, then the same rows block by block.
struct Analysers {
  explicit Analysers(const Input &in)
      : option(MakeOption(in.fs)),
        cheaptrick(in.x.data(), in.length(), in.fs, in.times.data(), in.f0.data(), in.frames(),
                   &option),
        d4c(in.x.data(), in.length(), in.fs, in.times.data(), in.f0.data(), in.frames(),
            option.fft_size, &d4c_option) {}
  static CheapTrickOption MakeOption(int fs) {
    CheapTrickOption o;
    InitializeCheapTrickOption(fs, &o);
    return o;
  }
  CheapTrickOption option;
  D4COption d4c_option = {0.85};
  CheapTrickFrames cheaptrick;
  D4CFrames d4c;
};

std::string FirstDifference(const RowMatrix &a, const RowMatrix &b) {
  for (int i = 0; i < a.rows(); ++i)
    if (std::memcmp(a[i].data(), b[i].data(), sizeof(double) * a.columns()) != 0)
      return "frame " + std::to_string(i);
  return "";
}

// Rows by blocks of `block` frames, taken in the order given by `reverse`.
template <typename Frames>
RowMatrix ByBlocks(const Frames &frames, int bins, int block, bool reverse) {
  RowMatrix rows(frames.frames(), bins, -1.0);
  std::vector<int> starts;
  for (int first = 0; first < frames.frames(); first += block) starts.push_back(first);
  if (reverse) std::reverse(starts.begin(), starts.end());
  for (int first : starts) {
    const int count = std::min(block, frames.frames() - first);
    frames.Rows(first, count, rows.out() + first);
  }
  return rows;
}

class SpectralFramesTest : public ::testing::Test {
 protected:
  void TearDown() override { KalvoSetNumberOfThreads(0); }
};

// Block sizes 1 and 7, blocks that end exactly at the last frame (a divisor
// of the frame count), one block as long as the input, and blocks taken
// last first: all give the whole call's rows, and the process-wide
// generator is not touched.
TEST_F(SpectralFramesTest, EveryBlockingGivesTheRowsOfTheWholeCall) {
  for (int fs : {8000, 16000, 44100}) {
    const Input in = MakeInput(fs, 0.3);
    const Analysers a(in);
    const int bins = a.option.fft_size / 2 + 1;
    RowMatrix envelope(in.frames(), bins), aperiodicity(in.frames(), bins);
    CheapTrick(in.x.data(), in.length(), fs, in.times.data(), in.f0.data(), in.frames(), &a.option,
               envelope.out());
    D4C(in.x.data(), in.length(), fs, in.times.data(), in.f0.data(), in.frames(), a.option.fft_size,
        &a.d4c_option, aperiodicity.out());

    int divisor = 2;
    while (in.frames() % divisor != 0) ++divisor;
    struct Blocking {
      const char *name;
      int block;
      bool reverse;
    };
    const Blocking blockings[] = {{"one frame", 1, false},
                                  {"seven frames", 7, false},
                                  {"a boundary at the end", divisor, false},
                                  {"one block", in.frames(), false},
                                  {"seven frames, last first", 7, true}};
    for (const Blocking &b : blockings) {
      SCOPED_TRACE(std::string(b.name) + " at " + std::to_string(fs) + " Hz");
      randn_reseed();
      for (int i = 0; i < 5; ++i) randn();
      const RandnState before = GetRandnState();
      EXPECT_EQ(FirstDifference(ByBlocks(a.cheaptrick, bins, b.block, b.reverse), envelope), "");
      EXPECT_EQ(FirstDifference(ByBlocks(a.d4c, bins, b.block, b.reverse), aperiodicity), "");
      EXPECT_TRUE(SameState(GetRandnState(), before));
    }
  }
}

// Blocks outside the frames write nothing.
TEST_F(SpectralFramesTest, BlocksOutsideTheFramesWriteNothing) {
  const Input in = MakeInput(16000, 0.1);
  const Analysers a(in);
  const int bins = a.option.fft_size / 2 + 1;
  struct Block {
    int first, count;
  };
  for (const Block b : {Block{-1, 3}, Block{0, in.frames() + 1}, Block{in.frames(), 1}, Block{2, 0},
                        Block{2, -4}, Block{in.frames() - 1, 2}}) {
    RowMatrix rows(in.frames() + 2, bins, -3.0);
    double **out = rows.out() + 1;
    a.cheaptrick.Rows(b.first, b.count, out);
    a.d4c.Rows(b.first, b.count, out);
    EXPECT_TRUE(rows.BitwiseEquals(RowMatrix(in.frames() + 2, bins, -3.0)))
        << "first " << b.first << " count " << b.count;
  }
}

// The state the whole call leaves is the seed advanced by every draw, the
// draws counted frame by frame from the analysis rules: in CheapTrick one
// per windowed sample (three periods of the frame's F0, of 500 Hz below the
// floor, or of the fold-back limit above it) and one per bin; in D4C first
// one per sample of every voiced frame's voicing check (three periods of
// max(F0, 40)), then three segments of four periods of max(F0, 47) (at most
// the limit of its own transform) for every analysed frame, the frames
// whose row is not the constant 0.999999999999.
TEST_F(SpectralFramesTest, EndStateIsTheSeedAdvancedByEveryFramesDraws) {
  for (int fs : {16000, 44100}) {
    const Input in = MakeInput(fs, 0.2);
    const Analysers a(in);
    const int n = a.option.fft_size;
    const double floor = GetF0FloorForCheapTrick(fs, n);
    int64_t draws = 0;
    for (double f : in.f0) {
      double analysed = f > floor ? f : 500.0;
      if (analysed >= (n / 2 - 1.0) * fs / n) analysed = kalvo_internal::GetHighestF0(fs, n);
      draws += 2 * matlab_round(1.5 * fs / analysed) + 1 + n / 2 + 1;
    }
    EXPECT_TRUE(SameState(a.cheaptrick.EndState(), SkipRandnDraws(RandnSeedState(), draws)))
        << fs << " Hz";

    RowMatrix rows(in.frames(), n / 2 + 1);
    a.d4c.Rows(0, in.frames(), rows.out());
    const int d4c_size = fs == 16000 ? 2048 : 4096;
    int64_t d4c_draws = 0;
    int analysed = 0;
    for (int i = 0; i < in.frames(); ++i) {
      const double f = in.f0[i];
      if (f == 0.0 || std::isnan(f)) continue;
      d4c_draws += 2 * matlab_round(fs * 3.0 / std::max(f, 40.0) * 0.5) + 1;
      if (rows[i] == std::vector<double>(n / 2 + 1, kUnanalysed)) continue;
      ++analysed;
      double g = std::max(f, 47.0);
      if (g >= (d4c_size / 2 - 1.0) * fs / d4c_size) g = kalvo_internal::GetHighestF0(fs, d4c_size);
      d4c_draws += 3 * (2 * matlab_round(fs * 4.0 / g * 0.5) + 1);
    }
    EXPECT_GT(analysed, 10) << fs << " Hz";
    EXPECT_TRUE(SameState(a.d4c.EndState(), SkipRandnDraws(RandnSeedState(), d4c_draws)))
        << fs << " Hz";
  }
}

// 1, 2, 3 and 8 threads, and more threads than frames: the same rows and
// the same generator state after the public calls.
TEST_F(SpectralFramesTest, ConcurrencyThreadCountsGiveTheSameBitsAndGeneratorState) {
  struct Case {
    int fs;
    double seconds;
  };
  for (const Case c : {Case{16000, 0.15}, Case{44100, 0.05}, Case{16000, 0.006}}) {
    const Input in = MakeInput(c.fs, c.seconds);
    CheapTrickOption option;
    InitializeCheapTrickOption(c.fs, &option);
    D4COption d4c_option;
    InitializeD4COption(&d4c_option);
    const int bins = option.fft_size / 2 + 1;
    std::vector<RowMatrix> envelopes, aperiodicities;
    std::vector<double> after_cheaptrick, after_d4c;
    for (int threads : {1, 2, 3, 8, 64}) {
      KalvoSetNumberOfThreads(threads);
      envelopes.emplace_back(in.frames(), bins);
      aperiodicities.emplace_back(in.frames(), bins);
      CheapTrick(in.x.data(), in.length(), c.fs, in.times.data(), in.f0.data(), in.frames(),
                 &option, envelopes.back().out());
      after_cheaptrick.push_back(randn());
      D4C(in.x.data(), in.length(), c.fs, in.times.data(), in.f0.data(), in.frames(),
          option.fft_size, &d4c_option, aperiodicities.back().out());
      after_d4c.push_back(randn());
    }
    for (size_t k = 1; k < envelopes.size(); ++k) {
      SCOPED_TRACE("run " + std::to_string(k) + " at " + std::to_string(c.fs) + " Hz, " +
                   std::to_string(in.frames()) + " frames");
      EXPECT_EQ(FirstDifference(envelopes[k], envelopes[0]), "");
      EXPECT_EQ(FirstDifference(aperiodicities[k], aperiodicities[0]), "");
      EXPECT_EQ(after_cheaptrick[k], after_cheaptrick[0]);
      EXPECT_EQ(after_d4c[k], after_d4c[0]);
    }
  }
}

// Two of the caller's threads analyse at once, each on the shared pool,
// while the caller's own thread analyses a third input: each gets the rows
// it gets alone.
TEST_F(SpectralFramesTest, ConcurrencyCallersOnSeveralThreadsShareThePool) {
  KalvoSetNumberOfThreads(4);
  const Input inputs[] = {MakeInput(16000, 0.12), MakeInput(22050, 0.1), MakeInput(8000, 0.15)};
  std::vector<RowMatrix> alone_envelope, alone_aperiodicity;
  for (const Input &in : inputs) {
    const Analysers a(in);
    const int bins = a.option.fft_size / 2 + 1;
    alone_envelope.push_back(ByBlocks(a.cheaptrick, bins, in.frames(), false));
    alone_aperiodicity.push_back(ByBlocks(a.d4c, bins, in.frames(), false));
  }
  std::vector<std::string> differences(3);
  auto work = [&](int k) {
    for (int round = 0; round < 3; ++round) {
      const Analysers a(inputs[k]);
      const int bins = a.option.fft_size / 2 + 1;
      std::string d = FirstDifference(ByBlocks(a.cheaptrick, bins, 5, false), alone_envelope[k]) +
                      FirstDifference(ByBlocks(a.d4c, bins, 9, round == 1), alone_aperiodicity[k]);
      if (!d.empty()) differences[k] = d;
    }
  };
  std::thread first(work, 0), second(work, 1);
  work(2);
  first.join();
  second.join();
  for (int k = 0; k < 3; ++k) EXPECT_EQ(differences[k], "") << "input " << k;
}

// The bundled recording: blocks of 64 frames on 8 threads give the rows of
// the whole call on one thread.
TEST_F(SpectralFramesTest, BundledRecordingByBlocksOnEightThreads) {
  const std::string path = KALVO_SOURCE_DIR "/examples/arctic_jmk_a0001_16k.wav";
  const int length = GetAudioLength(path.c_str());
  ASSERT_GT(length, 0);
  Input in;
  int bits = 0;
  in.x.resize(length);
  wavread(path.c_str(), &in.fs, &bits, in.x.data());
  const int frames = static_cast<int>(1000.0 * length / in.fs / 5.0) + 1;
  for (int i = 0; i < frames; ++i) {
    in.times.push_back(i * 0.005);
    // A contour that is voiced where the speech is loud, at a plausible F0.
    double energy = 0.0;
    for (int k = -80; k < 80; ++k) {
      const int j = std::min(length - 1, std::max(0, i * 80 + k));
      energy += in.x[j] * in.x[j];
    }
    in.f0.push_back(energy > 0.05 ? 100.0 + 20.0 * std::sin(i * 0.05) : 0.0);
  }
  KalvoSetNumberOfThreads(1);
  RowMatrix envelope(frames, 513), aperiodicity(frames, 513);
  {
    const Analysers a(in);
    a.cheaptrick.Rows(0, frames, envelope.out());
    a.d4c.Rows(0, frames, aperiodicity.out());
  }
  KalvoSetNumberOfThreads(8);
  const Analysers a(in);
  EXPECT_EQ(FirstDifference(ByBlocks(a.cheaptrick, 513, 64, false), envelope), "");
  EXPECT_EQ(FirstDifference(ByBlocks(a.d4c, 513, 64, false), aperiodicity), "");
}

}  // namespace
