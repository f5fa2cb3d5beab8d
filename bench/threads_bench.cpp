// The speed-up of CheapTrick, D4C and Synthesis on several threads, on 60 s
// of 16 kHz speech: the CMU ARCTIC recordings of ../shared/data/f0truth
// one after another (F0 from Harvest). Every iteration times the stage on
// one thread and then on N threads, back to back, so that both see the same
// state of a shared machine; the counter "speedup" is the ratio of the best
// one-thread time to the best N-thread time, "rtf" the best N-thread time
// per second of audio.
//   build/release/bench/threads_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>
#include <kalvo/kalvo.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench_audio.h"

namespace {

const double kSeconds = 60.0;

struct Speech {
  int fs = 16000;
  std::vector<double> x, times, f0;
  int fft_size = 0;
  std::vector<std::vector<double>> spectrogram, aperiodicity;
  std::vector<double *> spectrogram_rows, aperiodicity_rows;
  std::string error;
};

// 60 s of the ARCTIC files in name order (jmk, ksp, bdl), analysed once.
const Speech &Input() {
  static const Speech speech = [] {
    Speech s;
    const std::string dir = KALVO_SHARED_DATA_DIR "/f0truth/arctic/";
    const int wanted = static_cast<int>(kSeconds * s.fs);
    for (const char *speaker : {"jmk", "ksp", "bdl"}) {
      for (int k = 1; k <= 21 && static_cast<int>(s.x.size()) < wanted; ++k) {
        char name[64];
        std::snprintf(name, sizeof name, "%s_arctic_a%04d.wav", speaker, k);
        const kalvo_bench::Audio a = kalvo_bench::ReadAudio(dir + name);
        if (a.fs != s.fs) continue;
        s.x.insert(s.x.end(), a.x.begin(), a.x.end());
      }
    }
    if (static_cast<int>(s.x.size()) < wanted) {
      s.error = "60 s of 16 kHz speech not found under " + dir;
      return s;
    }
    s.x.resize(wanted);
    HarvestOption harvest;
    InitializeHarvestOption(&harvest);
    const int frames = GetSamplesForHarvest(s.fs, wanted, harvest.frame_period);
    s.times.resize(frames);
    s.f0.resize(frames);
    Harvest(s.x.data(), wanted, s.fs, &harvest, s.times.data(), s.f0.data());
    CheapTrickOption option;
    InitializeCheapTrickOption(s.fs, &option);
    s.fft_size = option.fft_size;
    s.spectrogram.assign(frames, std::vector<double>(s.fft_size / 2 + 1));
    s.aperiodicity.assign(frames, std::vector<double>(s.fft_size / 2 + 1));
    for (int i = 0; i < frames; ++i) {
      s.spectrogram_rows.push_back(s.spectrogram[i].data());
      s.aperiodicity_rows.push_back(s.aperiodicity[i].data());
    }
    CheapTrick(s.x.data(), wanted, s.fs, s.times.data(), s.f0.data(), frames, &option,
               s.spectrogram_rows.data());
    D4COption d4c;
    InitializeD4COption(&d4c);
    D4C(s.x.data(), wanted, s.fs, s.times.data(), s.f0.data(), frames, s.fft_size, &d4c,
        s.aperiodicity_rows.data());
    return s;
  }();
  return speech;
}

double Time(const std::function<void()> &run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Paired(benchmark::State &state, const std::function<void(const Speech &)> &stage) {
  const Speech &s = Input();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const int threads = static_cast<int>(state.range(0));
  double single = 1e300, multi = 1e300;
  for (auto _ : state) {
    KalvoSetNumberOfThreads(1);
    single = std::min(single, Time([&] { stage(s); }));
    KalvoSetNumberOfThreads(threads);
    const double t = Time([&] { stage(s); });
    multi = std::min(multi, t);
    state.SetIterationTime(t);
  }
  KalvoSetNumberOfThreads(0);
  state.counters["speedup"] = single / multi;
  state.counters["rtf"] = multi / kSeconds;
}

// One row of fft_size / 2 + 1 bins per frame, made on first use.
struct Rows {
  std::vector<std::vector<double>> out;
  std::vector<double *> rows;
  double **Of(const Speech &s) {
    if (rows.empty()) {
      out.resize(s.f0.size());
      for (auto &row : out) {
        row.resize(s.fft_size / 2 + 1);
        rows.push_back(row.data());
      }
    }
    return rows.data();
  }
};

void BM_CheapTrick(benchmark::State &state) {
  Rows rows;
  Paired(state, [&](const Speech &s) {
    CheapTrickOption option;
    InitializeCheapTrickOption(s.fs, &option);
    CheapTrick(s.x.data(), static_cast<int>(s.x.size()), s.fs, s.times.data(), s.f0.data(),
               static_cast<int>(s.f0.size()), &option, rows.Of(s));
    benchmark::DoNotOptimize(rows.rows.data());
  });
}

void BM_D4C(benchmark::State &state) {
  Rows rows;
  Paired(state, [&](const Speech &s) {
    D4COption option;
    InitializeD4COption(&option);
    D4C(s.x.data(), static_cast<int>(s.x.size()), s.fs, s.times.data(), s.f0.data(),
        static_cast<int>(s.f0.size()), s.fft_size, &option, rows.Of(s));
    benchmark::DoNotOptimize(rows.rows.data());
  });
}

void BM_Synthesis(benchmark::State &state) {
  std::vector<double> y(Input().x.size());
  Paired(state, [&](const Speech &s) {
    Synthesis(s.f0.data(), static_cast<int>(s.f0.size()),
              const_cast<const double *const *>(s.spectrogram_rows.data()),
              const_cast<const double *const *>(s.aperiodicity_rows.data()), s.fft_size, 5.0, s.fs,
              static_cast<int>(y.size()), y.data());
    benchmark::DoNotOptimize(y.data());
  });
}

// 1, 2, 4, 8 threads and every processor this process may run on.
void ThreadCounts(benchmark::internal::Benchmark *b) {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int all = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  for (int n : {1, 2, 4, 8})
    if (n < all) b->Arg(n);
  b->Arg(all);
  b->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);
}

BENCHMARK(BM_CheapTrick)->Apply(ThreadCounts);
BENCHMARK(BM_D4C)->Apply(ThreadCounts);
BENCHMARK(BM_Synthesis)->Apply(ThreadCounts);

}  // namespace

BENCHMARK_MAIN();
