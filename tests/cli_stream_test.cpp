// The kalvo tool streams its parameters a block of frames at a time; every
// file it writes is byte for byte what the library makes of the whole
// matrices: analyze's three files, resynth's and synth's WAV files with the
// transformations (speaking rate, pitch, formants), offline and through the
// streaming synthesizer, on inputs shorter than a block, ending on a block
// boundary and longer, and on any number of threads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <string>
#include <vector>

// The tool's transformations on whole matrices (white box: the tool is not a
// library), as the reference of its streamed ones.
#include "../apps/kalvo/cli.cpp"
#include "../apps/kalvo/f0file.cpp"
#include "../apps/kalvo/inputs.cpp"
#include "../apps/kalvo/outputs.cpp"
#include "../apps/kalvo/parameters.cpp"
#include "../apps/kalvo/transform.cpp"
#include "cli_runner.h"
#include "test_support.h"

#if KALVO_CLI_TEST_WITH_SNDFILE
#include <sndfile.h>
#endif

namespace {

using kalvo_cli::Matrix;
using kalvo_cli::Parameters;
using kalvo_test::ProcessResult;
using kalvo_test::ScratchDir;

using kalvo_test::RunKalvo;

// The whole-matrix analysis of a recording: Harvest with the tool's
// defaults, CheapTrick and D4C.
struct Analysis {
  // The samples the analysis ran on, after any cut. Their number is the source length the resynth
  // references are built for.
  std::vector<double> x;
  int fs = 0;
  Parameters p;
};

// Reads a mono recording and fills an Analysis the way the tool would: F0 first, then the
// envelope, then the aperiodicity, since each later step takes the F0 and its frame times.
// keep_samples of 0 keeps the whole recording; a positive value sets the length, so it should not
// exceed the recording or resize() would append zeros.
Analysis Analyse(const std::string &path, int keep_samples = 0) {
  Analysis a;
  const int length = GetAudioLength(path.c_str());
  // The length is clamped to 0 because a zero or negative result for an unreadable file must not
  // turn into a huge vector size.
  std::vector<double> x(length > 0 ? length : 0);
  int bits = 0;
  wavread(path.c_str(), &a.fs, &bits, x.data());
  if (keep_samples > 0) x.resize(static_cast<size_t>(keep_samples));
  a.x = x;
  HarvestOption harvest;
  InitializeHarvestOption(&harvest);
  // Counted after the cut, so the frames match the shortened signal. f0, times and both matrices
  // share this one count.
  const int frames = GetSamplesForHarvest(a.fs, static_cast<int>(x.size()), 5.0);
  std::vector<double> times(frames);
  a.p.fs = a.fs;
  a.p.frame_period = 5.0;
  a.p.f0.assign(frames, 0.0);
  Harvest(x.data(), static_cast<int>(x.size()), a.fs, &harvest, times.data(), a.p.f0.data());
  // Unvoiced frames must be exactly 0.0. The negated comparison also catches NaN, for which v >
  // 0.0 is false, and the second test catches infinity.
  for (double &v : a.p.f0)
    if (!(v > 0.0) || !std::isfinite(v)) v = 0.0;
  CheapTrickOption cheaptrick;
  InitializeCheapTrickOption(a.fs, &cheaptrick);
  // Taken from the CheapTrick options before the matrices are made, because it sets their width:
  // an FFT size of 1024 gives rows of 513 bins. D4C has to be given the same size.
  a.p.fft_size = cheaptrick.fft_size;
  a.p.spectrogram = Matrix(frames, a.p.fft_size / 2 + 1);
  a.p.aperiodicity = Matrix(frames, a.p.fft_size / 2 + 1);
  CheapTrick(x.data(), static_cast<int>(x.size()), a.fs, times.data(), a.p.f0.data(), frames,
             &cheaptrick, a.p.spectrogram.pointers());
  D4COption d4c;
  InitializeD4COption(&d4c);
  D4C(x.data(), static_cast<int>(x.size()), a.fs, times.data(), a.p.f0.data(), frames, a.p.fft_size,
      &d4c, a.p.aperiodicity.pointers());
  return a;
}

// One set of transformations, used twice: RenderArguments turns it into options for the tool and
// ReferenceWav applies it to the whole matrices. The defaults mean no change, and both functions
// skip a field that still holds its default.
struct Render {
  double speed = 1.0, semitones = 0.0, formant = 1.0;
  bool streaming = false;
  int buffer = 512;
  // The frequency ratio of the shift: 12 semitones give 2.0, 4 give about 1.26 and -3.5 about
  // 0.82.
  double pitch() const { return std::exp2(semitones / 12.0); }
};

// The streaming synthesizer fed one frame per block with copies of the last
// frame after the end, buffers collected until the output is complete.
std::vector<double> StreamingSynthesis(const Parameters &p, long long y_length, int buffer_size) {
  const int frames = p.frames();
  // At 16 kHz and 5 ms this is 80. The lower bound of 1 keeps the division below defined when a
  // frame is shorter than one sample.
  const int samples_per_frame = std::max(1, static_cast<int>(p.fs * p.frame_period / 1000.0));
  // Frames spanned by one output buffer plus one FFT length, rounded up by one. With a buffer of
  // 256, an FFT size of 1024 and 80 samples per frame it is 1280 / 80 + 1 = 17, which gives 42
  // slots and 21 frames of padding.
  const int span = (buffer_size + p.fft_size) / samples_per_frame + 1;
  const int slots = 2 * span + 8;
  const int padding = span + 4;
  std::vector<double> f0(p.f0);
  // The last F0 value is repeated through the padding, so the contour must hold at least one
  // frame.
  f0.resize(frames + padding, f0.back());
  // Local copies give the mutable row pointers that sp and ap need while p stays const. They have
  // to live as long as the synthesizer is being fed.
  Matrix spectrogram = p.spectrogram, aperiodicity = p.aperiodicity;
  std::vector<double *> sp(frames + padding), ap(frames + padding);
  for (int i = 0; i < frames + padding; ++i) {
    // Padding entries point at the last real row again, so no extra rows are stored.
    sp[i] = spectrogram[std::min(i, frames - 1)];
    ap[i] = aperiodicity[std::min(i, frames - 1)];
  }
  KalvoSynthesizer s;
  InitializeSynthesizer(p.fs, p.frame_period, p.fft_size, buffer_size, slots, &s);
  // Puts the noise generator back to its starting state, so the samples do not depend on what this
  // process synthesized before.
  randn_reseed();
  std::vector<double> y;
  // Collects finished buffers until the synthesizer has none ready or the output is long enough.
  // Whole buffers are appended, so y can run past y_length by up to buffer_size - 1 samples.
  auto drain = [&] {
    while (static_cast<long long>(y.size()) < y_length && Synthesis2(&s) == 1)
      y.insert(y.end(), s.output_buffer, s.output_buffer + buffer_size);
  };
  for (int i = 0; i < frames + padding && static_cast<long long>(y.size()) < y_length; ++i) {
    // A return of 0 means the frame was not taken. Draining makes room, then the same frame is
    // offered again.
    while (AddParameters(&f0[i], 1, &sp[i], &ap[i], &s) == 0) {
      const size_t before = y.size();
      drain();
      // Leaves the retry loop when draining gave nothing and the synthesizer is locked, as
      // offering the frame again would then spin forever, or when the output is already complete.
      if ((y.size() == before && IsLocked(&s) == 1) || static_cast<long long>(y.size()) >= y_length)
        break;
    }
    drain();
  }
  DestroySynthesizer(&s);
  // Cuts off what the last buffer added beyond the requested length.
  y.resize(static_cast<size_t>(y_length));
  return y;
}

// The audio file of the transformed whole streams of `source_samples`
// samples, synthesized in one call (or by the streaming synthesizer): 16-bit
// WAV by the library's writer, or FLAC of 24 bits written at once through
// libsndfile.
std::string ReferenceWav(const Parameters &in, long long source_samples, const Render &r,
                         const std::string &path, bool flac = false) {
  // A working copy: the steps below edit the streams in place, while the caller uses the same
  // analysis for its other cases.
  Parameters p = in;
  long long y_length = source_samples;
  if (r.speed != 1.0) {
    // Speed divides the length: 19200 samples at 1.5 become 12800, and at 0.7 they become 27429
    // after rounding. At least one sample is kept.
    y_length = std::max(1LL, std::llround(static_cast<double>(source_samples) / r.speed));
    const int frames = std::max(2, kalvo_cli::FramesForSamples(p.fs, y_length, p.frame_period));
    p = kalvo_cli::ChangeSpeed(in, r.speed, frames);
  }
  // Pitch and formants are changed after the speed, on the frames that will really be synthesized.
  // Keep this order, as the result is compared byte for byte.
  if (r.semitones != 0.0) kalvo_cli::ScalePitch(&p.f0, r.pitch());
  if (r.formant != 1.0) kalvo_cli::WarpFormants(&p.spectrogram, r.formant);
  // Comes after the pitch scaling so that it judges the final F0 values, and runs even when no
  // transformation is asked for.
  kalvo_cli::UnvoiceBelowLowestF0(&p);
  std::vector<double> y;
  if (r.streaming) {
    y = StreamingSynthesis(p, y_length, r.buffer);
  } else {
    y.assign(static_cast<size_t>(y_length), 0.0);
    Synthesis(p.f0.data(), p.frames(), p.spectrogram.const_pointers(),
              p.aperiodicity.const_pointers(), p.fft_size, p.frame_period, p.fs,
              static_cast<int>(y_length), y.data());
  }
  // Without libsndfile the FLAC branch writes nothing, so callers pass flac only under the same
  // macro.
  if (!flac) {
    wavwrite(y.data(), static_cast<int>(y.size()), p.fs, 16, path.c_str());
  } else {
#if KALVO_CLI_TEST_WITH_SNDFILE
    SF_INFO info = {};
    info.samplerate = p.fs;
    info.channels = 1;
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_24;
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    // Makes libsndfile clip samples beyond full scale when it converts doubles to integers,
    // instead of letting them wrap around.
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    sf_writef_double(file, y.data(), static_cast<sf_count_t>(y.size()));
    // The file must be closed before it is read back below, because closing is what completes it.
    sf_close(file);
#endif
  }
  return kalvo_test::ReadFileBytes(path);
}

// Builds the tool's options for a Render. std::to_string writes six decimals, so 0.7 becomes
// "0.700000" and reads back as the same double. A value with more decimals would reach the tool
// rounded while the reference used it in full.
std::vector<std::string> RenderArguments(const Render &r) {
  std::vector<std::string> args;
  if (r.speed != 1.0) args.insert(args.end(), {"--speed", std::to_string(r.speed)});
  if (r.semitones != 0.0) args.insert(args.end(), {"--semitones", std::to_string(r.semitones)});
  if (r.formant != 1.0) args.insert(args.end(), {"--formant", std::to_string(r.formant)});
  // The buffer size goes along only with --streaming, since the tool refuses --buffer without it.
  if (r.streaming) args.insert(args.end(), {"--streaming", "--buffer", std::to_string(r.buffer)});
  return args;
}

// Inputs: the bundled recording (827 frames, two blocks), its first 1.2 s
// (fewer frames than a block) and its first 511 frame periods (512 frames,
// one block exactly).
struct Input {
  const char *name;
  int samples;  // 0: all
};
// At 16 kHz a 5 ms frame is 80 samples: 19200 samples are 240 periods and 40880 are 511, one less
// than the 512 frames of a block. The order matters, as the tests use the index here for analyses_
// and paths_ too.
const Input kInputs[] = {{"whole", 0}, {"shorter than a block", 19200}, {"one block", 40880}};

// Analyses the inputs once for the whole suite, since the analysis is slow and the tests just read
// the results.
class CliStream : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir;
    for (const Input &in : kInputs) {
      // The sample count names the file, giving 0.wav, 19200.wav and 40880.wav, so the counts in
      // kInputs must differ.
      const std::string path = dir_->path() + "/" + std::to_string(in.samples) + ".wav";
      // This first analysis is needed for its samples, cut to length. Its parameters are dropped,
      // because writing 16-bit samples rounds the signal slightly.
      Analysis a =
          Analyse(kalvo_test::ProjectPath("examples/arctic_jmk_a0001_16k.wav"), in.samples);
      kalvo_test::WriteWav16(path, a.x, a.fs);
      // The tool reads the 16-bit file: analyse what it reads.
      analyses_.push_back(Analyse(path));
      paths_.push_back(path);
    }
  }
  // The vectors are emptied because the suite can be set up again in one process, as with
  // --gtest_repeat, and would otherwise append to old entries.
  static void TearDownTestSuite() {
    analyses_.clear();
    paths_.clear();
    delete dir_;
    dir_ = nullptr;
  }
  static ScratchDir *dir_;
  // Entry k here, in paths_ and in kInputs belongs to the same input.
  static std::vector<Analysis> analyses_;
  static std::vector<std::string> paths_;
};

