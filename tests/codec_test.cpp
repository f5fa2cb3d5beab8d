// Aperiodicity coding and spectral envelope coding through the public
// interface.
#include <gtest/gtest.h>
#include <kalvo/codec.h>
#include <kalvo/matlabfunctions.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "matrix.h"
#include "test_support.h"

namespace {

using kalvo_test::RowMatrix;

const double kAperiodic = 0.999999999999;
const double kSentinel = -12345.678;
const double kPi = 3.141592653589793;

// ------------------------------------------------------------ aperiodicity

TEST(CodecAperiodicity, BandCountFollowsTheSamplingRate) {
  struct Row {
    int fs;
    int expected;
  };
  const Row rows[] = {{8000, 0},  {11999, 0}, {12000, 1}, {16000, 1}, {17999, 1}, {18000, 2},
                      {22050, 2}, {24000, 3}, {32000, 4}, {35999, 4}, {36000, 5}, {44100, 5},
                      {48000, 5}, {96000, 5}, {1, 0},     {0, 0},     {-16000, 0}};
  for (const Row &row : rows)
    EXPECT_EQ(GetNumberOfAperiodicities(row.fs), row.expected) << "fs " << row.fs;
}

// Piecewise-linear dB curve through the decoder's knots, evaluated by a plain
// search: -60 dB at 0 Hz, the band values at 3000 Hz steps, -1e-12 at fs / 2.
double KnotCurve(const std::vector<double> &bands, int fs, double frequency) {
  std::vector<double> x = {0.0}, y = {-60.0};
  for (size_t i = 0; i < bands.size(); ++i) {
    x.push_back(3000.0 * (i + 1));
    y.push_back(bands[i]);
  }
  x.push_back(fs / 2.0);
  y.push_back(-1e-12);
  for (size_t i = 1; i < x.size(); ++i)
    if (frequency <= x[i] || i + 1 == x.size())
      return y[i - 1] + (y[i] - y[i - 1]) * (frequency - x[i - 1]) / (x[i] - x[i - 1]);
  return y.back();
}

// A row straight in dB samples to the straight line at every band centre,
// whether or not the centres fall on bins; below 12 kHz nothing is written.
TEST(CodecAperiodicity, CodesTheDecibelValueAtEachBandCentre) {
  struct Row {
    int fs;
    int fft_size;
  };
  const Row rows[] = {{8000, 512},   {12000, 1024}, {16000, 1024}, {22050, 1024},
                      {44100, 2048}, {48000, 2048}, {48000, 1000}, {48000, 4096}};
  for (const Row &row : rows) {
    SCOPED_TRACE(::testing::Message() << "fs " << row.fs << ", fft_size " << row.fft_size);
    const int bins = row.fft_size / 2 + 1;
    const int n = GetNumberOfAperiodicities(row.fs);
    auto line = [&](double f) { return -40.0 + 35.0 * f / (row.fs / 2.0); };
    RowMatrix aperiodicity(2, bins);
    for (int j = 0; j < bins; ++j) {
      const double f = static_cast<double>(j) * row.fs / row.fft_size;
      aperiodicity[0][j] = std::pow(10.0, line(f) / 20.0);
      aperiodicity[1][j] = kAperiodic;
    }
    RowMatrix coded(2, 5, kSentinel);
    CodeAperiodicity(aperiodicity.in(), 2, row.fs, row.fft_size, coded.out());
    for (int k = 0; k < 5; ++k) {
      if (k < n) {
        // dB -> ratio -> dB and the interpolation of a straight line each lose
        // a few ulps of values around 40.
        EXPECT_NEAR(coded[0][k], line(3000.0 * (k + 1)), 1e-12) << "band " << k;
        EXPECT_NEAR(coded[1][k], 20.0 * std::log10(kAperiodic), 1e-20) << "band " << k;
      } else {
        EXPECT_EQ(coded[0][k], kSentinel) << "band " << k;
        EXPECT_EQ(coded[1][k], kSentinel) << "band " << k;
      }
    }
  }
}

// No clamp: a zero ratio beside a band centre gives an infinite dB value,
// which the linear interpolation turns into minus infinity when it lies above
// the centre and into NaN (infinity times a zero weight) when the centre is
// on it or it lies below.
TEST(CodecAperiodicity, ZeroRatioIsNotClamped) {
  const int fs = 44100, fft_size = 2048;  // 3000 Hz lies between bins 139 and 140
  struct Row {
    int zero_bin;
    bool minus_infinity;
  };
  const Row rows[] = {{140, true}, {139, false}};
  for (const Row &row : rows) {
    RowMatrix aperiodicity(1, fft_size / 2 + 1, 0.5);
    aperiodicity[0][row.zero_bin] = 0.0;
    RowMatrix coded(1, 5);
    CodeAperiodicity(aperiodicity.in(), 1, fs, fft_size, coded.out());
    if (row.minus_infinity) {
      EXPECT_EQ(coded[0][0], -std::numeric_limits<double>::infinity()) << row.zero_bin;
    } else {
      EXPECT_TRUE(std::isnan(coded[0][0])) << row.zero_bin;
    }
    EXPECT_DOUBLE_EQ(coded[0][1], 20.0 * std::log10(0.5));
  }
}

// Below 12 kHz there is nothing to read: every frame is the straight dB ramp
// from -60 dB at 0 Hz to just below 0 dB at fs / 2.
TEST(CodecAperiodicity, NoBandsDecodeToTheStraightRamp) {
  const int fs = 8000, fft_size = 512;
  const double never_read = 0.0;
  const double *coded[] = {&never_read, &never_read};
  RowMatrix aperiodicity(2, fft_size / 2 + 1, kSentinel);
  DecodeAperiodicity(coded, 2, fs, fft_size, aperiodicity.out());
  for (int i = 0; i < 2; ++i) {
    EXPECT_DOUBLE_EQ(aperiodicity[i][0], 0.001);
    EXPECT_NEAR(aperiodicity[i][fft_size / 2], 1.0, 1e-12);
    for (int k = 0; k <= fft_size / 2; ++k) {
      const double f = k * (static_cast<double>(fs) / fft_size);
      ASSERT_NEAR(aperiodicity[i][k], std::pow(10.0, KnotCurve({}, fs, f) / 20.0), 1e-14)
          << "frame " << i << ", bin " << k;
    }
  }
}

// A frame is aperiodic throughout only when the mean of its coded values is
// strictly greater than -0.5 dB.
TEST(CodecAperiodicity, MeanAboveMinusHalfDecibelMeansAperiodicThroughout) {
  struct Row {
    const char *name;
    std::vector<double> bands;
    bool aperiodic;
  };
  const Row rows[] = {
      {"all exactly -0.5", {-0.5, -0.5, -0.5, -0.5, -0.5}, false},
      {"mixed, mean exactly -0.5", {-1.0, 0.0, -0.5, -0.25, -0.75}, false},
      {"mean -0.52", {0.0, 0.0, 0.0, 0.0, -2.6}, false},
      {"mean -0.4999", {-0.4999, -0.4999, -0.4999, -0.4999, -0.4999}, true},
      {"unanalysed row", {-8.7e-12, -8.7e-12, -8.7e-12, -8.7e-12, -8.7e-12}, true},
      {"one deep band, mean -0.4", {0.0, 0.0, -2.0, 0.0, 0.0}, true},
      {"typical voiced frame", {-30.0, -25.0, -20.0, -12.0, -6.0}, false},
  };
  const int fs = 48000, fft_size = 2048;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const double *coded[] = {row.bands.data()};
    RowMatrix aperiodicity(1, fft_size / 2 + 1, kSentinel);
    DecodeAperiodicity(coded, 1, fs, fft_size, aperiodicity.out());
    if (row.aperiodic) {
      for (int k = 0; k <= fft_size / 2; ++k) ASSERT_EQ(aperiodicity[0][k], kAperiodic) << k;
    } else {
      EXPECT_DOUBLE_EQ(aperiodicity[0][0], 0.001);
      for (int b = 0; b < 5; ++b)  // centres on bins 128, 256, ...
        EXPECT_DOUBLE_EQ(aperiodicity[0][128 * (b + 1)], std::pow(10.0, row.bands[b] / 20.0));
    }
  }
}

