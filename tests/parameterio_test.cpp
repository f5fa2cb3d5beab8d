// Parameter files through the public interface: exact layouts, header
// queries, round trips, and a table of truncated and corrupted files.
#include <gtest/gtest.h>
#include <kalvo/codec.h>
#include <kalvo/parameterio.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "internal/file_headers.h"
#include "matrix.h"
#include "test_support.h"

namespace {

using kalvo_test::RowMatrix;
using Bytes = std::vector<unsigned char>;

// Lies outside the range of RandomMatrix and differs from all values the tests store, so an
// element that still holds it was not written.
const double kSentinel = -98765.4321;

// A file name private to this test (and process), removed afterwards.
class ScratchFile {
 public:
  explicit ScratchFile(const std::string &suffix) {
    // The test info exists only while a test runs, so objects of this class must be created inside
    // a test body. The suffix keeps several files of one test apart.
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("kalvo_parameterio_") + info->test_suite_name() + "_" +
                       info->name() + "_" + std::to_string(getpid()) + "_" + suffix;
    // A slash, whether from a test name or from the suffix, would otherwise point into a directory
    // that may not exist.
    for (char &c : name)
      if (c == '/') c = '_';
    path_ = ::testing::TempDir() + name;
    // A leftover file would defeat the tests that expect a missing file or check that a refused
    // write created none.
    std::remove(path_.c_str());
  }
  ~ScratchFile() { std::remove(path_.c_str()); }
  const char *c_str() const { return path_.c_str(); }

 private:
  // Owns the characters that c_str() hands out, so those pointers last only as long as this
  // object.
  std::string path_;
};

// A file that cannot be opened gives an empty vector, the same as an empty file; use FileExists
// where the difference matters.
Bytes ReadBytes(const char *path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the whole content. The stream closes on return, so a reader opened afterwards sees all
// the bytes.
void WriteBytes(const char *path, const Bytes &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

bool FileExists(const char *path) { return std::ifstream(path).good(); }

// Copies exactly four characters and no terminator, which is why shorter tags are padded with
// spaces, as in "FP  ".
void Append(Bytes *bytes, const char *tag) { bytes->insert(bytes->end(), tag, tag + 4); }
// Takes the bytes as they lie in memory, so the expected files are in the byte order of the
// machine that runs the test.
void AppendInt(Bytes *bytes, int32_t value) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(&value);
  bytes->insert(bytes->end(), p, p + 4);
}
void AppendDouble(Bytes *bytes, double value) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(&value);
  bytes->insert(bytes->end(), p, p + 8);
}
// Overwrites four bytes in place and does not grow the vector, so offset + 4 must not exceed its
// size. The frame count is at 8; in matrix files the FFT length is at 28 and the dimensions at 36.
void PutInt(Bytes *bytes, size_t offset, int32_t value) {
  std::memcpy(bytes->data() + offset, &value, 4);
}

// Runs f with standard output captured and returns what it printed.
std::string Captured(const std::function<void()> &f) {
  ::testing::internal::CaptureStdout();
  // Google Test allows one capture of standard output at a time, so f must not call Captured
  // itself.
  f();
  return ::testing::internal::GetCapturedStdout();
}

// The engine is seeded by the caller, so the same arguments give the same matrix again within a
// build.
RowMatrix RandomMatrix(int rows, int columns, uint32_t seed) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<double> uniform(-1e3, 1e3);
  RowMatrix m(rows, columns);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < columns; ++j) m[i][j] = uniform(engine);
  return m;
}

// ------------------------------------------------------------ layouts

TEST(ParameterFile, F0LayoutIsExact) {
  ScratchFile file("f0");
  const double f0[] = {100.5, 0.0, 220.25};
  const double positions[] = {0.0, 0.005, 0.01};
  // With a text flag of 0 the positions leave no trace in the file: the expected bytes below hold
  // only the frame period and the f0 values.
  EXPECT_EQ(Captured([&] { WriteF0(file.c_str(), 3, 5.8, positions, f0, 0); }), "");
  Bytes expected;
  Append(&expected, "F0  ");
  Append(&expected, "NOF ");
  AppendInt(&expected, 3);
  Append(&expected, "FP  ");
  AppendDouble(&expected, 5.8);
  for (double v : f0) AppendDouble(&expected, v);
  EXPECT_EQ(expected.size(), 24u + 8u * 3u);
  EXPECT_EQ(ReadBytes(file.c_str()), expected);
}

