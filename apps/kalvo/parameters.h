// The three parameter streams in memory, and their files.
#ifndef KALVO_APPS_KALVO_PARAMETERS_H_
#define KALVO_APPS_KALVO_PARAMETERS_H_

#include <string>
#include <vector>

namespace kalvo_cli {

class OutputFile;

// Row-major matrix with the array of row pointers the library's functions take.
class Matrix {
 public:
  Matrix() = default;
  Matrix(int rows, int columns, double value = 0.0);
  Matrix(const Matrix &other);
  Matrix &operator=(const Matrix &other);
  Matrix(Matrix &&other) noexcept;
  Matrix &operator=(Matrix &&other) noexcept;

  int rows() const { return rows_; }
  int columns() const { return columns_; }
  double *operator[](int row) { return data_.data() + static_cast<size_t>(row) * columns_; }
  const double *operator[](int row) const {
    return data_.data() + static_cast<size_t>(row) * columns_;
  }
  double **pointers() { return pointers_.data(); }
  const double *const *const_pointers() const { return pointers_.data(); }

 private:
  void Point();
  int rows_ = 0;
  int columns_ = 0;
  std::vector<double> data_;
  std::vector<double *> pointers_;
};

// F0 contour, spectral envelope and aperiodicity on one frame grid.
struct Parameters {
  int fs = 0;
  double frame_period = 5.0;  // ms
  int fft_size = 0;
  std::vector<double> f0;  // Hz per frame, 0 = unvoiced
  Matrix spectrogram;      // frames x (fft_size / 2 + 1), power
  Matrix aperiodicity;     // frames x (fft_size / 2 + 1), ratio 0 ... 1
  int frames() const { return static_cast<int>(f0.size()); }
};

enum class ParameterKind { kNone, kF0, kSpectralEnvelope, kAperiodicity };

// The header of a parameter file, checked against the file's size.
struct ParameterHeader {
  ParameterKind kind = ParameterKind::kNone;
  int frames = 0;
  double frame_period = 0.0;  // ms
  int fft_size = 0;           // matrices only
  int dimensions = 0;         // as stored: 0 = full rows, else coded coefficients
  int fs = 0;                 // matrices only
  int row_length = 0;         // values per row in the file
};

// "F0 contour", "spectral envelope", "aperiodicity" (for messages).
const char *ParameterKindName(ParameterKind kind);

// The kind of a file from its first four bytes (kNone for anything else).
ParameterKind SniffParameterKind(const std::string &path);

// Reads and checks a header; throws Failure naming the problem.
ParameterHeader ReadParameterHeader(const std::string &path);

// Reads a binary F0 file: the contour and its header.
std::vector<double> ReadF0File(const std::string &path, ParameterHeader *header);
// Reads a spectral envelope or aperiodicity file as stored (coded or full).
Matrix ReadMatrixFile(const std::string &path, ParameterKind kind, ParameterHeader *header);

// Writes into the outputs' temporary files, checking the sizes written.
void WriteF0File(const std::vector<double> &f0, double frame_period, const OutputFile &output);
void WriteMatrixFile(ParameterKind kind, const Matrix &values, int fs, double frame_period,
                     int fft_size, int dimensions, const OutputFile &output);

// Lines of `kalvo info` for a parameter file.
std::vector<std::string> DescribeParameterFile(const std::string &path);

}  // namespace kalvo_cli

#endif  // KALVO_APPS_KALVO_PARAMETERS_H_
