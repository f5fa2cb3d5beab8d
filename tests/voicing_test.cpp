// DecideVoicing through its public interface: known-answer signals (a tone
// with silent gaps at many rates, white noise, a tone under rising noise),
// the contract (never voices, never changes a value, aliasing, the bias at
// its extremes), the documented edge rules, invariances (level, frame
// period, threads) and real speech against its glottal reference, clean and
// in babble.
#include <gtest/gtest.h>
#include <kalvo/audioio.h>
#include <kalvo/dio.h>
#include <kalvo/harvest.h>
#include <kalvo/stonemask.h>
#include <kalvo/voicing.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

struct Contour {
  std::vector<double> t, f0;
};

// Frames every `period_ms` over `duration` seconds, all at f0 Hz: an
// estimator that calls everything voiced, so that the decision alone
// separates the frames.
Contour ConstantContour(double duration, double period_ms, double f0) {
  Contour c;
  const int frames = static_cast<int>(1000.0 * duration / period_ms) + 1;
  for (int i = 0; i < frames; ++i) {
    c.t.push_back(i * period_ms / 1000.0);
    c.f0.push_back(f0);
  }
  return c;
}

std::vector<double> Decide(const std::vector<double> &x, int fs, const Contour &c, double period_ms,
                           const VoicingOption *option = nullptr) {
  std::vector<double> out(c.f0.size(), -1.0);
  DecideVoicing(x.data(), static_cast<int>(x.size()), fs, c.t.data(), c.f0.data(),
                static_cast<int>(c.f0.size()), period_ms, option, out.data());
  return out;
}

Contour Harvested(const std::vector<double> &x, int fs, double period_ms) {
  HarvestOption option;
  InitializeHarvestOption(&option);
  option.frame_period = period_ms;
  const int n = GetSamplesForHarvest(fs, static_cast<int>(x.size()), period_ms);
  Contour c{std::vector<double>(n), std::vector<double>(n)};
  Harvest(x.data(), static_cast<int>(x.size()), fs, &option, c.t.data(), c.f0.data());
  return c;
}

Contour DioStoneMask(const std::vector<double> &x, int fs, double period_ms) {
  DioOption option;
  InitializeDioOption(&option);
  option.frame_period = period_ms;
  const int n = GetSamplesForDIO(fs, static_cast<int>(x.size()), period_ms);
  Contour c{std::vector<double>(n), std::vector<double>(n)};
  Dio(x.data(), static_cast<int>(x.size()), fs, &option, c.t.data(), c.f0.data());
  StoneMask(x.data(), static_cast<int>(x.size()), fs, c.t.data(), c.f0.data(), n, c.f0.data());
  return c;
}

// Every output frame is its input's F0 or 0.0.
void ExpectOnlyUnvoices(const std::vector<double> &f0, const std::vector<double> &out,
                        const std::string &what) {
  ASSERT_EQ(f0.size(), out.size()) << what;
  for (size_t i = 0; i < f0.size(); ++i)
    if (out[i] != 0.0) {
      ASSERT_EQ(out[i], f0[i]) << what << " frame " << i;
    }
}

std::vector<double> ReadWav(const std::string &path, int *fs) {
  const int n = GetAudioLength(path.c_str());
  if (n <= 0) return {};
  std::vector<double> x(n);
  int bits = 0;
  wavread(path.c_str(), fs, &bits, x.data());
  return x;
}

// A 150 Hz tone, 2 s, with gaps of digital silence; the rates cover the
// internal signal used as it is (8 kHz, 12 kHz) and decimated by 2 to 12,
// where the alignment of the decimated samples to the frame times matters.
TEST(DecideVoicing, ToneWithSilentGapsAtEveryRate) {
  const double gaps[][2] = {{0.50, 0.80}, {1.20, 1.35}, {1.70, 2.00}};
  auto in_gap = [&gaps](double t) {
    for (const auto &g : gaps)
      if (t >= g[0] && t < g[1]) return true;
    return false;
  };
  const int rates[] = {8000, 12000, 16000, 22050, 44100, 48000, 96000, 192000};
  const double period = 5.0;
  for (int fs : rates) {
    const std::vector<double> x = kalvo_test::HarmonicSignal(
        fs, 2.0, [&](double t) { return in_gap(t) ? 0.0 : 150.0; }, 10, 0.5);
    const Contour c = ConstantContour(2.0, period, 150.0);
    const std::vector<double> out = Decide(x, fs, c, period);
    ExpectOnlyUnvoices(c.f0, out, "fs " + std::to_string(fs));
    for (size_t i = 0; i < out.size(); ++i) {
      const double t = c.t[i];
      // Frame-accurate: only frames within one frame of an edge may go
      // either way.
      bool near_edge = false;
      for (const auto &g : gaps)
        near_edge = near_edge || std::fabs(t - g[0]) <= 0.0051 || std::fabs(t - g[1]) <= 0.0051;
      if (near_edge || t < 0.0051) continue;
      EXPECT_EQ(out[i] > 0.0, !in_gap(t)) << "fs " << fs << " t " << t;
    }
  }
}

