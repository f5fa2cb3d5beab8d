// Private steps of the aperiodicity estimator: transform lengths, the voicing
// ratio, the strict threshold, and the bands whose group delay cannot be
// computed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "d4c.cpp"

namespace {

// KALVO_TEST_SEED from the environment, else the default.
uint32_t TestSeed(uint32_t default_seed) {
  const char *text = std::getenv("KALVO_TEST_SEED");
  return text != nullptr && *text != '\0' ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10))
                                          : default_seed;
}

std::vector<double> Noise(int length, uint32_t seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> uniform(-0.5, 0.5);
  std::vector<double> x(length);
  for (double &v : x) v = uniform(generator);
  return x;
}

std::vector<double> Harmonics(int fs, int length, double f0, double highest_frequency,
                              double amplitude) {
  std::vector<double> x(length, 0.0);
  for (int h = 1; h * f0 <= highest_frequency; ++h)
    for (int n = 0; n < length; ++n)
      x[n] += amplitude / h * std::sin(2.0 * kPi * h * f0 * n / fs + 0.2 * h);
  return x;
}

double Ratio(const std::vector<double> &x, int fs, double f0, double t) {
  double ratio = 0.0;
  randn_reseed();  // as D4C does before the voicing check
  kalvo_internal::RandnStream random;
  VoicingScratch scratch(fs);
  D4CLoveTrain(x.data(), fs, static_cast<int>(x.size()), &f0, 1, &t, &random, &ratio, &scratch);
  return ratio;
}

TEST(D4CInternalTest, TransformLengths) {
  struct Case {
    int fs;
    int analysis;
    int voicing;
  } cases[] = {{8000, 1024, 1024},  {11025, 1024, 1024}, {16000, 2048, 2048},
               {44100, 4096, 4096}, {48000, 4096, 4096}, {96000, 8192, 8192}};
  for (const Case &c : cases) {
    EXPECT_EQ(GetTransformLength(4.0 * c.fs / kFloorF0), c.analysis) << "fs " << c.fs;
    EXPECT_EQ(GetTransformLength(3.0 * c.fs / kFloorF0LoveTrain), c.voicing) << "fs " << c.fs;
  }
}

// The sorts of the band powers give exactly the order of a comparison sort,
// on values spread over many binades, with zeros, subnormals, repeats and
// values sharing their upper bytes, and on values like those of speech
// spectra (log-uniform over some 40 binades), where the bucket sort does the
// work. Each sort is checked on its own, and so is their combination.
TEST(D4CInternalTest, SortsMatchComparisonSort) {
  const uint32_t seed = TestSeed(20240917);
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::uniform_int_distribution<int> exponent(-1070, 300);
  for (int n : {1, 2, 3, 1025, 2049}) {
    for (int pattern = 0; pattern < 6; ++pattern) {
      std::vector<double> values(n);
      for (double &v : values) {
        switch (pattern) {
          case 0:
            v = std::ldexp(uniform(generator), exponent(generator));
            break;
          case 1:
            v = uniform(generator) < 0.3
                    ? 0.0
                    : std::ldexp(1.0 + uniform(generator), -1074 + 40 * (generator() % 3));
            break;
          case 2:
            v = 1.0 + std::ldexp(static_cast<double>(generator() % 16), -52);
            break;
          case 3:
            v = std::exp2(10.0 + 40.0 * uniform(generator));
            break;
          case 4:
            v = uniform(generator) < 0.01 ? 0.0 : std::exp2(40.0 * uniform(generator));
            break;
          default:
            v = static_cast<double>(generator() % 5);
            break;
        }
      }
      std::vector<double> expected = values;
      std::sort(expected.begin(), expected.end());
      const std::string where = "n " + std::to_string(n) + " pattern " + std::to_string(pattern) +
                                " seed " + std::to_string(seed);
      std::vector<uint64_t> keys(n), scratch(n);
      std::vector<int> counts(3 * n);
      std::vector<double> radix = values, spare(n);
      RadixSortNonNegative(radix.data(), n, keys.data(), scratch.data());
      ASSERT_EQ(radix, expected) << where;
      // The patterns and their extremes, as the caller of the pattern sorts
      // finds them.
      uint64_t lowest = ~static_cast<uint64_t>(0), highest = 0;
      auto load_patterns = [&] {
        for (int i = 0; i < n; ++i) {
          std::memcpy(&keys[i], &values[i], sizeof keys[i]);
          if (keys[i] != 0 && keys[i] < lowest) lowest = keys[i];
          if (keys[i] > highest) highest = keys[i];
        }
      };
      auto as_values = [n](const uint64_t *patterns) {
        std::vector<double> v(n);
        for (int i = 0; i < n; ++i) std::memcpy(&v[i], &patterns[i], sizeof v[i]);
        return v;
      };
      load_patterns();
      if (n >= 2 && highest != 0) {
        if (BucketSortKeys(keys.data(), n, lowest, highest, scratch.data(), counts.data())) {
          ASSERT_EQ(as_values(scratch.data()), expected) << where;
        } else {
          // Speech-like spectra are the case the bucket sort is for.
          EXPECT_NE(pattern, 3) << where;
        }
      }
      load_patterns();
      ASSERT_EQ(as_values(SortPatterns(keys.data(), n, lowest, highest, scratch.data(),
                                       counts.data(), spare.data())),
                expected)
          << where;
    }
  }
}

