// Harvest speed on one second of a speech-like signal at 16 kHz and 48 kHz:
// 250 ms voiced stretches with a moving F0 (95 .. 260 Hz) and a syllable
// envelope, separated by 80 ms of weak noise. The counter "real_time_factor"
// is the processing time per second of input. When the shared speech data
// is present, a recorded utterance (4.1 s at 16 kHz) is timed as well;
// bench/f0_harvest_vs_swipe.py compares that time with SPTK's SWIPE' on the
// same samples.
//
// Where the time goes (builtin FFT engine, 10 minutes of speech, one core,
// by samples of perf): about 40 % in the channel filters' transforms (one
// inverse transform of 4096 points per channel and filter-bank block, and
// the block spectra they share), 10 % in the interpolation of the event
// rates at the frames, 15 % in the event scan, 5 % in the products of the
// block and channel spectra, about 20 % in the refinement (window values,
// windowed frames, the spectra at the harmonics' bins, instantaneous
// frequencies) and the rest in the official candidates, the decimation and
// the contour fixing. harvest_transforms_bench times the transforms alone;
// bench/f0_scale.py compares Harvest with SWIPE' on long recordings.
#include <benchmark/benchmark.h>
#include <kalvo/harvest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal/file_headers.h"

namespace {

const double kPi = 3.141592653589793;

std::vector<double> SpeechLikeSignal(int fs, double seconds) {
  const int length = static_cast<int>(seconds * fs);
  std::vector<double> x(length);
  uint32_t state = 12345;
  double phase = 0.0;
  for (int n = 0; n < length; ++n) {
    state = state * 1664525u + 1013904223u;
    const double noise = (state >> 8) / 16777216.0 - 0.5;
    const double t = static_cast<double>(n) / fs;
    const double cycle = std::fmod(t, 0.33);
    if (cycle >= 0.25) {
      x[n] = 0.01 * noise;
      continue;
    }
    const double f0 = 95.0 + 165.0 * (0.5 + 0.5 * std::sin(2.0 * kPi * 0.7 * t)) +
                      8.0 * std::sin(2.0 * kPi * 5.0 * t);
    double v = 0.0;
    for (int h = 1; h <= 30 && h * f0 < 0.45 * fs; ++h)
      v += std::sin(h * phase) / (h * (1.0 + 0.002 * h * f0 / 100.0));
    const double envelope = std::sin(kPi * cycle / 0.25);
    x[n] = 0.3 * envelope * v + 0.003 * noise;
    phase += 2.0 * kPi * f0 / fs;
  }
  return x;
}

void RunHarvest(benchmark::State &state, const std::vector<double> &x, int fs) {
  HarvestOption option;
  InitializeHarvestOption(&option);
  const int x_length = static_cast<int>(x.size());
  const int f0_length = GetSamplesForHarvest(fs, x_length, option.frame_period);
  std::vector<double> temporal_positions(f0_length), f0(f0_length);
  for (auto _ : state) {
    Harvest(x.data(), x_length, fs, &option, temporal_positions.data(), f0.data());
    benchmark::DoNotOptimize(f0.data());
    benchmark::ClobberMemory();
  }
  state.counters["real_time_factor"] = benchmark::Counter(
      static_cast<double>(x_length) / fs,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Harvest(benchmark::State &state) {
  const int fs = static_cast<int>(state.range(0));
  RunHarvest(state, SpeechLikeSignal(fs, 1.0), fs);
}
BENCHMARK(BM_Harvest)->Arg(16000)->Arg(48000)->Unit(benchmark::kMillisecond);

// The samples of a WAV file as the library reads them, or nothing.
std::vector<double> ReadWav(const std::string &path, int *fs) {
  std::vector<double> x;
  int error_number;
  kalvo_internal::UniqueFile file = kalvo_internal::OpenForReading(path.c_str(), &error_number);
  kalvo_internal::WavHeader header;
  if (!file || error_number != 0 ||
      kalvo_internal::ParseWavHeader(file.get(), &header) != kalvo_internal::WavStatus::kOk)
    return x;
  x.resize(static_cast<size_t>(header.sample_count));
  kalvo_internal::ReadWavSamples(file.get(), header, x.data());
  *fs = header.fs;
  return x;
}

// The recorded utterance, or the 16-bit WAV file named by KALVO_BENCH_WAV
// (bench/f0_harvest_vs_swipe.py times Harvest on its input this way).
void BM_HarvestRecordedSpeech(benchmark::State &state) {
  int fs = 0;
  const char *path = std::getenv("KALVO_BENCH_WAV");
  const std::vector<double> x = ReadWav(
      path != nullptr ? std::string(path)
                      : std::string(KALVO_SHARED_DATA_DIR) + "/speech/arctic_jmk_a0001_16k.wav",
      &fs);
  if (x.empty() || fs <= 0) {
    state.SkipWithError("shared speech data not found");
    return;
  }
  RunHarvest(state, x, fs);
}
BENCHMARK(BM_HarvestRecordedSpeech)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
