// WAV files and parameter files.
//
// The library's file functions report a failure by printing one line on
// standard output. Python callers get an exception carrying that text
// instead: the readers here parse the files with the library's own header
// parser (src/internal/file_headers.h, the code the public readers run) and
// read the values through it, so they accept and refuse exactly the files
// the library does, with its messages, and nothing is ever printed. A folder
// is reported as a folder (IsADirectoryError). The writers check that the
// file can be created before calling the library's writer.
#include <kalvo/audioio.h>
#include <kalvo/parameterio.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "convert.h"
#include "internal/file_headers.h"

namespace kalvo_python {

namespace {

namespace ki = kalvo_internal;

// A failed check: its message, and whether it is an OSError (with errno).
struct Failure {
  // Null means that nothing failed, and callers test it before going on. The text is not owned, so
  // it has to stay valid until Raise has used it.
  const char *message = nullptr;
  int error_number = 0;
  // Stays false for one-element initialisers such as {ki::WavStatusText(status)}, which therefore
  // end as ValueError.
  bool os_error = false;
};

// Builds Python exceptions, so it is called after a block with the GIL released has ended; a
// Failure carries the problem out of that block.
[[noreturn]] void Raise(const Failure &failure, const std::string &path) {
  if (failure.os_error) RaiseOSError(failure.error_number, failure.message, path);
  throw py::value_error(failure.message);
}

// Opens `path` for reading; a file that cannot be opened or a folder is a
// failure with its error number. `cannot_open` is the reader's message.
ki::UniqueFile Open(const std::string &path, const char *cannot_open, Failure *failure) {
  int error_number;
  // The result can be an open file while error_number says EISDIR, so a non-null file does not
  // prove success: callers look at the failure first.
  ki::UniqueFile file = ki::OpenForReading(path.c_str(), &error_number);
  if (!file)
    *failure = {cannot_open, error_number, true};
  else if (error_number == EISDIR)
    *failure = {"Is a directory", EISDIR, true};
  return file;
}

// Opens `path` for writing as the library will, to report a failure as an
// OSError; the library then opens (and replaces) the file itself.
void CheckWritable(const std::string &path, const char *mode, const char *message) {
  Failure failure;
  {
    py::gil_scoped_release release;
    // The write modes truncate an existing file, so callers finish checking their arguments first
    // and a refused argument leaves the old contents alone. The handle closes at the end of this
    // block, before the library opens the same path.
    ki::UniqueFile fp(std::fopen(path.c_str(), mode));
    // errno is read at once, before retaking the GIL can overwrite it.
    if (!fp) failure = {message, errno, true};
  }
  if (failure.message != nullptr) Raise(failure, path);
}

// ---------------------------------------------------------------- WAV

const int kMaxWavWriteLength = 1073741805;

py::tuple PyWavRead(py::object path_object) {
  const std::string path = PathArgument(path_object, "path");
  Failure failure;
  // File and header outlive the first block because reading takes two steps without the GIL: open
  // and parse, then fill. Allocating the array between them needs the lock.
  ki::UniqueFile file;
  ki::WavHeader header;
  {
    py::gil_scoped_release release;
    file = Open(path, ki::kWavNotFoundText, &failure);
    if (failure.message == nullptr) {
      const ki::WavStatus status = ki::ParseWavHeader(file.get(), &header);
      if (status != ki::WavStatus::kOk) failure = {ki::WavStatusText(status)};
    }
  }
  if (failure.message != nullptr) Raise(failure, path);
  // Sized from the parsed header and not cleared, unlike NewVector, so ReadWavSamples has to write
  // each of the sample_count values.
  DoubleArray x(header.sample_count);
  {
    py::gil_scoped_release release;
    ki::ReadWavSamples(file.get(), header, x.mutable_data());
  }
  return py::make_tuple(x, header.fs, header.bits_per_sample);
}

void PyWavWrite(py::object path_object, py::object x_object, SamplingRate fs) {
  const std::string path = PathArgument(path_object, "path");
  DoubleArray x = ToWaveform(x_object, "x", Samples::kAny);
  CheckAtLeast(fs, 1, "fs");
  if (x.shape(0) > kMaxWavWriteLength)
    throw py::value_error("Data length error. (a WAV file holds at most 1073741805 samples)");
  CheckWritable(path, "wb", ki::kCannotOpenText);
  // Declared after x, so it is destroyed first: the GIL is held again by the time x drops its
  // reference. The same order matters in PyWriteF0 and WriteMatrix.
  py::gil_scoped_release release;
  wavwrite(x.data(), static_cast<int>(x.shape(0)), fs, 16, path.c_str());
}

// ---------------------------------------------------------------- parameter files

// Opens a parameter file and checks its header as the library's readers do.
ki::UniqueFile OpenParameterFile(const std::string &path, ki::ParameterKind kind,
                                 ki::ParameterHeader *header, Failure *failure) {
  // ReadMatrix calls this with the GIL released, so nothing here may touch Python; problems travel
  // back through failure. The file is returned even then, and the caller must not read from it.
  ki::UniqueFile file = Open(path, ki::kCannotOpenText, failure);
  if (failure->message != nullptr) return file;
  const ki::ParameterStatus status = ki::ParseParameterHeader(file.get(), kind, header);
  if (status != ki::ParameterStatus::kOk) *failure = {ki::ParameterStatusText(status)};
  return file;
}

// Reads the values after a checked header into `values` (header.value_count
// doubles); ValueError when the file ends early.
void ReadValues(FILE *file, const ki::ParameterHeader &header, double *values) {
  // Must be entered with the GIL held, because it releases the lock itself; callers end their own
  // release block first. The buffer has to be sized from the same header that is passed in.
  ki::ParameterStatus status;
  {
    py::gil_scoped_release release;
    status = ki::ReadParameterValuesInto(file, header, values);
  }
  if (status != ki::ParameterStatus::kOk) throw py::value_error(ki::ParameterStatusText(status));
}

// The frame period of a text F0 file, which does not store it: the mean
// spacing of its frame times in ms, rounded to 1e-6 ms (the times carry five
// decimals); NaN with fewer than two frames.
double TextFramePeriod(const std::vector<double> &times) {
  if (times.size() < 2) return std::nan("");
  // Times of 0, 0.005 and 0.01 s give 0.01 * 1000 / 2 = 5 ms. Only the first and last times count,
  // so uneven spacing in between does not show.
  const double mean = (times.back() - times.front()) * 1000.0 / (times.size() - 1.0);
  return std::round(mean * 1e6) / 1e6;
}

py::tuple ReadF0Text(FILE *file, const std::string &path) {
  // The number of frames is unknown until the parse ends, so the values gather in C++ storage
  // without the GIL and are copied into NumPy arrays afterwards.
  ki::F0Text text;
  bool ok;
  {
    py::gil_scoped_release release;
    std::rewind(file);
    ok = ki::ReadF0Text(file, &text);
  }
  if (!ok) {
    // A file whose first line is not text is neither form.
    if (text.bad_line <= 1)
      throw py::value_error(ki::ParameterStatusText(ki::ParameterStatus::kHeaderError));
    throw py::value_error("Line " + std::to_string(text.bad_line) + " of the text F0 file " + path +
                          " is not a time and an F0 value.");
  }
  DoubleArray f0 = NewVector(static_cast<py::ssize_t>(text.f0.size()));
  DoubleArray t = NewVector(static_cast<py::ssize_t>(text.times.size()));
  // An empty vector may return a null data(), which memcpy must not receive even for 0 bytes.
  if (!text.f0.empty()) {
    std::memcpy(f0.mutable_data(), text.f0.data(), sizeof(double) * text.f0.size());
    std::memcpy(t.mutable_data(), text.times.data(), sizeof(double) * text.times.size());
  }
  return py::make_tuple(f0, t, TextFramePeriod(text.times));
}

py::tuple PyReadF0(py::object path_object) {
  const std::string path = PathArgument(path_object, "path");
  ki::ParameterHeader header;
  Failure failure;
  ki::UniqueFile file;
  unsigned char tag[4] = {0, 0, 0, 0};
  bool binary = false;
  {
    py::gil_scoped_release release;
    file = Open(path, ki::kCannotOpenText, &failure);
    if (failure.message == nullptr) {
      // A known tag selects the binary form. A file shorter than 4 bytes skips the tag lookup and
      // goes to the text reader. The tag of another parameter kind still counts as binary, so
      // ParseParameterHeader judges it rather than the line parser.
      binary = std::fread(tag, 1, 4, file.get()) == 4 &&
               ki::ParameterKindOfTag(tag) != ki::ParameterKind::kUnknown;
      // Both parsers start at the first byte; rewind also clears the end-of-file mark that a short
      // read leaves.
      std::rewind(file.get());
      if (binary) {
        const ki::ParameterStatus status =
            ki::ParseParameterHeader(file.get(), ki::ParameterKind::kF0, &header);
        if (status != ki::ParameterStatus::kOk) failure = {ki::ParameterStatusText(status)};
      }
    }
  }
  if (failure.message != nullptr) Raise(failure, path);
  if (!binary) return ReadF0Text(file.get(), path);
  DoubleArray f0 = NewVector(header.frames);
  ReadValues(file.get(), header, f0.mutable_data());
  DoubleArray t = NewVector(header.frames);
  double *times = t.mutable_data();
  // The times are rebuilt in seconds: at 5 ms, frame 200 gives 200 / 1000.0 * 5 = 1.0. PyWriteF0
  // evaluates the same expression in the same order, so equal periods give identical doubles.
  for (int32_t i = 0; i < header.frames; ++i) times[i] = i / 1000.0 * header.frame_period;
  return py::make_tuple(f0, t, header.frame_period);
}

void PyWriteF0(py::object path_object, py::object f0_object, double frame_period,
               py::object t_object, bool text) {
  const std::string path = PathArgument(path_object, "path");
  DoubleArray f0 = ToDoubleArray(f0_object, "f0", 1);
  CheckPositiveScalar(frame_period, "frame_period");
  const int f0_length = Extent(f0, 0, "f0");
  DoubleArray t;
  // A given t is passed on with its values unchecked against frame_period. Its length must match
  // because WriteF0 receives one length for both arrays.
  if (!t_object.is_none()) {
    t = ToDoubleArray(t_object, "t", 1);
    if (t.shape(0) != f0.shape(0))
      throw py::value_error("t must have the same length as f0, got " + ShapeText(t) + " and " +
                            ShapeText(f0));
  } else {
    // The frame times the binary reader reconstructs.
    t = NewVector(f0_length);
    double *times = t.mutable_data();
    for (int i = 0; i < f0_length; ++i) times[i] = i / 1000.0 * frame_period;
  }
  CheckWritable(path, text ? "w" : "wb", ki::kCannotOpenText);
  py::gil_scoped_release release;
  WriteF0(path.c_str(), f0_length, frame_period, t.data(), f0.data(), text ? 1 : 0);
}

py::tuple ReadMatrix(py::object path_object, ki::ParameterKind kind) {
  const std::string path = PathArgument(path_object, "path");
  ki::ParameterHeader header;
  Failure failure;
  ki::UniqueFile file;
  {
    py::gil_scoped_release release;
    file = OpenParameterFile(path, kind, &header, &failure);
  }
  if (failure.message != nullptr) Raise(failure, path);
  DoubleArray matrix = NewMatrix(header.frames, header.row_length);
  ReadValues(file.get(), header, matrix.mutable_data());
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
  // number_of_dimensions tells the writers how to take a row: 0 for a full row of fft_size / 2 + 1
  // values, otherwise the count of coded values. Without fft_size, rows are taken to be full.
  int fft_size, number_of_dimensions;
  if (!fft_size_object) {
    if (columns < 2)
      throw py::value_error(std::string(name) +
                            " must have fft_size / 2 + 1 >= 2 columns when fft_size is not "
                            "given, got shape " +
                            ShapeText(matrix));
    // Inverts fft_size / 2 + 1: 513 columns give 1024. An odd size cannot be recovered this way
    // and has to be passed in.
    fft_size = 2 * (columns - 1);
    number_of_dimensions = 0;
  } else {
    fft_size = *fft_size_object;
    CheckAtLeast(fft_size, 1, "fft_size");
    // With fft_size 1024, 513 columns are a full row and 60 are coded. This test comes first, so a
    // coded row of exactly the full width counts as full.
    if (columns == fft_size / 2 + 1) {
      number_of_dimensions = 0;
    } else if (columns >= 1) {
      number_of_dimensions = columns;  // coded rows
    } else {
      // Only 0 columns get here, since fft_size >= 1 makes the full width at least 1.
      throw py::value_error(std::string(name) +
                            " has no columns: rows without values cannot be stored");
    }
  }
  CheckWritable(path, "wb", ki::kCannotOpenText);
  // The pointers lead into matrix, which may be the caller's own array, hence the const version.
  // Both must live until the writer returns.
  std::vector<const double *> rows = ConstRowPointers(matrix);
  py::gil_scoped_release release;
  // memcmp reads 4 bytes, so kind must hold at least that many; the aperiodicity tag is padded
  // with spaces to fit.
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
    PermissionError, ... after the error number); IsADirectoryError for a
    folder.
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
x : array_like of float, shape (n,)
    Samples in -1 ... 1, stored as trunc(x * 32767) clamped to
    -32768 ... 32767 (NaN as 0); a round trip through wavread scales by
    32767 / 32768. Integer PCM is refused (TypeError): scale it first,
    x / 32768.0 for 16-bit samples.
fs : int
    Sampling rate in Hz, >= 1.

Raises
------
OSError
    "File cannot be opened." when the file cannot be created.
ValueError
    For a non-1-D x or more samples than a WAV file can hold.)doc";

}  // namespace

