// The kalvo tool end to end: resynth, analyze, synth and f0 on the bundled
// speech file and on generated signals of known F0.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "test_support.h"

#if KALVO_CLI_TEST_WITH_SNDFILE
#include <sndfile.h>
#endif

namespace {

using kalvo_test::ProcessResult;
using kalvo_test::ScratchDir;
using kalvo_test::WavContents;

using kalvo_test::RunKalvo;

// Several tests hard-code 16000 Hz and 513 bins per frame for this recording, so another file here
// must have the same rate or those expectations change with it.
std::string Speech() { return kalvo_test::ProjectPath("examples/arctic_jmk_a0001_16k.wav"); }

// Output beyond 255 characters is cut, since snprintf keeps within the buffer and ends it with a
// null. That is ample for the one-line frame records ScaleF0Column builds with it.
template <typename... T>
std::string Format(const char *format, T... values) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, format, values...);
  return buffer;
}

// A voice-like harmonic signal whose F0 glides slowly around f0.
std::vector<double> Voice(double f0, double seconds, int fs = 16000) {
  // The glide is 4 % either way at 1.5 Hz, so f0 = 150 moves between 144 and 156 Hz.
  // F0PrintsTheContourInThreeFormats repeats this formula as its ground truth; change both
  // together.
  return kalvo_test::HarmonicSignal(
      fs, seconds, [f0](double t) { return f0 * (1.0 + 0.04 * std::sin(2.0 * M_PI * 1.5 * t)); });
}

// One row of the tool's contour: time in seconds, f0 in Hz. Unvoiced frames carry an f0 of 0,
// which F0PrintsTheContourInThreeFormats checks against the flag.
struct Frame {
  double time, f0;
  bool voiced;
};

// Lines that do not hold three fields are dropped without an error, and empty text gives no
// frames. A broken contour therefore shows up later, as a wrong frame count or as the 0.0 that
// MedianF0Ratio returns.
std::vector<Frame> ParseF0Csv(const std::string &text) {
  std::vector<Frame> frames;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    Frame f;
    int voiced = 0;
    if (std::sscanf(line.c_str(), "%lf,%lf,%d", &f.time, &f.f0, &voiced) == 3) {
      f.voiced = voiced == 1;
      frames.push_back(f);
    }
  }
  return frames;
}

// The F0 contour of a file, measured with the fast estimator (Harvest, the
// default, is exercised by the commands under test).
std::vector<Frame> F0Of(const std::string &wav) {
  // The format is given explicitly because ParseF0Csv reads comma-separated rows only. The status
  // is checked with EXPECT because gtest's ASSERT macros cannot be used in a function that returns
  // a value.
  const ProcessResult r = RunKalvo({"f0", wav, "--f0", "dio", "--format", "csv"});
  EXPECT_EQ(r.status, 0) << r.err;
  return ParseF0Csv(r.out);
}

// Median of out/in over the frames voiced in both.
double MedianF0Ratio(const std::vector<Frame> &in, const std::vector<Frame> &out,
                     double time_scale = 1.0) {
  // time_scale is the speed factor of the output: a moment t in it corresponds to t * time_scale
  // in the input. Both contours must lie on the tool's 5 ms grid, since the input is looked up by
  // index and its own times are not read.
  std::vector<double> ratios;
  for (const Frame &o : out) {
    if (!o.voiced) continue;
    // The input frame at the same point of the utterance.
    const size_t i = static_cast<size_t>(std::llround(o.time * time_scale / 0.005));
    if (i < in.size() && in[i].voiced) ratios.push_back(o.f0 / in[i].f0);
  }
  // With so few common voiced frames a median says little. The 0.0 lies far from every ratio the
  // tests expect, so a silent or unvoiced output fails instead of passing by luck.
  if (ratios.size() < 10) return 0.0;
  // Only the middle element has to be in its place, so a partial sort is enough. For an even count
  // this is the upper of the two middle values: with 10 ratios, the sixth smallest.
  std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
  return ratios[ratios.size() / 2];
}

// Level in dB of every 20 ms frame.
std::vector<double> FrameLevels(const std::vector<double> &x, int fs) {
  // 320 samples at 16 kHz and 882 at 44.1 kHz. A last frame that is not full is left out.
  const size_t hop = static_cast<size_t>(fs / 50);
  std::vector<double> e;
  for (size_t start = 0; start + hop <= x.size(); start += hop) {
    double sum = 0.0;
    for (size_t n = start; n < start + hop; ++n) sum += x[n] * x[n];
    // The small constant keeps the logarithm finite: a frame of digital silence gets -120 dB
    // instead of minus infinity.
    e.push_back(10.0 * std::log10(sum / hop + 1e-12));
  }
  return e;
}

// Mean absolute difference in dB between two level series, over the entries
// where the first lies within `range` dB of its maximum (silence left out).
double MeanLevelDifference(const std::vector<double> &a, const std::vector<double> &b,
                           double range = 40.0) {
  // The first series must not be empty, as its maximum is read unconditionally. It also decides
  // alone which entries count, so the arguments are not interchangeable: the reference goes first.
  const double top = *std::max_element(a.begin(), a.end());
  double sum = 0.0;
  int count = 0;
  // Entries past the end of the shorter series are ignored, so a difference in length has to be
  // checked separately, as ExpectSimilar does with the sample counts.
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    if (a[i] > top - range) {
      sum += std::fabs(a[i] - b[i]);
      ++count;
    }
  // The loudest entry of the first series passes the test by itself, so the count is 0 only when
  // the second series ends before reaching it, for instance when it is empty. The huge value then
  // fails any upper limit.
  return count > 0 ? sum / count : 1e9;
}

