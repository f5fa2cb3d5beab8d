// The voicing decision, and two private entry points for tools/fit_voicing.py
// that expose the library's own frame features and smoothing.
#include <kalvo/voicing.h>

#include <cmath>
#include <string>

#include "convert.h"
#include "internal/voicing_features.h"

namespace kalvo_python {

namespace {

// Counterpart of Frames for the voicing functions. The arrays keep the memory behind the raw
// pointers alive, so the struct must outlive the library call.
struct Contour {
  DoubleArray x, t, f0;
  int x_length, f0_length;
};

Contour ContourArguments(py::object x_object, int fs, py::object t_object, py::object f0_object) {
  // NaN and infinite samples count as silence here, as the library defines.
  Contour c{ToWaveform(x_object, "x", Samples::kAny), ToDoubleArray(t_object, "t", 1),
            ToDoubleArray(f0_object, "f0", 1), 0, 0};
  // An empty waveform is refused, but an empty contour is not: t and f0 of length 0 pass and lead
  // to a result with no frames.
  CheckAtLeast(c.x.shape(0), 1, "len(x)");
  CheckAtLeast(fs, 1, "fs");
  // Only the lengths are compared here. f0 may hold NaN or infinite values, and such frames come
  // out as 0.0.
  if (c.t.shape(0) != c.f0.shape(0))
    throw py::value_error("t must have the same length as f0, got " + ShapeText(c.t) + " and " +
                          ShapeText(c.f0));
  c.x_length = Extent(c.x, 0, "x");
  c.f0_length = Extent(c.f0, 0, "f0");
  return c;
}

// Converts and checks the arguments, then lets the library write the decision into a new array, so
// the caller's f0 stays as it was.
DoubleArray PyDecideVoicing(py::object x_object, SamplingRate fs, py::object t_object,
                            py::object f0_object, double frame_period, double bias) {
  Contour c = ContourArguments(x_object, fs, t_object, f0_object);
  CheckPositiveScalar(frame_period, "frame_period");
  // A NaN bias would turn the log-odds of every frame into NaN. Infinite values are let through.
  if (std::isnan(bias)) throw py::value_error("bias must not be NaN");
  VoicingOption option;
  // The option is filled with the library's defaults first, then the one setting offered to Python
  // is replaced.
  InitializeVoicingOption(&option);
  option.bias = bias;
  DoubleArray voiced = NewVector(c.f0_length);
  {
    // Unlike the spectral and synthesis bindings, this one takes no generator lock, so decisions
    // in several threads can run at the same time.
    py::gil_scoped_release release;
    DecideVoicing(c.x.data(), c.x_length, fs, c.t.data(), c.f0.data(), c.f0_length, frame_period,
                  &option, voiced.mutable_data());
  }
  return voiced;
}

// Features of every frame, shape (frames, kVoicingFeatureCount); None when
// the waveform cannot be analysed.
py::object PyVoicingFeatures(py::object x_object, SamplingRate fs, py::object t_object,
                             py::object f0_object, double frame_period, py::object local_span,
                             py::object minimum_voiced, py::object level_drop) {
  Contour c = ContourArguments(x_object, fs, t_object, f0_object);
  CheckPositiveScalar(frame_period, "frame_period");
  // Starts from the defaults in the struct, and an argument left as None keeps its default. The
  // casts touch Python objects, so they have to stay ahead of the GIL release.
  kalvo_internal::VoicingFeatureSettings settings;
  if (!local_span.is_none()) settings.local_span = local_span.cast<double>();
  if (!minimum_voiced.is_none()) settings.minimum_voiced = minimum_voiced.cast<double>();
  if (!level_drop.is_none()) settings.level_drop = level_drop.cast<double>();
  // One contiguous matrix, frame after frame. The library receives a single pointer instead of a
  // row table, so the column count must be exactly kVoicingFeatureCount.
  DoubleArray features = NewMatrix(c.f0_length, kalvo_internal::kVoicingFeatureCount);
  bool analysed;
  {
    py::gil_scoped_release release;
    analysed = kalvo_internal::ComputeVoicingFeatures(c.x.data(), c.x_length, fs, c.t.data(),
                                                      c.f0.data(), c.f0_length, frame_period,
                                                      settings, features.mutable_data());
  }
  // Outside the block above because returning None touches a Python object and so needs the GIL.
  if (!analysed) return py::none();
  // The return type is py::object, not DoubleArray; the move passes the reference on without
  // counting it up and down. The data is not copied.
  return std::move(features);
}

// The decision from given features with a model given as an intercept and a
// (kVoicingFeatureCount, kVoicingKnotCount) table of knot values.
DoubleArray PySmoothVoicing(py::object features_object, py::object f0_object, double frame_period,
                            double intercept, py::object values_object, double switch_cost,
                            double bias) {
  // Runs the second half of the decision alone: scores each frame with the given model, then
  // smooths the scores. A fitting tool can thus compute the features once with _voicing_features
  // and try many models on them. The GIL stays held throughout.
  DoubleArray features = ToDoubleArray(features_object, "features", 2);
  DoubleArray f0 = ToDoubleArray(f0_object, "f0", 1);
  DoubleArray values = ToDoubleArray(values_object, "values", 2);
  const int frames = Extent(f0, 0, "f0");
  // The scoring loop below steps through the features with raw pointers and no bounds check, so
  // this test is what keeps it inside the array.
  if (features.shape(0) != frames || features.shape(1) != kalvo_internal::kVoicingFeatureCount)
    throw py::value_error("features must have shape (len(f0), " +
                          std::to_string(kalvo_internal::kVoicingFeatureCount) + "), got " +
                          ShapeText(features));
  // The table is copied into the model's fixed-size array, so both dimensions must match it
  // exactly.
  if (values.shape(0) != kalvo_internal::kVoicingFeatureCount ||
      values.shape(1) != kalvo_internal::kVoicingKnotCount)
    throw py::value_error(
        "values must have shape (" + std::to_string(kalvo_internal::kVoicingFeatureCount) + ", " +
        std::to_string(kalvo_internal::kVoicingKnotCount) + "), got " + ShapeText(values));
  kalvo_internal::VoicingModel model{};
  model.intercept = intercept;
  model.switch_cost = switch_cost;
  for (int f = 0; f < kalvo_internal::kVoicingFeatureCount; ++f)
    for (int k = 0; k < kalvo_internal::kVoicingKnotCount; ++k)
      model.values[f][k] = values.at(f, k);
  DoubleArray voiced = NewVector(frames);
  std::vector<double> scores(frames);
  // Each frame is scored on its own; frames influence each other only in the smoothing. With 7
  // features, the row of frame 2 starts at element 14. The cast keeps the offset from overflowing
  // an int on long inputs.
  for (int i = 0; i < frames; ++i)
    scores[i] = kalvo_internal::VoicingScore(
        model, features.data() + static_cast<size_t>(i) * kalvo_internal::kVoicingFeatureCount);
  // The frame period is passed relative to 5 ms: 5 gives 1.0, 10 gives 2.0 and 2.5 gives 0.5. The
  // bias goes in here and is not part of the scores, so the same scores could be smoothed with
  // another bias.
  kalvo_internal::SmoothVoicing(scores.data(), f0.data(), frames, frame_period / 5.0, switch_cost,
                                bias, voiced.mutable_data());
  return voiced;
}

const char kDecideVoicingDoc[] =
    R"doc(Sets to 0.0 the frames of an F0 contour that are judged unvoiced.

Weighs the energy before, after and around each frame, with the steady
noise under it taken out, against the recording's voiced level, the balance
below and above 1 kHz and the periodicity at the contour's own period, then
smooths the decision over the frames. It never voices a frame and never
changes an F0 value.

Parameters
----------
x : array_like of float, shape (n,)
    The waveform the contour was estimated from, at least one sample (any
    level; NaN and infinite samples count as silence). Integer PCM is
    refused (TypeError): scale it first, x / 32768.0 for 16-bit samples.
fs : int
    Sampling rate in Hz, >= 1 (a float with an integral value, 16000.0, is
    taken as that int).
t : array_like of real, shape (frames,)
    Frame times in seconds.
f0 : array_like of real, shape (frames,)
    F0 in Hz per frame, 0.0 unvoiced (from dio + stonemask or harvest).
frame_period : float, default 5.0
    Frame spacing in milliseconds, > 0.
bias : float, default 0.0
    Added to every frame's log-odds of voicing: positive keeps more frames
    voiced, negative removes more (about +1.0 suits resynthesis).

Returns
-------
ndarray of float64, shape (frames,)
    f0 with the frames judged unvoiced set to 0.0; frames whose f0 is not a
    positive finite number also give 0.0.

Raises
------
ValueError
    For an empty or non-1-D x, t and f0 of different lengths, or an
    argument out of range.

The GIL is released during the call; concurrent calls are safe.)doc";

}  // namespace

