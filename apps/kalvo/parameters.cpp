/*
 * Reads, checks, writes and describes parameter files: F0 contours, and matrices of spectral
 * envelope or aperiodicity with one row per frame. ReadF0File and ReadMatrixFile start with
 * ReadParameterHeader, which compares the announced counts with the file size, and only then
 * allocate buffers and call the library's readers. Library calls run under StdoutCapture, and what
 * they print becomes the text of a Failure. The writers fill an OutputFile's temporary path and
 * check its size; committing is left to the caller.
 */
#include "parameters.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "cli.h"
#include "internal/file_headers.h"
#include "library.h"
#include "outputs.h"

namespace kalvo_cli {

// Values lie row after row in one block, with a table of row pointers for library functions that
// take double**. Neither count may be negative.
Matrix::Matrix(int rows, int columns, double value)
    : rows_(rows), columns_(columns), data_(static_cast<size_t>(rows) * columns, value) {
  Point();
}
// The pointers are rebuilt, not copied, since copies would lead into the other matrix's block.
Matrix::Matrix(const Matrix &other)
    : rows_(other.rows_), columns_(other.columns_), data_(other.data_) {
  Point();
}
Matrix &Matrix::operator=(const Matrix &other) {
  if (this != &other) {
    rows_ = other.rows_;
    columns_ = other.columns_;
    data_ = other.data_;
    Point();
  }
  return *this;
}
// Moving a vector keeps its buffer, so the moved row pointers stay valid without Point(). The
// source becomes 0 x 0 to match its emptied vectors.
Matrix::Matrix(Matrix &&other) noexcept
    : rows_(other.rows_),
      columns_(other.columns_),
      data_(std::move(other.data_)),
      pointers_(std::move(other.pointers_)) {
  other.rows_ = other.columns_ = 0;
}
Matrix &Matrix::operator=(Matrix &&other) noexcept {
  rows_ = other.rows_;
  columns_ = other.columns_;
  data_ = std::move(other.data_);
  pointers_ = std::move(other.pointers_);
  other.rows_ = other.columns_ = 0;
  return *this;
}
// Must run after anything that reallocates data_ or changes the shape. With 3 columns, row 2
// starts at element 6; the product is taken in size_t so that large matrices do not overflow int.
void Matrix::Point() {
  pointers_.resize(static_cast<size_t>(rows_));
  for (int i = 0; i < rows_; ++i) pointers_[i] = data_.data() + static_cast<size_t>(i) * columns_;
}

namespace {}  // namespace

const char *ParameterKindName(ParameterKind kind) {
  switch (kind) {
    case ParameterKind::kF0:
      return "F0 contour";
    case ParameterKind::kSpectralEnvelope:
      return "spectral envelope";
    case ParameterKind::kAperiodicity:
      return "aperiodicity";
    default:
      return "unknown";
  }
}

namespace {

// Kinds without a counterpart become kNone, which ReadParameterHeader reports as not a parameter
// file.
ParameterKind KindOf(kalvo_internal::ParameterKind kind) {
  switch (kind) {
    case kalvo_internal::ParameterKind::kF0:
      return ParameterKind::kF0;
    case kalvo_internal::ParameterKind::kSpectralEnvelope:
      return ParameterKind::kSpectralEnvelope;
    case kalvo_internal::ParameterKind::kAperiodicity:
      return ParameterKind::kAperiodicity;
    default:
      return ParameterKind::kNone;
  }
}

// n & (n - 1) clears the lowest set bit: 1024 gives 0 and passes, 1536 leaves 1024 and fails. The
// n >= 2 test shuts out 1, 0 and negative numbers.
bool IsPowerOfTwo(int n) { return n >= 2 && (n & (n - 1)) == 0; }

// Judges a write by the size of the temporary file, so it has to run before Commit renames that
// file away. A file that cannot be examined has size -1 and fails as well.
void CheckWritten(const OutputFile &output, long long expected, const std::string &printed) {
  if (FileSize(output.temporary_path()) != expected)
    throw Failure(Format("cannot write %s: %s", output.path().c_str(),
                         printed.empty() ? "the disk may be full" : printed.c_str()));
}

}  // namespace

// Does not throw for a file that cannot be opened or is shorter than four bytes; both give kNone.
// Only the tag is looked at, so a damaged file can still have a kind.
ParameterKind SniffParameterKind(const std::string &path) {
  FILE *file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return ParameterKind::kNone;
  unsigned char tag[4] = {0, 0, 0, 0};
  const size_t got = std::fread(tag, 1, 4, file);
  std::fclose(file);
  if (got != 4) return ParameterKind::kNone;
  return KindOf(kalvo_internal::ParameterKindOfTag(tag));
}

ParameterHeader ReadParameterHeader(const std::string &path) {
  FILE *file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    // errno is copied before other calls can change it.
    const int error = errno;
    throw Failure(Format("cannot open %s: %s", path.c_str(), ErrnoText(error).c_str()));
  }
  kalvo_internal::ParameterHeader parsed;
  const kalvo_internal::ParameterStatus status =
      kalvo_internal::ParseParameterHeader(file, kalvo_internal::ParameterKind::kUnknown, &parsed);
  const long long size = kalvo_internal::FileSize(file);
  std::fclose(file);

