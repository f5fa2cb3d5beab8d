// ReadAperiodicity after sizing by GetHeaderInformation.
#include "read_matrix_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Static, so every input in the process rewrites the same path before reading.
  static kalvo_fuzz::ScratchFile file(".ap");
  return kalvo_fuzz::FuzzMatrixReader(data, size, &file, ReadAperiodicity);
}
