/*
 * Checks shared signal-processing helpers (extremes, transform lengths, a window, low-frequency
 * correction, spectral smoothing, minimum-phase spectra) and the FFT work records against values
 * worked out by hand or from a direct formula. Real-signal spectra are held as the n / 2 + 1 bins
 * from 0 to n / 2, spaced fs / n apart. Tests that use a record follow one order: initialise it
 * for a length, fill its input array, run the transform, read its output array, destroy it. No
 * test depends on state left by another.
 */
#include <gtest/gtest.h>
#include <kalvo/common.h>
#include <kalvo/fft.h>

#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <vector>

#include "test_support.h"

namespace {

const double kPi = 3.141592653589793;

TEST(MinMax, IntsAndDoublesWithNaN) {
  EXPECT_EQ(MyMinInt(3, -2), -2);
  EXPECT_EQ(MyMaxInt(3, -2), 3);
  EXPECT_EQ(MyMinDouble(1.5, 2.5), 1.5);
  EXPECT_EQ(MyMaxDouble(1.5, 2.5), 2.5);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A NaN makes the comparison false, so the second argument is returned.
  EXPECT_EQ(MyMinDouble(nan, 3.0), 3.0);
  // With the NaN second, the same rule returns the NaN, so whether a NaN gets through depends on
  // the argument order.
  EXPECT_TRUE(std::isnan(MyMinDouble(3.0, nan)));
  EXPECT_EQ(MyMaxDouble(nan, 3.0), 3.0);
  EXPECT_TRUE(std::isnan(MyMaxDouble(3.0, nan)));
}

TEST(GetSuitableFFTSize, SmallestPowerOfTwoAbove) {
  // The result is strictly greater than the count: 1000 gives 1024, but 1024 itself moves on to
  // 2048.
  const struct {
    int sample, expected;
  } rows[] = {{1, 2}, {2, 4}, {3, 4}, {1000, 1024}, {1024, 2048}, {1025, 2048}, {65535, 65536}};
  for (const auto &row : rows)
    EXPECT_EQ(GetSuitableFFTSize(row.sample), row.expected) << "sample " << row.sample;
}

// 1 for counts below 1 (2^0 exceeds them), and 0 where the power of two would
// not fit in an int, instead of an overflowing conversion.
TEST(GetSuitableFFTSize, CountsOutsideTheRangeOfPowersOfTwo) {
  // (1 << 30) - 1 is the largest count with an answer; 1 << 30 would need 2^31, one more than a
  // 32-bit int can hold.
  const struct {
    int sample, expected;
  } rows[] = {{0, 1},
              {-1, 1},
              {std::numeric_limits<int>::min(), 1},
              {(1 << 30) - 1, 1 << 30},
              {1 << 30, 0},
              {std::numeric_limits<int>::max(), 0}};
  for (const auto &row : rows)
    EXPECT_EQ(GetSuitableFFTSize(row.sample), row.expected) << "sample " << row.sample;
}

TEST(NuttallWindow, ThreePointsAndSymmetry) {
  double w3[3];
  NuttallWindow(3, w3);
  EXPECT_NEAR(w3[0], 0.0, 1e-15);
  EXPECT_NEAR(w3[1], 1.0, 1e-15);
  EXPECT_NEAR(w3[2], 0.0, 1e-15);

  // An odd length has a single centre sample, here index 50, and pairs i with 100 - i around it.
  std::vector<double> w(101);
  NuttallWindow(101, w.data());
  for (int i = 0; i < 101; ++i) EXPECT_NEAR(w[i], w[100 - i], 1e-15) << i;
  EXPECT_NEAR(w[50], 1.0, 1e-15);

  // A length of zero must write nothing, not even a first sample.
  double untouched = 7.0;
  NuttallWindow(0, &untouched);
  EXPECT_EQ(untouched, 7.0);
}

TEST(DCCorrection, FoldsTheBandBelowF0) {
  const int fs = 16000, n = 1024;
  std::vector<double> spectrum(n / 2 + 1);
  // The spectrum is curved on purpose: halfway between bins, linear interpolation differs from the
  // true parabola by 0.0025, so the 1e-12 tolerance can tell the two apart.
  for (int i = 0; i <= n / 2; ++i) spectrum[i] = 1.0 + 0.01 * i * i;
  const double f0 = 210.0;  // bins 0..13 lie at or below f0
  // The -1 marks bins the call leaves alone. Only bins 0 to u are written, so a caller wanting a
  // whole corrected spectrum passes the same array as input and output, as the next test does.
  std::vector<double> output(spectrum.size(), -1.0);
  DCCorrection(spectrum.data(), f0, fs, n, output.data());
  // Bins are 15.625 Hz apart, so 210 Hz lies at 13.44 bins, truncated to 13.
  const int u = static_cast<int>(n * f0 / fs);
  ASSERT_EQ(u, 13);
  for (int i = 0; i <= u; ++i) {
    // The spectrum read at frequency f0 - f_i, by linear interpolation.
    const double position = (f0 - static_cast<double>(i) * fs / n) * n / fs;
    // The position is 13.44 - i, from 13.44 at bin 0 down to 0.44 at bin 13. It stays
    // non-negative, so the cast rounds down and k + 1 is a valid bin.
    const int k = static_cast<int>(position);
    const double f = position - k;
    const double replica = spectrum[k] + f * (spectrum[k + 1] - spectrum[k]);
    EXPECT_NEAR(output[i], spectrum[i] + replica, 1e-12) << i;
  }
  for (int i = u + 1; i <= n / 2; ++i) EXPECT_EQ(output[i], -1.0) << i;
}

TEST(DCCorrection, BelowOneBinChangesOnlyBinZero) {
  const int fs = 16000, n = 1024;
  std::vector<double> spectrum(n / 2 + 1);
  for (int i = 0; i <= n / 2; ++i) spectrum[i] = 2.0 + i;
  std::vector<double> in_place = spectrum;
  const double f0 = 10.0;  // below fs / n = 15.625 Hz
  // Input and output are the same array, so the replica has to come from the values before
  // correction: 10 Hz lies at 0.64 bins, which reads 2.64 and makes bin 0 equal to 4.64.
  DCCorrection(in_place.data(), f0, fs, n, in_place.data());
  // Bin 0 gains the spectrum interpolated at f0.
  EXPECT_NEAR(in_place[0], 2.0 + (2.0 + f0 * n / fs), 1e-12);
  for (int i = 1; i <= n / 2; ++i) EXPECT_EQ(in_place[i], spectrum[i]) << i;
}

TEST(LinearSmoothing, ConstantSpectrumStaysConstant) {
  const int fs = 16000, n = 1024;
  std::vector<double> flat(n / 2 + 1, 3.5), out(n / 2 + 1);
  // These widths span about 1.3, 8.5 and 32 bins. The end bins are checked too: there the
  // averaging band reaches past the spectrum, and counting the outside as zero would pull the
  // result below 3.5.
  for (double width : {20.0, 133.3, 500.0}) {
    LinearSmoothing(flat.data(), width, fs, n, out.data());
    for (int i = 0; i <= n / 2; ++i)
      EXPECT_NEAR(out[i], 3.5, 1e-9) << "width " << width << " bin " << i;
  }
}

TEST(LinearSmoothing, OneBinWidthIsIdentityAndThreeBinsSpreadsASpike) {
  const int fs = 16000, n = 512;
  const double bin = static_cast<double>(fs) / n;
  std::mt19937 rng(kalvo_test::TestSeed(7));
  std::uniform_real_distribution<double> uniform(0.1, 2.0);
  std::vector<double> spectrum(n / 2 + 1), out(n / 2 + 1);
  for (double &v : spectrum) v = uniform(rng);
  // An average one bin wide covers just the bin's own cell, so even a random spectrum must come
  // back unchanged.
  LinearSmoothing(spectrum.data(), bin, fs, n, out.data());
  for (int i = 0; i <= n / 2; ++i) EXPECT_NEAR(out[i], spectrum[i], 1e-10) << i;

  std::vector<double> spike(n / 2 + 1, 0.0);
  spike[100] = 9.0;
  // A spike of 9 averaged over three bins gives 9 / 3 = 3 at bins 99 to 101. The band around bin
  // 98 runs from 96.5 to 99.5 and stops where the spike's cell begins.
  LinearSmoothing(spike.data(), 3.0 * bin, fs, n, out.data());
  EXPECT_NEAR(out[99], 3.0, 1e-9);
  EXPECT_NEAR(out[100], 3.0, 1e-9);
  EXPECT_NEAR(out[101], 3.0, 1e-9);
  EXPECT_NEAR(out[98], 0.0, 1e-9);
  EXPECT_NEAR(out[102], 0.0, 1e-9);
}

TEST(MinimumPhase, ConstantLogSpectrumGivesRealConstant) {
  const int n = 256;
  MinimumPhaseAnalysis mp;
  InitializeMinimumPhaseAnalysis(n, &mp);
  for (double c : {0.0, -1.25, 2.0}) {
    // The input is the natural log of the amplitude, so a constant c must give exp(c) with zero
    // phase. The record is reused for each c, with bins 0 to n / 2 refilled before every call.
    for (int i = 0; i <= n / 2; ++i) mp.log_spectrum[i] = c;
    GetMinimumPhaseSpectrum(&mp);
    for (int i = 0; i <= n / 2; ++i) {
      EXPECT_NEAR(mp.minimum_phase_spectrum[i][0], std::exp(c), 1e-12) << "c " << c << " bin " << i;
      EXPECT_NEAR(mp.minimum_phase_spectrum[i][1], 0.0, 1e-12) << "c " << c << " bin " << i;
    }
  }
  DestroyMinimumPhaseAnalysis(&mp);
}

TEST(MinimumPhase, KeepsTheAmplitudeAndGivesACausalResponse) {
  // The log amplitude of a known minimum-phase filter, 1 / (1 - a e^-iw):
  // the computation must give back its amplitude and its phase.
  const int n = 512;
  // A magnitude below 1 keeps the pole inside the unit circle, which makes the filter
  // minimum-phase. 0.8^256 is about 1e-25, so wrap-around within 512 points is far below the 1e-9
  // tolerance.
  const double a = 0.8;
  MinimumPhaseAnalysis mp;
  InitializeMinimumPhaseAnalysis(n, &mp);
  for (int k = 0; k <= n / 2; ++k) {
    const std::complex<double> h = 1.0 / (1.0 - a * std::polar(1.0, -2.0 * kPi * k / n));
    // Only the amplitude goes in; the phase is discarded here. At bin 0, h is 1 / 0.2 = 5, so the
    // stored value is about 1.609.
    mp.log_spectrum[k] = std::log(std::abs(h));
  }
  GetMinimumPhaseSpectrum(&mp);
  for (int k = 0; k <= n / 2; ++k) {
    const std::complex<double> h = 1.0 / (1.0 - a * std::polar(1.0, -2.0 * kPi * k / n));
    EXPECT_NEAR(mp.minimum_phase_spectrum[k][0], h.real(), 1e-9) << k;
    // The imaginary part also fixes the sign of the recovered phase, which an amplitude check
    // would miss.
    EXPECT_NEAR(mp.minimum_phase_spectrum[k][1], h.imag(), 1e-9) << k;
  }
  DestroyMinimumPhaseAnalysis(&mp);
}

TEST(WorkRecords, RealRoundTripReturnsNTimesTheInput) {
  const int n = 128;
  ForwardRealFFT forward;
  InverseRealFFT inverse;
  InitializeForwardRealFFT(n, &forward);
  InitializeInverseRealFFT(n, &inverse);
  EXPECT_EQ(forward.fft_size, n);
  EXPECT_EQ(inverse.fft_size, n);
  // Each plan is bound to its record's own arrays, so filling the waveform or spectrum and
  // executing the plan is enough, with no pointers to pass.
  EXPECT_EQ(forward.plan.real_in, forward.waveform);
  EXPECT_EQ(forward.plan.complex_out, forward.spectrum);
  EXPECT_EQ(inverse.plan.complex_in, inverse.spectrum);
  EXPECT_EQ(inverse.plan.real_out, inverse.waveform);
  for (int i = 0; i < n; ++i) forward.waveform[i] = std::cos(0.3 * i) + 0.01 * i;
  fft_execute(forward.plan);
  // Bins 0 to n / 2 describe a real signal completely, so no mirrored upper half is copied.
  for (int k = 0; k <= n / 2; ++k) {
    inverse.spectrum[k][0] = forward.spectrum[k][0];
    inverse.spectrum[k][1] = forward.spectrum[k][1];
  }
  fft_execute(inverse.plan);
  // Neither direction divides by n, so the round trip scales by 128 and a caller must do the
  // division. The comparison reads forward.waveform after the transform, so the forward plan must
  // also leave its input intact.
  for (int i = 0; i < n; ++i) EXPECT_NEAR(inverse.waveform[i], n * forward.waveform[i], 1e-11) << i;
  DestroyForwardRealFFT(&forward);
  DestroyInverseRealFFT(&inverse);

  // A destroyed record may be initialised again.
  InitializeForwardRealFFT(16, &forward);
  EXPECT_EQ(forward.fft_size, 16);
  DestroyForwardRealFFT(&forward);
}

TEST(WorkRecords, InverseComplexIsTheConjugatingBackwardPlan) {
  const int n = 32;
  InverseComplexFFT record;
  InitializeInverseComplexFFT(n, &record);
  EXPECT_EQ(record.plan.direction, 2);
  for (int i = 0; i < n; ++i) {
    record.input[i][0] = std::sin(0.7 * i);
    record.input[i][1] = std::cos(0.2 * i);
  }
  fft_execute(record.plan);
  // The reference is the unscaled sum over j of conj(x[j]) e^(+2 pi i j k / n), which is the
  // conjugate of the forward transform of x. Code using this record must allow for the conjugation
  // of its input. The sum reads record.input after execution, so that array has to survive the
  // transform.
  for (int k = 0; k < n; ++k) {
    std::complex<long double> sum = 0;
    for (int j = 0; j < n; ++j) {
      const std::complex<long double> conj_x(record.input[j][0], -record.input[j][1]);
      sum += conj_x * std::polar(1.0L, 2.0L * static_cast<long double>(kPi) * j * k / n);
    }
    EXPECT_NEAR(record.output[k][0], static_cast<double>(sum.real()), 1e-12) << k;
    EXPECT_NEAR(record.output[k][1], static_cast<double>(sum.imag()), 1e-12) << k;
  }
  DestroyInverseComplexFFT(&record);
}

}  // namespace
