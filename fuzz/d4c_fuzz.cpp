// D4C on a short signal at 1 kHz ... 192 kHz with a few frames whose times
// may lie outside the signal and whose F0 may be unvoiced, very low, past the
// fold-back limit or not finite; any row length fft_size >= 1 and any
// threshold, and now and then an argument outside the limits.
#include <kalvo/d4c.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "frames_support.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kalvo_fuzz::FuzzInput in(data, size);
  int fs = in.SamplingRate();
  int x_length = in.Length(fs / 4);
  int f0_length = in.IntInRange(1, 16);
  int fft_size = in.OneIn(3) ? in.IntInRange(1, 5000) : in.PowerOfTwo(9, 13);
  D4COption option;
  InitializeD4COption(&option);
  bool default_threshold = true;
  if (in.OneIn(4)) {
    option.threshold = in.OneIn(4) ? in.HostileDouble() : in.DoubleInRange(0.0, 1.0);
    default_threshold = false;
  }

  const double duration = static_cast<double>(x_length) / fs;
  std::vector<double> positions(f0_length), f0(f0_length);
  for (int i = 0; i < f0_length; ++i) {
    positions[i] = kalvo_fuzz::FrameTime(&in, duration);
    f0[i] = kalvo_fuzz::AnalysisF0(&in, fs);
  }
  // A NULL option stands for the defaults.
  const bool null_option = default_threshold && in.OneIn(4);
  const std::vector<double> x = in.Signal(x_length, fs);
  const int rows = f0_length, bins = fft_size / 2 + 1;

  // Refused arguments: nothing written at all, or every row aperiodic.
  bool untouched = false, aperiodic = false;
  if (in.OneIn(8)) {
    switch (in.IntInRange(0, 3)) {
      case 0:
        f0_length = in.IntInRange(-3, 0);
        untouched = true;
        break;
      case 1:
        fft_size = in.IntInRange(-3, 0);
        untouched = true;
        break;
      case 2:
        x_length = in.IntInRange(-3, 0);
        aperiodic = true;
        break;
      default:
        fs = in.IntInRange(-3, 0);
        aperiodic = true;
        break;
    }
  }

  const double kSentinel = -3.5;
  kalvo_fuzz::Rows aperiodicity(rows, bins);
  for (int i = 0; i < rows; ++i)
    for (int k = 0; k < bins; ++k) aperiodicity[i][k] = kSentinel;
  D4C(x.data(), x_length, fs, positions.data(), f0.data(), f0_length, fft_size,
      null_option ? nullptr : &option, aperiodicity.out());
  for (int i = 0; i < rows; ++i) {
    const bool unvoiced = !(f0[i] != 0.0) || std::isnan(f0[i]);
    for (int k = 0; k < bins; ++k) {
      const double v = aperiodicity[i][k];
      if (untouched) {
        FUZZ_CHECK(v == kSentinel);
      } else if (aperiodic || unvoiced) {
        FUZZ_CHECK(v == 0.999999999999);
      } else {
        FUZZ_CHECK(v > 0.0 && v <= 1.0);
      }
    }
  }
  return 0;
}