// White noise at several levels: nothing voiced, whether the contour comes
// from a constant guess or from the estimators (which find periods in it).
TEST(DecideVoicing, WhiteNoiseIsNeverVoiced) {
  const int fs = 16000;
  std::mt19937 rng(kalvo_test::TestSeed(7));
  std::normal_distribution<double> normal(0.0, 1.0);
  for (double level : {1e-4, 0.01, 0.3}) {
    std::vector<double> x(2 * fs);
    for (double &v : x) v = level * normal(rng);
    const Contour contours[] = {ConstantContour(2.0, 5.0, 180.0), Harvested(x, fs, 5.0),
                                DioStoneMask(x, fs, 5.0)};
    for (const Contour &c : contours) {
      const std::vector<double> out = Decide(x, fs, c, 5.0);
      EXPECT_EQ(std::count_if(out.begin(), out.end(), [](double v) { return v > 0.0; }), 0)
          << "level " << level;
    }
  }
}

// A steady tone while white noise rises from far below it to far above it:
// voiced at first, unvoiced at the end, and a single change in between (the
// first frame, with nothing before it, is left out).
TEST(DecideVoicing, ToneUnderRisingNoise) {
  const int fs = 16000;
  const double duration = 4.0;
  std::vector<double> x = kalvo_test::HarmonicSignal(
      fs, duration, [](double) { return 120.0; }, 10, 0.3);
  std::mt19937 rng(kalvo_test::TestSeed(11));
  std::normal_distribution<double> normal(0.0, 1.0);
  for (size_t i = 0; i < x.size(); ++i) {
    const double db = -50.0 + 70.0 * i / x.size();  // noise -50 ... +20 dB re 0.3
    x[i] += 0.3 * std::pow(10.0, db / 20.0) * normal(rng);
  }
  const Contour c = ConstantContour(duration, 5.0, 120.0);
  const std::vector<double> out = Decide(x, fs, c, 5.0);
  int changes = 0;
  for (size_t i = 2; i < out.size(); ++i) changes += (out[i] > 0.0) != (out[i - 1] > 0.0);
  EXPECT_EQ(changes, 1);
  const size_t n = out.size();
  for (size_t i = 2; i < n / 4; ++i) EXPECT_GT(out[i], 0.0) << "frame " << i;
  for (size_t i = n - n / 8; i < n; ++i) EXPECT_EQ(out[i], 0.0) << "frame " << i;
}

// A sustained vowel: three seconds of a harmonic voice with vibrato and a
// slow swell, over faint noise, without a pause. Its quietest frames are not
// a noise floor: all of it stays voiced as the estimators find it, at several
// levels of the noise.
TEST(DecideVoicing, SustainedVowelStaysVoiced) {
  const int fs = 16000;
  const double duration = 3.0;
  std::mt19937 rng(kalvo_test::TestSeed(13));
  std::normal_distribution<double> normal(0.0, 1.0);
  for (double noise : {1e-5, 1e-3, 1e-2}) {
    std::vector<double> x = kalvo_test::HarmonicSignal(
        fs, duration, [](double t) { return 180.0 * (1.0 + 0.03 * std::sin(2 * M_PI * 5.0 * t)); },
        15, 0.3);
    for (size_t i = 0; i < x.size(); ++i)
      x[i] = x[i] * (1.0 + 0.3 * std::sin(2 * M_PI * 1.5 * i / fs)) + noise * normal(rng);
    const Contour contours[] = {Harvested(x, fs, 5.0), DioStoneMask(x, fs, 5.0)};
    for (const Contour &c : contours) {
      const std::vector<double> out = Decide(x, fs, c, 5.0);
      int voiced_in = 0, kept = 0;
      for (size_t i = 0; i < out.size(); ++i) {
        if (c.t[i] < 0.05 || c.t[i] > duration - 0.05 || c.f0[i] == 0.0) continue;
        ++voiced_in;
        kept += out[i] > 0.0;
      }
      EXPECT_GT(voiced_in, 500) << "noise " << noise;
      EXPECT_EQ(kept, voiced_in) << "noise " << noise;
    }
  }
}