// Long-term spectrum: mean power of Hann-windowed 512-sample frames in bands
// of 250 Hz, in dB (a plain DFT, slow but obviously right).
std::vector<double> BandLevels(const std::vector<double> &x, int fs) {
  const int n = 512;
  const int bins = n / 2;
  std::vector<double> power(bins, 0.0);
  std::vector<double> window(n);
  // Dividing by n rather than n - 1 gives the periodic form of the window, which suits a DFT of
  // the same length.
  for (int i = 0; i < n; ++i) window[i] = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / n);
  // One period of cosine and sine, computed once. The transform below needs the angle 2 pi k i /
  // n, and since both functions repeat after n steps, the index k * i can be reduced modulo n: k =
  // 3 and i = 200 give 600, which is entry 88.
  std::vector<double> c(n), s(n);
  for (int i = 0; i < n; ++i)
    c[i] = std::cos(2.0 * M_PI * i / n), s[i] = std::sin(2.0 * M_PI * i / n);
  // Frames follow each other without overlap, and a remainder shorter than 512 samples is not
  // measured.
  for (size_t start = 0; start + n <= x.size(); start += n) {
    for (int k = 0; k < bins; ++k) {
      double re = 0.0, im = 0.0;
      for (int i = 0; i < n; ++i) {
        const double v = x[start + i] * window[i];
        re += v * c[(static_cast<long>(k) * i) % n];
        im -= v * s[(static_cast<long>(k) * i) % n];
      }
      // Powers add up over the frames and are not divided by their number, so a longer signal gets
      // higher levels. Compare only signals of about the same length.
      power[k] += re * re + im * im;
    }
  }
  std::vector<double> bands;
  // At 16 kHz this is 8 bins, so the 256 bins make 32 bands. At other rates it may be fractional:
  // 2.9 bins at 44.1 kHz, where truncating both edges gives bands of 2 or 3 bins that still join
  // without gap or overlap.
  const double band_width = 250.0 * n / fs;  // bins per band
  for (int b = 0; (b + 1) * band_width <= bins; ++b) {
    double sum = 0.0;
    for (int k = static_cast<int>(b * band_width); k < static_cast<int>((b + 1) * band_width); ++k)
      sum += power[k];
    bands.push_back(10.0 * std::log10(sum + 1e-12));
  }
  return bands;
}

// Silence gives -200 dB. An empty signal divides zero by zero and yields NaN, for which
// EXPECT_NEAR fails.
double RmsDb(const std::vector<double> &x) {
  double sum = 0.0;
  for (double v : x) sum += v * v;
  return 10.0 * std::log10(sum / x.size() + 1e-20);
}

// The resynthesis keeps the loudness contour, the long-term spectrum and
// the F0 of its input (a vocoder keeps those, not the waveform).
void ExpectSimilar(const std::string &input, const std::string &output, const std::string &what) {
  // The ASSERT below returns from this helper only, and the calling test goes on. The input goes
  // first in each comparison because its loud parts select the frames and bands that count.
  const WavContents a = kalvo_test::ReadWav16(input);
  const WavContents b = kalvo_test::ReadWav16(output);
  ASSERT_TRUE(b.ok) << what << ": " << b.error;
  EXPECT_EQ(b.fs, a.fs) << what;
  EXPECT_EQ(b.channels, 1) << what;
  EXPECT_EQ(b.samples.size(), a.samples.size()) << what;
  // The checks go from coarse to fine: overall level, then the level of each 20 ms frame, then the
  // spectrum in bands. A plain change of gain shows in all three, a shift in time mainly in the
  // second, a changed timbre mainly in the third.
  EXPECT_NEAR(RmsDb(b.samples), RmsDb(a.samples), 1.5) << what;
  EXPECT_LT(MeanLevelDifference(FrameLevels(a.samples, a.fs), FrameLevels(b.samples, b.fs)), 2.0)
      << what;
  EXPECT_LT(MeanLevelDifference(BandLevels(a.samples, a.fs), BandLevels(b.samples, b.fs)), 3.0)
      << what;
  // This runs the tool twice more, once for each file, with the same estimator on both sides so
  // that its own bias largely cancels in the ratio.
  EXPECT_NEAR(MedianF0Ratio(F0Of(input), F0Of(output)), 1.0, 0.02) << what;
}

#if KALVO_CLI_TEST_WITH_SNDFILE
// Every sample of a mono file libsndfile reads; fills *info when given.
std::vector<double> ReadWithSndfile(const std::string &path, SF_INFO *info) {
  // The file is described into a local structure first, because the channel count has to be
  // checked even when the caller passes no info. On failure the result is empty and the caller's
  // structure stays as it was.
  SF_INFO local = {};
  SNDFILE *file = sf_open(path.c_str(), SFM_READ, &local);
  if (file == nullptr || local.channels != 1) {
    if (file != nullptr) sf_close(file);
    return {};
  }
  std::vector<double> x(static_cast<size_t>(local.frames));
  // The header's frame count sizes the buffer, and the count really read then cuts it, so a
  // truncated file does not end in made-up zeros.
  x.resize(static_cast<size_t>(sf_readf_double(file, x.data(), local.frames)));
  sf_close(file);
  if (info != nullptr) *info = local;
  return x;
}
#endif

