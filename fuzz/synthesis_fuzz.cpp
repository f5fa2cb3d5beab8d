// Offline Synthesis of a short output (at most a quarter of a second) at
// 1 kHz ... 192 kHz from a few frames, with an F0 from unvoiced through very
// low to fs / 2, now and then extreme but finite spectra (zeros,
// subnormals, the largest doubles), which must still give a finite output,
// and now and then an argument outside the limits (zero output promised, or
// nothing at all for y_length < 1).
#include <kalvo/synthesis.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "fuzz_input.h"
#include "synthesis_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kalvo_fuzz::FuzzInput in(data, size);
  int fs = in.SamplingRate();
  int fft_size = in.PowerOfTwo(1, 12);
  int f0_length = in.IntInRange(2, 40);
  double frame_period = in.LogInRange(std::fmax(0.01, 1000.0 / fs), 50.0);
  const double covered = (f0_length - 1) * frame_period / 1000.0 * fs;
  int y_length = in.IntInRange(1, static_cast<int>(std::fmin(fs / 4.0, covered * 1.5 + 64.0)));
  const bool extreme = in.OneIn(6);

  const int bins = fft_size / 2 + 1;
  std::vector<double> f0(f0_length);
  kalvo_fuzz::Rows spectrogram(f0_length, bins), aperiodicity(f0_length, bins);
  double highest_f0 = 500.0;
  for (int i = 0; i < f0_length; ++i) {
    f0[i] = kalvo_fuzz::FrameF0(&in, fs);
    highest_f0 = std::fmax(highest_f0, f0[i]);
    kalvo_fuzz::FrameSpectra(&in, bins, extreme, spectrogram[i], aperiodicity[i]);
  }
  // Bound the work per input: pulses times the segment length.
  const double pulses = y_length * highest_f0 / fs + 2.0;
  if (pulses * fft_size > (1 << 22))
    y_length = static_cast<int>(
        std::fmax(1.0, (1 << 22) / static_cast<double>(fft_size) * fs / highest_f0));

  bool refused = false;
  if (in.OneIn(8)) {
    refused = true;
    switch (in.IntInRange(0, 4)) {
      case 0:
        f0_length = in.IntInRange(-3, 1);
        break;
      case 1:
        fft_size = in.IntInRange(-4, 1);
        break;
      case 2:
        fs = in.IntInRange(-1000, 0);
        break;
      case 3:
        frame_period = in.HostileDouble();
        refused = !(frame_period > 0.0);
        break;
      default:
        y_length = in.IntInRange(-5, 0);
        break;
    }
  }

  std::vector<double> y(y_length > 0 ? y_length : 0, 1234.5);
  Synthesis(f0.data(), f0_length, spectrogram.in(), aperiodicity.in(), fft_size, frame_period, fs,
            y_length, y_length > 0 ? y.data() : nullptr);
  // Finite parameters, however extreme, give a finite output.
  for (double v : y) {
    if (refused) FUZZ_CHECK(v == 0.0);
    FUZZ_CHECK(std::isfinite(v));
  }
  return 0;
}
