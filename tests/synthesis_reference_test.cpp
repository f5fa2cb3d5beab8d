// Synthesis and the real-time synthesizer against slow step-by-step versions
// of the same methods (support/synthesis_reference), bit for bit, including
// the state in which they leave the random generator. The parameter streams
// have shaped envelopes that change from frame to frame, aperiodicities
// partly outside the clamp range, voiced and unvoiced runs, F0 at and just
// below the lowest voiced F0 and F0 low enough to need the burst limit, so
// that an interpolation weight, a frame row, a pulse's voicing or a noise
// draw taken from the wrong place changes the output.
#include "synthesis_reference.h"

#include <gtest/gtest.h>
#include <kalvo/matlabfunctions.h>
#include <kalvo/synthesis.h>
#include <kalvo/synthesisrealtime.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "realtime_stream.h"
#include "test_support.h"

namespace {

using kalvo_test::ParameterStream;

// -1 when a and b hold the same bits, else the first sample where they differ.
long FirstDifference(const double *a, const double *b, long length) {
  for (long i = 0; i < length; ++i)
    if (std::memcmp(&a[i], &b[i], sizeof(double)) != 0) return i;
  return -1;
}

// Envelope with two formants that move from frame to frame, every 17th row
// given with a negative sign (only absolute values count); aperiodicity
// rising with frequency and changing from frame to frame, partly below the
// clamp range (0.001) and above it (1).
double Envelope(int frame, double frequency) {
  const double f1 = 500.0 + 300.0 * std::sin(0.07 * frame);
  const double f2 = 1700.0 + 500.0 * std::cos(0.05 * frame);
  const double shape = std::exp(-frequency / 3000.0) *
                       (1.0 + 6.0 * std::exp(-std::pow((frequency - f1) / 250.0, 2.0)) +
                        3.0 * std::exp(-std::pow((frequency - f2) / 400.0, 2.0)));
  return (frame % 17 == 3 ? -1e-4 : 1e-4) * shape + 1e-10;
}

double Aperiodicity(int frame, double frequency, double nyquist) {
  const double rise = frequency / nyquist;
  return 0.0004 + rise * (0.4 + 0.8 * (0.5 + 0.5 * std::sin(0.31 * frame)));
}

// An F0 contour of voiced runs (3 to 12 frames, F0 wandering between 80 and
// 400 Hz) and unvoiced runs (1 to 6 frames), drawn from `seed`.
std::vector<double> RandomContour(int frames, uint32_t seed) {
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int> voiced_run(3, 12), unvoiced_run(1, 6);
  std::uniform_real_distribution<double> start(100.0, 300.0), step(-20.0, 20.0);
  std::vector<double> f0;
  while (static_cast<int>(f0.size()) < frames) {
    double f = start(generator);
    for (int i = voiced_run(generator); i > 0; --i) {
      f = std::min(400.0, std::max(80.0, f + step(generator)));
      f0.push_back(f);
    }
    for (int i = unvoiced_run(generator); i > 0; --i) f0.push_back(0.0);
  }
  f0.resize(frames);
  return f0;
}

// ------------------------------------------------------------------ offline

struct OfflineCase {
  const char *name;
  int fs;
  int fft_size;
};

const OfflineCase kOfflineCases[] = {
    {"8 kHz", 8000, 512},      {"16 kHz", 16000, 1024}, {"22.05 kHz", 22050, 1024},
    {"44.1 kHz", 44100, 2048}, {"48 kHz", 48000, 2048},
};

const double kOfflinePeriod = 5.0;  // ms
const int kOfflineFrames = 200;     // one second
// A voiced frame followed by an unvoiced one; its F0 moves every later pulse.
const int kTunedFrame = 12;

// The contour with its special frames: the lowest voiced F0 and just below
// it, 30 Hz next to an unvoiced run, 500 and 900 Hz, and voiced frames whose
// aperiodicity is 1 (noise only). The last two frames are voiced at 30 and
// 25 Hz, so the contour past the end continues their line down through 0 Hz
// and pulses there can lie further apart than fft_size.
ParameterStream OfflineStream(const OfflineCase &c, uint32_t seed) {
  std::vector<double> f0 = RandomContour(kOfflineFrames, seed);
  const double lowest = static_cast<double>(c.fs / c.fft_size) + 1.0;
  f0[kTunedFrame] = 150.0;
  f0[kTunedFrame + 1] = 0.0;
  f0[20] = f0[21] = lowest;        // voiced
  f0[40] = f0[41] = lowest - 0.1;  // unvoiced
  f0[60] = f0[61] = 30.0;
  f0[62] = f0[63] = 0.0;
  f0[80] = 500.0;
  f0[81] = 900.0;
  f0[100] = f0[101] = f0[102] = 200.0;  // 100 and 101 noise only
  f0[kOfflineFrames - 2] = 30.0;
  f0[kOfflineFrames - 1] = 25.0;
  const double nyquist = c.fs / 2.0;
  return kalvo_test::MakeStream(
      c.fs, kOfflinePeriod, c.fft_size, kOfflineFrames, [&](int i) { return f0[i]; }, Envelope,
      [&](int i, double f) { return i == 100 || i == 101 ? 1.0 : Aperiodicity(i, f, nyquist); });
}

// Sets the F0 of kTunedFrame so that the first `edge_length` samples hold a
// pulse on the last sample of a voicing run (its voicing differs from the
// next sample's, so that the pulse's own voicing is what counts) and the
// first `y_length` samples two pulses more than fft_size apart (the burst
// limit). Returns false when no F0 tried does it.
bool TuneContour(ParameterStream *s, int edge_length, int y_length) {
  auto reached = [&]() {
    const kalvo_test::ReferenceTimeBase base = kalvo_test::MakeReferenceTimeBase(
        s->f0.data(), s->frames(), s->fft_size, s->frame_period, s->fs, y_length);
    int edges = 0, long_gaps = 0;
    for (size_t i = 0; i < base.pulses.size(); ++i) {
      const int p = base.pulses[i];
      if (p + 1 < edge_length && base.voicing[p] != base.voicing[p + 1]) ++edges;
      if (i + 1 < base.pulses.size() && base.pulses[i + 1] - p > s->fft_size) ++long_gaps;
    }
    return edges > 0 && long_gaps > 0;
  };
  for (int attempt = 0; attempt < 400; ++attempt) {
    // F0 from 80 to 400 Hz in steps that move the later pulses by about a
    // fifth of a period each time.
    s->f0[kTunedFrame] = 80.0 + std::fmod(37.7 * attempt, 320.0);
    if (reached()) return true;
  }
  return false;
}

// Output lengths of 1 and 2 samples, a short one, the signal's (up to the
// last frame) and one reaching 3000 samples past the last frame.
TEST(OfflineReferenceTest, SynthesisMatchesTheReferenceBitForBit) {
  const uint32_t seed = kalvo_test::TestSeed(7321);
  SCOPED_TRACE("seed " + std::to_string(seed));
  kalvo_test::SynthesisCoverage seen;
  for (const OfflineCase &c : kOfflineCases) {
    SCOPED_TRACE(c.name);
    ParameterStream s = OfflineStream(c, seed);
    const int signal_length =
        static_cast<int>((s.frames() - 1) * kOfflinePeriod / 1000.0 * c.fs) + 1;
    const int lengths[] = {1, 2, 700, signal_length, signal_length + 3000};
    ASSERT_TRUE(TuneContour(&s, signal_length, signal_length + 3000));

    for (int y_length : lengths) {
      SCOPED_TRACE("y_length " + std::to_string(y_length));
      std::vector<double> library(y_length, -1.0), reference(y_length, -2.0);
      Synthesis(s.f0.data(), s.frames(), s.spectrogram_rows.data(), s.aperiodicity_rows.data(),
                c.fft_size, kOfflinePeriod, c.fs, y_length, library.data());
      const double library_next = randn();
      kalvo_test::ReferenceSynthesis(s.f0.data(), s.frames(), s.spectrogram_rows.data(),
                                     s.aperiodicity_rows.data(), c.fft_size, kOfflinePeriod, c.fs,
                                     y_length, reference.data(), &seen);
      const double reference_next = randn();

      const long at = FirstDifference(library.data(), reference.data(), y_length);
      EXPECT_EQ(at, -1) << "library " << library[std::max(at, 0L)] << ", reference "
                        << reference[std::max(at, 0L)];
      EXPECT_EQ(library_next, reference_next) << "the generator is left in another state";
    }
  }
  // The inputs reach every path they were built for.
  EXPECT_GT(seen.voicing_edge_pulses, 0);
  EXPECT_GT(seen.limited_bursts, 0);
  EXPECT_GT(seen.noise_only_voiced_pulses, 0);
}

// ---------------------------------------------------------------- real time

// One step of a streamed run: an AddParameters ('A'), a Synthesis2 ('S',
// with the delivered buffer), an IsLocked ('L') or a refresh ('R').
struct Event {
  char what;
  int result;
  std::vector<double> buffer;
};

struct LibraryEngine {
  KalvoSynthesizer synth;
  LibraryEngine(int fs, double period, int fft_size, int buffer_size, int slots) {
    InitializeSynthesizer(fs, period, fft_size, buffer_size, slots, &synth);
  }
  ~LibraryEngine() { DestroySynthesizer(&synth); }
  int Add(const ParameterStream &s, int frame, int length) {
    // The synthesizer only reads the caller's arrays.
    return AddParameters(const_cast<double *>(s.f0.data()) + frame, length,
                         const_cast<double **>(s.spectrogram_rows.data()) + frame,
                         const_cast<double **>(s.aperiodicity_rows.data()) + frame, &synth);
  }
  int Synthesize() { return Synthesis2(&synth); }
  int Locked() { return IsLocked(&synth); }
  void Refresh() { RefreshSynthesizer(&synth); }
  const double *Buffer() const { return synth.output_buffer; }
};

struct ReferenceEngine {
  kalvo_test::ReferenceSynthesizer synth;
  ReferenceEngine(int fs, double period, int fft_size, int buffer_size, int slots)
      : synth(fs, period, fft_size, buffer_size, slots) {}
  int Add(const ParameterStream &s, int frame, int length) {
    return synth.AddParameters(s.f0.data() + frame, length, s.spectrogram_rows.data() + frame,
                               s.aperiodicity_rows.data() + frame);
  }
  int Synthesize() { return synth.Synthesis2(); }
  int Locked() { return synth.IsLocked(); }
  void Refresh() { synth.Refresh(); }
  const double *Buffer() const { return synth.output(); }
};

// Feeds the stream in the given blocks, draining Synthesis2 after every
// accepted block; a refused block is retried after synthesizing, and when the
// synthesizer is locked it is refreshed and the stream goes on.
template <class Engine>
std::vector<Event> Drive(Engine *engine, const ParameterStream &s, const std::vector<int> &blocks,
                         int buffer_size) {
  std::vector<Event> trace;
  auto synthesize = [&]() {
    const int made = engine->Synthesize();
    trace.push_back({'S', made, {}});
    if (made) trace.back().buffer.assign(engine->Buffer(), engine->Buffer() + buffer_size);
    return made;
  };
  int frame = 0;
  for (int length : blocks) {
    for (;;) {
      const int accepted = engine->Add(s, frame, length);
      trace.push_back({'A', accepted, {}});
      if (accepted) break;
      if (synthesize()) continue;
      const int locked = engine->Locked();
      trace.push_back({'L', locked, {}});
      if (!locked) return trace;  // neither call can proceed: reported by the comparison
      engine->Refresh();
      trace.push_back({'R', 0, {}});
    }
    frame += length;
    while (synthesize()) {
    }
  }
  return trace;
}

// "" when the traces agree bit for bit, else the first disagreement.
std::string CompareTraces(const std::vector<Event> &library, const std::vector<Event> &reference,
                          int buffer_size) {
  long delivered = 0;
  for (size_t i = 0; i < std::min(library.size(), reference.size()); ++i) {
    const Event &a = library[i], &b = reference[i];
    std::ostringstream text;
    text.precision(17);
    text << "step " << i << " (" << delivered << " samples delivered): ";
    if (a.what != b.what || a.result != b.result) {
      text << "library " << a.what << "=" << a.result << ", reference " << b.what << "="
           << b.result;
      return text.str();
    }
    if (a.what == 'R') delivered = 0;
    if (a.what != 'S' || a.result == 0) continue;
    const long at = FirstDifference(a.buffer.data(), b.buffer.data(), buffer_size);
    if (at >= 0) {
      text << "sample " << delivered + at << ": library " << a.buffer[at] << ", reference "
           << b.buffer[at];
      return text.str();
    }
    delivered += buffer_size;
  }
  if (library.size() != reference.size())
    return "library made " + std::to_string(library.size()) + " calls, reference " +
           std::to_string(reference.size());
  return "";
}

struct StreamCase {
  const char *name;
  int fs;
  double frame_period;  // ms
  int fft_size, buffer_size, slots;
  int max_block;  // blocks of 1 .. max_block frames
  int frames;
};

// From rings far longer than the 120 ms gap between pulses (below) to rings
// that are too short for it and lock.
const StreamCase kStreamCases[] = {
    {"16 kHz", 16000, 5.0, 1024, 256, 8, 12, 300},
    {"16 kHz, one-frame blocks", 16000, 5.0, 1024, 128, 64, 1, 400},
    {"16 kHz, small ring", 16000, 5.0, 1024, 64, 4, 3, 240},
    {"44.1 kHz", 44100, 5.0, 2048, 512, 16, 12, 200},
    {"22.05 kHz, 3.3 ms frames", 22050, 3.3, 1024, 300, 6, 8, 300},
    {"48 kHz, 1 ms frames", 48000, 1.0, 2048, 128, 40, 20, 900},
    {"8 kHz, long buffer", 8000, 10.0, 512, 1000, 3, 5, 120},
};

// The random contour, a 120 ms run of voiced 8 Hz frames (pulses further
// apart than fft_size and a long wait for the next pulse), and a lone
// voiced frame between unvoiced ones.
ParameterStream RealtimeStream(const StreamCase &c, uint32_t seed) {
  std::vector<double> f0 = RandomContour(c.frames, seed);
  const int start = c.frames / 3;
  const int gap = static_cast<int>(std::ceil(120.0 / c.frame_period));
  for (int i = start; i < start + gap; ++i) f0[i] = 8.0;
  const int lone = 2 * c.frames / 3;
  f0[lone - 1] = f0[lone + 1] = 0.0;
  f0[lone] = 140.0;
  const double nyquist = c.fs / 2.0;
  return kalvo_test::MakeStream(
      c.fs, c.frame_period, c.fft_size, c.frames, [&](int i) { return f0[i]; }, Envelope,
      [&](int i, double f) { return Aperiodicity(i, f, nyquist); });
}

// Random block sizes; every call's result and every delivered buffer must
// agree, so must the generator state after the stream.
TEST(RealtimeReferenceTest, StreamMatchesTheReferenceBitForBit) {
  const uint32_t seed = kalvo_test::TestSeed(9151);
  SCOPED_TRACE("seed " + std::to_string(seed));
  kalvo_test::ReferenceSynthesizer::Coverage seen;
  long locks = 0;
  for (const StreamCase &c : kStreamCases) {
    SCOPED_TRACE(c.name);
    const ParameterStream s = RealtimeStream(c, seed);
    std::mt19937 generator(seed + 1);
    std::uniform_int_distribution<int> size(1, c.max_block);
    std::vector<int> blocks;
    for (int frame = 0; frame < s.frames();) {
      blocks.push_back(std::min(size(generator), s.frames() - frame));
      frame += blocks.back();
    }
    // The synthesizer continues from whatever state the generator is in.
    const int warm_up = 1 + static_cast<int>(seed % 5);

    randn_reseed();
    for (int i = 0; i < warm_up; ++i) randn();
    std::vector<Event> library;
    {
      LibraryEngine engine(c.fs, c.frame_period, c.fft_size, c.buffer_size, c.slots);
      library = Drive(&engine, s, blocks, c.buffer_size);
    }
    const double library_next = randn();

    randn_reseed();
    for (int i = 0; i < warm_up; ++i) randn();
    ReferenceEngine engine(c.fs, c.frame_period, c.fft_size, c.buffer_size, c.slots);
    const std::vector<Event> reference = Drive(&engine, s, blocks, c.buffer_size);
    const double reference_next = randn();

    EXPECT_EQ(CompareTraces(library, reference, c.buffer_size), "");
    EXPECT_EQ(library_next, reference_next) << "the generator is left in another state";

    const kalvo_test::ReferenceSynthesizer::Coverage &run = engine.synth.coverage();
    seen.pulses += run.pulses;
    seen.boundary_pulses += run.boundary_pulses;
    seen.rows_from_next_block += run.rows_from_next_block;
    seen.limited_bursts += run.limited_bursts;
    seen.cut_segments += run.cut_segments;
    seen.skipped_blocks += run.skipped_blocks;
    seen.refusals += run.refusals;
    locks += std::count_if(reference.begin(), reference.end(),
                           [](const Event &e) { return e.what == 'L' && e.result == 1; });
  }
  // The streams reach every path they were built for.
  EXPECT_GT(seen.pulses, 1000);
  EXPECT_GT(seen.boundary_pulses, 0);
  EXPECT_GT(seen.rows_from_next_block, 0);
  EXPECT_GT(seen.limited_bursts, 0);
  EXPECT_GT(seen.cut_segments, 0);
  EXPECT_GT(seen.skipped_blocks, 0);
  EXPECT_GT(seen.refusals, 0);
  EXPECT_GT(locks, 0);
}

}  // namespace
