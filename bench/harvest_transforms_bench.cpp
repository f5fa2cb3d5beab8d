// The transforms alone that one Harvest call performs on the bundled
// recording (examples/arctic_jmk_a0001_16k.wav, 4.13 s at 16 kHz, default
// options), through the same internal calls Harvest makes, without the rest
// of the estimator. It shows how much of Harvest's time the method's own
// transforms take, to set beside the whole-call time of BM_HarvestRecordedSpeech
// (f0_harvest_bench) and beside SPTK's SWIPE' (bench/f0_harvest_vs_swipe.py).
//
// Workload: the decimated signal (8 kHz, 33040 samples) is filtered in 152
// channels at 65536 points, each channel a transform of its window (a prefix
// of 2 round(16000 / f) + 1 samples), the product with the signal's spectrum
// and an inverse transform. The refinement forms, for each pair of frame and
// window length, the spectra of two windowed frames at a few bins; on the
// recording that is 29106 transforms of 128 points, 32366 of 256, 31568 of
// 512 and 10040 of 1024 (counted in one call), each here with 6 bins and a
// window of 3/8 of the size, as the harmonics of one candidate.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "fft.h"
#include "internal/fft_bins.h"
#include "internal/fft_plans.h"

namespace {

const int kChannelSize = 65536;
const int kChannels = 152;

void BM_HarvestChannelTransforms(benchmark::State &state) {
  std::vector<double> buffer(kChannelSize);
  std::vector<fft_complex> spectrum(kChannelSize / 2 + 1), signal(kChannelSize / 2 + 1);
  for (int k = 0; k <= kChannelSize / 2; ++k) {
    signal[k][0] = std::sin(0.1 * k);
    signal[k][1] = std::cos(0.3 * k);
  }
  fft_plan forward =
      fft_plan_dft_r2c_1d(kChannelSize, buffer.data(), spectrum.data(), FFT_ESTIMATE);
  fft_plan inverse = kalvo_internal::CompanionInversePlan(forward, spectrum.data(), buffer.data());
  // Window lengths of the default channels (0.9 * 71 Hz .. 1.1 * 800 Hz, 40
  // per octave) at 8 kHz.
  std::vector<int> lengths;
  for (int i = 0; i < kChannels; ++i) {
    const double f = std::exp2((i + 1.0) / 40.0) * 0.9 * 71.0;
    lengths.push_back(2 * static_cast<int>(std::lround(8000.0 / f * 2.0)) + 1);
  }
  for (auto _ : state) {
    for (int length : lengths) {
      for (int i = 0; i < length; ++i) buffer[i] = std::sin(0.01 * i);
      buffer[length] = 0.0;
      kalvo_internal::ExecuteFilter(forward, inverse, length, signal.data());
      benchmark::DoNotOptimize(buffer.data());
    }
  }
  kalvo_internal::ReleaseCompanionPlan(inverse);
  fft_destroy_plan(forward);
}
BENCHMARK(BM_HarvestChannelTransforms)->Unit(benchmark::kMillisecond);

void BM_HarvestRefinementTransforms(benchmark::State &state) {
  const int sizes[4] = {128, 256, 512, 1024};
  const int counts[4] = {29106, 32366, 31568, 10040};
  std::vector<double> x[4];
  std::vector<fft_complex> y[4];
  fft_plan plans[4];
  int bins[4][6];
  for (int s = 0; s < 4; ++s) {
    const int n = sizes[s];
    x[s] = std::vector<double>(n, 0.0);
    for (int i = 0; i < n * 3 / 8; ++i) x[s][i] = std::sin(0.37 * i);
    y[s] = std::vector<fft_complex>(n / 2 + 1);
    plans[s] = fft_plan_dft_r2c_1d(n, x[s].data(), y[s].data(), FFT_ESTIMATE);
    for (int k = 0; k < 6; ++k) bins[s][k] = (k + 1) * n / 40;
  }
  for (auto _ : state) {
    for (int s = 0; s < 4; ++s)
      for (int k = 0; k < counts[s]; ++k) {
        kalvo_internal::ExecuteRealForwardBins(plans[s], bins[s], 6);
        benchmark::DoNotOptimize(y[s].data());
      }
  }
  for (int s = 0; s < 4; ++s) fft_destroy_plan(plans[s]);
}
BENCHMARK(BM_HarvestRefinementTransforms)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
