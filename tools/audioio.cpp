// WAV audio files: reading monaural integer PCM of 8 to 32 bits, writing
// 16 bits. All multi-byte fields are little-endian.
#include "audioio.h"

#include <cstdio>

#include "internal/file_headers.h"
#include "internal/file_writers.h"

namespace {

using kalvo_internal::WavHeader;
using kalvo_internal::WavStatus;

int MyMinInt(int x, int y) { return x <= y ? x : y; }

void PrintLine(const char *message) { std::printf("%s\n", message); }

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
  if (x_length < 0 || x_length > kalvo_internal::kMaxWavWriteLength) {
    PrintLine("Data length error.");
    return;
  }
  FILE *fp = std::fopen(filename, "wb");
  if (fp == nullptr) {
    PrintLine("File cannot be opened.");
    return;
  }
  kalvo_internal::WriteWavHeader(fp, fs, x_length);
  const int kBlock = 4096;
  unsigned char buffer[2 * kBlock];
  for (int start = 0; start < x_length; start += kBlock) {
    const int count = MyMinInt(kBlock, x_length - start);
    kalvo_internal::EncodeWavSamples(x + start, count, buffer);
    std::fwrite(buffer, 1, 2 * static_cast<size_t>(count), fp);
  }
  std::fclose(fp);
}
