// Dio, StoneMask and Harvest against the slow step-by-step reference of
// tests/support/f0_reference.* (StoneMask bit for bit, Dio and Harvest, which
// filter in blocks instead of whole-signal transforms, in effect): on
// excerpts of the bundled
// speech, on synthetic voiced/unvoiced signals at the common sampling rates,
// in the short-input regime where the low-cut filter barely fits its buffer,
// and over a seeded random sweep of options, rates and lengths.
//
// Both sides use the library's FFT plans, interp1 and decimate, so a change
// in those helpers changes both alike; any difference found here lies in the
// estimators themselves.
#include "f0_reference.h"

#include <gtest/gtest.h>
#include <kalvo/audioio.h>
#include <kalvo/common.h>
#include <kalvo/dio.h>
#include <kalvo/harvest.h>
#include <kalvo/matlabfunctions.h>
#include <kalvo/stonemask.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using kalvo_reference::F0Track;

// Bit-for-bit equality of two arrays (so -0.0 differs from 0.0 and equal NaNs
// match); on failure, the number of differing entries and the first of them.
::testing::AssertionResult BitIdentical(const std::vector<double> &library,
                                        const std::vector<double> &reference) {
  if (library.size() != reference.size())
    return ::testing::AssertionFailure()
           << "lengths differ: library " << library.size() << ", reference " << reference.size();
  int differing = 0, first = -1;
  for (size_t i = 0; i < library.size(); ++i) {
    if (std::memcmp(&library[i], &reference[i], sizeof(double)) != 0) {
      if (first < 0) first = static_cast<int>(i);
      ++differing;
    }
  }
  if (differing == 0) return ::testing::AssertionSuccess();
  char values[160];
  std::snprintf(values, sizeof values, "library %.17g, reference %.17g", library[first],
                reference[first]);
  return ::testing::AssertionFailure()
         << differing << " of " << library.size() << " entries differ; first at index " << first
         << ": " << values;
}

// Dio and Harvest filter the signal in short blocks where the reference
// transforms it whole, which changes the rounding of the filtered channels
// and so, slightly, the event positions: the contours must agree in effect,
// on at least 99.9 % of the frames the same voicing and F0 within 1e-9
// relative (on the short signals here that means every frame).
::testing::AssertionResult AgreesInEffect(const std::vector<double> &library,
                                          const std::vector<double> &reference) {
  if (library.size() != reference.size())
    return ::testing::AssertionFailure()
           << "lengths differ: library " << library.size() << ", reference " << reference.size();
  int differing = 0, first = -1;
  for (size_t i = 0; i < library.size(); ++i) {
    const double a = library[i], b = reference[i];
    const bool same = (a == 0.0) == (b == 0.0) && std::fabs(a - b) <= 1e-9 * std::fabs(b);
    if (!same && !(std::isnan(a) && std::isnan(b))) {
      if (first < 0) first = static_cast<int>(i);
      ++differing;
    }
  }
  if (differing <= 0.001 * library.size()) return ::testing::AssertionSuccess();
  char values[160];
  std::snprintf(values, sizeof values, "library %.17g, reference %.17g", library[first],
                reference[first]);
  return ::testing::AssertionFailure()
         << differing << " of " << library.size() << " frames differ; first at index " << first
         << ": " << values;
}

int Voiced(const std::vector<double> &f0) {
  int voiced = 0;
  for (double v : f0) voiced += v != 0.0;
  return voiced;
}

F0Track LibraryDio(const std::vector<double> &x, int fs, const DioOption &option) {
  const int n = GetSamplesForDIO(fs, static_cast<int>(x.size()), option.frame_period);
  F0Track track;
  track.temporal_positions.assign(n, -1.0);
  track.f0.assign(n, -1.0);
  Dio(x.data(), static_cast<int>(x.size()), fs, &option, track.temporal_positions.data(),
      track.f0.data());
  return track;
}

F0Track LibraryHarvest(const std::vector<double> &x, int fs, const HarvestOption &option) {
  const int n = GetSamplesForHarvest(fs, static_cast<int>(x.size()), option.frame_period);
  F0Track track;
  track.temporal_positions.assign(n, -1.0);
  track.f0.assign(n, -1.0);
  Harvest(x.data(), static_cast<int>(x.size()), fs, &option, track.temporal_positions.data(),
          track.f0.data());
  return track;
}

