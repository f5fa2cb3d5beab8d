// Speed of the whole analysis and resynthesis chain on the bundled male
// recording (4.13 s at 16 kHz; the 48 kHz runs use the same recording
// up-sampled by 3 with a windowed-sinc interpolator). Each stage is timed on
// its own, then CheapTrick + D4C + Synthesis together, then the whole chain
// from reading the WAV file to writing the result. The counter
// "real_time_factor" is the processing time per second of audio.
#include <benchmark/benchmark.h>
#include <kalvo/audioio.h>
#include <kalvo/cheaptrick.h>
#include <kalvo/d4c.h>
#include <kalvo/dio.h>
#include <kalvo/harvest.h>
#include <kalvo/stonemask.h>
#include <kalvo/synthesis.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench_audio.h"

namespace {

// Benchmarks that share two per-rate caches, one for the decoded signal and one for its finished
// analysis, so setup is computed once per rate. The single-stage benchmarks fetch their input from
// these caches before the timing loop, and only the loop body is measured. Data flows from the
// samples to an F0 contour, then to spectral rows sized from that contour, then to the two
// spectral estimators, and finally to the synthesised waveform. That order is required, because
// the row allocation reads the contour length and FFT size that the later steps rely on.
void SetRealTimeFactor(benchmark::State &state, double seconds) {
  // The library multiplies the value by the iteration count, divides by elapsed time and then
  // inverts. For example, 10 iterations over 4 s of audio taking 2 s give 40 / 2 = 20, inverted to
  // 0.05.
  state.counters["real_time_factor"] = benchmark::Counter(
      seconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

const char kRecording[] = KALVO_SOURCE_DIR "/examples/arctic_jmk_a0001_16k.wav";

struct Signal {
  std::vector<double> x;
  int fs = 0;
  double seconds() const { return static_cast<double>(x.size()) / fs; }
};

// Up-sampling by 3: zeros between the samples, then a Hann-windowed sinc
// low-pass at the old Nyquist frequency (32 input samples on each side).
std::vector<double> UpsampleBy3(const std::vector<double> &x) {
  // half is 96, so the kernel has 193 taps with its centre at index 96.
  const int factor = 3, half = 32 * factor;
  std::vector<double> kernel(2 * half + 1);
  for (int k = -half; k <= half; ++k) {
    // Time in input samples, so the sinc is zero at every multiple of 3 except the centre.
    // Original samples therefore pass through practically unchanged at output indices 0, 3, 6 and
    // so on.
    const double t = static_cast<double>(k) / factor;
    const double sinc = k == 0 ? 1.0 : std::sin(M_PI * t) / (M_PI * t);
    kernel[k + half] = sinc * (0.5 + 0.5 * std::cos(M_PI * k / (half + 1.0)));
  }
  const int n = static_cast<int>(x.size()) * factor;
  std::vector<double> y(n, 0.0);
  for (int i = 0; i < n; ++i)
    for (int k = -half; k <= half; ++k) {
      const int j = i - k;
      // Only positions holding an original sample contribute, and samples beyond either end count
      // as zero. For i = 4, k = 1 gives j = 3 and adds x[1] * kernel[97], while k = -2 gives j = 6
      // and adds x[2] * kernel[94].
      if (j >= 0 && j < n && j % factor == 0) y[i] += x[j / factor] * kernel[k + half];
    }
  return y;
}

// The returned reference stays valid for the whole run, since inserting into a std::map does not
// move existing entries. An empty result is cached too, so a failed read is not retried.
const Signal &Recording(int fs) {
  static std::map<int, Signal> cache;
  auto it = cache.find(fs);
  if (it != cache.end()) return it->second;
  Signal s;
  kalvo_bench::Audio a = kalvo_bench::ReadAudio(kRecording);
  s.x = std::move(a.x);
  s.fs = a.fs;
  // Only a request for exactly three times the file's rate is up-sampled. Any other rate returns
  // the file as it is, so callers take the rate from the signal's fs.
  if (!s.x.empty() && fs == 3 * s.fs) {
    s.x = UpsampleBy3(s.x);
    s.fs = fs;
  }
  return cache[fs] = s;
}

// The pointer vectors refer to the row buffers inside sp and ap. A plain copy of this struct keeps
// pointers into the source's rows, so AllocateSpectra must run on the copy before anything writes
// through them.
struct Analysis {
  std::vector<double> t, f0;
  int fft_size = 0;
  std::vector<std::vector<double>> sp, ap;
  std::vector<double *> sp_rows, ap_rows;
  std::vector<const double *> sp_const, ap_const;
};

void EstimateF0(const Signal &s, Analysis *a) {
  HarvestOption option;
  InitializeHarvestOption(&option);
  const int x_length = static_cast<int>(s.x.size());
  const int n = GetSamplesForHarvest(s.fs, x_length, option.frame_period);
  a->t.resize(n);
  a->f0.resize(n);
  Harvest(s.x.data(), x_length, s.fs, &option, a->t.data(), a->f0.data());
}

// Needs f0 to be filled already, as its length sets the number of rows. Each row holds fft_size /
// 2 + 1 bins, for example 513 for an FFT size of 1024.
void AllocateSpectra(Analysis *a, int fs) {
  CheapTrickOption option;
  InitializeCheapTrickOption(fs, &option);
  a->fft_size = option.fft_size;
  const int frames = static_cast<int>(a->f0.size());
  a->sp.assign(frames, std::vector<double>(a->fft_size / 2 + 1));
  a->ap.assign(frames, std::vector<double>(a->fft_size / 2 + 1));
  a->sp_rows.clear();
  a->ap_rows.clear();
  for (int i = 0; i < frames; ++i) {
    a->sp_rows.push_back(a->sp[i].data());
    a->ap_rows.push_back(a->ap[i].data());
  }
  a->sp_const.assign(a->sp_rows.begin(), a->sp_rows.end());
  a->ap_const.assign(a->ap_rows.begin(), a->ap_rows.end());
}

void RunCheapTrick(const Signal &s, Analysis *a) {
  CheapTrickOption option;
  // The option is rebuilt from the signal's rate, so the rows must have been allocated for that
  // same rate to have the matching length.
  InitializeCheapTrickOption(s.fs, &option);
  CheapTrick(s.x.data(), static_cast<int>(s.x.size()), s.fs, a->t.data(), a->f0.data(),
             static_cast<int>(a->f0.size()), &option, a->sp_rows.data());
}

void RunD4C(const Signal &s, Analysis *a) {
  D4COption option;
  InitializeD4COption(&option);
  D4C(s.x.data(), static_cast<int>(s.x.size()), s.fs, a->t.data(), a->f0.data(),
      static_cast<int>(a->f0.size()), a->fft_size, &option, a->ap_rows.data());
}

void RunSynthesis(const Signal &s, const Analysis &a, std::vector<double> *y) {
  y->resize(s.x.size());
  // The 5.0 is the frame period in milliseconds and has to agree with the frame spacing EstimateF0
  // used.
  Synthesis(a.f0.data(), static_cast<int>(a.f0.size()), a.sp_const.data(), a.ap_const.data(),
            a.fft_size, 5.0, s.fs, static_cast<int>(s.x.size()), y->data());
}

const Analysis &AnalysisOf(int fs) {
  static std::map<int, Analysis> cache;
  auto it = cache.find(fs);
  if (it != cache.end()) return it->second;
  const Signal &s = Recording(fs);
  // The entry is filled in place, which keeps its row pointers aimed at its own buffers.
  Analysis &a = cache[fs];
  EstimateF0(s, &a);
  AllocateSpectra(&a, fs);
  RunCheapTrick(s, &a);
  RunD4C(s, &a);
  return a;
}

// Callers must return on false, before the timing loop and before dividing by the rate.
bool Ready(benchmark::State &state, const Signal &s) {
  if (s.x.empty()) state.SkipWithError("the bundled recording cannot be read");
  return !s.x.empty();
}

void BM_Harvest(benchmark::State &state) {
  const Signal &s = Recording(static_cast<int>(state.range(0)));
  if (!Ready(state, s)) return;
  Analysis a;
  for (auto _ : state) EstimateF0(s, &a);
  SetRealTimeFactor(state, s.seconds());
}

void BM_DioStoneMask(benchmark::State &state) {
  const Signal &s = Recording(static_cast<int>(state.range(0)));
  if (!Ready(state, s)) return;
  DioOption option;
  InitializeDioOption(&option);
  const int x_length = static_cast<int>(s.x.size());
  const int n = GetSamplesForDIO(s.fs, x_length, option.frame_period);
  // Allocated once outside the loop, so only the two estimators are timed. StoneMask reads Dio's
  // contour and writes to a separate buffer.
  std::vector<double> t(n), f0(n), refined(n);
  for (auto _ : state) {
    Dio(s.x.data(), x_length, s.fs, &option, t.data(), f0.data());
    StoneMask(s.x.data(), x_length, s.fs, t.data(), f0.data(), n, refined.data());
  }
  SetRealTimeFactor(state, s.seconds());
}

void BM_CheapTrick(benchmark::State &state) {
  const Signal &s = Recording(static_cast<int>(state.range(0)));
  if (!Ready(state, s)) return;
  Analysis a = AnalysisOf(s.fs);
  // Gives the copy its own rows; without this the loop would write into the cached analysis.
  AllocateSpectra(&a, s.fs);
  for (auto _ : state) RunCheapTrick(s, &a);
  SetRealTimeFactor(state, s.seconds());
}

void BM_D4C(benchmark::State &state) {
  const Signal &s = Recording(static_cast<int>(state.range(0)));
  if (!Ready(state, s)) return;
  Analysis a = AnalysisOf(s.fs);
  AllocateSpectra(&a, s.fs);
  for (auto _ : state) RunD4C(s, &a);
  SetRealTimeFactor(state, s.seconds());
}

void BM_Synthesis(benchmark::State &state) {
  const Signal &s = Recording(static_cast<int>(state.range(0)));
  if (!Ready(state, s)) return;
  // A reference suffices here because synthesis only reads the rows.
  const Analysis &a = AnalysisOf(s.fs);
  std::vector<double> y;
  for (auto _ : state) {
    RunSynthesis(s, a, &y);
    benchmark::DoNotOptimize(y.data());
  }
  SetRealTimeFactor(state, s.seconds());
}

// The spectral analysis and the synthesis, on a given F0 contour.
void BM_CheapTrickD4CSynthesis(benchmark::State &state) {
  const Signal &s = Recording(static_cast<int>(state.range(0)));
  if (!Ready(state, s)) return;
  Analysis a = AnalysisOf(s.fs);
  AllocateSpectra(&a, s.fs);
  std::vector<double> y;
  for (auto _ : state) {
    RunCheapTrick(s, &a);
    RunD4C(s, &a);
    RunSynthesis(s, a, &y);
    benchmark::DoNotOptimize(y.data());
  }
  SetRealTimeFactor(state, s.seconds());
}

// WAV file in, Harvest, CheapTrick, D4C, Synthesis, WAV file out.
void BM_WholeChain(benchmark::State &state) {
  const Signal &s = Recording(static_cast<int>(state.range(0)));
  if (!Ready(state, s)) return;
  const std::string in_path = "kalvo_chain_bench_in.wav", out_path = "kalvo_chain_bench_out.wav";
  // Written before timing starts, so the 48 kHz run reads a genuine 48 kHz file.
  wavwrite(s.x.data(), static_cast<int>(s.x.size()), s.fs, 16, in_path.c_str());
  std::vector<double> y;
  for (auto _ : state) {
    kalvo_bench::Audio read = kalvo_bench::ReadAudio(in_path);
    Signal in;
    in.x = std::move(read.x);
    in.fs = read.fs;
    // Built anew in each iteration, so buffer allocation counts towards the chain's time.
    Analysis a;
    EstimateF0(in, &a);
    AllocateSpectra(&a, in.fs);
    RunCheapTrick(in, &a);
    RunD4C(in, &a);
    RunSynthesis(in, a, &y);
    wavwrite(y.data(), static_cast<int>(y.size()), in.fs, 16, out_path.c_str());
  }
  std::remove(in_path.c_str());
  std::remove(out_path.c_str());
  SetRealTimeFactor(state, s.seconds());
}

// Arg supplies the sampling rate that the benchmarks read through state.range(0).
#define KALVO_CHAIN_BENCHMARK(name) \
  BENCHMARK(name)->Arg(16000)->Arg(48000)->Unit(benchmark::kMillisecond)
KALVO_CHAIN_BENCHMARK(BM_Harvest);
KALVO_CHAIN_BENCHMARK(BM_DioStoneMask);
KALVO_CHAIN_BENCHMARK(BM_CheapTrick);
KALVO_CHAIN_BENCHMARK(BM_D4C);
KALVO_CHAIN_BENCHMARK(BM_Synthesis);
KALVO_CHAIN_BENCHMARK(BM_CheapTrickD4CSynthesis);
KALVO_CHAIN_BENCHMARK(BM_WholeChain);

}  // namespace

BENCHMARK_MAIN();
