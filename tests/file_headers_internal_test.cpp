// The header parser shared by the file readers, the command-line tool and the
// Python bindings: what it tells beyond the public readers' verdicts (which
// audioio_test and parameterio_test hold it to): folders and pipes, the chunk
// walk, the header lookup and the text form of F0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/file_headers.h"

namespace {

namespace ki = kalvo_internal;

// The running test's name goes into the path, so tests don't overwrite each other's files. Call it
// only from inside a test body: outside one, current_test_info() is null.
std::string TempPath(const std::string &suffix) {
  const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
  return ::testing::TempDir() + "kalvo_file_headers_" + info->name() + "_" + suffix;
}

// The mode "wb" truncates, so a loop may reuse one path for row after row. The ASSERT leaves only
// this helper; the calling test goes on.
void WriteFile(const std::string &path, const std::string &bytes) {
  FILE *fp = std::fopen(path.c_str(), "wb");
  ASSERT_NE(fp, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), fp);
  std::fclose(fp);
}

// error_number starts unset, so the check also requires OpenForReading to write 0 on success.
ki::UniqueFile Open(const std::string &path) {
  int error_number;
  ki::UniqueFile file = ki::OpenForReading(path.c_str(), &error_number);
  EXPECT_EQ(error_number, 0) << path;
  return file;
}

// Lowest byte first, whatever the machine's order: Le(16000, 4) gives 80 3E 00 00. Keep bytes at 4
// or below, since shifting a 32-bit value by 32 is undefined.
std::string Le(uint32_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return out;
}

// The size field counts the body alone, not the 8 bytes of id and size before it. The id must have
// four characters or the offsets expected below shift.
std::string Chunk(const std::string &id, const std::string &body) {
  return id + Le(static_cast<uint32_t>(body.size()), 4) + body + (body.size() % 2 ? "\0" : "");
}

// Makes the 16-byte body of a "fmt " chunk. Bytes per second and bytes per frame are derived:
// 16000 Hz, mono, 16 bits gives 32000 and 2.
std::string FormatBody(uint32_t tag, uint32_t channels, uint32_t fs, uint32_t bits) {
  return Le(tag, 2) + Le(channels, 2) + Le(fs, 4) + Le(fs * channels * bits / 8, 4) +
         Le(channels * bits / 8, 2) + Le(bits, 2);
}

// The size leaves out "RIFF" and itself but counts "WAVE", hence the 4. The first chunk starts at
// byte 12.
std::string Riff(const std::string &chunks) {
  return "RIFF" + Le(static_cast<uint32_t>(4 + chunks.size()), 4) + "WAVE" + chunks;
}

// Copies the value's bytes in the machine's own order, unlike Le, so T must be trivially copyable.
template <typename T>
std::string Raw(T value) {
  std::string out(sizeof(T), '\0');
  std::memcpy(&out[0], &value, sizeof(T));
  return out;
}

TEST(FileHeaders, OpeningTellsFoldersAndMissingFilesApart) {
  int error_number = -1;
  EXPECT_FALSE(ki::OpenForReading(nullptr, &error_number));
  EXPECT_NE(error_number, 0);
  EXPECT_FALSE(ki::OpenForReading(TempPath("missing").c_str(), &error_number));
  EXPECT_EQ(error_number, ENOENT);

  // A folder opens but holds no bytes: the readers refuse it at their first
  // check, and the caller learns it was a folder.
  const std::string folder = TempPath("folder");
  ::mkdir(folder.c_str(), 0700);
  ki::UniqueFile file = ki::OpenForReading(folder.c_str(), &error_number);
  ASSERT_TRUE(file);
  // The handle is valid although the error number is not 0, so a caller can't take a nonzero error
  // to mean that no file came back.
  EXPECT_EQ(error_number, EISDIR);
  ki::WavHeader wav;
  EXPECT_EQ(ki::ParseWavHeader(file.get(), &wav), ki::WavStatus::kRiffError);
  // Opened afresh so that the second parser doesn't depend on where the first one left the stream.
  file = ki::OpenForReading(folder.c_str(), &error_number);
  ki::ParameterHeader header;
  EXPECT_EQ(ki::ParseParameterHeader(file.get(), ki::ParameterKind::kUnknown, &header),
            ki::ParameterStatus::kHeaderError);
  ::rmdir(folder.c_str());
}

