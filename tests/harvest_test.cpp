// Harvest through its public interface: option defaults, the frame grid and
// the sampling of the 1 ms analysis, argument validation, known-answer
// signals, real speech and concurrent calls.
#include <gtest/gtest.h>
#include <kalvo/harvest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

HarvestOption DefaultOption() {
  HarvestOption option;
  InitializeHarvestOption(&option);
  return option;
}

// Index i in both vectors is the same frame: its time in seconds and its F0 in Hz, where 0.0 means
// unvoiced. RunHarvest gives both the same length.
struct HarvestResult {
  std::vector<double> temporal_positions;
  std::vector<double> f0;
};

// Sizes both outputs with GetSamplesForHarvest, as a caller must, because Harvest gets raw
// pointers and no output length. The -1.0 fill is neither a valid time nor a valid F0, so a frame
// Harvest fails to write shows up in the tests' comparisons.
HarvestResult RunHarvest(const std::vector<double> &x, int fs, const HarvestOption &option) {
  const int f0_length = GetSamplesForHarvest(fs, static_cast<int>(x.size()), option.frame_period);
  HarvestResult r;
  r.temporal_positions.assign(f0_length, -1.0);
  r.f0.assign(f0_length, -1.0);
  Harvest(x.data(), static_cast<int>(x.size()), fs, &option, r.temporal_positions.data(),
          r.f0.data());
  return r;
}

TEST(Harvest, OptionDefaults) {
  // Start from values that differ from every default, so each check below proves that the field
  // was really written.
  HarvestOption option = {-1.0, -2.0, -3.0};
  InitializeHarvestOption(&option);
  EXPECT_EQ(option.f0_floor, 71.0);
  EXPECT_EQ(option.f0_ceil, 800.0);
  EXPECT_EQ(option.frame_period, 5.0);
  InitializeHarvestOption(nullptr);  // ignored
}

TEST(Harvest, GetSamplesForHarvestTable) {
  struct Row {
    const char *name;
    int fs, x_length;
    double frame_period;
    int expected;
  };
  // For valid input the count is floor(duration in ms / period) + 1, since frame 0 sits at time
  // zero. At 16000 Hz, 79 samples last 4.9375 ms and give 1 frame, while 80 last exactly 5 ms and
  // give 2. An empty signal therefore still has one frame, and 0 is left to mean invalid arguments
  // or a count that does not fit an int, such as INT_MAX seconds cut into 1 ms frames.
  const Row rows[] = {
      {"one_second_default", 16000, 16000, 5.0, 201},
      {"one_second_1ms", 16000, 16000, 1.0, 1001},
      {"just_short_of_a_frame", 16000, 79, 5.0, 1},
      {"one_frame_exactly", 16000, 80, 5.0, 2},
      {"empty", 16000, 0, 5.0, 1},
      {"odd_period", 44100, 44100, 3.3, 304},  // 1000 / 3.3 = 303.03
      {"fs_zero", 0, 100, 5.0, 0},
      {"fs_negative", -8000, 100, 5.0, 0},
      {"length_negative", 16000, -1, 5.0, 0},
      {"period_zero", 16000, 100, 0.0, 0},
      {"period_negative", 16000, 100, -1.0, 0},
      {"period_nan", 16000, 100, kNaN, 0},
      {"period_infinite", 16000, 100, kInf, 0},
      {"count_overflows", 1, INT_MAX, 1.0, 0},
      {"count_fits", 1000, INT_MAX, 1000.0, INT_MAX / 1000 + 1},
  };
  for (const Row &row : rows)
    EXPECT_EQ(GetSamplesForHarvest(row.fs, row.x_length, row.frame_period), row.expected)
        << row.name;
}

