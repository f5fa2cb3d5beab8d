// Private steps of Dio: channel layout, low-cut filter, candidate acceptance
// and the four contour-fixing steps on small hand-made matrices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "dio.cpp"
#include "f0_reference.h"
#include "threads.h"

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
  // Candidates frame by frame (three channels each), scores channel by
  // channel (four frames each).
  const std::vector<double> candidates = {100, 200, 300, 110, 210, 310, 0, 0, 0, 130, 230, 330};
  const std::vector<double> scores = {0.5,  0.2, 1e17, 0.1, 0.1,  0.2,
                                      1e17, 0.1, 0.3,  0.1, 1e17, 0.1};
  std::vector<double> best(4);
  GetBestF0Contour(4, candidates.data(), scores.data(), 3, best.data());
  EXPECT_EQ(best, (std::vector<double>{200, 310, 0, 130}));
}

// Seed for the randomised cases: KALVO_TEST_SEED when set, else a fixed one.
uint32_t TestSeed() {
  const char *text = std::getenv("KALVO_TEST_SEED");
  return text != nullptr && *text != '\0' ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10))
                                          : 20240613u;
}

// Candidates held in a matrix (one row of frames per channel). Frames before
// the last `held` frames asked for count as not at hand, so that the
// regrowth takes its deferred paths; every frame read is counted.
class MatrixSource : public CandidateSource {
 public:
  explicit MatrixSource(const std::vector<std::vector<double>> &rows, int held = 1 << 30)
      : rows_(rows), frame_(rows.size()), held_(held) {}
  int channels() const override { return static_cast<int>(rows_.size()); }
  const double *Frame(int t) override {
    ++reads_;
    if (!Holds(t)) ++reads_not_held_;
    latest_ = std::max(latest_, t);
    for (size_t c = 0; c < rows_.size(); ++c) frame_[c] = rows_[c][t];
    return frame_.data();
  }
  bool Holds(int t) const override { return t > latest_ - held_; }
  int64_t reads_not_held() const { return reads_not_held_; }

 private:
  const std::vector<std::vector<double>> &rows_;
  std::vector<double> frame_;
  int held_;
  int latest_ = 0;
  int64_t reads_ = 0, reads_not_held_ = 0;
};

// The fixed contour of a best contour with the given candidates, the frames
// passed in chunks of `chunk` (the streaming code must not depend on them).
std::vector<double> Fix(const std::vector<double> &best,
                        const std::vector<std::vector<double>> &rows, int minimum_run,
                        int half_width, double allowed_range, int chunk = 1, int held = 1 << 30) {
  const int n = static_cast<int>(best.size());
  MatrixSource source(rows, held);
  DioContourFixer fixer(n, minimum_run, half_width, allowed_range, &source);
  for (int first = 0; first < n; first += chunk)
    fixer.Add(best.data() + first, std::min(chunk, n - first));
  std::vector<double> f0(n, -1.0);
  fixer.Finish(f0.data());
  return f0;
}

// Steps 3 and 4 alone, on a step-2 contour.
std::vector<double> Regrow(const std::vector<double> &step2,
                           const std::vector<std::vector<double>> &rows, double allowed_range) {
  const int n = static_cast<int>(step2.size());
  MatrixSource source(rows);
  DioRegrowth regrowth(n, allowed_range, &source);
  for (double v : step2) {
    regrowth.Add(v);
    regrowth.Advance(false);
  }
  std::vector<double> f0(n, -1.0);
  regrowth.Finish(f0.data());
  return f0;
}

// Step 1 with a minimum run of 3 (no erosion, and all-zero candidates, so
// that the output is the step-1 contour): both ends cleared, the first
// voiced frame of every run removed (its jump from 0 is just under 1), and
// jumps measured against the previous frame of the trimmed input, strictly
// below the range.
TEST(DioInternal, Step1Table) {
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
    const std::vector<std::vector<double>> zeros(2, std::vector<double>(r.best.size(), 0.0));
    EXPECT_EQ(Fix(r.best, zeros, 3, 0, r.allowed_range), r.expected) << r.name;
  }
}