// The contract on real speech: values kept or zeroed, in place equals out of
// place, NULL means defaults, the bias at its extremes keeps everything or
// nothing, and the level of the input does not matter.
TEST(DecideVoicing, ContractOnSpeech) {
  int fs = 0;
  const std::vector<double> x =
      ReadWav(kalvo_test::ProjectPath("examples/arctic_jmk_a0001_16k.wav"), &fs);
  ASSERT_FALSE(x.empty());
  const Contour c = Harvested(x, fs, 5.0);
  const std::vector<double> out = Decide(x, fs, c, 5.0);
  ExpectOnlyUnvoices(c.f0, out, "harvest");
  const long voiced_in = std::count_if(c.f0.begin(), c.f0.end(), [](double v) { return v > 0; });
  const long voiced_out = std::count_if(out.begin(), out.end(), [](double v) { return v > 0; });
  EXPECT_LT(voiced_out, voiced_in);
  EXPECT_GT(voiced_out, voiced_in / 2);

  VoicingOption defaults;
  InitializeVoicingOption(&defaults);
  EXPECT_EQ(defaults.bias, 0.0);
  EXPECT_EQ(Decide(x, fs, c, 5.0, &defaults), out);

  std::vector<double> in_place = c.f0;
  DecideVoicing(x.data(), static_cast<int>(x.size()), fs, c.t.data(), in_place.data(),
                static_cast<int>(in_place.size()), 5.0, nullptr, in_place.data());
  EXPECT_EQ(in_place, out);

  VoicingOption keep{40.0}, drop{-40.0};
  EXPECT_EQ(Decide(x, fs, c, 5.0, &keep), c.f0);
  const std::vector<double> none = Decide(x, fs, c, 5.0, &drop);
  EXPECT_TRUE(std::all_of(none.begin(), none.end(), [](double v) { return v == 0.0; }));

  // Any scale: 0.01 (inexact in binary) and a power of two.
  for (double scale : {0.01, 1.0 / 128.0, 30.0}) {
    std::vector<double> scaled = x;
    for (double &v : scaled) v *= scale;
    EXPECT_EQ(Decide(scaled, fs, c, 5.0), out) << "scale " << scale;
  }
}

// The frame period sets how much evidence a frame carries, so that the
// decision at the times two grids share hardly depends on it.
TEST(DecideVoicing, FramePeriodChangesLittle) {
  int fs = 0;
  const std::vector<double> x =
      ReadWav(kalvo_test::ProjectPath("examples/arctic_jmk_a0001_16k.wav"), &fs);
  ASSERT_FALSE(x.empty());
  const Contour base = Harvested(x, fs, 5.0);
  const std::vector<double> at5 = Decide(x, fs, base, 5.0);
  for (int factor : {2, 4}) {  // 2.5 ms and 1.25 ms grids, every factor-th frame at 5 ms
    const double period = 5.0 / factor;
    const Contour fine = Harvested(x, fs, period);
    const std::vector<double> out = Decide(x, fs, fine, period);
    int agree = 0, both = 0;
    for (size_t i = 0; i < at5.size() && i * factor < out.size(); ++i, ++both)
      agree += (at5[i] > 0.0) == (out[i * factor] > 0.0);
    EXPECT_GE(agree, 0.97 * both) << "period " << period;
  }
}