// The windows are evaluated on one half and mirrored, the Blackman window
// reads cos(2a) from its own table of cos(a) where it can, and a window may
// take its table from another window of the same F0, ratio and length; all
// of that is the same as evaluating the formulas at every offset, bit for
// bit, over the F0 range at the usual sampling rates.
TEST(D4CInternalTest, MirroredWindowsEqualTheFormulas) {
  for (int fs : {8000, 11025, 16000, 22050, 44100, 48000, 96000}) {
    for (double f0 = 40.0; f0 < 1000.0; f0 *= 1.0173) {
      for (int type : {kHanning, kBlackman}) {
        for (double ratio : {3.0, 4.0}) {
          const int h = matlab_round(fs * ratio / f0 * 0.5);
          const int length = 2 * h + 1;
          Window window(length), other(length);
          std::vector<int> index(length);
          SetParametersForGetWindowedWaveform(h, 100, 0.0, fs, f0, type, ratio, &window,
                                              index.data());
          // The other type, taking the cosines of the first window.
          other.share = &window;
          const int other_type = type == kHanning ? kBlackman : kHanning;
          SetParametersForGetWindowedWaveform(h, 100, 0.0, fs, f0, other_type, ratio, &other,
                                              index.data());
          for (const Window *w : {&window, &other}) {
            std::vector<double> expected(length);
            double sum = 0.0;
            for (int i = 0; i < length; ++i) {
              const double a = 2.0 * (i - h) / ratio / fs * kPi * f0;
              expected[i] = w->type == kHanning ? 0.5 * std::cos(a) + 0.5
                                                : 0.42 + 0.5 * std::cos(a) + 0.08 * std::cos(a * 2);
              sum += expected[i];
            }
            ASSERT_EQ(std::vector<double>(w->weight.begin(), w->weight.begin() + length), expected)
                << "fs " << fs << " F0 " << f0 << " type " << w->type << " ratio " << ratio
                << (w == &other ? " (shared cosines)" : "");
            // The weight sum is taken beside the first segment cut with the
            // window.
            ASSERT_FALSE(w->weight_sum_ready);
            const std::vector<double> signal(100, 0.25), noise(length, 0.0);
            std::vector<double> segment(length);
            double weight_sum = -1.0;
            kalvo_internal::WindowSegmentWithNoise(signal.data(), -1, index.data(),
                                                   w->weight.data(), noise.data(), length,
                                                   segment.data(), &weight_sum);
            ASSERT_EQ(weight_sum, sum) << "fs " << fs << " F0 " << f0;
          }
        }
      }
    }
  }
}

