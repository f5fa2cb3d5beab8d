// Reading a spectral envelope or aperiodicity file as a caller does it:
// "NOF ", "FFT " and "NOD " from GetHeaderInformation size the rows (a
// stored dimension count of 0 means full rows of FFT length / 2 + 1), then
// the reader fills them; coded rows are then decoded where the header
// parser says they can be.
#ifndef KALVO_FUZZ_READ_MATRIX_FUZZ_H_
#define KALVO_FUZZ_READ_MATRIX_FUZZ_H_

#include <kalvo/codec.h>
#include <kalvo/parameterio.h>

#include <cstdint>

#include "fuzz_input.h"
#include "internal/file_headers.h"

namespace kalvo_fuzz {

// What the header parser calls decodable (the rule the command-line tool
// refuses coded files by) is what the codec decodes: every value of every
// row written, where a header it calls undecodable gets nothing written (an
// envelope with more coefficients than the transform yields) or is not
// handed to the codec at all (an aperiodicity whose rows hold fewer values
// than the decoder reads).
inline void CheckCodedRowsDecode(const char *path, Rows &coded) {
  int error_number;
  kalvo_internal::UniqueFile fp = kalvo_internal::OpenForReading(path, &error_number);
  FUZZ_CHECK(fp != nullptr);
  kalvo_internal::ParameterHeader header;
  FUZZ_CHECK(kalvo_internal::ParseParameterHeader(fp.get(), kalvo_internal::ParameterKind::kUnknown,
                                                  &header) == kalvo_internal::ParameterStatus::kOk);
  if (header.dimensions == 0 || header.frames < 1 || header.fs < 1 || header.fft_size < 1 ||
      static_cast<double>(header.frames) * (header.fft_size / 2 + 1) > (1 << 20))
    return;
  const bool decodable = kalvo_internal::CodedRowsDecodable(header);
  const bool envelope = header.kind == kalvo_internal::ParameterKind::kSpectralEnvelope;
  if (!envelope && !decodable) return;
  const int bins = header.fft_size / 2 + 1;
  Rows decoded(header.frames, bins);
  for (int i = 0; i < decoded.rows(); ++i)
    for (int k = 0; k < bins; ++k) decoded[i][k] = -1.0;
  if (envelope)
    DecodeSpectralEnvelope(coded.in(), header.frames, header.fs, header.fft_size, header.dimensions,
                           decoded.out());
  else
    DecodeAperiodicity(coded.in(), header.frames, header.fs, header.fft_size, decoded.out());
  for (int i = 0; i < decoded.rows(); ++i)
    for (int k = 0; k < bins; ++k) FUZZ_CHECK((decoded[i][k] != -1.0) == decodable);
}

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
  if (ok == 1) CheckCodedRowsDecode(file->path(), matrix);
  return 0;
}

}  // namespace kalvo_fuzz

#endif  // KALVO_FUZZ_READ_MATRIX_FUZZ_H_
