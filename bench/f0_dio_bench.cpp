// Real-time factor of Dio and StoneMask on real speech (16 kHz and 48 kHz
// recordings from the shared data set) and on a synthetic harmonic signal
// when the data set is absent. The "RTF" counter is processing time divided
// by audio duration (lower is faster), from the wall-clock time of the
// timing loop.
#include <benchmark/benchmark.h>
#include <kalvo/dio.h>
#include <kalvo/stonemask.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "bench_audio.h"

namespace {

using kalvo_bench::Audio;
using kalvo_bench::LoadOrSynthesize;

const Audio &Speech16k() {
  static const Audio a = LoadOrSynthesize("arctic_jmk_a0001_16k.wav", 16000, 4.0);
  return a;
}

const Audio &Speech48k() {
  static const Audio a = LoadOrSynthesize("alsa_front_center_48k.wav", 48000, 1.5);
  return a;
}

// Processing time per call divided by the audio duration.
void SetRealTimeFactor(benchmark::State &state, const Audio &a,
                       std::chrono::steady_clock::duration elapsed) {
  const double seconds = static_cast<double>(a.x.size()) / a.fs;
  const double per_call =
      std::chrono::duration<double>(elapsed).count() / static_cast<double>(state.iterations());
  state.counters["RTF"] = per_call / seconds;
}

// range(0): 16 or 48 (kHz); range(1): speed (1 is the default).
void BM_Dio(benchmark::State &state) {
  const Audio &a = state.range(0) == 16 ? Speech16k() : Speech48k();
  DioOption option;
  InitializeDioOption(&option);
  option.speed = static_cast<int>(state.range(1));
  const int x_length = static_cast<int>(a.x.size());
  const int n = GetSamplesForDIO(a.fs, x_length, option.frame_period);
  std::vector<double> t(n), f0(n);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    Dio(a.x.data(), x_length, a.fs, &option, t.data(), f0.data());
    benchmark::DoNotOptimize(f0.data());
  }
  SetRealTimeFactor(state, a, std::chrono::steady_clock::now() - start);
}
BENCHMARK(BM_Dio)
    ->ArgsProduct({{16, 48}, {1, 2, 4}})
    ->ArgNames({"kHz", "speed"})
    ->Unit(benchmark::kMillisecond);

// StoneMask on the contour Dio gives at the default options.
void BM_StoneMask(benchmark::State &state) {
  const Audio &a = state.range(0) == 16 ? Speech16k() : Speech48k();
  DioOption option;
  InitializeDioOption(&option);
  const int x_length = static_cast<int>(a.x.size());
  const int n = GetSamplesForDIO(a.fs, x_length, option.frame_period);
  std::vector<double> t(n), f0(n), refined(n);
  Dio(a.x.data(), x_length, a.fs, &option, t.data(), f0.data());
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    StoneMask(a.x.data(), x_length, a.fs, t.data(), f0.data(), n, refined.data());
    benchmark::DoNotOptimize(refined.data());
  }
  SetRealTimeFactor(state, a, std::chrono::steady_clock::now() - start);
}
BENCHMARK(BM_StoneMask)->Arg(16)->Arg(48)->ArgName("kHz")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