ScratchDir *CliStream::dir_ = nullptr;
std::vector<Analysis> CliStream::analyses_;
std::vector<std::string> CliStream::paths_;

TEST_F(CliStream, AnalyzeWritesTheFilesOfTheWholeMatrices) {
  // How analyze is asked to store the matrices. An envelope_dimensions of 0 means full rows, and
  // threads is text because it goes straight onto the command line.
  struct Coding {
    const char *name;
    int envelope_dimensions;
    bool bands;
    const char *threads;
  };
  const Coding codings[] = {
      {"full rows", 0, false, "1"}, {"coded", 40, true, "3"}, {"coded envelope", 24, false, "8"}};
  ScratchDir dir;
  for (size_t k = 0; k < analyses_.size(); ++k) {
    const Parameters &p = analyses_[k].p;
    for (const Coding &c : codings) {
      SCOPED_TRACE(std::string(kInputs[k].name) + ", " + c.name);
      std::vector<std::string> args = {"analyze",   paths_[k],   "-o",
                                       dir / "out", "--threads", c.threads};
      if (c.envelope_dimensions > 0)
        args.insert(args.end(), {"--coded-envelope", std::to_string(c.envelope_dimensions)});
      if (c.bands) args.push_back("--coded-aperiodicity");
      const ProcessResult r = RunKalvo(args);
      ASSERT_EQ(r.status, 0) << r.err;

      std::vector<double> times(p.f0.size());
      // Frame times in seconds at the 5 ms period: frame 3 lies at 0.015.
      for (size_t i = 0; i < times.size(); ++i) times[i] = i * 0.005;
      WriteF0((dir / "ref.f0").c_str(), p.frames(), 5.0, times.data(), p.f0.data(), 0);
      const int bins = p.fft_size / 2 + 1;
      Matrix envelope = p.spectrogram;
      // A coded envelope has one column per coefficient instead of fft_size / 2 + 1, so the matrix
      // is replaced before the library fills it. Full rows are written as analysed, with 0 as
      // their dimension count.
      if (c.envelope_dimensions > 0) {
        envelope = Matrix(p.frames(), c.envelope_dimensions);
        CodeSpectralEnvelope(p.spectrogram.const_pointers(), p.frames(), p.fs, p.fft_size,
                             c.envelope_dimensions, envelope.pointers());
      }
      WriteSpectralEnvelope((dir / "ref.sp").c_str(), p.fs, p.frames(), 5.0, p.fft_size,
                            c.envelope_dimensions, envelope.const_pointers());
      // 0 again stands for full rows; otherwise the sampling rate decides the number of bands.
      const int bands = c.bands ? GetNumberOfAperiodicities(p.fs) : 0;
      Matrix aperiodicity = p.aperiodicity;
      if (bands > 0) {
        aperiodicity = Matrix(p.frames(), bands);
        CodeAperiodicity(p.aperiodicity.const_pointers(), p.frames(), p.fs, p.fft_size,
                         aperiodicity.pointers());
      }
      WriteAperiodicity((dir / "ref.ap").c_str(), p.fs, p.frames(), 5.0, p.fft_size, bands,
                        aperiodicity.const_pointers());
      for (const char *e : {".f0", ".sp", ".ap"}) {
        const std::string got = kalvo_test::ReadFileBytes(dir / (std::string("out") + e));
        // Guards the comparison below, which two empty files would pass.
        EXPECT_GT(got.size(), static_cast<size_t>(bins)) << e;
        // Compared as a bool so that a failure does not print whole binary files.
        EXPECT_TRUE(got == kalvo_test::ReadFileBytes(dir / (std::string("ref") + e))) << e;
      }
    }
  }
}

