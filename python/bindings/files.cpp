// WAV files and parameter files.
//
// The library's file functions report a failure by printing one line on
// standard output. Python callers get an exception carrying that text
// instead: each binding first checks the file the way the library will (the
// same checks, in the same order, with the same messages), raises when a
// check fails, and calls the library only for a file it will accept, so
// nothing is printed. Capturing standard output instead would not be safe
// with several threads. A file that changes between the check and the read
// is outside this contract.
#include <kalvo/audioio.h>
#include <kalvo/parameterio.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "convert.h"

namespace kalvo_python {

namespace {

// Lets the checks return from any point without leaking the open file. unique_ptr does not call it
// for a null pointer, so a failed fopen needs no special care.
struct FileCloser {
  void operator()(FILE *fp) const { std::fclose(fp); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// A failed check: its message, and whether it is an OSError (with errno).
struct Failure {
  // Null means that the check passed. The pointer is kept beyond the function that set it, so it
  // must refer to a string with static lifetime, such as a literal. A one-element initialiser like
  // {"RIFF error."} leaves os_error false and therefore ends as a ValueError.
  const char *message = nullptr;
  int error_number = 0;
  bool os_error = false;
};

// Creates Python exceptions, so it must run with the GIL held. For this reason the callers store
// the Failure in a variable outside the scope that releases the GIL and raise after it.
[[noreturn]] void Raise(const Failure &failure, const std::string &path) {
  if (failure.os_error) RaiseOSError(failure.error_number, failure.message, path);
  throw py::value_error(failure.message);
}

bool ReadBytes(FILE *fp, void *destination, size_t size) {
  // With an element size of 1 fread returns a byte count, so a short read gives false. The
  // destination may then be partly overwritten.
  return std::fread(destination, 1, size, fp) == size;
}

// Size of the open file in bytes, or -1 when it cannot be told.
long long FileSize(FILE *fp) {
  // The current position is remembered and restored, so a caller can go on reading where it was. A
  // stream that cannot seek, such as a pipe, gives -1.
  const long long here = ftello(fp);
  if (here < 0 || fseeko(fp, 0, SEEK_END) != 0) return -1;
  const long long size = ftello(fp);
  fseeko(fp, here, SEEK_SET);
  return size;
}

// Opens `path` for writing as the library will, to report a failure as an
// OSError; the library then opens (and replaces) the file itself.
void CheckWritable(const std::string &path, const char *mode, const char *message) {
  // Opening with "w" or "wb" empties an existing file and creates a missing one. Callers must
  // therefore finish every argument check first, or a bad argument would cost the user the old
  // contents.
  Failure failure;
  {
    py::gil_scoped_release release;
    // The handle is closed at the end of this block, before the library opens the same path.
    File fp(std::fopen(path.c_str(), mode));
    // errno is copied at once, while the GIL is still released, because taking the GIL back could
    // change it.
    if (!fp) failure = {message, errno, true};
  }
  if (failure.message != nullptr) Raise(failure, path);
}

// ---------------------------------------------------------------- WAV

const char kWavBitsError[] = "This function supports only 8, 16, 24 or 32 bits per sample";
// At the 16 bits per sample that PyWavWrite uses, this length makes 2147483610 data bytes, which
// still fits a signed 32-bit integer.
const int kMaxWavWriteLength = 1073741805;

bool ReadExpected(FILE *fp, const char *expected, size_t count) {
  // The buffer limits count to 4. The comparison goes by length and not by terminator, since some
  // expected values contain zero bytes.
  unsigned char buffer[4];
  if (!ReadBytes(fp, buffer, count)) return false;
  return std::memcmp(buffer, expected, count) == 0;
}

// The checks of wavread and GetAudioLength, in their order. On success
// *sample_count is what GetAudioLength will return.
Failure CheckWavFile(const std::string &path, int *sample_count) {
  // The checks walk the file strictly forwards, so each read depends on the position left by the
  // one before. Changing their order would both misread the fields and change which message a
  // damaged file gets.
  File fp(std::fopen(path.c_str(), "rb"));
  if (!fp) return {"File not found.", errno, true};
  FILE *f = fp.get();
  if (!ReadExpected(f, "RIFF", 4)) return {"RIFF error."};
  // Skips the RIFF chunk size, which is not compared with the real file size.
  std::fseek(f, 4, SEEK_CUR);
  if (!ReadExpected(f, "WAVE", 4)) return {"WAVE error."};
  if (!ReadExpected(f, "fmt ", 4)) return {"fmt error."};
  // The format chunk length as a little-endian 32-bit value, 16. The fields read below rely on
  // this layout.
  if (!ReadExpected(f, "\x10\0\0\0", 4)) return {"fmt (2) error."};
  // Format 1 is integer PCM. The next two bytes are the channel count, which must be 1.
  if (!ReadExpected(f, "\x01\0", 2)) return {"Format ID error."};
  if (!ReadExpected(f, "\x01\0", 2)) return {"This function cannot support stereo file"};
  unsigned char rate[4], bits[2];
  // The sampling rate is read just to prove that it is present; wavread delivers its value later.
  // The 6 bytes skipped are the byte rate and the block alignment, which leaves the file at the
  // bits per sample.
  if (!ReadBytes(f, rate, 4) || std::fseek(f, 6, SEEK_CUR) != 0 || !ReadBytes(f, bits, 2))
    return {"data error."};
  // Besides refusing other formats, this keeps the divisor bits[0] / 8 used at the end between 1
  // and 4.
  if (bits[0] != 8 && bits[0] != 16 && bits[0] != 24 && bits[0] != 32) return {kWavBitsError};
  // Byte scan for the tag "data"; a 'd' that does not start it resumes the
  // scan at the next byte.
  for (;;) {
    // Held as an int so that EOF stays distinct from the byte 0xFF.
    const int c = std::fgetc(f);
    if (c == EOF) return {"data error."};
    if (c != 'd') continue;
    unsigned char rest[3];
    // Fewer than three bytes after a 'd' cannot complete the tag, so the search ends here.
    if (!ReadBytes(f, rest, 3)) return {"data error."};
    if (rest[0] == 'a' && rest[1] == 't' && rest[2] == 'a') break;
    // Going back over the three bytes keeps overlapping starts: in "ddata" the first 'd' is
    // followed by "dat", and after the step back the second 'd' is found with "ata".
    std::fseek(f, -3, SEEK_CUR);
  }
  unsigned char size[4];
  if (!ReadBytes(f, size, 4)) return {"data error."};
  // Little-endian, assembled in unsigned arithmetic so that shifting the top byte by 24 cannot
  // overflow a signed int. The bytes 10 27 00 00 (hex) give 10000, which is 5000 samples at 16
  // bits. A size of 2 GiB or more turns negative and is refused below.
  const int32_t data_size = static_cast<int32_t>(
      static_cast<uint32_t>(size[0]) | (static_cast<uint32_t>(size[1]) << 8) |
      (static_cast<uint32_t>(size[2]) << 16) | (static_cast<uint32_t>(size[3]) << 24));
  if (data_size < 0) return {"data error."};
  *sample_count = data_size / (bits[0] / 8);
  return {};
}

// Works in two steps with the GIL released for the file access in both: first the header is
// checked and the sample count found, then the array is allocated under the GIL and filled by
// wavread.
py::tuple PyWavRead(py::object path_object) {
  const std::string path = PathArgument(path_object, "path");
  int sample_count = 0;
  Failure failure;
  {
    py::gil_scoped_release release;
    failure = CheckWavFile(path, &sample_count);
    // GetAudioLength is called only for a file that has passed the checks. Comparing its answer
    // before the allocation matters because wavread gets no buffer size: a longer file would be
    // written past the end of x.
    if (failure.message == nullptr && GetAudioLength(path.c_str()) != sample_count)
      failure = {"The file changed while it was read."};
  }
  if (failure.message != nullptr) Raise(failure, path);
  DoubleArray x(sample_count);  // wavread writes every sample
  int fs = 0, bits = 0;
  {
    py::gil_scoped_release release;
    wavread(path.c_str(), &fs, &bits, x.mutable_data());
  }
  return py::make_tuple(x, fs, bits);
}

// The path, samples, rate and length are all checked before CheckWritable, so a refused call
// leaves an existing file as it was.
void PyWavWrite(py::object path_object, py::object x_object, int fs) {
  const std::string path = PathArgument(path_object, "path");
  DoubleArray x = ToDoubleArray(x_object, "x", 1);
  CheckAtLeast(fs, 1, "fs");
  // Compared as a 64-bit length, before the cast to int in the wavwrite call.
  if (x.shape(0) > kMaxWavWriteLength)
    throw py::value_error("Data length error. (a WAV file holds at most 1073741805 samples)");
  CheckWritable(path, "wb", "File cannot be opened.");
  py::gil_scoped_release release;
  // The sample format is fixed at 16 bits; the caller has no choice of depth.
  wavwrite(x.data(), static_cast<int>(x.shape(0)), fs, 16, path.c_str());
}

// ---------------------------------------------------------------- parameter files

const char kCannotOpen[] = "File cannot be opened.";
// These texts are named arrays with static lifetime, so a Failure can keep a pointer to them.
const char kHeaderError[] = "Header error.";
const char kHeaderIncomplete[] = "Header is incomplete.";
const char kNegativeSize[] = "Header announces a negative size.";
const char kValuesMissing[] = "File holds fewer values than its header announces.";

// What a reader needs to know about a file before calling the library.
struct Header {
  // The fields have fixed widths because the file's bytes are read straight into them, 4 for an
  // integer and 8 for the double, in the byte order of the machine.
  int32_t f0_length = 0;
  double frame_period = 0.0;
  int32_t fft_size = 0;
  int32_t number_of_dimensions = 0;  // as stored (0: full rows)
  int32_t fs = 0;
  // The default of 1 is what an F0 file keeps, with one value per frame; the matrix branch of the
  // check replaces it.
  int32_t row_length = 1;  // values per row
};

// The checks of ReadF0 (kind "F0  ") or of the matrix readers, in their
// order.
Failure CheckParameterFile(const std::string &path, const char *kind, Header *header) {
  File fp(std::fopen(path.c_str(), "rb"));
  if (!fp) return {kCannotOpen, errno, true};
  FILE *f = fp.get();
  char tag[4];
  // A kind is exactly four characters, padded with spaces where needed ("AP  "), and is compared
  // without a terminator.
  if (!ReadBytes(f, tag, 4) || std::memcmp(tag, kind, 4) != 0) return {kHeaderError};
  // Takes the four bytes that precede each header field. They are read to move forward but are not
  // compared with anything.
  char skipped[4];
  uint64_t values_per_frame = 1;
  // The F0 header has 4 + 4 + 4 + 4 + 8 = 24 bytes. The matrix header adds three more fields of 4
  // + 4 bytes, which makes 48.
  long long header_size = 24;
  if (std::memcmp(kind, "F0  ", 4) == 0) {
    // The && chain reads the fields in file order and stops at the first short read, so a
    // truncated header is reported before any of its values is used.
    if (!(ReadBytes(f, skipped, 4) && ReadBytes(f, &header->f0_length, 4) &&
          ReadBytes(f, skipped, 4) && ReadBytes(f, &header->frame_period, 8)))
      return {kHeaderIncomplete};
    if (header->f0_length < 0) return {kNegativeSize};
  } else {
    if (!(ReadBytes(f, skipped, 4) && ReadBytes(f, &header->f0_length, 4) &&
          ReadBytes(f, skipped, 4) && ReadBytes(f, &header->frame_period, 8) &&
          ReadBytes(f, skipped, 4) && ReadBytes(f, &header->fft_size, 4) &&
          ReadBytes(f, skipped, 4) && ReadBytes(f, &header->number_of_dimensions, 4) &&
          ReadBytes(f, skipped, 4) && ReadBytes(f, &header->fs, 4)))
      return {kHeaderIncomplete};
    // Must come before the size arithmetic: a negative number cast to uint64_t would become a huge
    // count.
    if (header->f0_length < 0 || header->fft_size < 0 || header->number_of_dimensions < 0)
      return {kNegativeSize};
    // A stored dimension count of 0 marks full rows. An fft_size of 1024 then gives 513 values per
    // row, while a count of 60 gives 60.
    header->row_length =
        header->number_of_dimensions == 0 ? header->fft_size / 2 + 1 : header->number_of_dimensions;
    values_per_frame = static_cast<uint64_t>(header->row_length);
    header_size = 48;
  }
  const long long size = FileSize(f);
  // Both factors are below 2^31, so the product fits in 64 bits.
  const uint64_t values = static_cast<uint64_t>(header->f0_length) * values_per_frame;
  // The size is divided by 8 instead of multiplying the count, which avoids overflow. For 100
  // frames of 513 values, 51300 doubles are needed: 410448 bytes with the header pass, and one
  // byte less leaves 51299 and is refused. Extra bytes at the end are accepted. When the size is
  // unknown (-1) the test is skipped.
  if (size >= 0 && (static_cast<uint64_t>(size - header_size) / 8 < values))
    return {kValuesMissing};
  return {};
}

py::tuple PyReadF0(py::object path_object) {
  const std::string path = PathArgument(path_object, "path");
  Header header;
  Failure failure;
  {
    py::gil_scoped_release release;
    failure = CheckParameterFile(path, "F0  ", &header);
  }
  if (failure.message != nullptr) Raise(failure, path);
  // ReadF0 receives no length, so both arrays must have the frame count from the header before it
  // is called.
  DoubleArray f0 = NewVector(header.f0_length);
  DoubleArray t = NewVector(header.f0_length);
  int read;
  {
    py::gil_scoped_release release;
    // The library takes the times first and the F0 values second, the reverse of the order in the
    // returned tuple.
    read = ReadF0(path.c_str(), t.mutable_data(), f0.mutable_data());
  }
  // The header has already been accepted, so a result other than 1 is put down to a change of the
  // file in between.
  if (read != 1) throw py::value_error("The file changed while it was read.");
  return py::make_tuple(f0, t, header.frame_period);
}

void PyWriteF0(py::object path_object, py::object f0_object, double frame_period,
               py::object t_object, bool text) {
  const std::string path = PathArgument(path_object, "path");
  DoubleArray f0 = ToDoubleArray(f0_object, "f0", 1);
  CheckPositiveScalar(frame_period, "frame_period");
  const int f0_length = Extent(f0, 0, "f0");
  DoubleArray t;
  // None asks for generated times. A given array must have one time per F0 value, because WriteF0
  // gets a single length for both.
  if (!t_object.is_none()) {
    t = ToDoubleArray(t_object, "t", 1);
    if (t.shape(0) != f0.shape(0))
      throw py::value_error("t must have the same length as f0, got " + ShapeText(t) + " and " +
                            ShapeText(f0));
  } else {
    // The frame times the binary reader reconstructs.
    t = NewVector(f0_length);
    double *times = t.mutable_data();
    // The frame period is in milliseconds and the times are in seconds: frame 3 at 5.0 ms lies at
    // 0.015.
    for (int i = 0; i < f0_length; ++i) times[i] = i / 1000.0 * frame_period;
  }
  // Placed after the last argument check because it empties the file. The mode follows the text
  // flag.
  CheckWritable(path, text ? "w" : "wb", kCannotOpen);
  py::gil_scoped_release release;
  WriteF0(path.c_str(), f0_length, frame_period, t.data(), f0.data(), text ? 1 : 0);
}

// Shared by both matrix readers. The kind selects the tag that the header must carry as well as
// the library function that reads the values.
py::tuple ReadMatrix(py::object path_object, const char *kind) {
  const std::string path = PathArgument(path_object, "path");
  Header header;
  Failure failure;
  {
    py::gil_scoped_release release;
    failure = CheckParameterFile(path, kind, &header);
  }
  if (failure.message != nullptr) Raise(failure, path);
  // The reader is given bare row pointers without sizes, so the shape has to follow the header
  // exactly. Coded files give narrow rows and are returned as stored, without decoding.
  DoubleArray matrix = NewMatrix(header.f0_length, header.row_length);
  std::vector<double *> rows = RowPointers(matrix);
  int read;
  {
    py::gil_scoped_release release;
    // Anything other than "SPEC" is read as aperiodicity, so a third kind would need its own
    // branch here and in WriteMatrix.
    read = std::memcmp(kind, "SPEC", 4) == 0 ? ReadSpectralEnvelope(path.c_str(), rows.data())
                                             : ReadAperiodicity(path.c_str(), rows.data());
  }
  if (read != 1) throw py::value_error("The file changed while it was read.");
  // fft_size is returned because coded rows do not reveal it, and a caller needs it to decode
  // them.
  return py::make_tuple(matrix, header.fs, header.frame_period, header.fft_size);
}

void WriteMatrix(py::object path_object, py::object matrix_object, const char *name, int fs,
                 double frame_period, std::optional<int> fft_size_object, const char *kind) {
  const std::string path = PathArgument(path_object, "path");
  DoubleArray matrix = ToDoubleArray(matrix_object, name, 2);
  CheckAtLeast(fs, 1, "fs");
  CheckPositiveScalar(frame_period, "frame_period");
  const int f0_length = Extent(matrix, 0, name);
  const int columns = Extent(matrix, 1, name);
  int fft_size, number_of_dimensions;
  // Without an fft_size the matrix is taken as full rows, and the size follows from its width: 513
  // columns give 1024. A single column would give 0, hence the minimum of 2.
  if (!fft_size_object) {
    if (columns < 2)
      throw py::value_error(std::string(name) +
                            " must have fft_size / 2 + 1 >= 2 columns when fft_size is not "
                            "given, got shape " +
                            ShapeText(matrix));
    fft_size = 2 * (columns - 1);
    number_of_dimensions = 0;
  } else {
    fft_size = *fft_size_object;
    CheckAtLeast(fft_size, 1, "fft_size");
    // With fft_size 1024, a matrix of 513 columns is stored as full rows (count 0) and one of 60
    // columns as coded rows (count 60). An explicit fft_size can also be odd, which the width
    // alone cannot express: 1025 has 513 columns too.
    if (columns == fft_size / 2 + 1) {
      number_of_dimensions = 0;
    } else if (columns >= 1) {
      number_of_dimensions = columns;  // coded rows
    } else {
      // Zero columns cannot match the full width, which is at least 1, so they end up here.
      // Storing them would write a count of 0, which a reader takes as full rows.
      throw py::value_error(std::string(name) +
                            " has no columns: rows without values cannot be stored");
    }
  }
  // As in the other writers, the file is opened only after all arguments have been accepted.
  CheckWritable(path, "wb", kCannotOpen);
  // Built while the GIL is held; the write below then uses these pointers and no Python object.
  std::vector<const double *> rows = ConstRowPointers(matrix);
  py::gil_scoped_release release;
  if (std::memcmp(kind, "SPEC", 4) == 0)
    WriteSpectralEnvelope(path.c_str(), fs, f0_length, frame_period, fft_size, number_of_dimensions,
                          rows.data());
  else
    WriteAperiodicity(path.c_str(), fs, f0_length, frame_period, fft_size, number_of_dimensions,
                      rows.data());
}

const char kWavReadDoc[] = R"doc(Reads a monaural integer-PCM WAV file.

Parameters
----------
path : str, bytes or os.PathLike
    The file: RIFF/WAVE, a 16-byte format chunk, integer PCM, one channel,
    8, 16, 24 or 32 bits per sample.

Returns
-------
x : ndarray of float64, shape (n,)
    The samples scaled to -1 ... 1 (value / 2**(bits - 1); 8-bit samples are
    unsigned around 128). Samples the header announces but the file lacks
    read as 0.0.
fs : int
    Sampling rate in Hz.
bits : int
    Bits per sample of the file.

Raises
------
OSError
    "File not found." when the file cannot be opened (FileNotFoundError,
    PermissionError, ... after the error number).
ValueError
    With the reader's message when the file is refused: "RIFF error.",
    "WAVE error.", "fmt error.", "fmt (2) error.", "Format ID error.",
    "This function cannot support stereo file", "data error." or
    "This function supports only 8, 16, 24 or 32 bits per sample".)doc";

const char kWavWriteDoc[] =
    R"doc(Writes a waveform as a 16-bit monaural WAV file, replacing any file.

Parameters
----------
path : str, bytes or os.PathLike
    Destination.
x : array_like of real, shape (n,)
    Samples, stored as trunc(x * 32767) clamped to -32768 ... 32767 (NaN as
    0); a round trip through wavread scales by 32767 / 32768.
fs : int
    Sampling rate in Hz, >= 1.

Raises
------
OSError
    "File cannot be opened." when the file cannot be created.
ValueError
    For a non-1-D x or more samples than a WAV file can hold.)doc";

}  // namespace

// The names with a leading underscore are internal entry points; their short texts refer to the
// kalvo functions that document them. The two WAV functions are exposed directly with full
// documentation.
void RegisterFiles(py::module_ &m) {
  m.def("wavread", &PyWavRead, kWavReadDoc, py::arg("path"));
  m.def("wavwrite", &PyWavWrite, kWavWriteDoc, py::arg("path"), py::arg("x"), py::arg("fs"));
  m.def("_read_f0", &PyReadF0, py::arg("path"),
        "Reads a binary F0 file: (f0, t, frame_period). See kalvo.read_f0.");
  // t and text have no default here, so a caller passes None explicitly to have the times
  // generated.
  m.def("_write_f0", &PyWriteF0, py::arg("path"), py::arg("f0"), py::arg("frame_period"),
        py::arg("t"), py::arg("text"), "Writes an F0 file. See kalvo.write_f0.");
  // The lambda fixes the kind, which keeps the file tag out of the Python signature.
  m.def(
      "_read_spectral_envelope", [](py::object path) { return ReadMatrix(path, "SPEC"); },
      py::arg("path"), "Reads a spectral envelope file: (sp, fs, frame_period, fft_size).");
  m.def(
      "_read_aperiodicity", [](py::object path) { return ReadMatrix(path, "AP  "); },
      py::arg("path"), "Reads an aperiodicity file: (ap, fs, frame_period, fft_size).");
  // The optional fft_size relies on pybind11/stl.h, which maps None to an empty std::optional. No
  // default is registered, so None has to be passed to derive the size from the matrix.
  m.def(
      "_write_spectral_envelope",
      [](py::object path, py::object sp, int fs, double frame_period, std::optional<int> fft_size) {
        // The name given here is what error messages call the matrix, so it must equal the py::arg
        // name below.
        WriteMatrix(path, sp, "sp", fs, frame_period, fft_size, "SPEC");
      },
      py::arg("path"), py::arg("sp"), py::arg("fs"), py::arg("frame_period"), py::arg("fft_size"),
      "Writes a spectral envelope file. See kalvo.write_spectral_envelope.");
  m.def(
      "_write_aperiodicity",
      [](py::object path, py::object ap, int fs, double frame_period, std::optional<int> fft_size) {
        WriteMatrix(path, ap, "ap", fs, frame_period, fft_size, "AP  ");
      },
      py::arg("path"), py::arg("ap"), py::arg("fs"), py::arg("frame_period"), py::arg("fft_size"),
      "Writes an aperiodicity file. See kalvo.write_aperiodicity.");
}

}  // namespace kalvo_python
