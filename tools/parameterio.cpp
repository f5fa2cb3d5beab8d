// Binary parameter files (F0, spectral envelope, aperiodicity) and the text
// form of F0.
#include "parameterio.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

const char kCannotOpen[] = "File cannot be opened.";
const char kHeaderError[] = "Header error.";
const char kHeaderIncomplete[] = "Header is incomplete.";
const char kNegativeSize[] = "Header announces a negative size.";
const char kValuesMissing[] = "File holds fewer values than its header announces.";
const char kNegativeArgument[] = "Size cannot be negative.";

const int kHeaderWords = 13;  // offsets 0 .. 48

void Report(const char *message) { std::puts(message); }

FILE *OpenFile(const char *filename, const char *mode) {
  FILE *fp = filename != nullptr ? std::fopen(filename, mode) : nullptr;
  if (fp == nullptr) Report(kCannotOpen);
  return fp;
}

// Four tag bytes, then the value as a 32-bit int (truncated toward zero) for
// width 4, otherwise as a double.
void WriteOneParameter(FILE *fp, const char *tag, double value, int width) {
  std::fwrite(tag, 1, 4, fp);
  if (width == 4) {
    const int32_t integer = static_cast<int32_t>(value);
    std::fwrite(&integer, 4, 1, fp);
  } else {
    std::fwrite(&value, 8, 1, fp);
  }
}

bool ReadBytes(FILE *fp, void *destination, size_t size) {
  return std::fread(destination, 1, size, fp) == size;
}

// Reads the kind tag. A different tag, or a file too short to hold one, is a
// header error; the file is then closed.
int CheckHeader(FILE *fp, const char *expected) {
  char tag[4];
  if (!ReadBytes(fp, tag, 4) || std::memcmp(tag, expected, 4) != 0) {
    Report(kHeaderError);
    std::fclose(fp);
    return 0;
  }
  return 1;
}

// A header entry the caller sizes its arrays with, and its offset.
struct SizingTag {
  const char *tag;
  int offset;
};

// The caller sizes its arrays with GetHeaderInformation, which takes the
// first of the header words that equals a tag, while the readers take the
// values at fixed offsets. Both agree only when every sizing tag stands at
// its offset and no word before it looks like it; otherwise the reader could
// write more than the caller allocated, so the file is refused.
bool SizingTagsInPlace(const unsigned char *header, int header_size, const SizingTag *tags,
                       int count) {
  for (int t = 0; t < count; ++t) {
    int found = -1;
    for (int offset = 0; offset + 4 <= header_size; offset += 4) {
      if (std::memcmp(header + offset, tags[t].tag, 4) == 0) {
        found = offset;
        break;
      }
    }
    if (found != tags[t].offset) return false;
  }
  return true;
}

// The rest of a header after its kind tag, into header + 4; false when the
// file ends first.
bool ReadHeaderAfterTag(FILE *fp, unsigned char *header, int header_size) {
  return ReadBytes(fp, header + 4, static_cast<size_t>(header_size) - 4);
}

int32_t Int32At(const unsigned char *bytes) {
  int32_t value;
  std::memcpy(&value, bytes, 4);
  return value;
}

// Reads count doubles into *values. The buffer grows with what the file
// actually holds, so a header that announces far more than the file has
// costs no more memory than the file itself. (A plain array rather than a
// growing std::vector keeps template code out of the library's exports.)
bool ReadValues(FILE *fp, uint64_t count, std::unique_ptr<double[]> *values) {
  const uint64_t kChunk = 1 << 16;
  uint64_t capacity = 0, done = 0;
  while (done < count) {
    const uint64_t step = count - done < kChunk ? count - done : kChunk;
    if (done + step > capacity) {
      capacity = capacity * 2 < count ? capacity * 2 : count;
      if (capacity < done + step) capacity = done + step;
      std::unique_ptr<double[]> grown(new double[capacity]);
      if (done > 0) std::memcpy(grown.get(), values->get(), sizeof(double) * done);
      values->swap(grown);
    }
    if (std::fread(values->get() + done, sizeof(double), step, fp) != step) return false;
    done += step;
  }
  return true;
}

// At least four characters before the terminator; only the first four are
// compared. Shorter strings never match, and nothing past the terminator is
// read.
bool IsFourCharacterTag(const char *parameter) {
  if (parameter == nullptr) return false;
  for (int i = 0; i < 4; ++i)
    if (parameter[i] == '\0') return false;
  return true;
}

