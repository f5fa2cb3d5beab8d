// Real-time synthesizer: real-time factor and the worst time of a single
// Synthesis2 call, streaming a synthetic utterance frame by frame into
// 256-sample buffers.
//   rtf            processing time / audio duration (below 1: faster than
//                  real time), AddParameters and Synthesis2 together
//   worst_call_us  longest successful Synthesis2 call
//   mean_call_us   mean successful Synthesis2 call
//   budget_us      duration of one buffer, the deadline of a call
#include <benchmark/benchmark.h>
#include <kalvo/matlabfunctions.h>
#include <kalvo/synthesisrealtime.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

namespace {

struct Utterance {
  std::vector<double> f0;
  std::vector<std::vector<double>> spectrogram, aperiodicity;
  std::vector<double *> spectrogram_rows, aperiodicity_rows;
};

// Three seconds of 5 ms frames: a gliding F0 with unvoiced stretches, two
// moving formants, an aperiodicity rising with frequency.
Utterance MakeUtterance(int fs, int fft_size) {
  Utterance u;
  const int frames = 600;
  for (int i = 0; i < frames; ++i) {
    u.f0.push_back((i / 60) % 4 == 3 ? 0.0 : 110.0 + 50.0 * std::sin(i * 0.02));
    std::vector<double> e(fft_size / 2 + 1), a(fft_size / 2 + 1);
    for (int k = 0; k <= fft_size / 2; ++k) {
      const double f = static_cast<double>(k) * fs / fft_size;
      const double f1 = 500.0 + 200.0 * std::sin(i * 0.05),
                   f2 = 1500.0 + 300.0 * std::cos(i * 0.04);
      e[k] = 1e-7 + 1e-3 *
                        (std::exp(-std::pow((f - f1) / 120.0, 2.0)) +
                         0.5 * std::exp(-std::pow((f - f2) / 180.0, 2.0))) /
                        (1.0 + f / 1000.0);
      a[k] = std::min(0.99, 0.01 + f / (fs / 2.0));
    }
    u.spectrogram.push_back(e);
    u.aperiodicity.push_back(a);
  }
  for (auto &row : u.spectrogram) u.spectrogram_rows.push_back(row.data());
  for (auto &row : u.aperiodicity) u.aperiodicity_rows.push_back(row.data());
  return u;
}

void BM_StreamSynthesis(benchmark::State &state) {
  using Clock = std::chrono::steady_clock;
  const int fs = static_cast<int>(state.range(0));
  const int fft_size = static_cast<int>(state.range(1));
  const int buffer_size = 256;
  Utterance u = MakeUtterance(fs, fft_size);
  const int frames = static_cast<int>(u.f0.size());

  double busy_seconds = 0.0, audio_seconds = 0.0, call_seconds = 0.0, worst_call = 0.0;
  long calls = 0;
  for (auto _ : state) {
    KalvoSynthesizer synth;
    InitializeSynthesizer(fs, 5.0, fft_size, buffer_size, 16, &synth);
    randn_reseed();
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < frames; ++i) {
      AddParameters(&u.f0[i], 1, &u.spectrogram_rows[i], &u.aperiodicity_rows[i], &synth);
      for (;;) {
        const Clock::time_point before = Clock::now();
        const int made = Synthesis2(&synth);
        const double seconds = std::chrono::duration<double>(Clock::now() - before).count();
        if (made == 0) break;
        benchmark::DoNotOptimize(synth.output_buffer[0]);
        call_seconds += seconds;
        worst_call = std::max(worst_call, seconds);
        ++calls;
      }
    }
    busy_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    audio_seconds += static_cast<double>(synth.synthesized_samples) / fs;
    DestroySynthesizer(&synth);
  }
  state.counters["rtf"] = busy_seconds / audio_seconds;
  state.counters["worst_call_us"] = worst_call * 1e6;
  state.counters["mean_call_us"] = call_seconds / calls * 1e6;
  state.counters["budget_us"] = 1e6 * buffer_size / fs;
}

BENCHMARK(BM_StreamSynthesis)
    ->ArgNames({"fs", "fft_size"})
    ->Args({16000, 1024})
    ->Args({48000, 2048})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