// Step 2 with a minimum run of 7 (half width 3), after step 1 with the same
// run: a step-1 run loses three frames at each end, a run of exactly 7
// keeps its middle frame, a run of 6 vanishes, and the erosion does not
// cascade. The best contour's runs are one frame longer, as step 1 clears
// the first frame of each.
TEST(DioInternal, Step2Table) {
  const double v = 150.0;
  const auto contour = [v](int first, int length) {
    std::vector<double> f(30, 0.0);
    for (int i = first; i < first + length; ++i) f[i] = v;
    return f;
  };
  const struct {
    const char *name;
    std::vector<double> best;
    std::vector<double> expected;
  } rows[] = {
      {"run_of_seven", contour(10, 8), contour(14, 1)},
      {"run_of_six", contour(10, 7), contour(0, 0)},
      // Frame 15 keeps its value although frame 14's window reaches frame
      // 11, which is cleared: the test reads the step-1 contour only.
      {"run_of_eight_no_cascade", contour(10, 9), contour(14, 2)},
      // Runs reaching the trimmed ends: step 1 clears frames 0 .. 6 and
      // 23 .. 29.
      {"trimmed_ends", contour(0, 30), contour(11, 9)},
  };
  for (const auto &r : rows) {
    const std::vector<std::vector<double>> zeros(1, std::vector<double>(30, 0.0));
    for (int chunk : {1, 4, 30})
      EXPECT_EQ(Fix(r.best, zeros, 7, 3, 0.1, chunk), r.expected) << r.name << " chunk " << chunk;
  }
}

// Tracking picks the candidate closest to 1.5 c - 0.5 p; equal errors keep
// the lower channel; the relative test against the reference is strict.
TEST(DioInternal, SelectBestF0Table) {
  // Three channels on three frames, frame by frame.
  const double frames[3][3] = {{0.0, 104.0, 96.0}, {95.0, 105.0, 0.0}, {130.0, 0.0, 0.0}};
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
  for (const auto &r : rows)
    EXPECT_EQ(SelectBestF0(r.current, r.past, frames[r.target], 3, r.allowed_range), r.expected)
        << r.name;
}

