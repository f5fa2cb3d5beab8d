// The kalvo command-line tool, driven as a user drives it: usage errors,
// help texts, input checks, refusal to overwrite inputs, unwritable outputs
// and the description of files. The analysis runs are in cli_run_test.cpp,
// the batch runner in cli_batch_test.cpp.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "cli_runner.h"

#if KALVO_CLI_TEST_WITH_SNDFILE
#include <sndfile.h>
#endif

namespace {

using kalvo_test::ProcessResult;
using kalvo_test::RunProcess;
using kalvo_test::ScratchDir;

// The tool under test, at the path the build passes in as a macro.
const std::string kKalvo = KALVO_CLI_PATH;

// Runs the tool and returns its exit status and both output streams. The arguments are taken by
// value because the program path is put in front of them; the second parameter lets CliInput run
// another build of the tool.
ProcessResult Kalvo(std::vector<std::string> args, const std::string &binary = kKalvo) {
  args.insert(args.begin(), binary);
  return RunProcess(args);
}

// The arguments with single spaces between them, for failure messages.
std::string Joined(const std::vector<std::string> &args) {
  std::string text;
  for (const std::string &a : args) text += (text.empty() ? "" : " ") + a;
  return text;
}

// Counts newline characters, so a last line without one is not counted. A count of 1 for an error
// text therefore also demands that it ends its line.
int Lines(const std::string &text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// True when no name in the folder contains the marker of the tool's temporary files. A run that
// fails must clean these up, which the error tests check at their end.
bool NoTemporaryFiles(const std::string &dir) {
  for (const std::string &name : kalvo_test::ListDir(dir))
    if (name.find(".kalvo-tmp-") != std::string::npos) return false;
  return true;
}

// Half a second of a 150 Hz harmonic tone.
std::vector<double> Tone(int fs, double seconds = 0.5) {
  // At 16 kHz the default gives 8000 samples. The five harmonics have amplitudes of 0.1 / h, which
  // add up to less than 0.23, so 16-bit output cannot clip.
  std::vector<double> x(static_cast<size_t>(fs * seconds));
  for (size_t n = 0; n < x.size(); ++n)
    for (int h = 1; h <= 5; ++h) x[n] += 0.1 / h * std::sin(2.0 * M_PI * 150.0 * h * n / fs);
  return x;
}

// The audio files named in these rows need not exist. A missing input ends with status 1, so the
// expected 2 also shows that the command line is judged before files are opened.
TEST(CliUsage, WrongCommandLinesExitWithStatus2AndOneLine) {
  // A command line without the program name, and a part of the message it must produce.
  struct Row {
    std::vector<std::string> args;
    std::string message;
  };
  // The rows cover missing and surplus arguments, unknown options, and values that are absent,
  // malformed, out of range or in conflict. Both the joined form --speed=-1 and the attached form
  // -jfour appear among them.
  const Row rows[] = {
      {{}, "usage: kalvo COMMAND"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"resynth"}, "missing IN.wav and OUT.wav"},
      {{"resynth", "a.wav"}, "missing OUT.wav"},
      {{"resynth", "a.wav", "b.wav", "c.wav"}, "unexpected argument 'c.wav'"},
      {{"resynth", "a.wav", "b.wav", "--bogus"}, "unknown option '--bogus'"},
      {{"resynth", "a.wav", "b.wav", "-x"}, "unknown option '-x'"},
      {{"resynth", "a.wav", "b.wav", "--pitch"}, "--pitch needs a value"},
      {{"resynth", "a.wav", "b.wav", "--pitch", "high"}, "expected a number, got 'high'"},
      {{"resynth", "a.wav", "b.wav", "--pitch", "nan"}, "expected a number"},
      {{"resynth", "a.wav", "b.wav", "--pitch", "0"}, "outside"},
      {{"resynth", "a.wav", "b.wav", "--speed=-1"}, "outside"},
      {{"resynth", "a.wav", "b.wav", "--pitch", "2", "--semitones", "3"}, "exclude each other"},
      {{"resynth", "a.wav", "b.wav", "--f0", "yin"}, "'yin' is not one of harvest, dio"},
      {{"resynth", "a.wav", "b.wav", "--f0-floor", "500", "--f0-ceil", "400"}, "must be below"},
      {{"resynth", "a.wav", "b.wav", "--frame-period", "0"}, "above 0"},
      {{"resynth", "a.wav", "b.wav", "--buffer", "64"}, "--buffer needs --streaming"},
      {{"resynth", "a.wav", "b.wav", "--streaming", "--buffer", "0"}, "outside"},
      {{"resynth", "a.wav", "b.wav", "--streaming=yes"}, "takes no value"},
      {{"analyze", "a.wav"}, "missing -o PREFIX"},
      {{"analyze", "a.wav", "-o", "p", "--coded-envelope", "0"}, "outside"},
      {{"synth", "p"}, "missing -o OUT.wav"},
      {{"f0", "a.wav", "--format", "xml"}, "'xml' is not one of text, csv, json"},
      {{"info"}, "missing FILE"},
      {{"batch", "in"}, "missing OUTDIR"},
      {{"batch", "in", "out", "-j", "0"}, "outside"},
      {{"batch", "in", "out", "-jfour"}, "expected a whole number"},
  };
  for (const Row &row : rows) {
    const ProcessResult r = Kalvo(row.args);
    const std::string name = "kalvo " + Joined(row.args);
    EXPECT_EQ(r.status, 2) << name;
    EXPECT_NE(r.err.find(row.message), std::string::npos) << name << "\nstderr: " << r.err;
    // Called with no arguments the tool prints its usage text, so that row is exempt from the
    // one-line rule.
    if (!row.args.empty()) {
      EXPECT_EQ(Lines(r.err), 1) << name << "\nstderr: " << r.err;
    }
    // Errors belong on stderr; a script reading stdout must get nothing.
    EXPECT_EQ(r.out, "") << name;
  }
}

// Asks for each command's help in three spellings, and expects it on stdout with status 0 and an
// empty stderr.
TEST(CliUsage, EveryCommandHasHelpWithAnExample) {
  for (const char *command : {"resynth", "analyze", "synth", "f0", "info", "batch"}) {
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{command, "--help"}, std::vector<std::string>{command, "-h"},
          std::vector<std::string>{"help", command}}) {
      const ProcessResult r = Kalvo(args);
      EXPECT_EQ(r.status, 0) << Joined(args);
      // rfind with position 0 tests for a prefix: the text must begin with the usage line, not
      // merely contain it.
      EXPECT_EQ(r.out.rfind(std::string("usage: kalvo ") + command, 0), 0u) << r.out;
      const size_t example = r.out.find("example:\n  kalvo ");
      EXPECT_NE(example, std::string::npos) << r.out;
      // The search starts at the example heading, so a mention of the command further up does not
      // count. If the heading is missing, the search starts at npos and fails too.
      EXPECT_NE(r.out.find("  kalvo " + std::string(command) + " ", example), std::string::npos)
          << r.out;
      EXPECT_EQ(r.err, "") << Joined(args);
    }
  }
  // The general help must list the same commands, indented by two spaces. A new command has to be
  // added to both lists in this test.
  const ProcessResult overview = Kalvo({"--help"});
  EXPECT_EQ(overview.status, 0);
  for (const char *command : {"resynth", "analyze", "synth", "f0", "info", "batch"})
    EXPECT_NE(overview.out.find(std::string("  ") + command + " "), std::string::npos) << command;
}