TEST(ParameterFile, MatrixLayoutsAreExact) {
  struct Row {
    const char *kind;
    int number_of_dimensions;
    int values_per_row;
  };
  // With 0 dimensions a row is a full half spectrum, 8 / 2 + 1 = 5 values for FFT length 8;
  // otherwise the number of dimensions is itself the row width.
  const Row rows[] = {{"SPEC", 0, 5}, {"SPEC", 3, 3}, {"AP  ", 0, 5}, {"AP  ", 2, 2}};
  for (const Row &row : rows) {
    SCOPED_TRACE(::testing::Message() << row.kind << ", nod " << row.number_of_dimensions);
    ScratchFile file("matrix");
    const RowMatrix matrix = RandomMatrix(2, row.values_per_row, 7);
    const bool envelope = std::strcmp(row.kind, "SPEC") == 0;
    if (envelope)
      WriteSpectralEnvelope(file.c_str(), 16000, 2, 5.0, 8, row.number_of_dimensions, matrix.in());
    else
      WriteAperiodicity(file.c_str(), 16000, 2, 5.0, 8, row.number_of_dimensions, matrix.in());
    Bytes expected;
    Append(&expected, row.kind);
    Append(&expected, "NOF ");
    AppendInt(&expected, 2);
    Append(&expected, "FP  ");
    AppendDouble(&expected, 5.0);
    Append(&expected, "FFT ");
    AppendInt(&expected, 8);
    Append(&expected, "NOD ");
    AppendInt(&expected, row.number_of_dimensions);
    Append(&expected, "FS  ");
    AppendInt(&expected, 16000);
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < row.values_per_row; ++j) AppendDouble(&expected, matrix[i][j]);
    // Checks the hand-built bytes before they serve as the reference: a full row of 5 gives 48 + 8
    // * 2 * 5 = 128 bytes.
    EXPECT_EQ(expected.size(), 48u + 8u * 2u * row.values_per_row);
    EXPECT_EQ(ReadBytes(file.c_str()), expected);
  }
}

TEST(ParameterFile, TextF0IsTwoColumnsAndIsRefusedByTheReader) {
  ScratchFile file("text");
  const double f0[] = {100.0, 0.0, 123.456789};
  const double positions[] = {0.0, 0.005, 0.01};
  // The last argument selects text output: position and f0 with five decimals each and a CR LF
  // line end, so 123.456789 comes out as 123.45679.
  WriteF0(file.c_str(), 3, 5.0, positions, f0, 1);
  const Bytes bytes = ReadBytes(file.c_str());
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
            "0.00000 100.00000\r\n0.00500 0.00000\r\n0.01000 123.45679\r\n");

  double read_f0[3] = {kSentinel, kSentinel, kSentinel};
  double read_positions[3] = {kSentinel, kSentinel, kSentinel};
  int result = -1;
  // The text starts with "0.00" where the reader wants the tag "F0  ", so it stops there and
  // leaves both arrays alone.
  EXPECT_EQ(Captured([&] { result = ReadF0(file.c_str(), read_positions, read_f0); }),
            "Header error.\n");
  EXPECT_EQ(result, 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(read_f0[i], kSentinel);
    EXPECT_EQ(read_positions[i], kSentinel);
  }
}

// ------------------------------------------------------------ header queries

TEST(ParameterFile, HeaderQueries) {
  ScratchFile f0_file("f0"), envelope_file("envelope"), ap_file("ap");
  const double f0[] = {100.0, 110.0, 120.0, 130.0};
  // Null positions are accepted here because the binary layout does not store them.
  WriteF0(f0_file.c_str(), 4, 2.5, nullptr, f0, 0);
  const RowMatrix full = RandomMatrix(3, 513, 11);
  WriteSpectralEnvelope(envelope_file.c_str(), 22050, 3, 5.8, 1024, 0, full.in());
  const RowMatrix coded = RandomMatrix(3, 2, 12);
  WriteAperiodicity(ap_file.c_str(), 22050, 3, 5.8, 1024, 2, coded.in());

  struct Row {
    const char *file;
    const char *tag;
    double expected;
  };
  // Exactly four characters of the tag count, and case matters: "FS  and more" finds the sampling
  // rate, while "FS" and "fs  " find nothing. An absent tag gives 0.0, the same as the stored 0 of
  // "NOD ", so the result alone cannot tell these two apart.
  const Row rows[] = {
      {f0_file.c_str(), "NOF ", 4.0},
      {f0_file.c_str(), "FP  ", 2.5},
      {f0_file.c_str(), "FS  ", 0.0},
      {f0_file.c_str(), "FFT ", 0.0},
      {envelope_file.c_str(), "NOF ", 3.0},
      {envelope_file.c_str(), "FP  ", 5.8},
      {envelope_file.c_str(), "FFT ", 1024.0},
      {envelope_file.c_str(), "NOD ", 0.0},
      {envelope_file.c_str(), "FS  ", 22050.0},
      {envelope_file.c_str(), "XYZ ", 0.0},
      {envelope_file.c_str(), "FS", 0.0},
      {envelope_file.c_str(), "", 0.0},
      {envelope_file.c_str(), "FS  and more", 22050.0},
      {ap_file.c_str(), "NOD ", 2.0},
      {ap_file.c_str(), "FS  ", 22050.0},
      {ap_file.c_str(), "fs  ", 0.0},
  };
  for (const Row &row : rows) {
    // Starts at a value that no row expects, so an expected 0.0 has to come from the call.
    double value = -1.0;
    EXPECT_EQ(Captured([&] { value = GetHeaderInformation(row.file, row.tag); }), "");
    EXPECT_EQ(value, row.expected) << row.file << " '" << row.tag << "'";
  }
  EXPECT_EQ(GetHeaderInformation(envelope_file.c_str(), nullptr), 0.0);
}