// gtest builds a new fixture object for each test, so tests share no files and can run in any
// order. AnExistingOutputIsReplacedWithUsualPermissions lists the folder exactly; a further file
// made in SetUp would break it.
class CliRun : public testing::Test {
 protected:
  void SetUp() override {
    voice_ = dir_ / "voice.wav";
    kalvo_test::WriteWav16(voice_, Voice(150.0, 1.0), 16000);
  }
  ScratchDir dir_;
  std::string voice_;
};

TEST_F(CliRun, ResynthesisIsSimilarToTheInput) {
  for (const std::string &input : {voice_, Speech()}) {
    const std::string output = dir_ / "out.wav";
    const ProcessResult r = RunKalvo({"resynth", input, output});
    ASSERT_EQ(r.status, 0) << r.err;
    // Without -q a successful run still has nothing to say: both streams must stay empty, so a new
    // progress message or warning would show up here.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    ExpectSimilar(input, output, input);
    // 44-byte header and 16-bit samples.
    EXPECT_EQ(kalvo_test::ReadFileBytes(output).size(),
              44 + 2 * kalvo_test::ReadWav16(input).samples.size());
  }
}

TEST_F(CliRun, PitchTwoDoublesTheF0) {
  for (const std::string &input : {voice_, Speech()}) {
    const std::string output = dir_ / "up.wav";
    ASSERT_EQ(RunKalvo({"resynth", input, output, "--pitch", "2"}).status, 0);
    // The tolerance is 2 % of the ratio, as in the checks around 1.0.
    EXPECT_NEAR(MedianF0Ratio(F0Of(input), F0Of(output)), 2.0, 0.04) << input;
  }
  // Twelve semitones are exactly a factor of two.
  ASSERT_EQ(RunKalvo({"resynth", voice_, dir_ / "up.wav", "--pitch", "2"}).status, 0);
  // The factor is 2 to the power of 12/12. Comparing bytes also requires the synthesis to be
  // deterministic: the same parameters must give the same samples in two separate runs.
  ASSERT_EQ(RunKalvo({"resynth", voice_, dir_ / "octave.wav", "--semitones", "12"}).status, 0);
  EXPECT_EQ(kalvo_test::ReadFileBytes(dir_ / "octave.wav"),
            kalvo_test::ReadFileBytes(dir_ / "up.wav"));
  ASSERT_EQ(RunKalvo({"resynth", voice_, dir_ / "down.wav", "--semitones", "-5"}).status, 0);
  // Five semitones down is 2^(-5/12), about 0.749, and 0.015 is again 2 % of it.
  EXPECT_NEAR(MedianF0Ratio(F0Of(voice_), F0Of(dir_ / "down.wav")), std::exp2(-5.0 / 12.0), 0.015);
}

TEST_F(CliRun, SpeedChangesTheDurationAndKeepsTheF0) {
  const int fs = 16000;
  // 80 samples at 16 kHz. The duration is only held to within one frame: at speed 1.5 the 16000
  // samples should become about 10667, give or take 80.
  const double frame = fs * 0.005;  // one frame period in samples
  const size_t n = kalvo_test::ReadWav16(voice_).samples.size();
  for (double speed : {2.0, 0.5, 1.5}) {
    const std::string output = dir_ / "speed.wav";
    const ProcessResult r = RunKalvo({"resynth", voice_, output, "--speed", std::to_string(speed)});
    ASSERT_EQ(r.status, 0) << r.err;
    const WavContents w = kalvo_test::ReadWav16(output);
    ASSERT_TRUE(w.ok);
    EXPECT_LE(std::fabs(w.samples.size() - n / speed), frame) << speed;
    // The F0 at the same point of the utterance is unchanged.
    EXPECT_NEAR(MedianF0Ratio(F0Of(voice_), F0Of(output), speed), 1.0, 0.02) << speed;
  }
  // The bundled speech at double speed.
  const size_t speech = kalvo_test::ReadWav16(Speech()).samples.size();
  ASSERT_EQ(
      RunKalvo({"resynth", Speech(), dir_ / "fast.wav", "--speed", "2", "--f0", "dio"}).status, 0);
  EXPECT_LE(std::fabs(kalvo_test::ReadWav16(dir_ / "fast.wav").samples.size() - speech / 2.0),
            frame);
}

// Mean log envelope of a full .sp file, read from its documented layout.
std::vector<double> MeanLogEnvelope(const std::string &path, int *fs, int *fft_size) {
  // The tests assert that the analysis succeeded before calling this, since the header is read
  // without a length check. Values are copied out with memcpy because the bytes of a string need
  // not be aligned for int32_t or double.
  const std::string s = kalvo_test::ReadFileBytes(path);
  int32_t frames, dimensions;
  std::memcpy(&frames, s.data() + 8, 4);
  std::memcpy(fft_size, s.data() + 28, 4);
  std::memcpy(&dimensions, s.data() + 36, 4);
  std::memcpy(fs, s.data() + 44, 4);
  // Zero dimensions means full rows of fft_size / 2 + 1 values, 513 for an FFT of 1024. Coded
  // files have a positive number here and another row length, so the indexing below would not fit
  // them.
  EXPECT_EQ(dimensions, 0);
  const int bins = *fft_size / 2 + 1;
  std::vector<double> mean(static_cast<size_t>(bins), 0.0);
  for (int i = 0; i < frames; ++i)
    for (int k = 0; k < bins; ++k) {
      double v;
      // Rows follow the 48-byte header without padding: with 513 bins, the first value of the
      // second frame lies at 48 + 8 * 513 = 4152.
      std::memcpy(&v, s.data() + 48 + 8 * (static_cast<size_t>(i) * bins + k), 8);
      // Averaging logarithms turns a change of gain into a constant offset, which BestWarp can
      // then remove.
      mean[k] += std::log(v) / frames;
    }
  return mean;
}

