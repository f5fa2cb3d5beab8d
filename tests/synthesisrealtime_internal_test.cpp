// Private steps of the real-time synthesizer: block boundaries and knots,
// the DC remover, the row lookup across blocks, and the counter range.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "synthesisrealtime.cpp"

namespace {

// Rows whose first value names them: block b, row r holds 10 * b + r.
struct RingRows {
  std::vector<std::vector<double>> rows;
  std::vector<double *> pointers;
  explicit RingRows(int count, int base) {
    for (int r = 0; r < count; ++r) rows.push_back(std::vector<double>(3, 10.0 * base + r));
    for (auto &row : rows) pointers.push_back(row.data());
  }
};

TEST(SynthesisRealtimeInternalTest, DCRemoverOfFourPoints) {
  double w[4];
  GetDCRemover(4, w);
  const double outer = (5.0 - std::sqrt(5.0)) / 20.0, inner = (5.0 + std::sqrt(5.0)) / 20.0;
  EXPECT_NEAR(w[0], outer, 1e-15);
  EXPECT_NEAR(w[1], inner, 1e-15);
  EXPECT_NEAR(w[2], inner, 1e-15);
  EXPECT_NEAR(w[3], outer, 1e-15);
}

// 16 kHz, 5 ms: blocks of 3, 2 and 1 frames cover samples 0..159, 160..319
// and 320..399; the knots of the second block are frames 2, 3 and 4.
TEST(SynthesisRealtimeInternalTest, SampleRangesAndKnotsOfThreeBlocks) {
  std::vector<double> f0 = {100, 110, 120, 130, 0, 150};
  RingRows rows(6, 0);
  KalvoSynthesizer synth;
  InitializeSynthesizer(16000, 5.0, 64, 32, 4, &synth);
  const int sizes[] = {3, 2, 1};
  const int expected_first[] = {0, 160, 320}, expected_end[] = {160, 320, 400};
  int frame = 0;
  for (int b = 0; b < 3; ++b) {
    if (b == 1) {
      // The knots AddParameters builds for the second block.
      KalvoSynthesizer probe = synth;
      probe.last_frame += sizes[1];
      double times[3], knot_f0[3], knot_vuv[3];
      GetTemporalParametersForTimeBase(&f0[3], 2, &probe, times, knot_f0, knot_vuv);
      EXPECT_NEAR(times[0], 0.010, 1e-15);
      EXPECT_NEAR(times[1], 0.015, 1e-15);
      EXPECT_NEAR(times[2], 0.020, 1e-15);
      EXPECT_EQ(knot_f0[0], 120.0);
      EXPECT_EQ(knot_f0[1], 130.0);
      EXPECT_EQ(knot_f0[2], 0.0);
      EXPECT_EQ(knot_vuv[1], 1.0);
      EXPECT_EQ(knot_vuv[2], 0.0);
    }
    ASSERT_EQ(
        AddParameters(&f0[frame], sizes[b], &rows.pointers[frame], &rows.pointers[frame], &synth),
        1);
    const int slot = b;
    EXPECT_EQ(BlockFirstSample(&synth, synth.block_first_frame[slot]), expected_first[b]) << b;
    EXPECT_EQ(
        BlockFirstSample(&synth, synth.block_first_frame[slot] + synth.block_frame_count[slot]),
        expected_end[b])
        << b;
    frame += sizes[b];
  }
  DestroySynthesizer(&synth);
}

// A first block of one frame covers no sample; the next block's first knot
// is that frame at time 0, and its phase starts from 0.
TEST(SynthesisRealtimeInternalTest, FirstBlockOfOneFrame) {
  std::vector<double> f0 = {140, 150, 160};
  RingRows rows(3, 0);
  KalvoSynthesizer synth;
  InitializeSynthesizer(16000, 5.0, 64, 32, 4, &synth);
  ASSERT_EQ(AddParameters(&f0[0], 1, &rows.pointers[0], &rows.pointers[0], &synth), 1);
  EXPECT_EQ(synth.block_pulse_count[0], 0);
  EXPECT_EQ(synth.block_voicing[0], nullptr);
  EXPECT_EQ(synth.previous_phase, 0.0);
  EXPECT_EQ(synth.previous_f0, 140.0);
  EXPECT_EQ(synth.has_previous_block, 1);

  KalvoSynthesizer probe = synth;
  probe.last_frame += 2;
  double times[3], knot_f0[3], knot_vuv[3];
  GetTemporalParametersForTimeBase(&f0[1], 2, &probe, times, knot_f0, knot_vuv);
  EXPECT_EQ(times[0], 0.0);
  EXPECT_EQ(knot_f0[0], 140.0);
  EXPECT_NEAR(times[2], 0.010, 1e-15);
  DestroySynthesizer(&synth);
}

// Rows come from the held blocks; the row after a block's last frame is row
// 0 of the next block; nothing outside the held blocks is read.
TEST(SynthesisRealtimeInternalTest, SearchPointerAcrossBlocks) {
  RingRows b0(2, 0), b1(3, 1), b2(1, 2);
  std::vector<double> f0(6, 100.0);
  KalvoSynthesizer synth;
  InitializeSynthesizer(16000, 5.0, 4, 32, 3, &synth);
  ASSERT_EQ(AddParameters(&f0[0], 2, b0.pointers.data(), b0.pointers.data(), &synth), 1);
  ASSERT_EQ(AddParameters(&f0[2], 3, b1.pointers.data(), b1.pointers.data(), &synth), 1);
  ASSERT_EQ(AddParameters(&f0[5], 1, b2.pointers.data(), b2.pointers.data(), &synth), 1);
  struct Row {
    const char *name;
    int oldest_block;
    int frame;
    double first, second;  // names of the rows returned
  } rows[] = {
      {"inside a block", 0, 0, 0, 1},
      {"last frame of block 0", 0, 1, 1, 10},
      {"middle of block 1", 0, 3, 11, 12},
      {"last frame of block 1", 0, 4, 12, 20},
      {"looked up from block 1", 1, 4, 12, 20},
      {"newest frame: no next row", 0, 5, 20, 20},
      {"frame of a released block", 1, 0, 10, 11},
  };
  for (const Row &r : rows) {
    synth.oldest_block = r.oldest_block;
    for (int which = 0; which < 2; ++which) {
      double *first = nullptr, *second = nullptr;
      SearchPointer(r.frame, &synth, which, &first, &second);
      EXPECT_EQ(first[0], r.first) << r.name;
      EXPECT_EQ(second[0], r.second) << r.name;
    }
  }
  synth.oldest_block = 0;
  DestroySynthesizer(&synth);
}

// The sample counters stay within int: a block is refused when its end
// sample plus one buffer would reach 2^31.
TEST(SynthesisRealtimeInternalTest, CounterRangeBoundary) {
  KalvoSynthesizer synth;
  InitializeSynthesizer(48000, 5.0, 64, 256, 4, &synth);
  // 240 samples per frame: frame 8947847 is at sample 2147483280, and
  // 2147483280 + 256 < 2^31; frame 8947848 at 2147483520 is past the range.
  synth.last_frame = 8947846;
  EXPECT_FALSE(BlockPassesCounterRange(&synth, 1));
  EXPECT_TRUE(BlockPassesCounterRange(&synth, 2));
  synth.last_frame = 8947847;
  EXPECT_TRUE(BlockPassesCounterRange(&synth, 1));
  // Frame numbers past int are caught before any product is formed.
  synth.last_frame = 10;
  EXPECT_TRUE(BlockPassesCounterRange(&synth, INT_MAX));
  synth.last_frame = -1;
  DestroySynthesizer(&synth);
}

}  // namespace
