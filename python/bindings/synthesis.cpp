// Offline synthesis and the noise generator's reset.
#include <kalvo/matlabfunctions.h>
#include <kalvo/synthesis.h>
#include <pybind11/stl.h>

#include <climits>
#include <cmath>
#include <mutex>
#include <optional>

#include "convert.h"
#include "synthesis_arguments.h"

namespace kalvo_python {

// The arrays must already have the right number of dimensions, because shape(1) is read without a
// test. Shapes are compared before values, so a mismatch is reported without scanning the
// matrices.
void CheckSynthesisFrames(const DoubleArray &f0, const DoubleArray &sp, const DoubleArray &ap,
                          int minimum_bins) {
  if (sp.shape(0) != f0.shape(0))
    throw py::value_error("sp must have one row per f0 frame, got sp of shape " + ShapeText(sp) +
                          " and f0 of shape " + ShapeText(f0));
  if (ap.shape(0) != sp.shape(0) || ap.shape(1) != sp.shape(1))
    throw py::value_error("ap must have the shape of sp, got " + ShapeText(ap) + " and " +
                          ShapeText(sp));
  const py::ssize_t bins = sp.shape(1);
  // Turns the column count back into the FFT size: 513 columns give 1024 and pass, 512 give 1022
  // and fail. The minimum is tested first, so a count of 0 or 1 does not reach the power-of-two
  // test. Offline synthesis passes 2 as the minimum, streaming 3.
  if (bins < minimum_bins || !IsPowerOfTwo(2 * (bins - 1)))
    throw py::value_error("sp must have fft_size / 2 + 1 columns for a power-of-two fft_size >= " +
                          std::to_string(2 * (minimum_bins - 1)) + ", got shape " + ShapeText(sp));
  CheckFinite(f0, "f0");
  // Zero is refused as well as negative values, as its logarithm is minus infinity.
  CheckPositiveFinite(sp, "sp", " (the synthesis takes their logarithm)");
  // Only NaN is refused: the synthesis clamps ap to its range, which handles an infinite value,
  // but a NaN has no place in that order.
  CheckNoNaN(ap, "ap");
}

namespace {

DoubleArray PySynthesize(py::object f0_object, py::object sp_object, py::object ap_object,
                         SamplingRate fs, double frame_period, std::optional<long long> length) {
  DoubleArray f0 = ToDoubleArray(f0_object, "f0", 1);
  DoubleArray sp = ToDoubleArray(sp_object, "sp", 2);
  DoubleArray ap = ToDoubleArray(ap_object, "ap", 2);
  // Samples past the last frame follow the line through the last two frames, which a single frame
  // cannot define.
  CheckAtLeast(f0.shape(0), 2, "len(f0)");
  CheckSynthesisFrames(f0, sp, ap, 2);
  CheckAtLeast(fs, 1, "fs");
  CheckPositiveScalar(frame_period, "frame_period");

  const int f0_length = Extent(f0, 0, "f0");
  const int fft_size = static_cast<int>(2 * (sp.shape(1) - 1));
  int y_length;
  // The argument is a long long so that a value beyond the int range gets past the conversion and
  // is answered with the message below.
  if (length) {
    CheckAtLeast(*length, 1, "length");
    if (*length > INT_MAX)
      throw py::value_error("length must be below 2**31, got " + std::to_string(*length));
    y_length = static_cast<int>(*length);
  } else {
    // (f0_length - 1) frame periods of output, plus the sample at time 0.
    const double duration = (f0_length - 1) * frame_period * fs / 1000.0;
    // Tested before the conversion, because turning a double outside the int range into an int is
    // undefined. The bound leaves room for the one sample added afterwards, and the negated form
    // also refuses NaN.
    if (!(duration < INT_MAX - 1.0))
      throw py::value_error(
          "the output would be too long: (len(f0) - 1) * frame_period * fs / 1000 "
          "must stay below 2**31 - 2 samples");
    // For 201 frames of 5 ms at 16000 Hz the duration is 16000 samples, so the output has 16001:
    // sample 0 and sample 16000 fall on the first and last frame.
    y_length = static_cast<int>(std::floor(duration)) + 1;
  }

  // The row tables and the output are prepared while the GIL is held. Below it, only raw pointers
  // into arrays that these locals keep alive are used.
  std::vector<const double *> sp_rows = ConstRowPointers(sp);
  std::vector<const double *> ap_rows = ConstRowPointers(ap);
  DoubleArray y = NewVector(y_length);
  {
    py::gil_scoped_release release;
    // Held for the whole call, since synthesis reseeds the generator and then draws from it; a
    // draw by another thread in between would change the output. It is taken after the GIL is
    // released, so a waiting thread does not stop the interpreter.
    std::lock_guard<std::mutex> lock(RandomGeneratorMutex());
    Synthesis(f0.data(), f0_length, sp_rows.data(), ap_rows.data(), fft_size, frame_period, fs,
              y_length, y.mutable_data());
  }
  return y;
}

// The lock keeps the reset from landing in the middle of another call's draws. It does not extend
// to what follows: a stream is reproducible only if no other user of the generator runs between
// this call and its buffers, or between the buffers.
void PyReseedNoise() {
  py::gil_scoped_release release;
  std::lock_guard<std::mutex> lock(RandomGeneratorMutex());
  randn_reseed();
}

const char kSynthesizeDoc[] =
    R"doc(Synthesizes a waveform from F0, spectral envelope and aperiodicity.

Parameters
----------
f0 : array_like of real, shape (frames,)
    F0 in Hz per frame, 0.0 on unvoiced frames; at least 2 frames, finite.
    Frame i lies at i * frame_period ms.
sp : array_like of real, shape (frames, fft_size // 2 + 1)
    Power spectral envelope (as from cheaptrick); fft_size, taken from the
    number of columns, must be a power of two. Every value must be positive
    and finite: the synthesis takes their logarithm.
ap : array_like of real, shape (frames, fft_size // 2 + 1)
    Aperiodicity (as from d4c), clamped to 0.001 ... 0.999999999999; NaN is
    refused.
fs : int
    Sampling rate in Hz, >= 1 (a float with an integral value, 16000.0, is
    taken as that int).
frame_period : float, default 5.0
    Frame period in milliseconds, > 0.
length : int or None, default None
    Number of output samples, >= 1. None: through the last frame,
    floor((frames - 1) * frame_period * fs / 1000) + 1 samples. Samples after
    the last frame continue its F0 and voicing along the line through the
    last two frames and use its spectra. A shorter length gives the start
    of the same waveform, except within about fft_size / 2 samples and one
    pulse period of its end (where the pulses cut off no longer overlap).

Returns
-------
ndarray of float64, shape (length,)
    The waveform, sample 0 at time 0.

Raises
------
ValueError
    For wrong shapes, fewer than 2 frames, a non-positive or non-finite
    envelope value, NaN in ap or f0 and other arguments out of range.

The noise comes from the process-wide generator, which this call reseeds
first, so equal inputs give equal outputs. The GIL is released; calls that
use the generator (cheaptrick, d4c, synthesize, streaming synthesis) are
serialised by a lock inside the module.)doc";

const char kReseedDoc[] =
    R"doc(Resets the process-wide Gaussian noise generator to its initial state.

cheaptrick, d4c and synthesize do this on entry. StreamingSynthesizer draws
from the generator without resetting it, so call reseed_noise() right before
streaming to make its output reproducible. Serialised with every other user
of the generator.)doc";

}  // namespace

void RegisterSynthesis(py::module_ &m) {
  // An omitted length arrives as an empty std::optional, which selects the length computed from
  // the frames.
  m.def("synthesize", &PySynthesize, kSynthesizeDoc, py::arg("f0"), py::arg("sp"), py::arg("ap"),
        py::arg("fs"), py::arg("frame_period") = 5.0, py::arg("length") = py::none());
  m.def("reseed_noise", &PyReseedNoise, kReseedDoc);
}

}  // namespace kalvo_python