std::vector<double> LibraryStoneMask(const std::vector<double> &x, int fs,
                                     const std::vector<double> &times,
                                     const std::vector<double> &f0) {
  std::vector<double> refined(f0.size(), -1.0);
  StoneMask(x.data(), static_cast<int>(x.size()), fs, times.data(), f0.data(),
            static_cast<int>(f0.size()), refined.data());
  return refined;
}

// Dio in effect and then StoneMask bit for bit on the reference Dio
// contour; returns the number of voiced Dio frames.
int CompareDioAndStoneMask(const std::vector<double> &x, int fs, const DioOption &option) {
  const F0Track library = LibraryDio(x, fs, option);
  const F0Track reference = kalvo_reference::ReferenceDio(x, fs, option);
  EXPECT_TRUE(BitIdentical(library.temporal_positions, reference.temporal_positions))
      << "Dio frame times";
  EXPECT_TRUE(AgreesInEffect(library.f0, reference.f0)) << "Dio F0";
  EXPECT_TRUE(BitIdentical(
      LibraryStoneMask(x, fs, reference.temporal_positions, reference.f0),
      kalvo_reference::ReferenceStoneMask(x, fs, reference.temporal_positions, reference.f0)))
      << "StoneMask on the Dio contour";
  return Voiced(library.f0);
}

int CompareHarvest(const std::vector<double> &x, int fs, const HarvestOption &option) {
  const F0Track library = LibraryHarvest(x, fs, option);
  const F0Track reference = kalvo_reference::ReferenceHarvest(x, fs, option);
  EXPECT_TRUE(BitIdentical(library.temporal_positions, reference.temporal_positions))
      << "Harvest frame times";
  EXPECT_TRUE(AgreesInEffect(library.f0, reference.f0)) << "Harvest F0";
  return Voiced(library.f0);
}

// One second of a bundled speech file, from `start` seconds on; empty when
// the file cannot be read.
std::vector<double> SpeechExcerpt(const std::string &file, double start, int *fs) {
  const std::string path = kalvo_test::ProjectPath("examples/" + file);
  const int length = GetAudioLength(path.c_str());
  if (length <= 0) return {};
  std::vector<double> x(length);
  int bits = 0;
  wavread(path.c_str(), fs, &bits, x.data());
  const int begin = static_cast<int>(start * *fs);
  const int end = std::min(length, begin + *fs);
  return std::vector<double>(x.begin() + begin, x.begin() + end);
}

// Voiced stretches with vibrato, an octave jump and silent gaps, plus a
// little seeded noise so that the unvoiced parts are not exactly zero.
std::vector<double> SyntheticSpeech(int fs, double seconds, double base_f0, uint32_t seed) {
  std::vector<double> x = kalvo_test::HarmonicSignal(
      fs, seconds,
      [base_f0](double t) {
        if (t < 0.04 || (t > 0.27 && t < 0.33) || t > 0.56) return 0.0;
        const double vibrato = 1.0 + 0.06 * std::sin(2.0 * 3.141592653589793 * 5.5 * t);
        return (t < 0.45 ? base_f0 : 2.0 * base_f0) * vibrato;
      },
      12, 0.4);
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> noise(-0.003, 0.003);
  for (double &v : x) v += noise(generator);
  return x;
}

// The estimator configurations run on every fixed signal.
void CompareAllEstimators(const std::vector<double> &x, int fs) {
  for (int speed : {1, 4}) {
    SCOPED_TRACE("Dio speed " + std::to_string(speed));
    DioOption option;
    InitializeDioOption(&option);
    option.speed = speed;
    EXPECT_GT(CompareDioAndStoneMask(x, fs, option), 0) << "no voiced frame: a weak comparison";
  }
  for (double frame_period : {1.0, 5.0}) {
    SCOPED_TRACE("Harvest frame period " + std::to_string(frame_period));
    HarvestOption option;
    InitializeHarvestOption(&option);
    option.frame_period = frame_period;
    EXPECT_GT(CompareHarvest(x, fs, option), 0) << "no voiced frame: a weak comparison";
  }
}

