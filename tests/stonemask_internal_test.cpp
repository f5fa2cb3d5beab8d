// Private steps of StoneMask: window layout, the windows, the spectra at the
// signal edge, the two passes and the harmonic weighting.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "stonemask.cpp"

namespace {

TEST(StoneMaskInternal, WindowAndFFTSizes) {
  const struct {
    int fs;
    double f0;
    int half_window, fft_size;
  } rows[] = {
      {8000, 100.0, 121, 512},             // window 243 samples
      {16000, 100.0, 241, 1024},           // 483
      {44100, 71.0, 932, 4096},            // 1865
      {8000, 666.6666666666666, 19, 128},  // 39, at the fs / 12 limit
      {48000, 40.000001, 1800, 8192},      // 3601
  };
  for (const auto &r : rows) {
    const int hw = GetHalfWindowLength(r.fs, r.f0);
    EXPECT_EQ(hw, r.half_window) << r.fs << " Hz, F0 " << r.f0;
    const int n = GetFFTSizeForWindow(2 * hw + 1);
    EXPECT_EQ(n, r.fft_size) << r.fs << " Hz, F0 " << r.f0;
    EXPECT_GT(n, 2 * (2 * hw + 1));
    EXPECT_LE(n, 4 * (2 * hw + 1));
  }
}

// The window is centred on the frame time through the sample positions it
// is evaluated at: position index - 1 (zero-based sample) relative to t.
TEST(StoneMaskInternal, WindowsAroundTheFrameTime) {
  const int fs = 8000;
  const int hw = 121, w = 2 * hw + 1;
  const double length_in_time = static_cast<double>(w) / fs;
  std::vector<double> base_time(w);
  for (int i = 0; i < w; ++i) base_time[i] = static_cast<double>(i - hw) / fs;
  // t on a sample: sample index round(t * fs) = 800, one-based 801 at the
  // centre position.
  const double t = 0.1;
  std::vector<int> index(w);
  GetBaseIndex(t, base_time.data(), w, fs, index.data());
  for (int i = 0; i < w; ++i) EXPECT_EQ(index[i], 800 + i - hw) << i;

  std::vector<double> main_window(w), diff_window(w);
  GetMainWindow(t, index.data(), w, fs, length_in_time, main_window.data());
  // The Blackman window peaks at 1 where (index - 1) / fs equals t, one
  // position after the centre position.
  EXPECT_NEAR(main_window[hw + 1], 1.0, 1e-15);
  EXPECT_LT(main_window[hw], main_window[hw + 1]);
  for (int i = 0; i < w; ++i) {
    const double tau = (index[i] - 1.0) / fs - t;
    const double expected = 0.42 + 0.5 * std::cos(2.0 * kPi * tau / length_in_time) +
                            0.08 * std::cos(4.0 * kPi * tau / length_in_time);
    EXPECT_EQ(main_window[i], expected) << i;
  }

  GetDiffWindow(main_window.data(), w, diff_window.data());
  EXPECT_EQ(diff_window[0], -0.5 * main_window[1]);
  EXPECT_EQ(diff_window[w - 1], 0.5 * main_window[w - 2]);
  for (int i = 1; i < w - 1; ++i)
    EXPECT_EQ(diff_window[i], -0.5 * (main_window[i + 1] - main_window[i - 1])) << i;
}

// At time 0 the positions before the signal read its first sample; the
// spectra equal a direct DFT of the clamped, windowed frame.
TEST(StoneMaskInternal, SpectraAtTheSignalStartAgainstDirectDFT) {
  const int fs = 8000, x_length = 300;
  std::vector<double> x(x_length);
  for (int i = 0; i < x_length; ++i) x[i] = 0.7 + std::sin(0.21 * i) + 0.01 * i;
  const int hw = 30, w = 2 * hw + 1, n = 256;
  std::vector<double> base_time(w);
  for (int i = 0; i < w; ++i) base_time[i] = static_cast<double>(i - hw) / fs;
  std::vector<int> index(w);
  GetBaseIndex(0.0, base_time.data(), w, fs, index.data());
  std::vector<double> main_window(w), diff_window(w);
  GetMainWindow(0.0, index.data(), w, fs, static_cast<double>(w) / fs, main_window.data());
  GetDiffWindow(main_window.data(), w, diff_window.data());

  ForwardRealFFT fft = {};
  InitializeForwardRealFFT(n, &fft);
  std::vector<fft_complex> main_spectrum(n), diff_spectrum(n);
  GetSpectra(x.data(), x_length, n, index.data(), main_window.data(), diff_window.data(), w, &fft,
             main_spectrum.data(), diff_spectrum.data());
  DestroyForwardRealFFT(&fft);

  for (int k = 0; k <= n / 2; ++k) {
    double mr = 0, mi = 0, dr = 0, di = 0;
    for (int i = 0; i < w; ++i) {
      const int s = index[i] - 1 < 0 ? 0 : index[i] - 1;
      const double angle = -2.0 * kPi * i * k / n;
      mr += x[s] * main_window[i] * std::cos(angle);
      mi += x[s] * main_window[i] * std::sin(angle);
      dr += x[s] * diff_window[i] * std::cos(angle);
      di += x[s] * diff_window[i] * std::sin(angle);
    }
    // Rounding of an FFT of 256 points on values up to ~2: about 1e-13.
    EXPECT_NEAR(main_spectrum[k][0], mr, 1e-11) << "bin " << k;
    EXPECT_NEAR(main_spectrum[k][1], mi, 1e-11) << "bin " << k;
    EXPECT_NEAR(diff_spectrum[k][0], dr, 1e-11) << "bin " << k;
    EXPECT_NEAR(diff_spectrum[k][1], di, 1e-11) << "bin " << k;
  }
}

// FixF0 on crafted spectra: with a zero numerator every harmonic's
// instantaneous frequency is its bin frequency b * fs / N, so the result is
// sum(A_h * b_h * fs / N) / (sum(h * A_h) + 1e-12) over the harmonics whose
// bins lie within 0 .. N / 2.
TEST(StoneMaskInternal, FixF0WeightsAndHarmonicsBeyondHalfTheSpectrum) {
  const int n = 64, fs = 6400;  // 100 Hz per bin
  std::vector<double> power(n / 2 + 1), numerator(n / 2 + 1, 0.0);
  for (int k = 0; k <= n / 2; ++k) power[k] = 1.0 + k;  // amplitude sqrt(1 + k)
  const struct {
    const char *name;
    double guess;
    int harmonics;
    std::vector<int> bins;  // bins that take part, harmonic h = position + 1
  } rows[] = {
      {"two_harmonics", 512.0, 2, {5, 10}},
      // 6 x 5.12 = 30.72 -> bin 31, still inside.
      {"six_inside", 512.0, 6, {5, 10, 15, 20, 26, 31}},
      // 6 x 5.41 = 32.46 rounds to 32 = N / 2, the last bin.
      {"sixth_on_last_bin", 541.0, 6, {5, 11, 16, 22, 27, 32}},
      // 6 x 5.42 = 32.52 would be bin 33: left out of both sums.
      {"sixth_beyond", 542.0, 6, {5, 11, 16, 22, 27}},
      // 4 x 8.2 = 32.8, 5 and 6 beyond as well.
      {"three_beyond", 820.0, 6, {8, 16, 25}},
      {"no_harmonics", 512.0, 0, {}},
  };
  for (const auto &r : rows) {
    double num = 0.0, den = 0.0;
    for (size_t h = 0; h < r.bins.size(); ++h) {
      const int b = r.bins[h];
      num += std::sqrt(power[b]) * (static_cast<double>(b) * fs / n);
      den += std::sqrt(power[b]) * (h + 1.0);
    }
    const double expected = num / (den + 1e-12);
    EXPECT_DOUBLE_EQ(FixF0(power.data(), numerator.data(), n, fs, r.guess, r.harmonics), expected)
        << r.name;
  }
}

// The numerator shifts each harmonic's frequency by (num / power) fs / (2 pi);
// a bin with zero power contributes nothing.
TEST(StoneMaskInternal, FixF0InstantaneousFrequencyTerm) {
  const int n = 64, fs = 6400;
  std::vector<double> power(n / 2 + 1, 0.0), numerator(n / 2 + 1, 0.0);
  power[5] = 4.0;                             // amplitude 2
  numerator[5] = 4.0 * 2.0 * kPi * 7.0 / fs;  // +7 Hz
  numerator[10] = 123.0;                      // zero power: ignored
  // (2 * (500 + 7)) / (1 * 2 + 2 * 0 + 1e-12)
  EXPECT_NEAR(FixF0(power.data(), numerator.data(), n, fs, 500.0, 2), 507.0, 1e-9);
}

// The first pass must give a value above 0 and at most twice the initial
// F0, else the frame fails (0.0).
TEST(StoneMaskInternal, TentativePassBounds) {
  const int n = 64, fs = 6400;
  const double initial = 100.0;  // bins 1 and 2
  const struct {
    const char *name;
    double power;     // power at bin 1 (all other bins are 0)
    double shift_hz;  // instantaneous-frequency offset at bin 1
    bool fails;
  } rows[] = {
      {"plausible", 1.0, 5.0, false},
      // 100 + 100 = 200: the quotient 200 / (1 + 1e-12) is just below 2 f.
      {"at_twice", 1.0, 100.0, false},
      {"above_twice", 1.0, 100.5, true},
      // No power anywhere: the weighted sum is exactly 0.
      {"zero", 0.0, 0.0, true},
      {"negative", 1.0, -150.0, true},
  };
  for (const auto &r : rows) {
    std::vector<double> power(n / 2 + 1, 0.0), numerator(n / 2 + 1, 0.0);
    power[1] = r.power;
    numerator[1] = 2.0 * kPi * r.shift_hz / fs;
    const double out = GetTentativeF0(power.data(), numerator.data(), n, fs, initial);
    if (r.fails) {
      EXPECT_EQ(out, 0.0) << r.name;
    } else {
      const double g = FixF0(power.data(), numerator.data(), n, fs, initial, 2);
      EXPECT_EQ(out, FixF0(power.data(), numerator.data(), n, fs, g, 6)) << r.name;
    }
  }
}

TEST(StoneMaskInternal, TwentyPercentRuleIsInclusive) {
  const struct {
    double refined, initial, expected;
  } rows[] = {
      {120.0, 100.0, 120.0},
      {80.0, 100.0, 80.0},
      {std::nextafter(120.0, 200.0), 100.0, 100.0},
      {std::nextafter(80.0, 0.0), 100.0, 100.0},
      {0.0, 100.0, 100.0},
      {101.0, 100.0, 101.0},
  };
  for (const auto &r : rows)
    EXPECT_EQ(KeepPlausibleF0(r.refined, r.initial), r.expected) << r.refined;
}

}  // namespace