// The warp ratio r (0.60 ... 1.60, in steps of 0.01) under which
// out(f) = in(f / r) + constant fits best between 300 Hz and 5 kHz.
double BestWarp(const std::vector<double> &in, const std::vector<double> &out, int fs,
                int fft_size) {
  double best_ratio = 0.0, best_error = 1e300;
  // With fs = 16000 and an FFT of 1024 these are bins 19 and 320. The integer division rounds
  // down.
  const int low = 300 * fft_size / fs, high = 5000 * fft_size / fs;
  for (int step = 60; step <= 160; ++step) {
    const double r = step / 100.0;
    std::vector<double> d;
    for (int k = low; k < high; ++k) {
      // A peak at input bin 80 appears at output bin 100 when r = 1.25, so each output bin looks
      // back to k / r and interpolates linearly between the two input bins around it.
      const double position = k / r;
      const int k0 = static_cast<int>(position);
      // Small ratios reach past the last input bin: at r = 0.60 and 513 bins, output bin 308 would
      // need bin 513. Later bins lie further out still, so the loop ends and the fit uses the
      // points collected so far.
      if (k0 + 1 >= static_cast<int>(in.size())) break;
      const double u = position - k0;
      d.push_back(out[k] - ((1.0 - u) * in[k0] + u * in[k0 + 1]));
    }
    // Subtracting the mean difference removes the unknown constant between the two envelopes, and
    // only the difference in shape counts as error.
    double mean = 0.0, error = 0.0;
    for (double v : d) mean += v / d.size();
    for (double v : d) error += (v - mean) * (v - mean);
    // The strict comparison keeps the smallest ratio when two fit equally well.
    if (error < best_error) best_error = error, best_ratio = r;
  }
  return best_ratio;
}

TEST_F(CliRun, FormantShiftWarpsTheEnvelopeAndKeepsTheF0) {
  ASSERT_EQ(RunKalvo({"analyze", Speech(), "-o", dir_ / "in", "--f0", "dio"}).status, 0);
  int fs = 0, fft_size = 0;
  const std::vector<double> before = MeanLogEnvelope(dir_ / "in.sp", &fs, &fft_size);
  // A check of the measuring tool itself. At step 100 the ratio is exactly 1.0 and each bin is
  // compared with itself, so the error is exactly zero and an exact comparison is justified.
  EXPECT_EQ(BestWarp(before, before, fs, fft_size), 1.0);
  for (double ratio : {1.25, 0.8}) {
    const std::string output = dir_ / "formant.wav";
    ASSERT_EQ(
        RunKalvo({"resynth", Speech(), output, "--formant", std::to_string(ratio), "--f0", "dio"})
            .status,
        0);
    ASSERT_EQ(RunKalvo({"analyze", output, "-o", dir_ / "out", "--f0", "dio"}).status, 0);
    // Re-analysis of the output finds the envelope warped by about the ratio
    // (not exactly: the analysis smooths over the new harmonics).
    const std::vector<double> after = MeanLogEnvelope(dir_ / "out.sp", &fs, &fft_size);
    // The tolerance is five steps of the search grid.
    EXPECT_NEAR(BestWarp(before, after, fs, fft_size), ratio, 0.05) << ratio;
    EXPECT_NEAR(MedianF0Ratio(F0Of(Speech()), F0Of(output)), 1.0, 0.03) << ratio;
  }
}

TEST_F(CliRun, StreamingSynthesisMatchesTheOfflineOne) {
  ASSERT_EQ(RunKalvo({"resynth", Speech(), dir_ / "offline.wav", "--f0", "dio"}).status, 0);
  // Buffer sizes down to a single sample test that the way the output is cut into blocks does not
  // change how it sounds. The comparison is by level and not by byte, since the two synthesis
  // paths need not agree sample for sample.
  for (const char *buffer : {"512", "64", "1"}) {
    const std::string output = dir_ / "stream.wav";
    const ProcessResult r =
        RunKalvo({"resynth", Speech(), output, "--f0", "dio", "--streaming", "--buffer", buffer});
    ASSERT_EQ(r.status, 0) << r.err;
    ExpectSimilar(Speech(), output, std::string("buffer ") + buffer);
    const WavContents a = kalvo_test::ReadWav16(dir_ / "offline.wav");
    const WavContents b = kalvo_test::ReadWav16(output);
    EXPECT_LT(MeanLevelDifference(FrameLevels(a.samples, a.fs), FrameLevels(b.samples, b.fs)), 1.5)
        << buffer;
    EXPECT_NEAR(RmsDb(b.samples), RmsDb(a.samples), 1.0) << buffer;
  }
  // Transformations go through the streaming path too.
  ASSERT_EQ(
      RunKalvo({"resynth", voice_, dir_ / "s2.wav", "--streaming", "--pitch", "2", "--speed", "2"})
          .status,
      0);
  // Both transformations at once: the time scale of 2.0 undoes the speed, and the remaining ratio
  // is the pitch.
  EXPECT_NEAR(MedianF0Ratio(F0Of(voice_), F0Of(dir_ / "s2.wav"), 2.0), 2.0, 0.04);
}