TEST_F(CliStream, ResynthWritesTheSynthesisOfTheWholeMatrices) {
  // The render values are positional: speed, semitones, formant ratio, streaming, buffer. A 1.0 in
  // second place is therefore a shift of one semitone, a ratio of about 1.06.
  struct Case {
    const char *name;
    Render render;
    const char *threads;
  };
  const Case cases[] = {
      {"plain", {}, "2"},
      {"four semitones up", {1.0, 4.0, 1.0}, "1"},
      {"lower, formants down", {1.0, -3.5, 0.9}, "8"},
      {"faster", {1.5, 1.0, 1.0}, "3"},
      {"slower, formants up", {0.7, 1.0, 1.2}, "5"},
      {"much faster", {10.0, 1.0, 1.0}, "2"},
      {"streaming", {1.0, 1.0, 1.0, true, 256}, "4"},
      {"streaming, faster", {1.5, 1.0, 1.0, true, 100}, "1"},
  };
  ScratchDir dir;
  for (size_t k = 0; k < analyses_.size(); ++k) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(kInputs[k].name) + ", " + c.name);
      // The output path must stay at index 2, where the FLAC run below replaces it.
      std::vector<std::string> args = {"resynth", paths_[k], dir / "out.wav", "--threads",
                                       c.threads};
      const std::vector<std::string> render = RenderArguments(c.render);
      args.insert(args.end(), render.begin(), render.end());
      const ProcessResult r = RunKalvo(args);
      ASSERT_EQ(r.status, 0) << r.err;
      const std::string expected = ReferenceWav(
          analyses_[k].p, static_cast<long long>(analyses_[k].x.size()), c.render, dir / "ref.wav");
      const std::string got = kalvo_test::ReadFileBytes(dir / "out.wav");
      // A plain PCM WAV header takes 44 bytes, so a larger file holds samples.
      EXPECT_GT(got.size(), 44u);
      EXPECT_TRUE(got == expected) << got.size() << " vs " << expected.size() << " bytes";