TEST(F0Reference, SpeechExcerpts) {
  const struct {
    const char *file;
    double start;
  } rows[] = {{"arctic_jmk_a0001_16k.wav", 0.6}, {"vctk_p225_001_16k.wav", 0.5}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.file);
    int fs = 0;
    const std::vector<double> x = SpeechExcerpt(row.file, row.start, &fs);
    if (x.empty()) GTEST_SKIP() << "cannot read examples/" << row.file;
    CompareAllEstimators(x, fs);
  }
}

// A whole recording; empty when it cannot be read.
std::vector<double> Recording(const std::string &path, int *fs) {
  const int length = path.empty() ? 0 : GetAudioLength(path.c_str());
  if (length <= 0) return {};
  std::vector<double> x(length);
  int bits = 0;
  wavread(path.c_str(), fs, &bits, x.data());
  return x;
}

// Frames of the library's contour equal to the reference's: the same bits,
// and the same voicing with F0 within 1e-9 relative.
struct Agreement {
  int frames = 0, identical = 0, equal = 0;
};
Agreement Compare(const std::vector<double> &library, const std::vector<double> &reference) {
  Agreement a;
  a.frames = static_cast<int>(library.size());
  for (size_t i = 0; i < library.size() && i < reference.size(); ++i) {
    const double l = library[i], r = reference[i];
    a.identical += std::memcmp(&l, &r, sizeof l) == 0;
    a.equal += (l == 0.0) == (r == 0.0) && std::fabs(l - r) <= 1e-9 * std::fabs(r);
  }
  return a;
}

// The whole bundled recordings and the shared speech (16, 32 and 48 kHz):
// Dio (speed 1 and 2) and Harvest against the whole-signal reference, the
// figures printed. Skips the recordings it cannot find.
TEST(F0Reference, WholeRecordingsAgreeInEffect) {
  const std::string paths[] = {kalvo_test::ProjectPath("examples/arctic_jmk_a0001_16k.wav"),
                               kalvo_test::ProjectPath("examples/vctk_p225_001_16k.wav"),
                               kalvo_test::SharedDataPath("speech/arctic_bdl_a0001_32k.wav"),
                               kalvo_test::SharedDataPath("speech/alsa_front_center_48k.wav")};
  int compared = 0;
  for (const std::string &path : paths) {
    int fs = 0;
    const std::vector<double> x = Recording(path, &fs);
    if (x.empty()) continue;
    ++compared;
    SCOPED_TRACE(path);
    for (int speed : {1, 2}) {
      DioOption option;
      InitializeDioOption(&option);
      option.speed = speed;
      const Agreement a =
          Compare(LibraryDio(x, fs, option).f0, kalvo_reference::ReferenceDio(x, fs, option).f0);
      std::printf("Dio speed %d, %s: %d of %d frames equal, %d identical\n", speed, path.c_str(),
                  a.equal, a.frames, a.identical);
      EXPECT_GE(a.equal, 0.999 * a.frames) << "Dio speed " << speed;
    }
    HarvestOption option;
    InitializeHarvestOption(&option);
    const Agreement a = Compare(LibraryHarvest(x, fs, option).f0,
                                kalvo_reference::ReferenceHarvest(x, fs, option).f0);
    std::printf("Harvest, %s: %d of %d frames equal, %d identical\n", path.c_str(), a.equal,
                a.frames, a.identical);
    EXPECT_GE(a.equal, 0.999 * a.frames) << "Harvest";
  }
  if (compared == 0) GTEST_SKIP() << "no recording found";
}

TEST(F0Reference, SyntheticSignalsAtCommonRates) {
  const struct {
    int fs;
    double base_f0;
  } rows[] = {{8000, 120.0}, {16000, 180.0}, {22050, 95.0}, {44100, 240.0}, {48000, 150.0}};
  for (const auto &row : rows) {
    SCOPED_TRACE(std::to_string(row.fs) + " Hz, base F0 " + std::to_string(row.base_f0));
    CompareAllEstimators(SyntheticSpeech(row.fs, 0.6, row.base_f0, 7u + row.fs), row.fs);
  }
}

