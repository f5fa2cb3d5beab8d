// The allocation-free smoothing and fold-back used inside the estimators
// give exactly the numbers of the literal procedure: mirrored spectrum,
// running integral, shifted frequency axis and interp1Q look-ups.
#include <gtest/gtest.h>
#include <matlabfunctions.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "internal/spectral_helpers.h"

namespace {

// Seed of the randomised tests: KALVO_TEST_SEED overrides the default.
uint32_t TestSeed(uint32_t default_seed) {
  const char *text = std::getenv("KALVO_TEST_SEED");
  return text != nullptr && *text != '\0' ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10))
                                          : default_seed;
}

// Rectangular smoothing step by step, with an array per step.
std::vector<double> LiteralSmoothing(const std::vector<double> &input, double width, int fs,
                                     int n) {
  const int b = static_cast<int>(width * n / fs) + 1;
  const int length = n / 2 + 2 * b + 1;
  std::vector<double> m(length), s(length), axis(n / 2 + 1), low(n / 2 + 1), high(n / 2 + 1);
  for (int j = 0; j < b; ++j) m[j] = input[b - j];
  for (int k = 0; k < n / 2; ++k) m[b + k] = input[k];
  for (int k = 0; k <= b; ++k) m[n / 2 + b + k] = input[n / 2 - k];
  s[0] = m[0] * fs / n;
  for (int j = 1; j < length; ++j) s[j] = m[j] * fs / n + s[j - 1];
  for (int i = 0; i <= n / 2; ++i) axis[i] = static_cast<double>(i) / n * fs - width / 2.0;
  const double origin = -(b - 0.5) * fs / n, step = static_cast<double>(fs) / n;
  interp1Q(origin, step, s.data(), length, axis.data(), n / 2 + 1, low.data());
  for (double &a : axis) a += width;
  interp1Q(origin, step, s.data(), length, axis.data(), n / 2 + 1, high.data());
  std::vector<double> out(n / 2 + 1);
  for (int i = 0; i <= n / 2; ++i) out[i] = (high[i] - low[i]) / width;
  return out;
}

std::vector<double> LiteralFoldBack(const std::vector<double> &input, double f0, int fs, int n) {
  const int u = static_cast<int>(n * f0 / fs);
  std::vector<double> axis(u + 1), replica(u + 1), out = input;
  for (int i = 0; i <= u; ++i) axis[i] = static_cast<double>(i) * fs / n;
  interp1Q(f0 - axis[0], -static_cast<double>(fs) / n, input.data(), u + 3, axis.data(), u + 1,
           replica.data());
  for (int i = 0; i <= u; ++i) out[i] = input[i] + replica[i];
  return out;
}

// Spectra over many binades with exact zeros, at the sampling rates and
// lengths the estimators use (and a length that is not a power of two),
// one scratch reused throughout as the estimators reuse theirs; in place and
// into a separate array; with the kernel this processor runs and with the
// portable one.
class SpectralHelpers : public ::testing::TestWithParam<bool> {};

TEST_P(SpectralHelpers, SameNumbersAsTheLiteralProcedure) {
  const uint32_t seed = TestSeed(77);
  std::mt19937 engine(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  kalvo_internal::SpectralScratch scratch;
  scratch.portable_only = GetParam();
  struct Case {
    int fs, n;
  } cases[] = {{8000, 512},   {16000, 1024}, {16000, 2048}, {22050, 1024},
               {44100, 4096}, {48000, 2048}, {16000, 1000}};
  for (const Case &c : cases) {
    std::vector<double> spectrum(c.n / 2 + 1);
    for (double &v : spectrum)
      v = uniform(engine) < 0.05 ? 0.0 : std::exp(30.0 * (uniform(engine) - 0.5));
    const std::string where = "fs " + std::to_string(c.fs) + " N " + std::to_string(c.n) +
                              " seed " + std::to_string(seed);
    for (double width : {c.fs / static_cast<double>(c.n), 23.5, 47.0, 80.0, 133.33, 500.0, 900.0}) {
      const std::vector<double> expected = LiteralSmoothing(spectrum, width, c.fs, c.n);
      std::vector<double> out(c.n / 2 + 1), in_place = spectrum;
      kalvo_internal::LinearSmoothing(spectrum.data(), width, c.fs, c.n, out.data(), &scratch);
      kalvo_internal::LinearSmoothing(in_place.data(), width, c.fs, c.n, in_place.data(), &scratch);
      ASSERT_EQ(out, expected) << where << " width " << width;
      ASSERT_EQ(in_place, expected) << where << " width " << width;
    }
    for (double f0 : {0.0, 5.0, 47.0, 71.3, 123.456, 500.0, 1200.0}) {
      const std::vector<double> expected = LiteralFoldBack(spectrum, f0, c.fs, c.n);
      std::vector<double> out = spectrum, in_place = spectrum;
      kalvo_internal::DCCorrection(spectrum.data(), f0, c.fs, c.n, out.data(), &scratch);
      kalvo_internal::DCCorrection(in_place.data(), f0, c.fs, c.n, in_place.data(), &scratch);
      ASSERT_EQ(out, expected) << where << " F0 " << f0;
      ASSERT_EQ(in_place, expected) << where << " F0 " << f0;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, SpectralHelpers, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? "Portable" : "Dispatched";
                         });

}  // namespace
