// CheapTrick and D4C against slow step-by-step versions of the same analysis
// (support/spectral_reference), bit for bit, including the state in which
// they leave the random generator. The inputs span several sampling rates
// and have many frames: voiced and unvoiced runs, F0 at the CheapTrick floor,
// 30, 45, 47, 500 and 900 Hz, and frames before the start and after the end
// of the signal, so that anything carried from one frame to the next (cached
// windows and lifters, the order of the random draws) has to be right.
#include "spectral_reference.h"

#include <gtest/gtest.h>
#include <kalvo/cheaptrick.h>
#include <kalvo/d4c.h>
#include <kalvo/matlabfunctions.h>

#include <cmath>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "matrix.h"
#include "spectral_signals.h"
#include "test_support.h"

namespace {

using kalvo_test::RowMatrix;

const double kPi = 3.141592653589793;
const double kFramePeriod = 0.005;  // seconds
const double kUnanalysed = 0.999999999999;

// "" when a and b hold the same bits everywhere, else where they first differ.
std::string FirstDifference(const RowMatrix &library, const RowMatrix &reference) {
  for (int i = 0; i < library.rows(); ++i)
    for (int k = 0; k < library.columns(); ++k)
      if (std::memcmp(&library[i][k], &reference[i][k], sizeof(double)) != 0) {
        std::ostringstream text;
        text.precision(17);
        text << "frame " << i << " bin " << k << ": library " << library[i][k] << ", reference "
             << reference[i][k];
        return text.str();
      }
  return "";
}

struct RateCase {
  const char *name;
  int fs;
  int fft_size;  // 0: the default for fs
  double q1;
};

void PrintTo(const RateCase &c, std::ostream *os) { *os << c.name; }

// At 16 kHz with 2048 points the CheapTrick floor is 23.5 Hz, so 30 and
// 45 Hz are analysed with their own (long) windows instead of 500 Hz.
const RateCase kRates[] = {
    {"Fs8000", 8000, 0, -0.15},   {"Fs16000", 16000, 0, -0.15}, {"Fs16000Long", 16000, 2048, -0.3},
    {"Fs22050", 22050, 0, -0.15}, {"Fs44100", 44100, 0, -0.15}, {"Fs48000", 48000, 0, -0.15},
};

// A harmonic voice from 0.1 to 0.35 s with a wandering F0, in low noise, and
// frames on a 5 ms grid reaching 60 ms before the start and 30 ms past the end.
struct Input {
  std::vector<double> x, times, f0;
  int fft_size = 0;
};

double VoiceF0(double t) { return 130.0 * (1.0 + 0.2 * std::sin(2.0 * kPi * 1.3 * t)); }
bool Voiced(double t) { return t > 0.1 && t < 0.35; }

Input MakeInput(const RateCase &c, uint32_t seed) {
  Input in;
  in.x = kalvo_test::HarmonicSignal(
      c.fs, 0.45, [](double t) { return Voiced(t) ? VoiceF0(t) : 0.0; }, 40, 0.3);
  const std::vector<double> noise =
      kalvo_test::WhiteNoise(static_cast<int>(in.x.size()), seed, 0.01);
  for (size_t i = 0; i < in.x.size(); ++i) in.x[i] += noise[i];

  CheapTrickOption option;
  InitializeCheapTrickOption(c.fs, &option);
  in.fft_size = c.fft_size > 0 ? c.fft_size : option.fft_size;
  const double floor = GetF0FloorForCheapTrick(c.fs, in.fft_size);

  const int frames = static_cast<int>(1000.0 * in.x.size() / c.fs / 5.0) + 1 + 6;
  for (int i = 0; i < frames; ++i) {
    const double t = i * kFramePeriod;
    in.times.push_back(i < 3 ? t - 0.02 * (3 - i) : t);
    in.f0.push_back(Voiced(t) ? VoiceF0(t) : 0.0);
  }
  // Frames before the start (0..2), special F0 values in the noise (4..10)
  // and in the voice (30..36), a short unvoiced run inside the voice
  // (50..52), and frames past the end.
  const double specials[] = {floor, std::nextafter(floor, 1e9), 30.0, 45.0, 47.0, 500.0, 900.0};
  in.f0[0] = 150.0;
  in.f0[2] = 220.0;
  for (int j = 0; j < 7; ++j) {
    in.f0[4 + j] = specials[j];
    in.f0[30 + j] = specials[j];
  }
  for (int i = 50; i <= 52; ++i) in.f0[i] = 0.0;
  in.f0[frames - 5] = 180.0;
  in.f0[frames - 3] = 300.0;
  in.f0[frames - 2] = 95.0;
  return in;
}

class SpectralReferenceTest : public testing::TestWithParam<RateCase> {
 protected:
  void SetUp() override {
    seed_ = kalvo_test::TestSeed(20241);
    input_ = MakeInput(GetParam(), seed_);
  }
  int frames() const { return static_cast<int>(input_.f0.size()); }
  int bins() const { return input_.fft_size / 2 + 1; }