// The decoder does not depend on the fft_size the rows were coded from:
// every bin of any row length lies on the knot curve.
TEST(CodecAperiodicity, DecodesOntoAnyFftSize) {
  const std::vector<double> bands = {-42.0, -31.5, -18.25, -9.0, -3.5};
  const double *coded[] = {bands.data()};
  const int sizes[] = {256, 1000, 1024, 2048, 4096};
  for (int fs : {44100, 48000}) {
    for (int fft_size : sizes) {
      SCOPED_TRACE(::testing::Message() << "fs " << fs << ", fft_size " << fft_size);
      RowMatrix aperiodicity(1, fft_size / 2 + 1);
      DecodeAperiodicity(coded, 1, fs, fft_size, aperiodicity.out());
      for (int k = 0; k <= fft_size / 2; ++k) {
        const double f = k * (static_cast<double>(fs) / fft_size);
        const double expected = std::pow(10.0, KnotCurve(bands, fs, f) / 20.0);
        ASSERT_NEAR(aperiodicity[0][k], expected, 1e-13 * expected) << "bin " << k;
      }
    }
  }
}

// Coding a decoded row returns its band values when the band centres fall on
// bins, and an unanalysed row comes back bit for bit.
TEST(CodecAperiodicity, RoundTripThroughDecoding) {
  struct Row {
    int fs;
    int fft_size;
  };
  const Row rows[] = {{12000, 1024}, {16000, 1024}, {24000, 2048}, {48000, 2048}};
  for (const Row &row : rows) {
    SCOPED_TRACE(::testing::Message() << "fs " << row.fs << ", fft_size " << row.fft_size);
    const int n = GetNumberOfAperiodicities(row.fs);
    RowMatrix coded(2, n);
    for (int k = 0; k < n; ++k) {
      coded[0][k] = -35.0 + 6.0 * k;
      coded[1][k] = 20.0 * std::log10(kAperiodic);
    }
    RowMatrix aperiodicity(2, row.fft_size / 2 + 1);
    DecodeAperiodicity(coded.in(), 2, row.fs, row.fft_size, aperiodicity.out());
    for (int k = 0; k <= row.fft_size / 2; ++k) ASSERT_EQ(aperiodicity[1][k], kAperiodic);

    RowMatrix recoded(2, n);
    CodeAperiodicity(aperiodicity.in(), 2, row.fs, row.fft_size, recoded.out());
    for (int k = 0; k < n; ++k) EXPECT_NEAR(recoded[0][k], coded[0][k], 1e-12) << "band " << k;
  }
}