TEST_F(CliRun, AnalyzeThenSynthRebuildsTheUtterance) {
  const ProcessResult a = RunKalvo({"analyze", Speech(), "-o", dir_ / "p"});
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.err, "");
  const size_t samples = kalvo_test::ReadWav16(Speech()).samples.size();
  // One frame every 5 ms, including one at time zero: 16000 samples would give 200 + 1 = 201
  // frames. The file sizes below follow from it, with one double per frame for F0 and 513 for the
  // envelope and the aperiodicity.
  const int frames = static_cast<int>(1000.0 * samples / 16000 / 5.0) + 1;
  EXPECT_EQ(kalvo_test::ReadFileBytes(dir_ / "p.f0").size(), 24u + 8u * frames);
  EXPECT_EQ(kalvo_test::ReadFileBytes(dir_ / "p.sp").size(), 48u + 8u * frames * 513);
  EXPECT_EQ(kalvo_test::ReadFileBytes(dir_ / "p.ap").size(), 48u + 8u * frames * 513);
  const ProcessResult info = RunKalvo({"info", dir_ / "p.sp"});
  EXPECT_NE(info.out.find("frames: " + std::to_string(frames) + "\n"), std::string::npos)
      << info.out;

  const ProcessResult s = RunKalvo({"synth", dir_ / "p", "-o", dir_ / "back.wav"});
  ASSERT_EQ(s.status, 0) << s.err;
  const WavContents back = kalvo_test::ReadWav16(dir_ / "back.wav");
  ASSERT_TRUE(back.ok);
  EXPECT_EQ(back.fs, 16000);
  // The waveform ends at the last frame.
  EXPECT_EQ(back.samples.size(), static_cast<size_t>((frames - 1) * 5.0 / 1000.0 * 16000) + 1);
  const WavContents input = kalvo_test::ReadWav16(Speech());
  EXPECT_LT(
      MeanLevelDifference(FrameLevels(input.samples, 16000), FrameLevels(back.samples, 16000)),
      2.0);
  EXPECT_NEAR(MedianF0Ratio(F0Of(Speech()), F0Of(dir_ / "back.wav")), 1.0, 0.02);

  // Transformations apply to synth as to resynth.
  ASSERT_EQ(RunKalvo({"synth", dir_ / "p", "-o", dir_ / "up.wav", "--pitch", "2"}).status, 0);
  EXPECT_NEAR(MedianF0Ratio(F0Of(Speech()), F0Of(dir_ / "up.wav")), 2.0, 0.04);
}

TEST_F(CliRun, CodedParametersAreWrittenAndDecoded) {
  const ProcessResult a = RunKalvo({"analyze", Speech(), "-o", dir_ / "c", "--f0", "dio",
                                    "--coded-envelope", "40", "--coded-aperiodicity"});
  ASSERT_EQ(a.status, 0) << a.err;
  const size_t samples = kalvo_test::ReadWav16(Speech()).samples.size();
  const size_t frames = static_cast<size_t>(1000.0 * samples / 16000 / 5.0) + 1;
  // Forty numbers per frame replace the 513 of a full row; the header keeps its size. At 16 kHz
  // the coded aperiodicity shrinks to a single number per frame.
  EXPECT_EQ(kalvo_test::ReadFileBytes(dir_ / "c.sp").size(), 48u + 8u * frames * 40);
  EXPECT_EQ(kalvo_test::ReadFileBytes(dir_ / "c.ap").size(), 48u + 8u * frames * 1);  // one band
  EXPECT_NE(RunKalvo({"info", dir_ / "c.sp"}).out.find("dimensions: 40 (coded"), std::string::npos);
  EXPECT_NE(RunKalvo({"info", dir_ / "c.ap"}).out.find("dimensions: 1 (coded"), std::string::npos);

  const ProcessResult s = RunKalvo({"synth", dir_ / "c", "-o", dir_ / "coded.wav"});
  ASSERT_EQ(s.status, 0) << s.err;
  const WavContents input = kalvo_test::ReadWav16(Speech());
  const WavContents coded = kalvo_test::ReadWav16(dir_ / "coded.wav");
  ASSERT_TRUE(coded.ok);
  // The limits are wider than for uncoded parameters, as coding smooths away some detail of the
  // spectrum.
  EXPECT_LT(
      MeanLevelDifference(FrameLevels(input.samples, 16000), FrameLevels(coded.samples, 16000)),
      3.0);
  EXPECT_LT(MeanLevelDifference(BandLevels(input.samples, 16000), BandLevels(coded.samples, 16000)),
            4.0);
  EXPECT_NEAR(MedianF0Ratio(F0Of(Speech()), F0Of(dir_ / "coded.wav")), 1.0, 0.02);

  // Without bands to code (below 12 kHz) the aperiodicity is stored in full.
  const std::string low = dir_ / "low.wav";
  kalvo_test::WriteWav16(low, Voice(150.0, 0.5, 8000), 8000);
  const ProcessResult l = RunKalvo({"analyze", low, "-o", dir_ / "low", "--coded-aperiodicity"});
  ASSERT_EQ(l.status, 0) << l.err;
  // The option cannot be honoured here, yet the run succeeds: the user is told on standard error,
  // and the result must still be a file that synth accepts.
  EXPECT_NE(l.err.find("stored in full"), std::string::npos) << l.err;
  EXPECT_NE(RunKalvo({"info", dir_ / "low.ap"}).out.find("(full rows"), std::string::npos);
  EXPECT_EQ(RunKalvo({"synth", dir_ / "low", "-o", dir_ / "low_back.wav"}).status, 0);
}

