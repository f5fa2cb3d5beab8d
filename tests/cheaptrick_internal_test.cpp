// Private steps of the envelope estimator: the noise floor before the
// logarithm and the F0 ceiling.
#include <gtest/gtest.h>

#include <vector>

#include "cheaptrick.cpp"

namespace {

// Positive bins get |randn| * eps added and nothing else. Bins the smoothing
// left at zero or an ulp below it still end positive, also when the draw is
// 0 (randn() first returns exactly 0 after 379,710,979 draws from the seed,
// which a long band-limited input can reach); there the bin gets the smallest
// positive noise value.
TEST(CheapTrickInternalTest, NoiseFloorKeepsEveryBinPositive) {
  const int fft_size = 8;
  const double input[] = {1.0, 1e-300, 0.0, -1e-18, -1e-12};
  double output[5];
  randn_reseed();
  {
    kalvo_internal::RandnStream random;
    AddInfinitesimalNoise(input, fft_size, &random, output);
  }
  randn_reseed();
  for (int i = 0; i < 5; ++i) {
    const double noise = std::fabs(randn()) * kEps;
    ASSERT_GT(output[i], 0.0) << "bin " << i;
    if (input[i] > 0.0) {
      EXPECT_EQ(output[i], input[i] + noise) << "bin " << i;
    } else {
      EXPECT_EQ(output[i], input[i] + noise > 0.0 ? input[i] + noise : noise) << "bin " << i;
    }
  }
  EXPECT_GT(kSmallestNoise, 0.0);
  EXPECT_EQ(kSmallestNoise, std::ldexp(kEps, -28));
}

// The window is evaluated on one half and mirrored; that is the same as
// evaluating the formula at every offset, bit for bit, over the F0 range at
// the usual sampling rates.
TEST(CheapTrickInternalTest, MirroredWindowEqualsTheFormula) {
  for (int fs : {8000, 11025, 16000, 22050, 44100, 48000, 96000}) {
    for (double f0 = 40.0; f0 < 1000.0; f0 *= 1.0137) {
      const int h = matlab_round(1.5 * fs / f0);
      const int length = 2 * h + 1;
      std::vector<int> base(length), index(length);
      std::vector<double> window(length), expected(length);
      SetParametersForGetWindowedWaveform(h, 100, 0.0, fs, f0, base.data(), index.data(),
                                          window.data());
      double energy = 0.0;
      for (int i = 0; i < length; ++i) {
        expected[i] = 0.5 * std::cos((i - h) / 1.5 / fs * kPi * f0) + 0.5;
        energy += expected[i] * expected[i];
      }
      for (double &v : expected) v /= std::sqrt(energy);
      ASSERT_EQ(window, expected) << "fs " << fs << " F0 " << f0;
    }
  }
}

// The ceiling is the largest F0 whose fold-back reads no bin above N/2.
TEST(CheapTrickInternalTest, HighestF0) {
  for (int fs : {8000, 16000, 44100, 48000}) {
    for (int fft_size : {16, 1024, 2048}) {
      const double highest = GetHighestF0(fs, fft_size);
      EXPECT_LE(static_cast<int>(fft_size * highest / fs) + 2, fft_size / 2)
          << "fs " << fs << " N " << fft_size;
      EXPECT_TRUE(IsAboveHighestF0(std::nextafter(highest, 1e300), fs, fft_size))
          << "fs " << fs << " N " << fft_size;
      EXPECT_LT(highest, (fft_size / 2 - 1.0) * fs / fft_size * (1 + 1e-15));
    }
  }
}

}  // namespace
