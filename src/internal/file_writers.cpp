// The layouts of the library's WAV and parameter file writers (see
// file_writers.h).
#include "internal/file_writers.h"

#include <cmath>
#include <cstdint>

namespace kalvo_internal {

namespace {

void WriteBytes(FILE *fp, const void *bytes, size_t count) { std::fwrite(bytes, 1, count, fp); }

void WriteInt32(FILE *fp, uint32_t value) {
  const unsigned char b[4] = {
      static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
      static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  WriteBytes(fp, b, 4);
}

void WriteInt16(FILE *fp, uint32_t value) {
  const unsigned char b[2] = {static_cast<unsigned char>(value),
                              static_cast<unsigned char>(value >> 8)};
  WriteBytes(fp, b, 2);
}

// trunc(x * 32767) clamped to the 16-bit range. The product is limited in
// double first so that the conversion to int is always defined.
int EncodeSample(double x) {
  double v = x * 32767.0;
  if (std::isnan(v)) return 0;
  if (v > 32768.0) v = 32768.0;
  if (v < -32769.0) v = -32769.0;
  const int code = static_cast<int>(v);
  return code > 32767 ? 32767 : (code < -32768 ? -32768 : code);
}

// Four tag bytes, then the value as a 32-bit int (truncated toward zero) for
// width 4, otherwise as a double (native byte order, as the readers expect).
void WriteOneParameter(FILE *fp, const char *tag, double value, int width) {
  std::fwrite(tag, 1, 4, fp);
  if (width == 4) {
    const int32_t integer = static_cast<int32_t>(value);
    std::fwrite(&integer, 4, 1, fp);
  } else {
    std::fwrite(&value, 8, 1, fp);
  }
}

}  // namespace

void WriteWavHeader(FILE *fp, int fs, int sample_count) {
  const uint32_t data_size = 2u * static_cast<uint32_t>(sample_count);
  const uint32_t rate = static_cast<uint32_t>(fs);
  WriteBytes(fp, "RIFF", 4);
  WriteInt32(fp, data_size + 36u);
  WriteBytes(fp, "WAVE", 4);
  WriteBytes(fp, "fmt ", 4);
  WriteInt32(fp, 16);
  WriteInt16(fp, 1);  // integer PCM
  WriteInt16(fp, 1);  // one channel
  WriteInt32(fp, rate);
  WriteInt32(fp, 2u * rate);  // bytes per second
  WriteInt16(fp, 2);          // bytes per sample frame
  WriteInt16(fp, 16);         // bits per sample
  WriteBytes(fp, "data", 4);
  WriteInt32(fp, data_size);
}

void EncodeWavSamples(const double *x, int count, unsigned char *out) {
  for (int i = 0; i < count; ++i) {
    const uint32_t s = static_cast<uint32_t>(EncodeSample(x[i]));
    out[2 * i] = static_cast<unsigned char>(s);
    out[2 * i + 1] = static_cast<unsigned char>(s >> 8);
  }
}

void WriteParameterHeader(FILE *fp, ParameterKind kind, int frames, double frame_period,
                          int fft_size, int number_of_dimensions, int fs) {
  std::fwrite(ParameterKindTag(kind), 1, 4, fp);
  WriteOneParameter(fp, "NOF ", frames, 4);
  WriteOneParameter(fp, "FP  ", frame_period, 8);
  if (kind == ParameterKind::kF0) return;
  WriteOneParameter(fp, "FFT ", fft_size, 4);
  WriteOneParameter(fp, "NOD ", number_of_dimensions, 4);
  WriteOneParameter(fp, "FS  ", fs, 4);
}

}  // namespace kalvo_internal