// The analysis runs on 1 ms frames; frame_period 1.0 returns it as it is and
// any other period takes the nearest 1 ms frame, clamped to the last one.
TEST(Harvest, OutputFramesSampleTheOneMillisecondAnalysis) {
  const int fs = 16000;
  // 0.3106 s: the last frame of some periods rounds past the last 1 ms frame.
  const std::vector<double> x =
      kalvo_test::HarmonicSignal(fs, 0.3106, [](double t) { return 140.0 + 200.0 * t; });
  HarvestOption option = DefaultOption();
  option.frame_period = 1.0;
  const HarvestResult basic = RunHarvest(x, fs, option);
  // About 310.6 ms of signal gives frames at 0 to 310 ms, so 311 frames, and 310 is the last valid
  // index for the clamp below.
  ASSERT_EQ(basic.f0.size(), 311u);
  int voiced = 0;
  for (size_t i = 0; i < basic.f0.size(); ++i) {
    EXPECT_EQ(basic.temporal_positions[i], i / 1000.0) << i;
    voiced += basic.f0[i] > 0.0;
  }
  // Without enough voiced frames, the comparisons below could pass on a contour that is zero
  // throughout.
  EXPECT_GT(voiced, 250);

  // The periods reach different rounding cases. At 3.3 ms, frame 2 lies at 6.6 ms and takes 1 ms
  // frame 7; at 0.25 ms several output frames share one analysis frame; at 155.3 ms a frame at
  // 310.6 ms would round to 311 and must be clamped to 310.
  for (double period : {5.0, 3.3, 0.25, 155.3, 310.6}) {
    option.frame_period = period;
    const HarvestResult r = RunHarvest(x, fs, option);
    ASSERT_FALSE(r.f0.empty());
    for (size_t i = 0; i < r.f0.size(); ++i) {
      // The comparison of times is exact, so this expression has to keep its order of operations:
      // multiply by the period first, then divide by 1000.
      const double t = i * period / 1000.0;
      EXPECT_EQ(r.temporal_positions[i], t) << "period " << period << " frame " << i;
      // lround takes halves away from zero, so at a 0.25 ms period frame 2, at 0.5 ms, maps to 1
      // ms frame 1 and not 0.
      long nearest = std::lround(t * 1000.0);
      if (nearest > 310) nearest = 310;
      EXPECT_EQ(r.f0[i], basic.f0[nearest]) << "period " << period << " frame " << i;
    }
  }
  // 5 ms: frame i is 1 ms frame 5 i.
  option.frame_period = 5.0;
  const HarvestResult five = RunHarvest(x, fs, option);
  // floor(310.6 / 5) + 1 = 63, and the last frame reads index 5 * 62 = 310, so this case needs no
  // clamp and stays inside basic.f0.
  ASSERT_EQ(five.f0.size(), 63u);
  for (size_t i = 0; i < five.f0.size(); ++i) EXPECT_EQ(five.f0[i], basic.f0[5 * i]) << i;
}

struct HostileCase {
  const char *name;
  int fs;
  int x_length;  // as passed; the buffer holds at least one sample
  HarvestOption option;
  bool null_signal;
};

