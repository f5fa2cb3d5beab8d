// Speed of the spectral envelope and aperiodicity estimators on one second of
// a speech-like signal: 300 ms voiced stretches (F0 gliding around 120 Hz,
// harmonics shaped by three formants) alternating with 100 ms of noise, on
// the 5 ms frame grid with the F0 contour the signal was made from. The
// counter "real_time_factor" is the processing time per second of input.
#include <benchmark/benchmark.h>
#include <kalvo/cheaptrick.h>
#include <kalvo/d4c.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

// Phase steps, the F0 glide and its turn rate all use this one constant.
const double kPi = 3.141592653589793;
const double kFramePeriod = 5.0;  // ms
// The sample count, the frame count and the real-time factor all derive from this, so changing it
// keeps the three consistent.
const double kSeconds = 1.0;

struct Input {
  int fs = 0;
  std::vector<double> x, times, f0;
};

bool IsVoiced(double t) { return std::fmod(t, 0.4) < 0.3; }

// Zero marks an unvoiced instant. SpeechLike calls this for samples and frames alike, so the
// contour given to the estimators is the one the signal was built with.
double F0At(double t) { return IsVoiced(t) ? 120.0 + 20.0 * std::sin(2.0 * kPi * 3.0 * t) : 0.0; }

// Sums three resonance curves of 120 Hz half-width over a small floor, then tilts the result down
// with frequency. At 500 Hz the sum is about 1.028 and the tilt exp(-1/6), giving about 0.87.
double FormantWeight(double f) {
  const double formants[] = {500.0, 1500.0, 2500.0};
  double a = 0.01;
  for (double formant : formants) {
    const double d = (f - formant) / 120.0;
    a += 1.0 / (1.0 + d * d);
  }
  return a * std::exp(-f / 3000.0);
}

Input SpeechLike(int fs) {
  Input in;
  in.fs = fs;
  const int length = static_cast<int>(kSeconds * fs);
  in.x.assign(length, 0.0);
  uint32_t state = 12345u;
  double phase = 0.0;
  for (int n = 0; n < length; ++n) {
    const double t = static_cast<double>(n) / fs;
    // Unsigned wraparound supplies the modulo 2^32. The fixed seed makes the signal the same on
    // every run, and stepping in both branches keeps the noise independent of voicing.
    state = state * 1664525u + 1013904223u;
    // The shift leaves 24 bits, so dividing by 2^24 and subtracting 0.5 gives a value in [-0.5,
    // 0.5).
    const double noise = (state >> 8) / 16777216.0 - 0.5;
    const double f0 = F0At(t);
    if (f0 > 0.0) {
      double v = 0.0;
      // Harmonics stop below fs / 2 to avoid aliasing: at 16 kHz and 120 Hz the last one is h =
      // 66, at 7920 Hz.
      for (int h = 1; h * f0 < fs / 2.0; ++h) v += FormantWeight(h * f0) * std::sin(h * phase);
      in.x[n] = 0.05 * v + 0.001 * noise;
      // Accumulating the phase keeps the waveform continuous while F0 glides; computing it as F0
      // times t would make it jump.
      phase += 2.0 * kPi * f0 / fs;
    } else {
      in.x[n] = 0.05 * noise;
    }
  }
  // The extra frame puts one at both ends: 201 frames, from 0 to 1.0 s.
  const int frames = static_cast<int>(1000.0 * kSeconds / kFramePeriod) + 1;
  for (int i = 0; i < frames; ++i) {
    const double t = i * kFramePeriod / 1000.0;
    in.times.push_back(t);
    in.f0.push_back(F0At(t));
  }
  return in;
}

// The first call builds both inputs, whichever rate is asked for. Callers fetch theirs before
// starting the clock, so this cost stays out of the timing.
const Input &InputAt(int fs) {
  static const Input at16k = SpeechLike(16000);
  static const Input at48k = SpeechLike(48000);
  return fs == 16000 ? at16k : at48k;
}

struct Rows {
  // The loop must take each row by reference, since pointers into copies would dangle. Resizing a
  // row later would invalidate its pointer too.
  explicit Rows(int frames, int columns) : data(frames, std::vector<double>(columns)) {
    for (std::vector<double> &row : data) pointers.push_back(row.data());
  }
  std::vector<std::vector<double>> data;
  std::vector<double *> pointers;
};

// Wall-clock time of the timing loop per call, divided by the input duration.
void SetRealTimeFactor(benchmark::State &state, std::chrono::steady_clock::time_point start) {
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // For example, 100 iterations in 0.5 s on one second of input give 0.005.
  state.counters["real_time_factor"] = elapsed / static_cast<double>(state.iterations()) / kSeconds;
}

// range(0): sampling rate in Hz.
void BM_CheapTrick(benchmark::State &state) {
  const Input &in = InputAt(static_cast<int>(state.range(0)));
  CheapTrickOption option;
  // This sets the fft_size that fixes the row width, so it has to run before the rows are
  // allocated.
  InitializeCheapTrickOption(in.fs, &option);
  const int frames = static_cast<int>(in.f0.size());
  Rows spectrogram(frames, option.fft_size / 2 + 1);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    CheapTrick(in.x.data(), static_cast<int>(in.x.size()), in.fs, in.times.data(), in.f0.data(),
               frames, &option, spectrogram.pointers.data());
    benchmark::DoNotOptimize(spectrogram.data[frames / 2].data());
  }
  SetRealTimeFactor(state, start);
}
// A further rate needs its own case in InputAt, which returns the 48 kHz input for anything but
// 16000.
BENCHMARK(BM_CheapTrick)->Arg(16000)->Arg(48000)->ArgName("fs")->Unit(benchmark::kMillisecond);

void BM_D4C(benchmark::State &state) {
  const Input &in = InputAt(static_cast<int>(state.range(0)));
  CheapTrickOption cheaptrick;
  InitializeCheapTrickOption(in.fs, &cheaptrick);
  D4COption option;
  InitializeD4COption(&option);
  const int frames = static_cast<int>(in.f0.size());
  // The rows take their width from the CheapTrick option, and D4C below is passed the same
  // fft_size; the two must agree.
  Rows aperiodicity(frames, cheaptrick.fft_size / 2 + 1);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    D4C(in.x.data(), static_cast<int>(in.x.size()), in.fs, in.times.data(), in.f0.data(), frames,
        cheaptrick.fft_size, &option, aperiodicity.pointers.data());
    benchmark::DoNotOptimize(aperiodicity.data[frames / 2].data());
  }
  SetRealTimeFactor(state, start);
}
BENCHMARK(BM_D4C)->Arg(16000)->Arg(48000)->ArgName("fs")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
