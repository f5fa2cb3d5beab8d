// Band coding of the aperiodicity and mel-cepstral coding of the envelope.
#include <kalvo/codec.h>

#include "convert.h"

namespace kalvo_python {

namespace {

// fft_size of a full matrix: its rows hold fft_size / 2 + 1 values.
int FFTSizeOfRows(const DoubleArray &matrix, const char *name, int minimum_bins,
                  bool power_of_two) {
  // The size is recovered from the column count: 513 columns give 2 * 512 = 1024. The result is
  // always even, so a matrix made with an odd size, such as 5 with its 3 columns, is read as size
  // 4. The matrix must already be 2-D.
  const py::ssize_t bins = matrix.shape(1);
  // The minimum is tested first, so a matrix without columns never reaches the power-of-two test
  // with a negative size. 514 columns mean 1026, which is refused for an envelope but accepted for
  // an aperiodicity. The message turns the minimum back into a size, so 3 bins read as 4.
  if (bins < minimum_bins || (power_of_two && !IsPowerOfTwo(2 * (bins - 1))))
    throw py::value_error(
        std::string(name) + " must have fft_size / 2 + 1 columns" +
        (power_of_two ? " for a power-of-two fft_size >= " : " for fft_size >= ") +
        std::to_string(2 * (minimum_bins - 1)) + ", got shape " + ShapeText(matrix));
  return static_cast<int>(2 * (bins - 1));
}

// Serves the decoders, where the column count of the coded matrix says nothing about the transform
// size and the caller has to supply it.
void CheckFFTSize(int fft_size, int minimum, bool power_of_two) {
  if (fft_size < minimum || (power_of_two && !IsPowerOfTwo(fft_size)))
    throw py::value_error(std::string("fft_size must be ") +
                          (power_of_two ? "a power of two >= " : "at least ") +
                          std::to_string(minimum) + ", got " + std::to_string(fft_size));
}

// Takes the transform size from the columns of sp, checks the number of coefficients against it,
// then has the library fill a new matrix through row pointers.
DoubleArray PyCodeSpectralEnvelope(py::object sp_object, SamplingRate fs,
                                   int number_of_dimensions) {
  DoubleArray sp = ToDoubleArray(sp_object, "sp", 2);
  CheckAtLeast(fs, 1, "fs");
  const int fft_size = FFTSizeOfRows(sp, "sp", 3, true);
  // The limit depends on fft_size, so it can only be tested once the columns of sp are known to be
  // valid: 513 columns allow 1 to 512 coefficients.
  if (number_of_dimensions < 1 || number_of_dimensions > fft_size / 2)
    throw py::value_error("number_of_dimensions must be between 1 and fft_size / 2 = " +
                          std::to_string(fft_size / 2) + ", got " +
                          std::to_string(number_of_dimensions));
  const int f0_length = Extent(sp, 0, "sp");
  DoubleArray coded = NewMatrix(f0_length, number_of_dimensions);
  // With no frames there is nothing to code, and the result still has number_of_dimensions
  // columns, so callers can stack it with others.
  if (f0_length == 0) return coded;
  // The library works on arrays of row pointers. These point into sp and coded, which must
  // therefore stay alive until the call returns.
  std::vector<const double *> in = ConstRowPointers(sp);
  std::vector<double *> out = RowPointers(coded);
  // Declared last, so it is destroyed first: the GIL is held again before the arrays above drop
  // their references. Returning a local array moves it or builds it in place and changes no
  // reference count. A Python object declared after this line would be destroyed without the GIL.
  py::gil_scoped_release release;
  CodeSpectralEnvelope(in.data(), f0_length, fs, fft_size, number_of_dimensions, out.data());
  return coded;
}

DoubleArray PyDecodeSpectralEnvelope(py::object coded_object, SamplingRate fs, int fft_size) {
  DoubleArray coded = ToDoubleArray(coded_object, "coded", 2);
  CheckAtLeast(fs, 1, "fs");
  CheckFFTSize(fft_size, 4, true);
  const int number_of_dimensions = Extent(coded, 1, "coded");
  // The decoder writes nothing for rows with more coefficients than its transform yields, so too
  // wide a matrix is refused here and does not come back as an unfilled result.
  if (number_of_dimensions < 1 || number_of_dimensions > fft_size / 2)
    throw py::value_error("coded must have between 1 and fft_size / 2 = " +
                          std::to_string(fft_size / 2) + " columns, got shape " + ShapeText(coded));
  const int f0_length = Extent(coded, 0, "coded");
  DoubleArray sp = NewMatrix(f0_length, fft_size / 2 + 1);
  if (f0_length == 0) return sp;
  std::vector<const double *> in = ConstRowPointers(coded);
  std::vector<double *> out = RowPointers(sp);
  py::gil_scoped_release release;
  DecodeSpectralEnvelope(in.data(), f0_length, fs, fft_size, number_of_dimensions, out.data());
  return sp;
}

// Unlike the envelope, any even size from 2 up will do, because no power of two is asked for. The
// number of output columns follows from fs alone.
DoubleArray PyCodeAperiodicity(py::object ap_object, SamplingRate fs) {
  DoubleArray ap = ToDoubleArray(ap_object, "ap", 2);
  CheckAtLeast(fs, 1, "fs");
  const int fft_size = FFTSizeOfRows(ap, "ap", 2, false);
  const int f0_length = Extent(ap, 0, "ap");
  const int bands = GetNumberOfAperiodicities(fs);
  DoubleArray coded = NewMatrix(f0_length, bands);
  // Below 12 kHz there are no bands, so the result has the right number of rows, zero columns and
  // nothing to compute.
  if (f0_length == 0 || bands == 0) return coded;
  std::vector<const double *> in = ConstRowPointers(ap);
  std::vector<double *> out = RowPointers(coded);
  py::gil_scoped_release release;
  CodeAperiodicity(in.data(), f0_length, fs, fft_size, out.data());
  return coded;
}

DoubleArray PyDecodeAperiodicity(py::object coded_object, SamplingRate fs, int fft_size) {
  DoubleArray coded = ToDoubleArray(coded_object, "coded", 2);
  CheckAtLeast(fs, 1, "fs");
  // A size of 1 is allowed and gives rows of a single value, since 1 / 2 + 1 is 1.
  CheckFFTSize(fft_size, 1, false);
  const int bands = GetNumberOfAperiodicities(fs);
  // The decoder is not told the row width and reads as many values as fs implies, so narrower rows
  // would be read past their end. At 16000 Hz exactly one column is expected.
  if (coded.shape(1) != bands)
    throw py::value_error("coded must have get_num_aperiodicities(fs) = " + std::to_string(bands) +
                          " columns, got shape " + ShapeText(coded));
  const int f0_length = Extent(coded, 0, "coded");
  DoubleArray ap = NewMatrix(f0_length, fft_size / 2 + 1);
  // Only an empty matrix returns early. With no bands, as at 8000 Hz, the full rows must still be
  // filled from the fixed end points, so the decoder has to run.
  if (f0_length == 0) return ap;
  std::vector<const double *> in = ConstRowPointers(coded);
  std::vector<double *> out = RowPointers(ap);
  py::gil_scoped_release release;
  DecodeAperiodicity(in.data(), f0_length, fs, fft_size, out.data());
  return ap;
}

// Lets callers find the width that PyDecodeAperiodicity insists on, from the same library
// function.
int PyGetNumAperiodicities(SamplingRate fs) {
  CheckAtLeast(fs, 1, "fs");
  return GetNumberOfAperiodicities(fs);
}

}  // namespace

// The argument names are bound by position, so they must stay in the order of the C++ parameters.
// None has a default.
void RegisterCodec(py::module_ &m) {
  m.def("code_spectral_envelope", &PyCodeSpectralEnvelope, py::arg("sp"), py::arg("fs"),
        py::arg("number_of_dimensions"),
        R"doc(Codes a spectral envelope into mel-cepstral coefficients.

Parameters
----------
sp : array_like of real, shape (frames, fft_size // 2 + 1)
    Power spectral envelope; fft_size, taken from the number of columns,
    must be a power of two >= 4. Values should be positive (their natural
    logarithm is coded; 0 gives -inf).
fs : int
    Sampling rate in Hz, >= 1.
number_of_dimensions : int
    Coefficients per frame, 1 ... fft_size // 2.

Returns
-------
ndarray of float64, shape (frames, number_of_dimensions)
    The first coefficients of the cosine transform of the log envelope on a
    mel grid from 40 Hz to min(fs / 2, 20000) Hz. A flat envelope of value
    A codes to (ln A, 0, 0, ...).

The GIL is released; concurrent calls are safe.)doc");
  m.def("decode_spectral_envelope", &PyDecodeSpectralEnvelope, py::arg("coded"), py::arg("fs"),
        py::arg("fft_size"),
        R"doc(Rebuilds a spectral envelope from its mel-cepstral coefficients.

Parameters
----------
coded : array_like of real, shape (frames, number_of_dimensions)
    Coefficients from code_spectral_envelope, 1 ... fft_size // 2 columns.
fs : int
    Sampling rate in Hz, >= 1.
fft_size : int
    FFT size of the result, a power of two >= 4.

Returns
-------
ndarray of float64, shape (frames, fft_size // 2 + 1)
    Power spectral envelope, bin k at k * fs / fft_size Hz.

The GIL is released; concurrent calls are safe.)doc");
  m.def("code_aperiodicity", &PyCodeAperiodicity, py::arg("ap"), py::arg("fs"),
        R"doc(Reduces an aperiodicity matrix to its band values in dB.

Parameters
----------
ap : array_like of real, shape (frames, fft_size // 2 + 1)
    Aperiodicity (amplitude ratios, as from d4c), at least 2 columns;
    fft_size is taken as 2 * (columns - 1).
fs : int
    Sampling rate in Hz, >= 1.

Returns
-------
ndarray of float64, shape (frames, get_num_aperiodicities(fs))
    20 log10 of the aperiodicity at 3000, 6000, ... Hz (no clamp: a ratio
    of 0 gives -inf). No columns below a 12 kHz sampling rate.

The GIL is released; concurrent calls are safe.)doc");
  // fft_size has to be given because the bands do not record it. Coding a 1024-point matrix and
  // decoding it with 2048 is valid and gives 1025 columns instead of 513.
  m.def("decode_aperiodicity", &PyDecodeAperiodicity, py::arg("coded"), py::arg("fs"),
        py::arg("fft_size"),
        R"doc(Rebuilds a full aperiodicity matrix from its band values.

Parameters
----------
coded : array_like of real, shape (frames, get_num_aperiodicities(fs))
    Band values in dB from code_aperiodicity.
fs : int
    Sampling rate in Hz, >= 1.
fft_size : int
    FFT size of the result, >= 1 (the size the envelope uses).

Returns
-------
ndarray of float64, shape (frames, fft_size // 2 + 1)
    Aperiodicity interpolated linearly in dB through -60 dB at 0 Hz, the band
    values and just below 0 dB at fs / 2. A frame whose band values average
    more than -0.5 dB is aperiodic throughout (0.999999999999 everywhere).

The GIL is released; concurrent calls are safe.)doc");
  // For example, 24000 Hz gives min(15000, 9000) / 3000 = 3 bands, and from 36000 Hz upwards the
  // 15000 limit holds the count at 5.
  m.def("get_num_aperiodicities", &PyGetNumAperiodicities, py::arg("fs"),
        R"doc(Number of aperiodicity bands at sampling rate fs (Hz, >= 1).

trunc(min(15000, fs / 2 - 3000) / 3000): 0 below 12 kHz, one more for every
further 6 kHz, at most 5. It is the number of columns of code_aperiodicity.)doc");
}

}  // namespace kalvo_python
