// The transforms alone that one Harvest call performs on the bundled
// recording (examples/arctic_jmk_a0001_16k.wav, 4.13 s at 16 kHz, default
// options), through the same internal calls Harvest makes, without the rest
// of the estimator. It shows how much of Harvest's time the method's own
// transforms take, to set beside the whole-call time of BM_HarvestRecordedSpeech
// (f0_harvest_bench) and beside SPTK's SWIPE' (bench/f0_harvest_vs_swipe.py).
//
// Workload: the decimated signal (8 kHz, 33040 samples) is filtered in 152
// channels by the filter bank Harvest uses: blocks of 4096 points, each a
// transform of the signal's block shared by the channels and, per channel,
// the product with the channel's window spectrum and an inverse transform.
// The refinement forms, for each pair of frame and
// window length, the spectra of two windowed frames at a few bins; on the
// recording that is 29106 transforms of 128 points, 32366 of 256, 31568 of
// 512 and 10040 of 1024 (counted in one call), each here with 6 bins and a
// window of 3/8 of the size, as the harmonics of one candidate.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "fft.h"
#include "internal/block_filter.h"
#include "internal/fft_bins.h"

namespace {

const int kDecimatedLength = 33040;
const int kChannels = 152;

void BM_HarvestChannelTransforms(benchmark::State &state) {
  std::vector<double> y(kDecimatedLength);
  for (int i = 0; i < kDecimatedLength; ++i) y[i] = std::sin(0.01 * i) + 0.3 * std::sin(0.2 * i);
  const kalvo_internal::ArraySource source(y);
  // The band-pass windows of the default channels (0.9 * 71 Hz .. 1.1 *
  // 800 Hz, 40 per octave) at 8 kHz.
  std::vector<kalvo_internal::FirFilter> filters;
  for (int i = 0; i < kChannels; ++i) {
    const double f = std::exp2((i + 1.0) / 40.0) * 0.9 * 71.0;
    const int half = static_cast<int>(std::lround(8000.0 / f * 2.0));
    kalvo_internal::FirFilter filter;
    filter.taps = std::vector<double>(2 * half + 1);
    for (int k = 0; k <= 2 * half; ++k) filter.taps[k] = std::sin(0.01 * k);
    filter.shift = half + 1;
    filters.push_back(filter);
  }
  const kalvo_internal::FilterBank bank(kDecimatedLength, nullptr, filters);
  kalvo_internal::FilterScratch scratch(bank.fft_size());
  std::vector<fft_complex> spectrum(bank.spectrum_size());
  for (auto _ : state) {
    for (int64_t j = 0; j < bank.number_of_blocks(); ++j) {
      bank.BlockSpectrum(source, j, &scratch, spectrum.data());
      for (int c = 0; c < kChannels; ++c) {
        benchmark::DoNotOptimize(bank.Filter(c, spectrum.data(), &scratch));
      }
    }
  }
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