TEST(ParameterFile, HeaderQueryOfTruncatedOrMissingFile) {
  ScratchFile file("envelope"), missing("missing");
  const RowMatrix full = RandomMatrix(1, 5, 3);
  WriteSpectralEnvelope(file.c_str(), 16000, 1, 5.0, 8, 0, full.in());
  // The complete file is kept in memory because the loop below overwrites it with ever different
  // prefixes.
  const Bytes bytes = ReadBytes(file.c_str());
  struct Row {
    size_t length;
    const char *tag;
    double expected;
  };
  // A field can be read once its last byte is there, even if the rest of the header is missing.
  // The frame count ends at byte 12, the frame period at 24 and the sampling rate at 48; lengths
  // 10, 20 and 46 cut into those very fields.
  const Row rows[] = {{0, "NOF ", 0.0},  {10, "NOF ", 0.0}, {12, "NOF ", 1.0},    {20, "FP  ", 0.0},
                      {24, "FP  ", 5.0}, {46, "FS  ", 0.0}, {48, "FS  ", 16000.0}};
  for (const Row &row : rows) {
    WriteBytes(file.c_str(), Bytes(bytes.begin(), bytes.begin() + row.length));
    EXPECT_EQ(GetHeaderInformation(file.c_str(), row.tag), row.expected)
        << "length " << row.length << ", tag '" << row.tag << "'";
  }
  double value = -1.0;
  EXPECT_EQ(Captured([&] { value = GetHeaderInformation(missing.c_str(), "NOF "); }),
            "File cannot be opened.\n");
  EXPECT_EQ(value, 0.0);
}

// ------------------------------------------------------------ round trips

TEST(ParameterFile, F0RoundTripRecomputesTemporalPositions) {
  ScratchFile file("f0");
  const int n = 50;
  const double frame_period = 5.8;
  // The positions are filled with -1.0, which the reader must not give back: it derives them from
  // the frame index and the stored period.
  std::vector<double> f0(n), positions(n, -1.0);
  for (int i = 0; i < n; ++i) f0[i] = i % 7 == 0 ? 0.0 : 80.0 + 3.3 * i;
  WriteF0(file.c_str(), n, frame_period, positions.data(), f0.data(), 0);
  // Stops the test if the count differs, since ReadF0 gets no array length and the vectors below
  // hold n values.
  ASSERT_EQ(GetHeaderInformation(file.c_str(), "NOF "), n);
  std::vector<double> read_f0(n), read_positions(n);
  EXPECT_EQ(ReadF0(file.c_str(), read_positions.data(), read_f0.data()), 1);
  EXPECT_EQ(read_f0, f0);
  // The comparison is exact, so the order of operations matters: i * frame_period / 1000.0 could
  // round differently in the last bit.
  for (int i = 0; i < n; ++i) EXPECT_EQ(read_positions[i], i / 1000.0 * frame_period) << i;
}

