/*
 * Resolves test file paths from build-time directory macros, reads a seed override and synthesises
 * harmonic tones.
 */
#include "test_support.h"

#include <cmath>
#include <cstdlib>
#include <fstream>

namespace kalvo_test {

std::string ProjectPath(const std::string &relative) {
  return std::string(KALVO_SOURCE_DIR) + "/" + relative;
}

std::string SharedDataPath(const std::string &relative) {
  const std::string path = std::string(KALVO_SHARED_DATA_DIR) + "/" + relative;
  std::ifstream probe(path, std::ios::binary);
  return probe.good() ? path : std::string();
}

uint32_t TestSeed(uint32_t default_seed) {
  const char *text = std::getenv("KALVO_TEST_SEED");
  if (text == nullptr || *text == '\0') return default_seed;
  // Text that does not start with a number parses as 0, not as default_seed.
  return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
}

std::vector<double> HarmonicSignal(int fs, double duration_seconds,
                                   const std::function<double(double)> &f0_of_time,
                                   int harmonics, double amplitude) {
  const int length = static_cast<int>(duration_seconds * fs);
  std::vector<double> x(length, 0.0);
  const double kTwoPi = 6.283185307179586;
  double phase = 0.0;
  double peak = 0.0;
  for (int n = 0; n < length; ++n) {
    const double f0 = f0_of_time(static_cast<double>(n) / fs);
    // Leaves a zero sample and holds the phase until F0 is positive again.
    if (f0 <= 0.0) continue;
    double v = 0.0;
    for (int h = 1; h <= harmonics; ++h) {
      // Keeps harmonics below half the sampling rate to prevent aliasing: at fs = 8000 and f0 =
      // 1500, only h = 1 and 2 are added.
      if (h * f0 >= 0.5 * fs) break;
      v += std::sin(h * phase) / h;
    }
    x[n] = v;
    phase += kTwoPi * f0 / fs;
    // Dropping whole turns limits rounding error, and since h is an integer each sine keeps its
    // value.
    if (phase > kTwoPi * 1024.0) phase = std::fmod(phase, kTwoPi);
    peak = std::fmax(peak, std::fabs(v));
  }
  // A silent signal has peak 0 and skips the division.
  if (peak > 0.0)
    for (double &v : x) v *= amplitude / peak;
  return x;
}

}  // namespace kalvo_test
