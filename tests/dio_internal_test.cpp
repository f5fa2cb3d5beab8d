// Private steps of Dio: channel layout, low-cut filter, candidate acceptance
// and the four contour-fixing steps on small hand-made matrices.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "dio.cpp"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A candidate matrix built from rows of values; pointers stay valid as long
// as the object lives.
struct Matrix {
  explicit Matrix(const std::vector<std::vector<double>> &rows_in) : rows(rows_in) {
    for (auto &r : rows) pointers.push_back(r.data());
  }
  const double *const *get() const { return pointers.data(); }
  int channels() const { return static_cast<int>(rows.size()); }
  std::vector<std::vector<double>> rows;
  std::vector<const double *> pointers;
};

TEST(DioInternal, NumberOfChannels) {
  const struct {
    const char *name;
    double floor, ceil, per_octave;
    double expected;
  } rows[] = {
      {"defaults", 71.0, 800.0, 2.0, 7.0},
      {"three_per_octave", 71.0, 800.0, 3.0, 11.0},
      {"two_octaves_exactly", 100.0, 400.0, 1.0, 3.0},
      {"floor_equals_ceil", 200.0, 200.0, 2.0, 1.0},
      {"below_one_step", 100.0, 140.0, 2.0, 1.0},
  };
  for (const auto &r : rows)
    EXPECT_EQ(GetNumberOfChannels(r.floor, r.ceil, r.per_octave), r.expected) << r.name;
}

// The low-cut filter is a unit impulse minus a normalised Hann window of n
// taps, centred on index 0 and wrapped: symmetric, zero DC gain, and zero
// beyond its half length.
TEST(DioInternal, LowCutFilterLayout) {
  const struct {
    const char *name;
    int taps;
    int fft_size;
  } rows[] = {
      {"16k_rate", 641, 4096},
      {"three_taps", 3, 8},
      {"one_tap", 1, 4},
      // The buffer is shorter than taps + half: the two halves must still land
      // in their own places.
      {"tight_buffer", 883, 1024},
  };
  for (const auto &r : rows) {
    std::vector<double> w(r.fft_size, 99.0);
    DesignLowCutFilter(r.taps, r.fft_size, w.data());
    const int half = (r.taps - 1) / 2;
    double sum = 0.0, window_sum = 0.0;
    for (int i = 1; i <= r.taps; ++i)
      window_sum += 0.5 - 0.5 * std::cos(2.0 * kPi * i / (r.taps + 1));
    for (int i = 0; i < r.fft_size; ++i) sum += w[i];
    // Rounding of a sum of a few hundred values near 1/taps.
    EXPECT_NEAR(sum, 0.0, 1e-12) << r.name;
    const double centre = 0.5 - 0.5 * std::cos(2.0 * kPi * (half + 1) / (r.taps + 1));
    EXPECT_DOUBLE_EQ(w[0], 1.0 - centre / window_sum) << r.name;
    for (int k = 1; k <= r.fft_size / 2; ++k) {
      if (k > half) {
        EXPECT_EQ(w[k], 0.0) << r.name << " index " << k;
        EXPECT_EQ(w[r.fft_size - k], 0.0) << r.name << " index " << r.fft_size - k;
        continue;
      }
      const double tap = 0.5 - 0.5 * std::cos(2.0 * kPi * (half + k + 1) / (r.taps + 1));
      EXPECT_DOUBLE_EQ(w[k], -tap / window_sum) << r.name << " index " << k;
      // The mirror tap, wrapped to the end of the buffer; the window is
      // symmetric up to the rounding of the cosine (a few 1e-16 absolute).
      const double mirror = 0.5 - 0.5 * std::cos(2.0 * kPi * (half - k + 1) / (r.taps + 1));
      EXPECT_DOUBLE_EQ(w[r.fft_size - k], -mirror / window_sum) << r.name << " index " << k;
      EXPECT_NEAR(w[k], w[r.fft_size - k], 1e-15 / window_sum) << r.name << " index " << k;
    }
  }
}

