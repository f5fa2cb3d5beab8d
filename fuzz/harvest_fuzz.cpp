// Harvest on a short signal (at most a tenth of a second: under the
// sanitizers Harvest costs about 2 ms per ms of input) at 1 kHz ... 192 kHz,
// with options inside the documented limits and now and then one
// outside them (frame times and unvoiced frames promised), and now and then
// non-finite samples (unvoiced frames where they reach the analysis).
#include <kalvo/harvest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kalvo_fuzz::FuzzInput in(data, size);
  const int fs = in.SamplingRate();
  const int x_length = in.Length(fs / 10);
  HarvestOption option;
  InitializeHarvestOption(&option);
  option.f0_floor = in.OneIn(16) ? in.LogInRange(8.0, 20.0) : in.LogInRange(20.0, 1000.0);
  option.f0_ceil = option.f0_floor * in.LogInRange(1.001, 20.0);
  option.frame_period =
      in.OneIn(4) ? 1.0 : in.LogInRange(std::fmax(0.05, 1000.0 * x_length / fs / 2000.0), 50.0);

  bool valid = true;
  if (in.OneIn(6)) {
    valid = false;
    switch (in.IntInRange(0, 3)) {
      case 0:
        option.f0_floor = in.HostileDouble();
        break;
      case 1:
        option.f0_ceil = in.OneIn(2) ? option.f0_floor : in.HostileDouble();
        break;
      case 2:
        option.frame_period = in.HostileDouble();
        break;
      default:
        option.f0_floor = fs / 16777216.0 / 2.0;
        break;
    }
  }
  std::vector<double> x = in.Signal(x_length, fs);
  if (in.OneIn(10)) {
    static const double kBad[] = {NAN, HUGE_VAL, -HUGE_VAL};
    const int count = in.IntInRange(1, 4);
    for (int i = 0; i < count; ++i) x[in.IntInRange(0, x_length - 1)] = in.Pick(kBad);
  }

  // A NULL option stands for the defaults.
  const bool null_option = in.OneIn(8);
  if (null_option) InitializeHarvestOption(&option);
  const int f0_length = GetSamplesForHarvest(fs, x_length, option.frame_period);
  if (f0_length <= 0 || f0_length > 100000) return 0;
  std::vector<double> positions(f0_length), f0(f0_length);
  Harvest(x.data(), x_length, fs, null_option ? nullptr : &option, positions.data(), f0.data());
  const bool refused = !(option.f0_floor > 0.0 && option.f0_floor < option.f0_ceil &&
                         std::isfinite(option.f0_ceil) && fs / option.f0_floor <= 16777216.0);
  for (int i = 0; i < f0_length; ++i) {
    FUZZ_CHECK(positions[i] == i * option.frame_period / 1000.0);
    FUZZ_CHECK(f0[i] >= 0.0 && std::isfinite(f0[i]));
    if (!valid && refused) FUZZ_CHECK(f0[i] == 0.0);
  }
  return 0;
}
