// An allocation that fails on one of the pool's helper threads, in the
// middle of CheapTrick, D4C or Synthesis: the standard allocation failure
// reaches the caller, nothing is left behind (the sanitizer build checks for
// leaks), nothing hangs, and the next call gives the usual result.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "alloc/allocation_hook.h"
#include "cheaptrick.h"
#include "d4c.h"
#include "matlabfunctions.h"
#include "support/matrix.h"
#include "synthesis.h"
#include "threads.h"

namespace {

using kalvo_test::RowMatrix;

const double kPi = 3.141592653589793;

TEST(WorkerAllocationConcurrency, AFailedAllocationInAHelperReachesTheCaller) {
  KalvoSetNumberOfThreads(4);
  const int fs = 16000, frames = 200, length = fs;
  std::vector<double> x(length), times(frames), f0(frames);
  for (int i = 0; i < length; ++i)
    x[i] = 0.3 * std::sin(2.0 * kPi * 140.0 * i / fs) + 0.1 * std::sin(2.0 * kPi * 420.0 * i / fs);
  for (int i = 0; i < frames; ++i) {
    times[i] = i * 0.005;
    f0[i] = i % 30 < 5 ? 0.0 : 140.0;
  }
  CheapTrickOption option;
  InitializeCheapTrickOption(fs, &option);
  D4COption d4c_option;
  InitializeD4COption(&d4c_option);
  const int bins = option.fft_size / 2 + 1;
  RowMatrix envelope(frames, bins), aperiodicity(frames, bins);
  std::vector<double> y(length);

  struct Call {
    const char *name;
    std::function<void()> run;
    std::function<std::vector<double>()> result;
  };
  const Call calls[] = {
      {"CheapTrick",
       [&] {
         CheapTrick(x.data(), length, fs, times.data(), f0.data(), frames, &option, envelope.out());
       },
       [&] { return envelope[frames / 2]; }},
      {"D4C",
       [&] {
         D4C(x.data(), length, fs, times.data(), f0.data(), frames, option.fft_size, &d4c_option,
             aperiodicity.out());
       },
       [&] { return aperiodicity[frames / 2]; }},
      {"Synthesis",
       [&] {
         Synthesis(f0.data(), frames, envelope.in(), aperiodicity.in(), option.fft_size, 5.0, fs,
                   length, y.data());
       },
       [&] { return y; }},
  };
  for (const Call &call : calls) {
    call.run();
    const std::vector<double> expected = call.result();
    const double next = randn();
    // The n-th allocation on a helper fails, for n = 1 .. 24: in the
    // scratch of the first frames, inside the transforms' records, in the
    // noise buffers. The helpers may finish before the caller hands them
    // anything; each n is tried until one of them has allocated.
    int failures = 0;
    for (int n = 1; n <= 24; ++n) {
      kalvo_test::FailedRun run;
      for (int attempt = 0; attempt < 20 && run.injected == 0; ++attempt) {
        run = kalvo_test::RunWithHelperAllocationFailing(n, call.run);
        EXPECT_EQ(run.threw, run.injected > 0) << call.name << ", allocation " << n;
      }
      failures += run.injected;
    }
    EXPECT_GT(failures, 12) << call.name << ": too few helper allocations failed";
    call.run();
    EXPECT_EQ(call.result(), expected) << call.name;
    EXPECT_EQ(randn(), next) << call.name;
  }
  KalvoSetNumberOfThreads(0);
}

}  // namespace