// Acceptance of a frame: four equal rates give the mean exactly and a zero
// deviation; the bounds are strict, so values equal to the floor, the
// ceiling, the boundary or half the boundary pass.
TEST(DioInternal, CandidateAcceptanceBounds) {
  const double floor = 71.0, ceil = 800.0;
  const struct {
    const char *name;
    double boundary;
    double value;
    bool accepted;
  } rows[] = {
      {"inside", 200.0, 150.0, true},
      {"equals_boundary", 200.0, 200.0, true},
      {"equals_half_boundary", 200.0, 100.0, true},
      {"above_boundary", 200.0, std::nextafter(200.0, 1e9), false},
      {"below_half_boundary", 200.0, std::nextafter(100.0, 0.0), false},
      {"equals_floor", 120.0, 71.0, true},
      {"below_floor", 120.0, std::nextafter(71.0, 0.0), false},
      {"equals_ceil", 1000.0, 800.0, true},
      {"above_ceil", 1000.0, std::nextafter(800.0, 1e9), false},
  };
  for (const auto &r : rows) {
    std::vector<double> s(4, r.value);
    const double *set[4] = {&s[0], &s[1], &s[2], &s[3]};
    double candidate = -1.0, deviation = -1.0;
    GetF0CandidateContourSub(set, 1, floor, ceil, r.boundary, &candidate, &deviation);
    if (r.accepted) {
      EXPECT_EQ(candidate, r.value) << r.name;
      EXPECT_EQ(deviation, 0.0) << r.name;
    } else {
      EXPECT_EQ(candidate, 0.0) << r.name;
      EXPECT_EQ(deviation, 100000.0) << r.name;
    }
  }
}

TEST(DioInternal, CandidateIsMeanAndDeviationIsSampleSpread) {
  const double s0[] = {100.0}, s1[] = {102.0}, s2[] = {98.0}, s3[] = {100.0};
  const double *set[4] = {s0, s1, s2, s3};
  double candidate, deviation;
  GetF0CandidateContourSub(set, 1, 71.0, 800.0, 150.0, &candidate, &deviation);
  EXPECT_EQ(candidate, 100.0);
  EXPECT_EQ(deviation, std::sqrt(8.0 / 3.0));
}

// (The rule that a series of two rates or fewer rejects the channel is
// tested with the block-by-block events, tests/channel_candidates_internal_test.cpp.)

TEST(DioInternal, BestContourTakesLowestScoreAndTiesKeepLowerChannel) {
  const Matrix candidates({{100, 110, 0, 130}, {200, 210, 0, 230}, {300, 310, 0, 330}});
  const Matrix scores({{0.5, 0.2, 1e17, 0.1}, {0.1, 0.2, 1e17, 0.1}, {0.3, 0.1, 1e17, 0.1}});
  std::vector<double> best(4);
  GetBestF0Contour(4, candidates.get(), scores.get(), 3, best.data());
  EXPECT_EQ(best, (std::vector<double>{200, 310, 0, 130}));
}