TEST(Harvest, HostileArgumentsGiveAnUnvoicedContour) {
  const HarvestOption d = DefaultOption();
  // Copies the defaults and applies one change to the copy, so d stays intact and each case built
  // this way differs from valid options only in what it names.
  auto with = [&d](const std::function<void(HarvestOption &)> &change) {
    HarvestOption o = d;
    change(o);
    return o;
  };
  // Cases with a bad rate, a negative length or an unusable period have a frame count of 0, so for
  // them only the guard checks run. The others, x_length_zero with its single frame among them,
  // still have frames that must come back unvoiced with proper times.
  const HostileCase cases[] = {
      {"fs_zero", 0, 1600, d, false},
      {"fs_negative", -16000, 1600, d, false},
      {"x_length_zero", 16000, 0, d, false},
      {"x_length_negative", 16000, -5, d, false},
      {"null_signal", 16000, 1600, d, true},
      {"frame_period_zero", 16000, 1600, with([](HarvestOption &o) { o.frame_period = 0.0; }),
       false},
      {"frame_period_negative", 16000, 1600, with([](HarvestOption &o) { o.frame_period = -5.0; }),
       false},
      {"frame_period_nan", 16000, 1600, with([](HarvestOption &o) { o.frame_period = kNaN; }),
       false},
      {"frame_period_tiny", 16000, 1600, with([](HarvestOption &o) { o.frame_period = 1e-300; }),
       false},
      {"floor_above_ceil", 16000, 1600, with([](HarvestOption &o) { o.f0_floor = 900.0; }), false},
      {"floor_equals_ceil", 16000, 1600, with([](HarvestOption &o) { o.f0_floor = 800.0; }), false},
      {"floor_zero", 16000, 1600, with([](HarvestOption &o) { o.f0_floor = 0.0; }), false},
      {"floor_negative", 16000, 1600, with([](HarvestOption &o) { o.f0_floor = -71.0; }), false},
      {"floor_nan", 16000, 1600, with([](HarvestOption &o) { o.f0_floor = kNaN; }), false},
      {"floor_tiny", 16000, 1600, with([](HarvestOption &o) { o.f0_floor = 1e-300; }), false},
      {"floor_below_fs_limit", 16000, 1600,
       with([](HarvestOption &o) { o.f0_floor = 16000.0 / 16777216.0 * 0.99; }), false},
      {"ceil_nan", 16000, 1600, with([](HarvestOption &o) { o.f0_ceil = kNaN; }), false},
      {"ceil_infinite", 16000, 1600, with([](HarvestOption &o) { o.f0_ceil = kInf; }), false},
      {"ceil_above_fs", 16000, 1600, with([](HarvestOption &o) { o.f0_ceil = 16001.0; }), false},
      {"ceil_huge", 16000, 1600, with([](HarvestOption &o) { o.f0_ceil = 1e300; }), false},
      {"one_ms_grid_overflows", 1, 2147484, with([](HarvestOption &o) {
         // At 1 Hz, 2147484 samples last 2147484000 ms, more than INT_MAX, so the 1 ms analysis
         // grid cannot be counted in an int. The 1e9 ms period keeps the output at 3 frames, and
         // the F0 range fits under the 1 Hz rate, which leaves the grid as the only reason to
         // refuse.
         o.frame_period = 1e9;
         o.f0_floor = 0.1;
         o.f0_ceil = 0.5;
       }),
       false},
  };
  for (const HostileCase &c : cases) {
    const int f0_length = GetSamplesForHarvest(c.fs, c.x_length, c.option.frame_period);
    // Two guard entries past the end catch writes beyond the frame count.
    std::vector<double> x(c.x_length > 0 && c.x_length < 100000 ? c.x_length : 1, 0.25);
    std::vector<double> t(f0_length + 2, -1.0), f0(f0_length + 2, -1.0);
    // x_length goes in as the case states it, even where the buffer holds a single sample, as for
    // 2147484. That case relies on Harvest refusing the arguments before it reads the signal.
    Harvest(c.null_signal ? nullptr : x.data(), c.x_length, c.fs, &c.option, t.data(), f0.data());
    for (int i = 0; i < f0_length; ++i) {
      EXPECT_EQ(f0[i], 0.0) << c.name << " frame " << i;
      // Times are still filled in when the analysis is refused; only the contour falls back to
      // zero.
      EXPECT_EQ(t[i], i * c.option.frame_period / 1000.0) << c.name << " frame " << i;
    }
    // With a frame count of 0 this is index 0, so the check then says that nothing at all was
    // written.
    EXPECT_EQ(f0[f0_length], -1.0) << c.name;
    EXPECT_EQ(t[f0_length], -1.0) << c.name;
  }
  // Null outputs: nothing is written, nothing is read (a null option stands
  // for the defaults, see option_records_test.cpp).
  std::vector<double> x(1600, 0.25), t(2, -1.0), f0(2, -1.0);
  // These arguments would otherwise give 21 frames (100 ms at 5 ms), yet t and f0 hold two
  // entries. The non-null output must stay untouched when the other one is null.
  Harvest(x.data(), 1600, 16000, &d, nullptr, f0.data());
  Harvest(x.data(), 1600, 16000, &d, t.data(), nullptr);
  EXPECT_EQ(t[0], -1.0);
  EXPECT_EQ(f0[0], -1.0);
}

