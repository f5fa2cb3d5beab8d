// Dio through its public interface: option defaults, the frame grid, the
// decimation clamp, argument validation and known-answer signals.
#include <gtest/gtest.h>
#include <kalvo/dio.h>

#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

DioOption DefaultOption() {
  DioOption option;
  InitializeDioOption(&option);
  return option;
}

struct DioResult {
  std::vector<double> temporal_positions;
  std::vector<double> f0;
};

DioResult RunDio(const std::vector<double> &x, int fs, const DioOption &option) {
  const int f0_length = GetSamplesForDIO(fs, static_cast<int>(x.size()), option.frame_period);
  DioResult r;
  r.temporal_positions.assign(f0_length, -1.0);
  r.f0.assign(f0_length, -1.0);
  Dio(x.data(), static_cast<int>(x.size()), fs, &option, r.temporal_positions.data(), r.f0.data());
  return r;
}

TEST(Dio, OptionDefaults) {
  DioOption option;
  option.speed = -99;
  InitializeDioOption(&option);
  EXPECT_EQ(option.f0_floor, 71.0);
  EXPECT_EQ(option.f0_ceil, 800.0);
  EXPECT_EQ(option.channels_in_octave, 2.0);
  EXPECT_EQ(option.frame_period, 5.0);
  EXPECT_EQ(option.speed, 1);
  EXPECT_EQ(option.allowed_range, 0.1);
}

struct FrameCountCase {
  const char *name;
  int fs;
  int x_length;
  double frame_period;
  int expected;
};

TEST(Dio, GetSamplesForDIOTable) {
  const FrameCountCase cases[] = {
      {"one_second_5ms", 16000, 16000, 5.0, 201},
      {"one_second_44k", 44100, 44100, 5.0, 201},
      {"empty_input_still_one_frame", 16000, 0, 5.0, 1},
      {"just_below_a_frame", 16000, 79, 5.0, 1},
      {"exactly_one_frame_period", 16000, 80, 5.0, 2},
      {"fractional_period", 8000, 8000, 2.5, 401},
      {"odd_rate", 11025, 22050, 10.0, 201},
      {"fs_zero", 0, 16000, 5.0, 0},
      {"fs_negative", -16000, 16000, 5.0, 0},
      {"negative_length", 16000, -1, 5.0, 0},
      {"zero_period", 16000, 16000, 0.0, 0},
      {"negative_period", 16000, 16000, -5.0, 0},
      {"nan_period", 16000, 16000, kNaN, 0},
      {"infinite_period", 16000, 16000, kInf, 0},
      {"count_beyond_int", 1, INT_MAX, 1e-6, 0},
  };
  for (const FrameCountCase &c : cases)
    EXPECT_EQ(GetSamplesForDIO(c.fs, c.x_length, c.frame_period), c.expected) << c.name;
}

// Frame i lies at i * frame_period / 1000 s; one second at the default frame
// period ends exactly on 1.0 s.
TEST(Dio, FrameTimesFollowTheInputRate) {
  const int fs = 16000;
  const std::vector<double> x = kalvo_test::HarmonicSignal(fs, 1.0, [](double) { return 150.0; });
  for (int speed : {1, 4}) {
    DioOption option = DefaultOption();
    option.speed = speed;
    const DioResult r = RunDio(x, fs, option);
    ASSERT_EQ(r.f0.size(), 201u) << "speed " << speed;
    for (size_t i = 0; i < r.temporal_positions.size(); ++i)
      EXPECT_EQ(r.temporal_positions[i], i * 5.0 / 1000.0) << "speed " << speed << " frame " << i;
    EXPECT_EQ(r.temporal_positions.back(), 1.0);
    // Frame 0 is always unvoiced once the contour is fixed.
    EXPECT_EQ(r.f0[0], 0.0) << "speed " << speed;
  }
}

// speed is clamped to 1..12 before it becomes the decimation ratio.
TEST(Dio, SpeedIsClamped) {
  const int fs = 16000;
  const std::vector<double> x =
      kalvo_test::HarmonicSignal(fs, 0.5, [](double t) { return 140.0 + 60.0 * t; });
  struct Row {
    int speed;
    int same_as;
  };
  const Row rows[] = {{0, 1}, {-7, 1}, {INT_MIN, 1}, {13, 12}, {1000, 12}, {INT_MAX, 12}};
  for (const Row &row : rows) {
    DioOption a = DefaultOption(), b = DefaultOption();
    a.speed = row.speed;
    b.speed = row.same_as;
    const DioResult ra = RunDio(x, fs, a), rb = RunDio(x, fs, b);
    EXPECT_EQ(ra.f0, rb.f0) << "speed " << row.speed << " vs " << row.same_as;
  }
}

