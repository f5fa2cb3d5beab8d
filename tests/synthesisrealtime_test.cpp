// Real-time synthesizer through its public interface: the ring of blocks and
// its refusals, pulse placement, block-size independence, and the delivered
// output against a closed form for flat spectra.
#include <gtest/gtest.h>
#include <kalvo/common.h>
#include <kalvo/matlabfunctions.h>
#include <kalvo/synthesis.h>
#include <kalvo/synthesisrealtime.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "realtime_stream.h"
#include "test_support.h"

namespace {

using kalvo_test::BlockFirstSample;
using kalvo_test::MakeStream;
using kalvo_test::ParameterStream;
using kalvo_test::RunStream;
using kalvo_test::StreamRun;

const double kTwoPi = 6.283185307179586;

double Flat(int, double) { return 1e-4; }
double LowAperiodicity(int, double) { return 0.001; }

// A stream with a formant-like envelope and an aperiodicity that rises with
// frequency, so that every pulse's segment depends on its frames.
double ShapedEnvelope(int frame, double frequency) {
  const double f1 = 500.0 + 4.0 * (frame % 50);
  const double formant = std::exp(-std::pow((frequency - f1) / 150.0, 2.0)) +
                         0.5 * std::exp(-std::pow((frequency - 1500.0) / 200.0, 2.0));
  return 1e-6 + 1e-3 * formant / (1.0 + frequency / 1000.0);
}
double RisingAperiodicity(int frame, double frequency) {
  return std::min(0.95, 0.02 + frequency / 9000.0 + 0.001 * (frame % 7));
}

// The excitation phase accumulated sample by sample; a pulse at the earlier
// sample of every pair across which the wrapped phase falls back.
std::vector<int> LiteralPulses(const std::vector<double> &f0_per_sample, int fs) {
  std::vector<int> pulses;
  double phase = 0.0, previous_wrapped = 0.0;
  for (size_t n = 0; n < f0_per_sample.size(); ++n) {
    phase = f0_per_sample[n] * kTwoPi / fs + (n == 0 ? 0.0 : phase);
    const double wrapped = std::fmod(phase, kTwoPi);
    if (n > 0 && std::fabs(wrapped - previous_wrapped) > 3.141592653589793)
      pulses.push_back(static_cast<int>(n) - 1);
    previous_wrapped = wrapped;
  }
  return pulses;
}

std::vector<int> Concatenate(const std::vector<std::vector<int>> &blocks) {
  std::vector<int> all;
  for (const auto &b : blocks) all.insert(all.end(), b.begin(), b.end());
  return all;
}

std::string SizesText(const std::vector<int> &sizes) {
  std::string text;
  for (int s : sizes) text += std::to_string(s) + " ";
  return text;
}

TEST(SynthesisRealtimeTest, FreshSynthesizerRefusesAndHoldsNothing) {
  KalvoSynthesizer synth;
  InitializeSynthesizer(16000, 5.0, 1024, 256, 4, &synth);
  EXPECT_EQ(Synthesis2(&synth), 0) << "last_pulse_sample 0 is not beyond the first buffer";
  EXPECT_EQ(IsLocked(&synth), 0);
  EXPECT_EQ(synth.frame_period, 0.005);
  EXPECT_EQ(synth.last_frame, -1);
  for (int i = 0; i < 2 * 256 + 1024; ++i) ASSERT_EQ(synth.output_buffer[i], 0.0) << i;
  // The raised-cosine window of fft_size / 2 points sums to 1.
  double sum = 0.0;
  for (int i = 0; i < 512; ++i) sum += synth.dc_remover[i];
  EXPECT_NEAR(sum, 1.0, 1e-12);
  EXPECT_EQ(synth.dc_remover[0], synth.dc_remover[511]);
  DestroySynthesizer(&synth);
}

// The 16 kHz / 5 ms example: blocks of 3, 2 and 1 frames cover samples
// 0..159, 160..319 and 320..399; with the 500 Hz train of an unvoiced stream
// the wrap between samples 159 and 160 is listed in the second block.
TEST(SynthesisRealtimeTest, BlocksOfThreeTwoOneFrames) {
  const ParameterStream stream = MakeStream(
      16000, 5.0, 1024, 6, [](int) { return 0.0; }, Flat, LowAperiodicity);
  const StreamRun run = RunStream(stream, {3, 2, 1}, 64, 8);
  ASSERT_EQ(run.block_pulses.size(), 3u);
  EXPECT_EQ(run.block_pulses[0], (std::vector<int>{30, 63, 95, 127}));
  EXPECT_EQ(run.block_pulses[1], (std::vector<int>{159, 191, 223, 255, 287}));
  EXPECT_EQ(run.block_pulses[2], (std::vector<int>{319, 351, 382}));
  EXPECT_EQ(run.voicing.size(), 400u) << "the three blocks end at sample 399";
  EXPECT_EQ(BlockFirstSample(16000, 5.0, 3), 160);
  EXPECT_EQ(BlockFirstSample(16000, 5.0, 5), 320);
}

// An all-unvoiced stream runs on the 500 Hz train, whatever the block sizes.
TEST(SynthesisRealtimeTest, UnvoicedPulsesFollowThe500HzTrainForAnyBlockSizes) {
  const ParameterStream stream = MakeStream(
      16000, 5.0, 1024, 41, [](int) { return 0.0; }, Flat, LowAperiodicity);
  const int end = BlockFirstSample(16000, 5.0, 41);
  const std::vector<int> literal = LiteralPulses(std::vector<double>(end, 500.0), 16000);
  const std::vector<int> head = {30, 63, 95, 127, 159, 191, 223, 255, 287, 319, 351, 382};
  ASSERT_TRUE(std::equal(head.begin(), head.end(), literal.begin()));
  const std::vector<std::vector<int>> partitions = {{41}, {1}, {2}, {3, 2, 1}, {7, 1, 4}};
  for (const auto &sizes : partitions) {
    const StreamRun run = RunStream(stream, sizes, 128, 64);
    EXPECT_EQ(Concatenate(run.block_pulses), literal) << "block sizes " << SizesText(sizes);
    for (double v : run.voicing) ASSERT_EQ(v, 0.0) << "block sizes " << SizesText(sizes);
  }
}

// Feeding the frames one per block, all in one block, or in blocks of seeded
// random sizes gives the same pulses, the same voicing and, from the same
// generator state, the same output samples. The rows include frame periods
// that are not a whole number of samples, where block boundaries come from
// rounding up.
struct GridCase {
  const char *name;
  int fs;
  double frame_period;  // ms
  int fft_size;
  int buffer_size;
};

void PrintTo(const GridCase &c, std::ostream *os) { *os << c.name; }

class BlockSizeIndependenceTest : public ::testing::TestWithParam<GridCase> {};

TEST_P(BlockSizeIndependenceTest, SameOutputForAnyBlockSizes) {
  const GridCase &c = GetParam();
  const uint32_t seed = kalvo_test::TestSeed(20240607);
  SCOPED_TRACE("seed " + std::to_string(seed));
  auto f0 = [](int i) {
    if (i >= 30 && i < 45) return 0.0;                         // an unvoiced stretch
    if (i >= 70 && i < 72) return 30.0;                        // very low F0: long bursts
    return 120.0 + 60.0 * std::sin(i * 0.07) + (i % 3) * 0.5;  // 60 .. 180 Hz
  };
  const int frames = 120;
  const ParameterStream stream =
      MakeStream(c.fs, c.frame_period, c.fft_size, frames, f0, ShapedEnvelope, RisingAperiodicity);

  std::mt19937 generator(seed);
  std::uniform_int_distribution<int> size(1, 9);
  std::vector<int> random_sizes;
  for (int i = 0; i < 40; ++i) random_sizes.push_back(size(generator));

  randn_reseed();
  const StreamRun whole = RunStream(stream, {frames}, c.buffer_size, 2);
  ASSERT_GT(whole.output.size(), 10u * c.buffer_size);
  ASSERT_EQ(whole.voicing.size(),
            static_cast<size_t>(BlockFirstSample(c.fs, c.frame_period, frames)));
  EXPECT_EQ(*std::min_element(whole.voicing.begin(), whole.voicing.end()), 0.0);
  EXPECT_EQ(*std::max_element(whole.voicing.begin(), whole.voicing.end()), 1.0);

  const std::vector<std::vector<int>> partitions = {{1}, {2, 1}, random_sizes};
  for (const auto &sizes : partitions) {
    randn_reseed();
    const StreamRun run = RunStream(stream, sizes, c.buffer_size, 64);
    ASSERT_FALSE(run.locked);
    SCOPED_TRACE("block sizes " + SizesText(sizes));
    EXPECT_EQ(Concatenate(run.block_pulses), Concatenate(whole.block_pulses));
    EXPECT_EQ(run.voicing, whole.voicing);
    EXPECT_EQ(run.output, whole.output) << "the samples differ";
  }
}

INSTANTIATE_TEST_SUITE_P(Grids, BlockSizeIndependenceTest,
                         ::testing::Values(GridCase{"Fs16kFrame5ms", 16000, 5.0, 1024, 200},
                                           GridCase{"Fs44k1Frame5ms", 44100, 5.0, 2048, 256},
                                           GridCase{"Fs22050Frame3_3ms", 22050, 3.3, 1024, 100},
                                           GridCase{"Fs8kFrame1ms", 8000, 1.0, 256, 64}),
                         [](const ::testing::TestParamInfo<GridCase> &info) {
                           return info.param.name;
                         });

// Half-length raised-cosine DC remover, as the synthesizer documents it.
std::vector<double> HalfWindow(int fft_size) {
  const int n = fft_size / 2;
  std::vector<double> w(n);
  double sum = 0.0;
  for (int i = 0; i < n / 2; ++i) {
    w[i] = w[n - 1 - i] = 0.5 - 0.5 * std::cos((i + 1.0) * kTwoPi / (n + 1.0));
    sum += 2.0 * w[i];
  }
  for (double &v : w) v /= sum;
  return w;
}

// With flat spectra every minimum-phase response is a scaled impulse, so the
// streamed output has a closed form: at the pulse on sample c whose successor
// is L samples later, with v the voicing of sample c + 1, a periodic impulse
// A * sqrt(L) * (delta - dc remover) from sample c + 1 on (when v = 1 and the
// ratio is at most 0.999), plus the zero-mean noise burst of min(L, fft_size)
// samples scaled by B (which depends on v), its time 0 on sample c + 1 and
// wrapped circularly within the segment. Parts that fall before the buffer in
// which the pulse is synthesized are dropped.
struct FlatCase {
  const char *name;
  double f0;            // Hz, 0 = unvoiced
  int voiced_frames;    // frames 0 .. voiced_frames - 1 have F0 f0, the rest 0; -1: all
  double aperiodicity;  // constant over the stream
  int frames;
  int buffer_size;
  std::vector<int> block_sizes;
};

void PrintTo(const FlatCase &c, std::ostream *os) { *os << c.name; }

class FlatSpectrumTest : public ::testing::TestWithParam<FlatCase> {};

TEST_P(FlatSpectrumTest, DeliveredSamplesMatchTheClosedForm) {
  const FlatCase &c = GetParam();
  const int fs = 16000, fft_size = 1024;
  const double power = 2.5e-3;
  const ParameterStream stream = MakeStream(
      fs, 5.0, fft_size, c.frames,
      [&](int i) { return c.voiced_frames < 0 || i < c.voiced_frames ? c.f0 : 0.0; },
      [&](int, double) { return power; }, [&](int, double) { return c.aperiodicity; });
  randn_reseed();
  const StreamRun run = RunStream(stream, c.block_sizes, c.buffer_size, 6);
  const int delivered = static_cast<int>(run.output.size());
  ASSERT_GT(delivered, 4 * c.buffer_size);

  const int end = BlockFirstSample(fs, 5.0, c.frames);
  ASSERT_EQ(static_cast<int>(run.voicing.size()), end);
  const std::vector<int> pulses = Concatenate(run.block_pulses);
  if (c.voiced_frames < 0) {
    ASSERT_EQ(pulses, LiteralPulses(std::vector<double>(end, c.f0 == 0.0 ? 500.0 : c.f0), fs));
    for (double v : run.voicing) ASSERT_EQ(v, c.f0 == 0.0 ? 0.0 : 1.0);
  } else {
    // The case is chosen so that a pulse sits on the last voiced sample.
    bool on_boundary = false;
    for (int p : pulses) on_boundary |= run.voicing[p] != run.voicing[p + 1];
    ASSERT_TRUE(on_boundary);
  }

  const double g = std::min(0.999999999999, std::max(0.001, c.aperiodicity));
  const double ratio = g * g;
  const double a = std::sqrt((1.0 - ratio) * power + 1e-12);
  const std::vector<double> dc_remover = HalfWindow(fft_size);
  std::vector<double> expected(delivered, 0.0);
  randn_reseed();
  for (size_t i = 0; i + 1 < pulses.size() && pulses[i] < delivered; ++i) {
    const int pulse = pulses[i];
    const int length = pulses[i + 1] - pulse;
    const bool voiced = run.voicing[pulse + 1] == 1.0;
    const int first_kept = pulse / c.buffer_size * c.buffer_size;
    auto add = [&](int sample, double value) {
      if (sample >= first_kept && sample < delivered) expected[sample] += value;
    };
    if (voiced && ratio <= 0.999)
      for (int k = 0; k < fft_size / 2; ++k)
        add(pulse + 1 + k,
            a * std::sqrt(static_cast<double>(length)) * ((k == 0 ? 1.0 : 0.0) - dc_remover[k]));
    const double b = voiced ? std::sqrt(power * ratio + 1e-12) : std::sqrt(power);
    const int burst = std::min(length, fft_size);
    std::vector<double> noise(burst);
    double mean = 0.0;
    for (double &v : noise) mean += (v = randn());
    mean /= burst;
    for (int j = 0; j < burst; ++j)
      add(pulse - fft_size / 2 + 1 + (j + fft_size / 2) % fft_size, b * (noise[j] - mean));
  }
  // Each sample is an inverse transform of length 1024 of a flat spectrum:
  // rounding of order 1024 * log2(1024) * eps relative to the pulse amplitude.
  const double scale = a * std::sqrt(1600.0) + 6.0 * std::sqrt(power);
  for (int n = 0; n < delivered; ++n)
    ASSERT_NEAR(run.output[n], expected[n], 1e-11 * scale) << "sample " << n;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlatSpectrumTest,
    ::testing::Values(FlatCase{"Unvoiced", 0.0, -1, 0.5, 80, 256, {1}},
                      FlatCase{"UnvoicedOddBuffer", 0.0, -1, 0.5, 80, 100, {7, 3}},
                      FlatCase{"Voiced200Hz", 200.0, -1, 0.001, 80, 256, {3, 2, 1}},
                      FlatCase{"Voiced137HzSmallBuffer", 137.0, -1, 0.2, 80, 33, {80}},
                      FlatCase{"VoicedNoiseOnly", 180.0, -1, 1.0, 80, 256, {4}},
                      // Pulses 1600 samples apart: bursts limited to fft_size samples.
                      FlatCase{"VoicedBelowFsOverFftSize", 10.0, -1, 0.3, 160, 256, {5}},
                      // A pulse on sample 759, the last voiced one, takes the voicing of
                      // sample 760: unvoiced.
                      FlatCase{"PulseOnVoicingOffset", 149.0, 10, 0.1, 60, 128, {1}}),
    [](const ::testing::TestParamInfo<FlatCase> &info) { return info.param.name; });

// Offline synthesis of the whole stream, from a freshly reseeded generator.
std::vector<double> OfflineSynthesis(const ParameterStream &s, int y_length) {
  std::vector<double> y(y_length);
  std::vector<const double *> sp(s.spectrogram_rows.begin(), s.spectrogram_rows.end());
  std::vector<const double *> ap(s.aperiodicity_rows.begin(), s.aperiodicity_rows.end());
  Synthesis(s.f0.data(), s.frames(), sp.data(), ap.data(), s.fft_size, s.frame_period, s.fs,
            y_length, y.data());
  return y;
}

// On an all-unvoiced stream both synthesizers place the same 500 Hz pulses,
// draw the same noise in the same order and shape it with the same envelope,
// so the streamed samples are those of Synthesis. With a flat envelope they
// agree to rounding; with a shaped one the streamed output lacks the circular
// tail of each noise filter that falls before the buffer in which its pulse
// is made (about 1e-5 of the peak here).
TEST(SynthesisRealtimeTest, UnvoicedStreamRepeatsOfflineSynthesis) {
  struct Row {
    const char *name;
    double (*envelope)(int, double);
    double tolerance;  // relative to the peak
  } rows[] = {{"flat envelope", Flat, 1e-12}, {"shaped envelope", ShapedEnvelope, 1e-4}};
  for (const Row &r : rows) {
    const ParameterStream stream = MakeStream(
        16000, 5.0, 1024, 200, [](int) { return 0.0; }, r.envelope, RisingAperiodicity);
    randn_reseed();
    const StreamRun run = RunStream(stream, {3, 1, 5}, 256, 8);
    const std::vector<double> offline =
        OfflineSynthesis(stream, BlockFirstSample(16000, 5.0, stream.frames()));
    ASSERT_GT(run.output.size(), 15000u) << r.name;
    double peak = 0.0;
    for (double v : offline) peak = std::max(peak, std::fabs(v));
    for (size_t n = 0; n < run.output.size(); ++n)
      ASSERT_NEAR(run.output[n], offline[n], r.tolerance * peak) << r.name << ", sample " << n;
  }
}

// Power in half-octave bands from 100 Hz to 7 kHz (dB), from Hann-windowed
// frames of 1024 samples, half overlapping.
std::vector<double> BandLevels(const std::vector<double> &x, int fs) {
  const int n = 1024;
  ForwardRealFFT fft;
  InitializeForwardRealFFT(n, &fft);
  std::vector<double> power(n / 2 + 1, 0.0);
  for (size_t start = 0; start + n <= x.size(); start += n / 2) {
    for (int j = 0; j < n; ++j)
      fft.waveform[j] = (0.5 - 0.5 * std::cos(kTwoPi * j / n)) * x[start + j];
    fft_execute(fft.plan);
    for (int k = 0; k <= n / 2; ++k)
      power[k] += fft.spectrum[k][0] * fft.spectrum[k][0] + fft.spectrum[k][1] * fft.spectrum[k][1];
  }
  DestroyForwardRealFFT(&fft);
  std::vector<double> levels;
  for (double low = 100.0; low < 7000.0; low *= std::sqrt(2.0)) {
    double e = 0.0;
    for (int k = 0; k <= n / 2; ++k) {
      const double f = static_cast<double>(k) * fs / n;
      if (f >= low && f < low * std::sqrt(2.0)) e += power[k];
    }
    levels.push_back(10.0 * std::log10(e));
  }
  return levels;
}

// A voiced utterance with an unvoiced stretch: the streamed output differs
// from Synthesis by design (whole-sample pulses without fractional delay,
// the half-length DC remover, voicing taken one sample after each pulse,
// the noise floor in the voiced aperiodic path, dropped parts before each
// buffer), but its level and its spectral envelope are the same: every
// half-octave band within 1.5 dB (the differences measure below 0.5 dB) and
// the total energy within 0.3 dB.
TEST(SynthesisRealtimeTest, VoicedUtteranceResemblesOfflineSynthesis) {
  auto f0 = [](int i) { return i >= 100 && i < 130 ? 0.0 : 120.0 + 60.0 * std::sin(i * 0.03); };
  const ParameterStream stream =
      MakeStream(16000, 5.0, 1024, 300, f0, ShapedEnvelope, RisingAperiodicity);
  randn_reseed();
  const StreamRun run = RunStream(stream, {3}, 256, 8);
  ASSERT_GT(run.output.size(), 20000u);
  std::vector<double> offline =
      OfflineSynthesis(stream, BlockFirstSample(16000, 5.0, stream.frames()));
  offline.resize(run.output.size());

  double streamed_energy = 0.0, offline_energy = 0.0, difference = 0.0;
  for (size_t n = 0; n < offline.size(); ++n) {
    streamed_energy += run.output[n] * run.output[n];
    offline_energy += offline[n] * offline[n];
    difference += (run.output[n] - offline[n]) * (run.output[n] - offline[n]);
  }
  EXPECT_NEAR(10.0 * std::log10(streamed_energy / offline_energy), 0.0, 0.3);
  EXPECT_GT(difference, 1e-3 * offline_energy) << "the two should not be sample-identical";
  const std::vector<double> streamed_levels = BandLevels(run.output, 16000);
  const std::vector<double> offline_levels = BandLevels(offline, 16000);
  for (size_t b = 0; b < offline_levels.size(); ++b)
    EXPECT_NEAR(streamed_levels[b], offline_levels[b], 1.5) << "band " << b;
}

// A block is refused, with nothing changed, when the ring is full; once
// Synthesis2 has moved past the oldest block the same call is accepted.
TEST(SynthesisRealtimeTest, FullRingRefusesUntilSynthesisReleasesABlock) {
  const ParameterStream stream = MakeStream(
      16000, 5.0, 1024, 12, [](int) { return 150.0; }, Flat, LowAperiodicity);
  double *f0 = const_cast<double *>(stream.f0.data());
  double **sp = const_cast<double **>(stream.spectrogram_rows.data());
  double **ap = const_cast<double **>(stream.aperiodicity_rows.data());
  KalvoSynthesizer synth;
  InitializeSynthesizer(16000, 5.0, 1024, 64, 3, &synth);
  for (int b = 0; b < 3; ++b)
    ASSERT_EQ(AddParameters(f0 + 3 * b, 3, sp + 3 * b, ap + 3 * b, &synth), 1);

  KalvoSynthesizer before;
  std::memcpy(&before, &synth, sizeof synth);
  std::vector<int> counts(synth.block_pulse_count, synth.block_pulse_count + 3);
  std::vector<int> firsts(synth.block_first_frame, synth.block_first_frame + 3);
  std::vector<double *> voicing(synth.block_voicing, synth.block_voicing + 3);
  EXPECT_EQ(AddParameters(f0 + 9, 3, sp + 9, ap + 9, &synth), 0);
  EXPECT_EQ(std::memcmp(&before, &synth, sizeof synth), 0) << "a refusal changed the record";
  EXPECT_EQ(std::vector<int>(synth.block_pulse_count, synth.block_pulse_count + 3), counts);
  EXPECT_EQ(std::vector<int>(synth.block_first_frame, synth.block_first_frame + 3), firsts);
  EXPECT_EQ(std::vector<double *>(synth.block_voicing, synth.block_voicing + 3), voicing);
  EXPECT_EQ(IsLocked(&synth), 0) << "pulses reach beyond the next buffer";

  int buffers = 0;
  while (synth.oldest_block == 0) {
    ASSERT_EQ(Synthesis2(&synth), 1) << "after " << buffers << " buffers";
    ++buffers;
  }
  EXPECT_EQ(synth.block_voicing[0], nullptr) << "the released slot keeps its arrays";
  EXPECT_EQ(synth.block_pulse_count[0], 0);
  EXPECT_EQ(AddParameters(f0 + 9, 3, sp + 9, ap + 9, &synth), 1);
  EXPECT_EQ(synth.block_first_frame[0], 9);
  DestroySynthesizer(&synth);
}

// IsLocked is 1 exactly when AddParameters refuses every block and Synthesis2
// refuses too.
struct LockCase {
  const char *name;
  int number_of_slots;
  int buffer_size;
  int blocks;           // blocks of two frames fed without synthesizing
  double frame_period;  // ms
  int expected_locked;
};

void PrintTo(const LockCase &c, std::ostream *os) { *os << c.name; }

class LockTest : public ::testing::TestWithParam<LockCase> {};

TEST_P(LockTest, LockedOnlyWhenNeitherCallCanProceed) {
  const LockCase &c = GetParam();
  const ParameterStream stream = MakeStream(
      16000, c.frame_period, 1024, 2 * c.blocks + 1, [](int) { return 150.0; }, Flat,
      LowAperiodicity);
  double *f0 = const_cast<double *>(stream.f0.data());
  double **sp = const_cast<double **>(stream.spectrogram_rows.data());
  double **ap = const_cast<double **>(stream.aperiodicity_rows.data());
  KalvoSynthesizer synth;
  InitializeSynthesizer(16000, c.frame_period, 1024, c.buffer_size, c.number_of_slots, &synth);
  // A huge frame period: only a first single-frame block fits in the counters.
  if (c.frame_period > 1e6) {
    ASSERT_EQ(AddParameters(f0, 1, sp, ap, &synth), 1);
  }
  for (int b = 0; b < c.blocks; ++b) AddParameters(f0 + 2 * b, 2, sp + 2 * b, ap + 2 * b, &synth);

  EXPECT_EQ(IsLocked(&synth), c.expected_locked);
  KalvoSynthesizer copy;
  std::memcpy(&copy, &synth, sizeof synth);
  const int added = AddParameters(f0 + 2 * c.blocks, 1, sp, ap, &synth);
  const int made = added == 1 ? 1 : Synthesis2(&synth);
  EXPECT_EQ(added == 0 && made == 0, c.expected_locked == 1);
  if (c.expected_locked == 1) {
    EXPECT_EQ(std::memcmp(&copy, &synth, sizeof synth), 0);
    RefreshSynthesizer(&synth);
    EXPECT_EQ(IsLocked(&synth), 0);
    EXPECT_EQ(AddParameters(f0, 1, sp, ap, &synth), 1);
  }
  DestroySynthesizer(&synth);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LockTest,
    ::testing::Values(LockCase{"EmptyRing", 2, 64, 0, 5.0, 0},
                      LockCase{"FreeSlotPulsesWithinBuffer", 2, 4096, 1, 5.0, 0},
                      LockCase{"FreeSlotPulsesBeyondBuffer", 4, 64, 2, 5.0, 0},
                      LockCase{"FullRingPulsesBeyondBuffer", 2, 64, 2, 5.0, 0},
                      LockCase{"FullRingPulsesWithinBuffer", 2, 4096, 2, 5.0, 1},
                      LockCase{"CounterRangeReached", 4, 64, 1, 1e9, 1}),
    [](const ::testing::TestParamInfo<LockCase> &info) { return info.param.name; });

// Refused blocks: none of them changes the record.
TEST(SynthesisRealtimeTest, RefusedBlocksChangeNothing) {
  std::vector<double> f0(3, 120.0);
  std::vector<double> row(513, 1e-4), ap_row(513, 0.1);
  std::vector<double *> sp(3, row.data()), ap(3, ap_row.data());
  struct Row {
    const char *name;
    double frame_period;
    int frames;
  } rows[] = {
      {"no frames", 5.0, 0},
      {"negative frame count", 5.0, -3},
      {"samples beyond the counters", 1e9, 2},  // 1.6e10 samples
  };
  for (const Row &r : rows) {
    KalvoSynthesizer synth;
    InitializeSynthesizer(16000, r.frame_period, 1024, 256, 4, &synth);
    KalvoSynthesizer copy;
    std::memcpy(&copy, &synth, sizeof synth);
    EXPECT_EQ(AddParameters(f0.data(), r.frames, sp.data(), ap.data(), &synth), 0) << r.name;
    EXPECT_EQ(std::memcmp(&copy, &synth, sizeof synth), 0) << r.name;
    DestroySynthesizer(&synth);
  }
}

TEST(SynthesisRealtimeTest, RefreshReturnsToTheInitialState) {
  const ParameterStream stream = MakeStream(
      16000, 5.0, 1024, 40, [](int i) { return i < 20 ? 140.0 : 0.0; }, ShapedEnvelope,
      RisingAperiodicity);
  double *f0 = const_cast<double *>(stream.f0.data());
  double **sp = const_cast<double **>(stream.spectrogram_rows.data());
  double **ap = const_cast<double **>(stream.aperiodicity_rows.data());
  KalvoSynthesizer fresh, synth;
  InitializeSynthesizer(16000, 5.0, 1024, 128, 4, &fresh);
  InitializeSynthesizer(16000, 5.0, 1024, 128, 4, &synth);
  std::vector<int> first_pulses;
  for (int b = 0; b < 10; ++b) {
    if (b == 1)
      first_pulses.assign(synth.block_pulse_samples[0],
                          synth.block_pulse_samples[0] + synth.block_pulse_count[0]);
    if (AddParameters(f0 + 4 * b, 4, sp + 4 * b, ap + 4 * b, &synth) == 0) break;
    while (Synthesis2(&synth) == 1) {
    }
  }
  ASSERT_GT(synth.synthesized_samples, 0);
  ASSERT_GT(synth.oldest_block, 0);
  RefreshSynthesizer(&synth);

  EXPECT_EQ(synth.pulse_block, fresh.pulse_block);
  EXPECT_EQ(synth.pulse_in_block, fresh.pulse_in_block);
  EXPECT_EQ(synth.oldest_block, fresh.oldest_block);
  EXPECT_EQ(synth.blocks_added, fresh.blocks_added);
  EXPECT_EQ(synth.synthesized_samples, fresh.synthesized_samples);
  EXPECT_EQ(synth.has_previous_block, fresh.has_previous_block);
  EXPECT_EQ(synth.previous_phase, fresh.previous_phase);
  EXPECT_EQ(synth.previous_f0, fresh.previous_f0);
  EXPECT_EQ(synth.last_pulse_sample, fresh.last_pulse_sample);
  EXPECT_EQ(synth.last_frame, fresh.last_frame);
  for (int i = 0; i < 2 * 128 + 1024; ++i) ASSERT_EQ(synth.output_buffer[i], 0.0) << i;
  for (int i = 0; i < 512; ++i) ASSERT_EQ(synth.dc_remover[i], fresh.dc_remover[i]) << i;
  for (int s = 0; s < 4; ++s) {
    EXPECT_EQ(synth.block_pulse_count[s], 0) << "slot " << s;
    EXPECT_EQ(synth.block_voicing[s], nullptr) << "slot " << s;
    EXPECT_EQ(synth.block_pulse_times[s], nullptr) << "slot " << s;
    EXPECT_EQ(synth.block_pulse_samples[s], nullptr) << "slot " << s;
  }
  // Counting starts over: block 0 in slot 0 from frame 0, samples from 0.
  ASSERT_EQ(AddParameters(f0, 4, sp, ap, &synth), 1);
  EXPECT_EQ(synth.blocks_added, 1);
  EXPECT_EQ(synth.block_first_frame[0], 0);
  EXPECT_EQ(synth.last_frame, 3);
  ASSERT_FALSE(first_pulses.empty());
  EXPECT_EQ(std::vector<int>(synth.block_pulse_samples[0],
                             synth.block_pulse_samples[0] + synth.block_pulse_count[0]),
            first_pulses)
      << "the phase was not reset";
  DestroySynthesizer(&synth);
  DestroySynthesizer(&fresh);
}

// A long stream: the record never holds more than number_of_slots blocks of
// arrays, released slots hold none, and the ring keeps turning over (the
// sanitizer build checks that nothing leaks).
TEST(SynthesisRealtimeTest, LongStreamMemoryIsBoundedByTheRing) {
  const int frames = 6000;
  const ParameterStream stream = MakeStream(
      8000, 5.0, 256, frames, [](int i) { return (i / 150) % 4 == 3 ? 0.0 : 100.0 + (i % 40); },
      ShapedEnvelope, RisingAperiodicity);
  // Eight slots hold more than one buffer plus a pulse period of frames, so
  // the stream never locks.
  const int slots = 8;
  int checks = 0, max_held = 0;
  auto check = [&](const KalvoSynthesizer &s) {
    const int held = s.blocks_added - s.oldest_block;
    max_held = std::max(max_held, held);
    ASSERT_LE(held, s.number_of_slots);
    ASSERT_LE(s.oldest_block, s.pulse_block);
    ASSERT_LE(s.pulse_block, s.blocks_added);
    int with_arrays = 0;
    for (int slot = 0; slot < s.number_of_slots; ++slot) {
      const int block =
          s.oldest_block +
          ((slot - s.oldest_block) % s.number_of_slots + s.number_of_slots) % s.number_of_slots;
      const bool is_held = block < s.blocks_added;
      if (s.block_voicing[slot] != nullptr) ++with_arrays;
      if (!is_held) {
        ASSERT_EQ(s.block_voicing[slot], nullptr) << "released slot " << slot;
        ASSERT_EQ(s.block_pulse_times[slot], nullptr) << "released slot " << slot;
        ASSERT_EQ(s.block_pulse_samples[slot], nullptr) << "released slot " << slot;
        ASSERT_EQ(s.block_pulse_count[slot], 0) << "released slot " << slot;
      }
    }
    ASSERT_LE(with_arrays, held);
    ++checks;
  };
  randn_reseed();
  const StreamRun run = RunStream(stream, {1, 3, 2}, 256, slots, check);
  EXPECT_FALSE(run.locked);
  EXPECT_GT(checks, 3000);
  EXPECT_GE(max_held, 4) << "the ring was hardly used";
  EXPECT_GE(static_cast<int>(run.output.size()), BlockFirstSample(8000, 5.0, frames) - 256 - 256);
  for (double v : run.output) ASSERT_TRUE(std::isfinite(v));
}

}  // namespace