// Valid but unusual arguments and samples run without fault and give a
// contour inside the search range.
TEST(Harvest, UnusualValidArgumentsAndSamples) {
  // Each row owns its samples, and change is applied to a fresh set of defaults in the loop below,
  // so no row affects the next.
  struct Row {
    const char *name;
    int fs;
    std::vector<double> x;
    std::function<void(HarvestOption &)> change;
  };
  auto tone = [](int fs, double seconds, double f0) {
    return kalvo_test::HarmonicSignal(fs, seconds, [f0](double) { return f0; });
  };
  std::vector<double> with_nan = tone(16000, 0.3, 180.0);
  with_nan[2000] = kNaN;
  std::vector<double> with_inf = tone(16000, 0.3, 180.0);
  // The two infinities have opposite signs, so a sum that covers both becomes NaN and not just
  // infinite.
  with_inf[100] = kInf;
  with_inf[101] = -kInf;
  std::vector<double> loud = tone(16000, 0.3, 180.0);
  // At this scale the product of two samples overflows a double to infinity although every sample
  // is finite. The row may come out voiced or unvoiced, but a voiced value must still lie in
  // range.
  for (double &v : loud) v *= 1e300;
  const Row rows[] = {
      {"one_sample", 16000, {0.5}, [](HarvestOption &) {}},
      {"one_sample_no_decimation", 8000, {0.5}, [](HarvestOption &) {}},
      {"ten_samples", 44100, std::vector<double>(10, 0.1), [](HarvestOption &) {}},
      {"silence", 16000, std::vector<double>(8000, 0.0), [](HarvestOption &) {}},
      {"fs_one", 1, std::vector<double>(5, 0.3),
       [](HarvestOption &o) {
         // The default range of 71 to 800 Hz lies above a 1 Hz sampling rate, and a ceiling above
         // fs is refused, so the range has to move below it for this row to be valid.
         o.f0_floor = 0.1;
         o.f0_ceil = 0.5;
       }},
      {"narrow_range", 16000, tone(16000, 0.3, 180.0),
       [](HarvestOption &o) {
         o.f0_floor = 179.0;
         o.f0_ceil = 181.0;
       }},
      {"ceil_at_fs", 16000, tone(16000, 0.3, 180.0), [](HarvestOption &o) { o.f0_ceil = 16000.0; }},
      {"low_floor", 8000, tone(8000, 0.2, 120.0), [](HarvestOption &o) { o.f0_floor = 5.0; }},
      {"nan_sample", 16000, with_nan, [](HarvestOption &) {}},
      {"infinite_samples", 16000, with_inf, [](HarvestOption &) {}},
      {"huge_amplitude", 16000, loud, [](HarvestOption &) {}},
      {"high_rate", 192000, tone(192000, 0.1, 300.0), [](HarvestOption &) {}},
      {"long_frames", 16000, tone(16000, 0.3, 180.0),
       [](HarvestOption &o) { o.frame_period = 1e6; }},
  };
  for (const Row &row : rows) {
    HarvestOption option = DefaultOption();
    row.change(option);
    const HarvestResult r = RunHarvest(row.x, row.fs, option);
    ASSERT_FALSE(r.f0.empty()) << row.name;
    // A non-finite sample reaches every frame through the decimation and
    // the mean removal.
    const bool unvoiced = std::string(row.name) == "nan_sample" ||
                          std::string(row.name) == "infinite_samples" ||
                          std::string(row.name) == "silence";
    // The strict check is chosen by row name, so renaming one of those three rows silently moves
    // it to the looser one. The looser check allows 0.0 or half the floor up to 1.1 times the
    // ceiling, which is 35.5 to 880 Hz for the defaults. A NaN fails both.
    for (size_t i = 0; i < r.f0.size(); ++i) {
      if (unvoiced)
        EXPECT_EQ(r.f0[i], 0.0) << row.name << " frame " << i;
      else
        EXPECT_TRUE(r.f0[i] == 0.0 ||
                    (r.f0[i] >= option.f0_floor * 0.5 && r.f0[i] <= option.f0_ceil * 1.1))
            << row.name << " frame " << i << ": " << r.f0[i];
    }
  }
}

// Known-answer signals: tests/f0_known_answer_test.cpp.