void RegisterVoicing(py::module_ &m) {
  // The defaults make a plain call use 5 ms frames and a bias of 0.0, which leaves the model's
  // log-odds unshifted.
  m.def("decide_voicing", &PyDecideVoicing, py::arg("x"), py::arg("fs"), py::arg("t"),
        py::arg("f0"), py::arg("frame_period") = 5.0, py::arg("bias") = 0.0, kDecideVoicingDoc);
  // The leading underscore marks a private function by Python convention. The three None defaults
  // reach PyVoicingFeatures as None objects and leave the library's settings in place.
  m.def("_voicing_features", &PyVoicingFeatures, py::arg("x"), py::arg("fs"), py::arg("t"),
        py::arg("f0"), py::arg("frame_period") = 5.0, py::arg("local_span") = py::none(),
        py::arg("minimum_voiced") = py::none(), py::arg("level_drop") = py::none(),
        "Internal, for tools/fit_voicing.py: the decision's frame features, shape (frames, 7);\n"
        "the reference-level settings default to the library's.");
  // None of the arguments has a default, so the caller has to state the complete model and the
  // frame period each time.
  m.def("_smooth_voicing", &PySmoothVoicing, py::arg("features"), py::arg("f0"),
        py::arg("frame_period"), py::arg("intercept"), py::arg("values"), py::arg("switch_cost"),
        py::arg("bias"),
        "Internal, for tools/fit_voicing.py: the decision from features with a given model.");
}

}  // namespace kalvo_python
