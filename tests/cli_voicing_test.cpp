// The voicing decision in the kalvo tool: f0 applies it by default and
// prints exactly what DecideVoicing gives, the analysing commands apply it
// on request, and its options are checked.
#include <gtest/gtest.h>
#include <kalvo/audioio.h>
#include <kalvo/dio.h>
#include <kalvo/harvest.h>
#include <kalvo/parameterio.h>
#include <kalvo/stonemask.h>
#include <kalvo/voicing.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "test_support.h"

namespace {

using kalvo_test::ProcessResult;
using kalvo_test::ScratchDir;

using kalvo_test::RunKalvo;

std::string Speech() { return kalvo_test::ProjectPath("examples/arctic_jmk_a0001_16k.wav"); }

// The contour the tool should print: estimator, then (optionally) the
// decision, computed here through the library.
std::vector<double> Expected(const std::string &estimator, bool voicing, double bias) {
  const std::string path = Speech();
  const int n = GetAudioLength(path.c_str());
  std::vector<double> x(n);
  int fs = 0, bits = 0;
  wavread(path.c_str(), &fs, &bits, x.data());
  std::vector<double> t, f0;
  if (estimator == "dio") {
    DioOption option;
    InitializeDioOption(&option);
    const int frames = GetSamplesForDIO(fs, n, option.frame_period);
    t.resize(frames);
    f0.resize(frames);
    Dio(x.data(), n, fs, &option, t.data(), f0.data());
    StoneMask(x.data(), n, fs, t.data(), f0.data(), frames, f0.data());
  } else {
    HarvestOption option;
    InitializeHarvestOption(&option);
    const int frames = GetSamplesForHarvest(fs, n, option.frame_period);
    t.resize(frames);
    f0.resize(frames);
    Harvest(x.data(), n, fs, &option, t.data(), f0.data());
  }
  if (voicing) {
    VoicingOption option{bias};
    DecideVoicing(x.data(), n, fs, t.data(), f0.data(), static_cast<int>(f0.size()), 5.0, &option,
                  f0.data());
  }
  return f0;
}

// A binary F0 file's contour; empty when it cannot be read.
std::vector<double> ReadStoredF0(const std::string &path) {
  const int frames = static_cast<int>(GetHeaderInformation(path.c_str(), "NOF "));
  if (frames <= 0) return {};
  std::vector<double> t(frames), f0(frames);
  if (ReadF0(path.c_str(), t.data(), f0.data()) != 1) return {};
  return f0;
}

// The text format's lines for a contour.
std::string TextLines(const std::vector<double> &f0) {
  std::string out;
  char line[64];
  for (size_t i = 0; i < f0.size(); ++i) {
    std::snprintf(line, sizeof line, "%.5f %.3f %d\n", i * 0.005, f0[i], f0[i] > 0.0 ? 1 : 0);
    out += line;
  }
  return out;
}

// Each row: the f0 command's options and the contour they must print.
TEST(CliVoicing, F0PrintsTheLibrarysDecision) {
  const struct {
    std::vector<std::string> options;
    const char *estimator;
    bool voicing;
    double bias;
  } rows[] = {
      {{}, "harvest", true, 0.0},
      {{"--voicing", "on"}, "harvest", true, 0.0},
      {{"--voicing", "off"}, "harvest", false, 0.0},
      {{"--f0", "dio"}, "dio", true, 0.0},
      {{"--f0", "dio", "--voicing=off"}, "dio", false, 0.0},
      {{"--voicing-bias", "1.5"}, "harvest", true, 1.5},
      {{"--f0", "dio", "--voicing-bias=-2"}, "dio", true, -2.0},
  };
  for (const auto &r : rows) {
    std::vector<std::string> args = {"f0", Speech()};
    args.insert(args.end(), r.options.begin(), r.options.end());
    const ProcessResult result = RunKalvo(args);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, TextLines(Expected(r.estimator, r.voicing, r.bias)))
        << args.size() << " arguments, first option " << (r.options.empty() ? "" : r.options[0]);
  }
}

// analyze takes the decision on request only; the stored contour and what
// `kalvo info` reports follow it.
TEST(CliVoicing, AnalyzeStoresTheDecidedContourOnRequest) {
  ScratchDir dir;
  for (bool voicing : {false, true}) {
    const std::string prefix = dir / (voicing ? "on" : "off");
    std::vector<std::string> args = {"analyze", Speech(), "-o", prefix, "-q"};
    if (voicing) args.insert(args.end(), {"--voicing", "on"});
    const ProcessResult result = RunKalvo(args);
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<double> expected = Expected("harvest", voicing, 0.0);
    const std::string f0_path = prefix + ".f0";
    EXPECT_EQ(ReadStoredF0(f0_path), expected) << voicing;
    int voiced = 0;
    for (double v : expected) voiced += v > 0.0;
    const ProcessResult info = RunKalvo({"info", f0_path});
    EXPECT_NE(info.out.find("voiced frames: " + std::to_string(voiced) + "\n"), std::string::npos)
        << info.out;
  }
}

// resynth and batch accept the options too.
TEST(CliVoicing, ResynthAndBatchAcceptTheOptions) {
  ScratchDir dir;
  const ProcessResult resynth = RunKalvo(
      {"resynth", Speech(), dir / "out.wav", "--voicing", "on", "--voicing-bias", "1", "-q"});
  EXPECT_EQ(resynth.status, 0) << resynth.err;
  EXPECT_TRUE(kalvo_test::FileExists(dir / "out.wav"));
  // batch walks a folder: give it one holding the copy only.
  ScratchDir in, out;
  kalvo_test::WriteFileBytes(in / "a.wav", kalvo_test::ReadFileBytes(Speech()));
  const ProcessResult batch =
      RunKalvo({"batch", in.path(), out.path(), "-j", "1", "--voicing", "on"});
  ASSERT_EQ(batch.status, 0) << batch.err;
  const std::vector<double> expected = Expected("harvest", true, 0.0);
  EXPECT_EQ(ReadStoredF0(out / "a.f0"), expected);
}

TEST(CliVoicing, UsageErrors) {
  const struct {
    std::vector<std::string> args;
    const char *message;
  } rows[] = {
      {{"f0", "a.wav", "--voicing", "maybe"}, "'maybe' is not one of on, off"},
      {{"f0", "a.wav", "--voicing", "off", "--voicing-bias", "1"}, "--voicing-bias applies only"},
      {{"analyze", "a.wav", "-o", "p", "--voicing-bias", "1"}, "--voicing-bias applies only"},
      {{"f0", "a.wav", "--voicing-bias", "nan"}, "--voicing-bias"},
      {{"f0", "a.wav", "--voicing-bias", "50"}, "--voicing-bias"},
  };
  for (const auto &r : rows) {
    const ProcessResult result = RunKalvo(r.args);
    EXPECT_EQ(result.status, 2) << r.message;
    EXPECT_NE(result.err.find(r.message), std::string::npos) << result.err;
  }
}

}  // namespace