TEST_F(CliRun, F0PrintsTheContourInThreeFormats) {
  const ProcessResult text = RunKalvo({"f0", voice_});
  const ProcessResult csv = RunKalvo({"f0", voice_, "--format", "csv"});
  const ProcessResult json = RunKalvo({"f0", voice_, "--format=json"});
  ASSERT_EQ(text.status, 0) << text.err;
  ASSERT_EQ(csv.status, 0);
  ASSERT_EQ(json.status, 0);
  EXPECT_EQ(text.err, "");
  const std::vector<Frame> frames = ParseF0Csv(csv.out);
  EXPECT_EQ(frames.size(), static_cast<size_t>(1000.0 * 16000 / 16000 / 5.0) + 1);
  // Frame times, and the F0 of the generated voice where it is voiced.
  int voiced = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_NEAR(frames[i].time, i * 0.005, 1e-9);
    EXPECT_EQ(frames[i].voiced, frames[i].f0 > 0.0);
    if (!frames[i].voiced) continue;
    ++voiced;
    const double truth = 150.0 * (1.0 + 0.04 * std::sin(2.0 * M_PI * 1.5 * frames[i].time));
    // Frames in the first and last 50 ms are not held to the true F0, though they still count as
    // voiced below.
    if (frames[i].time > 0.05 && frames[i].time < 0.95) {
      EXPECT_NEAR(frames[i].f0 / truth, 1.0, 0.02) << frames[i].time;
    }
  }
  // For 201 frames the limit is 160, so at least 161 must be voiced. Without it, a contour with no
  // voiced frames would pass the loop above unchecked.
  EXPECT_GT(voiced, static_cast<int>(frames.size() * 8 / 10));
  // The same numbers in every format.
  std::string from_text = text.out;
  // Text rows have the fields of the CSV rows with spaces for commas and no header line, so
  // dropping the header and swapping the separator must give identical output, digit for digit.
  std::string from_csv = csv.out.substr(csv.out.find('\n') + 1);
  std::replace(from_csv.begin(), from_csv.end(), ',', ' ');
  EXPECT_EQ(from_text, from_csv);
  // Searching backwards from position 0 can only match at the very start, so this tests for a
  // prefix.
  EXPECT_EQ(
      json.out.rfind(
          "{\"fs\": 16000, \"frame_period\": 5, \"estimator\": \"harvest\", \"frames\": [\n", 0),
      0u)
      << json.out.substr(0, 100);
  size_t objects = 0;
  for (size_t at = json.out.find("{\"time\": "); at != std::string::npos;
       at = json.out.find("{\"time\": ", at + 1))
    ++objects;
  EXPECT_EQ(objects, frames.size());
  EXPECT_NE(json.out.find("\"voiced\": true}"), std::string::npos);
  EXPECT_EQ(json.out.substr(json.out.size() - 3), "]}\n");

  // Dio finds the same F0.
  const std::vector<Frame> dio =
      ParseF0Csv(RunKalvo({"f0", voice_, "--f0", "dio", "--format", "csv"}).out);
  EXPECT_NEAR(MedianF0Ratio(frames, dio), 1.0, 0.01);
}

TEST_F(CliRun, EdgeInputs) {
  struct Row {
    const char *name;
    std::vector<double> x;
    int fs;
  };
  // 81 samples: one frame period of 80 and one more, which makes two frames on the 5 ms grid.
  std::vector<double> one_frame_over(16000 * 5 / 1000 + 1);
  for (size_t n = 0; n < one_frame_over.size(); ++n) one_frame_over[n] = 0.3 * std::sin(0.1 * n);
  const Row rows[] = {
      {"silence", std::vector<double>(8000, 0.0), 16000},
      {"two frames", one_frame_over, 16000},
      {"8 kHz", Voice(120.0, 0.5, 8000), 8000},
      {"44.1 kHz", Voice(200.0, 0.5, 44100), 44100},
      {"full scale", std::vector<double>(4000, 1.0), 16000},
  };
  for (const Row &row : rows) {
    const std::string input = dir_ / "edge.wav";
    kalvo_test::WriteWav16(input, row.x, row.fs);
    const std::string output = dir_ / "edge_out.wav";
    // A buffer of 4096 samples is longer than some of these signals, so the streaming path must
    // also cut its last, partly filled buffer to the right length.
    for (const std::vector<std::string> &extra :
         {std::vector<std::string>{},
          std::vector<std::string>{"--streaming", "--buffer", "4096"}}) {
      std::vector<std::string> args = {"resynth", input, output};
      args.insert(args.end(), extra.begin(), extra.end());
      const ProcessResult r = RunKalvo(args);
      // EXPECT is used so that one failing signal does not hide the results of the others.
      EXPECT_EQ(r.status, 0) << row.name << ": " << r.err;
      const WavContents w = kalvo_test::ReadWav16(output);
      EXPECT_TRUE(w.ok) << row.name;
      EXPECT_EQ(w.samples.size(), row.x.size()) << row.name;
      EXPECT_EQ(w.fs, row.fs) << row.name;
    }
    const ProcessResult f0 = RunKalvo({"f0", input});
    EXPECT_EQ(f0.status, 0) << row.name << ": " << f0.err;
  }
}