// Steps 3 and 4 on step-2 contours, one channel whose candidates rise by
// 1 Hz per frame (always well within the range of the reference
// 1.5 c - 0.5 p) or have a frame without a candidate.
TEST(DioInternal, RegrowthTable) {
  std::vector<double> ramp(12);
  for (int i = 0; i < 12; ++i) ramp[i] = 100.0 + i;
  std::vector<double> broken7 = ramp, broken4 = ramp;
  broken7[7] = 0.0;
  broken4[4] = 0.0;
  const std::vector<std::vector<double>> smooth{ramp}, gap7{broken7}, gap4{broken4};
  const std::vector<std::vector<double>> *none = nullptr;
  const struct {
    const char *name;
    const std::vector<std::vector<double>> *candidates;
    std::vector<double> step2;
    std::vector<double> expected;
  } rows[] = {
      // The only section grows forward to the last frame; backward it
      // starts at frame 1, below which nothing is written.
      {"last_section_to_end",
       &smooth,
       {0, 101, 102, 103, 0, 0, 0, 0, 0, 0, 0, 0},
       {0, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111}},
      // Forward, the first section's run crosses the gap and rewrites the
      // next section up to its last frame (9, inclusive); the second run
      // continues from 9.
      {"forward_through_the_next_section",
       &smooth,
       {0, 101, 102, 0, 0, 0, 900, 900, 900, 900, 0, 0},
       {0, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111}},
      // Forward growth stops at the first frame without a close candidate;
      // the frame written with 0.0 stays 0.0 and the rest is untouched.
      {"forward_stops_at_first_failure",
       &gap7,
       {0, 101, 102, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       {0, 101, 102, 103, 104, 105, 106, 0, 0, 0, 0, 0}},
      // Backward to frame 1 (frame 0 is never written); forward the last
      // section may write the last frame.
      {"backward_to_frame_one",
       &smooth,
       {0, 0, 0, 0, 0, 105, 106, 107, 0},
       {0, 101, 102, 103, 104, 105, 106, 107, 108}},
      // The later section (start 8) runs back to the earlier start (3) and
      // rewrites frames 7 .. 3, so the earlier one continues to frame 1 from
      // the rewritten values, not from its own 900.
      {"backward_through_the_previous_section",
       &smooth,
       {0, 0, 0, 900, 900, 0, 0, 0, 108, 109, 0},
       {0, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110}},
      {"backward_stops_at_first_failure",
       &gap4,
       {0, 0, 0, 0, 0, 0, 0, 107, 108, 0},
       {0, 0, 0, 0, 0, 105, 106, 107, 108, 109}},
      {"no_candidates_copy", none, {0, 0, 5, 0}, {0, 0, 5, 0}},
  };
  for (const auto &r : rows) {
    const std::vector<std::vector<double>> zeros{std::vector<double>(r.step2.size(), 0.0)};
    EXPECT_EQ(Regrow(r.step2, r.candidates ? *r.candidates : zeros, 0.1), r.expected) << r.name;
  }
}

// The whole fixing on a small matrix with the defaults (minimum run 7): a
// steady 150 Hz channel voices every frame but frame 0.
TEST(DioInternal, FixContourEndToEnd) {
  for (int n : {9, 30}) {
    const std::vector<std::vector<double>> candidates{std::vector<double>(n, 150.0),
                                                      std::vector<double>(n, 0.0)};
    const std::vector<double> f0 = Fix(std::vector<double>(n, 150.0), candidates, 7, 3, 0.1);
    // With 9 frames step 1 clears every frame (7 at each end), so nothing is
    // left to regrow.
    for (int i = 0; i < n; ++i) {
      const double expected = (n <= 14 || i == 0) ? 0.0 : 150.0;
      EXPECT_EQ(f0[i], expected) << n << " frames, frame " << i;
    }
  }
}

// A made-up candidate stream: `channels` channels on `frames` frames; a
// track follows a slow wave with glitches where its channel loses it for a
// few frames (so that step 1 cuts the best contour) while a neighbouring
// channel keeps a candidate near it (so that the regrowth bridges the cut
// and runs through whole sections), other channels hold distractors, and
// stretches without the track hold only scattered candidates.
struct MadeUp {
  std::vector<std::vector<double>> candidates;
  std::vector<double> best;
};
MadeUp MadeUpCandidates(int frames, int channels, int glitch_every, int silence_every,
                        uint32_t seed) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  MadeUp m;
  m.candidates.assign(channels, std::vector<double>(frames, 0.0));
  m.best.assign(frames, 0.0);
  for (int i = 0; i < frames; ++i) {
    const double track = 150.0 * (1.0 + 0.3 * std::sin(i * 0.0021)) * (1.0 + 0.001 * u(g));
    const bool silent = silence_every > 0 && (i % silence_every) < silence_every / 5;
    const bool glitch = glitch_every > 0 && (i % glitch_every) < 3;
    for (int c = 0; c < channels; ++c) m.candidates[c][i] = u(g) < 0.3 ? 80.0 + 500.0 * u(g) : 0.0;
    if (!silent) {
      // The track's own channel, and a second one as close to it, so that
      // tracking forward and backward often pick different ones.
      m.candidates[1][i] = glitch ? track * 1.4 : track * (1.0 + 0.004 * (u(g) - 0.5));
      m.candidates[2][i] = track * (1.0 + 0.004 * (u(g) - 0.5));
    }
    m.best[i] = silent ? m.candidates[0][i] : m.candidates[1][i];
  }
  return m;
}