// The documented edge rules, one row each.
TEST(DecideVoicing, EdgeRules) {
  const int fs = 16000;
  const std::vector<double> tone = kalvo_test::HarmonicSignal(
      fs, 0.5, [](double) { return 200.0; }, 10, 0.5);
  const Contour c = ConstantContour(0.5, 5.0, 200.0);
  const int n = static_cast<int>(c.f0.size());
  const struct {
    const char *name;
    int x_length, fs;
    double frame_period, bias;
  } unchanged[] = {
      {"empty waveform", 0, fs, 5.0, 0.0},
      {"no rate", n, 0, 5.0, 0.0},
      {"negative rate", n, -8000, 5.0, 0.0},
      {"too short to decimate", 9, fs, 5.0, 0.0},
      {"zero frame period", n, fs, 0.0, 0.0},
      {"negative frame period", n, fs, -5.0, 0.0},
      {"NaN frame period", n, fs, kNaN, 0.0},
      {"infinite frame period", n, fs, kInf, 0.0},
      {"NaN bias", static_cast<int>(tone.size()), fs, 5.0, kNaN},
  };
  for (const auto &r : unchanged) {
    std::vector<double> f0 = c.f0;
    f0[3] = kNaN;  // copied as it is, too
    std::vector<double> out(n, -1.0);
    VoicingOption option{r.bias};
    DecideVoicing(tone.data(), std::min<int>(r.x_length, static_cast<int>(tone.size())), r.fs,
                  c.t.data(), f0.data(), n, r.frame_period, &option, out.data());
    for (int i = 0; i < n; ++i) {
      if (i == 3)
        EXPECT_TRUE(std::isnan(out[i])) << r.name;
      else
        EXPECT_EQ(out[i], f0[i]) << r.name << " frame " << i;
    }
  }

  // Nothing is written for an empty contour.
  double sentinel = 7.0;
  DecideVoicing(tone.data(), static_cast<int>(tone.size()), fs, c.t.data(), c.f0.data(), 0, 5.0,
                nullptr, &sentinel);
  EXPECT_EQ(sentinel, 7.0);

  // Bad frames and bad samples: zeroed frames, never a crash or a NaN.
  Contour bad = c;
  bad.f0[10] = kNaN;
  bad.f0[11] = -100.0;
  bad.f0[12] = kInf;
  bad.f0[13] = 4.9e-324;  // a period far longer than the signal
  bad.f0[14] = 1e300;     // a period far below one sample
  bad.t[20] = kNaN;
  bad.t[21] = kInf;
  bad.t[22] = -1e300;
  bad.t[23] = 1e300;
  std::vector<double> x = tone;
  x[fs / 4] = kNaN;
  x[fs / 4 + 1] = kInf;
  const std::vector<double> out = Decide(x, fs, bad, 5.0);
  for (int i : {10, 11, 12, 20, 21, 22, 23}) EXPECT_EQ(out[i], 0.0) << "frame " << i;
  for (int i : {13, 14}) EXPECT_TRUE(out[i] == 0.0 || out[i] == bad.f0[i]) << "frame " << i;
  for (int i = 0; i < n; ++i) EXPECT_TRUE(out[i] == 0.0 || out[i] == bad.f0[i]) << i;
  EXPECT_GT(std::count_if(out.begin(), out.end(), [](double v) { return v > 0.0; }), n / 2);
}

// Inputs shorter than the analysis windows (10 and 20 ms, 25 ms for the
// band energies) still give a decision, at every frame period.
TEST(DecideVoicing, InputShorterThanTheWindows) {
  for (int fs : {8000, 16000, 48000}) {
    for (int samples : {10, 40, fs / 200}) {
      const std::vector<double> x = kalvo_test::HarmonicSignal(
          fs, static_cast<double>(samples) / fs, [](double) { return 300.0; }, 5, 0.5);
      for (double period : {0.1, 1.0, 5.0, 50.0}) {
        const Contour c = ConstantContour(static_cast<double>(x.size()) / fs, period, 300.0);
        const std::vector<double> out = Decide(x, fs, c, period);
        ExpectOnlyUnvoices(c.f0, out, "fs " + std::to_string(fs));
      }
    }
  }
}

// Concurrent calls on one input give the same contour as a lone call.
TEST(DecideVoicingConcurrency, ThreadsAgreeBitForBit) {
  int fs = 0;
  const std::vector<double> x =
      ReadWav(kalvo_test::ProjectPath("examples/arctic_jmk_a0001_16k.wav"), &fs);
  ASSERT_FALSE(x.empty());
  const Contour c = DioStoneMask(x, fs, 5.0);
  const std::vector<double> expected = Decide(x, fs, c, 5.0);
  std::vector<std::vector<double>> results(6);
  std::vector<std::thread> threads;
  for (auto &r : results) threads.emplace_back([&] { r = Decide(x, fs, c, 5.0); });
  for (auto &t : threads) t.join();
  for (const auto &r : results) EXPECT_EQ(r, expected);
}