TEST(CodecAperiodicity, ArgumentsOutsideTheRangeWriteNothing) {
  struct Row {
    int f0_length;
    int fs;
    int fft_size;
  };
  const Row rows[] = {{0, 48000, 2048},  {-1, 48000, 2048}, {1, 0, 2048},
                      {1, -48000, 2048}, {1, 48000, 0},     {1, 48000, -2048}};
  for (const Row &row : rows) {
    SCOPED_TRACE(::testing::Message() << "f0_length " << row.f0_length << ", fs " << row.fs
                                      << ", fft_size " << row.fft_size);
    RowMatrix input(1, 1025, 0.5);
    RowMatrix coded(1, 1025, kSentinel);
    CodeAperiodicity(input.in(), row.f0_length, row.fs, row.fft_size, coded.out());
    EXPECT_TRUE(coded.BitwiseEquals(RowMatrix(1, 1025, kSentinel)));
    RowMatrix decoded(1, 1025, kSentinel);
    DecodeAperiodicity(input.in(), row.f0_length, row.fs, row.fft_size, decoded.out());
    EXPECT_TRUE(decoded.BitwiseEquals(RowMatrix(1, 1025, kSentinel)));
  }
}

// ------------------------------------------------------------ envelope

double Mel(double f) { return 1127.01048 * std::log(f / 700.0 + 1.0); }
double MelToHz(double m) { return 700.0 * (std::exp(m / 1127.01048) - 1.0); }