// The streaming fixing equals the fixing of the whole matrix at once bit for
// bit: on candidate streams whose regrowth runs through many sections (so
// that runs of step 4 are done again, some of them late, when the
// candidates they read are no longer at hand), with silent stretches, with the jump range at 0.1,
// 0.5 and above 1, several minimum runs, and frames passed in chunks of any size.
TEST(DioInternal, StreamingFixingEqualsTheWholeMatrix) {
  const uint32_t seed = TestSeed();
  const struct {
    const char *name;
    int frames, channels, glitch_every, silence_every;
    double frame_period, f0_floor, allowed_range;
    bool far;  // whether runs are done again late (the glitches cut the voicing)
  } rows[] = {
      {"glitches_through_long_voicing", 40000, 5, 97, 0, 5.0, 71.0, 0.1, true},
      {"glitches_and_silences", 40000, 7, 61, 3000, 5.0, 71.0, 0.1, true},
      // The glitches stay within these ranges and cut nothing.
      {"wide_range", 20000, 7, 53, 1500, 1.0, 150.0, 0.5, false},
      {"range_above_one", 5000, 3, 37, 700, 5.0, 71.0, 1.5, false},
      {"long_minimum_run", 20000, 7, 200, 0, 0.5, 40.0, 0.1, true},
  };
  for (const auto &r : rows) {
    const MadeUp m = MadeUpCandidates(r.frames, r.channels, r.glitch_every, r.silence_every, seed);
    const std::vector<double> want = kalvo_reference::ReferenceDioFixContour(
        r.frame_period, m.candidates, m.best, r.f0_floor, r.allowed_range);
    const int run =
        static_cast<int>(std::trunc(1000.0 / r.frame_period / r.f0_floor + 0.5) * 2 + 1);
    int voiced = 0;
    for (double v : want) voiced += v != 0.0;
    EXPECT_GT(voiced, r.frames / 2) << r.name;
    std::mt19937 chunks(seed);
    for (int held : {1 << 30, 40}) {
      const int chunk = 1 + static_cast<int>(chunks() % 700);
      const int n = r.frames;
      MatrixSource source(m.candidates, held);
      DioContourFixer fixer(n, run, (run - 1) / 2, r.allowed_range, &source);
      for (int first = 0; first < n; first += chunk)
        fixer.Add(m.best.data() + first, std::min(chunk, n - first));
      std::vector<double> got(n, -1.0);
      fixer.Finish(got.data());
      ASSERT_EQ(std::memcmp(got.data(), want.data(), sizeof(double) * n), 0)
          << r.name << ", seed " << seed << ", chunk " << chunk << ", held " << held;
      if (held < r.frames && r.far) {
        // The case reaches the runs done again late, far behind.
        EXPECT_GT(fixer.redone(), 0) << r.name;
        EXPECT_GT(source.reads_not_held(), 0) << r.name;
      }
    }
  }
}

// A steady harmonic tone with a little noise and, every `glitch_every`
// seconds, a 12 ms burst of noise that breaks the best contour for a few
// frames, which the regrowth bridges. Exact zeros from `silence_from` to
// `silence_to` seconds.
std::vector<double> GlitchyTone(int fs, double seconds, double f0, double glitch_every,
                                double silence_from = 0.0, double silence_to = 0.0) {
  std::mt19937 g(3);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> x(static_cast<size_t>(seconds * fs));
  double phase = 0.0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / fs;
    const double f = f0 * (1.0 + 0.02 * std::sin(2.0 * kPi * 0.3 * t));
    double v = 0.0;
    for (int h = 1; h <= 8 && h * f < fs / 2; ++h) v += std::sin(h * phase) / h;
    const bool glitch = glitch_every > 0.0 && std::fmod(t, glitch_every) < 0.012;
    x[i] = 0.3 * v + (glitch ? 0.5 : 0.001) * u(g);
    if (t >= silence_from && t < silence_to) x[i] = 0.0;
    phase += 2.0 * kPi * f / fs;
  }
  return x;
}

