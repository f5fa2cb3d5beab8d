// The one reading of the library's file headers: RIFF/WAVE audio and the
// binary parameter files (F0, spectral envelope, aperiodicity), plus the
// text form of F0. Internal to the library.
//
// Every function returns a status instead of printing. The public readers
// (tools/audioio, tools/parameterio) print the status text (WavStatusText,
// ParameterStatusText: their exact messages) and keep their return values;
// the command-line tool, the Python bindings, the tests and the benchmarks
// call these functions directly, so that all of them accept and refuse the
// same files for the same reasons. All functions are re-entrant; a FILE is
// used by one thread at a time.
#ifndef KALVO_SRC_INTERNAL_FILE_HEADERS_H_
#define KALVO_SRC_INTERNAL_FILE_HEADERS_H_

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

namespace kalvo_internal {

// ---------------------------------------------------------------- files

struct FileCloser {
  void operator()(FILE *fp) const;
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

// Opens `path` (NULL counts as a file that cannot be opened) for binary
// reading. *error_number becomes the errno of a failed open (the result is
// then empty), EISDIR for a folder (which opens but holds no bytes, so the
// readers refuse it at their first check), and 0 otherwise.
UniqueFile OpenForReading(const char *path, int *error_number);

// Size in bytes of an open file, or -1 when it cannot be told (a pipe). The
// file position is kept.
int64_t FileSize(FILE *fp);

// "File cannot be opened.": the message of the parameter-file functions and
// of wavwrite for a file that cannot be opened.
extern const char kCannotOpenText[];
// "File not found.": the message of wavread for a file that cannot be opened.
extern const char kWavNotFoundText[];

// ---------------------------------------------------------------- WAV

// The library's reading of a WAV header, in the order of its checks.
enum class WavStatus {
  kOk,
  // The check of offsets 0 .. 23 (also when the file ends inside the field):
  kRiffError,     // "RIFF error."
  kWaveError,     // "WAVE error."
  kFmtError,      // "fmt error."
  kFmtSizeError,  // "fmt (2) error.": a format chunk size other than 16
  kFormatError,   // "Format ID error.": not integer PCM
  kStereo,        // "This function cannot support stereo file"
  // After the check:
  kFieldsCut,        // "data error.": the sampling rate or bits field cut short
  kUnsupportedBits,  // "This function supports only 8, 16, 24 or 32 bits per sample"
  kNoData,           // "data error.": no "data" tag with a size of 0 .. 2^31 - 1
};

// The message a reader prints for a status ("" for kOk).
const char *WavStatusText(WavStatus status);

// One of the statuses of the check of offsets 0 .. 23.
bool IsWavHeaderCheckFailure(WavStatus status);

struct WavHeader {
  bool has_fields = false;  // fs and bits_per_sample were read (from kUnsupportedBits on)
  int fs = 0;               // Hz, the 32-bit field at offset 24
  int bits_per_sample = 0;  // the low byte of the field at offset 34
  int32_t data_size = 0;    // bytes, as the data chunk declares them
  int sample_count = 0;     // data_size / (bits_per_sample / 8)
  int64_t data_offset = 0;  // offset of the first sample byte
};

// Reads a WAV header from the start of fp: the tags and the 16-byte integer
// PCM mono format chunk at fixed offsets, the sampling rate, the bits per
// sample (8, 16, 24 or 32), then a plain byte scan from offset 36 for the
// tag "data" (chunk sizes are not followed, so a chunk before the data chunk
// may precede it unless it holds those four bytes) and its size. On kOk the
// file position is at the first sample.
WavStatus ParseWavHeader(FILE *fp, WavHeader *header);

// Decodes header.sample_count samples from the current position into x
// (two's complement for 16 to 32 bits, unsigned around 128 for 8 bits,
// scaled by 2^-(bits - 1)); samples the file does not hold are set to 0.0.
// Returns the number of samples read from the file.
int ReadWavSamples(FILE *fp, const WavHeader &header, double *x);

// What a RIFF/WAVE file holds by its chunk sizes, for naming the problem of
// a file that ParseWavHeader refuses or misreads.
struct WavChunks {
  bool riff_wave = false;              // "RIFF" at offset 0 and "WAVE" at offset 8
  int64_t bytes_at_start = 0;          // how many of the first 12 bytes the file holds
  unsigned char magic[4] = {0};        // the first four bytes (zeros where missing)
  unsigned char first_chunk[4] = {0};  // id of the chunk at offset 12
  int64_t format_size = -1;            // size of the first "fmt " chunk; -1: none
  int format_tag = 0;                  // 1 PCM, 3 float; an extensible header's sub-format
  bool extensible = false;             // format tag 0xFFFE with its 40-byte extension
  int channels = 0;
  int64_t fs = 0;            // the unsigned 32-bit field
  int bits_per_sample = 0;   // the whole 16-bit field
  int64_t data_offset = -1;  // first byte of the first data chunk's body; -1: none
  int64_t data_size = 0;     // the size field of that chunk
  int64_t file_size = 0;     // -1 when it cannot be told
};

// Walks the chunks of fp from offset 12 (reading from the start; the file
// position is left anywhere).
WavChunks WalkWavChunks(FILE *fp);

// ---------------------------------------------------------------- parameter files

enum class ParameterKind { kUnknown, kF0, kSpectralEnvelope, kAperiodicity };

// The four-byte kind tag: "F0  ", "SPEC", "AP  " ("" for kUnknown).
const char *ParameterKindTag(ParameterKind kind);
// The kind of a file from its first four bytes.
ParameterKind ParameterKindOfTag(const unsigned char *tag);

// The reading of a parameter-file header, in the order of its checks.
enum class ParameterStatus {
  kOk,
  kHeaderError,       // "Header error.": not the expected kind tag (or shorter than one), or
                      // a sizing tag that GetHeaderInformation would find elsewhere
  kHeaderIncomplete,  // "Header is incomplete."
  kNegativeSize,      // "Header announces a negative size."
  kValuesMissing,     // "File holds fewer values than its header announces."
};

// The message a reader prints for a status ("" for kOk).
const char *ParameterStatusText(ParameterStatus status);

struct ParameterHeader {
  ParameterKind kind = ParameterKind::kUnknown;
  int32_t frames = 0;
  double frame_period = 0.0;  // ms
  int32_t fft_size = 0;       // matrices only
  int32_t dimensions = 0;     // as stored: 0 = full rows (matrices only)
  int32_t fs = 0;             // Hz (matrices only)
  int32_t row_length = 1;     // values per frame: 1 for F0, else dimensions or fft_size / 2 + 1
  int header_size = 0;        // 24 for F0, 48 for the matrices
  uint64_t value_count = 0;   // frames * row_length
  bool exact_tags = false;    // every header tag ("FP  " and "FS  " too) at its offset
};

// Reads and checks the header at the start of fp. `expected` kUnknown takes
// any of the three kinds (header->kind tells which). A sizing tag ("NOF ",
// and for matrices "FFT " and "NOD ") must be the first header word equal
// to it, at its own offset, so that GetHeaderInformation and the readers
// agree on the sizes. When the file's size can be told, a file too short for
// the announced values is refused here already. On kOk the position is at
// the first value.
ParameterStatus ParseParameterHeader(FILE *fp, ParameterKind expected, ParameterHeader *header);

// Whether the codec decodes the coded rows that a matrix header announces:
// an envelope's 1 ... fft_size / 2 coefficients for a power-of-two fft_size
// of at least 4 (the cosine transform runs at fft_size / 2 points), or the
// GetNumberOfAperiodicities(fs) >= 1 band values of an aperiodicity (which
// the decoder reads whatever the row length). False for full rows and for
// F0 files.
bool CodedRowsDecodable(const ParameterHeader &header);

// Reads the header.value_count doubles that follow the header. The buffer
// grows with what the file actually holds, so a header that announces far
// more than the file has costs no more memory than the file itself.
ParameterStatus ReadParameterValues(FILE *fp, const ParameterHeader &header,
                                    std::unique_ptr<double[]> *values);
// The same into values[0 .. header.value_count - 1] (written in part when
// the file ends early).
ParameterStatus ReadParameterValuesInto(FILE *fp, const ParameterHeader &header, double *values);

// GetHeaderInformation's lookup from the start of fp: the first of the
// file's first 13 four-byte words that equals the four characters of tag;
// *value is the double after "FP  " and the 32-bit int after any other tag.
// False when the tag is absent or the file ends before the value.
bool LookUpHeaderValue(FILE *fp, const char *tag, double *value);

// The text form of F0 written by WriteF0: one "time f0" line per frame
// (seconds, Hz), each ended by "\r\n" or "\n" (the last may be unended).
struct F0Text {
  std::vector<double> times;
  std::vector<double> f0;
  int bad_line = 0;  // 1-based number of the first line that is not two numbers; 0: none
};

// Reads the text form from the current position. False when a line is not
// two numbers (*text->bad_line tells which) or the file cannot be read.
bool ReadF0Text(FILE *fp, F0Text *text);

}  // namespace kalvo_internal

#endif  // KALVO_SRC_INTERNAL_FILE_HEADERS_H_