// Any double survives bit for bit, special values included.
TEST(ParameterFile, MatrixRoundTripsAreBitExact) {
  struct Row {
    int fft_size;
    int number_of_dimensions;
    int values_per_row;
  };
  // The first two rows store full half spectra, such as 16 / 2 + 1 = 9 values; in the other two
  // the dimensions set the width, whatever the FFT length.
  const Row rows[] = {{16, 0, 9}, {1024, 0, 513}, {2048, 40, 40}, {2048, 5, 5}};
  for (const Row &row : rows) {
    for (int kind = 0; kind < 2; ++kind) {
      SCOPED_TRACE(::testing::Message() << (kind == 0 ? "SPEC" : "AP  ") << ", fft " << row.fft_size
                                        << ", nod " << row.number_of_dimensions);
      ScratchFile file("matrix");
      RowMatrix matrix = RandomMatrix(7, row.values_per_row, 99 + kind);
      // These values need a comparison of bits: a NaN is not equal to itself, and -0.0 == 0.0
      // would hide a lost sign.
      matrix[0][0] = std::numeric_limits<double>::quiet_NaN();
      matrix[1][0] = -std::numeric_limits<double>::infinity();
      matrix[2][0] = std::numeric_limits<double>::denorm_min();
      matrix[3][0] = -0.0;
      if (kind == 0)
        WriteSpectralEnvelope(file.c_str(), 48000, 7, 5.0, row.fft_size, row.number_of_dimensions,
                              matrix.in());
      else
        WriteAperiodicity(file.c_str(), 48000, 7, 5.0, row.fft_size, row.number_of_dimensions,
                          matrix.in());
      // For rows of 9 values this is 48 + 8 * 7 * 9 = 552 bytes.
      EXPECT_EQ(ReadBytes(file.c_str()).size(), 48u + 8u * 7u * row.values_per_row);
      RowMatrix read(7, row.values_per_row, kSentinel);
      const int result = kind == 0 ? ReadSpectralEnvelope(file.c_str(), read.out())
                                   : ReadAperiodicity(file.c_str(), read.out());
      EXPECT_EQ(result, 1);
      EXPECT_TRUE(read.BitwiseEquals(matrix));
    }
  }
}

// The caller's sequence: code, store, query the header to size the arrays,
// read, decode; the result equals decoding without the file.
TEST(ParameterFile, CodedParametersThroughFiles) {
  const int fs = 48000, fft_size = 2048, frames = 6, nd = 32, bins = fft_size / 2 + 1;
  RowMatrix spectrogram(frames, bins), aperiodicity(frames, bins);
  for (int i = 0; i < frames; ++i)
    for (int k = 0; k < bins; ++k) {
      // Frequency of bin k in Hz: the last bin, 1024, gives 1024 * 48000 / 2048 = 24000.
      const double f = static_cast<double>(k) * fs / fft_size;
      // The added 1e-5 keeps the envelope well above zero at high frequencies, where the
      // exponential of frame 0 falls to about 6e-6.
      spectrogram[i][k] = std::exp(-f / (2000.0 + 300.0 * i)) + 1e-5;
      aperiodicity[i][k] = std::pow(10.0, (-40.0 + 38.0 * f / 24000.0 + i) / 20.0);
    }
  // The number of coded aperiodicity columns depends on the sampling rate. CodeAperiodicity is not
  // told the width of its output, so the matrix must be made with this n.
  const int n = GetNumberOfAperiodicities(fs);
  RowMatrix coded_sp(frames, nd), coded_ap(frames, n);
  CodeSpectralEnvelope(spectrogram.in(), frames, fs, fft_size, nd, coded_sp.out());
  CodeAperiodicity(aperiodicity.in(), frames, fs, fft_size, coded_ap.out());

  ScratchFile sp_file("sp"), ap_file("ap");
  // Passing nd as the number of dimensions makes the writer take 32 values per row; 0 would make
  // it take 1025 from rows that hold 32.
  WriteSpectralEnvelope(sp_file.c_str(), fs, frames, 5.0, fft_size, nd, coded_sp.in());
  WriteAperiodicity(ap_file.c_str(), fs, frames, 5.0, fft_size, n, coded_ap.in());

  const int sp_frames = static_cast<int>(GetHeaderInformation(sp_file.c_str(), "NOF "));
  const int sp_dims = static_cast<int>(GetHeaderInformation(sp_file.c_str(), "NOD "));
  const int ap_dims = static_cast<int>(GetHeaderInformation(ap_file.c_str(), "NOD "));
  // These stop the test before the decoders run, since those are called with frames, nd and fs
  // rather than with the sizes read from the files.
  ASSERT_EQ(sp_frames, frames);
  ASSERT_EQ(sp_dims, nd);
  ASSERT_EQ(ap_dims, n);
  RowMatrix read_sp(sp_frames, sp_dims), read_ap(sp_frames, ap_dims);
  ASSERT_EQ(ReadSpectralEnvelope(sp_file.c_str(), read_sp.out()), 1);
  ASSERT_EQ(ReadAperiodicity(ap_file.c_str(), read_ap.out()), 1);

  RowMatrix direct_sp(frames, bins), via_file_sp(frames, bins);
  // Both decodes get the same arguments apart from the coded rows, so any difference in the output
  // would come from the trip through the file.
  DecodeSpectralEnvelope(coded_sp.in(), frames, fs, fft_size, nd, direct_sp.out());
  DecodeSpectralEnvelope(read_sp.in(), frames, fs, fft_size, nd, via_file_sp.out());
  EXPECT_TRUE(direct_sp.BitwiseEquals(via_file_sp));
  RowMatrix direct_ap(frames, bins), via_file_ap(frames, bins);
  DecodeAperiodicity(coded_ap.in(), frames, fs, fft_size, direct_ap.out());
  DecodeAperiodicity(read_ap.in(), frames, fs, fft_size, via_file_ap.out());
  EXPECT_TRUE(direct_ap.BitwiseEquals(via_file_ap));
}