int ReadMatrix(const char *filename, const char *kind, double **matrix) {
  FILE *fp = OpenFile(filename, "rb");
  if (fp == nullptr) return 0;
  if (CheckHeader(fp, kind) == 0) return 0;

  // 0 kind | 4 "NOF " | 8 frames | 12 "FP  " | 16 frame period | 24 "FFT "
  // | 28 FFT length | 32 "NOD " | 36 dimensions | 40 "FS  " | 44 fs
  const int kHeaderSize = 48;
  const SizingTag kSizingTags[] = {{"NOF ", 4}, {"FFT ", 24}, {"NOD ", 32}};
  unsigned char header[kHeaderSize];
  std::copy(kind, kind + 4, header);
  int32_t f0_length = 0, fft_size = 0, number_of_dimensions = 0;
  const char *failure = nullptr;
  std::unique_ptr<double[]> values;
  if (!ReadHeaderAfterTag(fp, header, kHeaderSize)) {
    failure = kHeaderIncomplete;
  } else if (!SizingTagsInPlace(header, kHeaderSize, kSizingTags, 3)) {
    failure = kHeaderError;
  } else {
    f0_length = Int32At(header + 8);
    fft_size = Int32At(header + 28);
    number_of_dimensions = Int32At(header + 36);
    if (f0_length < 0 || fft_size < 0 || number_of_dimensions < 0) {
      failure = kNegativeSize;
    } else {
      if (number_of_dimensions == 0) number_of_dimensions = fft_size / 2 + 1;
      const uint64_t count =
          static_cast<uint64_t>(f0_length) * static_cast<uint64_t>(number_of_dimensions);
      if (!ReadValues(fp, count, &values)) failure = kValuesMissing;
    }
  }
  std::fclose(fp);
  if (failure != nullptr) {
    Report(failure);
    return 0;
  }

  for (int32_t i = 0; i < f0_length; ++i)
    std::memcpy(matrix[i], values.get() + static_cast<size_t>(i) * number_of_dimensions,
                sizeof(double) * number_of_dimensions);
  return 1;
}

void WriteMatrix(const char *filename, const char *kind, int fs, int f0_length, double frame_period,
                 int fft_size, int number_of_dimensions, const double *const *matrix) {
  if (f0_length < 0 || fft_size < 0 || number_of_dimensions < 0) {
    Report(kNegativeArgument);
    return;
  }
  FILE *fp = OpenFile(filename, "wb");
  if (fp == nullptr) return;

  std::fwrite(kind, 1, 4, fp);
  WriteOneParameter(fp, "NOF ", f0_length, 4);
  WriteOneParameter(fp, "FP  ", frame_period, 8);
  WriteOneParameter(fp, "FFT ", fft_size, 4);
  WriteOneParameter(fp, "NOD ", number_of_dimensions, 4);
  WriteOneParameter(fp, "FS  ", fs, 4);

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
  std::fwrite("F0  ", 1, 4, fp);
  WriteOneParameter(fp, "NOF ", f0_length, 4);
  WriteOneParameter(fp, "FP  ", frame_period, 8);
  if (f0_length > 0) std::fwrite(f0, sizeof(double), f0_length, fp);
  std::fclose(fp);
}

int ReadF0(const char *filename, double *temporal_positions, double *f0) {
  FILE *fp = OpenFile(filename, "rb");
  if (fp == nullptr) return 0;
  const char *kind = "F0  ";
  if (CheckHeader(fp, kind) == 0) return 0;

  // 0 "F0  " | 4 "NOF " | 8 frames | 12 "FP  " | 16 frame period
  const int kHeaderSize = 24;
  const SizingTag kSizingTags[] = {{"NOF ", 4}};
  unsigned char header[kHeaderSize];
  std::copy(kind, kind + 4, header);
  int32_t f0_length = 0;
  double frame_period = 0.0;
  const char *failure = nullptr;
  std::unique_ptr<double[]> values;
  if (!ReadHeaderAfterTag(fp, header, kHeaderSize)) {
    failure = kHeaderIncomplete;
  } else if (!SizingTagsInPlace(header, kHeaderSize, kSizingTags, 1)) {
    failure = kHeaderError;
  } else {
    f0_length = Int32At(header + 8);
    std::memcpy(&frame_period, header + 16, 8);
    if (f0_length < 0) {
      failure = kNegativeSize;
    } else if (!ReadValues(fp, static_cast<uint64_t>(f0_length), &values)) {
      failure = kValuesMissing;
    }
  }
  std::fclose(fp);
  if (failure != nullptr) {
    Report(failure);
    return 0;
  }

  for (int32_t i = 0; i < f0_length; ++i) {
    f0[i] = values[i];
    temporal_positions[i] = i / 1000.0 * frame_period;
  }
  return 1;
}

double GetHeaderInformation(const char *filename, const char *parameter) {
  FILE *fp = OpenFile(filename, "rb");
  if (fp == nullptr) return 0.0;

  double result = 0.0;
  if (IsFourCharacterTag(parameter)) {
    char word[4];
    for (int i = 0; i < kHeaderWords; ++i) {
      if (!ReadBytes(fp, word, 4)) break;
      if (std::memcmp(word, parameter, 4) != 0) continue;
      if (std::memcmp(parameter, "FP  ", 4) == 0) {
        double value;
        if (ReadBytes(fp, &value, 8)) result = value;
      } else {
        int32_t value;
        if (ReadBytes(fp, &value, 4)) result = value;
      }
      break;
    }
  }
  std::fclose(fp);
  return result;
}

void WriteSpectralEnvelope(const char *filename, int fs, int f0_length, double frame_period,
                           int fft_size, int number_of_dimensions,
                           const double *const *spectrogram) {
  WriteMatrix(filename, "SPEC", fs, f0_length, frame_period, fft_size, number_of_dimensions,
              spectrogram);
}

int ReadSpectralEnvelope(const char *filename, double **spectrogram) {
  return ReadMatrix(filename, "SPEC", spectrogram);
}

void WriteAperiodicity(const char *filename, int fs, int f0_length, double frame_period,
                       int fft_size, int number_of_dimensions, const double *const *aperiodicity) {
  WriteMatrix(filename, "AP  ", fs, f0_length, frame_period, fft_size, number_of_dimensions,
              aperiodicity);
}

int ReadAperiodicity(const char *filename, double **aperiodicity) {
  return ReadMatrix(filename, "AP  ", aperiodicity);
}
