// Spectral envelope: option helpers, the 500 Hz substitute, reproducibility
// of the noise, edge positions, known-answer harmonic signals and the
// behaviour outside the supported arguments.
#include <gtest/gtest.h>
#include <kalvo/cheaptrick.h>
#include <kalvo/common.h>
#include <kalvo/matlabfunctions.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "spectral_signals.h"
#include "test_support.h"

namespace {

using kalvo_test::Matrix;

const double kPi = 3.141592653589793;

// One frame per entry of f0, all at `position`, analysed with `option`.
Matrix Analyse(const std::vector<double> &x, int fs, const std::vector<double> &f0,
               const CheapTrickOption &option, double position) {
  std::vector<double> times(f0.size(), position);
  Matrix envelope(static_cast<int>(f0.size()), option.fft_size / 2 + 1);
  CheapTrick(x.data(), static_cast<int>(x.size()), fs, times.data(), f0.data(),
             static_cast<int>(f0.size()), &option, envelope.rows());
  return envelope;
}

CheapTrickOption DefaultOption(int fs) {
  CheapTrickOption option;
  InitializeCheapTrickOption(fs, &option);
  return option;
}

// The highest F0 the analysis accepts as it is: the fold-back below F0 reads
// bins up to trunc(N F0 / fs) + 2, which must stay within N/2. Found by
// stepping from (N/2 - 1) fs / N, where the product reaches N/2 - 1.
double HighestF0(int fs, int fft_size) {
  auto fits = [&](double f0) { return static_cast<int>(fft_size * f0 / fs) <= fft_size / 2 - 2; };
  double f0 = (fft_size / 2 - 1.0) * fs / fft_size;
  while (!fits(f0)) f0 = std::nextafter(f0, 0.0);
  while (fits(std::nextafter(f0, 1e9))) f0 = std::nextafter(f0, 1e9);
  return f0;
}

// cos(2 pi m / n) for m = 0..n-1, for direct transforms of length n.
std::vector<double> CosineTable(int n) {
  std::vector<double> table(n);
  for (int m = 0; m < n; ++m) table[m] = std::cos(2.0 * kPi * m / n);
  return table;
}

// One frame computed directly from the definitions, with O(N^2) transforms
// and the random draws taken in the same order (the generator reseeded).
std::vector<double> DirectEnvelope(const std::vector<double> &x, int fs, double f0, double t, int n,
                                   double q1) {
  randn_reseed();
  const std::vector<double> cosine = CosineTable(n);
  auto sine = [&](long long m) { return cosine[(m + 3LL * n / 4) % n]; };  // sin(2 pi m / n)
  const int h = matlab_round(1.5 * fs / f0);
  const int centre = matlab_round(t * fs + 0.001);
  const int length = static_cast<int>(x.size());
  std::vector<double> w(2 * h + 1), segment(n, 0.0);
  double energy = 0.0;
  for (int j = 0; j <= 2 * h; ++j) {
    w[j] = 0.5 * std::cos((j - h) / 1.5 / fs * kPi * f0) + 0.5;
    energy += w[j] * w[j];
  }
  double sum_segment = 0.0, sum_window = 0.0;
  for (int j = 0; j <= 2 * h; ++j) {
    w[j] /= std::sqrt(energy);
    const int index = std::min(length - 1, std::max(0, centre + j - h));
    segment[j] = x[index] * w[j] + 1e-12 * randn();
    sum_segment += segment[j];
    sum_window += w[j];
  }
  for (int j = 0; j <= 2 * h; ++j) segment[j] -= w[j] * (sum_segment / sum_window);

  std::vector<double> power(n / 2 + 1);
  for (int k = 0; k <= n / 2; ++k) {
    double re = 0.0, im = 0.0;
    for (int j = 0; j <= 2 * h; ++j) {
      re += segment[j] * cosine[(static_cast<long long>(j) * k) % n];
      im -= segment[j] * sine(static_cast<long long>(j) * k);
    }
    power[k] = re * re + im * im;
  }
  DCCorrection(power.data(), f0, fs, n, power.data());
  LinearSmoothing(power.data(), 2.0 * f0 / 3.0, fs, n, power.data());
  std::vector<double> log_power(n);
  for (int k = 0; k <= n / 2; ++k)
    log_power[k] = std::log(power[k] + std::fabs(randn()) * 2.220446049250313e-16);
  for (int k = 1; k < n / 2; ++k) log_power[n - k] = log_power[k];

  // Real cepstrum (times N), liftered, back to a log spectrum.
  std::vector<double> liftered(n / 2 + 1);
  for (int q = 0; q <= n / 2; ++q) {
    double c = 0.0;
    for (int k = 0; k < n; ++k) c += log_power[k] * cosine[(static_cast<long long>(k) * q) % n];
    const double tau = static_cast<double>(q) / fs;
    const double smoothing = q == 0 ? 1.0 : std::sin(kPi * f0 * tau) / (kPi * f0 * tau);
    const double recovery = (1.0 - 2.0 * q1) + 2.0 * q1 * std::cos(2.0 * kPi * f0 * tau);
    liftered[q] = c * smoothing * recovery / n;
  }
  std::vector<double> envelope(n / 2 + 1);
  for (int k = 0; k <= n / 2; ++k) {
    double v = liftered[0] + liftered[n / 2] * (k % 2 == 0 ? 1.0 : -1.0);
    for (int q = 1; q < n / 2; ++q)
      v += 2.0 * liftered[q] * cosine[(static_cast<long long>(q) * k) % n];
    envelope[k] = std::exp(v);
  }
  return envelope;
}

TEST(CheapTrickOptionTest, FFTSizeFitsThreePeriodsOfTheFloor) {
  struct Case {
    int fs;
    double f0_floor;
    int fft_size;
  } cases[] = {
      {16000, 71.0, 1024},  // 3 * 16000 / 71 + 1 = 677
      {44100, 71.0, 2048},  // 1864
      {48000, 71.0, 2048},  // 2029
      {8000, 71.0, 512},    // 339
      {96000, 71.0, 4096},  // 4057
      {16000, 40.0, 2048},  // 1201
      {341, 1.0, 2048},     // exactly 1024: the size is strictly greater
  };
  for (const Case &c : cases) {
    CheapTrickOption option;
    option.f0_floor = c.f0_floor;
    EXPECT_EQ(GetFFTSizeForCheapTrick(c.fs, &option), c.fft_size)
        << "fs " << c.fs << " floor " << c.f0_floor;
  }
}

// A floor so low that the size would not fit in an int, and arguments
// outside fs >= 1, f0_floor > 0, give 0, which CheapTrick refuses, instead
// of an overflowing conversion.
TEST(CheapTrickOptionTest, FFTSizeBeyondTheIntRangeIsZero) {
  struct Case {
    int fs;
    double f0_floor;
    int fft_size;
  } cases[] = {
      {16000, 1e-5, 0},                                   // 2^33
      {16000, 3.0 * 16000 / (1.5 * (1 << 29)), 1 << 30},  // three periods: 1.5 * 2^29 samples
      {16000, 3.0 * 16000 / (1.5 * (1 << 30)), 0},        // 1.5 * 2^30 samples
      {192000, 1e-300, 0},
      {16000, 0.0, 0},
      {16000, -71.0, 0},
      {16000, std::nan(""), 0},
      {0, 71.0, 0},
      {-16000, 71.0, 0},
      {16000, HUGE_VAL, 2},  // no period to fit: the smallest size above 1
  };
  for (const Case &c : cases) {
    CheapTrickOption option;
    option.f0_floor = c.f0_floor;
    EXPECT_EQ(GetFFTSizeForCheapTrick(c.fs, &option), c.fft_size)
        << "fs " << c.fs << " floor " << c.f0_floor;
  }
}

TEST(CheapTrickOptionTest, DefaultsAndFloor) {
  const CheapTrickOption option = DefaultOption(44100);
  EXPECT_EQ(option.q1, -0.15);
  EXPECT_EQ(option.f0_floor, 71.0);
  EXPECT_EQ(option.fft_size, 2048);

  const double floor48k = GetF0FloorForCheapTrick(48000, 2048);
  EXPECT_EQ(floor48k, 3.0 * 48000 / (2048 - 3));
  EXPECT_GT(floor48k, 70.0);
  EXPECT_LT(floor48k, 71.0);
  EXPECT_EQ(GetF0FloorForCheapTrick(16000, 1024), 48000.0 / 1021.0);
}

// Unvoiced frames, F0 at or below the floor and NaN are all analysed with the
// 500 Hz window: alone in a call (so with the same random draws) their rows
// are identical to that of a 500 Hz frame, bit for bit.
TEST(CheapTrickTest, LowAndMissingF0UseThe500HzSubstitute) {
  const int fs = 16000;
  const CheapTrickOption option = DefaultOption(fs);
  const double floor = GetF0FloorForCheapTrick(fs, option.fft_size);
  const std::vector<double> x = kalvo_test::HarmonicSignal(
      fs, 0.3, [](double) { return 140.0; }, 30);
  const std::vector<double> reference = Analyse(x, fs, {500.0}, option, 0.15).row(0);

  const double substituted[] = {0.0, floor, 30.0, -100.0, std::nan("")};
  for (double f0 : substituted)
    EXPECT_EQ(Analyse(x, fs, {f0}, option, 0.15).row(0), reference) << "F0 " << f0;

  const double just_above = std::nextafter(floor, 1000.0);
  EXPECT_NE(Analyse(x, fs, {just_above}, option, 0.15).row(0), reference);
}

// The whole frame against a direct evaluation of its definition. The signal
// has power in every bin, so the FFT's rounding stays small next to every
// bin: the log envelopes agree to 1e-13 (measured); 1e-10 is allowed.
TEST(CheapTrickTest, FrameMatchesDirectComputation) {
  struct Case {
    int fs;
    double f0;
    double position;
    double q1;
  } cases[] = {{16000, 137.0, 0.1, -0.15}, {16000, 0.0, 0.003, -0.15}, {8000, 211.0, 0.2, -0.3}};
  for (const Case &c : cases) {
    std::vector<double> x = kalvo_test::HarmonicSignal(
        c.fs, 0.25, [](double) { return 137.0; }, 30);
    const std::vector<double> noise =
        kalvo_test::WhiteNoise(static_cast<int>(x.size()), kalvo_test::TestSeed(17), 0.1);
    for (size_t i = 0; i < x.size(); ++i) x[i] += noise[i];
    CheapTrickOption option = DefaultOption(c.fs);
    option.q1 = c.q1;
    const std::vector<double> envelope = Analyse(x, c.fs, {c.f0}, option, c.position).row(0);
    const std::vector<double> expected =
        DirectEnvelope(x, c.fs, c.f0 > 0.0 ? c.f0 : 500.0, c.position, option.fft_size, c.q1);
    for (int k = 0; k <= option.fft_size / 2; ++k)
      ASSERT_NEAR(std::log(envelope[k]), std::log(expected[k]), 1e-10)
          << "fs " << c.fs << " F0 " << c.f0 << " bin " << k;
  }
}

TEST(CheapTrickTest, ReproducibleAfterOtherRandomDraws) {
  const int fs = 16000;
  const CheapTrickOption option = DefaultOption(fs);
  const std::vector<double> x = kalvo_test::HarmonicSignal(
      fs, 0.5, [](double t) { return 120.0 + 40.0 * t; }, 40);
  const std::vector<double> f0 = {0.0, 120.0, 125.0, 131.5, 0.0};
  const Matrix first = Analyse(x, fs, f0, option, 0.2);
  for (int i = 0; i < 1000; ++i) randn();
  const Matrix second = Analyse(x, fs, f0, option, 0.2);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(first.row(i), second.row(i)) << "frame " << i;
  // The same frame later in a call has consumed other draws.
  EXPECT_NE(first.row(0), first.row(4));
}

TEST(CheapTrickTest, FloorChangeWithoutNewFFTSizeHasNoEffect) {
  const int fs = 16000;
  CheapTrickOption option = DefaultOption(fs);
  const std::vector<double> x = kalvo_test::WhiteNoise(8000, kalvo_test::TestSeed(7), 0.3);
  const std::vector<double> f0 = {90.0, 0.0, 60.0};
  const Matrix before = Analyse(x, fs, f0, option, 0.25);
  option.f0_floor = 40.0;
  const Matrix after = Analyse(x, fs, f0, option, 0.25);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(before.row(i), after.row(i)) << "frame " << i;
}

// A silent input leaves only the 1e-12 noise and the epsilon floor: finite,
// positive and tiny.
TEST(CheapTrickTest, SilenceGivesFinitePositiveEnvelope) {
  for (int fs : {16000, 48000}) {
    const CheapTrickOption option = DefaultOption(fs);
    const std::vector<double> x(fs / 2, 0.0);
    const Matrix envelope = Analyse(x, fs, {0.0, 100.0, 300.0}, option, 0.2);
    for (int i = 0; i < 3; ++i) {
      for (double v : envelope.row(i)) {
        ASSERT_TRUE(std::isfinite(v)) << "fs " << fs << " frame " << i;
        ASSERT_GT(v, 0.0) << "fs " << fs << " frame " << i;
        ASSERT_LT(v, 1e-12) << "fs " << fs << " frame " << i;
      }
    }
  }
}

// Frames before the start or after the end see the edge sample repeated: the
// same segment as a frame inside a constant signal of that value.
TEST(CheapTrickTest, PositionsOutsideTheSignalRepeatTheEdgeSample) {
  const int fs = 16000;
  const CheapTrickOption option = DefaultOption(fs);
  std::vector<double> x = kalvo_test::WhiteNoise(4000, kalvo_test::TestSeed(11), 0.5);
  x.front() = 0.25;
  x.back() = -0.4;
  const std::vector<double> first_value(4000, 0.25), last_value(4000, -0.4);
  const double inside = 0.125;

  const double before[] = {-0.5, -1e6, -std::numeric_limits<double>::infinity()};
  const std::vector<double> expected_before =
      Analyse(first_value, fs, {150.0}, option, inside).row(0);
  for (double t : before)
    EXPECT_EQ(Analyse(x, fs, {150.0}, option, t).row(0), expected_before) << "t " << t;

  const double after[] = {1.0, 1e12, std::numeric_limits<double>::infinity()};
  const std::vector<double> expected_after =
      Analyse(last_value, fs, {150.0}, option, inside).row(0);
  for (double t : after)
    EXPECT_EQ(Analyse(x, fs, {150.0}, option, t).row(0), expected_after) << "t " << t;
}

// Equal-amplitude harmonics have a flat envelope: the smoothing over 2 F0 / 3
// and the liftering keep it flat between the first harmonic and the last one
// (measured ripple about 0.07 dB; 0.3 dB allows for other phases).
TEST(CheapTrickTest, FlatHarmonicSpectrumGivesFlatEnvelope) {
  struct Case {
    int fs;
    double f0;
  } cases[] = {{16000, 125.0}, {16000, 233.0}, {48000, 100.0}};
  for (const Case &c : cases) {
    const int length = c.fs / 2;
    std::vector<double> x(length, 0.0);
    for (int h = 1; h * c.f0 < c.fs / 2; ++h)
      for (int n = 0; n < length; ++n)
        x[n] += 0.02 * std::cos(2.0 * kPi * h * c.f0 * n / c.fs + 0.37 * h * h);
    const CheapTrickOption option = DefaultOption(c.fs);
    const std::vector<double> envelope = Analyse(x, c.fs, {c.f0}, option, 0.25).row(0);
    const int n = option.fft_size;
    const double reference = 10.0 * std::log10(envelope[n / 4]);
    for (int k = static_cast<int>(c.f0 * n / c.fs) + 1; k * c.fs < (c.fs / 2 - 2 * c.f0) * n; ++k)
      ASSERT_NEAR(10.0 * std::log10(envelope[k]), reference, 0.3)
          << "fs " << c.fs << " F0 " << c.f0 << " bin " << k;
  }
}

// Harmonics weighted by three resonances: the envelope peaks at the
// resonance frequencies (to within half the harmonic spacing, the resolution
// the harmonics give) and follows the weights at the harmonics within 3 dB
// (narrow peaks lose up to 2 dB to the smoothing over 2 F0 / 3).
TEST(CheapTrickTest, EnvelopePeaksAtTheFormants) {
  const double formants[] = {600.0, 1400.0, 2600.0};
  auto weight = [&](double f) {
    const double bandwidth[] = {120.0, 160.0, 200.0}, gain_db[] = {0.0, -6.0, -12.0};
    double a = 0.0;
    for (int i = 0; i < 3; ++i) {
      const double d = (f - formants[i]) / bandwidth[i];
      a += std::pow(10.0, gain_db[i] / 20.0) / (1.0 + d * d);
    }
    return a;
  };
  struct Case {
    int fs;
    double f0;
  } cases[] = {{16000, 125.0}, {16000, 200.0}, {48000, 100.0}};
  for (const Case &c : cases) {
    const int length = c.fs / 2;
    std::vector<double> x(length, 0.0);
    for (int h = 1; h * c.f0 < c.fs / 2; ++h)
      for (int n = 0; n < length; ++n)
        x[n] += 0.05 * weight(h * c.f0) * std::cos(2.0 * kPi * h * c.f0 * n / c.fs + 0.3 * h * h);
    const CheapTrickOption option = DefaultOption(c.fs);
    const int n = option.fft_size;
    const std::vector<double> envelope = Analyse(x, c.fs, {c.f0}, option, 0.25).row(0);
    auto frequency = [&](int k) { return static_cast<double>(k) * c.fs / n; };

    std::vector<double> peaks;
    for (int k = static_cast<int>(c.f0 * n / c.fs) + 1; frequency(k) < 4000.0; ++k)
      if (envelope[k] > envelope[k - 1] && envelope[k] >= envelope[k + 1])
        peaks.push_back(frequency(k));
    ASSERT_EQ(peaks.size(), 3u) << "fs " << c.fs << " F0 " << c.f0;
    for (int i = 0; i < 3; ++i)
      EXPECT_NEAR(peaks[i], formants[i], c.f0 / 2) << "fs " << c.fs << " F0 " << c.f0;

    auto level_db = [&](double f) {  // envelope at f, linear between bins
      const double b = f * n / c.fs;
      const int k = static_cast<int>(b);
      return 10.0 * std::log10(envelope[k] + (b - k) * (envelope[k + 1] - envelope[k]));
    };
    double offset = 0.0;  // the level is arbitrary: compare after removing the mean difference
    int count = 0;
    for (int h = 2; h * c.f0 <= 3500.0; ++h, ++count)
      offset += level_db(h * c.f0) - 20.0 * std::log10(weight(h * c.f0));
    offset /= count;
    for (int h = 2; h * c.f0 <= 3500.0; ++h)
      EXPECT_NEAR(level_db(h * c.f0) - offset, 20.0 * std::log10(weight(h * c.f0)), 3.0)
          << "fs " << c.fs << " F0 " << c.f0 << " harmonic " << h;
  }
}

// F0 values so high that the fold-back below F0 would leave the spectrum are
// analysed as the highest F0 that keeps it inside.
TEST(CheapTrickTest, F0AboveTheLimitIsAnalysedAtTheLimit) {
  const int fs = 16000;
  const CheapTrickOption option = DefaultOption(fs);
  const std::vector<double> x = kalvo_test::WhiteNoise(4000, kalvo_test::TestSeed(3), 0.5);
  const double highest = HighestF0(fs, option.fft_size);
  const std::vector<double> expected = Analyse(x, fs, {highest}, option, 0.1).row(0);
  for (double v : expected) ASSERT_TRUE(std::isfinite(v) && v > 0.0);

  const double too_high[] = {std::nextafter(highest, 1e9), 7990.0, 8000.0, 1e6,
                             std::numeric_limits<double>::infinity()};
  for (double f0 : too_high)
    EXPECT_EQ(Analyse(x, fs, {f0}, option, 0.1).row(0), expected) << "F0 " << f0;
}

// Arguments the analysis cannot use leave every row untouched (run these
// under the sanitizer build: nothing is read or written out of bounds).
TEST(CheapTrickTest, UnsupportedArgumentsLeaveRowsUntouched) {
  const double kSentinel = -123.0;
  const int fs = 16000;
  const std::vector<double> x = kalvo_test::WhiteNoise(1600, kalvo_test::TestSeed(5), 0.5);
  const std::vector<double> times = {0.0, 0.05};
  const std::vector<double> f0 = {0.0, 150.0};
  struct Case {
    const char *name;
    int x_length;
    int fs;
    int fft_size;
    int f0_length;
  } cases[] = {
      {"fft_size below 3 + 3 fs / 500", 1600, fs, 64, 2},
      {"fft_size not a power of two", 1600, fs, 1000, 2},
      {"fft_size zero", 1600, fs, 0, 2},
      {"fft_size negative", 1600, fs, -1024, 2},
      {"empty signal", 0, fs, 1024, 2},
      {"negative signal length", -5, fs, 1024, 2},
      {"no sampling rate", 1600, 0, 1024, 2},
      {"no frames", 1600, fs, 1024, 0},
      {"negative frame count", 1600, fs, 1024, -3},
  };
  for (const Case &c : cases) {
    CheapTrickOption option = DefaultOption(fs);
    option.fft_size = c.fft_size;
    const int columns = c.fft_size > 0 ? c.fft_size / 2 + 1 : 1;
    Matrix envelope(2, columns, kSentinel);
    CheapTrick(x.data(), c.x_length, c.fs, times.data(), f0.data(), c.f0_length, &option,
               envelope.rows());
    for (int i = 0; i < 2; ++i)
      for (double v : envelope.row(i)) ASSERT_EQ(v, kSentinel) << c.name;
  }

  // The smallest supported size at 16 kHz holds the 500 Hz window of 97
  // samples; it is analysed.
  CheapTrickOption option = DefaultOption(fs);
  option.fft_size = 128;
  Matrix envelope(2, 65, kSentinel, 4);
  CheapTrick(x.data(), 1600, fs, times.data(), f0.data(), 2, &option, envelope.rows());
  for (int i = 0; i < 2; ++i) {
    for (int k = 0; k < 65; ++k)
      ASSERT_TRUE(envelope.row(i)[k] > 0.0 && std::isfinite(envelope.row(i)[k]));
    for (int k = 65; k < 69; ++k) ASSERT_EQ(envelope.row(i)[k], kSentinel);
  }
}

// Very low sampling rates with the default option: either the 500 Hz window
// fits the small fft_size and every row is finite and positive, or it does
// not and the rows stay untouched; nothing is touched out of bounds.
TEST(CheapTrickTest, VeryLowSamplingRates) {
  const double kSentinel = -1.0;
  struct Case {
    int fs;
    bool analysed;
  } cases[] = {{1, false}, {100, false}, {1000, true}, {2000, true}};
  for (const Case &c : cases) {
    const CheapTrickOption option = DefaultOption(c.fs);
    const std::vector<double> x = kalvo_test::WhiteNoise(c.fs + 1, kalvo_test::TestSeed(9), 0.5);
    const std::vector<double> f0 = {0.0, 60.0, 1e5}, times = {0.0, 0.5, 1.0};
    Matrix envelope(3, option.fft_size / 2 + 1, kSentinel);
    CheapTrick(x.data(), c.fs + 1, c.fs, times.data(), f0.data(), 3, &option, envelope.rows());
    for (int i = 0; i < 3; ++i)
      for (double v : envelope.row(i)) {
        if (c.analysed) {
          ASSERT_TRUE(std::isfinite(v) && v > 0.0) << "fs " << c.fs << " frame " << i;
        } else {
          ASSERT_EQ(v, kSentinel) << "fs " << c.fs << " frame " << i;
        }
      }
  }
}

}  // namespace