// The mel grid of the coder, in mel, and its first and last point in Hz.
std::vector<double> MelGrid(int fs, int fft_size) {
  const int m = fft_size / 2;
  const double high = Mel(std::fmin(fs * 0.5, 20000.0)), low = Mel(40.0);
  std::vector<double> grid(m);
  for (int j = 0; j < m; ++j) grid[j] = (high - low) * j / m + low;
  return grid;
}

// Type II cosine transform by its definition, scaled by sqrt(2) / M.
std::vector<double> SlowCode(const std::vector<double> &s, int count) {
  const int m = static_cast<int>(s.size());
  std::vector<double> c(count);
  for (int k = 0; k < count; ++k) {
    long double sum = 0.0L;
    for (int n = 0; n < m; ++n) sum += s[n] * std::cos(kPi * k * (2 * n + 1) / (2.0 * m));
    c[k] = static_cast<double>(std::sqrt(2.0L) / m * sum) / (k == 0 ? std::sqrt(2.0) : 1.0);
  }
  return c;
}

// Its inverse, M (c_0 + sqrt(2) sum c_k cos(...)).
std::vector<double> SlowInverse(const std::vector<double> &c, int m) {
  std::vector<double> t(m);
  for (int n = 0; n < m; ++n) {
    long double sum = 0.0L;
    for (size_t k = 1; k < c.size(); ++k) sum += c[k] * std::cos(kPi * k * (2 * n + 1) / (2.0 * m));
    t[n] = static_cast<double>(m * (c[0] + std::sqrt(2.0L) * sum));
  }
  return t;
}

// A smooth, strictly positive envelope with a few formant-like peaks.
RowMatrix SmoothEnvelope(int frames, int fs, int fft_size) {
  RowMatrix spectrogram(frames, fft_size / 2 + 1);
  for (int i = 0; i < frames; ++i)
    for (int k = 0; k <= fft_size / 2; ++k) {
      const double f = static_cast<double>(k) * fs / fft_size;
      double level = 1e-6;
      const double formants[] = {500.0 + 40.0 * i, 1500.0, 2500.0 - 30.0 * i, 3500.0};
      for (double formant : formants)
        level += std::exp(-std::pow((f - formant) / 150.0, 2.0)) / (1.0 + formant / 1000.0);
      spectrogram[i][k] = level * std::exp(-f / 4000.0);
    }
  return spectrogram;
}

struct EnvelopeCase {
  int fs;
  int fft_size;
  int number_of_dimensions;
};

std::string Describe(const EnvelopeCase &c) {
  return "fs " + std::to_string(c.fs) + ", fft_size " + std::to_string(c.fft_size) + ", nd " +
         std::to_string(c.number_of_dimensions);
}

// Every nd from 1 to M is supported, above M / 2 + 1 as well.
const EnvelopeCase kEnvelopeCases[] = {{16000, 1024, 40},  {48000, 2048, 60},   {44100, 2048, 513},
                                       {48000, 2048, 514}, {48000, 2048, 1024}, {22050, 8, 3},
                                       {8000, 4, 2},       {8000, 4, 1}};

TEST(CodecEnvelope, FlatSpectrumCodesToItsLogarithmAndBack) {
  const double level = 2.5e-3;
  for (const EnvelopeCase &c : kEnvelopeCases) {
    SCOPED_TRACE(Describe(c));
    const int bins = c.fft_size / 2 + 1;
    RowMatrix spectrogram(2, bins, level);
    RowMatrix coded(2, c.number_of_dimensions, kSentinel);
    CodeSpectralEnvelope(spectrogram.in(), 2, c.fs, c.fft_size, c.number_of_dimensions,
                         coded.out());
    // The transform sums M equal values: a few ulps of |ln A| per term.
    const double tolerance = 1e-13 * std::fabs(std::log(level));
    EXPECT_NEAR(coded[0][0], std::log(level), tolerance);
    for (int k = 1; k < c.number_of_dimensions; ++k) ASSERT_NEAR(coded[1][k], 0.0, tolerance) << k;

    RowMatrix decoded(2, bins, kSentinel);
    DecodeSpectralEnvelope(coded.in(), 2, c.fs, c.fft_size, c.number_of_dimensions, decoded.out());
    for (int k = 0; k < bins; ++k) ASSERT_NEAR(decoded[1][k], level, 1e-12 * level) << k;
  }
}

