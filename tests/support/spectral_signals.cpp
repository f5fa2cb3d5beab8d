/*
 * Builds repeatable inputs for spectral tests: matrices with row pointers, seeded noise,
 * FFT-filtered signals and evenly spaced frame times.
 */
#include "spectral_signals.h"

#include <kalvo/fft.h>

#include <random>

namespace kalvo_test {

Matrix::Matrix(int rows, int columns, double fill, int guard)
    : columns_(columns), data_(rows, std::vector<double>(columns + guard, fill)), pointers_(rows) {
  // Taken once data_ has its final size; no method resizes a row later, so the pointers stay
  // valid.
  for (int i = 0; i < rows; ++i) pointers_[i] = data_[i].data();
}

std::vector<double> WhiteNoise(int length, uint32_t seed, double amplitude) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> uniform(-amplitude, amplitude);
  std::vector<double> x(length);
  for (double &v : x) v = uniform(generator);
  return x;
}

std::vector<double> BrickWallLowPass(const std::vector<double> &x, int fs, double cutoff_hz) {
  const int n = static_cast<int>(x.size());
  std::vector<double> input(x), output(n);
  std::vector<fft_complex> spectrum(n);
  fft_plan forward = fft_plan_dft_r2c_1d(n, input.data(), spectrum.data(), FFT_ESTIMATE);
  fft_plan backward = fft_plan_dft_c2r_1d(n, spectrum.data(), output.data(), FFT_ESTIMATE);
  fft_execute(forward);
  // The real transform fills only bins 0 to n/2, bin k lying at k * fs / n Hz: with n = 8, fs =
  // 8000 and a 2000 Hz cutoff, bins 0 to 2 stay.
  for (int k = 0; k <= n / 2; ++k) {
    if (static_cast<double>(k) * fs / n > cutoff_hz) {
      spectrum[k][0] = 0.0;
      spectrum[k][1] = 0.0;
    }
  }
  fft_execute(backward);
  fft_destroy_plan(backward);
  fft_destroy_plan(forward);
  // The transform pair is unnormalised, so the round trip has scaled the signal by n.
  for (double &v : output) v /= n;
  return output;
}

std::vector<double> FrameTimes(int count, double period_seconds) {
  std::vector<double> t(count);
  for (int i = 0; i < count; ++i) t[i] = i * period_seconds;
  return t;
}

}  // namespace kalvo_test
