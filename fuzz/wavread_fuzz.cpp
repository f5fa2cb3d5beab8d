// WAV reading as a caller does it: GetAudioLength sizes the waveform, then
// wavread fills exactly that many samples from the same bytes.
#include <kalvo/audioio.h>

#include <cstdint>
#include <vector>

#include "fuzz_input.h"

namespace {
// A caller refuses to allocate more than this; larger announced lengths are
// only sized, not read.
const int kMaximumSamples = 1 << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static kalvo_fuzz::ScratchFile file(".wav");
  file.Write(data, size);

  const int length = GetAudioLength(file.path());
  FUZZ_CHECK(length >= -1);
  if (length > kMaximumSamples) return 0;

  // Exactly `length` doubles (none when the file is refused): any write
  // beyond them is caught by the sanitizer.
  std::vector<double> x(length > 0 ? length : 0);
  double *samples = length > 0 ? x.data() : nullptr;
  int fs = -12345, bits = -12345;
  wavread(file.path(), &fs, &bits, samples);
  if (length >= 0) {
    // A file that GetAudioLength accepts is read in full.
    FUZZ_CHECK(bits == 8 || bits == 16 || bits == 24 || bits == 32);
    for (double v : x) FUZZ_CHECK(v >= -1.0 && v < 1.0);
  }
  return 0;
}
