// Real forward and inverse transforms through the plan layer, against FFTW
// called directly (when it is installed) as the reference.
//
// Every benchmark reports ns per transform in its time column. After the run a
// summary table gives, per size, the plan layer's time divided by FFTW's
// (FFTW_ESTIMATE and FFTW_MEASURE plans).
#include <benchmark/benchmark.h>
#include <kalvo/fft.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#ifdef KALVO_BENCH_HAVE_FFTW
#include <fftw3.h>
#endif

namespace {

const int kMinSize = 64;
const int kMaxSize = 16384;

std::vector<double> RandomSignal(int n) {
  std::mt19937 generator(12345);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<double> x(n);
  for (double &v : x) v = uniform(generator);
  return x;
}

// A Hermitian spectrum: the forward transform of a random signal.
std::vector<double> RandomSpectrum(int n) {
  std::vector<double> x = RandomSignal(n);
  std::vector<double> spectrum(2 * (n / 2 + 1));
  for (int k = 0; k <= n / 2; ++k) {
    double re = 0.0, im = 0.0;
    for (int j = 0; j < n; ++j) {
      const double angle = -2.0 * 3.141592653589793 * (static_cast<long long>(j) * k % n) / n;
      re += x[j] * std::cos(angle);
      im += x[j] * std::sin(angle);
    }
    spectrum[2 * k] = re;
    spectrum[2 * k + 1] = im;
  }
  spectrum[1] = 0.0;
  spectrum[n + 1] = 0.0;
  return spectrum;
}

double Minimum(const std::vector<double> &values) {
  double best = values.empty() ? 0.0 : values[0];
  for (double v : values) best = v < best ? v : best;
  return best;
}

// Powers of two from kMinSize to kMaxSize; with --benchmark_repetitions the
// fastest repetition is reported as the "min" aggregate.
void Sizes(benchmark::internal::Benchmark *b) {
  b->RangeMultiplier(2)->Range(kMinSize, kMaxSize)->ComputeStatistics("min", Minimum);
}

void SetCounters(benchmark::State &state) {
  state.SetItemsProcessed(state.iterations());
  state.counters["N"] = static_cast<double>(state.range(0));
}

void BM_KalvoRealForward(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<double> x = RandomSignal(n);
  std::vector<fft_complex> y(n);
  fft_plan plan = fft_plan_dft_r2c_1d(n, x.data(), y.data(), FFT_ESTIMATE);
  for (auto _ : state) {
    fft_execute(plan);
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  fft_destroy_plan(plan);
  SetCounters(state);
}

void BM_KalvoRealInverse(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<double> s = RandomSpectrum(n);
  std::vector<fft_complex> x(n);
  for (int k = 0; k <= n / 2; ++k) {
    x[k][0] = s[2 * k];
    x[k][1] = s[2 * k + 1];
  }
  std::vector<double> y(n);
  fft_plan plan = fft_plan_dft_c2r_1d(n, x.data(), y.data(), FFT_ESTIMATE);
  for (auto _ : state) {
    fft_execute(plan);
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  fft_destroy_plan(plan);
  SetCounters(state);
}

BENCHMARK(BM_KalvoRealForward)->Apply(Sizes);
BENCHMARK(BM_KalvoRealInverse)->Apply(Sizes);

#ifdef KALVO_BENCH_HAVE_FFTW
// FFTW out of place on its own aligned arrays, as an application would use it;
// the c2r input is restored before each run because FFTW may overwrite it.
void FftwRealForward(benchmark::State &state, unsigned flags) {
  const int n = static_cast<int>(state.range(0));
  double *in = fftw_alloc_real(n);
  fftw_complex *out = fftw_alloc_complex(n / 2 + 1);
  fftw_plan plan = fftw_plan_dft_r2c_1d(n, in, out, flags);
  std::vector<double> x = RandomSignal(n);
  for (int i = 0; i < n; ++i) in[i] = x[i];
  for (auto _ : state) {
    fftw_execute(plan);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  fftw_destroy_plan(plan);
  fftw_free(out);
  fftw_free(in);
  SetCounters(state);
}

void FftwRealInverse(benchmark::State &state, unsigned flags) {
  const int n = static_cast<int>(state.range(0));
  fftw_complex *in = fftw_alloc_complex(n / 2 + 1);
  double *out = fftw_alloc_real(n);
  fftw_plan plan = fftw_plan_dft_c2r_1d(n, in, out, flags | FFTW_PRESERVE_INPUT);
  std::vector<double> s = RandomSpectrum(n);
  for (int k = 0; k <= n / 2; ++k) {
    in[k][0] = s[2 * k];
    in[k][1] = s[2 * k + 1];
  }
  for (auto _ : state) {
    fftw_execute(plan);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  fftw_destroy_plan(plan);
  fftw_free(out);
  fftw_free(in);
  SetCounters(state);
}

void BM_FftwEstimateRealForward(benchmark::State &state) { FftwRealForward(state, FFTW_ESTIMATE); }
void BM_FftwMeasureRealForward(benchmark::State &state) { FftwRealForward(state, FFTW_MEASURE); }
void BM_FftwEstimateRealInverse(benchmark::State &state) { FftwRealInverse(state, FFTW_ESTIMATE); }
void BM_FftwMeasureRealInverse(benchmark::State &state) { FftwRealInverse(state, FFTW_MEASURE); }

BENCHMARK(BM_FftwEstimateRealForward)->Apply(Sizes);
BENCHMARK(BM_FftwMeasureRealForward)->Apply(Sizes);
BENCHMARK(BM_FftwEstimateRealInverse)->Apply(Sizes);
BENCHMARK(BM_FftwMeasureRealInverse)->Apply(Sizes);
#endif

// Console output as usual, plus the ns per transform of every run kept by
// benchmark name for the summary: the fastest repetition, which is the least
// disturbed by other load on the machine (run with --benchmark_repetitions).
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "min") continue;
      const double ns = run.GetAdjustedRealTime();  // default time unit: ns
      auto it = times_.find(run.run_name.function_name + "/" + run.run_name.args);
      if (it == times_.end())
        times_[run.run_name.function_name + "/" + run.run_name.args] = ns;
      else if (ns < it->second)
        it->second = ns;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // ns per transform, or a negative value when the benchmark did not run.
  double Time(const std::string &name) const {
    auto it = times_.find(name);
    return it == times_.end() ? -1.0 : it->second;
  }

 private:
  std::map<std::string, double> times_;
};

void PrintSummary(const CollectingReporter &reporter) {
  const char *kinds[] = {"RealForward", "RealInverse"};
  std::printf(
      "\nns per transform (fastest repetition); ratio = plan layer / FFTW (below 1: plan layer "
      "faster)\n");
  std::printf("%-12s %6s %12s %12s %12s %10s %10s\n", "transform", "N", "kalvo", "fftw_est",
              "fftw_meas", "r_est", "r_meas");
  for (const char *kind : kinds) {
    for (int n = kMinSize; n <= kMaxSize; n *= 2) {
      const std::string arg = "/" + std::to_string(n);
      const double ours = reporter.Time(std::string("BM_Kalvo") + kind + arg);
      const double est = reporter.Time(std::string("BM_FftwEstimate") + kind + arg);
      const double meas = reporter.Time(std::string("BM_FftwMeasure") + kind + arg);
      if (ours < 0.0) continue;
      std::printf("%-12s %6d %12.1f", kind, n, ours);
      if (est > 0.0 && meas > 0.0)
        std::printf(" %12.1f %12.1f %10.2f %10.2f\n", est, meas, ours / est, ours / meas);
      else
        std::printf(" %12s %12s %10s %10s\n", "-", "-", "-", "-");
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintSummary(reporter);
  benchmark::Shutdown();
  return 0;
}