// Without a size to check against (a pipe), the values are found missing by
// the read itself, and a header that announces billions of values costs
// no more memory than what arrives.
TEST(FileHeaders, PipedParameterFileIsCheckedByTheRead) {
  const std::string fifo = TempPath("fifo");
  ::unlink(fifo.c_str());
  // mkfifo fails if the name exists, which is why a pipe left by an earlier run is unlinked first.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The header announces INT32_MAX values but only two doubles follow, 40 bytes in all.
  const std::string bytes = std::string("F0  NOF ") + Raw<int32_t>(INT32_MAX) + "FP  " + Raw(5.0) +
                            Raw(100.0) + Raw(200.0);
  // Opening a pipe for writing waits for a reader and the other way round, so both ends can't be
  // opened in turn on one thread. The lambda borrows fifo and bytes, which must live until the
  // join.
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd >= 0) {
      (void)!::write(fd, bytes.data(), bytes.size());
      ::close(fd);
    }
  });
  int error_number;
  ki::UniqueFile file = ki::OpenForReading(fifo.c_str(), &error_number);
  ASSERT_TRUE(file);
  EXPECT_EQ(ki::FileSize(file.get()), -1);
  ki::ParameterHeader header;
  // With the size unknown, the announced count can't be refuted yet, so parsing succeeds and keeps
  // it.
  ASSERT_EQ(ki::ParseParameterHeader(file.get(), ki::ParameterKind::kF0, &header),
            ki::ParameterStatus::kOk);
  EXPECT_EQ(header.value_count, static_cast<uint64_t>(INT32_MAX));
  std::unique_ptr<double[]> values;
  // The writer closes its end after 16 bytes of values, so the read meets the end of the stream
  // and reports the shortage.
  EXPECT_EQ(ki::ReadParameterValues(file.get(), header, &values),
            ki::ParameterStatus::kValuesMissing);
  file.reset();
  writer.join();
  ::unlink(fifo.c_str());
}

TEST(FileHeaders, ChunkWalkFollowsTheSizes) {
  struct Row {
    const char *name;
    std::string bytes;
    bool riff_wave;
    // -1 stands for no "fmt " chunk found, and a data_offset of -1 for no "data" chunk; data_size
    // is then 0.
    int64_t format_size;
    int format_tag;
    bool extensible;
    int channels, bits;
    int64_t data_offset, data_size;
  };
  const std::string pcm = FormatBody(1, 1, 16000, 16);
  // The 22 counts what follows it: 2 bytes of valid bits, 4 of channel mask and 16 of sub-format,
  // 40 bytes in all. The walk must report the tag from the sub-format, 3, and not 0xFFFE.
  std::string extension = FormatBody(0xFFFE, 2, 48000, 24) + Le(22, 2) + Le(24, 2) + Le(3, 4) +
                          Le(3, 2) + std::string(14, '\x01');    // sub-format 3: float
  const std::string list = Chunk("LIST", "INFOdata in a note");  // "data" inside: not a chunk
  // Data offsets add up from the 12 opening bytes. Plain: 12 + 24 for the format chunk + 8 for the
  // data chunk's id and size = 44. With the 26-byte list chunk in front it is 70.
  const Row rows[] = {
      {"plain", Riff(Chunk("fmt ", pcm) + Chunk("data", "abcd")), true, 16, 1, false, 1, 16, 44, 4},
      {"list chunk first", Riff(list + Chunk("fmt ", pcm) + Chunk("data", "ab")), true, 16, 1,
       false, 1, 16, 12 + 8 + 18 + 24 + 8, 2},
      {"extensible", Riff(Chunk("fmt ", extension) + Chunk("data", "")), true, 40, 3, true, 2, 24,
       12 + 48 + 8, 0},
      {"no data chunk", Riff(Chunk("fmt ", pcm)), true, 16, 1, false, 1, 16, -1, 0},
      {"not RIFF", "RIFX" + Riff("").substr(4), false, -1, 0, false, 0, 0, -1, 0},
      {"empty", "", false, -1, 0, false, 0, 0, -1, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = TempPath("walk");
    WriteFile(path, row.bytes);
    ki::UniqueFile file = Open(path);
    const ki::WavChunks chunks = ki::WalkWavChunks(file.get());
    EXPECT_EQ(chunks.riff_wave, row.riff_wave);
    EXPECT_EQ(chunks.format_size, row.format_size);
    EXPECT_EQ(chunks.format_tag, row.format_tag);
    EXPECT_EQ(chunks.extensible, row.extensible);
    EXPECT_EQ(chunks.channels, row.channels);
    EXPECT_EQ(chunks.bits_per_sample, row.bits);
    EXPECT_EQ(chunks.data_offset, row.data_offset);
    EXPECT_EQ(chunks.data_size, row.data_size);
    EXPECT_EQ(chunks.file_size, static_cast<int64_t>(row.bytes.size()));
    // At most the 12 opening bytes are counted, so the empty file gives 0.
    EXPECT_EQ(chunks.bytes_at_start, static_cast<int64_t>(std::min<size_t>(row.bytes.size(), 12)));
  }
}

// The byte scan of the fixed reading and the chunk walk disagree exactly
// where a chunk before the samples holds the letters "data".
TEST(FileHeaders, ByteScanAndChunkWalkOnADataNote) {
  const std::string path = TempPath("note");
  const std::string note = Chunk("LIST", "INFOdata");
  WriteFile(path, Riff(Chunk("fmt ", FormatBody(1, 1, 8000, 8)) + note + Chunk("data", "\x80")));
  ki::UniqueFile file = Open(path);
  ki::WavHeader header;
  ASSERT_EQ(ki::ParseWavHeader(file.get(), &header), ki::WavStatus::kOk);
  const ki::WavChunks chunks = ki::WalkWavChunks(file.get());
  // 36 ends the format chunk; 8 + 4 + 4 pass the list's id and size, "INFO" and the note's "data",
  // reaching 52. The last 4 are skipped where a size would stand, though here they hold the real
  // chunk's id. The walk steps over the whole 16-byte note and lands on 60.
  EXPECT_EQ(header.data_offset, 36 + 8 + 4 + 4 + 4);  // just after the note's "data"
  EXPECT_EQ(chunks.data_offset, 36 + 16 + 8);
}

TEST(FileHeaders, LookUpTakesTheFirstMatchingWord) {
  const std::string path = TempPath("lookup");
  // "NOF " also appears in the values, after the real one.
  WriteFile(path, std::string("SPECNOF ") + Raw<int32_t>(2) + "FP  " + Raw(5.5) + "FFT " +
                      Raw<int32_t>(8) + "NOD " + Raw<int32_t>(0) + "FS  " + Raw<int32_t>(8000) +
                      "NOF " + Raw<int32_t>(99));
  struct Row {
    const char *tag;
    bool found;
    double value;
  };
  // The value is read from right behind the word: a double for "FP  ", a 32-bit integer for the
  // other words found. A tag shorter than four characters is not matched as a prefix, and a null
  // tag is simply not found.
  const Row rows[] = {
      {"NOF ", true, 2.0},    {"FP  ", true, 5.5},
      {"FS  ", true, 8000.0}, {"SPEC", true, 541478734.0 /* the next word, "NOF ", as an int */},
      {"XYZ ", false, 0.0},   {"NO", false, 0.0},
      {nullptr, false, 0.0}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.tag == nullptr ? "NULL" : row.tag);
    // Reopened per row, so each lookup starts from the beginning of the file.
    ki::UniqueFile file = Open(path);
    double value = -1.0;
    EXPECT_EQ(ki::LookUpHeaderValue(file.get(), row.tag, &value), row.found);
    if (row.found) {
      EXPECT_EQ(value, row.value);
    }
  }
}