// Dio's pipeline on x with the given options, its candidates collected
// step by step as they are computed, and the fixing done as Dio does it.
struct DioRun {
  std::vector<std::vector<double>> candidates;  // channels x frames
  std::vector<double> best, f0;
  int64_t recomputed = 0, redone = 0;
};
DioRun RunDio(const std::vector<double> &x, int fs, const DioOption &option) {
  const int x_length = static_cast<int>(x.size());
  const int channels = static_cast<int>(
      GetNumberOfChannels(option.f0_floor, option.f0_ceil, option.channels_in_octave));
  std::vector<double> boundaries(channels);
  for (int i = 0; i < channels; ++i)
    boundaries[i] = option.f0_floor * std::exp2((i + 1) / option.channels_in_octave);
  const int ratio = MyMaxInt(MyMinInt(option.speed, 12), 1);
  const kalvo_internal::DecimatedSignal y(x.data(), x_length, ratio, 0, 0, x_length / ratio + 1);
  const int frames = GetSamplesForDIO(fs, x_length, option.frame_period);
  std::vector<double> times(frames);
  for (int i = 0; i < frames; ++i) times[i] = i * option.frame_period / 1000.0;
  const int run =
      static_cast<int>(std::trunc(1000.0 / option.frame_period / option.f0_floor + 0.5) * 2 + 1);

  DioRun result;
  result.candidates.assign(channels, std::vector<double>(frames));
  DioCandidates candidates(y, static_cast<double>(fs) / ratio, boundaries.data(), channels,
                           times.data(), frames, option.f0_floor, option.f0_ceil);
  DioContourFixer fixer(frames, run, (run - 1) / 2, option.allowed_range, &candidates);
  std::vector<double> best;
  int first, last;
  while (candidates.Next(&first, &last, &best)) {
    for (int t = first; t < last; ++t) {
      const double *frame = candidates.Frame(t);
      for (int c = 0; c < channels; ++c) result.candidates[c][t] = frame[c];
    }
    result.best.insert(result.best.end(), best.begin(), best.end());
    fixer.Add(best.data(), last - first);
  }
  result.f0.assign(frames, -1.0);
  fixer.Finish(result.f0.data());
  result.recomputed = candidates.recomputed();
  result.redone = fixer.redone();
  return result;
}

