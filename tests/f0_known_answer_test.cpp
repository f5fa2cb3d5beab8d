// The three F0 estimators on harmonic signals whose F0 is known at every
// sample (0 in silence), one table of estimator, rate and signal. Rule: a
// frame is checked unless it lies within the estimator's margin of a voicing
// change, an F0 jump or either end of the signal; a checked frame in a
// voiced region must be voiced and within 1 % of the true F0, a checked
// frame in silence must be unvoiced. Margins: two frames at 5 ms for Dio
// (and Dio then StoneMask); five for Harvest, whose contour fixing clears
// the first voiced frame after an unvoiced one before regrowing sections.
#include <gtest/gtest.h>
#include <kalvo/dio.h>
#include <kalvo/harvest.h>
#include <kalvo/stonemask.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

struct KnownSignal {
  const char *name;
  double duration;
  std::function<double(double)> f0;
  std::vector<double> boundaries;  // times of jumps and voicing changes
};

const KnownSignal kGlide = {
    "glide_120_to_240", 1.2, [](double t) { return 120.0 * std::pow(2.0, t / 1.2); }, {}};
const KnownSignal kSteepGlide = {
    "steep_glide_100_to_460", 1.2, [](double t) { return 100.0 + 300.0 * t; }, {}};
const KnownSignal kJumpAndGap = {"jump_and_gap",
                                 1.2,
                                 [](double t) {
                                   if (t < 0.35) return 130.0;
                                   if (t < 0.6) return 200.0;
                                   if (t < 0.8) return 0.0;
                                   return 170.0;
                                 },
                                 {0.35, 0.6, 0.8}};

enum class Estimator { kDio, kDioStoneMask, kHarvest };

struct Contour {
  std::vector<double> t, f0;
};

Contour Estimate(Estimator estimator, const std::vector<double> &x, int fs) {
  const int n = static_cast<int>(x.size());
  Contour c;
  if (estimator == Estimator::kHarvest) {
    HarvestOption option;
    InitializeHarvestOption(&option);
    const int frames = GetSamplesForHarvest(fs, n, option.frame_period);
    c.t.resize(frames);
    c.f0.resize(frames);
    Harvest(x.data(), n, fs, &option, c.t.data(), c.f0.data());
    return c;
  }
  DioOption option;
  InitializeDioOption(&option);
  const int frames = GetSamplesForDIO(fs, n, option.frame_period);
  c.t.resize(frames);
  c.f0.resize(frames);
  Dio(x.data(), n, fs, &option, c.t.data(), c.f0.data());
  if (estimator == Estimator::kDioStoneMask)
    StoneMask(x.data(), n, fs, c.t.data(), c.f0.data(), frames, c.f0.data());
  return c;
}

struct Row {
  const char *estimator_name;
  Estimator estimator;
  int fs;
  const KnownSignal *signal;
  double margin;    // seconds around boundaries and ends left unchecked
  int min_checked;  // frames that must be checked for a meaningful row
};

const double kDioMargin = 0.0101;      // two frames at 5 ms, plus rounding
const double kHarvestMargin = 0.0251;  // five frames

const Row kRows[] = {
    {"Dio", Estimator::kDio, 16000, &kGlide, kDioMargin, 200},
    {"Dio", Estimator::kDio, 16000, &kJumpAndGap, kDioMargin, 200},
    {"Dio", Estimator::kDio, 44100, &kGlide, kDioMargin, 200},
    {"Dio", Estimator::kDio, 44100, &kJumpAndGap, kDioMargin, 200},
    {"Dio+StoneMask", Estimator::kDioStoneMask, 16000, &kGlide, kDioMargin, 200},
    {"Dio+StoneMask", Estimator::kDioStoneMask, 16000, &kSteepGlide, kDioMargin, 200},
    {"Dio+StoneMask", Estimator::kDioStoneMask, 16000, &kJumpAndGap, kDioMargin, 200},
    {"Dio+StoneMask", Estimator::kDioStoneMask, 44100, &kGlide, kDioMargin, 200},
    {"Dio+StoneMask", Estimator::kDioStoneMask, 44100, &kSteepGlide, kDioMargin, 200},
    {"Dio+StoneMask", Estimator::kDioStoneMask, 44100, &kJumpAndGap, kDioMargin, 200},
    {"Harvest", Estimator::kHarvest, 16000, &kGlide, kHarvestMargin, 180},
    {"Harvest", Estimator::kHarvest, 16000, &kJumpAndGap, kHarvestMargin, 180},
    {"Harvest", Estimator::kHarvest, 44100, &kGlide, kHarvestMargin, 180},
    {"Harvest", Estimator::kHarvest, 44100, &kJumpAndGap, kHarvestMargin, 180},
};

class F0KnownAnswer : public ::testing::TestWithParam<Row> {};

TEST_P(F0KnownAnswer, HarmonicSignalsWithinOnePercent) {
  const Row &row = GetParam();
  const KnownSignal &s = *row.signal;
  const std::vector<double> x = kalvo_test::HarmonicSignal(row.fs, s.duration, s.f0);
  const Contour c = Estimate(row.estimator, x, row.fs);
  const std::string label =
      std::string(row.estimator_name) + ", " + s.name + " at " + std::to_string(row.fs) + " Hz";
  int checked = 0;
  for (size_t i = 0; i < c.f0.size(); ++i) {
    const double t = c.t[i];
    bool near_edge = t < row.margin || t > s.duration - row.margin;
    for (double b : s.boundaries) near_edge = near_edge || std::fabs(t - b) < row.margin;
    if (near_edge) continue;
    ++checked;
    const double truth = s.f0(t);
    if (truth == 0.0) {
      EXPECT_EQ(c.f0[i], 0.0) << label << " frame " << i << " at " << t << " s";
    } else {
      EXPECT_NEAR(c.f0[i], truth, 0.01 * truth) << label << " frame " << i << " at " << t << " s";
    }
  }
  EXPECT_GT(checked, row.min_checked) << label;
}

std::string RowName(const ::testing::TestParamInfo<Row> &info) {
  std::string name = std::string(info.param.estimator_name) + "_" + info.param.signal->name + "_" +
                     std::to_string(info.param.fs);
  for (char &ch : name)
    if (ch == '+') ch = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Estimators, F0KnownAnswer, ::testing::ValuesIn(kRows), RowName);

}  // namespace
