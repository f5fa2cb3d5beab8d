// F0 estimation and refinement.
#include <kalvo/dio.h>
#include <kalvo/harvest.h>
#include <kalvo/stonemask.h>

#include <string>

#include "convert.h"

namespace kalvo_python {

namespace {

// The waveform argument of every estimator: 1-D floating point, finite, at
// least one sample.
DoubleArray Waveform(py::object x_object) {
  DoubleArray x = ToWaveform(x_object, "x");
  // An empty array stops here, so the estimators below can take x_length >= 1 for granted when
  // they compute a frame count from it.
  CheckAtLeast(x.shape(0), 1, "len(x)");
  return x;
}

// The F0 search range shared by the estimators.
void CheckF0Range(double f0_floor, double f0_ceil) {
  // Both bounds are checked on their own before they are compared, so a bad value is reported
  // under its own name and not as a wrong order.
  CheckPositiveScalar(f0_floor, "f0_floor");
  CheckPositiveScalar(f0_ceil, "f0_ceil");
  // Equal bounds pass, because Dio accepts a range of one frequency; PyHarvest adds its own
  // stricter test. The numbers go through Python's str so that the message shows 71.0 and not the
  // 71.000000 of std::to_string.
  if (f0_ceil < f0_floor)
    throw py::value_error("f0_ceil must not be below f0_floor, got f0_floor=" +
                          py::str(py::float_(f0_floor)).cast<std::string>() +
                          " and f0_ceil=" + py::str(py::float_(f0_ceil)).cast<std::string>());
}

// f0 and t of one contour: 1-D, the same length.
void CheckContour(const DoubleArray &f0, const DoubleArray &t) {
  // StoneMask receives a single f0_length for both arrays, so a shorter t would be read past its
  // end. Both must already be 1-D, since only their first extent is compared.
  if (t.shape(0) != f0.shape(0))
    throw py::value_error("t must have the same length as f0, got " + ShapeText(t) + " and " +
                          ShapeText(f0));
}

// Checks every argument that sizes something before allocating, asks the library for the frame
// count, then lets Dio fill two arrays of that length. One second at 16000 Hz with 5 ms frames
// gives trunc(1000 * 16000 / 16000 / 5) + 1 = 201 frames.
py::tuple PyDio(py::object x_object, SamplingRate fs, double f0_floor, double f0_ceil,
                double channels_in_octave, double frame_period, int speed, double allowed_range) {
  DoubleArray x = Waveform(x_object);
  CheckAtLeast(fs, 1, "fs");
  CheckF0Range(f0_floor, f0_ceil);
  CheckPositiveScalar(channels_in_octave, "channels_in_octave");
  CheckPositiveScalar(frame_period, "frame_period");
  const int x_length = Extent(x, 0, "x");
  const int f0_length = GetSamplesForDIO(fs, x_length, frame_period);
  // With at least one sample and a positive period a proper count is 1 or more, so a smaller one
  // means that no usable count exists. It must not reach NewVector.
  if (f0_length < 1) throw py::value_error("too many frames: frame_period is too short for x");

  DioOption option;
  // The defaults go in first, so a field that is not assigned below still holds a defined value.
  InitializeDioOption(&option);
  option.f0_floor = f0_floor;
  option.f0_ceil = f0_ceil;
  option.channels_in_octave = channels_in_octave;
  // This has to be the period given to GetSamplesForDIO above. Dio is not told how long the output
  // arrays are and works out the number of frames from its option.
  option.frame_period = frame_period;
  // The value is passed on as given; the range 1 ... 12 in the docstring is not applied in this
  // function.
  option.speed = speed;
  option.allowed_range = allowed_range;

  // Creating numpy arrays needs the GIL, so both outputs exist before it is released.
  DoubleArray f0 = NewVector(f0_length);
  DoubleArray t = NewVector(f0_length);
  {
    // The inner block ends the release before make_tuple, which creates a Python object and needs
    // the GIL again. Until then only the buffers of arrays held by this function are used.
    py::gil_scoped_release release;
    // The library takes the times before the F0 values, the reverse of the tuple returned to
    // Python.
    Dio(x.data(), x_length, fs, &option, t.mutable_data(), f0.mutable_data());
  }
  return py::make_tuple(f0, t);
}

// Follows the same steps as PyDio, with tighter limits on the search range and a second frame
// count to check.
py::tuple PyHarvest(py::object x_object, SamplingRate fs, double f0_floor, double f0_ceil,
                    double frame_period) {
  DoubleArray x = Waveform(x_object);
  CheckAtLeast(fs, 1, "fs");
  CheckF0Range(f0_floor, f0_ceil);
  // CheckF0Range lets equal bounds through, so a floor and ceiling of 100 Hz are fine for dio but
  // are refused here.
  if (!(f0_floor < f0_ceil)) throw py::value_error("f0_ceil must be above f0_floor");
  // The quotient is the longest period searched, in samples: about 676 for 48000 Hz and a floor of
  // 71 Hz. The floor is known to be positive by now, so the division is defined.
  if (fs / f0_floor > 16777216.0)
    throw py::value_error("f0_floor is too low for fs: fs / f0_floor must not exceed 2**24");
  CheckPositiveScalar(frame_period, "frame_period");
  const int x_length = Extent(x, 0, "x");
  const int f0_length = GetSamplesForHarvest(fs, x_length, frame_period);
  // The analysis runs on 1 ms frames whatever frame_period is, so that count must be valid too.
  // Ten seconds need 2001 output frames at 5 ms but 10001 internal ones, so the second count can
  // fail where the first does not.
  if (f0_length < 1 || GetSamplesForHarvest(fs, x_length, 1.0) < 1)
    throw py::value_error("too many frames: x is too long for the 1 ms analysis grid");

  HarvestOption option;
  InitializeHarvestOption(&option);
  option.f0_floor = f0_floor;
  option.f0_ceil = f0_ceil;
  // Must equal the period used for f0_length above, since the arrays are sized from that count and
  // Harvest gets no length.
  option.frame_period = frame_period;

  DoubleArray f0 = NewVector(f0_length);
  DoubleArray t = NewVector(f0_length);
  {
    py::gil_scoped_release release;
    Harvest(x.data(), x_length, fs, &option, t.mutable_data(), f0.mutable_data());
  }
  return py::make_tuple(f0, t);
}

// Only x has to hold samples; an empty contour is accepted and gives an empty result. The F0
// limits are left to StoneMask, which answers frame by frame instead of raising.
DoubleArray PyStoneMask(py::object x_object, py::object f0_object, py::object t_object,
                        SamplingRate fs) {
  DoubleArray x = Waveform(x_object);
  DoubleArray f0 = ToDoubleArray(f0_object, "f0", 1);
  DoubleArray t = ToDoubleArray(t_object, "t", 1);
  CheckContour(f0, t);
  CheckAtLeast(fs, 1, "fs");
  const int x_length = Extent(x, 0, "x");
  const int f0_length = Extent(f0, 0, "f0");
  // The result gets its own array, so the caller's f0 is not overwritten even if the conversion
  // did not copy it.
  DoubleArray refined = NewVector(f0_length);
  {
    py::gil_scoped_release release;
    StoneMask(x.data(), x_length, fs, t.data(), f0.data(), f0_length, refined.mutable_data());
  }
  return refined;
}

// The defaults quoted in this text are set separately in RegisterAnalysis, and the ranges are
// enforced in PyDio, so a change to one needs the other.
const char kDioDoc[] = R"doc(Estimates the F0 contour of a waveform with Dio, the fast estimator.

Parameters
----------
x : array_like of float, shape (n,)
    Waveform, nominally within -1 ... 1, at least one sample, finite.
    Floating point of any precision, converted to float64; integer PCM is
    refused (TypeError): scale it first, x / 32768.0 for 16-bit samples.
fs : int
    Sampling rate in Hz, >= 1 (a float with an integral value, 16000.0, is
    taken as that int).
f0_floor, f0_ceil : float, default 71.0 and 800.0
    F0 search range in Hz, 0 < f0_floor <= f0_ceil.
channels_in_octave : float, default 2.0
    Channels per octave of the search range, > 0.
frame_period : float, default 5.0
    Frame spacing in milliseconds, > 0.
speed : int, default 1
    Decimation ratio of the analysis, clamped to 1 ... 12 (above 1 the
    input needs at least 10 samples, otherwise every frame is unvoiced).
allowed_range : float, default 0.1
    Relative F0 change between frames tolerated by the contour fixing.

Returns
-------
f0 : ndarray of float64, shape (frames,)
    F0 in Hz per frame, exactly 0.0 on unvoiced frames.
t : ndarray of float64, shape (frames,)
    Frame times in seconds, frame i at i * frame_period / 1000.
    frames = trunc(1000 * n / fs / frame_period) + 1.

Raises
------
ValueError
    For an empty or non-1-D x, a NaN or infinite sample or an argument out
    of range.
TypeError
    For integer samples or a non-numeric fs.

The GIL is released during the analysis; concurrent calls are safe.)doc";

const char kHarvestDoc[] =
    R"doc(Estimates the F0 contour of a waveform with Harvest, the robust estimator.

Slower than dio but more reliable on voiced/unvoiced decisions and octave
errors; its contour needs no stonemask refinement.

Parameters
----------
x : array_like of float, shape (n,)
    Waveform, nominally within -1 ... 1, at least one sample, finite.
    Floating point of any precision, converted to float64; integer PCM is
    refused (TypeError): scale it first, x / 32768.0 for 16-bit samples.
fs : int
    Sampling rate in Hz, >= 1 (a float with an integral value, 16000.0, is
    taken as that int).
f0_floor, f0_ceil : float, default 71.0 and 800.0
    F0 search range in Hz, 0 < f0_floor < f0_ceil, fs / f0_floor <= 2**24.
frame_period : float, default 5.0
    Frame spacing in milliseconds, > 0 (the analysis runs on 1 ms frames
    and is sampled at the nearest one).

Returns
-------
f0 : ndarray of float64, shape (frames,)
    F0 in Hz per frame, exactly 0.0 on unvoiced frames.
t : ndarray of float64, shape (frames,)
    Frame times in seconds, frame i at i * frame_period / 1000.
    frames = trunc(1000 * n / fs / frame_period) + 1.

Raises
------
ValueError
    For an empty or non-1-D x, a NaN or infinite sample or an argument out
    of range.
TypeError
    For integer samples or a non-numeric fs.

The input is filtered in blocks: the working memory is some 40 MB beyond
the outputs, plus a few bytes per millisecond of uninterrupted voicing,
whatever the length. The GIL is released during the analysis; concurrent
calls are safe.)doc";