  ParameterHeader h;
  h.kind = KindOf(parsed.kind);
  // The kind is settled before the status is examined, because the later messages name it.
  if (h.kind == ParameterKind::kNone)
    throw Failure(Format("%s: not a kalvo parameter file (no F0, SPEC or AP tag)", path.c_str()));
  const std::string what = Format("%s: malformed %s file", path.c_str(), ParameterKindName(h.kind));
  if (status == kalvo_internal::ParameterStatus::kHeaderIncomplete)
    throw Failure(what + ": the header is cut short");
  if (status == kalvo_internal::ParameterStatus::kHeaderError || !parsed.exact_tags)
    throw Failure(what + ": unexpected header tags");
  h.frames = parsed.frames;
  h.frame_period = parsed.frame_period;
  if (h.frames < 0) throw Failure(Format("%s: %d frames", what.c_str(), h.frames));
  // Written as a negated comparison so that NaN fails too. Zero frames are accepted above, but a
  // frame period of 0 is not.
  if (!(h.frame_period > 0.0) || !std::isfinite(h.frame_period) || h.frame_period > 1e6)
    throw Failure(Format("%s: frame period %g ms", what.c_str(), h.frame_period));
  long long expected;
  if (h.kind == ParameterKind::kF0) {
    // A 24-byte header and one double per frame: 100 frames make 824 bytes.
    expected = 24 + 8LL * h.frames;
  } else {
    h.fft_size = parsed.fft_size;
    h.dimensions = parsed.dimensions;
    h.fs = parsed.fs;
    if (!IsPowerOfTwo(h.fft_size) || h.fft_size > (1 << 17))
      throw Failure(Format("%s: FFT size %d is not a power of two", what.c_str(), h.fft_size));
    if (h.dimensions < 0 || h.dimensions > h.fft_size)
      throw Failure(Format("%s: %d dimensions", what.c_str(), h.dimensions));
    // Coded envelope rows decode through a transform of fft_size / 2 points,
    // which yields at most that many coefficients.
    if (h.kind == ParameterKind::kSpectralEnvelope && h.dimensions > 0 &&
        !kalvo_internal::CodedRowsDecodable(parsed))
      throw Failure(
          Format("%s: %d coded coefficients per frame, but an FFT size of %d decodes "
                 "at most %d",
                 what.c_str(), h.dimensions, h.fft_size, h.fft_size / 2));
    if (h.fs <= 0) throw Failure(Format("%s: sampling rate %d", what.c_str(), h.fs));
    // Zero dimensions means full rows: an FFT size of 1024 gives 513 values, and 100 such frames
    // make 48 + 8 * 100 * 513 = 410448 bytes. Coded rows hold exactly `dimensions` values. The LL
    // constant keeps the product out of int arithmetic.
    h.row_length = h.dimensions == 0 ? h.fft_size / 2 + 1 : h.dimensions;
    expected = 48 + 8LL * h.frames * h.row_length;
  }
  // The size must match exactly, so both cut files and trailing bytes are refused. It also keeps a
  // false frame count from driving the allocations in the readers.
  if (size != expected)
    throw Failure(
        Format("%s: the header announces %d frames (%lld bytes) but the file has %lld "
               "bytes",
               what.c_str(), h.frames, expected, size));
  return h;
}

std::vector<double> ReadF0File(const std::string &path, ParameterHeader *header) {
  const ParameterHeader h = ReadParameterHeader(path);
  if (h.kind != ParameterKind::kF0)
    throw Failure(
        Format("%s: holds a %s, not an F0 contour", path.c_str(), ParameterKindName(h.kind)));
  // The spare element means there is a buffer to pass even with 0 frames; it is trimmed off after
  // reading. The times are needed for the call only and are dropped.
  std::vector<double> f0(static_cast<size_t>(h.frames) + 1, 0.0);
  std::vector<double> times(static_cast<size_t>(h.frames) + 1, 0.0);
  StdoutCapture capture;
  const int ok = ReadF0(path.c_str(), times.data(), f0.data());
  const std::string printed = capture.Finish();
  if (ok != 1)
    throw Failure(Format("cannot read %s: %s", path.c_str(),
                         printed.empty() ? "read error" : printed.c_str()));
  f0.resize(static_cast<size_t>(h.frames));
  // Zero is allowed and marks an unvoiced frame, as DescribeParameterFile counts them.
  for (double v : f0)
    if (!std::isfinite(v) || v < 0.0)
      throw Failure(Format("%s: holds an F0 value of %g Hz", path.c_str(), v));
  // Filled only after the checks have passed, so a throw leaves the caller's header as it was.
  // Callers that do not need it pass null.
  if (header != nullptr) *header = h;
  return f0;
}

