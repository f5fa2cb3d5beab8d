// The parameter transformations of the kalvo tool, on hand-made streams:
// speaking rate, pitch, formant warp and the lowest renderable F0.
#include <gtest/gtest.h>

#include <cmath>

// The tool's own sources (white box: the tool is not a library).
#include "../apps/kalvo/cli.cpp"
#include "../apps/kalvo/f0file.cpp"
#include "../apps/kalvo/inputs.cpp"
#include "../apps/kalvo/outputs.cpp"
#include "../apps/kalvo/parameters.cpp"
#include "../apps/kalvo/transform.cpp"

namespace {

using kalvo_cli::Matrix;
using kalvo_cli::Parameters;

Parameters Streams(const std::vector<double> &f0, int bins = 5) {
  Parameters p;
  p.fs = 16000;
  p.frame_period = 5.0;
  p.fft_size = 2 * (bins - 1);
  p.f0 = f0;
  p.spectrogram = Matrix(static_cast<int>(f0.size()), bins);
  p.aperiodicity = Matrix(static_cast<int>(f0.size()), bins);
  for (int i = 0; i < p.frames(); ++i)
    for (int k = 0; k < bins; ++k) {
      p.spectrogram[i][k] = 1.0 + i + 0.1 * k;  // linear in the frame index
      p.aperiodicity[i][k] = 0.01 * i;
    }
  return p;
}

TEST(CliTransform, FrameCountsFollowTheEstimatorsRule) {
  EXPECT_EQ(kalvo_cli::FramesForSamples(16000, 16000, 5.0), 201);
  EXPECT_EQ(kalvo_cli::FramesForSamples(16000, 79, 5.0), 1);
  EXPECT_EQ(kalvo_cli::FramesForSamples(16000, 80, 5.0), 2);
  EXPECT_EQ(kalvo_cli::FramesForSamples(44100, 44100, 10.0), 101);
}

TEST(CliTransform, SpeedResamplesOnTheNewGrid) {
  const Parameters in = Streams({0.0, 100.0, 110.0, 120.0, 0.0, 0.0, 130.0, 140.0, 150.0});
  struct Row {
    double speed;
    int frames;
    std::vector<double> f0;  // expected
  };
  const Row rows[] = {
      // Twice as fast: every other frame.
      {2.0, 5, {0.0, 110.0, 0.0, 130.0, 150.0}},
      // Half as fast: midpoints; F0 interpolated only between voiced frames,
      // otherwise taken from the nearer frame (ties go to the later one).
      {0.5, 17, {0, 100, 100, 105, 110, 115, 120, 0, 0, 0, 0, 130, 130, 135, 140, 145, 150}},
      // Beyond the end the last frame is held.
      {2.0, 7, {0.0, 110.0, 0.0, 130.0, 150.0, 150.0, 150.0}},
  };
  for (const Row &row : rows) {
    const Parameters out = kalvo_cli::ChangeSpeed(in, row.speed, row.frames);
    ASSERT_EQ(out.frames(), row.frames) << row.speed;
    for (int j = 0; j < row.frames; ++j) {
      EXPECT_DOUBLE_EQ(out.f0[j], row.f0[j]) << "speed " << row.speed << " frame " << j;
      const double source = std::min(j * row.speed, 8.0);
      // The envelope and aperiodicity are linear in the frame index.
      EXPECT_NEAR(out.spectrogram[j][3], 1.0 + source + 0.3, 1e-12) << j;
      EXPECT_NEAR(out.aperiodicity[j][0], 0.01 * source, 1e-12) << j;
    }
    EXPECT_EQ(out.fs, in.fs);
    EXPECT_EQ(out.fft_size, in.fft_size);
    EXPECT_EQ(out.frame_period, in.frame_period);
  }
}

TEST(CliTransform, PitchScalesVoicedFramesOnly) {
  std::vector<double> f0 = {0.0, 100.0, 0.0, 250.0};
  kalvo_cli::ScalePitch(&f0, 1.5);
  EXPECT_EQ(f0, (std::vector<double>{0.0, 150.0, 0.0, 375.0}));
}

TEST(CliTransform, FormantWarpMovesEnvelopeFeaturesAlongFrequency) {
  const int bins = 513;
  Matrix envelope(2, bins);
  for (int k = 0; k < bins; ++k) {
    envelope[0][k] = std::exp(-0.5 * std::pow((k - 100) / 10.0, 2.0)) + 1e-6;  // a peak at bin 100
    envelope[1][k] = std::exp(0.01 * k);                                       // log-linear tilt
  }
  Matrix identity = envelope;
  kalvo_cli::WarpFormants(&identity, 1.0);
  for (int k = 0; k < bins; ++k) EXPECT_NEAR(identity[0][k], envelope[0][k], 1e-15);

  for (double ratio : {1.2, 0.8}) {
    Matrix warped = envelope;
    kalvo_cli::WarpFormants(&warped, ratio);
    int peak = 0;
    for (int k = 1; k < bins; ++k)
      if (warped[0][k] > warped[0][peak]) peak = k;
    EXPECT_EQ(peak, static_cast<int>(std::lround(100 * ratio))) << ratio;
    // Log-linear interpolation keeps a log-linear row exact, then holds the
    // last bin beyond fs / 2.
    for (int k = 0; k < bins; ++k) {
      const double position = std::min(k / ratio, static_cast<double>(bins - 1));
      EXPECT_NEAR(std::log(warped[1][k]), 0.01 * position, 1e-12) << ratio << " bin " << k;
    }
  }
}

TEST(CliTransform, FramesBelowTheLowestRenderableF0BecomeUnvoiced) {
  Parameters p = Streams({0.0, 16.0, 16.5, 16.6, 17.0, 200.0});
  p.fft_size = 1024;  // 16000 / 1024 = 15 in integer division: lowest F0 16 Hz
  kalvo_cli::UnvoiceBelowLowestF0(&p);
  EXPECT_EQ(p.f0, (std::vector<double>{0.0, 16.0, 16.5, 16.6, 17.0, 200.0}));
  p.f0 = {15.99, 16.0};
  kalvo_cli::UnvoiceBelowLowestF0(&p);
  EXPECT_EQ(p.f0, (std::vector<double>{0.0, 16.0}));
}

TEST(CliTransform, F0ContoursAreTakenOntoTheFrameGrid) {
  struct Row {
    const char *name;
    std::vector<double> times, values;
    double frame_period;  // ms
    int frames;
    std::vector<double> expected;
  };
  const Row rows[] = {
      {"the same grid: the values themselves",
       {0.0, 0.005, 0.010},
       {100.0, 0.0, 123.456},
       5.0,
       3,
       {100.0, 0.0, 123.456}},
      {"a coarser contour: linear between voiced frames, the nearer one at voicing edges "
       "(halfway: the earlier)",
       {0.0, 0.01, 0.02, 0.03},
       {100.0, 200.0, 0.0, 300.0},
       5.0,
       7,
       {100.0, 150.0, 200.0, 200.0, 0.0, 0.0, 300.0}},
      {"quarter steps", {0.0, 0.02}, {100.0, 0.0}, 5.0, 5, {100.0, 100.0, 100.0, 0.0, 0.0}},
      {"times printed to 10 us still hit their frames",
       {0.0, 0.00333, 0.00667, 0.01},
       {100.0, 110.0, 120.0, 130.0},
       10.0 / 3.0,
       4,
       {100.0, 110.0, 120.0, 130.0}},
  };
  for (const Row &row : rows) {
    kalvo_cli::F0Contour contour;
    contour.name = row.name;
    contour.times = row.times;
    contour.values = row.values;
    const std::vector<double> f0 =
        kalvo_cli::F0OnGrid(contour, row.frames, row.frame_period, 16000);
    ASSERT_EQ(f0.size(), row.expected.size()) << row.name;
    for (size_t i = 0; i < f0.size(); ++i)
      EXPECT_EQ(f0[i], row.expected[i]) << row.name << ", frame " << i;
  }
}

}  // namespace
