// Matrices and test signals for the spectral estimators.
#ifndef KALVO_TESTS_SUPPORT_SPECTRAL_SIGNALS_H_
#define KALVO_TESTS_SUPPORT_SPECTRAL_SIGNALS_H_

#include <cstdint>
#include <vector>

namespace kalvo_test {

// `rows` rows of `columns` doubles, each followed by `guard` extra entries,
// all set to `fill`; rows() gives the row-pointer array the estimators take.
class Matrix {
 public:
  Matrix(int rows, int columns, double fill = 0.0, int guard = 0);
  double **rows() { return pointers_.data(); }
  const std::vector<double> &row(int i) const { return data_[i]; }
  int columns() const { return columns_; }

 private:
  int columns_;
  std::vector<std::vector<double>> data_;
  std::vector<double *> pointers_;
};

// Uniform white noise in [-amplitude, amplitude) from a fixed seed.
std::vector<double> WhiteNoise(int length, uint32_t seed, double amplitude);

// x (a power-of-two length) with every DFT bin above cutoff_hz set to zero:
// a signal whose spectrum is exactly zero above the cutoff.
std::vector<double> BrickWallLowPass(const std::vector<double> &x, int fs, double cutoff_hz);

// count frame times period_seconds apart, starting at 0.
std::vector<double> FrameTimes(int count, double period_seconds);

}  // namespace kalvo_test

#endif  // KALVO_TESTS_SUPPORT_SPECTRAL_SIGNALS_H_