// The upper limit can lie below the default ceiling of dio: at 8000 Hz, fs / 12 is about 666.7 Hz,
// so a 700 Hz frame from dio becomes 0.0 here.
const char kStoneMaskDoc[] = R"doc(Refines an F0 contour by instantaneous frequency (StoneMask).

Parameters
----------
x : array_like of float, shape (n,)
    Waveform the contour was estimated from, at least one sample, finite;
    integer PCM is refused (TypeError): scale it first.
f0 : array_like of real, shape (frames,)
    F0 in Hz per frame, 0.0 on unvoiced frames (for example from dio).
t : array_like of real, shape (frames,)
    Frame times in seconds.
fs : int
    Sampling rate in Hz, >= 1.

Returns
-------
ndarray of float64, shape (frames,)
    The refined F0 in Hz. Frames whose F0 is at or below 40 Hz or above
    fs / 12 become 0.0; a refinement more than 20 % away from the input, or
    one that fails, keeps the input value.

Raises
------
ValueError
    For an empty x, a NaN or infinite sample, arrays that are not 1-D or f0
    and t of different lengths.
TypeError
    For integer samples or a non-numeric fs.

The GIL is released during the refinement; concurrent calls are safe.)doc";

}  // namespace

// Each py::arg names the C++ parameter at the same position, so the order here must follow the
// function signatures. Arguments without a default are required in Python.
void RegisterAnalysis(py::module_ &m) {
  m.def("dio", &PyDio, kDioDoc, py::arg("x"), py::arg("fs"), py::arg("f0_floor") = 71.0,
        py::arg("f0_ceil") = 800.0, py::arg("channels_in_octave") = 2.0,
        py::arg("frame_period") = 5.0, py::arg("speed") = 1, py::arg("allowed_range") = 0.1);
  m.def("harvest", &PyHarvest, kHarvestDoc, py::arg("x"), py::arg("fs"), py::arg("f0_floor") = 71.0,
        py::arg("f0_ceil") = 800.0, py::arg("frame_period") = 5.0);
  m.def("stonemask", &PyStoneMask, kStoneMaskDoc, py::arg("x"), py::arg("f0"), py::arg("t"),
        py::arg("fs"));
}

}  // namespace kalvo_python
