// Reading a spectral envelope or aperiodicity file as a caller does it:
// "NOF ", "FFT " and "NOD " from GetHeaderInformation size the rows (a
// stored dimension count of 0 means full rows of FFT length / 2 + 1), then
// the reader fills them.
#ifndef KALVO_FUZZ_READ_MATRIX_FUZZ_H_
#define KALVO_FUZZ_READ_MATRIX_FUZZ_H_

#include <kalvo/parameterio.h>

#include <cstdint>

#include "fuzz_input.h"

namespace kalvo_fuzz {

inline int FuzzMatrixReader(const uint8_t *data, size_t size, ScratchFile *file,
                            int (*reader)(const char *, double **)) {
  const double kMaximumValues = 1 << 20;
  file->Write(data, size);
  // A missing or short tag never matches.
  FUZZ_CHECK(GetHeaderInformation(file->path(), nullptr) == 0.0);
  FUZZ_CHECK(GetHeaderInformation(file->path(), "NO") == 0.0);
  const double frames = GetHeaderInformation(file->path(), "NOF ");
  const double fft_size = GetHeaderInformation(file->path(), "FFT ");
  const double dimensions = GetHeaderInformation(file->path(), "NOD ");
  if (frames < 0.0 || fft_size < 0.0 || dimensions < 0.0) {
    FUZZ_CHECK(reader(file->path(), nullptr) == 0);
    return 0;
  }
  const double columns =
      dimensions == 0.0 ? static_cast<double>(static_cast<int>(fft_size) / 2 + 1) : dimensions;
  if (frames * columns > kMaximumValues || frames > kMaximumValues) return 0;
  Rows matrix(static_cast<int>(frames), static_cast<int>(columns));
  for (int i = 0; i < matrix.rows(); ++i)
    for (int k = 0; k < matrix.columns(); ++k) matrix[i][k] = -1.0;
  const int ok = reader(file->path(), matrix.rows() > 0 ? matrix.out() : nullptr);
  FUZZ_CHECK(ok == 0 || ok == 1);
  if (ok == 0)
    for (int i = 0; i < matrix.rows(); ++i)
      for (int k = 0; k < matrix.columns(); ++k) FUZZ_CHECK(matrix[i][k] == -1.0);
  return 0;
}

}  // namespace kalvo_fuzz

#endif  // KALVO_FUZZ_READ_MATRIX_FUZZ_H_
