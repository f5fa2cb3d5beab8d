// Real-time factor of DecideVoicing on the contours of Harvest and of Dio +
// StoneMask, 5 ms frames (1 ms at 16 kHz as a heavier case), on the bundled
// 16 kHz recording and on the 48 kHz one of the shared data set (a synthetic
// voice when it is absent). The "RTF" counter is processing time divided by
// audio duration, from the wall-clock time of the timing loop; the estimator
// runs once, outside it.
//
// BM_DecideVoicingLong: the 16 kHz ARCTIC recordings of the shared data one
// after another, repeated to 1 or 60 minutes, Harvest's 5 ms contour, on 1
// to 15 threads. "MiB" is the call's working memory: the peak resident size
// during the last call (the kernel's high-water mark, reset before it, with
// the memory earlier calls freed handed back) minus the resident size
// before it.
#include <benchmark/benchmark.h>
#include <kalvo/audioio.h>
#include <kalvo/dio.h>
#include <kalvo/harvest.h>
#include <kalvo/stonemask.h>
#include <kalvo/threads.h>
#include <kalvo/voicing.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_audio.h"
#include "bench_memory.h"

namespace {

using kalvo_bench::Audio;
using kalvo_bench::ResetPeak;
using kalvo_bench::StatusKilobytes;

// The recording at path, or `seconds` of a gliding voice, on and off.
Audio Load(const std::string &path, int fs, double seconds) {
  Audio a = kalvo_bench::ReadAudio(path);
  if (!a.x.empty()) return a;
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

struct LongInput {
  Audio audio;
  std::vector<double> t, f0;
};

// The ARCTIC recordings (16 kHz, not the EGG channels) repeated to the
// length, with Harvest's contour; empty when the data are absent.
const LongInput &LongSpeech(int minutes) {
  static std::map<int, LongInput> inputs;
  auto found = inputs.find(minutes);
  if (found != inputs.end()) return found->second;
  LongInput &in = inputs[minutes];
  std::vector<std::string> files;
  const std::string dir = std::string(KALVO_SHARED_DATA_DIR) + "/f0truth/arctic";
  std::error_code error;
  for (const auto &entry : std::filesystem::directory_iterator(dir, error)) {
    const std::string name = entry.path().filename().string();
    if (name.find("_arctic_a") != std::string::npos && name.find(".egg") == std::string::npos &&
        name.find("orig32k") == std::string::npos && entry.path().extension() == ".wav")
      files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  std::vector<double> speech;
  for (const std::string &path : files) {
    const Audio a = Load(path, 16000, 0.0);
    if (a.fs == 16000) speech.insert(speech.end(), a.x.begin(), a.x.end());
  }
  if (speech.empty()) return in;
  const size_t wanted = static_cast<size_t>(minutes) * 60 * 16000;
  in.audio.fs = 16000;
  while (in.audio.x.size() < wanted)
    in.audio.x.insert(in.audio.x.end(), speech.begin(),
                      speech.begin() + std::min(speech.size(), wanted - in.audio.x.size()));
  HarvestOption option;
  InitializeHarvestOption(&option);
  const int x_length = static_cast<int>(in.audio.x.size());
  const int n = GetSamplesForHarvest(16000, x_length, option.frame_period);
  in.t.resize(n);
  in.f0.resize(n);
  Harvest(in.audio.x.data(), x_length, 16000, &option, in.t.data(), in.f0.data());
  return in;
}

// range(0): minutes; range(1): threads.
void BM_DecideVoicingLong(benchmark::State &state) {
  const LongInput &in = LongSpeech(static_cast<int>(state.range(0)));
  if (in.f0.empty()) {
    state.SkipWithError("no ARCTIC recordings under the shared data");
    return;
  }
  KalvoSetNumberOfThreads(static_cast<int>(state.range(1)));
  const int x_length = static_cast<int>(in.audio.x.size());
  const int frames = static_cast<int>(in.f0.size());
  std::vector<double> out(in.f0.size(), 0.0);
  long memory = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    malloc_trim(0);  // what earlier calls freed leaves the resident set
    ResetPeak();
    const long before = StatusKilobytes("VmRSS");
    DecideVoicing(in.audio.x.data(), x_length, 16000, in.t.data(), in.f0.data(), frames, 5.0,
                  nullptr, out.data());
    memory = std::max(memory, StatusKilobytes("VmHWM") - before);
    benchmark::DoNotOptimize(out.data());
  }
  const double per_call =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(state.iterations());
  state.counters["RTF"] = per_call / (static_cast<double>(x_length) / 16000);
  state.counters["MiB"] = memory / 1024.0;
  KalvoSetNumberOfThreads(0);
}
BENCHMARK(BM_DecideVoicingLong)
    ->ArgsProduct({{1, 60}, {1, 2, 4, 8, 15}})
    ->ArgNames({"min", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