// Real speech with glottis-derived references (the ARCTIC jmk utterances):
// the decision removes most of what the estimators wrongly voice.
TEST(DecideVoicing, RealSpeechAgainstGlottalReference) {
  if (kalvo_test::SharedDataPath("f0truth/arctic/jmk_arctic_a0001.wav").empty())
    GTEST_SKIP() << "f0truth not found";
  long frames = 0, errors_own[2] = {0, 0}, errors_decided[2] = {0, 0};
  for (int k = 1; k <= 21; ++k) {
    char name[64];
    std::snprintf(name, sizeof name, "f0truth/arctic/jmk_arctic_a%04d", k);
    const std::string base = kalvo_test::SharedDataPath(std::string(name) + ".wav");
    if (base.empty()) continue;
    int fs = 0;
    const std::vector<double> x = ReadWav(base, &fs);
    std::ifstream ref(base.substr(0, base.size() - 4) + ".f0.txt");
    std::vector<double> ref_f0;
    double t, f;
    while (ref >> t >> f) ref_f0.push_back(f);
    const Contour contours[2] = {Harvested(x, fs, 5.0), DioStoneMask(x, fs, 5.0)};
    for (int e = 0; e < 2; ++e) {
      const std::vector<double> out = Decide(x, fs, contours[e], 5.0);
      // Both grids are 5 ms from t = 0: reference frame i is analysis frame i.
      for (size_t i = 0; i < ref_f0.size() && i < out.size(); ++i) {
        errors_own[e] += (contours[e].f0[i] > 0.0) != (ref_f0[i] > 0.0);
        errors_decided[e] += (out[i] > 0.0) != (ref_f0[i] > 0.0);
        frames += e == 0;
      }
    }
  }
  ASSERT_GT(frames, 10000);
  for (int e = 0; e < 2; ++e) {
    const double own = 100.0 * errors_own[e] / frames;
    const double decided = 100.0 * errors_decided[e] / frames;
    EXPECT_LT(decided, 6.0) << (e == 0 ? "Harvest" : "Dio") << " own " << own;
    EXPECT_LT(decided, own / 2.0) << (e == 0 ? "Harvest" : "Dio");
  }
}

// The same voice in the babble of four other talkers (ARCTIC ksp, each at
// unit power, looped), 10 dB below it: the reference marks the babble
// unvoiced. The noise floor taken out of the energies lets the decision
// remove about half of what the estimators voice wrongly there (the floor
// left in, it removed about a third).
TEST(DecideVoicing, RealSpeechInBabble) {
  if (kalvo_test::SharedDataPath("f0truth/arctic/ksp_arctic_a0004.wav").empty())
    GTEST_SKIP() << "f0truth not found";
  std::vector<std::vector<double>> talkers;
  for (int k = 1; k <= 4; ++k) {
    char name[64];
    std::snprintf(name, sizeof name, "f0truth/arctic/ksp_arctic_a%04d.wav", k);
    int fs = 0;
    std::vector<double> y = ReadWav(kalvo_test::SharedDataPath(name), &fs);
    ASSERT_FALSE(y.empty());
    double power = 0.0;
    for (double v : y) power += v * v / y.size();
    for (double &v : y) v /= std::sqrt(power);
    talkers.push_back(y);
  }
  long frames = 0, errors_own[2] = {0, 0}, errors_decided[2] = {0, 0};
  for (int k = 1; k <= 10; ++k) {
    char name[64];
    std::snprintf(name, sizeof name, "f0truth/arctic/jmk_arctic_a%04d", k);
    const std::string base = kalvo_test::SharedDataPath(std::string(name) + ".wav");
    if (base.empty()) continue;
    int fs = 0;
    std::vector<double> x = ReadWav(base, &fs);
    std::vector<double> babble(x.size(), 0.0);
    for (const auto &y : talkers)
      for (size_t i = 0; i < x.size(); ++i) babble[i] += y[i % y.size()];
    double px = 0.0, pb = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
      px += x[i] * x[i];
      pb += babble[i] * babble[i];
    }
    const double gain = std::sqrt(px / pb / 10.0);  // 10 dB SNR
    for (size_t i = 0; i < x.size(); ++i) x[i] += gain * babble[i];
    std::ifstream ref(base.substr(0, base.size() - 4) + ".f0.txt");
    std::vector<double> ref_f0;
    double t, f;
    while (ref >> t >> f) ref_f0.push_back(f);
    const Contour contours[2] = {Harvested(x, fs, 5.0), DioStoneMask(x, fs, 5.0)};
    for (int e = 0; e < 2; ++e) {
      const std::vector<double> out = Decide(x, fs, contours[e], 5.0);
      for (size_t i = 0; i < ref_f0.size() && i < out.size(); ++i) {
        errors_own[e] += (contours[e].f0[i] > 0.0) != (ref_f0[i] > 0.0);
        errors_decided[e] += (out[i] > 0.0) != (ref_f0[i] > 0.0);
        frames += e == 0;
      }
    }
  }
  ASSERT_GT(frames, 5000);
  for (int e = 0; e < 2; ++e)
    EXPECT_LT(errors_decided[e], 0.6 * errors_own[e])
        << (e == 0 ? "Harvest" : "Dio") << ": " << errors_decided[e] << " of " << frames
        << " frames wrong, " << errors_own[e] << " before";
}

}  // namespace
