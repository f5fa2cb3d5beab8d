// Binary parameter files (F0, spectral envelope, aperiodicity) and the text
// form of F0.
#include "parameterio.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "internal/file_headers.h"
#include "internal/file_writers.h"

namespace {

using kalvo_internal::ParameterHeader;
using kalvo_internal::ParameterKind;
using kalvo_internal::ParameterStatus;

const char *const kCannotOpen = kalvo_internal::kCannotOpenText;
const char kNegativeArgument[] = "Size cannot be negative.";

// puts appends the newline, so the message texts carry none.
void Report(const char *message) { std::puts(message); }

// The caller owns the returned stream and must fclose it. A null filename is caught before fopen,
// whose behaviour on a null path is undefined, and is reported like a failed open.
FILE *OpenFile(const char *filename, const char *mode) {
  FILE *fp = filename != nullptr ? std::fopen(filename, mode) : nullptr;
  if (fp == nullptr) Report(kCannotOpen);
  return fp;
}

// Opens a file for reading, prints the status text of a refused header and
// otherwise reads its values; the outputs are written only after every
// value has been read.
class HeaderedFile {
 public:
  // Every early return leaves ok_ false, so callers must test ok() before using header() or
  // values().
  HeaderedFile(const char *filename, ParameterKind kind) {
    int error_number;
    kalvo_internal::UniqueFile file = kalvo_internal::OpenForReading(filename, &error_number);
    if (!file) {
      Report(kCannotOpen);
      return;
    }
    ParameterStatus status = kalvo_internal::ParseParameterHeader(file.get(), kind, &header_);
    // The values are read only after the header is accepted, because header_ tells how many to
    // expect. Reusing status lets the single check below cover both steps.
    if (status == ParameterStatus::kOk)
      status = kalvo_internal::ReadParameterValues(file.get(), header_, &values_);
    file.reset();
    if (status != ParameterStatus::kOk) {
      Report(kalvo_internal::ParameterStatusText(status));
      return;
    }
    ok_ = true;
  }
  bool ok() const { return ok_; }
  const ParameterHeader &header() const { return header_; }
  // The block stays owned by this object, so the pointer must not outlive it.
  const double *values() const { return values_.get(); }

 private:
  ParameterHeader header_;
  std::unique_ptr<double[]> values_;
  bool ok_ = false;
};

// matrix must already hold header.frames row pointers, each with room for row_length doubles.
// Nothing is copied unless the whole file was read, so a failure leaves the rows as they were.
int ReadMatrix(const char *filename, ParameterKind kind, double **matrix) {
  const HeaderedFile file(filename, kind);
  if (!file.ok()) return 0;
  const ParameterHeader &header = file.header();
  // The values lie in one block, row after row: with row_length 513, row 2 starts at value 1026.
  // The cast widens the product on 64-bit systems, where 5,000,000 frames of 513 values would
  // overflow a 32-bit int.
  for (int32_t i = 0; i < header.frames; ++i)
    std::memcpy(matrix[i], file.values() + static_cast<size_t>(i) * header.row_length,
                sizeof(double) * header.row_length);
  return 1;
}

void WriteMatrix(const char *filename, ParameterKind kind, int fs, int f0_length,
                 double frame_period, int fft_size, int number_of_dimensions,
                 const double *const *matrix) {
  // This check must precede the open, since mode "wb" empties an existing file.
  if (f0_length < 0 || fft_size < 0 || number_of_dimensions < 0) {
    Report(kNegativeArgument);
    return;
  }
  FILE *fp = OpenFile(filename, "wb");
  if (fp == nullptr) return;

  kalvo_internal::WriteParameterHeader(fp, kind, f0_length, frame_period, fft_size,
                                       number_of_dimensions, fs);

  // Zero dimensions means full rows: fft_size 1024 gives 513 doubles. The header above receives
  // the 0 itself, so a reader has to apply the same rule to find the row length.
  const int row_length = number_of_dimensions == 0 ? fft_size / 2 + 1 : number_of_dimensions;
  for (int i = 0; i < f0_length; ++i) std::fwrite(matrix[i], sizeof(double), row_length, fp);
  std::fclose(fp);
}

}  // namespace

void WriteF0(const char *filename, int f0_length, double frame_period,
             const double *temporal_positions, const double *f0, int text_flag) {
  if (f0_length < 0) {
    Report(kNegativeArgument);
    return;
  }
  // Only the value 1 selects text; any other non-zero flag still gives the binary form.
  if (text_flag == 1) {
    FILE *fp = OpenFile(filename, "w");
    if (fp == nullptr) return;
    for (int i = 0; i < f0_length; ++i)
      std::fprintf(fp, "%.5f %.5f\r\n", temporal_positions[i], f0[i]);
    std::fclose(fp);
    return;
  }

  FILE *fp = OpenFile(filename, "wb");
  if (fp == nullptr) return;
  // The three zeros stand for FFT size, dimensions and sampling rate, which the F0 layout does not
  // store.
  kalvo_internal::WriteParameterHeader(fp, ParameterKind::kF0, f0_length, frame_period, 0, 0, 0);
  if (f0_length > 0) std::fwrite(f0, sizeof(double), f0_length, fp);
  std::fclose(fp);
}

int ReadF0(const char *filename, double *temporal_positions, double *f0) {
  const HeaderedFile file(filename, ParameterKind::kF0);
  if (!file.ok()) return 0;
  const ParameterHeader &header = file.header();
  for (int32_t i = 0; i < header.frames; ++i) {
    f0[i] = file.values()[i];
    // Dividing by 1000.0 keeps the arithmetic in floating point; frame 3 at a 5 ms period gives
    // 0.015 s.
    temporal_positions[i] = i / 1000.0 * header.frame_period;
  }
  return 1;
}

// Does not check the kind tag, so it serves all parameter files. A result of 0.0 may be a stored
// zero or a failed lookup; the caller cannot tell them apart.
double GetHeaderInformation(const char *filename, const char *parameter) {
  FILE *fp = OpenFile(filename, "rb");
  if (fp == nullptr) return 0.0;
  double value = 0.0;
  if (!kalvo_internal::LookUpHeaderValue(fp, parameter, &value)) value = 0.0;
  std::fclose(fp);
  return value;
}

void WriteSpectralEnvelope(const char *filename, int fs, int f0_length, double frame_period,
                           int fft_size, int number_of_dimensions,
                           const double *const *spectrogram) {
  WriteMatrix(filename, ParameterKind::kSpectralEnvelope, fs, f0_length, frame_period, fft_size,
              number_of_dimensions, spectrogram);
}

int ReadSpectralEnvelope(const char *filename, double **spectrogram) {
  return ReadMatrix(filename, ParameterKind::kSpectralEnvelope, spectrogram);
}

void WriteAperiodicity(const char *filename, int fs, int f0_length, double frame_period,
                       int fft_size, int number_of_dimensions, const double *const *aperiodicity) {
  WriteMatrix(filename, ParameterKind::kAperiodicity, fs, f0_length, frame_period, fft_size,
              number_of_dimensions, aperiodicity);
}

int ReadAperiodicity(const char *filename, double **aperiodicity) {
  return ReadMatrix(filename, ParameterKind::kAperiodicity, aperiodicity);
}