// Short inputs with a high F0 floor make the FFT buffer of Dio at most 2N - 2
// long for a low-cut filter of N taps, so that the filter's wrapped left half
// and its right half nearly meet. In these rows a layout that copies the left
// half to the end and then shifts the window in place would change the
// output; the reference places every tap directly.
TEST(F0Reference, DioShortInputsWithTightFilterBuffer) {
  const struct {
    int fs;
    int speed;
    int length;
    double f0_floor;
    double f0_ceil;
    double frame_period;
  } rows[] = {
      {16000, 1, 248, 600.0, 1200.0, 0.1},
      {32000, 10, 755, 300.0, 600.0, 0.1},
      {44100, 12, 950, 400.0, 800.0, 0.1},
  };
  for (const auto &row : rows) {
    std::ostringstream label;
    label << row.fs << " Hz, speed " << row.speed << ", " << row.length << " samples, F0 "
          << row.f0_floor << ".." << row.f0_ceil;
    SCOPED_TRACE(label.str());
    DioOption option;
    InitializeDioOption(&option);
    option.speed = row.speed;
    option.f0_floor = row.f0_floor;
    option.f0_ceil = row.f0_ceil;
    option.frame_period = row.frame_period;

    // The row must reach the regime it is meant for.
    const double rate = static_cast<double>(row.fs) / row.speed;
    const int taps = 2 * matlab_round(rate / 50.0) + 1;
    const double first_boundary = row.f0_floor * std::exp2(1.0 / option.channels_in_octave);
    const int fft_size =
        GetSuitableFFTSize(row.length / row.speed + 1 + taps +
                           4 * static_cast<int>(std::trunc(rate / first_boundary * 0.5 + 1.0)));
    ASSERT_LE(fft_size, 2 * taps - 2);

    const double f = 1.25 * row.f0_floor;
    std::vector<double> x(row.length);
    for (int i = 0; i < row.length; ++i)
      x[i] = std::sin(2.0 * 3.141592653589793 * f * i / row.fs) +
             0.3 * std::sin(4.0 * 3.141592653589793 * f * i / row.fs + 1.0);
    EXPECT_GT(CompareDioAndStoneMask(x, row.fs, option), 0) << "no voiced frame";
  }
}

// Random configurations: sampling rates from 4 kHz to 96 kHz, lengths from a
// few ms to most of a second, speech slices, harmonic signals with light or
// heavy noise, and option values across their valid ranges. StoneMask is also
// fed random F0 values (including fs / 12 and just below) and frame times
// outside the signal.
class RandomSweep : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    int fs = 0;
    speech_ = new std::vector<double>(SpeechExcerpt("arctic_jmk_a0001_16k.wav", 0.0, &fs));
  }
  static void TearDownTestSuite() {
    delete speech_;
    speech_ = nullptr;
  }

  std::vector<double> Signal(std::mt19937 &g, int fs, int n, std::string *kind) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> x(n);
    const int choice = static_cast<int>(g() % 3);
    if (choice == 0 && speech_->size() > 1) {
      const size_t offset = g() % speech_->size();
      for (int i = 0; i < n; ++i) x[i] = (*speech_)[(offset + i) % speech_->size()];
      *kind = "speech slice from sample " + std::to_string(offset);
      return x;
    }
    const double f0 = 60.0 + u(g) * 600.0, depth = u(g) * 0.3, rate = u(g) * 5.0;
    const double noise = choice == 2 ? 0.3 : 0.01;
    double phase = 0.0;
    for (int i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) / fs;
      const double f = f0 * (1.0 + depth * std::sin(2.0 * 3.141592653589793 * rate * t));
      double v = 0.0;
      for (int h = 1; h < 20 && h * f < fs / 2; ++h) v += std::sin(h * phase) / h;
      const bool voiced = std::fmod(t + 0.1, 0.4) < 0.3;
      x[i] = (voiced ? 0.3 * v : 0.0) + noise * (u(g) - 0.5);
      phase += 2.0 * 3.141592653589793 * f / fs;
    }
    std::ostringstream text;
    text << "harmonic F0 " << f0 << " Hz, vibrato " << depth << " at " << rate << " Hz, noise "
         << noise;
    *kind = text.str();
    return x;
  }

  static std::vector<double> *speech_;
};

std::vector<double> *RandomSweep::speech_ = nullptr;