// Frames of old steps asked for again, in an order that keeps evicting the
// cache, come out as they were computed the first time, bit for bit: on
// undecimated and decimated signals, with many channels, with a stretch of
// digital silence (where the scans of some channels must start further
// back), and with a channel that has too few events.
TEST(DioInternal, CandidatesComputedAgainAreTheSameBits) {
  const struct {
    const char *name;
    int fs;
    std::vector<double> x;
    double frame_period, f0_floor, f0_ceil, channels_in_octave;
    int speed;
  } rows[] = {
      {"tone_1ms", 16000, GlitchyTone(16000, 12.0, 180.0, 0.7), 1.0, 71.0, 800.0, 2.0, 1},
      {"decimated_many_channels", 44100, GlitchyTone(44100, 25.0, 120.0, 1.3), 2.3, 50.0, 900.0,
       6.0, 3},
      {"silence", 16000, GlitchyTone(16000, 14.0, 140.0, 0.0, 3.0, 9.0), 5.0, 71.0, 800.0, 2.0, 1},
      // The channels above 16 kHz have no filter taps (half a period is
      // below half a sample), so no events.
      {"rejected_channels", 8000, GlitchyTone(8000, 20.0, 200.0, 0.0), 5.0, 71.0, 30000.0, 2.0, 1},
  };
  for (const auto &r : rows) {
    DioOption option;
    InitializeDioOption(&option);
    option.frame_period = r.frame_period;
    option.f0_floor = r.f0_floor;
    option.f0_ceil = r.f0_ceil;
    option.channels_in_octave = r.channels_in_octave;
    option.speed = r.speed;
    const DioRun first = RunDio(r.x, r.fs, option);

    // The same again, asking for every frame after the pass, from the
    // middle outwards and then from the end down.
    const int channels = static_cast<int>(first.candidates.size());
    const int frames = static_cast<int>(first.best.size());
    const int ratio = MyMaxInt(MyMinInt(r.speed, 12), 1);
    const int x_length = static_cast<int>(r.x.size());
    const kalvo_internal::DecimatedSignal y(r.x.data(), x_length, ratio, 0, 0,
                                            x_length / ratio + 1);
    std::vector<double> boundaries(channels), times(frames);
    for (int i = 0; i < channels; ++i)
      boundaries[i] = r.f0_floor * std::exp2((i + 1) / r.channels_in_octave);
    for (int i = 0; i < frames; ++i) times[i] = i * r.frame_period / 1000.0;
    DioCandidates candidates(y, static_cast<double>(r.fs) / ratio, boundaries.data(), channels,
                             times.data(), frames, r.f0_floor, r.f0_ceil);
    std::vector<double> best;
    int a, b;
    while (candidates.Next(&a, &b, &best)) {
    }
    std::vector<int> order;
    for (int k = 0; k < frames / 2; ++k) {
      order.push_back(frames / 2 - k);
      order.push_back(frames / 2 + k);
    }
    for (int t = frames - 1; t >= 0; t -= 3) order.push_back(t);
    int rejected = 0;
    for (int t : order) {
      const double *frame = candidates.Frame(t);
      for (int c = 0; c < channels; ++c) {
        ASSERT_EQ(std::memcmp(&frame[c], &first.candidates[c][t], sizeof(double)), 0)
            << r.name << ": frame " << t << " channel " << c << ": " << frame[c] << " vs "
            << first.candidates[c][t];
      }
    }
    for (int c = 0; c < channels; ++c)
      rejected += std::all_of(first.candidates[c].begin(), first.candidates[c].end(),
                              [](double v) { return v == 0.0; });
    EXPECT_GT(candidates.recomputed(), 2) << r.name;
    if (std::string(r.name) == "rejected_channels") {
      EXPECT_GT(rejected, 0) << r.name;
    }
  }
}

// A steady tone broken every 0.7 s for a few frames, with 1 ms frames over a
// minute: the regrowth bridges every break, so the runs of step 4 go back
// through whole sections and are done again once every frame is in, with
// candidates computed again tens of thousands of frames behind. Dio's
// contour equals the fixing of the whole candidate matrix at once bit for
// bit, on one thread and on several.
TEST(DioInternal, FarRegrowthEqualsTheWholeMatrix) {
  const int fs = 16000;
  const std::vector<double> x = GlitchyTone(fs, 60.0, 220.0, 0.7);
  DioOption option;
  InitializeDioOption(&option);
  option.frame_period = 1.0;
  const DioRun run = RunDio(x, fs, option);
  const std::vector<double> want = kalvo_reference::ReferenceDioFixContour(
      option.frame_period, run.candidates, run.best, option.f0_floor, option.allowed_range);
  const int frames = static_cast<int>(want.size());
  ASSERT_EQ(std::memcmp(run.f0.data(), want.data(), sizeof(double) * frames), 0);
  EXPECT_GT(run.redone, 0);
  EXPECT_GT(run.recomputed, 10);
  int voiced = 0;
  for (double v : want) voiced += v != 0.0;
  EXPECT_GT(voiced, frames - 100);
  for (int threads : {1, 4}) {
    KalvoSetNumberOfThreads(threads);
    std::vector<double> t(frames), f0(frames, -1.0);
    Dio(x.data(), static_cast<int>(x.size()), fs, &option, t.data(), f0.data());
    EXPECT_EQ(std::memcmp(f0.data(), want.data(), sizeof(double) * frames), 0) << threads;
  }
  KalvoSetNumberOfThreads(0);
}

}  // namespace