TEST(CliUsage, VersionNamesTheLibraryBuild) {
  const ProcessResult r = Kalvo({"--version"});
  EXPECT_EQ(r.status, 0);
  // "kalvo v1.2.3_abcdef0 (...)"
  unsigned major, minor, patch;
  // Seven hex digits and the terminating zero. The width of 7 in the format keeps sscanf within
  // this array.
  char revision[8] = {0};
  // Set by %n, which sscanf does not include in its result. The four counted items are the three
  // version numbers and the revision.
  int used = 0;
  ASSERT_EQ(std::sscanf(r.out.c_str(), "kalvo v%u.%u.%u_%7[0-9a-f] %n", &major, &minor, &patch,
                        revision, &used),
            4)
      << r.out;
  // The format accepts fewer digits as well, so the full length is checked separately.
  EXPECT_EQ(std::string(revision).size(), 7u) << r.out;
  EXPECT_GT(used, 0) << r.out;
}

// Runs each command that reads a file or folder on a path that does not exist.
TEST(CliErrors, MissingInputsExitWithStatus1) {
  ScratchDir dir;
  const std::string missing = dir / "missing.wav";
  const std::vector<std::vector<std::string>> commands = {
      {"resynth", missing, dir / "out.wav"},
      {"analyze", missing, "-o", dir / "p"},
      {"f0", missing},
      {"info", missing},
      {"synth", dir / "missing", "-o", dir / "out.wav"},
      {"batch", dir / "no-such-folder", dir / "out"},
  };
  for (const auto &args : commands) {
    const ProcessResult r = Kalvo(args);
    EXPECT_EQ(r.status, 1) << Joined(args);
    // Either wording passes, because batch may report its missing folder as not being one.
    EXPECT_TRUE(r.err.find("No such file or directory") != std::string::npos ||
                r.err.find("not a folder") != std::string::npos)
        << Joined(args) << "\n"
        << r.err;
    EXPECT_EQ(Lines(r.err), 1) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // The scratch folder must still be empty: no output file and no output folder may be made for a
  // missing input.
  EXPECT_EQ(kalvo_test::ListDir(dir.path()), std::vector<std::string>{});
}

// Refusing by comparing path text would not be enough: the rows reach the same file through
// another spelling, a hard link and a symbolic link.
TEST(CliErrors, AnOutputThatIsAnInputIsRefused) {
  ScratchDir dir;
  const std::string input = dir / "in.wav";
  kalvo_test::WriteWav16(input, Tone(16000), 16000);
  // Kept to prove at the end that the input's bytes survived the runs.
  const std::string original = kalvo_test::ReadFileBytes(input);
  ASSERT_EQ(link(input.c_str(), (dir / "hard.wav").c_str()), 0);
  // The link target is relative, so it is resolved from the folder that holds the link.
  ASSERT_EQ(symlink("in.wav", (dir / "soft.wav").c_str()), 0);
  // An empty file is enough here, since the refusal has to come before the contents are looked at.
  kalvo_test::WriteFileBytes(dir / "p.f0", "");
  const std::vector<std::vector<std::string>> commands = {
      {"resynth", input, input},
      {"resynth", input, dir.path() + "/./in.wav"},
      {"resynth", input, dir / "hard.wav"},
      {"resynth", input, dir / "soft.wav"},
      {"analyze", input, "-o", dir / "in"},  // no clash...
      {"synth", dir / "p", "-o", dir / "p.f0"},
  };
  for (size_t i = 0; i < commands.size(); ++i) {
    const auto &args = commands[i];
    const ProcessResult r = Kalvo(args);
    // This row is skipped by its position in the list, so a row inserted before it means changing
    // the index.
    if (i == 4) continue;  // in.f0, in.sp, in.ap are not the input
    EXPECT_EQ(r.status, 2) << Joined(args);
    EXPECT_NE(r.err.find("refusing to overwrite an input"), std::string::npos) << r.err;
  }
  // A prefix whose .f0 file is the input.
  ASSERT_EQ(rename(input.c_str(), (dir / "x.f0").c_str()), 0);
  // With the prefix x, analyze would write its contour to x.f0, which is the file it reads.
  const ProcessResult r = Kalvo({"analyze", dir / "x.f0", "-o", dir / "x"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("refusing to overwrite an input"), std::string::npos) << r.err;
  // The renamed file is still the original input, so this covers the earlier commands as well.
  EXPECT_EQ(kalvo_test::ReadFileBytes(dir / "x.f0"), original);
  EXPECT_TRUE(NoTemporaryFiles(dir.path()));
}

TEST(CliErrors, UnwritableOutputsFailBeforeTheWorkAndLeaveNothing) {
  ScratchDir dir;
  const std::string input = dir / "in.wav";
  kalvo_test::WriteWav16(input, Tone(16000), 16000);
  // A plain file used as a folder in a path, which fails with "Not a directory".
  kalvo_test::WriteFileBytes(dir / "file.txt", "x");
  ASSERT_EQ(mkdir((dir / "folder").c_str(), 0755), 0);
  struct Row {
    std::string output;
    std::string message;
  };
  // Permission bits do not stop root, so the rows use paths no one can write.
  const Row rows[] = {
      {dir / "no-such-folder/out.wav", "No such file or directory"},
      {dir / "file.txt/out.wav", "Not a directory"},
      {dir / "folder", "is a directory"},
  };
  for (const Row &row : rows) {
    // resynth has to run before analyze. In the first row analyze makes the missing folder, and
    // after that resynth would find it there and succeed.
    for (const auto &args : {std::vector<std::string>{"resynth", input, row.output},
                             std::vector<std::string>{"analyze", input, "-o", row.output}}) {
      const ProcessResult r = Kalvo(args);
      // These runs still take place, but their results are not checked. That leaves the path below
      // file.txt as the row where analyze must fail.
      if (args[0] == "analyze" &&
          (row.output == dir / "folder" || row.output == dir / "no-such-folder/out.wav")) {
        // folder.f0 and friends are writable next to the folder, and -o
        // makes missing folders.
        continue;
      }
      EXPECT_EQ(r.status, 1) << Joined(args);
      EXPECT_NE(r.err.find(row.message), std::string::npos) << Joined(args) << "\n" << r.err;
      EXPECT_EQ(Lines(r.err), 1) << r.err;
    }
  }
  EXPECT_TRUE(NoTemporaryFiles(dir.path()));
  // The folder itself was given as an output, so nothing may have been put into it.
  EXPECT_EQ(kalvo_test::ListDir(dir / "folder"), std::vector<std::string>{});
}

// Crafted input files and what each reader makes of them.
struct InputRow {
  // Shown in failures, and also used by the test to recognise the NaN row, so that name must match
  // there.
  const char *name;
  std::string bytes;
  const char *builtin_error;  // message of the built-in WAV reader; nullptr: it reads the file
  bool sndfile_reads;         // libsndfile reads it
};

// Starts from one well-formed file. Most WAV rows take a fresh copy of it and change what they are
// about, so that a refusal can be traced to that one difference.
std::vector<InputRow> InputRows() {
  const int fs = 16000;
  const std::vector<double> tone = Tone(fs, 0.2);
  // Interleaved samples, with the right channel the negative of the left.
  std::vector<double> stereo;
  for (double v : tone) {
    stereo.push_back(v);
    stereo.push_back(-v);
  }
  kalvo_test::WavFormat plain;
  plain.payload = kalvo_test::Pcm16(tone);
  std::vector<InputRow> rows;
  rows.push_back({"plain 16-bit mono", kalvo_test::BuildWav(plain), nullptr, true});
  kalvo_test::WavFormat s = plain;
  // The length is given because the text contains zero bytes, at which a plain string literal
  // would end: 8 letters, a 4-byte size and 4 letters make 16.
  s.before_data = kalvo_test::Chunk("LIST", std::string("INFOISFT\x04\0\0\0kalv", 16));
  rows.push_back({"LIST chunk before the data", kalvo_test::BuildWav(s), nullptr, true});
  rows.push_back({"text file", "hello, this is not audio\n", "not a WAV file", false});
  rows.push_back({"empty file", "", "empty file", false});
  // Just the header of an F0 file, announcing no frames: three 4-byte tags, a 4-byte count and an
  // 8-byte period make 24 bytes. The explicit length keeps the zero bytes.
  rows.push_back({"parameter file", std::string("F0  NOF \0\0\0\0FP  \0\0\0\0\0\0\x14@", 24),
                  "parameter file, not audio", false});
  s = plain;
  s.channels = 2;
  s.payload = kalvo_test::Pcm16(stereo);
  rows.push_back({"stereo", kalvo_test::BuildWav(s),
                  "2 channels; the built-in WAV reader takes "
                  "mono only: mix it down to mono, or use a kalvo built with libsndfile",
                  true});
  s = plain;
  // Format tag 3 is IEEE float in WAV files; the bits and the payload have to change along with
  // it.
  s.format_tag = 3;
  s.bits = 32;
  s.payload = kalvo_test::Float32(tone);
  rows.push_back({"32-bit float", kalvo_test::BuildWav(s),
                  "32-bit float samples; the built-in "
                  "WAV reader takes integer PCM only: convert it to mono integer-PCM WAV",
                  true});
  // Keeps the float format of the row above on purpose. The NaN is at index 2, which the
  // libsndfile build reports as sample 2, counting from 0. The built-in reader stops at the format
  // and does not get as far as the samples.
  s.payload = kalvo_test::Float32({0.1, 0.2, std::nan(""), 0.1});
  rows.push_back({"float with a NaN", kalvo_test::BuildWav(s), "32-bit float samples", false});
  s = plain;
  // The plain PCM form of this chunk is 16 bytes; 18 bytes are also valid, with a size field for
  // an extension at the end.
  s.fmt_size = 18;
  rows.push_back(
      {"18-byte format chunk", kalvo_test::BuildWav(s), "format chunk of 18 bytes", true});
  s = plain;
  // Chunks may come in this order in a valid file, so libsndfile reads it while the built-in
  // reader names the chunk that is in the way.
  s.before_fmt = kalvo_test::Chunk("JUNK", std::string(28, '\0'));
  rows.push_back({"JUNK before the format chunk", kalvo_test::BuildWav(s),
                  "a 'JUNK' chunk comes before the format chunk", true});
  s = plain;
  // The word "metadata" holds the letters of the data chunk's tag, so a reader that searches for
  // those bytes would stop inside the comment.
  s.before_data = kalvo_test::Chunk("LIST", "INFOICMTmetadata here");
  rows.push_back({"'data' inside an earlier chunk", kalvo_test::BuildWav(s),
                  "contains the bytes 'data'", true});
  s = plain;
  // The header promises four times the bytes that follow.
  s.declared_data = static_cast<long long>(plain.payload.size()) * 4;
  rows.push_back({"data chunk cut short", kalvo_test::BuildWav(s), "truncated WAV", true});
  s = plain;
  s.payload.clear();
  rows.push_back({"no samples", kalvo_test::BuildWav(s), "holds no samples", false});
  s = plain;
  s.fs = 0;
  rows.push_back({"sampling rate 0", kalvo_test::BuildWav(s), "sampling rate is 0", false});
#if KALVO_CLI_TEST_WITH_SNDFILE
  ScratchDir dir;
  SF_INFO info = {};
  info.samplerate = fs;
  info.channels = 1;
  info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
  SNDFILE *flac = sf_open((dir / "tone.flac").c_str(), SFM_WRITE, &info);
  // A libsndfile built without FLAC support returns null here, and the row is then left out.
  if (flac != nullptr) {
    sf_writef_double(flac, tone.data(), static_cast<sf_count_t>(tone.size()));
    // Closing completes the file; its bytes are copied into the row before the scratch folder goes
    // out of scope.
    sf_close(flac);
    rows.push_back({"FLAC", kalvo_test::ReadFileBytes(dir / "tone.flac"),
                    "a FLAC file; this kalvo reads WAV only", true});
  }
#endif
  return rows;
}

// The parameter is the path of the tool to run, so these tests are repeated for each build listed
// by Binaries().
class CliInput : public testing::TestWithParam<std::string> {};

TEST_P(CliInput, ReadersAcceptOrNameTheProblem) {
  const std::string binary = GetParam();
  // Just the main binary can have libsndfile; the other one is held to the rules of the built-in
  // reader.
  const bool sndfile = binary == kKalvo && KALVO_CLI_TEST_WITH_SNDFILE;
  ScratchDir dir;
  for (const InputRow &row : InputRows()) {
    // The name ends in .wav whatever the bytes are, so the tool has to tell formats apart by their
    // content.
    const std::string path = dir / "input.wav";
    kalvo_test::WriteFileBytes(path, row.bytes);
    // Picks the expectation for this build. A null builtin_error stands for a file that the
    // built-in reader accepts.
    const bool reads = sndfile ? row.sndfile_reads : row.builtin_error == nullptr;
    const bool is_nan_row = std::string(row.name) == "float with a NaN";
    // f0 reads the input before any analysis, and keeps stdout clean on failure.
    const ProcessResult f0 = Kalvo({"f0", path}, binary);
    const ProcessResult info = Kalvo({"info", path}, binary);
    if (reads) {
      EXPECT_EQ(f0.status, 0) << row.name << "\n" << f0.err;
      // What info prints is compared for RIFF files alone, as the other rows are not described as
      // WAV audio.
      if (row.bytes.compare(0, 4, "RIFF") == 0) {
        EXPECT_EQ(info.status, 0) << row.name;
        EXPECT_NE(info.out.find("readable: yes"), std::string::npos) << row.name << info.out;
      }
    } else {
      EXPECT_EQ(f0.status, 1) << row.name;
      EXPECT_EQ(f0.out, "") << row.name;
      EXPECT_EQ(Lines(f0.err), 1) << row.name << "\n" << f0.err;
      if (!sndfile) {
        // builtin_error cannot be null here: without libsndfile, a null one would have led to the
        // branch above.
        EXPECT_NE(f0.err.find(row.builtin_error), std::string::npos) << row.name << "\n" << f0.err;
      } else if (is_nan_row) {
        EXPECT_NE(f0.err.find("sample 2 is not a finite number"), std::string::npos) << f0.err;
      }
      if (row.bytes.compare(0, 4, "RIFF") == 0 && !sndfile) {
        const size_t readable = info.out.find("readable: no: ");
        EXPECT_NE(readable, std::string::npos) << row.name << "\n" << info.out;
        // Searching from the "readable: no" line makes sure that the reason is given there and not
        // elsewhere in the description.
        EXPECT_NE(info.out.find(row.builtin_error, readable), std::string::npos) << row.name << "\n"
                                                                                 << info.out;
      }
    }
  }
}

// The main tool, and a second one without libsndfile where the build provides it. Each entry
// becomes its own set of tests.
std::vector<std::string> Binaries() {
  std::vector<std::string> binaries = {kKalvo};
#ifdef KALVO_CLI_BUILTIN_WAV_PATH
  binaries.push_back(KALVO_CLI_BUILTIN_WAV_PATH);
#endif
  return binaries;
}

INSTANTIATE_TEST_SUITE_P(Readers, CliInput, testing::ValuesIn(Binaries()),
                         [](const testing::TestParamInfo<std::string> &info) {
                           // gtest allows letters, digits and underscores in these names and wants
                           // them unique, so the paths themselves cannot be used.
                           return info.param == kKalvo ? std::string("kalvo")
                                                       : std::string("builtin_wav");
                         });

// Output formats a build cannot write are refused before anything else (the
// input here does not even exist), naming the formats it does write.
TEST_P(CliInput, UnwritableOutputFormatsAreRefusedFirst) {
  const std::string binary = GetParam();
  const bool sndfile = binary == kKalvo && KALVO_CLI_TEST_WITH_SNDFILE;
  ScratchDir dir;
  // The first entry of args is the output's file name, which is placed in the scratch folder; the
  // remaining entries are passed on as options.
  struct Row {
    std::vector<std::string> args;
    // Applies to the build with libsndfile. The built-in one has to refuse each of these rows.
    bool refused_with_sndfile;
    const char *message;  // part of the refusal
  };
  const Row rows[] = {
      {{"out.xyz"}, true, "cannot write '.xyz' files; this kalvo writes WAV (.wav)"},
      {{"out.opus"}, true, "cannot write '.opus' files"},
      {{"out.flac"}, false, "cannot write '.flac' files; this kalvo writes WAV (.wav) only"},
      {{"out.ogg"}, false, "need a kalvo built with libsndfile"},
      {{"out.wav", "--bits", "24"}, false, "--bits 24: this kalvo writes WAV (.wav) only"},
      {{"out.flac", "--bits", "float"}, true, ""},
      {{"out.ogg", "--bits", "16"}, true, ""},
      {{"out.wav", "--bits", "12"}, true, "'12' is not one of 16, 24, 32, float"},
  };
  for (const Row &row : rows) {
    const bool refused = sndfile ? row.refused_with_sndfile : true;
    if (!refused) continue;
    std::vector<std::string> args = {"resynth", dir / "missing.wav", dir / row.args[0]};
    args.insert(args.end(), row.args.begin() + 1, row.args.end());
    const ProcessResult r = Kalvo(args, binary);
    // Status 2 marks a refused command line. Had the tool gone on to the missing input, it would
    // have ended with 1.
    EXPECT_EQ(r.status, 2) << Joined(args) << "\n" << r.err;
    EXPECT_NE(r.err.find(row.message), std::string::npos) << Joined(args) << "\n" << r.err;
    // A message about the input would show that it was opened before the format was checked.
    EXPECT_EQ(r.err.find("missing.wav:"), std::string::npos) << r.err;
    EXPECT_EQ(kalvo_test::ListDir(dir.path()), std::vector<std::string>{}) << Joined(args);
  }
}

TEST(CliInfo, DescribesWavFiles) {
  ScratchDir dir;
  kalvo_test::WavFormat format;
  format.fs = 22050;
  format.channels = 2;
  // Two channels of two bytes make 4 bytes per moment, so 22050 * 4 = 88200 bytes last one second
  // and count as 22050 samples, not 44100.
  format.payload = std::string(22050 * 4, '\0');  // one second of stereo silence
  kalvo_test::WriteFileBytes(dir / "s.wav", kalvo_test::BuildWav(format));
  const ProcessResult r = Kalvo({"info", dir / "s.wav"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Most of these patterns include the line end, so a value with further digits after it would not
  // match.
  for (const char *line : {"type: audio, WAV, 16-bit PCM, stereo\n", "sampling rate: 22050 Hz\n",
                           "channels: 2\n", "samples: 22050\n", "duration: 1.000 s\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
}

// Parameter files assembled by hand, as the library documents their layout.
std::string Tag(const char *tag) { return std::string(tag, 4); }
// The bytes of a value as they lie in memory, so the field's width follows from T: 4 bytes for
// int32_t and 8 for double. Passing an int where a double belongs would shift everything after it.
template <typename T>
std::string Raw(T value) {
  return std::string(reinterpret_cast<const char *>(&value), sizeof value);
}
// A 24-byte header followed by one double per frame; five frames make 64 bytes. The count in the
// header is taken from the vector, so the two agree.
std::string F0FileBytes(const std::vector<double> &f0, double frame_period) {
  std::string s = Tag("F0  ") + Tag("NOF ") + Raw<int32_t>(static_cast<int32_t>(f0.size())) +
                  Tag("FP  ") + Raw(frame_period);
  for (double v : f0) s += Raw(v);
  return s;
}
// Builds an envelope or aperiodicity file in which one value fills the whole matrix. The header
// takes 48 bytes, and kind is its 4-byte tag, padded with spaces.
std::string MatrixFileBytes(const char *kind, int frames, double frame_period, int fft_size,
                            int dimensions, int fs, double value) {
  std::string s = Tag(kind) + Tag("NOF ") + Raw<int32_t>(frames) + Tag("FP  ") + Raw(frame_period) +
                  Tag("FFT ") + Raw<int32_t>(fft_size) + Tag("NOD ") + Raw<int32_t>(dimensions) +
                  Tag("FS  ") + Raw<int32_t>(fs);
  // The header keeps the 0 that marks full rows, while the rows themselves hold fft_size / 2 + 1
  // values: 513 for an FFT size of 1024.
  const int d = dimensions == 0 ? fft_size / 2 + 1 : dimensions;
  // A negative frame count writes no values, which leaves a header on its own for the malformed
  // files.
  for (int i = 0; i < frames * d; ++i) s += Raw(value);
  return s;
}

TEST(CliInfo, DescribesParameterFiles) {
  ScratchDir dir;
  // Unvoiced at both ends, so info must leave the zeros out of the range and the median: 3 voiced
  // frames, 100 to 140 Hz, median 120. Five frames span four periods, hence 0.020 s.
  kalvo_test::WriteFileBytes(dir / "a.f0", F0FileBytes({0.0, 100.0, 120.0, 140.0, 0.0}, 5.0));
  kalvo_test::WriteFileBytes(dir / "a.sp", MatrixFileBytes("SPEC", 5, 5.0, 1024, 0, 16000, 1e-3));
  kalvo_test::WriteFileBytes(dir / "c.sp", MatrixFileBytes("SPEC", 5, 5.0, 1024, 40, 16000, 0.0));
  kalvo_test::WriteFileBytes(dir / "c.ap", MatrixFileBytes("AP  ", 5, 5.0, 2048, 5, 44100, -3.0));
  struct Row {
    // The file to describe, followed by pieces that must appear in the output.
    const char *file;
    std::vector<std::string> lines;
  };
  const Row rows[] = {
      {"a.f0",
       {"type: F0 contour", "frames: 5\n", "frame period: 5 ms\n", "duration: 0.020 s\n",
        "voiced frames: 3\n", "F0 range: 100.0 ... 140.0 Hz, median 120.0 Hz\n"}},
      {"a.sp",
       {"type: spectral envelope", "sampling rate: 16000 Hz\n", "frames: 5\n", "FFT size: 1024\n",
        "dimensions: 513 (full rows"}},
      {"c.sp", {"type: spectral envelope", "dimensions: 40 (coded: mel-cepstral"}},
      {"c.ap",
       {"type: aperiodicity", "sampling rate: 44100 Hz\n", "FFT size: 2048\n",
        "dimensions: 5 (coded: one value per 3 kHz band"}},
  };
  for (const Row &row : rows) {
    const ProcessResult r = Kalvo({"info", dir / row.file});
    EXPECT_EQ(r.status, 0) << row.file << "\n" << r.err;
    for (const std::string &line : row.lines)
      EXPECT_NE(r.out.find(line), std::string::npos) << row.file << ": " << line << "\n" << r.out;
  }
}

TEST(CliInfo, MalformedParameterFilesAreNamed) {
  ScratchDir dir;
  // 48 header bytes plus 3 rows of 9 doubles are 48 + 216 = 264 bytes, the size that the expected
  // messages quote.
  const std::string good_sp = MatrixFileBytes("SPEC", 3, 5.0, 16, 0, 16000, 1.0);
  struct Row {
    const char *name;
    std::string bytes;
    const char *message;
  };
  // Dropping 8 bytes removes one value, adding a letter makes 265 bytes, and 30 bytes end inside
  // the 48-byte header. The remaining rows have a bad number in an otherwise consistent header.
  const Row rows[] = {
      {"cut-off values", good_sp.substr(0, good_sp.size() - 8), "announces 3 frames (264 bytes)"},
      {"extra bytes", good_sp + "x", "but the file has 265 bytes"},
      {"cut-off header", good_sp.substr(0, 30), "header is cut short"},
      {"FFT size not a power of two", MatrixFileBytes("SPEC", 3, 5.0, 15, 0, 16000, 1.0),
       "FFT size 15 is not a power of two"},
      {"negative frame count", MatrixFileBytes("AP  ", -1, 5.0, 16, 0, 16000, 1.0), "-1 frames"},
      {"frame period 0", F0FileBytes({100.0}, 0.0), "frame period 0 ms"},
      {"sampling rate 0", MatrixFileBytes("SPEC", 1, 5.0, 16, 0, 0, 1.0), "sampling rate 0"},
  };
  for (const Row &row : rows) {
    // The name stays the same for F0 and aperiodicity rows too, so info must go by the tag inside
    // the file.
    kalvo_test::WriteFileBytes(dir / "bad.sp", row.bytes);
    const ProcessResult r = Kalvo({"info", dir / "bad.sp"});
    EXPECT_EQ(r.status, 1) << row.name;
    EXPECT_NE(r.err.find(row.message), std::string::npos) << row.name << "\n" << r.err;
    // A description must not be half printed before the fault is found.
    EXPECT_EQ(r.out, "") << row.name;
  }
}

// Starts from three files that fit together. A row replaces one of them, or swaps two, so that the
// message can be tied to that change.
TEST(CliErrors, SynthRefusesParameterFilesThatDisagree) {
  ScratchDir dir;
  const std::string f0 = F0FileBytes({100.0, 100.0, 100.0}, 5.0);
  const std::string sp = MatrixFileBytes("SPEC", 3, 5.0, 1024, 0, 16000, 1e-4);
  const std::string ap = MatrixFileBytes("AP  ", 3, 5.0, 1024, 0, 16000, 0.5);
  struct Row {
    const char *name;
    // Contents of the complete set of files, in the order in which the frame counts appear in the
    // first message.
    std::string f0, sp, ap;
    const char *message;
  };
  const Row rows[] = {
      {"frame counts", F0FileBytes({100.0, 100.0}, 5.0), sp, ap, "number of frames (2, 3, 3)"},
      {"frame periods", f0, MatrixFileBytes("SPEC", 3, 10.0, 1024, 0, 16000, 1e-4), ap,
       "disagree on the frame period"},
      {"FFT sizes", f0, sp, MatrixFileBytes("AP  ", 3, 5.0, 2048, 0, 16000, 0.5),
       "sampling rate or FFT size"},
      {"envelope not positive", f0, MatrixFileBytes("SPEC", 3, 5.0, 1024, 0, 16000, 0.0), ap,
       "power that is not positive"},
      {"files swapped", f0, ap, sp, "holds a aperiodicity, not a spectral envelope"},
      {"negative F0", F0FileBytes({100.0, -5.0, 100.0}, 5.0), sp, ap, "F0 value of -5 Hz"},
  };
  for (const Row &row : rows) {
    // The whole set is rewritten for each row, so nothing is left over from the row before.
    kalvo_test::WriteFileBytes(dir / "p.f0", row.f0);
    kalvo_test::WriteFileBytes(dir / "p.sp", row.sp);
    kalvo_test::WriteFileBytes(dir / "p.ap", row.ap);
    const ProcessResult r = Kalvo({"synth", dir / "p", "-o", dir / "out.wav"});
    EXPECT_EQ(r.status, 1) << row.name;
    EXPECT_NE(r.err.find(row.message), std::string::npos) << row.name << "\n" << r.err;
    EXPECT_FALSE(kalvo_test::FileExists(dir / "out.wav")) << row.name;
  }
  EXPECT_TRUE(NoTemporaryFiles(dir.path()));
}

TEST(CliUsage, OutputFoldersAreMadeWhenMissing) {
  ScratchDir dir;
  kalvo_test::WriteWav16(dir / "in.wav", Tone(16000), 16000);
  // Neither params nor params/a exists yet, so more than one level has to be made.
  const ProcessResult analyze = Kalvo({"analyze", dir / "in.wav", "-o", dir / "params/a/speech"});
  EXPECT_EQ(analyze.status, 0) << analyze.err;
  for (const char *extension : {".f0", ".sp", ".ap"})
    EXPECT_TRUE(kalvo_test::FileExists(dir / "params/a/speech" + extension)) << extension;
  const ProcessResult synth =
      Kalvo({"synth", dir / "params/a/speech", "-o", dir / "audio/b/copy.wav"});
  EXPECT_EQ(synth.status, 0) << synth.err;
  // Reading the file back checks that it is a valid WAV file, not merely that it exists.
  EXPECT_TRUE(kalvo_test::ReadWav16(dir / "audio/b/copy.wav").ok);
}

// F0 contours that cannot drive a synthesis are refused, naming the file,
// and the line where there is one.
TEST(CliErrors, SynthRefusesF0ContoursThatDoNotFit) {
  ScratchDir dir;
  // The span that a contour has to cover: 4 periods of 5 ms.
  const int frames = 5;  // 0 ... 20 ms
  // These three files are valid and stay in place for the whole test; the contour is what changes.
  kalvo_test::WriteFileBytes(dir / "p.f0", F0FileBytes(std::vector<double>(frames, 100.0), 5.0));
  kalvo_test::WriteFileBytes(dir / "p.sp",
                             MatrixFileBytes("SPEC", frames, 5.0, 1024, 0, 16000, 1e-4));
  kalvo_test::WriteFileBytes(dir / "p.ap",
                             MatrixFileBytes("AP  ", frames, 5.0, 1024, 0, 16000, 0.5));
  struct Row {
    const char *name;
    std::string contour;
    const char *message;
  };
  const Row rows[] = {
      {"too short", "time,f0,voiced\n0.0,100,1\n0.01,100,1\n",
       "covers 0.00000 ... 0.01000 s, the frames to synthesize 0 ... 0.02000 s"},
      {"starts late", "0.005 100\n0.02 100\n", "covers 0.00500 ... 0.02000 s"},
      {"times out of order", "0 100\n0.01 100\n0.005 100\n0.02 100\n",
       "line 3: time 0.005 s does not follow 0.01 s"},
      {"negative F0", "time,f0\n0,100\n0.01,-5\n0.02,100\n", "line 3: F0 of -5 Hz"},
      {"above half the sampling rate", "0 100\n0.02 9000\n", "F0 of 9000 Hz is not below"},
      {"a word for a number", "0 100\n0.01 high\n0.02 100\n",
       "line 2: expected 'time f0 [voiced]'"},
      {"a voiced flag of 2", "0 100 1\n0.02 100 2\n", "line 2: expected"},
      {"CSV without the columns", "start,pitch\n0,100\n", "line 1: expected a header naming"},
      {"JSON without frames", "{\"fs\": 16000}", "no \"frames\" array"},
      {"JSON cut short", "{\"frames\": [{\"time\": 0, \"f0\": 100},", "malformed JSON"},
      {"JSON frame without time", "{\"frames\": [{\"f0\": 100}, {\"f0\": 100}]}",
       "a frame without \"time\" and \"f0\""},
      {"one frame", "0 100\n", "at least two frames"},
      {"empty", "\n\n", "holds no F0 contour"},
      {"an envelope file", MatrixFileBytes("SPEC", frames, 5.0, 1024, 0, 16000, 1e-4),
       "holds a spectral envelope, not an F0 contour"},
  };
  for (const Row &row : rows) {
    kalvo_test::WriteFileBytes(dir / "contour.txt", row.contour);
    const ProcessResult r =
        Kalvo({"synth", dir / "p", "--f0", dir / "contour.txt", "-o", dir / "out.wav"});
    EXPECT_EQ(r.status, 1) << row.name << "\n" << r.err;
    // The message must name the contour file, since synth was also given three parameter files
    // that could be at fault.
    EXPECT_NE(r.err.find(dir / "contour.txt"), std::string::npos) << row.name << "\n" << r.err;
    EXPECT_NE(r.err.find(row.message), std::string::npos) << row.name << "\n" << r.err;
    EXPECT_FALSE(kalvo_test::FileExists(dir / "out.wav")) << row.name;
  }
  // A contour that fits, for contrast: 100 Hz throughout.
  kalvo_test::WriteFileBytes(dir / "contour.txt", "0 100\r\n0.02 100\r\n");
  // Two points suffice, as they reach from 0 to 0.02 s, and the lines end in CR LF here. This run
  // comes last because it leaves an out.wav, which would fail the check for a missing file above.
  const ProcessResult fits =
      Kalvo({"synth", dir / "p", "--f0", dir / "contour.txt", "-o", dir / "out.wav"});
  EXPECT_EQ(fits.status, 0) << fits.err;
}

// Parameter files small on disk can ask for huge outputs; synth refuses
// them, naming the bound, before the synthesis. The streams pass through a
// block of frames at a time, so it is the output's length that is bounded:
// by the samples kalvo writes, and by what a 16-bit WAV file holds.
TEST(CliErrors, SynthRefusesOutputsBeyondItsBounds) {
  ScratchDir dir;
  struct Row {
    const char *name;
    std::string f0, sp, ap;
    // Added after the usual arguments, for the rows that change the length through --speed.
    std::vector<std::string> options;
    const char *message;
  };
  // A period of 1e6 ms is 1000 s. Two frames at 2 MHz give about 2.0e9 samples, too many for
  // 16-bit WAV but below 2^31; three give about 4.0e9, beyond both. At 200 kHz two frames give
  // 2.0e8, which fits until a speed of 0.1 makes it 2.0e9. The coded files stay tiny because their
  // rows hold one value, though they would decode to 65537.
  const Row rows[] = {
      {"2 frames 1000 s apart at 2 MHz: more samples than a 16-bit WAV file holds",
       F0FileBytes({100.0, 100.0}, 1e6),
       MatrixFileBytes("SPEC", 2, 1e6, 1024, 0, 2000000, 1e-4),
       MatrixFileBytes("AP  ", 2, 1e6, 1024, 0, 2000000, 0.5),
       {},
       "more than the 1073741805 a 16-bit WAV file holds"},
      {"3 frames 1000 s apart at 2 MHz: beyond 2^31 samples",
       F0FileBytes({100.0, 100.0, 100.0}, 1e6),
       MatrixFileBytes("SPEC", 3, 1e6, 1024, 0, 2000000, 1e-4),
       MatrixFileBytes("AP  ", 3, 1e6, 1024, 0, 2000000, 0.5),
       {},
       "more than the 2147483647 samples kalvo writes"},
      {"slowed down 10 times past what 16-bit WAV holds",
       F0FileBytes({100.0, 100.0}, 1e6),
       MatrixFileBytes("SPEC", 2, 1e6, 1024, 0, 200000, 1e-4),
       MatrixFileBytes("AP  ", 2, 1e6, 1024, 0, 200000, 0.5),
       {"--speed", "0.1"},
       "more than the 1073741805 a 16-bit WAV file holds"},
      {"coded rows beyond 2^31 samples, refused before they are decoded",
       F0FileBytes({100.0, 100.0, 100.0}, 1e6),
       MatrixFileBytes("SPEC", 3, 1e6, 1 << 17, 1, 2000000, 1.0),
       MatrixFileBytes("AP  ", 3, 1e6, 1 << 17, 1, 2000000, -10.0),
       {},
       "more than the 2147483647 samples kalvo writes"},
      {"a frame period of 1e-300 ms, sped up",
       F0FileBytes({100.0, 100.0}, 1e-300),
       MatrixFileBytes("SPEC", 2, 1e-300, 1024, 0, 16000, 1e-4),
       MatrixFileBytes("AP  ", 2, 1e-300, 1024, 0, 16000, 0.5),
       {"--speed", "2"},
       "a frame period of 1e-300 ms is too short"},
  };
  for (const Row &row : rows) {
    kalvo_test::WriteFileBytes(dir / "p.f0", row.f0);
    kalvo_test::WriteFileBytes(dir / "p.sp", row.sp);
    kalvo_test::WriteFileBytes(dir / "p.ap", row.ap);
    std::vector<std::string> args = {"synth", dir / "p", "-o", dir / "out.wav"};
    args.insert(args.end(), row.options.begin(), row.options.end());
    const ProcessResult r = Kalvo(args);
    EXPECT_EQ(r.status, 1) << row.name << "\n" << r.err;
    EXPECT_NE(r.err.find(row.message), std::string::npos) << row.name << "\n" << r.err;
    // One line means that the refusal is the sole complaint, with no follow-up error from a later
    // stage.
    EXPECT_EQ(Lines(r.err), 1) << row.name << "\n" << r.err;
    EXPECT_FALSE(kalvo_test::FileExists(dir / "out.wav")) << row.name;
  }
  EXPECT_TRUE(NoTemporaryFiles(dir.path()));
}

// A coded envelope decodes through a transform of fft_size / 2 points: more
// coefficients than that cannot be decoded, and coefficients whose envelope
// leaves the range of positive finite powers would synthesize silence (or
// nothing but overflow). Both are refused, and no WAV file appears.
TEST(CliErrors, SynthRefusesEnvelopesThatCannotBeDecoded) {
  ScratchDir dir;
  // Voiced in the middle, so an accepted envelope is synthesized with both voiced and unvoiced
  // frames.
  const std::string f0 = F0FileBytes({0.0, 120.0, 120.0, 120.0, 0.0}, 5.0);
  const std::string ap = MatrixFileBytes("AP  ", 5, 5.0, 1024, 0, 16000, 0.1);
  struct Row {
    const char *name;
    std::string sp;
    const char *message;  // nullptr: synthesized
  };
  // With an FFT size of 1024 the limit is 512, so 512 and 513 test both sides of it. In a double,
  // exp(-800) underflows to zero and exp(800) overflows to infinity, the two failures that the
  // last rows reach.
  const Row rows[] = {
      {"40 coefficients", MatrixFileBytes("SPEC", 5, 5.0, 1024, 40, 16000, -0.5), nullptr},
      {"fft_size / 2 coefficients", MatrixFileBytes("SPEC", 5, 5.0, 1024, 512, 16000, -0.01),
       nullptr},
      {"one more than fft_size / 2", MatrixFileBytes("SPEC", 5, 5.0, 1024, 513, 16000, -0.01),
       "513 coded coefficients per frame, but an FFT size of 1024 decodes at most 512"},
      {"fft_size coefficients", MatrixFileBytes("SPEC", 5, 5.0, 1024, 1024, 16000, -0.01),
       "1024 coded coefficients per frame"},
      {"decodes to zero power", MatrixFileBytes("SPEC", 5, 5.0, 1024, 1, 16000, -800.0),
       "p.sp: frame 0 decodes to a power that is not a positive finite number"},
      {"decodes to infinite power", MatrixFileBytes("SPEC", 5, 5.0, 1024, 2, 16000, 800.0),
       "p.sp: frame 0 decodes to a power that is not a positive finite number"},
  };
  for (const Row &row : rows) {
    kalvo_test::WriteFileBytes(dir / "p.f0", f0);
    kalvo_test::WriteFileBytes(dir / "p.sp", row.sp);
    kalvo_test::WriteFileBytes(dir / "p.ap", ap);
    // Accepted rows leave an out.wav behind; without this the next refused row would find it and
    // fail its last check.
    std::remove((dir / "out.wav").c_str());
    const ProcessResult r = Kalvo({"synth", dir / "p", "-o", dir / "out.wav"});
    if (row.message == nullptr) {
      EXPECT_EQ(r.status, 0) << row.name << "\n" << r.err;
      const kalvo_test::WavContents w = kalvo_test::ReadWav16(dir / "out.wav");
      ASSERT_TRUE(w.ok) << row.name << ": " << w.error;
      // A well-formed file could still be silent, so the sum of squares must be above zero.
      double energy = 0.0;
      for (double v : w.samples) energy += v * v;
      EXPECT_GT(energy, 0.0) << row.name;
      // The checks below are for refused rows.
      continue;
    }
    EXPECT_EQ(r.status, 1) << row.name;
    EXPECT_NE(r.err.find(row.message), std::string::npos) << row.name << "\n" << r.err;
    EXPECT_FALSE(kalvo_test::FileExists(dir / "out.wav")) << row.name;
  }
  EXPECT_TRUE(NoTemporaryFiles(dir.path()));
}

}  // namespace