  uint32_t seed_ = 0;
  Input input_;
};

TEST_P(SpectralReferenceTest, CheapTrickMatchesTheReferenceBitForBit) {
  const RateCase &c = GetParam();
  SCOPED_TRACE("seed " + std::to_string(seed_));
  CheapTrickOption option;
  InitializeCheapTrickOption(c.fs, &option);
  option.fft_size = input_.fft_size;
  option.q1 = c.q1;
  const int length = static_cast<int>(input_.x.size());

  RowMatrix library(frames(), bins(), -1.0), reference(frames(), bins(), -2.0);
  CheapTrick(input_.x.data(), length, c.fs, input_.times.data(), input_.f0.data(), frames(),
             &option, library.out());
  const double library_next = randn();
  kalvo_test::ReferenceCheapTrick(input_.x.data(), length, c.fs, input_.times.data(),
                                  input_.f0.data(), frames(), input_.fft_size, c.q1,
                                  reference.out());
  const double reference_next = randn();

  EXPECT_EQ(FirstDifference(library, reference), "");
  EXPECT_EQ(library_next, reference_next) << "the generator is left in another state";
}

TEST_P(SpectralReferenceTest, D4CMatchesTheReferenceBitForBit) {
  const RateCase &c = GetParam();
  SCOPED_TRACE("seed " + std::to_string(seed_));
  const int length = static_cast<int>(input_.x.size());
  for (double threshold : {0.85, 0.0}) {
    SCOPED_TRACE("threshold " + std::to_string(threshold));
    D4COption option;
    InitializeD4COption(&option);
    option.threshold = threshold;

    RowMatrix library(frames(), bins(), -1.0), reference(frames(), bins(), -2.0);
    D4C(input_.x.data(), length, c.fs, input_.times.data(), input_.f0.data(), frames(),
        input_.fft_size, &option, library.out());
    const double library_next = randn();
    kalvo_test::ReferenceD4C(input_.x.data(), length, c.fs, input_.times.data(), input_.f0.data(),
                             frames(), input_.fft_size, threshold, reference.out());
    const double reference_next = randn();

    EXPECT_EQ(FirstDifference(library, reference), "");
    EXPECT_EQ(library_next, reference_next) << "the generator is left in another state";

    // The input reaches both outcomes of the voicing check: with threshold
    // 0 every voiced frame is analysed; with 0.85 the frames in the noise
    // are rejected (below 15.8 kHz the check cannot see above 4 kHz and
    // accepts everything).
    int analysed = 0, rejected = 0;
    for (int i = 0; i < frames(); ++i) {
      if (input_.f0[i] == 0.0) continue;
      const bool untouched = reference[i] == std::vector<double>(bins(), kUnanalysed);
      (untouched ? rejected : analysed) += 1;
    }
    EXPECT_GT(analysed, 20);
    if (threshold == 0.0 || c.fs < 15800)
      EXPECT_EQ(rejected, 0);
    else
      EXPECT_GT(rejected, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, SpectralReferenceTest, testing::ValuesIn(kRates),
                         [](const testing::TestParamInfo<RateCase> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