#if KALVO_CLI_TEST_WITH_SNDFILE
      // Through libsndfile, block by block: the bytes of one whole write.
      args[2] = dir / "out.flac";
      // Has to agree with the 24-bit format that ReferenceWav sets for FLAC.
      args.insert(args.end(), {"--bits", "24"});
      ASSERT_EQ(RunKalvo(args).status, 0);
      EXPECT_TRUE(kalvo_test::ReadFileBytes(dir / "out.flac") ==
                  ReferenceWav(analyses_[k].p, static_cast<long long>(analyses_[k].x.size()),
                               c.render, dir / "ref.flac", true));
#endif
    }
  }
}

// synth reads the files analyze wrote (full and coded) a block at a time:
// its output is the synthesis of the decoded whole files.
TEST_F(CliStream, SynthWritesTheSynthesisOfTheWholeFiles) {
  ScratchDir dir;
  const Render renders[] = {{}, {0.8, 0.0, 1.0}, {1.0, -5.0, 1.1}, {1.3, 0.0, 1.0, true, 300}};
  for (size_t k = 0; k < analyses_.size(); ++k) {
    for (bool coded : {false, true}) {
      std::vector<std::string> args = {"analyze", paths_[k], "-o", dir / "p"};
      // The 40 coefficients asked for here are also the width of the envelope matrix and the count
      // given to the decoder below.
      if (coded) args.insert(args.end(), {"--coded-envelope", "40", "--coded-aperiodicity"});
      ASSERT_EQ(RunKalvo(args).status, 0);
      // The whole files, read and decoded by the library.
      const Parameters &a = analyses_[k].p;
      // The readers deliver rows alone here, so the rate, FFT size and frame count come from the
      // analysis, and the buffers are sized before reading.
      Parameters p;
      p.fs = a.fs;
      p.frame_period = 5.0;
      p.fft_size = a.fft_size;
      const int frames = a.frames(), bins = a.fft_size / 2 + 1;
      p.f0.resize(frames);
      std::vector<double> times(frames);
      ASSERT_EQ(ReadF0((dir / "p.f0").c_str(), times.data(), p.f0.data()), 1);
      p.spectrogram = Matrix(frames, bins);
      p.aperiodicity = Matrix(frames, bins);
      if (coded) {
        // Coded rows are read into narrow matrices first, then decoded into the full-width ones
        // that the synthesis takes.
        Matrix envelope(frames, 40), bands(frames, GetNumberOfAperiodicities(p.fs));
        ASSERT_EQ(ReadSpectralEnvelope((dir / "p.sp").c_str(), envelope.pointers()), 1);
        ASSERT_EQ(ReadAperiodicity((dir / "p.ap").c_str(), bands.pointers()), 1);
        DecodeSpectralEnvelope(envelope.const_pointers(), frames, p.fs, p.fft_size, 40,
                               p.spectrogram.pointers());
        DecodeAperiodicity(bands.const_pointers(), frames, p.fs, p.fft_size,
                           p.aperiodicity.pointers());
      } else {
        ASSERT_EQ(ReadSpectralEnvelope((dir / "p.sp").c_str(), p.spectrogram.pointers()), 1);
        ASSERT_EQ(ReadAperiodicity((dir / "p.ap").c_str(), p.aperiodicity.pointers()), 1);
      }
      // The sample count is worked out from the frames, not from the recording: 512 frames at 16
      // kHz give 511 * 80 + 1 = 40881, one more than the 40880 samples that were analysed.
      const long long source_samples =
          static_cast<long long>((frames - 1) * 5.0 / 1000.0 * p.fs) + 1;
      for (const Render &r : renders) {
        SCOPED_TRACE(std::string(kInputs[k].name) + (coded ? ", coded" : ", full") + ", speed " +
                     std::to_string(r.speed));
        // The thread count changes with the input, from 1 to 3.
        std::vector<std::string> synth = {"synth",         dir / "p",   "-o",
                                          dir / "out.wav", "--threads", std::to_string(1 + k)};
        const std::vector<std::string> render = RenderArguments(r);
        synth.insert(synth.end(), render.begin(), render.end());
        const ProcessResult result = RunKalvo(synth);
        ASSERT_EQ(result.status, 0) << result.err;
        const std::string expected = ReferenceWav(p, source_samples, r, dir / "ref.wav");
        EXPECT_TRUE(kalvo_test::ReadFileBytes(dir / "out.wav") == expected);
      }
    }
  }
}