TEST(ParameterFile, ZeroFramesWriteHeaderOnlyFiles) {
  ScratchFile f0_file("f0"), sp_file("sp"), ap_file("ap");
  // With zero frames the writers accept null arrays and still produce a complete header of 24 or
  // 48 bytes.
  WriteF0(f0_file.c_str(), 0, 5.0, nullptr, nullptr, 0);
  WriteSpectralEnvelope(sp_file.c_str(), 16000, 0, 5.0, 1024, 0, nullptr);
  WriteAperiodicity(ap_file.c_str(), 16000, 0, 5.0, 1024, 0, nullptr);
  EXPECT_EQ(ReadBytes(f0_file.c_str()).size(), 24u);
  EXPECT_EQ(ReadBytes(sp_file.c_str()).size(), 48u);
  EXPECT_EQ(ReadBytes(ap_file.c_str()).size(), 48u);
  EXPECT_EQ(GetHeaderInformation(sp_file.c_str(), "NOF "), 0.0);

  double f0 = kSentinel, position = kSentinel;
  // Reading no frames counts as success, so the result is 1 although nothing is stored.
  EXPECT_EQ(ReadF0(f0_file.c_str(), &position, &f0), 1);
  EXPECT_EQ(f0, kSentinel);
  EXPECT_EQ(position, kSentinel);
  RowMatrix matrix(1, 513, kSentinel);
  EXPECT_EQ(ReadSpectralEnvelope(sp_file.c_str(), matrix.out()), 1);
  EXPECT_EQ(ReadAperiodicity(ap_file.c_str(), matrix.out()), 1);
  EXPECT_TRUE(matrix.BitwiseEquals(RowMatrix(1, 513, kSentinel)));

  ScratchFile text("text");
  WriteF0(text.c_str(), 0, 5.0, nullptr, nullptr, 1);
  // Needed beside the size check, because ReadBytes also returns nothing for a file that was never
  // created.
  EXPECT_TRUE(FileExists(text.c_str()));
  EXPECT_TRUE(ReadBytes(text.c_str()).empty());
}

// Nothing in a file name is interpreted.
TEST(ParameterFile, FileNamesArePlainPaths) {
  // The name holds printf conversions, a backslash, quotes and spaces. If it were used as a format
  // string or passed through a shell, the file would end up under another name or fail to open.
  ScratchFile file("odd name %s %n %% \\ 'q' \"dq\" .f0");
  const double f0[] = {123.0, 0.0};
  EXPECT_EQ(Captured([&] { WriteF0(file.c_str(), 2, 5.0, nullptr, f0, 0); }), "");
  double read_f0[2], positions[2];
  EXPECT_EQ(ReadF0(file.c_str(), positions, read_f0), 1);
  EXPECT_EQ(read_f0[0], 123.0);
  EXPECT_EQ(GetHeaderInformation(file.c_str(), "NOF "), 2.0);
}

// ------------------------------------------------------------ failures

TEST(ParameterFile, FilesThatCannotBeOpened) {
  ScratchFile missing("missing");
  // The parent directory does not exist, so opening for writing fails too; a plain missing file
  // would simply be created.
  const std::string no_directory = std::string(missing.c_str()) + "_no_such_dir/file";
  const char *names[] = {missing.c_str(), nullptr};
  const double value = 1.0;
  const double *row[] = {&value};
  double out = kSentinel, positions = kSentinel;
  double *out_row[] = {&out};
  for (const char *name : names) {
    SCOPED_TRACE(name == nullptr ? "null file name" : "missing file");
    // Neither outcome of a reader, so the 0 checked after the first call must have been returned
    // by it.
    int result = -1;
    EXPECT_EQ(Captured([&] { result = ReadF0(name, &positions, &out); }),
              "File cannot be opened.\n");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Captured([&] { result = ReadSpectralEnvelope(name, out_row); }),
              "File cannot be opened.\n");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Captured([&] { result = ReadAperiodicity(name, out_row); }),
              "File cannot be opened.\n");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out, kSentinel);
    EXPECT_EQ(positions, kSentinel);
  }
  const char *unwritable[] = {no_directory.c_str(), nullptr};
  for (const char *name : unwritable) {
    EXPECT_EQ(Captured([&] { WriteF0(name, 1, 5.0, &value, &value, 0); }),
              "File cannot be opened.\n");
    EXPECT_EQ(Captured([&] { WriteF0(name, 1, 5.0, &value, &value, 1); }),
              "File cannot be opened.\n");
    // One frame of one dimension matches the single value in row. The sizes are valid, so the
    // message is about opening the file and not about a negative size.
    EXPECT_EQ(Captured([&] { WriteSpectralEnvelope(name, 16000, 1, 5.0, 0, 1, row); }),
              "File cannot be opened.\n");
    EXPECT_EQ(Captured([&] { WriteAperiodicity(name, 16000, 1, 5.0, 0, 1, row); }),
              "File cannot be opened.\n");
  }
}

