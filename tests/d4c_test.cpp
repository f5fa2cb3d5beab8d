// Aperiodicity: unanalysed rows, band layout by sampling rate, the F0 floors
// and ceiling, voicing at low sampling rates, finite results on band-limited
// signals, reproducibility and the behaviour outside the supported arguments.
#include <gtest/gtest.h>
#include <kalvo/common.h>
#include <kalvo/d4c.h>
#include <kalvo/matlabfunctions.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "spectral_signals.h"
#include "test_support.h"

namespace {

using kalvo_test::Matrix;

const double kNotAnalysed = 0.999999999999;
const double kPi = 3.141592653589793;

Matrix Analyse(const std::vector<double> &x, int fs, const std::vector<double> &f0,
               const std::vector<double> &times, int fft_size, double threshold = 0.85) {
  D4COption option;
  InitializeD4COption(&option);
  option.threshold = threshold;
  Matrix aperiodicity(static_cast<int>(f0.size()), fft_size / 2 + 1);
  D4C(x.data(), static_cast<int>(x.size()), fs, times.data(), f0.data(),
      static_cast<int>(f0.size()), fft_size, &option, aperiodicity.rows());
  return aperiodicity;
}

// One frame per entry of f0, all at `position`.
Matrix AnalyseAt(const std::vector<double> &x, int fs, const std::vector<double> &f0,
                 double position, int fft_size, double threshold = 0.85) {
  return Analyse(x, fs, f0, std::vector<double>(f0.size(), position), fft_size, threshold);
}

bool IsNotAnalysed(const std::vector<double> &row) {
  for (double v : row)
    if (v != kNotAnalysed) return false;
  return true;
}

// A voiced test signal: harmonics of f0 with a gentle tilt plus a little
// noise, so that every band gets a value of its own.
std::vector<double> VoicedSignal(int fs, double f0, double seconds) {
  std::vector<double> x = kalvo_test::HarmonicSignal(
      fs, seconds, [f0](double) { return f0; }, 400, 0.5);
  const std::vector<double> noise =
      kalvo_test::WhiteNoise(static_cast<int>(x.size()), kalvo_test::TestSeed(21), 0.002);
  for (size_t i = 0; i < x.size(); ++i) x[i] += noise[i];
  return x;
}

// Second difference of the row in dB between bins k - 1, k, k + 1.
double Curvature(const std::vector<double> &row, int k) {
  return 20.0 * (std::log10(row[k - 1]) - 2.0 * std::log10(row[k]) + std::log10(row[k + 1]));
}

// Direct evaluation of one analysed frame from the definitions, with O(N^2)
// transforms and the random draws taken in the same order (the voicing
// segment first, then the two centroid segments and the power segment).
class DirectAnalysis {
 public:
  DirectAnalysis(const std::vector<double> &x, int fs) : x_(x), fs_(fs) {
    n_ = static_cast<int>(
        std::pow(2.0, 1.0 + static_cast<int>(std::log(4.0 * fs / 47.0 + 1) / 0.6931471805599453)));
    cosine_.resize(n_);
    for (int m = 0; m < n_; ++m) cosine_[m] = std::cos(2.0 * kPi * m / n_);
  }

