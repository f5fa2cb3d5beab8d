// Parameter-file readers against headers whose sizing entries are not where
// a caller finds them. A caller sizes its arrays with GetHeaderInformation
// (the first header word equal to the tag); the readers take the sizes at
// fixed offsets. When the two disagree the reader must refuse the file
// rather than write past the caller's arrays. (Found by fuzz/read_*_fuzz.)
#include <gtest/gtest.h>
#include <kalvo/parameterio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "matrix.h"

namespace {

using Bytes = std::vector<unsigned char>;
const double kSentinel = -4321.5;

void Tag(Bytes *b, const char *tag) { b->insert(b->end(), tag, tag + 4); }
void Int(Bytes *b, int32_t v) {
  const auto *p = reinterpret_cast<const unsigned char *>(&v);
  b->insert(b->end(), p, p + 4);
}
void Double(Bytes *b, double v) {
  const auto *p = reinterpret_cast<const unsigned char *>(&v);
  b->insert(b->end(), p, p + 8);
}
void Values(Bytes *b, int count) {
  for (int i = 0; i < count; ++i) Double(b, 0.5 + i);
}

// A double whose low four bytes spell `tag` and whose high four bytes hold
// `high` (little-endian machines, as the files are written).
double DoubleWithLowWord(const char *tag, uint32_t high) {
  unsigned char bytes[8];
  std::memcpy(bytes, tag, 4);
  std::memcpy(bytes + 4, &high, 4);
  double value;
  std::memcpy(&value, bytes, 8);
  return value;
}

Bytes MatrixHeader(const char *kind, const char *nof, int32_t frames, double frame_period,
                   const char *fft, int32_t fft_size, const char *nod, int32_t dimensions) {
  Bytes b;
  Tag(&b, kind);
  Tag(&b, nof);
  Int(&b, frames);
  Tag(&b, "FP  ");
  Double(&b, frame_period);
  Tag(&b, fft);
  Int(&b, fft_size);
  Tag(&b, nod);
  Int(&b, dimensions);
  Tag(&b, "FS  ");
  Int(&b, 16000);
  return b;
}

class TempFile {
 public:
  TempFile(const std::string &name, const Bytes &bytes)
      : path_(::testing::TempDir() + "kalvo_regression_" + std::to_string(getpid()) + "_" + name) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const char *path() const { return path_.c_str(); }

 private:
  std::string path_;
};

struct MatrixCase {
  const char *name;
  Bytes bytes;
  int expected_result;
};

std::vector<MatrixCase> MatrixCases(const char *kind) {
  std::vector<MatrixCase> cases;
  {
    // The frame-count tag is damaged: the caller finds no "NOF " and sizes
    // 0 rows, the reader would take 3 rows from offset 8.
    Bytes b = MatrixHeader(kind, "NO\x0e ", 3, 5.0, "FFT ", 8, "NOD ", 0);
    Values(&b, 15);
    cases.push_back({"damaged frame-count tag", b, 0});
  }
  {
    // The low word of the frame period spells "NOD ": the caller finds it
    // first and takes the high word (2) as the row length, the reader 5.
    Bytes b = MatrixHeader(kind, "NOF ", 2, DoubleWithLowWord("NOD ", 2), "FFT ", 8, "NOD ", 5);
    Values(&b, 10);
    cases.push_back({"frame period spells NOD", b, 0});
  }
  {
    // No "FFT " tag: the caller takes FFT length 0 (rows of 1 value), the
    // reader 8 (rows of 5 values).
    Bytes b = MatrixHeader(kind, "NOF ", 2, 5.0, "FFTX", 8, "NOD ", 0);
    Values(&b, 10);
    cases.push_back({"missing FFT tag", b, 0});
  }
  {
    // A well-formed file is still read.
    Bytes b = MatrixHeader(kind, "NOF ", 2, 5.0, "FFT ", 8, "NOD ", 0);
    Values(&b, 10);
    cases.push_back({"well-formed", b, 1});
  }
  return cases;
}

// Sizes the rows as a caller does and reads.
void CheckMatrixReader(const char *kind, int (*reader)(const char *, double **)) {
  for (const MatrixCase &c : MatrixCases(kind)) {
    SCOPED_TRACE(std::string(kind) + ": " + c.name);
    TempFile file("matrix", c.bytes);
    const int frames = static_cast<int>(GetHeaderInformation(file.path(), "NOF "));
    const int fft_size = static_cast<int>(GetHeaderInformation(file.path(), "FFT "));
    const int dimensions = static_cast<int>(GetHeaderInformation(file.path(), "NOD "));
    const int columns = dimensions == 0 ? fft_size / 2 + 1 : dimensions;
    kalvo_test::RowMatrix matrix(frames, columns, kSentinel);
    ::testing::internal::CaptureStdout();
    const int result = reader(file.path(), matrix.out());
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.expected_result);
    if (c.expected_result == 0) {
      EXPECT_EQ(printed, "Header error.\n");
      for (int i = 0; i < matrix.rows(); ++i)
        for (int k = 0; k < matrix.columns(); ++k) EXPECT_EQ(matrix[i][k], kSentinel);
    } else {
      EXPECT_EQ(printed, "");
      EXPECT_EQ(matrix[1][4], 0.5 + 9);
    }
  }
}

TEST(RegressionParameterFiles, SpectralEnvelopeReaderRefusesMisplacedSizingTags) {
  CheckMatrixReader("SPEC", ReadSpectralEnvelope);
}

TEST(RegressionParameterFiles, AperiodicityReaderRefusesMisplacedSizingTags) {
  CheckMatrixReader("AP  ", ReadAperiodicity);
}

TEST(RegressionParameterFiles, F0ReaderRefusesMisplacedFrameCount) {
  // "NOF " is not at offset 4 but in the values: the caller sizes 1 frame,
  // the reader would take 4 from offset 8.
  Bytes b;
  Tag(&b, "F0  ");
  Tag(&b, "NOX ");
  Int(&b, 4);
  Tag(&b, "FP  ");
  Double(&b, 5.0);
  Tag(&b, "NOF ");
  Int(&b, 1);
  Double(&b, 100.0);
  Double(&b, 101.0);
  Double(&b, 102.0);
  TempFile file("f0", b);
  const int frames = static_cast<int>(GetHeaderInformation(file.path(), "NOF "));
  ASSERT_EQ(frames, 1);
  std::vector<double> positions(frames, kSentinel), f0(frames, kSentinel);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(ReadF0(file.path(), positions.data(), f0.data()), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Header error.\n");
  EXPECT_EQ(positions[0], kSentinel);
  EXPECT_EQ(f0[0], kSentinel);
}

}  // namespace