// Step 1 with a minimum run of 3: both ends cleared, the first voiced frame
// of every run removed (its jump from 0 is just under 1), and jumps measured
// against the previous frame of the trimmed input, strictly below the range.
TEST(DioInternal, FixStep1Table) {
  const double q = std::fabs((110.0 - 100.0) / (110.0 + 1e-12));
  const struct {
    const char *name;
    std::vector<double> best;
    double allowed_range;
    std::vector<double> expected;
  } rows[] = {
      {"ends_and_run_start",
       {100, 100, 100, 100, 100, 100, 100, 100, 100, 100},
       0.1,
       {0, 0, 0, 0, 100, 100, 100, 0, 0, 0}},
      {"jump_equal_to_range_cleared",
       {0, 0, 0, 100, 100, 110, 110, 0, 0, 0},
       q,
       {0, 0, 0, 0, 100, 0, 110, 0, 0, 0}},
      {"jump_just_below_range_kept",
       {0, 0, 0, 100, 100, 110, 110, 0, 0, 0},
       std::nextafter(q, 1.0),
       {0, 0, 0, 0, 100, 110, 110, 0, 0, 0}},
      // Frame 5 is cleared, but frame 6 is compared with its trimmed value
      // 200, not with the cleared 0, and so stays.
      {"reference_is_trimmed_input",
       {0, 0, 0, 100, 100, 200, 205, 205, 0, 0, 0},
       0.1,
       {0, 0, 0, 0, 100, 0, 205, 205, 0, 0, 0}},
      // 0 / (0 + 1e-12) is 0: unvoiced stays unvoiced without trouble; a NaN
      // quotient clears the frame.
      {"nan_quotient_cleared",
       {0, 0, 0, -1e-12, -1e-12, -1e-12, 0, 0, 0},
       0.1,
       {0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"range_above_one_keeps_run_start",
       {0, 0, 0, 100, 100, 0, 0, 0},
       1.5,
       {0, 0, 0, 100, 100, 0, 0, 0}},
  };
  for (const auto &r : rows) {
    const int n = static_cast<int>(r.best.size());
    std::vector<double> out(n, -1.0);
    FixStep1(r.best.data(), n, 3, r.allowed_range, out.data());
    EXPECT_EQ(out, r.expected) << r.name;
  }
}

// Step 2 with a minimum run of 7 (half width 3): runs lose three frames at
// each end, a run of exactly 7 keeps its middle frame, a run of 6 vanishes,
// and the erosion does not cascade.
TEST(DioInternal, FixStep2Table) {
  const double v = 150.0;
  const struct {
    const char *name;
    std::vector<double> input;
    std::vector<double> expected;
  } rows[] = {
      {"run_of_seven",
       {0, 0, 0, 0, v, v, v, v, v, v, v, 0, 0, 0},
       {0, 0, 0, 0, 0, 0, 0, v, 0, 0, 0, 0, 0, 0}},
      {"run_of_six",
       {0, 0, 0, 0, v, v, v, v, v, v, 0, 0, 0, 0},
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      // Frame 8 keeps its value although frame 7's neighbour 4 was cleared:
      // the test reads the input only.
      {"run_of_eight_no_cascade",
       {0, 0, 0, 0, v, v, v, v, v, v, v, v, 0, 0, 0},
       {0, 0, 0, 0, 0, 0, 0, v, v, 0, 0, 0, 0, 0, 0}},
      // The first and last three frames are outside the eroded range and
      // keep their input values.
      {"edges_untouched", {v, v, v, 0, v, v, v}, {v, v, v, 0, v, v, v}},
  };
  for (const auto &r : rows) {
    const int n = static_cast<int>(r.input.size());
    std::vector<double> out(n, -1.0);
    FixStep2(r.input.data(), n, 7, out.data());
    EXPECT_EQ(out, r.expected) << r.name;
  }
}

TEST(DioInternal, VoicedSectionBoundaries) {
  const struct {
    const char *name;
    std::vector<double> f0;
    std::vector<int> starts, ends;
  } rows[] = {
      {"two_inner_sections", {0, 1, 1, 0, 0, 1, 0}, {1, 5}, {2, 5}},
      {"touching_both_ends", {1, 1, 0, 1, 1}, {3}, {1}},
      {"all_voiced", {1, 1, 1}, {}, {}},
      {"all_unvoiced", {0, 0, 0}, {}, {}},
      {"single_frame", {1}, {}, {}},
  };
  for (const auto &r : rows) {
    const int n = static_cast<int>(r.f0.size());
    std::vector<int> starts(n, -1), ends(n, -1);
    int start_count = -1, end_count = -1;
    GetNumberOfVoicedSections(r.f0.data(), n, starts.data(), ends.data(), &start_count, &end_count);
    ASSERT_EQ(start_count, static_cast<int>(r.starts.size())) << r.name;
    ASSERT_EQ(end_count, static_cast<int>(r.ends.size())) << r.name;
    for (int i = 0; i < start_count; ++i) EXPECT_EQ(starts[i], r.starts[i]) << r.name;
    for (int i = 0; i < end_count; ++i) EXPECT_EQ(ends[i], r.ends[i]) << r.name;
  }
}

// Tracking picks the candidate closest to 1.5 c - 0.5 p; equal errors keep
// the lower channel; the relative test against the reference is strict.
TEST(DioInternal, SelectBestF0Table) {
  const Matrix candidates({{0.0, 95.0, 130.0}, {104.0, 105.0, 0.0}, {96.0, 0.0, 0.0}});
  const struct {
    const char *name;
    double current, past;
    int target;
    double allowed_range;
    double expected;
  } rows[] = {
      // Reference 100: channel 1 (104) is 4 away, channel 2 (96) also 4: tie.
      {"tie_keeps_lower_channel", 100.0, 100.0, 0, 0.1, 104.0},
      // Reference (3 * 102 - 98) / 2 = 104: channel 1 exactly.
      {"extrapolated_reference", 102.0, 98.0, 0, 0.1, 104.0},
      // Reference 100; 95 and 105 tie at 5, the lower channel wins.
      {"tie_two", 100.0, 100.0, 1, 0.1, 95.0},
      // Reference 100, nearest candidate 130 (the zeros are 100 away), which
      // is 30 % off.
      {"too_far", 100.0, 100.0, 2, 0.1, 0.0},
      {"range_equal_to_error_accepts", 100.0, 100.0, 2, std::fabs(1.0 - 130.0 / 100.0), 130.0},
      {"range_just_below_error_rejects", 100.0, 100.0, 2,
       std::nextafter(std::fabs(1.0 - 130.0 / 100.0), 0.0), 0.0},
      {"nan_test_returns_best", 100.0, 100.0, 2, kNaN, 130.0},
  };
  for (const auto &r : rows) {
    EXPECT_EQ(SelectBestF0(r.current, r.past, candidates.get(), candidates.channels(), r.target,
                           r.allowed_range),
              r.expected)
        << r.name;
  }
}

// Forward regrowth (step 3) on one channel whose candidates rise by 1 Hz per
// frame, always well within the range of the reference 1.5 c - 0.5 p.
TEST(DioInternal, FixStep3Table) {
  std::vector<double> ramp(12);
  for (int i = 0; i < 12; ++i) ramp[i] = 100.0 + i;
  std::vector<double> broken = ramp;
  broken[7] = 0.0;  // no candidate on frame 7
  const Matrix smooth({ramp}), gap({broken});
  const struct {
    const char *name;
    const Matrix *candidates;
    std::vector<double> input;
    std::vector<int> ends;
    std::vector<double> expected;
  } rows[] = {
      // The only section grows to the last frame.
      {"last_section_to_end",
       &smooth,
       {0, 101, 102, 103, 0, 0, 0, 0, 0, 0, 0, 0},
       {3},
       {0, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111}},
      // The first run crosses the gap and rewrites the next section up to its
      // last frame (9, inclusive); the second run then continues from 9.
      {"through_the_next_section",
       &smooth,
       {0, 101, 102, 0, 0, 0, 900, 900, 900, 900, 0, 0},
       {2, 9},
       {0, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111}},
      // Growth stops at the first frame without a close candidate; the frame
      // written with 0.0 stays 0.0 and the rest is untouched.
      {"stops_at_first_failure",
       &gap,
       {0, 101, 102, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       {2},
       {0, 101, 102, 103, 104, 105, 106, 0, 0, 0, 0, 0}},
      {"no_boundaries_copy", &smooth, {0, 0, 5, 0}, {}, {0, 0, 5, 0}},
  };
  for (const auto &r : rows) {
    const int n = static_cast<int>(r.input.size());
    std::vector<double> out(n, -1.0);
    FixStep3(r.input.data(), n, r.candidates->get(), 1, 0.1, r.ends.data(),
             static_cast<int>(r.ends.size()), out.data());
    EXPECT_EQ(out, r.expected) << r.name;
  }
}

// Backward regrowth (step 4): down to the previous section start, or to
// frame 1 for the first section; frame 0 is never written.
TEST(DioInternal, FixStep4Table) {
  std::vector<double> ramp(12);
  for (int i = 0; i < 12; ++i) ramp[i] = 100.0 + i;
  std::vector<double> broken = ramp;
  broken[4] = 0.0;
  const Matrix smooth({ramp}), gap({broken});
  const struct {
    const char *name;
    const Matrix *candidates;
    std::vector<double> input;
    std::vector<int> starts;
    std::vector<double> expected;
  } rows[] = {
      {"first_section_to_frame_one",
       &smooth,
       {0, 0, 0, 0, 0, 105, 106, 107, 0},
       {5},
       {0, 101, 102, 103, 104, 105, 106, 107, 0}},
      // The later section (start 8) runs back to the earlier start (3) and
      // rewrites frames 7..3; the earlier one then continues to frame 1.
      {"through_the_previous_section",
       &smooth,
       {0, 0, 0, 900, 900, 0, 0, 0, 108, 109, 0},
       {3, 8},
       {0, 101, 102, 103, 104, 105, 106, 107, 108, 109, 0}},
      {"stops_at_first_failure",
       &gap,
       {0, 0, 0, 0, 0, 0, 0, 107, 108, 0},
       {7},
       {0, 0, 0, 0, 0, 105, 106, 107, 108, 0}},
  };
  for (const auto &r : rows) {
    const int n = static_cast<int>(r.input.size());
    std::vector<double> out(n, -1.0);
    FixStep4(r.input.data(), n, r.candidates->get(), 1, 0.1, r.starts.data(),
             static_cast<int>(r.starts.size()), out.data());
    EXPECT_EQ(out, r.expected) << r.name;
  }
}

// The whole fixing on a small matrix with the defaults (minimum run 7): a
// steady 150 Hz channel voices every frame but frame 0; a contour with no
// more frames than the run comes out all unvoiced.
TEST(DioInternal, FixF0ContourEndToEnd) {
  for (int n : {7, 8, 30}) {
    const Matrix candidates({std::vector<double>(n, 150.0), std::vector<double>(n, 0.0)});
    const std::vector<double> best(n, 150.0);
    std::vector<double> f0(n, -1.0);
    FixF0Contour(5.0, 2, candidates.get(), best.data(), n, 71.0, 0.1, f0.data());
    // With 8 frames step 1 clears every frame (7 at each end), so nothing
    // is left to regrow.
    for (int i = 0; i < n; ++i) {
      const double expected = (n <= 8 || i == 0) ? 0.0 : 150.0;
      EXPECT_EQ(f0[i], expected) << n << " frames, frame " << i;
    }
  }
}

}  // namespace