// Each py::arg list has to follow the order of the C++ parameters, since pybind11 pairs them by
// position. An fs argument goes through the SamplingRate caster before the function body runs, so
// its type and range errors come before those for the path or the array.
void RegisterFiles(py::module_ &m) {
  m.def("wavread", &PyWavRead, kWavReadDoc, py::arg("path"));
  m.def("wavwrite", &PyWavWrite, kWavWriteDoc, py::arg("path"), py::arg("x"), py::arg("fs"));
  m.def("_read_f0", &PyReadF0, py::arg("path"),
        "Reads a binary F0 file: (f0, t, frame_period). See kalvo.read_f0.");
  m.def("_write_f0", &PyWriteF0, py::arg("path"), py::arg("f0"), py::arg("frame_period"),
        py::arg("t"), py::arg("text"), "Writes an F0 file. See kalvo.write_f0.");
  m.def(
      "_read_spectral_envelope",
      [](py::object path) { return ReadMatrix(path, ki::ParameterKind::kSpectralEnvelope); },
      py::arg("path"), "Reads a spectral envelope file: (sp, fs, frame_period, fft_size).");
  m.def(
      "_read_aperiodicity",
      [](py::object path) { return ReadMatrix(path, ki::ParameterKind::kAperiodicity); },
      py::arg("path"), "Reads an aperiodicity file: (ap, fs, frame_period, fft_size).");
  // fft_size accepts None through the std::optional caster of pybind11/stl.h; the empty value
  // makes WriteMatrix derive the size from the columns.
  m.def(
      "_write_spectral_envelope",
      [](py::object path, py::object sp, SamplingRate fs, double frame_period,
         std::optional<int> fft_size) {
        WriteMatrix(path, sp, "sp", fs, frame_period, fft_size, "SPEC");
      },
      py::arg("path"), py::arg("sp"), py::arg("fs"), py::arg("frame_period"), py::arg("fft_size"),
      "Writes a spectral envelope file. See kalvo.write_spectral_envelope.");
  m.def(
      "_write_aperiodicity",
      [](py::object path, py::object ap, SamplingRate fs, double frame_period,
         std::optional<int> fft_size) {
        WriteMatrix(path, ap, "ap", fs, frame_period, fft_size, "AP  ");
      },
      py::arg("path"), py::arg("ap"), py::arg("fs"), py::arg("frame_period"), py::arg("fft_size"),
      "Writes an aperiodicity file. See kalvo.write_aperiodicity.");
}

}  // namespace kalvo_python