// Scales the F0 column of what `kalvo f0` printed, in any of its formats.
std::string ScaleF0Column(const std::string &text, const std::string &format, double ratio) {
  // Works line by line and copies what does not parse as a frame, so the CSV header and the
  // opening and closing lines of the JSON survive. Unvoiced frames stay unvoiced, as zero times
  // the ratio is zero.
  std::istringstream in(text);
  std::ostringstream out;
  std::string line;
  while (std::getline(in, line)) {
    double time = 0.0, f0 = 0.0;
    int voiced = 0;
    char flag[8] = "";
    if (format == "csv" && std::sscanf(line.c_str(), "%lf,%lf,%d", &time, &f0, &voiced) == 3) {
      // The three formats are written with the same number of decimals. The edited files therefore
      // carry equal values, which the byte comparison of the resulting waveforms depends on.
      out << Format("%.5f,%.3f,%d\n", time, f0 * ratio, voiced);
    } else if (format == "text" &&
               std::sscanf(line.c_str(), "%lf %lf %d", &time, &f0, &voiced) == 3) {
      out << Format("%.5f %.3f %d\n", time, f0 * ratio, voiced);
    } else if (format == "json" && std::sscanf(line.c_str(),
                                               " {\"time\": %lf, \"f0\": %lf, "
                                               "\"voiced\": %7[a-z]",
                                               &time, &f0, flag) == 3) {
      // The last JSON frame has no comma after it, and adding one would make the file invalid. The
      // scan above stops before the comma, so it has to be looked up in the line itself.
      const bool comma = line.back() == ',';
      out << Format("  {\"time\": %.5f, \"f0\": %.3f, \"voiced\": %s}%s\n", time, f0 * ratio, flag,
                    comma ? "," : "");
    } else {
      out << line << "\n";
    }
  }
  return out.str();
}