// Real speech against the glottis-derived reference of the same recording:
// gross errors (more than 20 % off) stay rare on frames voiced in both, and
// nearly every reference-voiced frame is found voiced.
TEST(Harvest, RealSpeechFollowsTheGlottalReference) {
  const std::string wav_path = kalvo_test::SharedDataPath("f0truth/arctic/jmk_arctic_a0001.wav");
  const std::string ref_path = kalvo_test::SharedDataPath("f0truth/arctic/jmk_arctic_a0001.f0.txt");
  if (wav_path.empty() || ref_path.empty()) GTEST_SKIP() << "shared speech data not found";

  // 16-bit mono PCM: find the data chunk.
  std::ifstream file(wav_path, std::ios::binary);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 44u);
  // Skips the RIFF tag, the 4-byte size and the WAVE tag; chunks start right after them.
  size_t pos = 12;
  std::vector<double> x;
  while (pos + 8 <= bytes.size()) {
    uint32_t size;
    // memcpy avoids a misaligned read. The size and the samples are taken in host byte order,
    // which matches the file on a little-endian machine.
    std::memcpy(&size, &bytes[pos + 4], 4);
    if (std::string(&bytes[pos], 4) == "data") {
      // The first condition drops a trailing odd byte: a size of 5 yields two samples. The second
      // checks the index of the sample's high byte, so a file shorter than its declared size ends
      // the loop in time.
      for (size_t i = 0; i + 1 < size && pos + 9 + i < bytes.size(); i += 2) {
        int16_t s;
        std::memcpy(&s, &bytes[pos + 8 + i], 2);
        x.push_back(s / 32768.0);
      }
      break;
    }
    // Chunks are padded to an even length that the size field does not count, so a chunk of size 5
    // advances by 8 + 5 + 1 = 14 bytes.
    pos += 8 + size + (size & 1);
  }
  ASSERT_FALSE(x.empty());

  std::vector<double> reference;
  std::ifstream ref(ref_path);
  // time is read only to step over its column. Reference and result are matched by index, which
  // requires the reference to use the same 5 ms grid.
  double time, value;
  while (ref >> time >> value) reference.push_back(value);

  // The rate is fixed here and not taken from the file header, so any replacement recording must
  // also be 16 kHz.
  const HarvestResult r = RunHarvest(x, 16000, DefaultOption());
  int both = 0, gross = 0, reference_voiced = 0, found = 0;
  for (size_t i = 0; i < reference.size() && i < r.f0.size(); ++i) {
    // Frames voiced only in the result are skipped here and count neither for nor against it.
    if (reference[i] <= 0.0) continue;
    ++reference_voiced;
    if (r.f0[i] <= 0.0) continue;
    ++found;
    ++both;
    if (std::fabs(r.f0[i] - reference[i]) > 0.2 * reference[i]) ++gross;
  }
  // A floor on the reference frames keeps the two ratios meaningful and catches a reference that
  // failed to load. With 400 voiced reference frames, at least 381 must be found, and of those 381
  // at most 19 may be gross errors.
  ASSERT_GT(reference_voiced, 300);
  EXPECT_LT(gross, 0.05 * both) << gross << " gross errors in " << both << " frames";
  EXPECT_GT(found, 0.95 * reference_voiced) << found << " of " << reference_voiced;
}

// Two threads running Harvest at once on different data give the sequential
// results bit for bit (run under ThreadSanitizer in the ci-tsan preset).
TEST(HarvestConcurrency, TwoThreadsMatchSequentialResults) {
  const int fs = 16000;
  const std::vector<double> a =
      kalvo_test::HarmonicSignal(fs, 0.4, [](double t) { return 110.0 + 80.0 * t; });
  const std::vector<double> b =
      kalvo_test::HarmonicSignal(22050, 0.3, [](double t) { return t < 0.15 ? 250.0 : 180.0; });
  // The two signals differ in rate, length and frame period, so any working data shared between
  // the calls would have to serve two different layouts at once.
  HarvestOption option_b = DefaultOption();
  option_b.frame_period = 1.0;
  const HarvestResult expected_a = RunHarvest(a, fs, DefaultOption());
  const HarvestResult expected_b = RunHarvest(b, 22050, option_b);

  for (int round = 0; round < 2; ++round) {
    // Each thread writes only its own result and reads shared const inputs. The results are read
    // only after both joins, which order the writes before the comparisons.
    HarvestResult got_a, got_b;
    std::thread thread_a([&] { got_a = RunHarvest(a, fs, DefaultOption()); });
    std::thread thread_b([&] { got_b = RunHarvest(b, 22050, option_b); });
    thread_a.join();
    thread_b.join();
    // Vector equality compares every element exactly, with no tolerance.
    EXPECT_EQ(got_a.f0, expected_a.f0) << "round " << round;
    EXPECT_EQ(got_a.temporal_positions, expected_a.temporal_positions) << "round " << round;
    EXPECT_EQ(got_b.f0, expected_b.f0) << "round " << round;
  }
}

}  // namespace