// Inputs with no more frames than the minimum voiced run (7 with the
// defaults) come out unvoiced, with every frame time written.
TEST(Dio, TooFewFramesAreUnvoiced) {
  const int fs = 16000;
  const struct {
    double seconds;
    int frames;
  } rows[] = {{0.03, 7}, {0.0301, 7}, {0.001, 1}};
  for (const auto &row : rows) {
    const std::vector<double> x =
        kalvo_test::HarmonicSignal(fs, row.seconds, [](double) { return 200.0; });
    const DioResult r = RunDio(x, fs, DefaultOption());
    ASSERT_EQ(static_cast<int>(r.f0.size()), row.frames) << row.seconds;
    for (int i = 0; i < row.frames; ++i) {
      EXPECT_EQ(r.f0[i], 0.0) << row.seconds << " s, frame " << i;
      EXPECT_EQ(r.temporal_positions[i], i * 5.0 / 1000.0) << row.seconds << " s, frame " << i;
    }
  }
  // Eight frames run the fixing, which leaves at least frame 0 unvoiced.
  const std::vector<double> x = kalvo_test::HarmonicSignal(fs, 0.035, [](double) { return 200.0; });
  const DioResult r = RunDio(x, fs, DefaultOption());
  ASSERT_EQ(r.f0.size(), 8u);
  EXPECT_EQ(r.f0[0], 0.0);
}

// Arguments outside the documented limits: Dio must neither read out of
// bounds nor leave an output entry unwritten (run under the sanitizer build).
struct HostileCase {
  const char *name;
  int fs;
  int x_length;  // samples of the buffer actually passed
  DioOption option;
};

TEST(Dio, HostileArgumentsGiveAnUnvoicedContour) {
  const DioOption d = DefaultOption();
  auto with = [&d](const std::function<void(DioOption &)> &change) {
    DioOption o = d;
    change(o);
    return o;
  };
  const HostileCase cases[] = {
      {"fs_zero", 0, 1600, d},
      {"fs_negative", -16000, 1600, d},
      {"x_length_zero", 16000, 0, d},
      {"x_length_negative", 16000, -5, d},
      {"frame_period_zero", 16000, 1600, with([](DioOption &o) { o.frame_period = 0.0; })},
      {"frame_period_negative", 16000, 1600, with([](DioOption &o) { o.frame_period = -5.0; })},
      {"frame_period_nan", 16000, 1600, with([](DioOption &o) { o.frame_period = kNaN; })},
      {"floor_above_ceil", 16000, 1600, with([](DioOption &o) { o.f0_floor = 900.0; })},
      {"floor_zero", 16000, 1600, with([](DioOption &o) { o.f0_floor = 0.0; })},
      {"floor_negative", 16000, 1600, with([](DioOption &o) { o.f0_floor = -71.0; })},
      {"floor_nan", 16000, 1600, with([](DioOption &o) { o.f0_floor = kNaN; })},
      {"ceil_nan", 16000, 1600, with([](DioOption &o) { o.f0_ceil = kNaN; })},
      {"ceil_infinite", 16000, 1600, with([](DioOption &o) { o.f0_ceil = kInf; })},
      {"floor_tiny", 16000, 1600, with([](DioOption &o) { o.f0_floor = 1e-300; })},
      {"channels_zero", 16000, 1600, with([](DioOption &o) { o.channels_in_octave = 0.0; })},
      {"channels_negative", 16000, 1600, with([](DioOption &o) { o.channels_in_octave = -2.0; })},
      {"channels_nan", 16000, 1600, with([](DioOption &o) { o.channels_in_octave = kNaN; })},
      {"channels_huge", 16000, 1600, with([](DioOption &o) { o.channels_in_octave = 1e300; })},
      {"decimation_needs_ten_samples", 16000, 9, with([](DioOption &o) { o.speed = 2; })},
  };
  for (const HostileCase &c : cases) {
    const int f0_length = GetSamplesForDIO(c.fs, c.x_length, c.option.frame_period);
    // Two guard entries past the end catch writes beyond the frame count.
    std::vector<double> x(c.x_length > 0 ? c.x_length : 1, 0.25);
    std::vector<double> t(f0_length + 2, -1.0), f0(f0_length + 2, -1.0);
    Dio(x.data(), c.x_length, c.fs, &c.option, t.data(), f0.data());
    for (int i = 0; i < f0_length; ++i) {
      EXPECT_EQ(f0[i], 0.0) << c.name << " frame " << i;
      EXPECT_EQ(t[i], i * c.option.frame_period / 1000.0) << c.name << " frame " << i;
    }
    EXPECT_EQ(f0[f0_length], -1.0) << c.name;
    EXPECT_EQ(t[f0_length], -1.0) << c.name;
  }
}