TEST(ParameterFile, WritersRefuseNegativeSizes) {
  const double value = 1.0;
  const double *row[] = {&value};
  struct Row {
    int f0_length;
    int fft_size;
    int number_of_dimensions;
  };
  // The third row has a negative FFT length although one dimension already fixes the row width:
  // each size is checked, even when it is not needed to find the width.
  const Row rows[] = {{-1, 8, 0}, {1, -8, 0}, {1, -8, 1}, {1, 8, -1}};
  for (const Row &r : rows) {
    SCOPED_TRACE(::testing::Message()
                 << r.f0_length << ", " << r.fft_size << ", " << r.number_of_dimensions);
    ScratchFile file("negative");
    EXPECT_EQ(Captured([&] {
                WriteSpectralEnvelope(file.c_str(), 16000, r.f0_length, 5.0, r.fft_size,
                                      r.number_of_dimensions, row);
              }),
              "Size cannot be negative.\n");
    // The sizes are checked before the file is opened, so a refused call leaves no empty file
    // behind. The constructor of ScratchFile has removed any earlier one.
    EXPECT_FALSE(FileExists(file.c_str()));
    EXPECT_EQ(Captured([&] {
                WriteAperiodicity(file.c_str(), 16000, r.f0_length, 5.0, r.fft_size,
                                  r.number_of_dimensions, row);
              }),
              "Size cannot be negative.\n");
    EXPECT_FALSE(FileExists(file.c_str()));
  }
  ScratchFile file("negative_f0");
  for (int text_flag : {0, 1}) {
    EXPECT_EQ(Captured([&] { WriteF0(file.c_str(), -1, 5.0, &value, &value, text_flag); }),
              "Size cannot be negative.\n");
    EXPECT_FALSE(FileExists(file.c_str()));
  }
}

// Every reader against every truncation of a valid file and a set of
// corrupted headers: a refused file leaves the outputs untouched and prints
// one line; an accepted one writes exactly the announced rows and values.
class ReaderTable : public ::testing::Test {
 protected:
  // The values index the kinds array in ParserMessage, so the order of both must stay the same.
  enum Kind { kF0, kEnvelope, kAp };
  // Larger than the 3 rows of 5 values in a valid file, so that values written too far to the
  // right or one row too low land on sentinels and are noticed.
  static const int kRows = 4, kColumns = 12;

  // Valid file: 3 frames; matrices with FFT 8 and NOD 0 (5 values per row).
  static Bytes ValidFile(Kind kind) {
    Bytes bytes;
    Append(&bytes, kind == kF0 ? "F0  " : kind == kEnvelope ? "SPEC" : "AP  ");
    Append(&bytes, "NOF ");
    AppendInt(&bytes, 3);
    Append(&bytes, "FP  ");
    AppendDouble(&bytes, 5.0);
    // An F0 file has one value per frame, 48 bytes in all; a matrix file has 3 * 5 = 15 values and
    // 168 bytes.
    int values = 3;
    if (kind != kF0) {
      Append(&bytes, "FFT ");
      AppendInt(&bytes, 8);
      Append(&bytes, "NOD ");
      AppendInt(&bytes, 0);
      Append(&bytes, "FS  ");
      AppendInt(&bytes, 16000);
      values = 15;
    }
    // Each value is different, so a reader that shifts or swaps elements cannot go unnoticed.
    for (int i = 0; i < values; ++i) AppendDouble(&bytes, 100.0 + i);
    return bytes;
  }

  struct Outcome {
    int result;
    std::string message;
    RowMatrix matrix;  // f0 in row 0, temporal positions in row 1 for kF0
  };

  // Replaces the file at path, runs the reader of the given kind on sentinel-filled arrays and
  // returns all it did. It also holds the reader's message against that of the header parser, so
  // each table row checks both.
  static Outcome Read(Kind kind, const Bytes &bytes, const char *path) {
    WriteBytes(path, bytes);
    Outcome outcome{-1, "", RowMatrix(kRows, kColumns, kSentinel)};
    outcome.message = Captured([&] {
      if (kind == kF0)
        outcome.result = ReadF0(path, outcome.matrix.out()[1], outcome.matrix.out()[0]);
      else if (kind == kEnvelope)
        outcome.result = ReadSpectralEnvelope(path, outcome.matrix.out());
      else
        outcome.result = ReadAperiodicity(path, outcome.matrix.out());
    });
    EXPECT_EQ(ParserMessage(kind, path), outcome.message);
    return outcome;
  }