TEST_F(CliRun, AnEditedF0ContourDrivesTheSynthesis) {
  // The contour kalvo f0 prints, an octave up, in each of its formats: the
  // same values, so the same waveform, with twice the F0.
  std::vector<std::string> outputs;
  for (const std::string format : {"csv", "json", "text"}) {
    const ProcessResult f0 = RunKalvo({"f0", voice_, "--format", format});
    ASSERT_EQ(f0.status, 0) << f0.err;
    const std::string edited = dir_ / ("edited." + format);
    kalvo_test::WriteFileBytes(edited, ScaleF0Column(f0.out, format, 2.0));
    const std::string output = dir_ / ("up-" + format + ".wav");
    const ProcessResult r = RunKalvo({"resynth", voice_, output, "--f0-file", edited});
    ASSERT_EQ(r.status, 0) << format << ": " << r.err;
    outputs.push_back(kalvo_test::ReadFileBytes(output));
    // The first round compares the output with itself; the later ones compare it with the CSV
    // result.
    EXPECT_EQ(outputs.back(), outputs.front()) << format;
  }
  EXPECT_NEAR(MedianF0Ratio(F0Of(voice_), F0Of(dir_ / "up-csv.wav")), 2.0, 0.04);

  // The binary F0 file of a prefix gives exactly the synthesis without it.
  ASSERT_EQ(RunKalvo({"analyze", voice_, "-o", dir_ / "p"}).status, 0);
  ASSERT_EQ(RunKalvo({"synth", dir_ / "p", "-o", dir_ / "plain.wav"}).status, 0);
  // For synth, --f0 names a contour file, while for resynth, analyze and f0 it names the
  // estimator. That is why resynth takes its contour through --f0-file above.
  ASSERT_EQ(RunKalvo({"synth", dir_ / "p", "--f0", dir_ / "p.f0", "-o", dir_ / "same.wav"}).status,
            0);
  EXPECT_EQ(kalvo_test::ReadFileBytes(dir_ / "same.wav"),
            kalvo_test::ReadFileBytes(dir_ / "plain.wav"));

  // A contour on another frame grid (10 ms for parameters on 5 ms) is taken
  // onto the parameters' frames.
  const ProcessResult coarse = RunKalvo({"f0", voice_, "--frame-period", "10", "--format", "csv"});
  ASSERT_EQ(coarse.status, 0) << coarse.err;
  kalvo_test::WriteFileBytes(dir_ / "coarse.csv", coarse.out);
  const ProcessResult r =
      RunKalvo({"synth", dir_ / "p", "--f0", dir_ / "coarse.csv", "-o", dir_ / "coarse.wav"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NEAR(MedianF0Ratio(F0Of(dir_ / "plain.wav"), F0Of(dir_ / "coarse.wav")), 1.0, 0.02);
}

TEST_F(CliRun, AnExistingOutputIsReplacedWithUsualPermissions) {
  const std::string output = dir_ / "out.wav";
  kalvo_test::WriteFileBytes(output, "old contents");
  // The old file gets unusual permissions so that the check below can tell a newly created file,
  // 0666 less the mask 022 giving 0644, from one that kept its mode.
  ASSERT_EQ(chmod(output.c_str(), 0600), 0);
  const mode_t mask = umask(022);
  const ProcessResult r = RunKalvo({"resynth", voice_, output});
  // The mask belongs to the whole test process and is inherited by the tool. It is put back before
  // the first ASSERT that could leave the test early.
  umask(mask);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(kalvo_test::ReadWav16(output).ok);
  struct stat info;
  ASSERT_EQ(stat(output.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  // The exact listing also shows that no temporary file was left beside the output.
  EXPECT_EQ(kalvo_test::ListDir(dir_.path()), (std::vector<std::string>{"out.wav", "voice.wav"}));
}

#if KALVO_CLI_TEST_WITH_SNDFILE
// The output format follows the extension and --bits; every lossless format
// holds the synthesized waveform to its own precision.
TEST_F(CliRun, OutputFormatFollowsTheExtension) {
  const std::string reference_path = dir_ / "reference.wav";
  // Float output is the reference because it carries the finest samples a WAV file gets here, so
  // the differences below come from the rounding of the format under test.
  ASSERT_EQ(RunKalvo({"resynth", voice_, reference_path, "--bits", "float"}).status, 0);
  const std::vector<double> reference = ReadWithSndfile(reference_path, nullptr);
  ASSERT_FALSE(reference.empty());
  struct Row {
    const char *name;
    const char *bits;  // nullptr: the default
    int format;
    // Largest difference from the float output: the format's rounding (the
    // library's 16-bit writer truncates at a scale of 32767: up to 2 steps;
    // 32-bit PCM is finer than the float reference itself); < 0: lossy.
    double tolerance;
  };
  const double lsb16 = 1.0 / 32768, lsb24 = 1.0 / 8388608, lsb32 = 1.0 / 2147483648.0;
  const Row rows[] = {
      {"a.flac", nullptr, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1.5 * lsb16},
      {"b.flac", "24", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 1.5 * lsb24},
      {"c.aiff", "32", SF_FORMAT_AIFF | SF_FORMAT_PCM_32, 1.5 * lsb32 + 6e-8},
      {"d.AIF", "float", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, 1e-7},
      {"e.wav", "24", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1.5 * lsb24},
      {"f.wav", nullptr, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2.0 * lsb16},
      {"no-extension", nullptr, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2.0 * lsb16},
      {"g.ogg", nullptr, SF_FORMAT_OGG | SF_FORMAT_VORBIS, -1.0},
  };
  for (const Row &row : rows) {
    std::vector<std::string> args = {"resynth", voice_, dir_ / row.name, "-q"};
    if (row.bits != nullptr) args.insert(args.end(), {"--bits", row.bits});
    const ProcessResult r = RunKalvo(args);
    ASSERT_EQ(r.status, 0) << row.name << ": " << r.err;
    SF_INFO info = {};
    const std::vector<double> y = ReadWithSndfile(dir_ / row.name, &info);
    EXPECT_EQ(info.format, row.format) << row.name;
    EXPECT_EQ(info.channels, 1) << row.name;
    EXPECT_EQ(info.samplerate, 16000) << row.name;
    // This must stop the test on a mismatch, because the loop below indexes the reference with the
    // length of y.
    ASSERT_EQ(y.size(), reference.size()) << row.name;
    if (row.tolerance > 0) {
      double worst = 0.0;
      for (size_t i = 0; i < y.size(); ++i) worst = std::max(worst, std::fabs(y[i] - reference[i]));
      EXPECT_LE(worst, row.tolerance) << row.name;
    } else {
      EXPECT_NEAR(RmsDb(y), RmsDb(reference), 1.0) << row.name;
    }
  }
  // 16-bit WAV is the library's own writer, whatever the name.
  EXPECT_EQ(kalvo_test::ReadFileBytes(dir_ / "f.wav"),
            kalvo_test::ReadFileBytes(dir_ / "no-extension"));
}

TEST_F(CliRun, OtherFormatsGiveTheSameContour) {
  const WavContents mono = kalvo_test::ReadWav16(voice_);
  struct Row {
    const char *name;
    int format;
    int channels;
    const char *note;
  };
  const Row rows[] = {
      {"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, nullptr},
      {"stereo.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, "2 channels mixed down to mono"},
      {"voice.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, nullptr},
  };
  const std::vector<Frame> reference = F0Of(voice_);
  for (const Row &row : rows) {
    const std::string path = dir_ / row.name;
    SF_INFO info = {};
    // When writing, libsndfile takes the rate, channels and format from this structure, so they
    // have to be set before the file is opened.
    info.samplerate = 16000;
    info.channels = row.channels;
    info.format = row.format;
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << row.name;
    std::vector<double> frames;
    // Samples are interleaved, and both stereo channels get the same value, so a mix-down by
    // averaging returns the original voice and its contour can be compared closely.
    for (double v : mono.samples)
      for (int c = 0; c < row.channels; ++c) frames.push_back(v);
    // The count is in frames, not single values: the stereo buffer holds twice as many numbers as
    // the count says.
    sf_writef_double(file, frames.data(), static_cast<sf_count_t>(mono.samples.size()));
    // Closing completes the header and writes out what is buffered, so it must come before the
    // tool reads the file.
    sf_close(file);
    const ProcessResult r = RunKalvo({"f0", path, "--format", "csv"});
    ASSERT_EQ(r.status, 0) << row.name << ": " << r.err;
    if (row.note != nullptr) {
      EXPECT_NE(r.err.find(row.note), std::string::npos) << row.name << ": " << r.err;
    } else {
      EXPECT_EQ(r.err, "") << row.name;
    }
    EXPECT_NEAR(MedianF0Ratio(reference, ParseF0Csv(r.out)), 1.0, 1e-3) << row.name;
    EXPECT_EQ(RunKalvo({"resynth", path, dir_ / "from_other.wav"}).status, 0) << row.name;
  }
}
#endif

}  // namespace
