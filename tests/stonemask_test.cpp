// StoneMask through its public interface: the F0 limits, the 20 % rule,
// frames at the signal edges, argument validation and known-answer signals
// refined after Dio.
#include <gtest/gtest.h>
#include <kalvo/dio.h>
#include <kalvo/stonemask.h>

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

double RefineOne(const std::vector<double> &x, int fs, double t, double f0) {
  double refined = -1.0;
  StoneMask(x.data(), static_cast<int>(x.size()), fs, &t, &f0, 1, &refined);
  return refined;
}

// Input F0 limits at 8 kHz, where fs / 12 is 666.67 Hz. The signal's F0 is
// close to but not equal to the input, so a refined frame returns a value
// different from its input.
TEST(StoneMask, InputF0Limits) {
  const int fs = 8000;
  const double top = fs / 12.0;
  const struct {
    const char *name;
    double signal_f0;
    double input_f0;
    bool refined;  // false: 0.0 expected
  } rows[] = {
      {"zero", 100.0, 0.0, false},
      {"negative", 100.0, -120.0, false},
      {"forty", 41.0, 40.0, false},
      {"just_above_forty", 41.0, std::nextafter(40.0, 100.0), true},
      {"twelfth_of_fs", 660.0, top, true},
      {"just_above_twelfth", 660.0, std::nextafter(top, 1e9), false},
      {"infinite", 100.0, kInf, false},
      {"nan", 100.0, kNaN, false},
  };
  for (const auto &r : rows) {
    const std::vector<double> x =
        kalvo_test::HarmonicSignal(fs, 0.5, [&r](double) { return r.signal_f0; });
    const double out = RefineOne(x, fs, 0.25, r.input_f0);
    if (r.refined) {
      // The refinement lands near the signal's F0. 1 %: at fs / 12 the
      // window is only 39 samples long and the sixth harmonic sits next to
      // the Nyquist frequency, which leaves a bias of a few tenths of a
      // percent; accuracy proper is tested below.
      EXPECT_NEAR(out, r.signal_f0, 0.01 * r.signal_f0) << r.name;
      EXPECT_NE(out, r.input_f0) << r.name;
    } else {
      EXPECT_EQ(out, 0.0) << r.name;
    }
  }
}

// A refined value further than 20 % from the input gives the input back;
// one within 20 % is returned.
TEST(StoneMask, TwentyPercentRule) {
  const int fs = 16000;
  const std::vector<double> x = kalvo_test::HarmonicSignal(fs, 0.5, [](double) { return 200.0; });
  // 175 Hz is 12.5 % below the signal: refined to 200 Hz.
  EXPECT_NEAR(RefineOne(x, fs, 0.25, 175.0), 200.0, 0.4);
  // 155 Hz: the refinement (if any) is near 200 Hz, 29 % away: input back.
  EXPECT_EQ(RefineOne(x, fs, 0.25, 155.0), 155.0);
  // In silence the first pass fails (no energy): input back.
  const std::vector<double> silence(8000, 0.0);
  EXPECT_EQ(RefineOne(silence, fs, 0.25, 150.0), 150.0);
}

// Steady signals refined from a rough initial value (5 % off) at several
// rates; frames at time 0 and past the end read the edge samples repeated.
TEST(StoneMask, RefinesRoughInitialValues) {
  for (int fs : {8000, 16000, 44100, 48000}) {
    for (double truth : {90.0, 150.0, 310.0}) {
      const std::vector<double> x =
          kalvo_test::HarmonicSignal(fs, 0.4, [truth](double) { return truth; });
      for (double start : {0.95 * truth, 1.05 * truth}) {
        const double out = RefineOne(x, fs, 0.2, start);
        // One pass of instantaneous frequency leaves well under 0.2 % on a
        // steady harmonic signal.
        EXPECT_NEAR(out, truth, 0.002 * truth) << fs << " Hz, F0 " << truth << ", from " << start;
      }
      for (double t : {0.0, -0.01, 0.4, 10.0}) {
        const double out = RefineOne(x, fs, t, truth);
        EXPECT_TRUE(std::isfinite(out) && out > 0.0) << fs << " Hz, t " << t << ": " << out;
      }
    }
  }
}

TEST(StoneMask, InPlaceEqualsSeparateOutput) {
  const int fs = 16000;
  const std::vector<double> x =
      kalvo_test::HarmonicSignal(fs, 0.6, [](double t) { return 120.0 + 100.0 * t; });
  std::vector<double> t(100), f0(100), separate(100);
  for (int i = 0; i < 100; ++i) {
    t[i] = i * 0.006;
    f0[i] = i % 7 == 0 ? 0.0 : 118.0 + 60.0 * t[i];
  }
  StoneMask(x.data(), static_cast<int>(x.size()), fs, t.data(), f0.data(), 100, separate.data());
  std::vector<double> in_place = f0;
  StoneMask(x.data(), static_cast<int>(x.size()), fs, t.data(), in_place.data(), 100,
            in_place.data());
  EXPECT_EQ(in_place, separate);
  for (int i = 0; i < 100; i += 7) EXPECT_EQ(separate[i], 0.0) << "unvoiced frame " << i;
}

