// WAV audio files: reading monaural integer PCM of 8 to 32 bits, writing
// 16 bits. All multi-byte fields are little-endian.
#include "audioio.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "internal/file_headers.h"

namespace {

using kalvo_internal::WavHeader;
using kalvo_internal::WavStatus;

// Largest sample count whose RIFF size 2 * n + 36 fits a 32-bit int.
const int kMaxWriteLength = 1073741805;

int MyMinInt(int x, int y) { return x <= y ? x : y; }
int MyMaxInt(int x, int y) { return x >= y ? x : y; }

void PrintLine(const char *message) { std::printf("%s\n", message); }

void WriteBytes(FILE *fp, const unsigned char *bytes, size_t count) {
  std::fwrite(bytes, 1, count, fp);
}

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
  return MyMaxInt(MyMinInt(static_cast<int>(v), 32767), -32768);
}

}  // namespace

int GetAudioLength(const char *filename) {
  int error_number;
  kalvo_internal::UniqueFile fp = kalvo_internal::OpenForReading(filename, &error_number);
  if (!fp) return 0;
  WavHeader header;
  const WavStatus status = kalvo_internal::ParseWavHeader(fp.get(), &header);
  if (status == WavStatus::kOk) return header.sample_count;
  // Only a refused header and unsupported bits are worth a message here.
  if (kalvo_internal::IsWavHeaderCheckFailure(status) || status == WavStatus::kUnsupportedBits)
    PrintLine(kalvo_internal::WavStatusText(status));
  return -1;
}

void wavread(const char *filename, int *fs, int *bits_per_sample, double *x) {
  int error_number;
  kalvo_internal::UniqueFile fp = kalvo_internal::OpenForReading(filename, &error_number);
  if (!fp) {
    PrintLine(kalvo_internal::kWavNotFoundText);
    return;
  }
  WavHeader header;
  const WavStatus status = kalvo_internal::ParseWavHeader(fp.get(), &header);
  // The sampling rate and the bits are told once both are read, also when
  // the file is then refused.
  if (header.has_fields) {
    *fs = header.fs;
    *bits_per_sample = header.bits_per_sample;
  }
  if (status != WavStatus::kOk) {
    PrintLine(kalvo_internal::WavStatusText(status));
    return;
  }
  kalvo_internal::ReadWavSamples(fp.get(), header, x);
}

void wavwrite(const double *x, int x_length, int fs, int reserved, const char *filename) {
  (void)reserved;
  if (x_length < 0 || x_length > kMaxWriteLength) {
    PrintLine("Data length error.");
    return;
  }
  FILE *fp = std::fopen(filename, "wb");
  if (fp == nullptr) {
    PrintLine("File cannot be opened.");
    return;
  }
  const uint32_t data_size = 2u * static_cast<uint32_t>(x_length);
  const uint32_t rate = static_cast<uint32_t>(fs);
  WriteBytes(fp, reinterpret_cast<const unsigned char *>("RIFF"), 4);
  WriteInt32(fp, data_size + 36u);
  WriteBytes(fp, reinterpret_cast<const unsigned char *>("WAVE"), 4);
  WriteBytes(fp, reinterpret_cast<const unsigned char *>("fmt "), 4);
  WriteInt32(fp, 16);
  WriteInt16(fp, 1);  // integer PCM
  WriteInt16(fp, 1);  // one channel
  WriteInt32(fp, rate);
  WriteInt32(fp, 2u * rate);  // bytes per second
  WriteInt16(fp, 2);          // bytes per sample frame
  WriteInt16(fp, 16);         // bits per sample
  WriteBytes(fp, reinterpret_cast<const unsigned char *>("data"), 4);
  WriteInt32(fp, data_size);

  const int kBlock = 4096;
  unsigned char buffer[2 * kBlock];
  for (int start = 0; start < x_length; start += kBlock) {
    const int count = MyMinInt(kBlock, x_length - start);
    for (int i = 0; i < count; ++i) {
      const uint32_t s = static_cast<uint32_t>(EncodeSample(x[start + i]));
      buffer[2 * i] = static_cast<unsigned char>(s);
      buffer[2 * i + 1] = static_cast<unsigned char>(s >> 8);
    }
    WriteBytes(fp, buffer, 2 * static_cast<size_t>(count));
  }
  std::fclose(fp);
}