// Batch workers write what analyze writes, on one thread each or on the
// number asked for.
TEST_F(CliStream, BatchWritesWhatAnalyzeWrites) {
  ScratchDir dir;
  // The files to compare with, from analyze without a thread option.
  ASSERT_EQ(RunKalvo({"analyze", paths_[0], "-o", dir / "single"}).status, 0);
  const std::string in = dir / "in";
  ASSERT_EQ(mkdir(in.c_str(), 0777), 0);
  // The outputs take the input's stem, so a.wav has to yield a.f0, a.sp and a.ap.
  kalvo_test::WriteFileBytes(in + "/a.wav", kalvo_test::ReadFileBytes(paths_[0]));
  // The empty string leaves the option out. The value also ends the folder name, so the two runs
  // write to out and out3 and cannot pass on each other's files.
  for (const char *threads : {"", "3"}) {
    const std::string out = dir / (std::string("out") + threads);
    std::vector<std::string> args = {"batch", in, out, "-j", "2"};
    if (*threads != '\0') args.insert(args.end(), {"--threads", threads});
    const ProcessResult r = RunKalvo(args);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *e : {".f0", ".sp", ".ap"})
      EXPECT_TRUE(kalvo_test::ReadFileBytes(out + "/a" + e) ==
                  kalvo_test::ReadFileBytes(dir / (std::string("single") + e)))
          << e << " threads '" << threads << "'";
  }
}