// A NaN or infinite sample spreads through the mean removal into every
// channel, which then has no events: every frame comes out unvoiced.
TEST(Dio, NonFiniteSamplesLeaveEveryFrameUnvoiced) {
  const int fs = 16000;
  for (double bad : {kNaN, kInf, -kInf}) {
    std::vector<double> x = kalvo_test::HarmonicSignal(fs, 0.5, [](double) { return 150.0; });
    x[4000] = bad;
    const DioResult r = RunDio(x, fs, DefaultOption());
    for (size_t i = 0; i < r.f0.size(); ++i) EXPECT_EQ(r.f0[i], 0.0) << bad << " frame " << i;
  }
}

// Limits that are valid, however unusual: they must run without fault and
// with a sane contour.
TEST(Dio, UnusualValidArguments) {
  const int fs = 16000;
  const std::vector<double> x = kalvo_test::HarmonicSignal(fs, 0.5, [](double) { return 200.0; });
  struct Row {
    const char *name;
    std::function<void(DioOption &)> change;
  };
  const Row rows[] = {
      // f0_floor == f0_ceil is allowed and gives a single channel.
      {"floor_equals_ceil", [](DioOption &o) { o.f0_floor = o.f0_ceil = 200.0; }},
      {"tiny_channel_density", [](DioOption &o) { o.channels_in_octave = 1e-300; }},
      {"dense_channels", [](DioOption &o) { o.channels_in_octave = 40.0; }},
      {"nan_allowed_range", [](DioOption &o) { o.allowed_range = kNaN; }},
      {"negative_allowed_range", [](DioOption &o) { o.allowed_range = -1.0; }},
      {"speed_12", [](DioOption &o) { o.speed = 12; }},
  };
  for (const Row &row : rows) {
    DioOption option = DefaultOption();
    row.change(option);
    const DioResult r = RunDio(x, fs, option);
    for (size_t i = 0; i < r.f0.size(); ++i) {
      EXPECT_TRUE(r.f0[i] == 0.0 || (r.f0[i] >= option.f0_floor && r.f0[i] <= option.f0_ceil))
          << row.name << " frame " << i << ": " << r.f0[i];
    }
  }
  // Ten samples suffice for the decimation; a short, loud input at a high
  // floor exercises a low-cut filter nearly as long as its FFT buffer.
  for (int length : {10, 11, 40, 90}) {
    std::vector<double> y(length);
    for (int i = 0; i < length; ++i) y[i] = std::sin(0.9 * i) + 0.3 * std::cos(2.1 * i);
    for (int speed : {1, 2, 12}) {
      DioOption option = DefaultOption();
      option.speed = speed;
      option.f0_floor = 800.0;
      option.frame_period = 0.1;
      const DioResult r = RunDio(y, 22050, option);
      for (size_t i = 0; i < r.f0.size(); ++i)
        EXPECT_TRUE(r.f0[i] == 0.0 || r.f0[i] == 800.0)
            << "length " << length << " speed " << speed << " frame " << i;
    }
  }
}

// Known-answer signals: tests/f0_known_answer_test.cpp.

// Two threads running Dio at once on different data give the sequential
// results bit for bit (run under ThreadSanitizer in the ci-tsan preset).
TEST(DioConcurrency, TwoThreadsMatchSequentialResults) {
  const int fs = 16000;
  const std::vector<double> a =
      kalvo_test::HarmonicSignal(fs, 0.6, [](double t) { return 110.0 + 80.0 * t; });
  const std::vector<double> b =
      kalvo_test::HarmonicSignal(fs, 0.7, [](double t) { return t < 0.3 ? 250.0 : 180.0; });
  DioOption option_b = DefaultOption();
  option_b.speed = 2;
  const DioResult expected_a = RunDio(a, fs, DefaultOption());
  const DioResult expected_b = RunDio(b, fs, option_b);

  for (int round = 0; round < 3; ++round) {
    DioResult got_a, got_b;
    std::thread thread_a([&] { got_a = RunDio(a, fs, DefaultOption()); });
    std::thread thread_b([&] { got_b = RunDio(b, fs, option_b); });
    thread_a.join();
    thread_b.join();
    EXPECT_EQ(got_a.f0, expected_a.f0) << "round " << round;
    EXPECT_EQ(got_a.temporal_positions, expected_a.temporal_positions) << "round " << round;
    EXPECT_EQ(got_b.f0, expected_b.f0) << "round " << round;
  }
}

}  // namespace
