// CheapTrick on a short signal at 1 kHz ... 192 kHz with a few frames whose
// times may lie outside the signal and whose F0 may be unvoiced, below the
// floor, past the fold-back limit or not finite; fft_size from the option
// helpers (now and then too small, where nothing may be written).
#include <kalvo/cheaptrick.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "frames_support.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kalvo_fuzz::FuzzInput in(data, size);
  const int fs = in.SamplingRate();
  const int x_length = in.Length(fs / 4);
  const int f0_length = in.IntInRange(1, 24);
  CheapTrickOption option;
  InitializeCheapTrickOption(fs, &option);
  bool default_size = true;
  if (in.OneIn(3)) {
    // Now and then a floor so low that the size would not fit in an int:
    // the size is then 0, which CheapTrick refuses.
    option.f0_floor = in.OneIn(6) ? in.LogInRange(1e-9, 30.0) : in.LogInRange(30.0, 600.0);
    option.fft_size = GetFFTSizeForCheapTrick(fs, &option);
    FUZZ_CHECK(option.fft_size == 0 ||
               (option.fft_size >= 2 && (option.fft_size & (option.fft_size - 1)) == 0));
    default_size = false;
  }
  option.q1 = in.OneIn(4) ? in.DoubleInRange(-1.0, 1.0) : -0.15;
  // Samples in the window of the 500 Hz substitute (three periods).
  const double window = 3.0 * fs / 500.0 + 1.0;
  bool too_small = option.fft_size <= window;
  if (in.OneIn(8)) {
    option.fft_size = in.OneIn(2) ? in.IntInRange(-4, 3) : in.PowerOfTwo(1, 6);
    too_small = option.fft_size <= window;
    default_size = false;
  }
  const int bins = option.fft_size > 0 ? option.fft_size / 2 + 1 : 1;
  if (bins > (1 << 15)) return 0;

  const double duration = static_cast<double>(x_length) / fs;
  std::vector<double> positions(f0_length), f0(f0_length);
  for (int i = 0; i < f0_length; ++i) {
    positions[i] = kalvo_fuzz::FrameTime(&in, duration);
    f0[i] = kalvo_fuzz::AnalysisF0(&in, fs);
  }
  // A NULL option stands for the defaults.
  const bool null_option = default_size && option.q1 == -0.15 && in.OneIn(4);
  const std::vector<double> x = in.Signal(x_length, fs);

  const double kSentinel = -3.5;
  kalvo_fuzz::Rows spectrogram(f0_length, bins);
  for (int i = 0; i < f0_length; ++i)
    for (int k = 0; k < bins; ++k) spectrogram[i][k] = kSentinel;
  CheapTrick(x.data(), x_length, fs, positions.data(), f0.data(), f0_length,
             null_option ? nullptr : &option, spectrogram.out());
  // Either nothing is written (a refused fft_size: always when it cannot
  // hold the substitute's window, never for the default option) or every
  // entry of every row, positive and finite.
  int untouched = 0;
  for (int i = 0; i < f0_length; ++i)
    for (int k = 0; k < bins; ++k) untouched += spectrogram[i][k] == kSentinel;
  const bool refused = untouched == f0_length * bins;
  if (too_small) FUZZ_CHECK(refused);
  if (default_size) FUZZ_CHECK(!refused);
  if (!refused && option.q1 == -0.15)
    for (int i = 0; i < f0_length; ++i)
      for (int k = 0; k < bins; ++k)
        FUZZ_CHECK(spectrogram[i][k] > 0.0 && std::isfinite(spectrogram[i][k]));
  return 0;
}