// `kind` must be the spectral envelope or the aperiodicity, because anything but the former goes
// to the aperiodicity reader.
Matrix ReadMatrixFile(const std::string &path, ParameterKind kind, ParameterHeader *header) {
  const ParameterHeader h = ReadParameterHeader(path);
  if (h.kind != kind)
    throw Failure(Format("%s: holds a %s, not a %s", path.c_str(), ParameterKindName(h.kind),
                         ParameterKindName(kind)));
  Matrix values(h.frames, h.row_length);
  StdoutCapture capture;
  const int ok = kind == ParameterKind::kSpectralEnvelope
                     ? ReadSpectralEnvelope(path.c_str(), values.pointers())
                     : ReadAperiodicity(path.c_str(), values.pointers());
  const std::string printed = capture.Finish();
  if (ok != 1)
    throw Failure(Format("cannot read %s: %s", path.c_str(),
                         printed.empty() ? "read error" : printed.c_str()));
  // A matching size says nothing about the contents, so each value is tested. Negative values
  // pass; only NaN and infinities are refused.
  for (int i = 0; i < values.rows(); ++i)
    for (int k = 0; k < values.columns(); ++k)
      if (!std::isfinite(values[i][k]))
        throw Failure(
            Format("%s: frame %d holds a value that is not a finite number", path.c_str(), i));
  if (header != nullptr) *header = h;
  return values;
}

void WriteF0File(const std::vector<double> &f0, double frame_period, const OutputFile &output) {
  std::vector<double> times(f0.size());
  // The period is in milliseconds and the times in seconds: frame 200 at 5 ms lies at 1.0 s.
  for (size_t i = 0; i < f0.size(); ++i) times[i] = i * frame_period / 1000.0;
  StdoutCapture capture;
  WriteF0(output.temporary_path().c_str(), static_cast<int>(f0.size()), frame_period, times.data(),
          f0.data(), 0);
  CheckWritten(output, 24 + 8LL * static_cast<long long>(f0.size()), capture.Finish());
}

// The columns must agree with the header fields as ReadParameterHeader expects: fft_size / 2 + 1
// when `dimensions` is 0, otherwise `dimensions`. The expected byte count is taken from the
// matrix.
void WriteMatrixFile(ParameterKind kind, const Matrix &values, int fs, double frame_period,
                     int fft_size, int dimensions, const OutputFile &output) {
  StdoutCapture capture;
  if (kind == ParameterKind::kSpectralEnvelope)
    WriteSpectralEnvelope(output.temporary_path().c_str(), fs, values.rows(), frame_period,
                          fft_size, dimensions, values.const_pointers());
  else
    WriteAperiodicity(output.temporary_path().c_str(), fs, values.rows(), frame_period, fft_size,
                      dimensions, values.const_pointers());
  CheckWritten(output, 48 + 8LL * values.rows() * values.columns(), capture.Finish());
}

// Only an F0 file has its data read; the other kinds are described from the header alone.
std::vector<std::string> DescribeParameterFile(const std::string &path) {
  const ParameterHeader h = ReadParameterHeader(path);
  std::vector<std::string> lines;
  lines.push_back(Format("type: %s (kalvo parameter file)", ParameterKindName(h.kind)));
  if (h.kind != ParameterKind::kF0) lines.push_back(Format("sampling rate: %d Hz", h.fs));
  lines.push_back(Format("frames: %d", h.frames));
  lines.push_back(Format("frame period: %g ms", h.frame_period));
  // Measures from the first frame to the last: 201 frames at 5 ms give 1.000 s. The test keeps an
  // empty file from showing a negative duration.
  lines.push_back(
      Format("duration: %.3f s", h.frames > 0 ? (h.frames - 1) * h.frame_period / 1000.0 : 0.0));
  if (h.kind == ParameterKind::kF0) {
    std::vector<double> f0 = ReadF0File(path, nullptr);
    std::vector<double> voiced;
    for (double v : f0)
      if (v > 0.0) voiced.push_back(v);
    lines.push_back(Format("voiced frames: %zu", voiced.size()));
    if (!voiced.empty()) {
      std::sort(voiced.begin(), voiced.end());
      // The values are sorted, so the ends are the range. With an even count the median is the
      // upper of the two middle values, the third of four.
      lines.push_back(Format("F0 range: %.1f ... %.1f Hz, median %.1f Hz", voiced.front(),
                             voiced.back(), voiced[voiced.size() / 2]));
    }
    return lines;
  }
  lines.push_back(Format("FFT size: %d", h.fft_size));
  if (h.dimensions == 0) {
    lines.push_back(Format("dimensions: %d (full rows, 0 ... %g Hz)", h.row_length, h.fs / 2.0));
  } else if (h.kind == ParameterKind::kSpectralEnvelope) {
    lines.push_back(Format("dimensions: %d (coded: mel-cepstral coefficients)", h.dimensions));
  } else {
    lines.push_back(Format("dimensions: %d (coded: one value per 3 kHz band, dB)", h.dimensions));
  }
  return lines;
}

}  // namespace kalvo_cli