// The voicing ratio against the powers of a direct DFT of the same segment:
// bins b0 + 1 .. b1 over bins b0 + 1 .. min(b2, M / 2). At 8 kHz the 4000 Hz
// boundary is the Nyquist bin itself, so the ratio is exactly 1 whatever the
// signal.
TEST(D4CInternalTest, VoicingRatio) {
  for (int fs : {8000, 11025, 16000, 44100}) {
    const std::vector<double> x = Noise(fs / 2, 5);
    const double f0 = 130.0, t = 0.2;
    const double ratio = Ratio(x, fs, f0, t);
    if (fs == 8000) {
      EXPECT_EQ(ratio, 1.0);
      continue;
    }

    const int m = GetTransformLength(3.0 * fs / kFloorF0LoveTrain);
    const int b0 = static_cast<int>(std::ceil(100.0 * m / fs));
    const int b1 = static_cast<int>(std::ceil(4000.0 * m / fs));
    const int b2 = std::min(m / 2, static_cast<int>(std::ceil(7900.0 * m / fs)));
    randn_reseed();
    Window window(m);
    std::vector<int> index(m);
    std::vector<double> segment(m, 0.0);
    kalvo_internal::RandnStream random;
    const int h = GetWindowedWaveform(x.data(), static_cast<int>(x.size()), fs, f0, t, kBlackman,
                                      3.0, &window, index.data(), &random, segment.data());
    double low = 0.0, all = 0.0;
    for (int k = b0 + 1; k <= b2; ++k) {
      double re = 0.0, im = 0.0;
      for (int j = 0; j <= 2 * h; ++j) {
        re += segment[j] * std::cos(2.0 * kPi * j * k / m);
        im -= segment[j] * std::sin(2.0 * kPi * j * k / m);
      }
      all += re * re + im * im;
      if (k <= b1) low += re * re + im * im;
    }
    EXPECT_NEAR(ratio, low / all, 1e-12) << "fs " << fs;
  }
}

// A frame whose voicing ratio equals the threshold exactly is not analysed;
// one just below it is.
TEST(D4CInternalTest, ThresholdIsStrict) {
  const int fs = 16000;
  const std::vector<double> x = Harmonics(fs, 4000, 150.0, 6000.0, 0.2);
  const double f0 = 150.0, t = 0.1;
  const double ratio = Ratio(x, fs, f0, t);
  ASSERT_GT(ratio, 0.0);
  ASSERT_LT(ratio, 1.0);

  std::vector<double> row(513);
  double *rows[] = {row.data()};
  D4COption option;
  option.threshold = ratio;
  D4C(x.data(), 4000, fs, &t, &f0, 1, 1024, &option, rows);
  for (double v : row) ASSERT_EQ(v, kNotAnalysed);
  option.threshold = std::nextafter(ratio, 0.0);
  D4C(x.data(), 4000, fs, &t, &f0, 1, 1024, &option, rows);
  EXPECT_EQ(row[0], std::pow(10.0, -3.0));
}

// The group delay and band values as the method defines them, with no guard:
// NaN where the smoothed power is zero, and NaN or infinite band values.
std::vector<double> UnguardedBands(const std::vector<double> &static_centroid,
                                   const std::vector<double> &power, int fs, double f0, int n,
                                   int bands) {
  std::vector<double> delay(n / 2 + 1), trend(n / 2 + 1);
  for (int k = 0; k <= n / 2; ++k) delay[k] = static_centroid[k] / power[k];
  LinearSmoothing(delay.data(), f0 / 2.0, fs, n, delay.data());
  LinearSmoothing(delay.data(), f0, fs, n, trend.data());
  for (int k = 0; k <= n / 2; ++k) delay[k] -= trend[k];

  const int half = static_cast<int>(n * kBandWidth / fs), length = 2 * half + 1;
  std::vector<double> window(length);
  NuttallWindow(length, window.data());
  const int excluded = matlab_round(8.0 * n / length);
  ForwardRealFFT forward;
  InitializeForwardRealFFT(n, &forward);
  std::vector<double> values;
  for (int band = 1; band <= bands; ++band) {
    const int centre = static_cast<int>(kBandWidth * band * n / fs);
    for (int j = 0; j < n; ++j)
      forward.waveform[j] = j < length ? delay[centre - half + j] * window[j] : 0.0;
    fft_execute(forward.plan);
    std::vector<double> q(n / 2 + 1);
    bool has_nan = false;
    for (int k = 0; k <= n / 2; ++k) {
      q[k] = forward.spectrum[k][0] * forward.spectrum[k][0] +
             forward.spectrum[k][1] * forward.spectrum[k][1];
      has_nan = has_nan || std::isnan(q[k]);
    }
    if (has_nan) {  // sorting would be undefined; the value is NaN in any order
      values.push_back(std::nan(""));
      continue;
    }
    std::sort(q.begin(), q.end());
    for (int k = 1; k <= n / 2; ++k) q[k] += q[k - 1];
    values.push_back(MyMinDouble(
        0.0, 10.0 * std::log10(q[n / 2 - excluded - 1] / q[n / 2]) + (f0 - 100) / 50.0));
  }
  DestroyForwardRealFFT(&forward);
  return values;
}