TEST(CodecEnvelope, OneDimensionDecodesToAFlatSpectrum) {
  const std::vector<double> c0 = {-7.25, 0.0, 3.5};
  for (int fs : {16000, 48000}) {
    const int fft_size = fs == 16000 ? 1024 : 2048;
    for (double value : c0) {
      const double *coded[] = {&value};
      RowMatrix decoded(1, fft_size / 2 + 1, kSentinel);
      DecodeSpectralEnvelope(coded, 1, fs, fft_size, 1, decoded.out());
      for (int k = 0; k <= fft_size / 2; ++k)
        ASSERT_NEAR(decoded[0][k], std::exp(value), 1e-13 * std::exp(value))
            << "fs " << fs << ", c0 " << value << ", bin " << k;
    }
  }
}

// End to end against the definitions: log, linear interpolation onto the mel
// grid, direct cosine sums; and back: direct inverse sums, flat-ended
// interpolation from the grid (in Hz) to the bins, exponential divided by M.
TEST(CodecEnvelope, MatchesTheDirectComputation) {
  const uint32_t seed = kalvo_test::TestSeed(8675309u);
  std::mt19937 engine(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  const EnvelopeCase cases[] = {{16000, 1024, 40}, {44100, 2048, 50}, {48000, 2048, 700}};
  for (const EnvelopeCase &c : cases) {
    SCOPED_TRACE(::testing::Message() << Describe(c) << ", seed " << seed);
    const int m = c.fft_size / 2, nd = c.number_of_dimensions;
    const RowMatrix spectrogram = SmoothEnvelope(1, c.fs, c.fft_size);
    RowMatrix coded(1, nd);
    CodeSpectralEnvelope(spectrogram.in(), 1, c.fs, c.fft_size, nd, coded.out());

    std::vector<double> bin_mel(m + 1), log_spectrum(m + 1), s(m);
    for (int k = 0; k <= m; ++k) {
      bin_mel[k] = Mel(static_cast<double>(k) * c.fs / c.fft_size);
      log_spectrum[k] = std::log(spectrogram[0][k]);
    }
    const std::vector<double> grid = MelGrid(c.fs, c.fft_size);
    interp1(bin_mel.data(), log_spectrum.data(), m + 1, grid.data(), m, s.data());
    const std::vector<double> expected = SlowCode(s, nd);
    double scale = 0.0;
    for (double v : s) scale += std::fabs(v);
    for (int k = 0; k < nd; ++k)
      ASSERT_NEAR(coded[0][k], expected[k], 1e-13 * scale / m) << "coefficient " << k;

    std::vector<double> coefficients(nd);
    for (int k = 0; k < nd; ++k) coefficients[k] = normal(engine) / (1.0 + k);
    const double *input[] = {coefficients.data()};
    RowMatrix decoded(1, m + 1);
    DecodeSpectralEnvelope(input, 1, c.fs, c.fft_size, nd, decoded.out());

    const std::vector<double> t = SlowInverse(coefficients, m);
    std::vector<double> axis(m + 2), e(m + 2), bins(m + 1), log_decoded(m + 1);
    axis[0] = 0.0;
    for (int j = 0; j < m; ++j) axis[j + 1] = MelToHz(grid[j]);
    axis[m + 1] = c.fs * 0.5;
    e[0] = t[0];
    for (int j = 0; j < m; ++j) e[j + 1] = t[j];
    e[m + 1] = t[m - 1];
    for (int k = 0; k <= m; ++k) bins[k] = static_cast<double>(k) * c.fs / c.fft_size;
    interp1(axis.data(), e.data(), m + 2, bins.data(), m + 1, log_decoded.data());
    for (int k = 0; k <= m; ++k) {
      const double value = std::exp(log_decoded[k] / m);
      // The FFT rounding of t (about 1e-13 of M times the coefficient sum)
      // becomes a relative error after the division by M.
      ASSERT_NEAR(decoded[0][k], value, 1e-12 * value) << "bin " << k;
    }
  }
}

// Bins outside the mel grid take the value of the nearest grid point: below
// about 40 Hz, and above the top grid point (just below 20 kHz at 48 kHz, just
// below fs / 2 at 16 kHz). The coder never looks at bins beyond the ones that
// bracket the grid's ends.
TEST(CodecEnvelope, EdgesOfTheMelRange) {
  const uint32_t seed = kalvo_test::TestSeed(1234u);
  std::mt19937 engine(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  const EnvelopeCase cases[] = {{16000, 1024, 30}, {48000, 2048, 30}, {48000, 4096, 80}};
  for (const EnvelopeCase &c : cases) {
    SCOPED_TRACE(::testing::Message() << Describe(c) << ", seed " << seed);
    const int m = c.fft_size / 2;
    const double bin_width = static_cast<double>(c.fs) / c.fft_size;
    const double f_max = std::fmin(c.fs * 0.5, 20000.0);
    const std::vector<double> grid = MelGrid(c.fs, c.fft_size);
    const double bottom = MelToHz(grid.front()), top = MelToHz(grid.back());

    std::vector<double> coefficients(c.number_of_dimensions);
    for (double &v : coefficients) v = normal(engine);
    const double *input[] = {coefficients.data()};
    RowMatrix decoded(1, m + 1);
    DecodeSpectralEnvelope(input, 1, c.fs, c.fft_size, c.number_of_dimensions, decoded.out());
    const std::vector<double> t = SlowInverse(coefficients, m);
    EXPECT_NEAR(decoded[0][0], std::exp(t[0] / m), 1e-12 * decoded[0][0]);
    EXPECT_NEAR(decoded[0][m], std::exp(t[m - 1] / m), 1e-12 * decoded[0][m]);
    int flat_top = 0;
    for (int k = 0; k <= m; ++k) {
      const double f = k * bin_width;
      if (f < bottom * (1.0 - 1e-9)) {
        EXPECT_EQ(decoded[0][k], decoded[0][0]) << "bin " << k;
      }
      if (f > top * (1.0 + 1e-9)) {
        EXPECT_EQ(decoded[0][k], decoded[0][m]) << "bin " << k;
        ++flat_top;
      }
    }
    EXPECT_GT(flat_top, 0);
    if (c.fs == 48000) {
      EXPECT_GE(flat_top, static_cast<int>(4000.0 / bin_width));
    }

    // Bins at or below 40 Hz minus one bin, and at or above f_max plus one
    // bin, do not enter the coefficients.
    RowMatrix spectrogram = SmoothEnvelope(1, c.fs, c.fft_size);
    RowMatrix coded(1, c.number_of_dimensions), coded_changed(1, c.number_of_dimensions);
    CodeSpectralEnvelope(spectrogram.in(), 1, c.fs, c.fft_size, c.number_of_dimensions,
                         coded.out());
    int changed = 0;
    for (int k = 0; k <= m; ++k) {
      const double f = k * bin_width;
      if (f <= 40.0 - bin_width || f >= f_max + bin_width) {
        spectrogram[0][k] *= 7.3;
        ++changed;
      }
    }
    EXPECT_GT(changed, 0);
    CodeSpectralEnvelope(spectrogram.in(), 1, c.fs, c.fft_size, c.number_of_dimensions,
                         coded_changed.out());
    EXPECT_TRUE(coded.BitwiseEquals(coded_changed));
  }
}

// Decoding and coding again returns the coefficients of a smooth envelope
// closely: the two linear resamplings (mel grid -> bins -> mel grid) are the
// only loss.
TEST(CodecEnvelope, CoefficientsSurviveDecodingAndCodingAgain) {
  const EnvelopeCase cases[] = {{16000, 1024, 24}, {44100, 2048, 40}, {48000, 2048, 40}};
  for (const EnvelopeCase &c : cases) {
    SCOPED_TRACE(Describe(c));
    const int nd = c.number_of_dimensions;
    RowMatrix coded(1, nd);
    for (int k = 0; k < nd; ++k) coded[0][k] = (k % 2 ? -1.0 : 1.0) * 3.0 / (1.0 + k * k);
    coded[0][0] = -8.0;
    RowMatrix decoded(1, c.fft_size / 2 + 1);
    DecodeSpectralEnvelope(coded.in(), 1, c.fs, c.fft_size, nd, decoded.out());
    RowMatrix recoded(1, nd);
    CodeSpectralEnvelope(decoded.in(), 1, c.fs, c.fft_size, nd, recoded.out());
    // The double resampling moves the coefficients by up to about 3e-5 here;
    // a wrong scale or grid moves them by 1e-2 or more.
    for (int k = 0; k < nd; ++k) EXPECT_NEAR(recoded[0][k], coded[0][k], 1e-4) << "k " << k;
  }
}

TEST(CodecEnvelope, ArgumentsOutsideTheRangeWriteNothing) {
  struct Row {
    int f0_length;
    int fs;
    int fft_size;
    int number_of_dimensions;
  };
  const Row rows[] = {{1, 48000, 2048, 0},  {1, 48000, 2048, -1},  {1, 48000, 2048, 1025},
                      {1, 48000, 2, 1},     {1, 48000, 0, 1},      {1, 48000, -2048, 1},
                      {1, 48000, 1000, 10}, {1, 48000, 6, 2},      {1, 48000, 3, 1},
                      {0, 48000, 2048, 10}, {-1, 48000, 2048, 10}, {1, 0, 2048, 10},
                      {1, -48000, 2048, 10}};
  for (const Row &row : rows) {
    SCOPED_TRACE(::testing::Message()
                 << "f0_length " << row.f0_length << ", fs " << row.fs << ", fft_size "
                 << row.fft_size << ", nd " << row.number_of_dimensions);
    const int width = 4096;
    RowMatrix input(1, width, 0.5);
    RowMatrix coded(1, width, kSentinel);
    CodeSpectralEnvelope(input.in(), row.f0_length, row.fs, row.fft_size, row.number_of_dimensions,
                         coded.out());
    EXPECT_TRUE(coded.BitwiseEquals(RowMatrix(1, width, kSentinel)));
    RowMatrix decoded(1, width, kSentinel);
    DecodeSpectralEnvelope(input.in(), row.f0_length, row.fs, row.fft_size,
                           row.number_of_dimensions, decoded.out());
    EXPECT_TRUE(decoded.BitwiseEquals(RowMatrix(1, width, kSentinel)));
  }
}

// Below a sampling rate of 80 Hz the mel range from 40 Hz to fs / 2 is empty;
// the values mean nothing there, but the calls stay inside their rows.
TEST(CodecEnvelope, TinySamplingRatesStayInsideTheRows) {
  const int fft_size = 64, nd = 8, width = 64;
  for (int fs : {1, 50, 80, 81}) {
    SCOPED_TRACE(::testing::Message() << "fs " << fs);
    RowMatrix spectrogram(1, width, kSentinel);
    for (int k = 0; k <= fft_size / 2; ++k) spectrogram[0][k] = 1.0 + k;
    RowMatrix coded(1, width, kSentinel);
    CodeSpectralEnvelope(spectrogram.in(), 1, fs, fft_size, nd, coded.out());
    for (int k = nd; k < width; ++k) ASSERT_EQ(coded[0][k], kSentinel) << k;
    RowMatrix decoded(1, width, kSentinel);
    DecodeSpectralEnvelope(coded.in(), 1, fs, fft_size, nd, decoded.out());
    for (int k = fft_size / 2 + 1; k < width; ++k) ASSERT_EQ(decoded[0][k], kSentinel) << k;
  }
}

}  // namespace