  // Band values in dB of a frame at t with F0 f0, analysed whatever its
  // voicing.
  std::vector<double> Bands(double f0, double t) {
    randn_reseed();
    const double f0_voicing = std::max(f0, 40.0);
    for (int j = 0; j <= 2 * matlab_round(fs_ * 3.0 / f0_voicing * 0.5); ++j) randn();
    const double f = std::max(47.0, f0);

    std::vector<double> centroid = Centroid(f, t - 0.25 / f), later = Centroid(f, t + 0.25 / f);
    for (int k = 0; k <= n_ / 2; ++k) centroid[k] += later[k];
    DCCorrection(centroid.data(), f, fs_, n_, centroid.data());

    std::vector<double> re, im;
    Transform(Segment(1, f, t), &re, &im);
    std::vector<double> power(n_ / 2 + 1);
    for (int k = 0; k <= n_ / 2; ++k) power[k] = re[k] * re[k] + im[k] * im[k];
    DCCorrection(power.data(), f, fs_, n_, power.data());
    LinearSmoothing(power.data(), f, fs_, n_, power.data());

    std::vector<double> delay(n_ / 2 + 1), trend(n_ / 2 + 1);
    for (int k = 0; k <= n_ / 2; ++k) delay[k] = centroid[k] / power[k];
    LinearSmoothing(delay.data(), f / 2.0, fs_, n_, delay.data());
    LinearSmoothing(delay.data(), f, fs_, n_, trend.data());
    for (int k = 0; k <= n_ / 2; ++k) delay[k] -= trend[k];

    const int half = static_cast<int>(n_ * 3000.0 / fs_), length = 2 * half + 1;
    std::vector<double> window(length);
    NuttallWindow(length, window.data());
    const int excluded = matlab_round(8.0 * n_ / length);
    std::vector<double> bands;
    for (int band = 1; 3000.0 * band <= std::min(15000.0, fs_ / 2.0 - 3000.0); ++band) {
      const int centre = static_cast<int>(3000.0 * band * n_ / fs_);
      std::vector<double> slice(n_, 0.0);
      for (int j = 0; j < length; ++j) slice[j] = delay[centre - half + j] * window[j];
      Transform(slice, &re, &im);
      std::vector<double> q(n_ / 2 + 1);
      for (int k = 0; k <= n_ / 2; ++k) q[k] = re[k] * re[k] + im[k] * im[k];
      std::sort(q.begin(), q.end());
      double all = 0.0, kept = 0.0;
      for (int k = 0; k <= n_ / 2; ++k) {
        all += q[k];
        if (k == n_ / 2 - excluded - 1) kept = all;
      }
      bands.push_back(std::min(0.0, 10.0 * std::log10(kept / all) + (f - 100.0) / 50.0));
    }
    return bands;
  }

 private:
  // type 1 Hann, otherwise Blackman; four periods of f0 centred at t.
  std::vector<double> Segment(int type, double f0, double t) {
    const int h = matlab_round(fs_ * 4.0 / f0 * 0.5);
    const int origin = matlab_round(t * fs_ + 0.001);
    const int length = static_cast<int>(x_.size());
    std::vector<double> w(2 * h + 1), s(n_, 0.0);
    double sum_s = 0.0, sum_w = 0.0;
    for (int j = 0; j <= 2 * h; ++j) {
      const double a = 2.0 * (j - h) / 4.0 / fs_ * kPi * f0;
      w[j] =
          type == 1 ? 0.5 * std::cos(a) + 0.5 : 0.42 + 0.5 * std::cos(a) + 0.08 * std::cos(2.0 * a);
      s[j] = x_[std::min(length - 1, std::max(0, origin + j - h))] * w[j] + randn() * 1e-12;
      sum_s += s[j];
      sum_w += w[j];
    }
    for (int j = 0; j <= 2 * h; ++j) s[j] -= w[j] * (sum_s / sum_w);
    return s;
  }

  std::vector<double> Centroid(double f0, double t) {
    std::vector<double> s = Segment(2, f0, t);
    double energy = 0.0;
    for (double v : s) energy += v * v;
    for (double &v : s) v /= std::sqrt(energy);
    std::vector<double> re1, im1, re2, im2;
    Transform(s, &re1, &im1);
    for (int j = 0; j < n_; ++j) s[j] *= j + 1.0;
    Transform(s, &re2, &im2);
    std::vector<double> c(n_ / 2 + 1);
    for (int k = 0; k <= n_ / 2; ++k) c[k] = re1[k] * re2[k] + im1[k] * im2[k];
    return c;
  }

  // Forward DFT bins 0..N/2, skipping the zero samples.
  void Transform(const std::vector<double> &s, std::vector<double> *re, std::vector<double> *im) {
    int last = n_ - 1;
    while (last > 0 && s[last] == 0.0) --last;
    re->assign(n_ / 2 + 1, 0.0);
    im->assign(n_ / 2 + 1, 0.0);
    for (int k = 0; k <= n_ / 2; ++k) {
      double r = 0.0, i = 0.0;
      for (int j = 0; j <= last; ++j) {
        const long long m = static_cast<long long>(j) * k % n_;
        r += s[j] * cosine_[m];
        i -= s[j] * cosine_[(m + 3LL * n_ / 4) % n_];  // sin(2 pi m / N)
      }
      (*re)[k] = r;
      (*im)[k] = i;
    }
  }