// On band-limited signals the unguarded computation gives NaN or infinite
// bands; those, and only those, get 0 dB, and every finite band is the same
// bit for bit.
TEST(D4CInternalTest, BandsThatCannotBeComputedGetZeroDecibels) {
  struct Case {
    int fs;
    double f0;
    double highest_harmonic;
  } cases[] = {{16000, 100.0, 500.0},
               {16000, 120.0, 2000.0},
               {48000, 120.0, 2000.0},
               {48000, 80.0, 80.0},
               {16000, 150.0, 7000.0}};
  for (const Case &c : cases) {
    const std::string where = "fs " + std::to_string(c.fs) + " F0 " + std::to_string(c.f0) +
                              " up to " + std::to_string(c.highest_harmonic);
    const std::vector<double> x = Harmonics(c.fs, c.fs / 2, c.f0, c.highest_harmonic, 0.5);
    const int n = GetTransformLength(4.0 * c.fs / kFloorF0);
    const int bands = GetNumberOfBands(c.fs);
    const int length = static_cast<int>(n * kBandWidth / c.fs) * 2 + 1;
    std::vector<double> window(length);
    NuttallWindow(length, window.data());
    ForwardRealFFT forward;
    InitializeForwardRealFFT(n, &forward);
    Workspace workspace(n);

    int guarded = 0, finite = 0;
    for (int frame = 0; frame < 40; ++frame) {
      const double t = 0.05 + frame * 0.005;
      std::vector<double> values(bands);
      randn_reseed();
      {
        kalvo_internal::RandnStream random;
        workspace.random = &random;
        D4CGeneralBody(x.data(), static_cast<int>(x.size()), c.fs, c.f0, n, t, bands, window.data(),
                       length, &forward, &workspace, values.data());
      }

      std::vector<double> centroid(n / 2 + 1), power(n / 2 + 1);
      randn_reseed();
      {
        kalvo_internal::RandnStream random;
        workspace.random = &random;
        GetStaticCentroid(x.data(), static_cast<int>(x.size()), c.fs, c.f0, n, t, &forward,
                          &workspace, centroid.data());
        GetSmoothedPowerSpectrum(x.data(), static_cast<int>(x.size()), c.fs, c.f0, n, t, &forward,
                                 &workspace, power.data());
      }
      const std::vector<double> expected = UnguardedBands(centroid, power, c.fs, c.f0, n, bands);
      for (int band = 0; band < bands; ++band) {
        if (std::isfinite(expected[band])) {
          ++finite;
          ASSERT_EQ(values[band], expected[band])
              << where << " frame " << frame << " band " << band;
        } else {
          ++guarded;
          ASSERT_EQ(values[band], 0.0) << where << " frame " << frame << " band " << band;
        }
      }
    }
    DestroyForwardRealFFT(&forward);
    // Every case but the full-band one loses power somewhere, and every case
    // keeps finite bands somewhere except the single 80 Hz harmonic.
    if (c.highest_harmonic < 7000.0) {
      EXPECT_GT(guarded, 0) << where;
    }
    if (c.highest_harmonic > 80.0) {
      EXPECT_GT(finite, 0) << where;
    }
  }
}

}  // namespace
