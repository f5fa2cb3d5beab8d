// DecideVoicing on a short signal at 1 kHz ... 192 kHz with frames whose
// times and F0 may be anything (outside the signal, NaN, infinite,
// negative), any frame period and bias, now and then in place: every output
// frame must be 0.0 or its input F0 (a contour copied unchanged where the
// header says so).
#include <kalvo/voicing.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "frames_support.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kalvo_fuzz::FuzzInput in(data, size);
  const int fs = in.SamplingRate();
  const int x_length = in.Length(fs / 4);
  const int f0_length = in.IntInRange(0, 24);
  const double duration = static_cast<double>(x_length) / fs;
  std::vector<double> positions(f0_length), f0(f0_length);
  for (int i = 0; i < f0_length; ++i) {
    positions[i] = kalvo_fuzz::FrameTime(&in, duration);
    f0[i] = kalvo_fuzz::AnalysisF0(&in, fs);
  }
  const double frame_period = in.OneIn(8) ? in.HostileDouble() : in.LogInRange(0.1, 50.0);
  VoicingOption option;
  InitializeVoicingOption(&option);
  if (in.OneIn(4)) option.bias = in.OneIn(4) ? in.HostileDouble() : in.DoubleInRange(-5.0, 5.0);
  const bool in_place = in.OneIn(3);
  const bool defaults = in.OneIn(4);
  const std::vector<double> x = in.Signal(x_length, fs);

  const std::vector<double> input_f0(f0);
  std::vector<double> decided(f0_length, -1.0);
  double *output = in_place ? f0.data() : decided.data();
  DecideVoicing(x.data(), x_length, fs, positions.data(), f0.data(), f0_length, frame_period,
                defaults ? nullptr : &option, f0_length > 0 ? output : nullptr);
  for (int i = 0; i < f0_length; ++i) {
    const double r = output[i], f = input_f0[i];
    FUZZ_CHECK(r == 0.0 || r == f || (std::isnan(r) && std::isnan(f)));
  }
  return 0;
}
