// WAV audio files: reading monaural integer PCM of 8 to 32 bits, writing
// 16 bits. All multi-byte fields are little-endian.
#include "audioio.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

const char kBitsError[] = "This function supports only 8, 16, 24 or 32 bits per sample";
// Largest sample count whose RIFF size 2 * n + 36 fits a 32-bit int.
const int kMaxWriteLength = 1073741805;

int MyMinInt(int x, int y) { return x <= y ? x : y; }
int MyMaxInt(int x, int y) { return x >= y ? x : y; }

void PrintLine(const char *message) { std::printf("%s\n", message); }

bool ReadBytes(FILE *fp, unsigned char *buffer, size_t count) {
  return std::fread(buffer, 1, count, fp) == count;
}

// Reads `count` bytes and compares them with `expected`; false also when the
// file ends first.
bool ReadExpected(FILE *fp, const char *expected, size_t count) {
  unsigned char buffer[4];
  if (!ReadBytes(fp, buffer, count)) return false;
  for (size_t i = 0; i < count; ++i)
    if (buffer[i] != static_cast<unsigned char>(expected[i])) return false;
  return true;
}

bool ReadInt32(FILE *fp, int32_t *value) {
  unsigned char b[4];
  if (!ReadBytes(fp, b, 4)) return false;
  const uint32_t u = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
                     (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
  *value = static_cast<int32_t>(u);
  return true;
}

bool IsSupportedBits(int bits) { return bits == 8 || bits == 16 || bits == 24 || bits == 32; }

// Offsets 0 .. 23: the RIFF, WAVE and fmt tags, a 16-byte format chunk,
// integer PCM and one channel. Prints the first failing check's message.
int CheckHeader(FILE *fp) {
  if (!ReadExpected(fp, "RIFF", 4)) {
    PrintLine("RIFF error.");
    return 0;
  }
  std::fseek(fp, 4, SEEK_CUR);  // the RIFF size is not used
  if (!ReadExpected(fp, "WAVE", 4)) {
    PrintLine("WAVE error.");
    return 0;
  }
  if (!ReadExpected(fp, "fmt ", 4)) {
    PrintLine("fmt error.");
    return 0;
  }
  if (!ReadExpected(fp, "\x10\0\0\0", 4)) {
    PrintLine("fmt (2) error.");
    return 0;
  }
  if (!ReadExpected(fp, "\x01\0", 2)) {
    PrintLine("Format ID error.");
    return 0;
  }
  if (!ReadExpected(fp, "\x01\0", 2)) {
    PrintLine("This function cannot support stereo file");
    return 0;
  }
  return 1;
}

// Byte scan for the tag "data", leaving the position just after it. A "d"
// that is not the start of the tag resumes the scan at the byte after it.
bool SearchDataChunk(FILE *fp) {
  for (;;) {
    const int c = std::fgetc(fp);
    if (c == EOF) return false;
    if (c != 'd') continue;
    unsigned char rest[3];
    if (!ReadBytes(fp, rest, 3)) return false;
    if (rest[0] == 'a' && rest[1] == 't' && rest[2] == 'a') return true;
    std::fseek(fp, -3, SEEK_CUR);
  }
}

// Data size after the tag; false when it is cut short or negative.
bool ReadDataSize(FILE *fp, int32_t *data_size) {
  return SearchDataChunk(fp) && ReadInt32(fp, data_size) && *data_size >= 0;
}

// From offset 24: sampling rate, bits per sample (low byte of the field at
// offset 34), the data chunk and its sample count. fs and bits are stored
// once both are read, before the data search.
int GetParameters(FILE *fp, int *fs, int *bits_per_sample, int *sample_count) {
  int32_t rate;
  unsigned char bits[2];
  if (!ReadInt32(fp, &rate) || std::fseek(fp, 6, SEEK_CUR) != 0 || !ReadBytes(fp, bits, 2)) {
    PrintLine("data error.");
    return 0;
  }
  *fs = rate;
  *bits_per_sample = bits[0];
  if (!IsSupportedBits(bits[0])) {
    PrintLine(kBitsError);
    return 0;
  }
  int32_t data_size;
  if (!ReadDataSize(fp, &data_size)) {
    PrintLine("data error.");
    return 0;
  }
  *sample_count = data_size / (bits[0] / 8);
  return 1;
}

// One sample of `width` bytes: two's complement for 2 to 4 bytes, unsigned
// with its zero at 128 for one byte; scaled by 2^-(bits - 1).
double DecodeSample(const unsigned char *bytes, int width) {
  const int bits = 8 * width;
  int64_t u = 0;
  for (int k = 0; k < width; ++k) u |= static_cast<int64_t>(bytes[k]) << (8 * k);
  int64_t value;
  if (width == 1) {
    value = u - 128;
  } else if (bytes[width - 1] & 0x80) {
    value =
        (u & ~(static_cast<int64_t>(1) << (bits - 1))) - (static_cast<int64_t>(1) << (bits - 1));
  } else {
    value = u;
  }
  return static_cast<double>(value) / std::ldexp(1.0, bits - 1);
}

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
  FILE *fp = std::fopen(filename, "rb");
  if (fp == nullptr) return 0;
  if (CheckHeader(fp) == 0) {
    std::fclose(fp);
    return -1;
  }
  unsigned char bits[2];
  if (std::fseek(fp, 10, SEEK_CUR) != 0 || !ReadBytes(fp, bits, 2)) {
    std::fclose(fp);
    return -1;
  }
  if (!IsSupportedBits(bits[0])) {
    PrintLine(kBitsError);
    std::fclose(fp);
    return -1;
  }
  int32_t data_size;
  const bool found = ReadDataSize(fp, &data_size);
  std::fclose(fp);
  if (!found) return -1;
  return data_size / (bits[0] / 8);
}

void wavread(const char *filename, int *fs, int *bits_per_sample, double *x) {
  FILE *fp = std::fopen(filename, "rb");
  if (fp == nullptr) {
    PrintLine("File not found.");
    return;
  }
  int sample_count = 0;
  if (CheckHeader(fp) == 0 || GetParameters(fp, fs, bits_per_sample, &sample_count) == 0) {
    std::fclose(fp);
    return;
  }
  const int width = *bits_per_sample / 8;
  // Blocks of samples; whatever the file does not hold reads as 0.0.
  const int kBlock = 4096;
  std::vector<unsigned char> buffer(static_cast<size_t>(kBlock) * width);
  int done = 0;
  bool ended = false;
  while (done < sample_count && !ended) {
    const int want = MyMinInt(kBlock, sample_count - done);
    const size_t got = std::fread(buffer.data(), 1, static_cast<size_t>(want) * width, fp);
    const int complete = static_cast<int>(got / width);
    for (int i = 0; i < complete; ++i) x[done + i] = DecodeSample(&buffer[i * width], width);
    done += complete;
    ended = complete < want;
  }
  for (; done < sample_count; ++done) x[done] = 0.0;
  std::fclose(fp);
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