  // What the header parser that the tool and the Python bindings use says
  // of the file: the reader's message, or "" when it reads every value.
  static std::string ParserMessage(Kind kind, const char *path) {
    const kalvo_internal::ParameterKind kinds[] = {kalvo_internal::ParameterKind::kF0,
                                                   kalvo_internal::ParameterKind::kSpectralEnvelope,
                                                   kalvo_internal::ParameterKind::kAperiodicity};
    // The file is expected to open, as Read has just written it.
    int error_number;
    kalvo_internal::UniqueFile file = kalvo_internal::OpenForReading(path, &error_number);
    kalvo_internal::ParameterHeader header;
    kalvo_internal::ParameterStatus status =
        kalvo_internal::ParseParameterHeader(file.get(), kinds[kind], &header);
    std::unique_ptr<double[]> values;
    // The values are read only after a good header, so that the first failure is the one reported.
    if (status == kalvo_internal::ParameterStatus::kOk)
      status = kalvo_internal::ReadParameterValues(file.get(), header, &values);
    const std::string text = kalvo_internal::ParameterStatusText(status);
    // The status text has no line end but the readers print one; the empty text of a good file
    // stays empty to match their silence.
    return text.empty() ? text : text + "\n";
  }

  static const char *Name(Kind kind) {
    return kind == kF0 ? "F0" : kind == kEnvelope ? "SPEC" : "AP";
  }
};

TEST_F(ReaderTable, TruncatedFilesAreRefused) {
  ScratchFile file("truncated");
  const RowMatrix untouched(kRows, kColumns, kSentinel);
  for (Kind kind : {kF0, kEnvelope, kAp}) {
    const Bytes valid = ValidFile(kind);
    const size_t header = kind == kF0 ? 24 : 48;
    // Covers each length from 0 to one byte short of the complete file: 48 cuts for F0 and 168 for
    // each matrix kind.
    for (size_t length = 0; length < valid.size(); ++length) {
      SCOPED_TRACE(::testing::Message() << Name(kind) << " cut to " << length << " bytes");
      const Outcome outcome =
          Read(kind, Bytes(valid.begin(), valid.begin() + length), file.c_str());
      EXPECT_EQ(outcome.result, 0);
      // Below 4 bytes the kind tag itself is cut. From there to the end of the header a field is
      // missing, and from the header's length on only values are. An F0 file cut to 24 bytes thus
      // has a complete header and no values.
      const char *expected = length < 4        ? "Header error.\n"
                             : length < header ? "Header is incomplete.\n"
                                               : "File holds fewer values than its header "
                                                 "announces.\n";
      EXPECT_EQ(outcome.message, expected);
      EXPECT_TRUE(outcome.matrix.BitwiseEquals(untouched));
    }
  }
}

