// Offline synthesis speed on speech-like parameters: 300 ms voiced stretches
// (F0 around 120 Hz) alternating with 100 ms unvoiced ones, a formant-shaped
// envelope and an aperiodicity rising with frequency. The counter
// "real_time_factor" is the processing time per second of output.
#include <benchmark/benchmark.h>
#include <kalvo/synthesis.h>

#include <cmath>
#include <vector>

namespace {

// The row pointers refer to the heap buffers of the nested vectors. Moving the struct keeps them
// valid, but a copy's pointers would still refer to the original's rows.
struct Parameters {
  int fs, fft_size, f0_length, y_length;
  double frame_period = 5.0;
  std::vector<double> f0;
  std::vector<std::vector<double>> spectrogram, aperiodicity;
  std::vector<const double *> spectrogram_rows, aperiodicity_rows;
};

Parameters SpeechLikeParameters(int fs, double seconds) {
  Parameters p;
  p.fs = fs;
  p.fft_size = fs <= 24000 ? 1024 : 2048;  // the envelope analysis' choice for a 71 Hz floor
  p.y_length = static_cast<int>(seconds * fs);
  // Two seconds at 5 ms give 401 frames, the last one at the very end of the output.
  p.f0_length = static_cast<int>(1000.0 * seconds / p.frame_period) + 1;
  const int bins = p.fft_size / 2 + 1;
  const double formants[3] = {500.0, 1500.0, 2500.0};
  for (int i = 0; i < p.f0_length; ++i) {
    const double t = i * p.frame_period / 1000.0;
    const bool voiced = std::fmod(t, 0.4) < 0.3;
    p.f0.push_back(voiced ? 120.0 + 20.0 * std::sin(2.0 * M_PI * 3.0 * t) : 0.0);
    std::vector<double> envelope(bins), ratio(bins);
    for (int b = 0; b < bins; ++b) {
      // Converts a bin to Hz: at 16 kHz with 1024 points, bin 32 is 500 Hz.
      const double f = static_cast<double>(b) * fs / p.fft_size;
      double e = 1e-6;
      for (double formant : formants) e += 1e-2 / (1.0 + std::pow((f - formant) / 100.0, 2));
      envelope[b] = e * std::exp(-f / 4000.0);
      // The voiced ratio climbs linearly from 0.001 at 0 Hz, passes 0.501 at fs / 4 and is capped
      // at 0.999 just below fs / 2. Unvoiced frames are almost wholly aperiodic in every bin.
      ratio[b] = voiced ? std::fmin(0.999, 0.001 + f / (fs / 2.0)) : 0.999999999999;
    }
    p.spectrogram.push_back(envelope);
    p.aperiodicity.push_back(ratio);
  }
  // The pointers must refer to the rows stored in p, not to the loop's local vectors, which are
  // gone by now.
  for (int i = 0; i < p.f0_length; ++i) {
    p.spectrogram_rows.push_back(p.spectrogram[i].data());
    p.aperiodicity_rows.push_back(p.aperiodicity[i].data());
  }
  return p;
}

void BM_Synthesis(benchmark::State &state) {
  const int fs = static_cast<int>(state.range(0));
  const double seconds = 2.0;
  // Built outside the timed loop, so only Synthesis is measured.
  const Parameters p = SpeechLikeParameters(fs, seconds);
  std::vector<double> y(p.y_length);
  for (auto _ : state) {
    Synthesis(p.f0.data(), p.f0_length, p.spectrogram_rows.data(), p.aperiodicity_rows.data(),
              p.fft_size, p.frame_period, p.fs, p.y_length, y.data());
    benchmark::DoNotOptimize(y.data());
    // Makes the compiler treat the samples written to y as observed, so the stores cannot be
    // dropped.
    benchmark::ClobberMemory();
  }
  // The flags multiply the seconds by the iteration count, divide by the measured time and invert
  // the result: 10 iterations in 0.4 s give 20 / 0.4 = 50, reported as 0.02.
  state.counters["real_time_factor"] = benchmark::Counter(
      seconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Synthesis)->Arg(16000)->Arg(48000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
