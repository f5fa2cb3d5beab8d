// The library's main job, end to end: read a speech WAV file, estimate F0
// (Harvest, or Dio refined by StoneMask), the spectral envelope (CheapTrick)
// and the aperiodicity (D4C), synthesize, write a WAV file and read it back.
// The result must sound like the input: its mel-band log-spectral distance
// to the input stays below a bound that broken chains (silence, noise, a
// time shift, a wrong level) clearly exceed, and its F0 follows the input's.
#include <gtest/gtest.h>
#include <kalvo/audioio.h>
#include <kalvo/cheaptrick.h>
#include <kalvo/d4c.h>
#include <kalvo/dio.h>
#include <kalvo/harvest.h>
#include <kalvo/stonemask.h>
#include <kalvo/synthesis.h>

#include <cmath>
#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "spectral_distance.h"
#include "test_support.h"

namespace {

// Bound on the mel-band distance of a resynthesis, in dB. The vocoder keeps
// level, envelope and timing but not the waveform's phase or its exact
// noise, which leaves about 3 dB on the recordings; a level error of 6 dB
// alone exceeds the bound, and the broken chains of DistanceRejectsBrokenChains
// lie above twice of it (12 to 40 dB).
const double kMaxDistanceDb = 5.0;

struct Waveform {
  std::vector<double> x;
  int fs = 0;
};

Waveform ReadWav(const std::string &path) {
  Waveform w;
  const int length = GetAudioLength(path.c_str());
  if (length <= 0) return w;
  w.x.assign(length, 0.0);
  int bits = 0;
  wavread(path.c_str(), &w.fs, &bits, w.x.data());
  return w;
}

enum class Estimator { kHarvest, kDioStoneMask };

std::string TempWav(const std::string &tag) {
  const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "_" + info->name() + "_" + tag;
  for (char &c : name)
    if (c == '/') c = '_';
  return ::testing::TempDir() + "kalvo_e2e_" + name + ".wav";
}

struct F0Contour {
  std::vector<double> temporal_positions, f0;
};

F0Contour EstimateF0(const std::vector<double> &x, int fs, Estimator estimator) {
  F0Contour c;
  const int x_length = static_cast<int>(x.size());
  if (estimator == Estimator::kDioStoneMask) {
    DioOption option;
    InitializeDioOption(&option);
    const int n = GetSamplesForDIO(fs, x_length, option.frame_period);
    c.temporal_positions.resize(n);
    std::vector<double> raw(n);
    Dio(x.data(), x_length, fs, &option, c.temporal_positions.data(), raw.data());
    c.f0.resize(n);
    StoneMask(x.data(), x_length, fs, c.temporal_positions.data(), raw.data(), n, c.f0.data());
  } else {
    HarvestOption option;
    InitializeHarvestOption(&option);
    const int n = GetSamplesForHarvest(fs, x_length, option.frame_period);
    c.temporal_positions.resize(n);
    c.f0.resize(n);
    Harvest(x.data(), x_length, fs, &option, c.temporal_positions.data(), c.f0.data());
  }
  return c;
}

// Fraction of the frames voiced in `reference` (and marked in `use`, when
// given) whose estimate lies within the relative `tolerance` of it (an
// estimate of 0 counts as a miss).
double PitchAgreement(const std::vector<double> &reference, const std::vector<double> &estimate,
                      double tolerance, const std::vector<bool> &use = {}) {
  int voiced = 0, close = 0;
  for (size_t i = 0; i < reference.size() && i < estimate.size(); ++i) {
    if (reference[i] <= 0.0 || (!use.empty() && !use[i])) continue;
    ++voiced;
    if (std::fabs(estimate[i] / reference[i] - 1.0) < tolerance) ++close;
  }
  return voiced > 0 ? static_cast<double>(close) / voiced : 0.0;
}

// F0 -> envelope -> aperiodicity -> synthesis -> 16-bit WAV -> read back.
struct Resynthesis {
  F0Contour contour;
  // Frames synthesized with a periodic part around them: voiced, with a
  // bin-0 aperiodicity below 0.5 on the frame and both neighbours (D4C
  // leaves frames that fail its voicing check at 1, which the synthesis
  // renders as noise only).
  std::vector<bool> periodic;
  std::vector<double> y;  // as read back from the written file
};

Resynthesis AnalyseAndResynthesize(const Waveform &in, Estimator estimator,
                                   const std::string &out_path) {
  Resynthesis r;
  const int x_length = static_cast<int>(in.x.size());
  r.contour = EstimateF0(in.x, in.fs, estimator);
  const int f0_length = static_cast<int>(r.contour.f0.size());

  CheapTrickOption cheaptrick;
  InitializeCheapTrickOption(in.fs, &cheaptrick);
  const int bins = cheaptrick.fft_size / 2 + 1;
  std::vector<std::vector<double>> sp(f0_length, std::vector<double>(bins)),
      ap(f0_length, std::vector<double>(bins));
  std::vector<double *> sp_rows, ap_rows;
  for (int i = 0; i < f0_length; ++i) {
    sp_rows.push_back(sp[i].data());
    ap_rows.push_back(ap[i].data());
  }
  CheapTrick(in.x.data(), x_length, in.fs, r.contour.temporal_positions.data(), r.contour.f0.data(),
             f0_length, &cheaptrick, sp_rows.data());
  D4COption d4c;
  InitializeD4COption(&d4c);
  D4C(in.x.data(), x_length, in.fs, r.contour.temporal_positions.data(), r.contour.f0.data(),
      f0_length, cheaptrick.fft_size, &d4c, ap_rows.data());

  r.periodic.assign(f0_length, false);
  for (int i = 1; i + 1 < f0_length; ++i)
    r.periodic[i] =
        r.contour.f0[i] > 0.0 && ap[i - 1][0] < 0.5 && ap[i][0] < 0.5 && ap[i + 1][0] < 0.5;

  std::vector<double> y(x_length);
  std::vector<const double *> sp_const(sp_rows.begin(), sp_rows.end()),
      ap_const(ap_rows.begin(), ap_rows.end());
  Synthesis(r.contour.f0.data(), f0_length, sp_const.data(), ap_const.data(), cheaptrick.fft_size,
            5.0, in.fs, x_length, y.data());

  wavwrite(y.data(), x_length, in.fs, 16, out_path.c_str());
  const Waveform back = ReadWav(out_path);
  std::remove(out_path.c_str());
  EXPECT_EQ(back.fs, in.fs);
  r.y = back.x;
  return r;
}

struct SpeechCase {
  const char *name;
  const char *path;  // inside the project, or under ../shared/data
  bool bundled;
  Estimator estimator;
};

void PrintTo(const SpeechCase &c, std::ostream *os) { *os << c.name; }

class EndToEndSpeech : public ::testing::TestWithParam<SpeechCase> {};

TEST_P(EndToEndSpeech, ResynthesisSoundsLikeTheInput) {
  const SpeechCase &c = GetParam();
  const std::string path =
      c.bundled ? kalvo_test::ProjectPath(c.path) : kalvo_test::SharedDataPath(c.path);
  if (path.empty()) GTEST_SKIP() << c.path << " is not available";
  const Waveform in = ReadWav(path);
  ASSERT_GT(in.x.size(), 0u) << path;

  const Resynthesis r = AnalyseAndResynthesize(in, c.estimator, TempWav("out"));
  ASSERT_EQ(r.y.size(), in.x.size());
  const double distance = kalvo_test::MelSpectralDistance(in.x, r.y, in.fs);
  RecordProperty("mel_distance_db", std::to_string(distance));
  EXPECT_LT(distance, kMaxDistanceDb) << c.name;

  // The pitch survives: where the synthesis made a periodic sound, the same
  // estimator finds the F0 it was given again, without gross errors (more
  // than 20 % off, the usual measure; finer differences come from the
  // estimator smoothing the jitter of real voices).
  const F0Contour again = EstimateF0(r.y, in.fs, c.estimator);
  EXPECT_GT(PitchAgreement(r.contour.f0, again.f0, 0.2, r.periodic), 0.9) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Recordings, EndToEndSpeech,
    ::testing::Values(SpeechCase{"male_16k_harvest", "examples/arctic_jmk_a0001_16k.wav", true,
                                 Estimator::kHarvest},
                      SpeechCase{"female_16k_dio", "examples/vctk_p225_001_16k.wav", true,
                                 Estimator::kDioStoneMask},
                      SpeechCase{"male_32k_dio", "speech/arctic_bdl_a0001_32k.wav", false,
                                 Estimator::kDioStoneMask},
                      SpeechCase{"female_48k_harvest", "speech/alsa_front_center_48k.wav", false,
                                 Estimator::kHarvest}),
    [](const ::testing::TestParamInfo<SpeechCase> &info) { return std::string(info.param.name); });

TEST(EndToEnd, HarmonicSignalKeepsItsKnownPitch) {
  // 10 harmonics gliding from 110 to 220 Hz over 1.5 s, with 0.25 s of
  // silence at both ends.
  const int fs = 16000;
  auto f0_of_time = [](double t) {
    return t < 0.25 || t >= 1.75 ? 0.0 : 110.0 + 73.33 * (t - 0.25);
  };
  Waveform in;
  in.fs = fs;
  in.x = kalvo_test::HarmonicSignal(fs, 2.0, f0_of_time);
  const Resynthesis r = AnalyseAndResynthesize(in, Estimator::kDioStoneMask, TempWav("out"));
  const double distance = kalvo_test::MelSpectralDistance(in.x, r.y, fs);
  RecordProperty("mel_distance_db", std::to_string(distance));
  EXPECT_LT(distance, kMaxDistanceDb);

  // The F0 found in the resynthesis against the true F0 of the input, on
  // frames away from the voicing edges, within 1 %.
  const F0Contour again = EstimateF0(r.y, fs, Estimator::kDioStoneMask);
  std::vector<double> truth(again.f0.size(), 0.0);
  for (size_t i = 0; i < truth.size(); ++i) {
    const double t = again.temporal_positions[i];
    if (t > 0.3 && t < 1.7) truth[i] = f0_of_time(t);
  }
  EXPECT_GT(PitchAgreement(truth, again.f0, 0.01), 0.95);
}

TEST(EndToEnd, DistanceRejectsBrokenChains) {
  // The bound must separate a working chain from plainly broken ones: each
  // of these outputs, compared with the bundled male recording, lies far
  // above it, while the input itself lies at 0.
  const Waveform in = ReadWav(kalvo_test::ProjectPath("examples/arctic_jmk_a0001_16k.wav"));
  ASSERT_EQ(in.fs, 16000);
  const int n = static_cast<int>(in.x.size());
  double rms = 0.0;
  for (double v : in.x) rms += v * v;
  rms = std::sqrt(rms / n);

  EXPECT_EQ(kalvo_test::MelSpectralDistance(in.x, in.x, in.fs), 0.0);
  struct Broken {
    const char *name;
    std::vector<double> y;
  };
  std::vector<Broken> broken;
  broken.push_back({"silence", std::vector<double>(n, 0.0)});
  {
    std::mt19937 engine(kalvo_test::TestSeed(77));
    std::normal_distribution<double> normal(0.0, rms);
    std::vector<double> noise(n);
    for (double &v : noise) v = normal(engine);
    broken.push_back({"white noise of the same power", noise});
  }
  {
    std::vector<double> shifted(n, 0.0);
    const int shift = in.fs / 20;  // 50 ms
    for (int i = shift; i < n; ++i) shifted[i] = in.x[i - shift];
    broken.push_back({"input delayed by 50 ms", shifted});
  }
  {
    std::vector<double> quiet(in.x);
    for (double &v : quiet) v *= 0.25;  // -12 dB
    broken.push_back({"input 12 dB too quiet", quiet});
  }
  for (const Broken &b : broken)
    EXPECT_GT(kalvo_test::MelSpectralDistance(in.x, b.y, in.fs), 2.0 * kMaxDistanceDb) << b.name;
}

}  // namespace
