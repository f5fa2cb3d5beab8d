// The one reading of the library's file headers (see file_headers.h).
#include "internal/file_headers.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "codec.h"

namespace kalvo_internal {

// Parses WAV headers, parameter file headers and "time f0" text, and reads the samples or values
// behind them, reporting trouble through statuses or booleans. WAV has two routes: ParseWavHeader
// insists on a fixed layout and leaves the position at the first sample for ReadWavSamples, while
// WalkWavChunks seeks by offset and follows chunk sizes to describe a file. ParseParameterHeader
// likewise ends at the first value, where ReadParameterValues or ReadParameterValuesInto continue.
// Each such pair shares the FILE position, so nothing may move it between the two calls. WAV
// numbers are assembled as little endian; parameter numbers are copied in the machine's own byte
// order.
const char kCannotOpenText[] = "File cannot be opened.";
const char kWavNotFoundText[] = "File not found.";

namespace {

bool ReadBytes(FILE *fp, void *destination, size_t count) {
  return std::fread(destination, 1, count, fp) == count;
}

// Reads `count` bytes and compares them with `expected`; false also when the
// file ends first.
bool ReadExpected(FILE *fp, const char *expected, size_t count) {
  // Holds the longest tag compared here, so count must not exceed 4.
  unsigned char buffer[4];
  if (!ReadBytes(fp, buffer, count)) return false;
  return std::memcmp(buffer, expected, count) == 0;
}

uint32_t Le16(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8);
}

uint32_t Le32(const unsigned char *p) {
  // The casts to uint32_t come before the shifts: a byte promotes to int, and 0x80 << 24 does not
  // fit in a 32-bit int.
  return Le16(p) | (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

bool ReadLe32(FILE *fp, int32_t *value) {
  unsigned char b[4];
  if (!ReadBytes(fp, b, 4)) return false;
  *value = static_cast<int32_t>(Le32(b));
  return true;
}

// Reads up to n bytes at offset; returns how many were read.
size_t ReadAt(FILE *fp, int64_t offset, unsigned char *buffer, size_t n) {
  // A failed seek counts as nothing read, so callers need only compare the returned count with
  // what they need.
  if (fseeko(fp, static_cast<off_t>(offset), SEEK_SET) != 0) return 0;
  return std::fread(buffer, 1, n, fp);
}

bool IsSupportedBits(int bits) { return bits == 8 || bits == 16 || bits == 24 || bits == 32; }

// Offsets 0 .. 23: the RIFF, WAVE and fmt tags, a 16-byte format chunk,
// integer PCM and one channel. The RIFF size is skipped, not checked.
WavStatus CheckWavTags(FILE *fp) {
  // The checks run in file order and use relative moves, so the position must be at the start of
  // the file. The first mismatch decides the status, and a file that ends early gets the status of
  // the field it ends in.
  if (!ReadExpected(fp, "RIFF", 4)) return WavStatus::kRiffError;
  std::fseek(fp, 4, SEEK_CUR);
  if (!ReadExpected(fp, "WAVE", 4)) return WavStatus::kWaveError;
  if (!ReadExpected(fp, "fmt ", 4)) return WavStatus::kFmtError;
  if (!ReadExpected(fp, "\x10\0\0\0", 4)) return WavStatus::kFmtSizeError;
  if (!ReadExpected(fp, "\x01\0", 2)) return WavStatus::kFormatError;
  if (!ReadExpected(fp, "\x01\0", 2)) return WavStatus::kStereo;
  return WavStatus::kOk;
}

// Byte scan for the tag "data", leaving the position just after it. A "d"
// that is not the start of the tag resumes the scan at the byte after it.
bool SearchDataTag(FILE *fp) {
  for (;;) {
    const int c = std::fgetc(fp);
    if (c == EOF) return false;
    if (c != 'd') continue;
    unsigned char rest[3];
    // With fewer than three bytes left the tag no longer fits, so the scan can stop here without
    // stepping back.
    if (!ReadBytes(fp, rest, 3)) return false;
    if (rest[0] == 'a' && rest[1] == 't' && rest[2] == 'a') return true;
    // Without this step back a tag that starts inside these three bytes would be missed: in
    // "ddata" the first d reads "dat", and the scan must return to the second d.
    std::fseek(fp, -3, SEEK_CUR);
  }
}

// One sample of `width` bytes: two's complement for 2 to 4 bytes, unsigned
// with its zero at 128 for one byte; scaled by 2^-(bits - 1).
double DecodeSample(const unsigned char *bytes, int width) {
  const int bits = 8 * width;
  int64_t u = 0;
  // Assembles the bytes little endian in 64 bits, so even a 32-bit sample stays nonnegative until
  // its sign is handled below.
  for (int k = 0; k < width; ++k) u |= static_cast<int64_t>(bytes[k]) << (8 * k);
  int64_t value;
  if (width == 1) {
    value = u - 128;
  } else if (bytes[width - 1] & 0x80) {
    // Clears the sign bit and subtracts its weight. For 16 bits, 0x8000 gives 0 - 32768 = -32768,
    // which scales to -1.0, and 0xFFFF gives 32767 - 32768 = -1.
    value =
        (u & ~(static_cast<int64_t>(1) << (bits - 1))) - (static_cast<int64_t>(1) << (bits - 1));
  } else {
    value = u;
  }
  return static_cast<double>(value) / std::ldexp(1.0, bits - 1);
}

// The format chunk's fields (its first min(size, 40) bytes).
void ReadFormatChunk(FILE *fp, int64_t body, int64_t size, WavChunks *chunks) {
  unsigned char fmt[40];
  // A chunk shorter than 40 bytes, or one cut off by the end of the file, leaves its absent fields
  // at zero.
  std::memset(fmt, 0, sizeof fmt);
  chunks->format_size = size;
  ReadAt(fp, body, fmt, static_cast<size_t>(size < 40 ? size : 40));
  chunks->format_tag = static_cast<int>(Le16(fmt));
  chunks->channels = static_cast<int>(Le16(fmt + 2));
  chunks->fs = static_cast<int64_t>(Le32(fmt + 4));
  chunks->bits_per_sample = static_cast<int>(Le16(fmt + 14));
  if (chunks->format_tag == 0xFFFE && size >= 40) {
    chunks->extensible = true;
    chunks->format_tag = static_cast<int>(Le16(fmt + 24));  // leading bytes of the sub-format
  }
}

// ------------------------------------------------------------ parameter files

const int kLookUpWords = 13;  // GetHeaderInformation looks at offsets 0 .. 48

// A header entry the caller sizes its arrays with, and its offset.
struct SizingTag {
  const char *tag;
  int offset;
};

// GetHeaderInformation takes the first header word that equals a tag, the
// readers take the values at fixed offsets: both agree only when every
// sizing tag stands at its offset and no word before it looks like it.
bool SizingTagsInPlace(const unsigned char *header, int header_size, const SizingTag *tags,
                       int count) {
  // The search stops at the first match and also looks at the words that hold numbers. If the
  // frame count at offset 8 happened to have the bytes of "FFT ", found would be 8 instead of 24
  // and the header would be refused.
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

// Copies through memcpy because the byte buffer need not be aligned for an int32_t.
int32_t Int32At(const unsigned char *bytes) {
  int32_t value;
  std::memcpy(&value, bytes, 4);
  return value;
}

// The numbers of a header whose bytes are all read and whose tags are in
// place: kNegativeSize or kOk.
ParameterStatus TakeHeaderNumbers(const unsigned char *bytes, ParameterHeader *header) {
  header->frames = Int32At(bytes + 8);
  std::memcpy(&header->frame_period, bytes + 16, 8);
  // An F0 header ends at byte 24, so the bytes beyond were not read and must not be used; these
  // fields keep their defaults.
  if (header->kind != ParameterKind::kF0) {
    header->fft_size = Int32At(bytes + 28);
    header->dimensions = Int32At(bytes + 36);
    header->fs = Int32At(bytes + 44);
  }
  // Must precede the casts to uint64_t below, which would turn a negative size into a huge count.
  // Two nonnegative 32-bit factors cannot overflow the 64-bit product.
  if (header->frames < 0 || header->fft_size < 0 || header->dimensions < 0)
    return ParameterStatus::kNegativeSize;
  // Zero dimensions mark rows stored in full, one value per bin: an FFT length of 1024 gives rows
  // of 513. Otherwise a row has as many values as there are dimensions.
  if (header->kind != ParameterKind::kF0)
    header->row_length = header->dimensions == 0 ? header->fft_size / 2 + 1 : header->dimensions;
  header->value_count =
      static_cast<uint64_t>(header->frames) * static_cast<uint64_t>(header->row_length);
  return ParameterStatus::kOk;
}

// False when the file is known to hold fewer values than announced.
bool HoldsValues(FILE *fp, const ParameterHeader &header) {
  const int64_t size = FileSize(fp);
  if (size < 0) return true;  // told by the read itself
  // Divides the file size rather than multiplying the announced count, which could overflow. A
  // 104-byte F0 file has (104 - 24) / 8 = 10 values; a leftover part of a value is not counted.
  const int64_t available = size > header.header_size ? (size - header.header_size) / 8 : 0;
  return static_cast<uint64_t>(available) >= header.value_count;
}

// Advances the cursor past the number only on success. strtod skips leading white space itself and
// takes its decimal point from the current C locale.
bool ParseNumber(const char **cursor, double *value) {
  char *end = nullptr;
  *value = std::strtod(*cursor, &end);
  if (end == *cursor) return false;
  *cursor = end;
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// "time f0", with blanks around and between; the line holds no newline.
bool ParseF0Line(const std::string &line, double *time, double *f0) {
  const char *cursor = line.c_str();
  while (IsBlank(*cursor)) ++cursor;
  // A blank must follow the time, so "0.005,120" is refused. Since '\r' counts as blank, lines
  // ended by "\r\n" pass the check at the end.
  if (!ParseNumber(&cursor, time) || !IsBlank(*cursor)) return false;
  if (!ParseNumber(&cursor, f0)) return false;
  while (IsBlank(*cursor)) ++cursor;
  return *cursor == '\0';
}

}  // namespace

void FileCloser::operator()(FILE *fp) const {
  if (fp != nullptr) std::fclose(fp);
}

// Callers must look at error_number and not just at the pointer: for a directory that fopen
// accepts, the open file is returned together with EISDIR.
UniqueFile OpenForReading(const char *path, int *error_number) {
  *error_number = 0;
  if (path == nullptr) {
    *error_number = EINVAL;
    return UniqueFile();
  }
  UniqueFile file(std::fopen(path, "rb"));
  if (!file) {
    *error_number = errno != 0 ? errno : EIO;
    return file;
  }
  struct stat info;
  if (fstat(fileno(file.get()), &info) == 0 && S_ISDIR(info.st_mode)) *error_number = EISDIR;
  return file;
}

// Returns -1 when the size is unknown or means nothing, as for a pipe. HoldsValues then leaves the
// verdict to the read, and WalkWavChunks visits no chunks.
int64_t FileSize(FILE *fp) {
  struct stat info;
  if (fstat(fileno(fp), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
  return static_cast<int64_t>(info.st_size);
}

// ---------------------------------------------------------------- WAV

const char *WavStatusText(WavStatus status) {
  switch (status) {
    case WavStatus::kOk:
      return "";
    case WavStatus::kRiffError:
      return "RIFF error.";
    case WavStatus::kWaveError:
      return "WAVE error.";
    case WavStatus::kFmtError:
      return "fmt error.";
    case WavStatus::kFmtSizeError:
      return "fmt (2) error.";
    case WavStatus::kFormatError:
      return "Format ID error.";
    case WavStatus::kStereo:
      return "This function cannot support stereo file";
    case WavStatus::kUnsupportedBits:
      return "This function supports only 8, 16, 24 or 32 bits per sample";
    // Both statuses share one text, so code that must tell them apart has to compare the status
    // itself.
    case WavStatus::kFieldsCut:
    case WavStatus::kNoData:
      return "data error.";
  }
  return "";
}

// True for the mismatches CheckWavTags reports. The test works by exclusion, so a status added to
// the enum counts as such a failure unless it is listed here.
bool IsWavHeaderCheckFailure(WavStatus status) {
  return status != WavStatus::kOk && status != WavStatus::kFieldsCut &&
         status != WavStatus::kUnsupportedBits && status != WavStatus::kNoData;
}

WavStatus ParseWavHeader(FILE *fp, WavHeader *header) {
  *header = WavHeader();
  const WavStatus tags = CheckWavTags(fp);
  if (tags != WavStatus::kOk) return tags;
  int32_t rate;
  unsigned char bits[2];
  // Continues at offset 24: the rate takes 4 bytes, the next 6 are skipped, and the bits per
  // sample stand at offset 34.
  if (!ReadLe32(fp, &rate) || std::fseek(fp, 6, SEEK_CUR) != 0 || !ReadBytes(fp, bits, 2))
    return WavStatus::kFieldsCut;
  // Set before the remaining checks, so the rate and bit depth are available to the caller even
  // with kUnsupportedBits or kNoData.
  header->has_fields = true;
  header->fs = rate;
  header->bits_per_sample = bits[0];
  if (!IsSupportedBits(bits[0])) return WavStatus::kUnsupportedBits;
  int32_t data_size;
  // The size is read as signed, so an announced size of 2^31 bytes or more appears negative and
  // ends as kNoData.
  if (!SearchDataTag(fp) || !ReadLe32(fp, &data_size) || data_size < 0) return WavStatus::kNoData;
  header->data_size = data_size;
  // The division drops an incomplete last sample: 7 bytes at 16 bits make 3 samples. The bit check
  // above keeps the divisor from being zero.
  header->sample_count = data_size / (bits[0] / 8);
  header->data_offset = static_cast<int64_t>(ftello(fp));
  return WavStatus::kOk;
}

// Starts at the current position, not at header.data_offset, and needs room for sample_count
// doubles in x. Returns how many samples the file really held; with an unusable width or count it
// returns 0 and leaves x alone.
int ReadWavSamples(FILE *fp, const WavHeader &header, double *x) {
  const int width = header.bits_per_sample / 8;
  const int count = header.sample_count;
  if (width < 1 || width > 4 || count <= 0) return 0;
  // Blocks of samples; whatever the file does not hold reads as 0.0.
  const int kBlock = 4096;
  unsigned char buffer[kBlock * 4];
  int done = 0;
  bool ended = false;
  while (done < count && !ended) {
    const int want = count - done < kBlock ? count - done : kBlock;
    const size_t got = std::fread(buffer, 1, static_cast<size_t>(want) * width, fp);
    // Only whole samples are decoded. If 10000 are announced and 5000 present, the blocks yield
    // 4096 and 904; the second falls short of its 4096, which ends the loop, and the last 5000
    // entries become 0.0.
    const int complete = static_cast<int>(got / width);
    for (int i = 0; i < complete; ++i) x[done + i] = DecodeSample(&buffer[i * width], width);
    done += complete;
    ended = complete < want;
  }
  const int read = done;
  for (; done < count; ++done) x[done] = 0.0;
  return read;
}

WavChunks WalkWavChunks(FILE *fp) {
  WavChunks chunks;
  chunks.file_size = FileSize(fp);
  unsigned char head[16];
  std::memset(head, 0, sizeof head);
  const size_t got = ReadAt(fp, 0, head, sizeof head);
  chunks.bytes_at_start = static_cast<int64_t>(got < 12 ? got : 12);
  std::memcpy(chunks.magic, head, 4);
  chunks.riff_wave =
      got >= 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WAVE", 4) == 0;
  if (!chunks.riff_wave) return chunks;
  if (got >= 16) std::memcpy(chunks.first_chunk, head + 12, 4);
  // Positions are 64-bit because a chunk size can reach 2^32 - 1. Each pass advances by at least 8
  // bytes, so the walk ends even when chunks are empty.
  for (int64_t pos = 12; pos + 8 <= chunks.file_size;) {
    unsigned char chunk[8];
    if (ReadAt(fp, pos, chunk, 8) != 8) break;
    const int64_t size = static_cast<int64_t>(Le32(chunk + 4));
    // A negative format_size means no format chunk has been seen yet, so the first one wins and
    // later ones are passed over.
    if (std::memcmp(chunk, "fmt ", 4) == 0 && chunks.format_size < 0) {
      ReadFormatChunk(fp, pos + 8, size, &chunks);
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      // The size is recorded as announced, without comparing it with the file's length. The walk
      // stops here, so a format chunk after the data is not found.
      chunks.data_offset = pos + 8;
      chunks.data_size = size;
      break;
    }
    // Chunks are padded to an even length, and the pad byte is not part of the size: a chunk of 5
    // bytes at 12 puts the next one at 12 + 8 + 5 + 1 = 26.
    pos += 8 + size + (size & 1);
  }
  return chunks;
}

// ---------------------------------------------------------------- parameter files

const char *ParameterKindTag(ParameterKind kind) {
  switch (kind) {
    case ParameterKind::kF0:
      return "F0  ";
    case ParameterKind::kSpectralEnvelope:
      return "SPEC";
    case ParameterKind::kAperiodicity:
      return "AP  ";
    case ParameterKind::kUnknown:
      break;
  }
  return "";
}

ParameterKind ParameterKindOfTag(const unsigned char *tag) {
  // kUnknown must stay out of this list: its tag is the empty string, and comparing four bytes
  // would read past its end.
  for (ParameterKind kind :
       {ParameterKind::kF0, ParameterKind::kSpectralEnvelope, ParameterKind::kAperiodicity})
    if (std::memcmp(tag, ParameterKindTag(kind), 4) == 0) return kind;
  return ParameterKind::kUnknown;
}

const char *ParameterStatusText(ParameterStatus status) {
  switch (status) {
    case ParameterStatus::kOk:
      return "";
    case ParameterStatus::kHeaderError:
      return "Header error.";
    case ParameterStatus::kHeaderIncomplete:
      return "Header is incomplete.";
    case ParameterStatus::kNegativeSize:
      return "Header announces a negative size.";
    case ParameterStatus::kValuesMissing:
      return "File holds fewer values than its header announces.";
  }
  return "";
}

// Reads from the current position; passing kUnknown as expected accepts all three kinds. On kOk
// the position is at the first value. With kValuesMissing the header's numbers are filled in as
// well, so the caller can still report them.
ParameterStatus ParseParameterHeader(FILE *fp, ParameterKind expected, ParameterHeader *header) {
  *header = ParameterHeader();
  // 0 kind | 4 "NOF " | 8 frames | 12 "FP  " | 16 frame period, and for the
  // matrices | 24 "FFT " | 28 FFT length | 32 "NOD " | 36 dimensions
  // | 40 "FS  " | 44 fs
  unsigned char bytes[48];
  if (!ReadBytes(fp, bytes, 4)) return ParameterStatus::kHeaderError;
  const ParameterKind kind = ParameterKindOfTag(bytes);
  if (kind == ParameterKind::kUnknown || (expected != ParameterKind::kUnknown && kind != expected))
    return ParameterStatus::kHeaderError;
  header->kind = kind;
  header->header_size = kind == ParameterKind::kF0 ? 24 : 48;
  if (!ReadBytes(fp, bytes + 4, static_cast<size_t>(header->header_size) - 4))
    return ParameterStatus::kHeaderIncomplete;
  const SizingTag kSizingTags[] = {{"NOF ", 4}, {"FFT ", 24}, {"NOD ", 32}};
  // For F0 only the first tag is checked, as bytes 24 to 47 of the buffer were never filled.
  if (!SizingTagsInPlace(bytes, header->header_size, kSizingTags,
                         kind == ParameterKind::kF0 ? 1 : 3))
    return ParameterStatus::kHeaderError;
  header->exact_tags = true;
  const SizingTag kAllTags[] = {
      {"NOF ", 4}, {"FP  ", 12}, {"FFT ", 24}, {"NOD ", 32}, {"FS  ", 40}};
  // A wrong "FP  " or "FS  " does not refuse the file, since neither sizes an array; it only
  // clears exact_tags.
  for (int t = 0; t < (kind == ParameterKind::kF0 ? 2 : 5); ++t)
    header->exact_tags &= std::memcmp(bytes + kAllTags[t].offset, kAllTags[t].tag, 4) == 0;
  const ParameterStatus numbers = TakeHeaderNumbers(bytes, header);
  if (numbers != ParameterStatus::kOk) return numbers;
  return HoldsValues(fp, *header) ? ParameterStatus::kOk : ParameterStatus::kValuesMissing;
}

// Tells whether the rows are coded and their sizes consistent. Rows stored in full, with zero
// dimensions, give false, as do F0 files.
bool CodedRowsDecodable(const ParameterHeader &header) {
  if (header.dimensions < 1 || header.frames < 0) return false;
  // The bit test accepts powers of two only: 1024 & 1023 is 0, while 1000 & 999 is 992.
  if (header.kind == ParameterKind::kSpectralEnvelope)
    return header.fs >= 1 && header.fft_size >= 4 &&
           (header.fft_size & (header.fft_size - 1)) == 0 &&
           header.dimensions <= header.fft_size / 2;
  if (header.kind == ParameterKind::kAperiodicity)
    return header.fft_size >= 1 && header.dimensions == GetNumberOfAperiodicities(header.fs);
  return false;
}

// Lets memory grow with the values actually read, so a header that announces far too many does not
// cause one huge allocation up front. After a failed read *values holds a partly filled array;
// with a count of zero it is left as it was.
ParameterStatus ReadParameterValues(FILE *fp, const ParameterHeader &header,
                                    std::unique_ptr<double[]> *values) {
  const uint64_t count = header.value_count;
  const uint64_t kChunk = 1 << 16;
  uint64_t capacity = 0, done = 0;
  while (done < count) {
    const uint64_t step = count - done < kChunk ? count - done : kChunk;
    if (done + step > capacity) {
      // Doubles the capacity, capped at count but never below what this step needs. For 200000
      // values it goes 65536, 131072, 200000, and the last step of 3392 values fits without
      // growing.
      capacity = capacity * 2 < count ? capacity * 2 : count;
      if (capacity < done + step) capacity = done + step;
      std::unique_ptr<double[]> grown(new double[capacity]);
      if (done > 0) std::memcpy(grown.get(), values->get(), sizeof(double) * done);
      // After the swap, grown owns the old array and frees it at the end of this block.
      values->swap(grown);
    }
    if (std::fread(values->get() + done, sizeof(double), step, fp) != step)
      return ParameterStatus::kValuesMissing;
    done += step;
  }
  return ParameterStatus::kOk;
}

// The caller provides room for value_count doubles, sized from the parsed header. On failure the
// values before the gap have already been written.
ParameterStatus ReadParameterValuesInto(FILE *fp, const ParameterHeader &header, double *values) {
  const uint64_t count = header.value_count;
  const uint64_t kChunk = 1 << 16;
  for (uint64_t done = 0; done < count;) {
    const uint64_t step = count - done < kChunk ? count - done : kChunk;
    if (std::fread(values + done, sizeof(double), step, fp) != step)
      return ParameterStatus::kValuesMissing;
    done += step;
  }
  return ParameterStatus::kOk;
}

// Scans four-byte words from the current position, so start at the beginning of the file. Words
// holding numbers are compared too, which is why SizingTagsInPlace insists on the first match.
// Looking up "FFT " in a matrix file matches at offset 24 and takes the value at 28.
bool LookUpHeaderValue(FILE *fp, const char *tag, double *value) {
  if (tag == nullptr) return false;
  for (int i = 0; i < 4; ++i)
    if (tag[i] == '\0') return false;  // nothing past the terminator is read
  char word[4];
  for (int i = 0; i < kLookUpWords; ++i) {
    if (!ReadBytes(fp, word, 4)) return false;
    if (std::memcmp(word, tag, 4) != 0) continue;
    // The frame period is stored as an 8-byte double; the other entries are 4-byte integers.
    // Reading into a local leaves *value unchanged if the file ends here.
    if (std::memcmp(tag, "FP  ", 4) == 0) {
      double number;
      if (!ReadBytes(fp, &number, 8)) return false;
      *value = number;
    } else {
      int32_t number;
      if (!ReadBytes(fp, &number, 4)) return false;
      *value = number;
    }
    return true;
  }
  return false;
}

// An empty file succeeds with no rows. A blank line fails like any other malformed one, and the
// rows before it stay in text. After a read error bad_line keeps its reset value, which tells the
// two failures apart.
bool ReadF0Text(FILE *fp, F0Text *text) {
  *text = F0Text();
  std::string line;
  int number = 0;
  for (;;) {
    const int c = std::fgetc(fp);
    if (c != EOF && c != '\n') {
      line.push_back(static_cast<char>(c));
      continue;
    }
    if (c == EOF && std::ferror(fp)) return false;
    if (c == EOF && line.empty()) return true;  // the last line was ended
    ++number;
    double time, f0;
    // The search for a zero byte is needed because ParseF0Line works on a C string and would
    // ignore whatever follows it. Both numbers are appended only after the whole line parsed, so
    // times and f0 keep equal lengths.
    if (line.find('\0') != std::string::npos || !ParseF0Line(line, &time, &f0)) {
      text->bad_line = number;
      return false;
    }
    text->times.push_back(time);
    text->f0.push_back(f0);
    line.clear();
    // A last line without a newline is still taken; the end of the file finishes it.
    if (c == EOF) return true;
  }
}

}  // namespace kalvo_internal