  const std::vector<double> &x_;
  int fs_;
  int n_;
  std::vector<double> cosine_;
};

TEST(D4COptionTest, DefaultThreshold) {
  D4COption option;
  option.threshold = 0.0;
  InitializeD4COption(&option);
  EXPECT_EQ(option.threshold, 0.85);
}

// The band values of analysed frames against the direct evaluation; they sit
// in the row at the bins of the band centres. The signal has power in every
// bin, so the FFT's rounding stays small next to every bin: the values agree
// to 1e-13 dB (measured); 1e-9 dB is allowed.
TEST(D4CTest, BandsMatchDirectComputation) {
  struct Case {
    int fs;
    int fft_size;
    double f0;
    double position;
  } cases[] = {{16000, 1024, 143.0, 0.1}, {16000, 1024, 30.0, 0.004}, {48000, 2048, 260.0, 0.12}};
  for (const Case &c : cases) {
    const std::vector<double> x = VoicedSignal(c.fs, 143.0, 0.2);
    std::vector<double> noisy = x;
    const std::vector<double> noise =
        kalvo_test::WhiteNoise(static_cast<int>(x.size()), kalvo_test::TestSeed(41), 0.05);
    for (size_t i = 0; i < x.size(); ++i) noisy[i] += noise[i];
    const std::vector<double> row =
        AnalyseAt(noisy, c.fs, {c.f0}, c.position, c.fft_size, 0.0).row(0);
    const std::vector<double> expected = DirectAnalysis(noisy, c.fs).Bands(c.f0, c.position);
    ASSERT_FALSE(expected.empty());
    for (size_t band = 0; band < expected.size(); ++band) {
      const double value = 20.0 * std::log10(row[3000 * (band + 1) * c.fft_size / c.fs]);
      EXPECT_NEAR(value, expected[band], 1e-9)
          << "fs " << c.fs << " F0 " << c.f0 << " band " << band + 1;
    }
  }
}

TEST(D4CTest, UnvoicedContourGivesUnanalysedRows) {
  const int fs = 16000;
  const std::vector<double> x = VoicedSignal(fs, 150.0, 0.3);
  const Matrix aperiodicity =
      Analyse(x, fs, std::vector<double>(7, 0.0), kalvo_test::FrameTimes(7, 0.005), 1024);
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(IsNotAnalysed(aperiodicity.row(i))) << "frame " << i;

  // A NaN F0 counts as unvoiced too.
  EXPECT_TRUE(IsNotAnalysed(AnalyseAt(x, fs, {std::nan("")}, 0.1, 1024).row(0)));
}

// Analysed rows run linearly in dB from -60 dB at 0 Hz through one value per
// 3000 Hz band to just below 0 dB at fs / 2: kinks at the band centres and
// nowhere else. The number of bands is trunc(min(15000, fs / 2 - 3000) / 3000).
TEST(D4CTest, BandsFollowTheSamplingRate) {
  struct Case {
    int fs;
    int fft_size;
    int bands;
  } cases[] = {
      {8000, 512, 0},   {11025, 512, 0},  {12000, 1024, 1}, {16000, 1024, 1},
      {22050, 1024, 2}, {24000, 1024, 3}, {32000, 2048, 4}, {36000, 2048, 5},
      {44100, 2048, 5}, {48000, 2048, 5}, {96000, 4096, 5},
  };
  for (const Case &c : cases) {
    const std::vector<double> x = VoicedSignal(c.fs, 180.0, 0.2);
    const std::vector<double> row = AnalyseAt(x, c.fs, {180.0}, 0.1, c.fft_size).row(0);
    const std::string where = "fs " + std::to_string(c.fs);
    ASSERT_FALSE(IsNotAnalysed(row)) << where;
    EXPECT_DOUBLE_EQ(row[0], 0.001) << where;
    EXPECT_DOUBLE_EQ(row[c.fft_size / 2], std::pow(10.0, -1e-12 / 20.0)) << where;

    std::vector<double> knots;
    for (int j = 1; j <= c.bands; ++j) knots.push_back(3000.0 * j);
    auto frequency = [&](int k) { return static_cast<double>(k) * c.fs / c.fft_size; };
    int kinks = 0;
    for (int k = 1; k < c.fft_size / 2; ++k) {
      bool straddles = false;  // bins k - 1 and k + 1 lie on different segments
      for (double knot : knots)
        straddles = straddles || (frequency(k - 1) < knot && knot < frequency(k + 1));
      const double curvature = std::fabs(Curvature(row, k));
      if (straddles) {
        EXPECT_GT(curvature, 1e-6) << where << " bin " << k;
        kinks += curvature > 1e-6;
      } else {
        ASSERT_LT(curvature, 1e-9) << where << " bin " << k;
      }
    }
    EXPECT_GE(kinks, c.bands) << where;
  }
}

// Below 12 kHz there is no band: every analysed row is the same ramp from
// -60 dB at 0 Hz to -1e-12 dB at fs / 2, whatever the signal.
TEST(D4CTest, NoBandsBelow12kHzGiveTheFixedRamp) {
  for (int fs : {8000, 11025}) {
    const int fft_size = 512;
    const std::vector<double> x = VoicedSignal(fs, 120.0, 0.3);
    const Matrix aperiodicity = AnalyseAt(x, fs, {120.0, 240.0}, 0.15, fft_size);
    for (int k = 0; k <= fft_size / 2; ++k) {
      const double s = (static_cast<double>(k) * fs / fft_size) / (fs / 2.0);
      const double expected = std::pow(10.0, ((-1e-12 + 60.0) * s - 60.0) / 20.0);
      ASSERT_NEAR(aperiodicity.row(0)[k], expected, 1e-14) << "fs " << fs << " bin " << k;
      ASSERT_EQ(aperiodicity.row(1)[k], aperiodicity.row(0)[k]) << "fs " << fs << " bin " << k;
    }
  }
}

// The voicing check compares the power between 100 and 4000 Hz with the power
// between 100 and 7900 Hz. Below 15.8 kHz the upper limit lies above the
// Nyquist frequency and bins above it count as zero power: at 8 kHz the two
// sums hold the same total, so every voiced frame passes, even white noise;
// at 11.025 kHz white noise (about 3900 / 5400 of its power below 4000 Hz)
// fails while a low-pass voiced signal passes.
TEST(D4CTest, VoicingCheckAtLowSamplingRates) {
  const std::vector<double> noise_8k = kalvo_test::WhiteNoise(4000, kalvo_test::TestSeed(8), 0.5);
  EXPECT_FALSE(IsNotAnalysed(AnalyseAt(noise_8k, 8000, {150.0}, 0.25, 512).row(0)));

  const std::vector<double> noise_11k = kalvo_test::WhiteNoise(5512, kalvo_test::TestSeed(11), 0.5);
  EXPECT_TRUE(IsNotAnalysed(AnalyseAt(noise_11k, 11025, {150.0}, 0.25, 512).row(0)));
  const std::vector<double> voiced_11k = kalvo_test::HarmonicSignal(
      11025, 0.5, [](double) { return 150.0; }, 20);
  EXPECT_FALSE(IsNotAnalysed(AnalyseAt(voiced_11k, 11025, {150.0}, 0.25, 512).row(0)));
}

// A tone well below 4 kHz passes the voicing check, one above it fails.
TEST(D4CTest, VoicingCheckRejectsHighFrequencyEnergy) {
  const int fs = 16000;
  std::vector<double> low(8000), high(8000);
  for (int n = 0; n < 8000; ++n) {
    low[n] = 0.5 * std::sin(2.0 * kPi * 1000.0 * n / fs);
    high[n] = 0.5 * std::sin(2.0 * kPi * 6000.0 * n / fs);
  }
  EXPECT_FALSE(IsNotAnalysed(AnalyseAt(low, fs, {200.0}, 0.25, 1024).row(0)));
  EXPECT_TRUE(IsNotAnalysed(AnalyseAt(high, fs, {200.0}, 0.25, 1024).row(0)));
}

// A voiced harmonic signal is nearly periodic up to the top band (below
// 0.05, about -26 dB); white noise analysed without the voicing check
// (threshold 0) is nearly aperiodic in every band (about -2.5 dB on average,
// each frame above -6 dB), and fails the voicing check with the default
// threshold.
TEST(D4CTest, HarmonicSignalIsPeriodicAndNoiseAperiodic) {
  struct Case {
    int fs;
    int fft_size;
    int bands;
  } cases[] = {{16000, 1024, 1}, {48000, 2048, 5}};
  for (const Case &c : cases) {
    const int frames = 20;
    const std::vector<double> times = kalvo_test::FrameTimes(frames, 0.01);
    const std::vector<double> f0(frames, 140.0);
    auto band_bin = [&](int band) { return 3000 * band * c.fft_size / c.fs; };

    const std::vector<double> voiced = kalvo_test::HarmonicSignal(
        c.fs, 0.3, [](double) { return 140.0; }, 400);
    const Matrix periodic = Analyse(voiced, c.fs, f0, times, c.fft_size);
    const std::vector<double> noise =
        kalvo_test::WhiteNoise(c.fs * 3 / 10, kalvo_test::TestSeed(31), 0.5);
    const Matrix aperiodic = Analyse(noise, c.fs, f0, times, c.fft_size, 0.0);
    const Matrix rejected = Analyse(noise, c.fs, f0, times, c.fft_size);
    std::vector<double> noise_mean(c.bands + 1, 0.0);
    for (int i = 2; i < frames; ++i) {
      ASSERT_FALSE(IsNotAnalysed(periodic.row(i))) << "fs " << c.fs << " frame " << i;
      for (int k = 0; k <= band_bin(c.bands); ++k)
        ASSERT_LT(periodic.row(i)[k], 0.05) << "fs " << c.fs << " frame " << i << " bin " << k;
      for (int band = 1; band <= c.bands; ++band) {
        const double v = aperiodic.row(i)[band_bin(band)];
        EXPECT_GT(v, 0.5) << "fs " << c.fs << " frame " << i << " band " << band;
        noise_mean[band] += v / (frames - 2);
      }
      ASSERT_TRUE(IsNotAnalysed(rejected.row(i))) << "fs " << c.fs << " frame " << i;
    }
    for (int band = 1; band <= c.bands; ++band)
      EXPECT_GT(noise_mean[band], 0.7) << "fs " << c.fs << " band " << band;
  }
}

// The analysis floors F0 at 47 Hz and the voicing check at 40 Hz: every F0
// up to 40 Hz (and negative ones) gives the same row, bit for bit.
TEST(D4CTest, LowF0IsFlooredAt47Hz) {
  const int fs = 16000;
  const std::vector<double> x = VoicedSignal(fs, 45.0, 0.4);
  const std::vector<double> reference = AnalyseAt(x, fs, {40.0}, 0.2, 1024, 0.0).row(0);
  ASSERT_FALSE(IsNotAnalysed(reference));
  for (double f0 : {1e-3, 20.0, 39.999, -80.0})
    EXPECT_EQ(AnalyseAt(x, fs, {f0}, 0.2, 1024, 0.0).row(0), reference) << "F0 " << f0;
}

// F0 values so high that the fold-back below F0 would leave the spectrum are
// analysed at the highest F0 that keeps it inside; the rows stay finite.
TEST(D4CTest, F0AboveTheLimitIsAnalysedAtTheLimit) {
  for (int fs : {16000, 48000}) {
    const std::vector<double> x = VoicedSignal(fs, 200.0, 0.2);
    const std::vector<double> f0 = {0.49 * fs, 0.5 * fs, 1e6, 1e7,
                                    std::numeric_limits<double>::infinity()};
    const Matrix aperiodicity = AnalyseAt(x, fs, f0, 0.1, 2048, 0.0);
    for (int i = 0; i < 5; ++i)
      for (double v : aperiodicity.row(i))
        ASSERT_TRUE(std::isfinite(v) && v > 0.0 && v <= 1.0) << "fs " << fs << " frame " << i;
    // Above 3 fs the voicing window is one sample long, so these frames have
    // the same draws and the same analysis.
    const Matrix alone_1e6 = AnalyseAt(x, fs, {1e6}, 0.1, 2048, 0.0);
    const Matrix alone_inf =
        AnalyseAt(x, fs, {std::numeric_limits<double>::infinity()}, 0.1, 2048, 0.0);
    EXPECT_EQ(alone_1e6.row(0), alone_inf.row(0)) << "fs " << fs;
  }
}

// Signals whose high-frequency power is numerically negligible next to the
// low-frequency power make the smoothed power exactly zero there; the group
// delay cannot be computed and the bands it reaches get 0 dB. No value is
// NaN or infinite.
TEST(D4CTest, BandLimitedSignalsGiveFiniteAperiodicity) {
  struct Case {
    const char *name;
    int fs;
    double f0;
    std::vector<double> x;
    bool loses_power;  // the smoothed power is known to vanish in the first band
  };
  std::vector<Case> cases;
  for (int fs : {16000, 48000}) {
    cases.push_back({"five harmonics of 100 Hz", fs, 100.0,
                     kalvo_test::HarmonicSignal(
                         fs, 0.4, [](double) { return 100.0; }, 5, 0.9),
                     true});
    // Below 100 Hz the F0 adjustment lowers computed bands; a band that
    // cannot be computed still gets 0 dB.
    cases.push_back({"one harmonic of 80 Hz", fs, 80.0,
                     kalvo_test::HarmonicSignal(
                         fs, 0.4, [](double) { return 80.0; }, 1, 0.9),
                     true});
    const std::vector<double> noise =
        kalvo_test::WhiteNoise(fs == 16000 ? 8192 : 16384, kalvo_test::TestSeed(2), 0.5);
    cases.push_back({"noise zero above 2 kHz", fs, 150.0,
                     kalvo_test::BrickWallLowPass(noise, fs, 2000.0), false});
  }
  cases.push_back({"silence", 16000, 150.0, std::vector<double>(4000, 0.0), false});

  for (const Case &c : cases) {
    const int fft_size = c.fs == 16000 ? 1024 : 2048;
    const int frames = 30;
    const std::vector<double> f0(frames, c.f0);
    const std::vector<double> times = kalvo_test::FrameTimes(frames, 0.005);
    const Matrix aperiodicity = Analyse(c.x, c.fs, f0, times, fft_size, 0.0);
    int full_bands = 0;
    for (int i = 0; i < frames; ++i) {
      for (int k = 0; k <= fft_size / 2; ++k) {
        const double v = aperiodicity.row(i)[k];
        ASSERT_TRUE(std::isfinite(v) && v > 0.0 && v <= 1.0)
            << c.name << " fs " << c.fs << " frame " << i << " bin " << k << " value " << v;
      }
      // 3000 Hz falls on a bin: 0 dB there is exactly 1.
      full_bands += aperiodicity.row(i)[3000 * fft_size / c.fs] == 1.0;
    }
    if (c.loses_power) {
      EXPECT_GT(full_bands, 0) << c.name << " fs " << c.fs;
    }
  }
}

TEST(D4CTest, ReproducibleAfterOtherRandomDraws) {
  const int fs = 16000;
  const std::vector<double> x = VoicedSignal(fs, 130.0, 0.3);
  const std::vector<double> f0 = {130.0, 0.0, 131.0, 129.0, 130.0};
  const std::vector<double> times = kalvo_test::FrameTimes(5, 0.02);
  const Matrix first = Analyse(x, fs, f0, times, 1024);
  for (int i = 0; i < 777; ++i) randn();
  const Matrix second = Analyse(x, fs, f0, times, 1024);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(first.row(i), second.row(i)) << "frame " << i;
}

// Frames before the start or after the end see the edge sample repeated: the
// same segments as a frame inside a constant signal of that value.
TEST(D4CTest, PositionsOutsideTheSignalRepeatTheEdgeSample) {
  const int fs = 16000;
  std::vector<double> x = kalvo_test::WhiteNoise(4000, kalvo_test::TestSeed(13), 0.5);
  x.front() = 0.3;
  x.back() = -0.2;
  const std::vector<double> first_value(4000, 0.3), last_value(4000, -0.2);
  const std::vector<double> expected_before =
      AnalyseAt(first_value, fs, {150.0}, 0.125, 1024, 0.0).row(0);
  const std::vector<double> expected_after =
      AnalyseAt(last_value, fs, {150.0}, 0.125, 1024, 0.0).row(0);
  ASSERT_FALSE(IsNotAnalysed(expected_before));
  for (double t : {-1.0, -1e9, -std::numeric_limits<double>::infinity()})
    EXPECT_EQ(AnalyseAt(x, fs, {150.0}, t, 1024, 0.0).row(0), expected_before) << "t " << t;
  for (double t : {2.0, 1e15, std::numeric_limits<double>::infinity()})
    EXPECT_EQ(AnalyseAt(x, fs, {150.0}, t, 1024, 0.0).row(0), expected_after) << "t " << t;
}

// The row length follows fft_size, not the internal transform length.
TEST(D4CTest, RowLengthFollowsFFTSize) {
  const double kSentinel = -7.0;
  const int fs = 44100;
  const std::vector<double> x = VoicedSignal(fs, 160.0, 0.2);
  for (int fft_size : {1024, 1023, 2}) {
    const int columns = fft_size / 2 + 1;
    Matrix aperiodicity(2, columns, kSentinel, 8);
    const std::vector<double> f0 = {160.0, 0.0}, times = {0.1, 0.1};
    D4COption option;
    InitializeD4COption(&option);
    D4C(x.data(), static_cast<int>(x.size()), fs, times.data(), f0.data(), 2, fft_size, &option,
        aperiodicity.rows());
    for (int i = 0; i < 2; ++i) {
      for (int k = 0; k < columns; ++k) ASSERT_NE(aperiodicity.row(i)[k], kSentinel) << fft_size;
      for (int k = columns; k < columns + 8; ++k)
        ASSERT_EQ(aperiodicity.row(i)[k], kSentinel) << fft_size;
    }
    EXPECT_DOUBLE_EQ(aperiodicity.row(0)[0], 0.001) << fft_size;
    EXPECT_TRUE(IsNotAnalysed(
        std::vector<double>(aperiodicity.row(1).begin(), aperiodicity.row(1).begin() + columns)));
  }
}

// Arguments outside the supported range: no frames or no row length leave the
// rows untouched; no signal or no sampling rate analyse no frame (run these
// under the sanitizer build: nothing is read or written out of bounds).
TEST(D4CTest, UnsupportedArguments) {
  const double kSentinel = -5.0;
  const std::vector<double> x = VoicedSignal(16000, 150.0, 0.1);
  const std::vector<double> f0 = {150.0, 150.0}, times = {0.0, 0.05};
  struct Case {
    const char *name;
    int x_length;
    int fs;
    int fft_size;
    int f0_length;
    bool untouched;
  } cases[] = {
      {"no frames", 1600, 16000, 1024, 0, true},
      {"negative frame count", 1600, 16000, 1024, -2, true},
      {"fft_size zero", 1600, 16000, 0, 2, true},
      {"fft_size negative", 1600, 16000, -8, 2, true},
      {"empty signal", 0, 16000, 1024, 2, false},
      {"negative signal length", -1, 16000, 1024, 2, false},
      {"no sampling rate", 1600, 0, 1024, 2, false},
      {"negative sampling rate", 1600, -16000, 1024, 2, false},
  };
  for (const Case &c : cases) {
    const int columns = c.fft_size > 0 ? c.fft_size / 2 + 1 : 1;
    Matrix aperiodicity(2, columns, kSentinel);
    D4COption option;
    InitializeD4COption(&option);
    D4C(x.data(), c.x_length, c.fs, times.data(), f0.data(), c.f0_length, c.fft_size, &option,
        aperiodicity.rows());
    for (int i = 0; i < 2; ++i)
      for (double v : aperiodicity.row(i))
        ASSERT_EQ(v, c.untouched ? kSentinel : kNotAnalysed) << c.name;
  }
}

// Very low sampling rates have no band, so analysed rows are the fixed ramp;
// nothing is touched out of bounds although the voicing limits lie far above
// the Nyquist frequency.
TEST(D4CTest, VeryLowSamplingRates) {
  for (int fs : {1, 100, 1000, 4000}) {
    const std::vector<double> x = kalvo_test::WhiteNoise(fs + 1, kalvo_test::TestSeed(19), 0.5);
    const std::vector<double> f0 = {150.0, 30.0, 1e5}, times = {0.0, 0.5, 1.0};
    const Matrix aperiodicity = Analyse(x, fs, f0, times, 64, 0.0);
    for (int i = 0; i < 3; ++i)
      for (double v : aperiodicity.row(i))
        ASSERT_TRUE(std::isfinite(v) && v > 0.0 && v <= 1.0) << "fs " << fs << " frame " << i;
  }
}

}  // namespace
