// Dio on a short signal (at most a quarter of a second) at 1 kHz ... 192 kHz,
// with options inside the documented limits and now and then one outside
// them, where the estimator promises frame times and unvoiced frames.
#include <kalvo/dio.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kalvo_fuzz::FuzzInput in(data, size);
  const int fs = in.SamplingRate();
  const int x_length = in.Length(fs / 4);
  DioOption option;
  InitializeDioOption(&option);
  option.f0_floor = in.LogInRange(20.0, 1000.0);
  option.f0_ceil = option.f0_floor * in.LogInRange(1.0, 40.0);
  if (in.OneIn(8)) option.f0_ceil = option.f0_floor;
  option.channels_in_octave = in.LogInRange(0.2, 8.0);
  // At most about 2000 frames.
  option.frame_period = in.LogInRange(std::fmax(0.05, 1000.0 * x_length / fs / 2000.0), 50.0);
  option.speed = in.IntInRange(-2, 14);
  option.allowed_range = in.OneIn(8) ? in.HostileDouble() : in.DoubleInRange(0.0, 1.0);

  bool valid = true;
  if (in.OneIn(6)) {
    valid = false;
    switch (in.IntInRange(0, 4)) {
      case 0:
        option.f0_floor = in.HostileDouble();
        break;
      case 1:
        option.f0_ceil = option.f0_floor * 0.5;
        break;
      case 2:
        option.channels_in_octave = in.HostileDouble();
        break;
      case 3:
        option.frame_period = in.HostileDouble();
        break;
      default:
        option.speed = 2;
        break;
    }
  }
  const bool short_for_decimation = in.OneIn(8);
  const std::vector<double> x =
      in.Signal(short_for_decimation ? in.IntInRange(1, 12) : x_length, fs);
  // An empty signal (x_length 0) is outside the limits too.
  const bool empty = in.OneIn(16);
  const int n = empty ? 0 : static_cast<int>(x.size());
  // A NULL option stands for the defaults.
  const bool null_option = in.OneIn(8);
  if (null_option) {
    InitializeDioOption(&option);
    valid = true;
  }

  const int f0_length = GetSamplesForDIO(fs, n, option.frame_period);
  if (f0_length <= 0 || f0_length > 100000) return 0;
  std::vector<double> positions(f0_length), f0(f0_length);
  Dio(x.data(), n, fs, null_option ? nullptr : &option, positions.data(), f0.data());
  for (int i = 0; i < f0_length; ++i) {
    FUZZ_CHECK(positions[i] == i * option.frame_period / 1000.0);
    FUZZ_CHECK(f0[i] >= 0.0 && std::isfinite(f0[i]));
    if (empty) FUZZ_CHECK(f0[i] == 0.0);
    if (!valid && !(option.f0_floor > 0.0 && option.f0_floor <= option.f0_ceil &&
                    std::isfinite(option.f0_ceil) && option.channels_in_octave > 0.0 &&
                    std::isfinite(option.channels_in_octave)))
      FUZZ_CHECK(f0[i] == 0.0);
  }
  return 0;
}