// Gives each listed command otherwise complete arguments, so that the thread count is the one
// thing left to refuse.
TEST_F(CliStream, ThreadsOptionIsCheckedOnEveryCommand) {
  ScratchDir dir;
  for (const char *command : {"analyze", "resynth", "synth", "f0", "batch"}) {
    // Zero, a negative number, a word, and a number above the accepted range.
    for (const char *value : {"0", "-2", "x", "257"}) {
      std::vector<std::string> args = {command};
      if (std::string(command) == "analyze") args.insert(args.end(), {paths_[1], "-o", dir / "p"});
      if (std::string(command) == "resynth") args.insert(args.end(), {paths_[1], dir / "o.wav"});
      // This prefix has no files, as the analyze runs above are refused. Status 2 rather than 1
      // thus shows that the option is checked before the inputs are opened.
      if (std::string(command) == "synth")
        args.insert(args.end(), {dir / "p", "-o", dir / "o.wav"});
      if (std::string(command) == "f0") args.push_back(paths_[1]);
      if (std::string(command) == "batch") args.insert(args.end(), {dir.path(), dir / "b"});
      args.insert(args.end(), {"--threads", value});
      const ProcessResult r = RunKalvo(args);
      EXPECT_EQ(r.status, 2) << command << " --threads " << value << ": " << r.err;
      EXPECT_NE(r.err.find("--threads"), std::string::npos) << r.err;
    }
    const ProcessResult help = RunKalvo({command, "--help"});
    EXPECT_NE(help.out.find("--threads N"), std::string::npos) << command;
  }
}

}  // namespace
