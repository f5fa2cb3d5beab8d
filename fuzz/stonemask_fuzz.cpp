// StoneMask on a short signal at 1 kHz ... 192 kHz with a few frames whose
// times may lie outside the signal (clamped samples promised) and whose F0
// may be 0, at the 40 Hz and fs / 12 limits, or NaN (0.0 promised); the
// refinement runs in place now and then.
#include <kalvo/stonemask.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kalvo_fuzz::FuzzInput in(data, size);
  const int fs = in.SamplingRate();
  const int x_length = in.Length(fs / 4);
  const int f0_length = in.IntInRange(0, 24);
  const double duration = static_cast<double>(x_length) / fs;
  std::vector<double> positions(f0_length), f0(f0_length);
  for (int i = 0; i < f0_length; ++i) {
    switch (in.IntInRange(0, 9)) {
      case 0:
        positions[i] = in.DoubleInRange(-1.0, 0.0);
        break;
      case 1:
        positions[i] = duration + in.DoubleInRange(0.0, 1.0);
        break;
      case 2:
        positions[i] = in.HostileDouble();
        break;
      default:
        positions[i] = in.DoubleInRange(0.0, duration);
        break;
    }
    switch (in.IntInRange(0, 9)) {
      case 0:
        f0[i] = 0.0;
        break;
      case 1:
        f0[i] = 40.0 + in.DoubleInRange(-1e-9, 1e-9);
        break;
      case 2:
        f0[i] = fs / 12.0 + in.DoubleInRange(-1.0, 1.0);
        break;
      case 3:
        f0[i] = in.HostileDouble();
        break;
      default:
        f0[i] = in.LogInRange(40.0, std::fmax(41.0, fs / 12.0));
        break;
    }
  }
  const bool in_place = in.OneIn(3);
  const std::vector<double> x = in.Signal(x_length, fs);

  std::vector<double> input_f0(f0);
  std::vector<double> refined(f0_length, -1.0);
  double *output = in_place ? f0.data() : refined.data();
  // No signal (x_length 0): every frame gives 0.0.
  const bool empty = in.OneIn(16);
  StoneMask(x.data(), empty ? 0 : x_length, fs, positions.data(), f0.data(), f0_length,
            f0_length > 0 ? output : nullptr);
  for (int i = 0; i < f0_length; ++i) {
    const double r = output[i];
    const double f = input_f0[i];
    // 0.0, the input F0 back, or a value within 20 % of it.
    if (empty || !(f > 40.0 && f <= fs / 12.0)) {
      FUZZ_CHECK(r == 0.0);
    } else {
      FUZZ_CHECK(r == 0.0 || r == f || std::fabs(r - f) <= 0.2 * f + 1e-9 * f);
    }
  }
  return 0;
}
