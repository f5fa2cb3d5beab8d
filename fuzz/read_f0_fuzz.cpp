// Reading an F0 file as a caller does it: GetHeaderInformation("NOF ") sizes
// the two arrays, then ReadF0 fills them.
#include <kalvo/parameterio.h>

#include <cstdint>
#include <vector>

#include "fuzz_input.h"

namespace {
const double kMaximumValues = 1 << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static kalvo_fuzz::ScratchFile file(".f0");
  file.Write(data, size);

  const double frames = GetHeaderInformation(file.path(), "NOF ");
  if (frames < 0.0) {
    // No array can be sized: the reader must refuse the file.
    FUZZ_CHECK(ReadF0(file.path(), nullptr, nullptr) == 0);
    return 0;
  }
  if (frames > kMaximumValues) return 0;
  const size_t n = static_cast<size_t>(frames);
  // Separate allocations of exactly n doubles each.
  std::vector<double> positions(n, -1.0), f0(n, -1.0);
  const int ok = ReadF0(file.path(), n ? positions.data() : nullptr, n ? f0.data() : nullptr);
  FUZZ_CHECK(ok == 0 || ok == 1);
  if (ok == 0)
    for (size_t i = 0; i < n; ++i) FUZZ_CHECK(positions[i] == -1.0 && f0[i] == -1.0);
  return 0;
}
