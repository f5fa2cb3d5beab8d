// Real-time factor of DecideVoicing on the contours of Harvest and of Dio +
// StoneMask, 5 ms frames (1 ms at 16 kHz as a heavier case), on the bundled
// 16 kHz recording and on the 48 kHz one of the shared data set (a synthetic
// voice when it is absent). The "RTF" counter is processing time divided by
// audio duration, from the wall-clock time of the timing loop; the estimator
// runs once, outside it.
#include <benchmark/benchmark.h>
#include <kalvo/audioio.h>
#include <kalvo/dio.h>
#include <kalvo/harvest.h>
#include <kalvo/stonemask.h>
#include <kalvo/voicing.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Audio {
  std::vector<double> x;
  int fs = 0;
};

Audio Load(const std::string &path, int fs, double seconds) {
  Audio a;
  if (std::ifstream(path).good()) {
    const int length = GetAudioLength(path.c_str());
    if (length > 0) {
      a.x.resize(length);
      int bits = 0;
      wavread(path.c_str(), &a.fs, &bits, a.x.data());
      return a;
    }
  }
  a.fs = fs;
  a.x.resize(static_cast<size_t>(seconds * fs));
  double phase = 0.0;
  for (size_t n = 0; n < a.x.size(); ++n) {
    const double f0 = 110.0 + 60.0 * std::sin(2.0 * 3.141592653589793 * n / fs);
    double v = 0.0;
    for (int h = 1; h <= 10 && h * f0 < fs / 2.0; ++h) v += std::sin(h * phase) / h;
    a.x[n] = 0.3 * v * (std::sin(6.0 * n / fs) > 0.0);
    phase += 2.0 * 3.141592653589793 * f0 / fs;
  }
  return a;
}

const Audio &Speech(int khz) {
  static const Audio a16 =
      Load(std::string(KALVO_SOURCE_DIR) + "/examples/arctic_jmk_a0001_16k.wav", 16000, 4.0);
  static const Audio a48 =
      Load(std::string(KALVO_SHARED_DATA_DIR) + "/speech/alsa_front_center_48k.wav", 48000, 4.0);
  return khz == 16 ? a16 : a48;
}

// range(0): kHz; range(1): 0 Harvest, 1 Dio + StoneMask; range(2): frame
// period in ms.
void BM_DecideVoicing(benchmark::State &state) {
  const Audio &a = Speech(static_cast<int>(state.range(0)));
  const double period = static_cast<double>(state.range(2));
  const int x_length = static_cast<int>(a.x.size());
  std::vector<double> t, f0;
  if (state.range(1) == 0) {
    HarvestOption option;
    InitializeHarvestOption(&option);
    option.frame_period = period;
    const int n = GetSamplesForHarvest(a.fs, x_length, period);
    t.resize(n);
    f0.resize(n);
    Harvest(a.x.data(), x_length, a.fs, &option, t.data(), f0.data());
  } else {
    DioOption option;
    InitializeDioOption(&option);
    option.frame_period = period;
    const int n = GetSamplesForDIO(a.fs, x_length, period);
    t.resize(n);
    f0.resize(n);
    Dio(a.x.data(), x_length, a.fs, &option, t.data(), f0.data());
    StoneMask(a.x.data(), x_length, a.fs, t.data(), f0.data(), n, f0.data());
  }
  std::vector<double> out(f0.size());
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    DecideVoicing(a.x.data(), x_length, a.fs, t.data(), f0.data(), static_cast<int>(f0.size()),
                  period, nullptr, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  const double seconds = static_cast<double>(a.x.size()) / a.fs;
  const double per_call =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(state.iterations());
  state.counters["RTF"] = per_call / seconds;
}
BENCHMARK(BM_DecideVoicing)
    ->Args({16, 0, 5})
    ->Args({16, 1, 5})
    ->Args({16, 0, 1})
    ->Args({48, 0, 5})
    ->ArgNames({"kHz", "dio", "ms"})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