// Arguments outside the documented limits never read out of bounds (run
// under the sanitizer build).
TEST(StoneMask, HostileArguments) {
  const std::vector<double> x(800, 0.3);
  const double big = 1e300;
  const struct {
    const char *name;
    int fs;
    int x_length;
    double t;
    double f0;
    double expected;
  } rows[] = {
      {"fs_zero", 0, 800, 0.01, 100.0, 0.0},
      {"fs_negative", -8000, 800, 0.01, 100.0, 0.0},
      {"x_length_zero", 8000, 0, 0.01, 100.0, 0.0},
      {"x_length_negative", 8000, -3, 0.01, 100.0, 0.0},
      {"time_nan", 8000, 800, kNaN, 100.0, 0.0},
      {"time_infinite", 8000, 800, kInf, 100.0, 0.0},
      {"time_minus_infinite", 8000, 800, -kInf, 100.0, 0.0},
      // Far outside the signal the window holds the edge sample repeated, a
      // constant whose refinement fails, so the input comes back; also where
      // the sample positions would not fit in an int.
      {"time_far_outside", 8000, 800, -2e5, 100.0, 100.0},
      {"time_beyond_int_samples", 8000, 800, 3e5, 100.0, 100.0},
      {"time_before_int_samples", 8000, 800, -3e5, 100.0, 100.0},
      {"time_huge", 8000, 800, big, 100.0, 100.0},
      {"time_largest_double", 8000, 800, std::numeric_limits<double>::max(), 100.0, 100.0},
      {"time_minus_huge", 8000, 800, -big, 100.0, 100.0},
  };
  for (const auto &r : rows) {
    double out[2] = {-1.0, -1.0};
    StoneMask(x.data(), r.x_length, r.fs, &r.t, &r.f0, 1, out);
    EXPECT_EQ(out[0], r.expected) << r.name;
    EXPECT_EQ(out[1], -1.0) << r.name << ": wrote past the frame count";
  }
  double untouched = -1.0;
  const double t = 0.0, f = 100.0;
  StoneMask(x.data(), 800, 8000, &t, &f, 0, &untouched);
  StoneMask(x.data(), 800, 8000, &t, &f, -4, &untouched);
  StoneMask(x.data(), 800, 0, &t, &f, -4, &untouched);
  EXPECT_EQ(untouched, -1.0);
}

// However far outside the signal a frame lies, it reads the edge sample
// repeated: frames beyond the int range of sample positions give what a frame
// half a second outside gives, on a signal whose edge samples are not zero.
TEST(StoneMask, FramesFarOutsideReadTheEdgeSample) {
  const double largest = std::numeric_limits<double>::max();
  for (int fs : {8000, 44100}) {
    std::vector<double> x = kalvo_test::HarmonicSignal(fs, 0.3, [](double) { return 173.0; });
    for (double &v : x) v += 0.05;
    ASSERT_NE(x.front(), 0.0);
    ASSERT_NE(x.back(), 0.0);
    const double end = static_cast<double>(x.size()) / fs;
    for (double f0 : {100.0, 310.0, fs / 12.0}) {
      const double after = RefineOne(x, fs, end + 0.5, f0);
      const double before = RefineOne(x, fs, -0.5, f0);
      for (double t : {3e5, 1e12, 1e300, largest})
        EXPECT_EQ(RefineOne(x, fs, t, f0), after) << fs << " Hz, F0 " << f0 << ", t " << t;
      for (double t : {-3e5, -1e12, -1e300, -largest})
        EXPECT_EQ(RefineOne(x, fs, t, f0), before) << fs << " Hz, F0 " << f0 << ", t " << t;
    }
  }
}

// A frame whose window covers a NaN or infinite sample has no usable spectrum and gives
// its input F0 back; frames away from it are refined as usual.
TEST(StoneMask, NonFiniteSampleOnlyAffectsFramesAroundIt) {
  const int fs = 16000;
  for (double bad : {kNaN, kInf}) {
    std::vector<double> x = kalvo_test::HarmonicSignal(fs, 0.5, [](double) { return 200.0; });
    x[4000] = bad;  // at 0.25 s
    EXPECT_EQ(RefineOne(x, fs, 0.25, 190.0), 190.0) << bad;
    EXPECT_NEAR(RefineOne(x, fs, 0.1, 190.0), 200.0, 0.4) << bad;
  }
}

// Known-answer signals through Dio and StoneMask: tests/f0_known_answer_test.cpp.

// Two threads refining different contours at once get the sequential results
// bit for bit (run under ThreadSanitizer in the ci-tsan preset).
TEST(StoneMaskConcurrency, TwoThreadsMatchSequentialResults) {
  const int fs = 16000;
  const std::vector<double> a =
      kalvo_test::HarmonicSignal(fs, 0.5, [](double t) { return 130.0 + 90.0 * t; });
  const std::vector<double> b = kalvo_test::HarmonicSignal(fs, 0.5, [](double) { return 260.0; });
  const int n = 80;
  std::vector<double> t(n), fa(n), fb(n);
  for (int i = 0; i < n; ++i) {
    t[i] = i * 0.005;
    fa[i] = 128.0 + 90.0 * t[i];
    fb[i] = 255.0;
  }
  auto run = [&](const std::vector<double> &x, const std::vector<double> &f0) {
    std::vector<double> out(n);
    StoneMask(x.data(), static_cast<int>(x.size()), fs, t.data(), f0.data(), n, out.data());
    return out;
  };
  const std::vector<double> expected_a = run(a, fa), expected_b = run(b, fb);
  for (int round = 0; round < 3; ++round) {
    std::vector<double> got_a, got_b;
    std::thread thread_a([&] { got_a = run(a, fa); });
    std::thread thread_b([&] { got_b = run(b, fb); });
    thread_a.join();
    thread_b.join();
    EXPECT_EQ(got_a, expected_a) << "round " << round;
    EXPECT_EQ(got_b, expected_b) << "round " << round;
  }
}

}  // namespace