TEST_F(ReaderTable, CorruptedHeaders) {
  struct Row {
    const char *name;
    std::function<void(Bytes *)> corrupt;
    // Set for changes at bytes 28 and 36. An F0 file has its first two values there, so the change
    // would damage data instead of a size.
    bool matrices_only;
    const char *message;  // "" when the file is accepted
    int rows_written;
    // Values per row for the matrix kinds; 0 stands for the full row of 5.
    int values_written;
  };
  const char *negative = "Header announces a negative size.\n";
  const char *missing = "File holds fewer values than its header announces.\n";
  // The announced size is weighed against the 15 values present: 3 rows of 6 need 18 and are
  // refused, while 3 rows of 2 need 6 and the rest is ignored. An FFT length of 2 gives 2 / 2 + 1
  // = 2 values per row, and a length of 0 gives 1.
  const Row rows[] = {
      {"intact", [](Bytes *) {}, false, "", 3, 0},
      {"kind tag lower case", [](Bytes *b) { (*b)[0] = std::tolower((*b)[0]); }, false,
       "Header error.\n", 0, 0},
      // The tags that size the caller's arrays must stand in place (see
      // regression_parameterio_test.cpp); the others are read past.
      {"frame-period tag renamed (not compared)",
       [](Bytes *b) { std::memcpy(b->data() + 12, "XXXX", 4); }, false, "", 3, 0},
      {"frame-count tag renamed", [](Bytes *b) { std::memcpy(b->data() + 4, "XXXX", 4); }, false,
       "Header error.\n", 0, 0},
      {"trailing bytes ignored", [](Bytes *b) { b->insert(b->end(), 13, 0xff); }, false, "", 3, 0},
      {"negative frame count", [](Bytes *b) { PutInt(b, 8, -1); }, false, negative, 0, 0},
      {"most negative frame count", [](Bytes *b) { PutInt(b, 8, INT32_MIN); }, false, negative, 0,
       0},
      {"fewer frames announced", [](Bytes *b) { PutInt(b, 8, 2); }, false, "", 2, 0},
      {"one frame too many", [](Bytes *b) { PutInt(b, 8, 4); }, false, missing, 0, 0},
      {"huge frame count", [](Bytes *b) { PutInt(b, 8, INT32_MAX); }, false, missing, 0, 0},
      {"negative FFT length", [](Bytes *b) { PutInt(b, 28, -8); }, true, negative, 0, 0},
      {"negative dimensions", [](Bytes *b) { PutInt(b, 36, -3); }, true, negative, 0, 0},
      {"dimensions below the full row", [](Bytes *b) { PutInt(b, 36, 2); }, true, "", 3, 2},
      {"dimensions above the file", [](Bytes *b) { PutInt(b, 36, 6); }, true, missing, 0, 0},
      {"huge dimensions", [](Bytes *b) { PutInt(b, 36, INT32_MAX); }, true, missing, 0, 0},
      {"huge FFT length", [](Bytes *b) { PutInt(b, 28, INT32_MAX); }, true, missing, 0, 0},
      {"huge frames and dimensions",
       [](Bytes *b) {
         // Together these announce almost 2^62 values, or about 2^65 bytes. That byte count does
         // not fit in 64 bits, so a plain product could wrap to a small number and pass for
         // available.
         PutInt(b, 8, INT32_MAX);
         PutInt(b, 36, INT32_MAX);
       },
       true, missing, 0, 0},
      {"FFT length 2, full rows of 2", [](Bytes *b) { PutInt(b, 28, 2); }, true, "", 3, 2},
      {"FFT length 0, full rows of 1", [](Bytes *b) { PutInt(b, 28, 0); }, true, "", 3, 1},
  };
  ScratchFile file("corrupted");
  for (Kind kind : {kF0, kEnvelope, kAp}) {
    for (const Row &row : rows) {
      if (row.matrices_only && kind == kF0) continue;
      SCOPED_TRACE(::testing::Message() << Name(kind) << ": " << row.name);
      Bytes bytes = ValidFile(kind);
      row.corrupt(&bytes);
      const Outcome outcome = Read(kind, bytes, file.c_str());
      EXPECT_EQ(outcome.message, row.message);
      EXPECT_EQ(outcome.result, *row.message == '\0' ? 1 : 0);

      // What the reader may have written: F0 values in row 0 and positions
      // in row 1, or the first rows_written rows of values_written values.
      RowMatrix expected(kRows, kColumns, kSentinel);
      // An F0 file counts as one value per row, so the index below works for all three kinds.
      const int values = kind == kF0 ? 1 : row.values_written == 0 ? 5 : row.values_written;
      const size_t header = kind == kF0 ? 24 : 48;
      for (int i = 0; i < row.rows_written; ++i)
        for (int j = 0; j < values; ++j) {
          double v;
          // Values are packed without gaps at the announced width. With 2 dimensions, row 1 starts
          // at value 2, byte 48 + 16 = 64, and so with 102.0.
          std::memcpy(&v, bytes.data() + header + 8 * (i * values + j), 8);
          if (kind == kF0) {
            expected[0][i] = v;
            // Repeats the reader's order of operations with the stored period of 5.0, because the
            // comparison is bit for bit.
            expected[1][i] = i / 1000.0 * 5.0;
          } else {
            expected[i][j] = v;
          }
        }
      // For a refused file rows_written is 0, the loop above does nothing, and this demands that
      // all sentinels survive.
      EXPECT_TRUE(outcome.matrix.BitwiseEquals(expected));
    }
  }
}

// A reader of one kind refuses the files of the others.
TEST_F(ReaderTable, KindsAreNotInterchangeable) {
  ScratchFile file("kinds");
  // Of the nine pairs the three matching ones are skipped. The valid SPEC and AP files differ only
  // in their first four bytes, so there the kind tag alone must cause the refusal.
  for (Kind written : {kF0, kEnvelope, kAp})
    for (Kind reader : {kF0, kEnvelope, kAp}) {
      if (written == reader) continue;
      const Outcome outcome = Read(reader, ValidFile(written), file.c_str());
      EXPECT_EQ(outcome.result, 0) << Name(written) << " read as " << Name(reader);
      EXPECT_EQ(outcome.message, "Header error.\n");
      EXPECT_TRUE(outcome.matrix.BitwiseEquals(RowMatrix(kRows, kColumns, kSentinel)));
    }
}

}  // namespace