const int kRates[] = {4000, 8000, 11025, 12000, 16000, 22050, 24000, 44100, 48000, 96000};

TEST_F(RandomSweep, DioAndStoneMask) {
  const uint32_t seed = kalvo_test::TestSeed(20240611u);
  std::mt19937 g(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double frame_periods[] = {5.0, 1.0, 0.5, 2.3, 10.0, 0.1};
  for (int iteration = 0; iteration < 100; ++iteration) {
    const int fs = kRates[g() % (sizeof kRates / sizeof kRates[0])];
    const double seconds = (g() % 4 == 0) ? 0.005 + u(g) * 0.05 : 0.05 + u(g) * 0.4;
    const int n = std::max(12, static_cast<int>(seconds * fs));
    std::string kind;
    const std::vector<double> x = Signal(g, fs, n, &kind);
    DioOption option;
    InitializeDioOption(&option);
    option.f0_floor = 40.0 + u(g) * 300.0;
    option.f0_ceil = (g() % 5 == 0) ? option.f0_floor : option.f0_floor * (1.0 + u(g) * 15.0);
    option.channels_in_octave = (g() % 2) ? 2.0 : 0.5 + u(g) * 5.0;
    option.frame_period = frame_periods[g() % 6];
    option.speed = static_cast<int>(g() % 14) - 1;
    option.allowed_range = (g() % 2) ? 0.1 : u(g) * 0.5;

    std::ostringstream config;
    config.precision(17);
    config << "seed " << seed << " (KALVO_TEST_SEED), iteration " << iteration << ": fs " << fs
           << ", " << n << " samples of " << kind << "; floor " << option.f0_floor << ", ceil "
           << option.f0_ceil << ", channels/octave " << option.channels_in_octave
           << ", frame period " << option.frame_period << ", speed " << option.speed
           << ", allowed range " << option.allowed_range;
    SCOPED_TRACE(config.str());
    CompareDioAndStoneMask(x, fs, option);

    // StoneMask on arbitrary F0 values and times, including the fs / 12
    // limit and frames beyond both ends of the signal.
    const int frames = GetSamplesForDIO(fs, n, option.frame_period);
    std::vector<double> times(frames), f0(frames);
    for (int i = 0; i < frames; ++i) {
      times[i] = i * option.frame_period / 1000.0 + (g() % 8 == 0 ? (u(g) - 0.5) * 0.1 : 0.0);
      f0[i] = 30.0 + u(g) * fs / 10.0;
    }
    f0[0] = fs / 12.0;
    if (frames > 1) f0[1] = std::nextafter(fs / 12.0, 0.0);
    EXPECT_TRUE(BitIdentical(LibraryStoneMask(x, fs, times, f0),
                             kalvo_reference::ReferenceStoneMask(x, fs, times, f0)))
        << "StoneMask on random F0 values";
  }
}

TEST_F(RandomSweep, Harvest) {
  const uint32_t seed = kalvo_test::TestSeed(20240612u);
  std::mt19937 g(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double frame_periods[] = {5.0, 1.0, 0.5, 2.3, 10.0};
  for (int iteration = 0; iteration < 30; ++iteration) {
    const int fs = kRates[g() % (sizeof kRates / sizeof kRates[0])];
    const double seconds = (g() % 4 == 0) ? 0.005 + u(g) * 0.05 : 0.05 + u(g) * 0.3;
    const int n = std::max(12, static_cast<int>(seconds * fs));
    std::string kind;
    const std::vector<double> x = Signal(g, fs, n, &kind);
    HarvestOption option;
    InitializeHarvestOption(&option);
    option.f0_floor = 40.0 + u(g) * 200.0;
    option.f0_ceil = std::min(static_cast<double>(fs), option.f0_floor * (1.2 + u(g) * 15.0));
    option.frame_period = frame_periods[g() % 5];

    std::ostringstream config;
    config.precision(17);
    config << "seed " << seed << " (KALVO_TEST_SEED), iteration " << iteration << ": fs " << fs
           << ", " << n << " samples of " << kind << "; floor " << option.f0_floor << ", ceil "
           << option.f0_ceil << ", frame period " << option.frame_period;
    SCOPED_TRACE(config.str());
    CompareHarvest(x, fs, option);
  }
}

}  // namespace
