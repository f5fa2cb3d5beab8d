// kalvo batch: a tree of inputs analysed by worker processes, resumption,
// failing files, interruption, and the progress displays on a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cli_runner.h"
#include "test_support.h"

namespace {

using kalvo_test::ProcessResult;
using kalvo_test::ScratchDir;

// The path comes from a macro the build must define. StartProcess and RunOnTerminal take a whole
// command line, so their calls put this first; RunKalvo is given only the arguments after it.
const std::string kKalvo = KALVO_CLI_PATH;
using kalvo_test::RunKalvo;

// The pitch swings 5% around f0 twice a second, so Voice(120.0, ...) moves between 114 and 126 Hz.
// Different f0 values give the inputs of one test different contents.
std::vector<double> Voice(double f0, double seconds, int fs = 16000) {
  return kalvo_test::HarmonicSignal(
      fs, seconds, [f0](double t) { return f0 * (1.0 + 0.05 * std::sin(2.0 * M_PI * 2.0 * t)); });
}

// Creates one level only, so parents must be made first, and a directory that already exists
// counts as a failure. ASSERT_EQ returns from this helper alone: the test is marked failed but
// carries on.
void MakeDir(const std::string &path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }

// The summary line of a batch run: "... N files: D done, S skipped, F failed".
struct Summary {
  // -1 means "not read". It differs from a real count of 0, so a check such as done == 0 cannot
  // pass merely because the summary line was absent.
  int files = -1, done = -1, skipped = -1, failed = -1;
};
Summary ParseSummary(const std::string &err) {
  Summary s;
  const size_t at = err.find(" files: ");
  if (at == std::string::npos) return s;
  // Steps back from " files: " to the space before the number. In "x 3 files: ", at is 3, the
  // space is found at 1 and parsing starts at 2, on the "3". With no earlier space rfind gives
  // npos, and adding 1 wraps to 0, the start of the text.
  const size_t start = err.rfind(' ', at - 1) + 1;
  // sscanf stops at the first mismatch, so the counts after that point keep their -1. Text
  // following the failed count, such as the tail of an interrupted run, is ignored here.
  std::sscanf(err.c_str() + start, "%d files: %d done, %d skipped, %d failed", &s.files, &s.done,
              &s.skipped, &s.failed);
  return s;
}

// True when every piece appears in text, in this order.
bool ContainsInOrder(const std::string &text, const std::vector<std::string> &pieces) {
  size_t at = 0;
  for (const std::string &piece : pieces) {
    at = text.find(piece, at);
    if (at == std::string::npos) return false;
    // Resuming after the match keeps pieces from overlapping and makes a piece listed twice need
    // two occurrences, which the progress test relies on for its two "100% " entries.
    at += piece.size();
  }
  return true;
}

// The listing covers subdirectories too, so temporary files beside nested outputs are found as
// well.
bool HasTemporaryFiles(const std::string &dir) {
  for (const std::string &name : kalvo_test::ListTree(dir))
    if (name.find(".kalvo-tmp-") != std::string::npos) return true;
  return false;
}

void SetModificationTime(const std::string &path, time_t seconds) {
  struct timespec times[2];
  // Entry 0 is the access time and entry 1 the modification time; both are set. The zero
  // nanoseconds below make the time exactly reproducible, which the literal record text in
  // RecordsRedoWhatChanged needs.
  times[0].tv_sec = times[1].tv_sec = seconds;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(CliBatch, AnalysesTheTreeAndResumes) {
  ScratchDir dir;
  const std::string in = dir / "in";
  const std::string out = dir / "out";
  MakeDir(in);
  MakeDir(in + "/sub");
  MakeDir(in + "/sub/deeper");
  kalvo_test::WriteWav16(in + "/a.wav", Voice(120.0, 0.6), 16000);
  kalvo_test::WriteWav16(in + "/sub/b.wav", Voice(180.0, 0.4), 16000);
  // The upper-case extension checks that matching ignores case. The outputs still drop it: c.WAV
  // gives c.f0, c.sp and c.ap.
  kalvo_test::WriteWav16(in + "/sub/deeper/c.WAV", Voice(220.0, 0.5), 16000);
  // Must not be counted: the summary below expects 3 files, not 4.
  kalvo_test::WriteFileBytes(in + "/notes.txt", "not audio, not picked up");

  ProcessResult r = RunKalvo({"batch", in, out, "-j", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  Summary s = ParseSummary(r.err);
  EXPECT_EQ(s.files, 3) << r.err;
  EXPECT_EQ(s.done, 3) << r.err;
  EXPECT_EQ(r.out, "");
  // The whole listing is compared, so a stray temporary file or an output for notes.txt would fail
  // the test too. The input's subdirectories are mirrored under out, with three parameter files
  // and one record per input.
  const std::vector<std::string> expected = {"a.ap",
                                             "a.f0",
                                             "a.kalvo.json",
                                             "a.sp",
                                             "sub/b.ap",
                                             "sub/b.f0",
                                             "sub/b.kalvo.json",
                                             "sub/b.sp",
                                             "sub/deeper/c.ap",
                                             "sub/deeper/c.f0",
                                             "sub/deeper/c.kalvo.json",
                                             "sub/deeper/c.sp"};
  EXPECT_EQ(kalvo_test::ListTree(out), expected);
  // A worker does what `kalvo analyze` does.
  ASSERT_EQ(RunKalvo({"analyze", in + "/sub/b.wav", "-o", dir / "single"}).status, 0);
  // Compares the raw bytes, so even a last-bit difference between the worker's result and the
  // single command's result fails.
  for (const char *ext : {".f0", ".sp", ".ap"})
    EXPECT_EQ(kalvo_test::ReadFileBytes(out + "/sub/b" + ext),
              kalvo_test::ReadFileBytes(dir / "single" + ext))
        << ext;

  // Up to date: nothing to do.
  r = RunKalvo({"batch", in, out});
  EXPECT_EQ(r.status, 0) << r.err;
  s = ParseSummary(r.err);
  EXPECT_EQ(s.done, 0) << r.err;
  EXPECT_EQ(s.skipped, 3) << r.err;

  // An input newer than its outputs, and a missing output, are done again.
  SetModificationTime(in + "/a.wav", time(nullptr) + 100);
  // Together with the touched a.wav this leaves two inputs to redo, a and c, and only sub/b to
  // skip, hence the 2 and 1 expected below.
  ASSERT_EQ(unlink((out + "/sub/deeper/c.sp").c_str()), 0);
  r = RunKalvo({"batch", in, out});
  EXPECT_EQ(r.status, 0) << r.err;
  s = ParseSummary(r.err);
  EXPECT_EQ(s.done, 2) << r.err;
  EXPECT_EQ(s.skipped, 1) << r.err;
  EXPECT_EQ(kalvo_test::ListTree(out), expected);

  // All three are up to date at this point, so done == 3 can only come from --force.
  r = RunKalvo({"batch", in, out, "--force", "-j", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ParseSummary(r.err).done, 3) << r.err;
}

// The record beside each input's outputs decides what a later batch redoes:
// anything that would make other outputs, and nothing else.
TEST(CliBatch, RecordsRedoWhatChanged) {
  ScratchDir dir;
  const std::string in = dir / "in";
  const std::string out = dir / "out";
  MakeDir(in);
  kalvo_test::WriteWav16(in + "/a.wav", Voice(120.0, 0.5), 16000);
  kalvo_test::WriteWav16(in + "/b.wav", Voice(180.0, 0.5), 16000);
  // A fixed whole second, so that input_mtime can be written out literally in the expected record.
  SetModificationTime(in + "/a.wav", 1700000000);
  ProcessResult r = RunKalvo({"batch", in, out, "--f0", "dio"});
  ASSERT_EQ(r.status, 0) << r.err;

  // What the record holds, exactly.
  const std::string record = kalvo_test::ReadFileBytes(out + "/a.kalvo.json");
  // Takes the sizes from the files on disk, so the expected record does not depend on how many
  // frames the analysis yields.
  const auto size = [&](const std::string &name) {
    return std::to_string(kalvo_test::ReadFileBytes(out + "/" + name).size());
  };
  // The input size is 0.5 s * 16000 = 8000 samples of 2 bytes, 16000 bytes, plus a 44-byte WAV
  // header: 16044. The options are listed in full although only --f0 was given, so a later run can
  // be compared on the defaults as well.
  EXPECT_EQ(record,
            "{\n"
            "  \"record\": \"kalvo output record 1\",\n"
            "  \"input\": \"a.wav\",\n"
            "  \"input_size\": 16044,\n"
            "  \"input_mtime\": \"1700000000.000000000\",\n"
            "  \"format\": \"kalvo parameter files\",\n"
            "  \"options\": {\"f0\": \"dio\", \"frame_period\": 5, \"f0_floor\": 71, "
            "\"f0_ceil\": 800, \"voicing\": false, \"voicing_bias\": 0, \"coded_envelope\": 0, "
            "\"coded_aperiodicity\": false},\n"
            "  \"outputs\": {\"a.f0\": " +
                size("a.f0") + ", \"a.sp\": " + size("a.sp") + ", \"a.ap\": " + size("a.ap") +
                "}\n"
                "}\n");

  // One batch run: change is applied first, then batch runs with options added. There are two
  // inputs, so done + skipped is 2 in each row.
  struct Step {
    const char *what;
    std::function<void()> change;
    std::vector<std::string> options;
    int done, skipped;
  };
  // The rows depend on their order, because each starts from the outputs and records the previous
  // one left. The first skips both files since the run above already used dio; the second omits
  // the option, which changes the estimator and redoes both. The edited-record row puts back a's
  // record from that first run, whose options and input time no longer match, so only a is redone.
  // Inserting or moving a row can change the counts expected after it.
  const Step steps[] = {
      {"nothing changed", [] {}, {"--f0", "dio"}, 0, 2},
      {"another estimator (the default)", [] {}, {}, 2, 0},
      {"the same again", [] {}, {}, 0, 2},
      {"the voicing decision", [] {}, {"--voicing", "on"}, 2, 0},
      {"the voicing decision off again (the default)", [] {}, {}, 2, 0},
      {"a coded envelope", [] {}, {"--coded-envelope", "30"}, 2, 0},
      {"the same frame period, written differently",
       [] {},
       {"--coded-envelope", "30", "--frame-period", "5.0"},
       0,
       2},
      {"an older copy replaces an input",
       [&] {
         // Same length as before, so the file is still 16044 bytes and its size gives nothing
         // away. The time set next is earlier than the recorded one, so a plain "input newer than
         // output" test would miss the change; the time has to be compared for equality.
         kalvo_test::WriteWav16(in + "/a.wav", Voice(125.0, 0.5), 16000);
         SetModificationTime(in + "/a.wav", 1600000000);
       },
       {"--coded-envelope", "30"},
       1,
       1},
      {"an output cut short",
       [&] {
         const std::string sp = kalvo_test::ReadFileBytes(out + "/b.sp");
         // Drops the last 8 bytes and leaves b's record alone, so the output no longer has the
         // size recorded for it. Only b is redone.
         kalvo_test::WriteFileBytes(out + "/b.sp", sp.substr(0, sp.size() - 8));
       },
       {"--coded-envelope", "30"},
       1,
       1},
      {"a record edited",
       [&] { kalvo_test::WriteFileBytes(out + "/a.kalvo.json", record); },
       {"--coded-envelope", "30"},
       1,
       1},
      {"a record removed",
       [&] { ASSERT_EQ(unlink((out + "/b.kalvo.json").c_str()), 0); },
       {"--coded-envelope", "30"},
       1,
       1},
  };
  for (const Step &step : steps) {
    step.change();
    std::vector<std::string> args = {"batch", in, out};
    args.insert(args.end(), step.options.begin(), step.options.end());
    r = RunKalvo(args);
    EXPECT_EQ(r.status, 0) << step.what << ": " << r.err;
    const Summary s = ParseSummary(r.err);
    EXPECT_EQ(s.done, step.done) << step.what << ": " << r.err;
    EXPECT_EQ(s.skipped, step.skipped) << step.what << ": " << r.err;
  }
}

TEST(CliBatch, GoesOnAfterAFailingFileAndReportsIt) {
  ScratchDir dir;
  const std::string in = dir / "in";
  const std::string out = dir / "out";
  MakeDir(in);
  kalvo_test::WriteWav16(in + "/good1.wav", Voice(130.0, 0.4), 16000);
  kalvo_test::WriteFileBytes(in + "/broken.wav", "this is text, not a WAV file\n");
  // 10 samples at 16000 Hz last 0.625 ms. The file is a valid WAV, so it fails for its length,
  // unlike broken.wav, which fails as a format.
  kalvo_test::WriteWav16(in + "/short.wav", std::vector<double>(10, 0.0), 16000);
  kalvo_test::WriteWav16(in + "/good2.wav", Voice(160.0, 0.4), 16000);

  const ProcessResult r = RunKalvo({"batch", in, out, "-j", "3"});
  // Failing files make the exit status 1 even though the other two were analysed.
  EXPECT_EQ(r.status, 1) << r.err;
  const Summary s = ParseSummary(r.err);
  EXPECT_EQ(s.files, 4) << r.err;
  EXPECT_EQ(s.done, 2) << r.err;
  EXPECT_EQ(s.failed, 2) << r.err;
  // With three workers the failures may be reported in either order, so the two files are looked
  // for separately rather than in one sequence.
  EXPECT_TRUE(ContainsInOrder(r.err, {"failed: broken.wav: ", "not a"})) << r.err;
  EXPECT_NE(r.err.find("failed: short.wav: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("too short"), std::string::npos) << r.err;
  // The failed inputs leave neither outputs nor a record. That is also why the next run has
  // nothing to skip them by.
  const std::vector<std::string> expected = {"good1.ap",         "good1.f0", "good1.kalvo.json",
                                             "good1.sp",         "good2.ap", "good2.f0",
                                             "good2.kalvo.json", "good2.sp"};
  EXPECT_EQ(kalvo_test::ListTree(out), expected);

  // The failed files are tried again on the next run; the good ones skipped.
  const ProcessResult again = RunKalvo({"batch", in, out});
  EXPECT_EQ(again.status, 1);
  const Summary t = ParseSummary(again.err);
  EXPECT_EQ(t.skipped, 2) << again.err;
  EXPECT_EQ(t.failed, 2) << again.err;
}

// The members of a zip archive as its central directory lists them, with
// their stored bytes (zip64 fields read where the classic ones are all ones).
struct ZipMember {
  // The data is taken as it stands in the archive, so it is the member's content only when the
  // member is stored without compression.
  std::string name;
  std::string data;
};

// Reads from the highest byte down: the bytes 50 4b 05 06 give 0x06054b50. The cast matters
// because plain char may be signed, and a byte of 0x80 or more would then set all the upper bits.
// The width is at most 8, and the caller must keep at + width within the string.
uint64_t LittleEndian(const std::string &bytes, size_t at, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

std::vector<ZipMember> ReadZip(const std::string &zip) {
  std::vector<ZipMember> members;
  if (zip.size() < 22) return members;
  // The end record is 22 bytes when the archive has no trailing comment, so it is looked for only
  // at the very end. Anything else gives an empty list, which then fails the caller's check of the
  // names.
  const size_t end = zip.size() - 22;
  if (LittleEndian(zip, end, 4) != 0x06054b50u) return members;
  uint64_t count = LittleEndian(zip, end + 10, 2);
  size_t at = LittleEndian(zip, end + 16, 4);
  // A count of all ones means the real one is in the zip64 end record. Its 20-byte locator sits
  // directly before the classic end record and holds that record's offset at byte 8; the 8-byte
  // count and directory offset are then read from there.
  if (count == 0xFFFF && end >= 20 && LittleEndian(zip, end - 20, 4) == 0x07064b50u) {
    const size_t record = LittleEndian(zip, end - 20 + 8, 8);
    count = LittleEndian(zip, record + 32, 8);
    at = LittleEndian(zip, record + 48, 8);
  }
  // The signature check ends the walk at the first position that is not a directory entry, so a
  // count that is too large yields fewer members rather than invented ones.
  for (uint64_t i = 0; i < count && LittleEndian(zip, at, 4) == 0x02014b50u; ++i) {
    const size_t name_length = LittleEndian(zip, at + 28, 2);
    const size_t extra_length = LittleEndian(zip, at + 30, 2);
    const std::string name = zip.substr(at + 46, name_length);
    // This is the uncompressed size, used below as the length of the stored bytes; the two agree
    // only for members without compression.
    uint64_t size = LittleEndian(zip, at + 24, 4);
    uint64_t local = LittleEndian(zip, at + 42, 4);
    // The extra 4 skips the field's id and length, which assumes the zip64 field comes first in
    // the extra data.
    size_t extra = at + 46 + name_length + 4;  // zip64 fields, for the values of all ones
    if (size == 0xFFFFFFFFu) {
      size = LittleEndian(zip, extra, 8);
      // Skips two 8-byte values, the uncompressed and the compressed size, so that extra points at
      // the local header offset if that is needed too.
      extra += 16;
    }
    if (local == 0xFFFFFFFFu) local = LittleEndian(zip, extra, 8);
    // The local header is 30 fixed bytes followed by its own name and extra data. Their lengths
    // are read again here because the local extra data may differ in length from the directory's.
    const size_t data =
        local + 30 + LittleEndian(zip, local + 26, 2) + LittleEndian(zip, local + 28, 2);
    members.push_back({name, zip.substr(data, size)});
    // Moves to the next entry: 46 fixed bytes, the name and the extra data. Entry comments are not
    // allowed for, so the members must have none.
    at += 46 + name_length + extra_length;
  }
  return members;
}

// The .npy header's dictionary and the array bytes after it.
std::pair<std::string, std::string> SplitNpy(const std::string &npy) {
  // After the 6 magic bytes come two version bytes and, in format 1.0, a 2-byte header length at
  // offset 8, so the dictionary starts at 10. Without the magic both halves come back empty.
  if (npy.compare(0, 6, "\x93NUMPY") != 0) return {"", ""};
  const size_t length = LittleEndian(npy, 8, 2);
  return {npy.substr(10, length), npy.substr(10 + length)};
}

// The offset must not exceed the size, or the subtraction wraps. Bytes left over after the last
// whole double are dropped. memcpy is used because the bytes in a string need not be aligned for
// double, and the values are taken in the machine's own byte order.
std::vector<double> DoublesAfter(const std::string &bytes, size_t offset) {
  std::vector<double> values((bytes.size() - offset) / 8);
  std::memcpy(values.data(), bytes.data() + offset, values.size() * 8);
  return values;
}

TEST(CliBatch, WritesNumPyArchivesOfTheAnalysis) {
  ScratchDir dir;
  const std::string in = dir / "in";
  MakeDir(in);
  kalvo_test::WriteWav16(in + "/a.wav", Voice(140.0, 0.5), 16000);
  ASSERT_EQ(RunKalvo({"analyze", in + "/a.wav", "-o", dir / "files"}).status, 0);
  // The parameter files of a plain analyze are the reference for both archives. The offsets 24 and
  // 48 skip what precedes the values, and the number of F0 values gives the frame count expected
  // in the array shapes.
  const std::vector<double> f0 = DoublesAfter(kalvo_test::ReadFileBytes(dir / "files.f0"), 24);
  const std::vector<double> sp = DoublesAfter(kalvo_test::ReadFileBytes(dir / "files.sp"), 48);
  const std::string frames = std::to_string(f0.size());

  for (const std::string dtype : {"float64", "float32"}) {
    SCOPED_TRACE(dtype);
    const std::string out = dir / ("out-" + dtype);
    ProcessResult r = RunKalvo({"batch", in, out, "--format", "npz", "--dtype", dtype});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(kalvo_test::ListTree(out), (std::vector<std::string>{"a.kalvo.json", "a.npz"}));
    const std::string record = kalvo_test::ReadFileBytes(out + "/a.kalvo.json");
    EXPECT_NE(record.find("\"format\": \"npz archive\""), std::string::npos) << record;
    EXPECT_NE(record.find("\"dtype\": \"" + dtype + "\""), std::string::npos) << record;
    const std::vector<ZipMember> members = ReadZip(kalvo_test::ReadFileBytes(out + "/a.npz"));
    std::vector<std::string> names;
    for (const ZipMember &m : members) names.push_back(m.name);
    const std::vector<std::string> expected = {"f0.npy",
                                               "t.npy",
                                               "sp.npy",
                                               "ap.npy",
                                               "fs.npy",
                                               "frame_period.npy",
                                               "fft_size.npy",
                                               "coded_envelope.npy",
                                               "coded_aperiodicity.npy",
                                               "options.npy",
                                               "version.npy"};
    // ASSERT, not EXPECT, because the members are picked by position below: 0 is f0, 2 is sp and 4
    // is fs.
    ASSERT_EQ(names, expected);
    const bool single = dtype == "float32";
    const auto [f0_header, f0_data] = SplitNpy(members[0].data);
    // Cuts the header at the closing ", }", leaving out the padding that follows it.
    EXPECT_EQ(f0_header.substr(0, f0_header.find(", }")),
              std::string("{'descr': '") + (single ? "<f4" : "<f8") +
                  "', 'fortran_order': False, 'shape': (" + frames + ",)");
    // The 10 bytes before the dictionary count too: the array data must begin at a multiple of 64
    // in the member.
    EXPECT_EQ((10 + f0_header.size()) % 64, 0u);
    const auto [sp_header, sp_data] = SplitNpy(members[2].data);
    EXPECT_NE(sp_header.find("'shape': (" + frames + ", 513)"), std::string::npos) << sp_header;
    // These sizes must hold before the values are compared, since the loop below copies 4 bytes
    // per reference value out of sp_data without checking bounds.
    ASSERT_EQ(sp_data.size(), sp.size() * (single ? 4 : 8));
    ASSERT_EQ(f0_data.size(), f0.size() * (single ? 4 : 8));
    if (single) {
      // Each value rounded once to the nearest float.
      for (size_t i = 0; i < sp.size(); ++i) {
        float v;
        std::memcpy(&v, sp_data.data() + 4 * i, 4);
        ASSERT_EQ(v, static_cast<float>(sp[i])) << i;
      }
    } else {
      EXPECT_EQ(DoublesAfter(sp_data, 0), sp);
      EXPECT_EQ(DoublesAfter(f0_data, 0), f0);
    }
    const auto [fs_header, fs_data] = SplitNpy(members[4].data);
    EXPECT_EQ(LittleEndian(fs_data, 0, 8), 16000u);

    // Same directory, same format and dtype: the npz output is recognised as up to date just as
    // the parameter files are.
    r = RunKalvo({"batch", in, out, "--format", "npz", "--dtype", dtype});
    EXPECT_EQ(ParseSummary(r.err).skipped, 1) << r.err;
  }
  // --dtype without --format npz is refused with status 2, as is an unknown format, whereas a
  // failing input gives 1. The message must name the option that is needed.
  const ProcessResult mixed = RunKalvo({"batch", in, dir / "x", "--dtype", "float32"});
  EXPECT_EQ(mixed.status, 2);
  EXPECT_NE(mixed.err.find("--format npz"), std::string::npos) << mixed.err;
  EXPECT_EQ(RunKalvo({"batch", in, dir / "x", "--format", "hdf5"}).status, 2);
}

TEST(CliBatch, AnInterruptedBatchLeavesNoPartialFileAndResumes) {
  ScratchDir dir;
  const std::string in = dir / "in";
  const std::string out = dir / "out";
  MakeDir(in);
  // Six files of 4 s for two workers, so that work is still waiting when the signal arrives.
  const int files = 6;
  for (int i = 0; i < files; ++i)
    kalvo_test::WriteWav16(in + "/f" + std::to_string(i) + ".wav", Voice(100.0 + 20 * i, 4.0),
                           16000);

  const pid_t pid =
      kalvo_test::StartProcess({kKalvo, "batch", in, out, "-j", "2"}, dir / "o.txt", dir / "e.txt");
  ASSERT_GT(pid, 0);
  // Wait until a worker has its temporary files in place, then press Ctrl-C
  // (SIGINT to the whole process group, as a terminal does).
  bool saw_temporary = false;
  // Waits for up to 2000 * 5 ms = 10 s of sleep. The existence check comes first because out is
  // created by the batch itself and may not be there yet.
  for (int i = 0; i < 2000 && !saw_temporary; ++i) {
    if (kalvo_test::FileExists(out) && HasTemporaryFiles(out))
      saw_temporary = true;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A negative pid addresses a process group, so this relies on StartProcess having made the child
  // the leader of its own group.
  kill(-pid, SIGINT);
  const ProcessResult r = kalvo_test::WaitProcess(pid, dir / "o.txt", dir / "e.txt");
  // Checked only after the signal and the wait, so a failure here does not leave the batch
  // running.
  ASSERT_TRUE(saw_temporary) << "no temporary output seen while the batch ran";
  // The batch handles the signal and exits normally with 130, unlike the single commands in
  // CliInterrupt, which end by the signal itself.
  EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
  EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
  EXPECT_FALSE(HasTemporaryFiles(out)) << "left behind";
  // Whatever was finished is complete: whole triples of readable files, each
  // with its record.
  std::vector<std::string> left;
  int records = 0;
  for (const std::string &name : kalvo_test::ListTree(out)) {
    // 11 is the length of ".kalvo.json". The size test comes first so that the subtraction cannot
    // wrap on a shorter name.
    if (name.size() > 11 && name.compare(name.size() - 11, 11, ".kalvo.json") == 0) {
      ++records;
      continue;
    }
    left.push_back(name);
    const ProcessResult info = RunKalvo({"info", out + "/" + name});
    EXPECT_EQ(info.status, 0) << name << ": " << info.err;
  }
  // Each finished input has an .f0, an .sp and an .ap, so a remainder would mean a set was left
  // incomplete. How many finished depends on timing, so the checks below use the number found on
  // disk.
  EXPECT_EQ(left.size() % 3, 0u);
  const int finished = static_cast<int>(left.size() / 3);
  EXPECT_EQ(records, finished);
  // The summary counts what happened: the files done are those on disk, and
  // every file found is counted once.
  int interrupted = -1, not_started = -1;
  // ParseSummary stops at the failed count, so the two counts an interrupted run adds are read
  // from here.
  const size_t tail = r.err.find(" failed, ");
  ASSERT_NE(tail, std::string::npos) << r.err;
  ASSERT_EQ(std::sscanf(r.err.c_str() + tail, " failed, %d interrupted, %d not started",
                        &interrupted, &not_started),
            2)
      << r.err;
  const Summary stopped = ParseSummary(r.err);
  EXPECT_EQ(stopped.files, files) << r.err;
  EXPECT_EQ(stopped.done, finished) << r.err;
  EXPECT_EQ(stopped.failed, 0) << r.err;
  EXPECT_EQ(stopped.done + stopped.skipped + interrupted + not_started, files) << r.err;

  const ProcessResult resumed = RunKalvo({"batch", in, out});
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  const Summary s = ParseSummary(resumed.err);
  EXPECT_EQ(s.skipped, finished) << resumed.err;
  EXPECT_EQ(s.done, files - finished) << resumed.err;
  // Three outputs and a record for each of the 6 inputs, 24 files in all.
  EXPECT_EQ(kalvo_test::ListTree(out).size(), 4u * files);
}

// Workers killed outright (SIGKILL, as the OOM killer does) leave their
// temporary files; the next batch removes them and says so.
TEST(CliBatch, RemovesTheTemporaryFilesOfKilledWorkers) {
  ScratchDir dir;
  const std::string in = dir / "in";
  const std::string out = dir / "out";
  MakeDir(in);
  MakeDir(in + "/sub");
  // Long enough that neither worker finishes before the other has opened
  // its outputs, however late the second one starts.
  kalvo_test::WriteWav16(in + "/a.wav", Voice(120.0, 30.0), 16000);
  kalvo_test::WriteWav16(in + "/sub/b.wav", Voice(150.0, 30.0), 16000);
  const pid_t pid =
      kalvo_test::StartProcess({kKalvo, "batch", in, out, "-j", "2"}, dir / "o.txt", dir / "e.txt");
  ASSERT_GT(pid, 0);
  int temporaries = 0;
  for (int i = 0; i < 4000 && temporaries < 6; ++i) {
    // The listing is counted afresh on each poll; without the reset, files seen twice would be
    // added up to 6 too early.
    temporaries = 0;
    if (kalvo_test::FileExists(out))
      for (const std::string &name : kalvo_test::ListTree(out))
        temporaries += name.find(".kalvo-tmp-") != std::string::npos;
    if (temporaries < 6) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // SIGKILL cannot be caught, so no cleanup can run. The assertion on the count waits until the
  // processes are gone, so that a failure leaves none behind.
  kill(-pid, SIGKILL);  // the batch and its workers
  kalvo_test::WaitProcess(pid, dir / "o.txt", dir / "e.txt");
  ASSERT_EQ(temporaries, 6) << "both workers should have had their three files open";
  ASSERT_TRUE(HasTemporaryFiles(out));

  const ProcessResult r = RunKalvo({"batch", in, out});
  EXPECT_EQ(r.status, 0) << r.err;
  // The count is exact: 2 workers with 3 files each. Three of them lie under out/sub, so the
  // removal has to reach subdirectories.
  EXPECT_NE(r.err.find("removed 6 stale temporary files of stopped runs"), std::string::npos)
      << r.err;
  EXPECT_EQ(ParseSummary(r.err).done, 2) << r.err;
  EXPECT_FALSE(HasTemporaryFiles(out));
}

TEST(CliInterrupt, AnInterruptedCommandLeavesNoOutput) {
  ScratchDir dir;
  kalvo_test::WriteWav16(dir / "long.wav", Voice(140.0, 20.0), 16000);
  // Made beforehand because the polling loop lists it straight away, without the existence check
  // the batch tests use.
  MakeDir(dir / "out");
  // Both commands write into the same directory, so the first must leave it empty for the second
  // to be judged fairly.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{kKalvo, "resynth", dir / "long.wav", dir / "out/x.wav"},
        std::vector<std::string>{kKalvo, "analyze", dir / "long.wav", "-o", dir / "out/x"}}) {
    const pid_t pid = kalvo_test::StartProcess(args, dir / "o.txt", dir / "e.txt");
    bool saw_temporary = false;
    for (int i = 0; i < 4000 && !saw_temporary; ++i) {
      if (HasTemporaryFiles(dir / "out"))
        saw_temporary = true;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Sent to the one process, not to a group as in the batch tests.
    kill(pid, SIGTERM);
    const ProcessResult r = kalvo_test::WaitProcess(pid, dir / "o.txt", dir / "e.txt");
    EXPECT_TRUE(saw_temporary) << args[1];
    // The command must be seen to die from SIGTERM rather than exit with a status, so that whoever
    // started it can tell it was stopped.
    EXPECT_EQ(r.signal, SIGTERM) << args[1] << ": " << r.err;
    // Empty means neither temporary files nor finished outputs remain.
    EXPECT_EQ(kalvo_test::ListDir(dir / "out"), std::vector<std::string>{}) << args[1];
  }
}

TEST(CliProgress, ShownOnATerminalOnly) {
  ScratchDir dir;
  const std::string in = dir / "in";
  MakeDir(in);
  for (int i = 0; i < 3; ++i)
    kalvo_test::WriteWav16(in + "/f" + std::to_string(i) + ".wav", Voice(150.0, 0.5), 16000);

  // What appears on the terminal is read from out, whereas the runs through pipes below have their
  // messages in err.
  const ProcessResult bar = kalvo_test::RunOnTerminal({kKalvo, "batch", in, dir / "out"});
  EXPECT_EQ(bar.status, 0) << bar.out;
  // "\r\x1b[K" returns to the start of the line and erases it, so each redraw replaces the last.
  // The captured text holds all the redraws one after another, from 0/3 to 3/3.
  EXPECT_TRUE(ContainsInOrder(bar.out, {"\r\x1b[K[", "] 0/3 files"})) << bar.out;
  EXPECT_TRUE(ContainsInOrder(bar.out, {"\r\x1b[K[", "##", "] 3/3 files  ", " files/s  0:00 left"}))
      << bar.out;

  const ProcessResult stages =
      kalvo_test::RunOnTerminal({kKalvo, "resynth", in + "/f0.wav", dir / "r.wav"});
  EXPECT_EQ(stages.status, 0) << stages.out;
  // F0 first; then the envelope, the aperiodicity and the synthesis run
  // together, a block of frames at a time, with the share done.
  EXPECT_TRUE(
      ContainsInOrder(stages.out, {"[1/2] F0 estimation (Harvest)",
                                   "[2/2] spectral envelope, aperiodicity and synthesis", "100% "}))
      << stages.out;
  const ProcessResult analysis =
      kalvo_test::RunOnTerminal({kKalvo, "analyze", in + "/f0.wav", "-o", dir / "params"});
  EXPECT_EQ(analysis.status, 0) << analysis.out;
  EXPECT_TRUE(ContainsInOrder(
      analysis.out, {"[1/3] F0 estimation (Harvest)", "[2/3] spectral envelope (CheapTrick)",
                     "100% ", "[3/3] aperiodicity (D4C)", "100% "}))
      << analysis.out;

  // Not on a pipe, and not with --quiet on a terminal.
  const ProcessResult piped = RunKalvo({"batch", in, dir / "out2"});
  // A fresh output directory, so the three files are really analysed and a bar would have had
  // something to show. A carriage return is what a redraw starts with, so finding none means no
  // bar was drawn.
  EXPECT_EQ(piped.err.find('\r'), std::string::npos) << piped.err;
  const ProcessResult quiet =
      kalvo_test::RunOnTerminal({kKalvo, "resynth", in + "/f0.wav", dir / "q.wav", "--quiet"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");
}

}  // namespace