TEST(FileHeaders, ExactTagsOnlyWhenEveryTagIsInPlace) {
  const std::string good = std::string("AP  NOF ") + Raw<int32_t>(0) + "FP  " + Raw(5.0) + "FFT " +
                           Raw<int32_t>(8) + "NOD " + Raw<int32_t>(0) + "FS  " + Raw<int32_t>(8000);
  const std::string path = TempPath("tags");
  // -1 leaves the header whole; byte 12 is where "FP  " stands and byte 40 where "FS  " does. The
  // replacement has the same length, so the fields behind it keep their places.
  for (int damaged : {-1, 12, 40}) {
    SCOPED_TRACE(damaged);
    std::string bytes = good;
    if (damaged >= 0) bytes.replace(damaged, 4, "XXXX");
    WriteFile(path, bytes);
    ki::UniqueFile file = Open(path);
    ki::ParameterHeader header;
    // The frame period and sampling rate tags are read past, not checked.
    ASSERT_EQ(ki::ParseParameterHeader(file.get(), ki::ParameterKind::kUnknown, &header),
              ki::ParameterStatus::kOk);
    EXPECT_EQ(header.kind, ki::ParameterKind::kAperiodicity);
    // The FFT size of 8 gives 8 / 2 + 1 = 5 values per row.
    EXPECT_EQ(header.row_length, 5);
    EXPECT_EQ(header.exact_tags, damaged < 0);
  }
}

TEST(FileHeaders, TextF0) {
  struct Row {
    const char *name;
    std::string text;
    bool ok;
    // Counted from 1, with 0 for a text that parsed.
    int bad_line;
    std::vector<double> times, f0;
  };
  const Row rows[] = {
      {"CRLF, as WriteF0 writes it",
       "0.00000 0.00000\r\n0.00500 101.25000\r\n",
       true,
       0,
       {0.0, 0.005},
       {0.0, 101.25}},
      {"LF", "0.00000 0.00000\n0.00500 101.25000\n", true, 0, {0.0, 0.005}, {0.0, 101.25}},
      {"last line unended, blanks around",
       "  0.1\t200 \n0.2 300",
       true,
       0,
       {0.1, 0.2},
       {200.0, 300.0}},
      {"empty", "", true, 0, {}, {}},
      {"one number", "0.1 200\n0.2\n", false, 2, {}, {}},
      {"three numbers", "0.1 200 7\n", false, 1, {}, {}},
      {"empty line inside", "0.1 200\n\n0.3 100\n", false, 2, {}, {}},
      {"binary header", std::string("F0  NOF ") + Raw<int32_t>(0), false, 1, {}, {}},
      {"numbers run together", "0.1200\n", false, 1, {}, {}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = TempPath("text");
    WriteFile(path, row.text);
    ki::UniqueFile file = Open(path);
    ki::F0Text text;
    EXPECT_EQ(ki::ReadF0Text(file.get(), &text), row.ok);
    EXPECT_EQ(text.bad_line, row.bad_line);
    // After a failure only bad_line is checked; what times and f0 then hold is left open.
    if (!row.ok) continue;
    // Compared exactly: parsing must give the same double as the compiler does for the literal.
    EXPECT_EQ(text.times, row.times);
    EXPECT_EQ(text.f0, row.f0);
  }
}

}  // namespace
