// Spectral envelope (CheapTrick) and aperiodicity (D4C).
#include <kalvo/cheaptrick.h>
#include <kalvo/d4c.h>
#include <pybind11/stl.h>

#include <cmath>
#include <mutex>
#include <optional>

#include "convert.h"

namespace kalvo_python {

namespace {

// Arguments after conversion. The arrays keep the buffers alive whose raw pointers go to the
// library, so the Frames object must outlive the call made while the GIL is released.
struct Frames {
  DoubleArray x, f0, t;
  int x_length = 0, f0_length = 0;
};

// x, f0 and t of an analysis: 1-D, x non-empty, f0 and t of one length with
// finite frame times.
Frames FrameArguments(py::object x_object, py::object f0_object, py::object t_object, int fs) {
  Frames frames;
  // Called without a Samples argument, so the default sample check applies; voicing.cpp passes
  // Samples::kAny to let NaN and infinite samples through.
  frames.x = ToWaveform(x_object, "x");
  frames.f0 = ToDoubleArray(f0_object, "f0", 1);
  frames.t = ToDoubleArray(t_object, "t", 1);
  // Only x must be non-empty. Zero frames pass, and both callers then return a matrix with no
  // rows.
  CheckAtLeast(frames.x.shape(0), 1, "len(x)");
  if (frames.t.shape(0) != frames.f0.shape(0))
    throw py::value_error("t must have the same length as f0, got " + ShapeText(frames.t) +
                          " and " + ShapeText(frames.f0));
  // f0 gets no such check: a NaN there is a legal input that cheaptrick analyses as 500 Hz,
  // whereas a frame time has no substitute value.
  CheckFinite(frames.t, "t");
  CheckAtLeast(fs, 1, "fs");
  frames.x_length = Extent(frames.x, 0, "x");
  frames.f0_length = Extent(frames.f0, 0, "f0");
  return frames;
}

// Picks the smallest power of two above 3 * fs / f0_floor + 1. At 16000 Hz and 71 Hz that bound is
// about 677, which gives 1024; at 48000 Hz it is about 2029, which gives 2048.
int DefaultFFTSize(int fs, double f0_floor) {
  CheckAtLeast(fs, 1, "fs");
  CheckPositiveScalar(f0_floor, "f0_floor");
  // A bound of 2**30 or more would need 2**31, which an int cannot hold, so it is refused before
  // the library computes the size. The factor 3.0 makes the arithmetic double, so a large fs
  // cannot overflow here.
  if (3.0 * fs / f0_floor + 1.0 >= 1073741824.0)
    throw py::value_error("f0_floor is too low for fs: the FFT size would exceed 2**30");
  CheapTrickOption option;
  // Initialise first and override afterwards, so that fields not set here keep the library's
  // defaults.
  InitializeCheapTrickOption(fs, &option);
  option.f0_floor = f0_floor;
  return GetFFTSizeForCheapTrick(fs, &option);
}

// CheapTrick needs a power of two whose effective floor lies below the
// 500 Hz it substitutes for unvoiced frames.
void CheckCheapTrickFFTSize(int fs, int fft_size) {
  // The size test must stay first, because the floor is 3 * fs / (fft_size - 3), which is
  // meaningless at 3 and below. At 48000 Hz, 256 gives about 569 Hz and is refused, while 512
  // gives about 283 Hz and passes. The negated comparison also refuses a NaN floor.
  if (fft_size < 4 || !IsPowerOfTwo(fft_size) || !(GetF0FloorForCheapTrick(fs, fft_size) < 500.0))
    throw py::value_error("fft_size must be a power of two above 3 + 3 * fs / 500 = " +
                          std::to_string(3.0 + 3.0 * fs / 500.0) + ", got " +
                          std::to_string(fft_size));
}

DoubleArray PyCheapTrick(py::object x_object, py::object f0_object, py::object t_object,
                         SamplingRate fs, double q1, double f0_floor,
                         std::optional<int> fft_size_argument) {
  Frames frames = FrameArguments(x_object, f0_object, t_object, fs);
  if (!std::isfinite(q1)) throw py::value_error("q1 must be finite");
  // f0_floor is validated only on the path that uses it, inside DefaultFFTSize; with an explicit
  // fft_size it has no say in the size.
  const int fft_size = fft_size_argument ? *fft_size_argument : DefaultFFTSize(fs, f0_floor);
  // The default size needs the check too. At 16000 Hz an f0_floor of 1000 leads to 64, whose
  // effective floor is about 787 Hz, so the call is refused although the caller passed no
  // fft_size.
  CheckCheapTrickFFTSize(fs, fft_size);

  CheapTrickOption option;
  InitializeCheapTrickOption(fs, &option);
  option.q1 = q1;
  option.f0_floor = f0_floor;
  option.fft_size = fft_size;
  // A real signal's spectrum has fft_size / 2 + 1 distinct bins, from 0 Hz to fs / 2 inclusive:
  // 513 columns for 1024.
  DoubleArray sp = NewMatrix(frames.f0_length, fft_size / 2 + 1);
  // Must come before the test of the first entry below, which would read outside an empty matrix.
  if (frames.f0_length == 0) return sp;
  std::vector<double *> rows = RowPointers(sp);
  {
    // The GIL is given up before waiting for the mutex. Waiting with it held could deadlock
    // against a thread that owns the mutex and wants the GIL back. The destructors run in reverse,
    // so the mutex is free again before this thread waits for the GIL.
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(RandomGeneratorMutex());
    CheapTrick(frames.x.data(), frames.x_length, fs, frames.t.data(), frames.f0.data(),
               frames.f0_length, &option, rows.data());
  }
  // Every entry written is positive: a zero row means the analysis refused
  // the arguments.
  if (!(sp.data()[0] > 0.0))
    throw py::value_error("cheaptrick refused fft_size " + std::to_string(fft_size) + " at fs " +
                          std::to_string(fs));
  return sp;
}

DoubleArray PyD4C(py::object x_object, py::object f0_object, py::object t_object, SamplingRate fs,
                  double threshold, std::optional<int> fft_size_argument) {
  Frames frames = FrameArguments(x_object, f0_object, t_object, fs);
  // 71.0 repeats the default floor of cheaptrick, so both give the same column count when neither
  // is told a size. If cheaptrick ran with another floor, its size must be passed here: a floor of
  // 40 at 16000 Hz gives 2048 and 1025 columns, against 513 here.
  const int fft_size = fft_size_argument ? *fft_size_argument : DefaultFFTSize(fs, 71.0);
  // The size only fixes the number of columns here, so it need not be a power of two; 2 is the
  // smallest that gives two columns.
  if (fft_size < 2)
    throw py::value_error("fft_size must be at least 2, got " + std::to_string(fft_size));

  D4COption option;
  InitializeD4COption(&option);
  option.threshold = threshold;
  DoubleArray ap = NewMatrix(frames.f0_length, fft_size / 2 + 1);
  if (frames.f0_length == 0) return ap;
  std::vector<double *> rows = RowPointers(ap);
  {
    py::gil_scoped_release release;
    // The lock covers the whole analysis, because it reseeds and then draws from the shared
    // generator. Another user drawing in between would change the result.
    std::lock_guard<std::mutex> lock(RandomGeneratorMutex());
    D4C(frames.x.data(), frames.x_length, fs, frames.t.data(), frames.f0.data(), frames.f0_length,
        fft_size, &option, rows.data());
  }
  return ap;
}

int PyGetCheapTrickFFTSize(SamplingRate fs, double f0_floor) {
  return DefaultFFTSize(fs, f0_floor);
}

double PyGetCheapTrickF0Floor(SamplingRate fs, int fft_size) {
  CheckAtLeast(fs, 1, "fs");
  // From 4 upwards the divisor fft_size - 3 is positive. With 1024 at 16000 Hz the result is 48000
  // / 1021, about 47 Hz. A power of two is not required for this query.
  CheckAtLeast(fft_size, 4, "fft_size");
  return GetF0FloorForCheapTrick(fs, fft_size);
}

const char kCheapTrickDoc[] = R"doc(Estimates the smoothed power spectral envelope (CheapTrick).

Parameters
----------
x : array_like of float, shape (n,)
    Waveform, at least one sample, finite; integer PCM is refused
    (TypeError): scale it first, x / 32768.0 for 16-bit samples.
f0 : array_like of real, shape (frames,)
    F0 in Hz per frame (0.0 unvoiced), for example from harvest or dio.
    Frames at or below get_cheaptrick_f0_floor(fs, fft_size), NaN included,
    are analysed as 500 Hz; very high values are limited below fs / 2.
t : array_like of real, shape (frames,)
    Frame times in seconds, finite.
fs : int
    Sampling rate in Hz, >= 1.
q1 : float, default -0.15
    Coefficient of the spectral recovery lifter.
f0_floor : float, default 71.0
    Lowest F0 (Hz) to support; used only to choose fft_size when fft_size
    is None.
fft_size : int or None, default None
    FFT size: a power of two above 3 + 3 * fs / 500. None takes
    get_cheaptrick_fft_size(fs, f0_floor) (1024 at 16 kHz, 2048 at 44.1 and
    48 kHz with the default floor).

Returns
-------
ndarray of float64, shape (frames, fft_size // 2 + 1)
    Power envelope, row i for frame i, column k at k * fs / fft_size Hz; all
    values positive.

Raises
------
ValueError
    For wrong shapes, a NaN or infinite sample, non-finite frame times or an
    unsuitable fft_size.
TypeError
    For integer samples or a non-numeric fs.

Reseeds the process-wide noise generator (tiny noise keeps every bin above
zero), so equal inputs give equal outputs. The GIL is released; calls that
use the generator are serialised by a lock inside the module.)doc";

const char kD4CDoc[] = R"doc(Estimates the aperiodicity (D4C).

Parameters
----------
x : array_like of float, shape (n,)
    Waveform, at least one sample, finite; integer PCM is refused
    (TypeError): scale it first, x / 32768.0 for 16-bit samples.
f0 : array_like of real, shape (frames,)
    F0 in Hz per frame (0.0 unvoiced), as passed to cheaptrick.
t : array_like of real, shape (frames,)
    Frame times in seconds, finite.
fs : int
    Sampling rate in Hz, >= 1.
threshold : float, default 0.85
    Voicing threshold: a frame is analysed only when the share of its power
    between 100 and 7900 Hz lying below 4000 Hz is strictly greater.
fft_size : int or None, default None
    Fixes the number of columns (fft_size // 2 + 1, >= 2) so that the rows
    line up with cheaptrick's; None takes get_cheaptrick_fft_size(fs).

Returns
-------
ndarray of float64, shape (frames, fft_size // 2 + 1)
    Aperiodicity, an amplitude ratio in (0, 1] per frame and bin (bin k at
    k * fs / fft_size Hz); 0.999999999999 throughout on unvoiced or rejected
    frames.

Raises
------
ValueError
    For wrong shapes, a NaN or infinite sample, non-finite frame times or
    fft_size below 2.
TypeError
    For integer samples or a non-numeric fs.

Reseeds the process-wide noise generator, so equal inputs give equal
outputs. The GIL is released; calls that use the generator are serialised
by a lock inside the module.)doc";

}  // namespace

void RegisterSpectral(py::module_ &m) {
  // The py::arg entries name the C++ parameters by position, so their order must follow the
  // signature. The None default becomes an empty std::optional through the caster in
  // pybind11/stl.h.
  m.def("cheaptrick", &PyCheapTrick, kCheapTrickDoc, py::arg("x"), py::arg("f0"), py::arg("t"),
        py::arg("fs"), py::arg("q1") = -0.15, py::arg("f0_floor") = 71.0,
        py::arg("fft_size") = py::none());
  m.def("d4c", &PyD4C, kD4CDoc, py::arg("x"), py::arg("f0"), py::arg("t"), py::arg("fs"),
        py::arg("threshold") = 0.85, py::arg("fft_size") = py::none());
  m.def("get_cheaptrick_fft_size", &PyGetCheapTrickFFTSize, py::arg("fs"),
        py::arg("f0_floor") = 71.0,
        R"doc(FFT size cheaptrick uses for sampling rate fs (Hz, >= 1) and f0_floor (Hz, > 0).

The smallest power of two above 3 * fs / f0_floor + 1, so that three periods
of the floor fit: 1024 at 16 kHz and 2048 at 44.1 and 48 kHz with the
default floor of 71 Hz.)doc");
  m.def("get_cheaptrick_f0_floor", &PyGetCheapTrickF0Floor, py::arg("fs"), py::arg("fft_size"),
        R"doc(Lowest F0 (Hz) that cheaptrick analyses with fft_size (>= 4) at fs Hz.

3 * fs / (fft_size - 3); frames at or below it are analysed as 500 Hz.)doc");
}

}  // namespace kalvo_python
