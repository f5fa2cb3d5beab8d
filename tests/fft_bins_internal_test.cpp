// Selected bins of the real forward transform equal the full transform's
// values bit for bit, in both builds of the builtin engine and through a
// plan, and leave every other output entry untouched.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "internal/fft_bins.h"

namespace {

using kalvo_internal::ExecuteRealForwardBins;

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

// Bins of every kind: both ends, the middle, each side of the middle,
// repeats, and some at random.
std::vector<int> SomeBins(int n, std::mt19937 &generator) {
  const int half = n / 2;
  std::vector<int> bins = {0, half, half / 2, 1, half - 1, half / 2 - 1, half / 2 + 1, 1, half};
  std::uniform_int_distribution<int> any(0, half);
  for (int k = 0; k < 6; ++k) bins.push_back(any(generator));
  for (int &b : bins) b = b < 0 ? 0 : (b > half ? half : b);
  return bins;
}

// Inputs: full random data, and data that is zero from some point on (as
// the windowed frames of the F0 refinement are).
std::vector<double> SomeInput(int n, bool zero_tail, std::mt19937 &generator) {
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<double> x(n, 0.0);
  const int nonzero = zero_tail ? n / 3 + 1 : n;
  for (int i = 0; i < nonzero && i < n; ++i) x[i] = uniform(generator);
  return x;
}

typedef void (*BinsFunction)(int, const double *, const int *, int, double *, const double *,
                             double *);

void ExpectBinsOfEveryLength(BinsFunction bins_function, const char *name) {
  using namespace kalvo_internal;
  std::mt19937 generator(20240611);
  for (int n = 2; n <= 16384; n *= 2) {
    std::vector<double> table(RealTableSize(n)), work(RealWorkSize(n));
    BuildRealTable(n, table.data());
    for (bool zero_tail : {false, true}) {
      const std::vector<double> x = SomeInput(n, zero_tail, generator);
      std::vector<double> full(n + 2);
      RealForwardTransform(n, x.data(), full.data(), table.data(), work.data());
      const std::vector<int> bins = SomeBins(n, generator);
      const double sentinel = -12345.0;
      std::vector<double> got(n + 2, sentinel);
      bins_function(n, x.data(), bins.data(), static_cast<int>(bins.size()), got.data(),
                    table.data(), work.data());
      std::vector<bool> asked(n / 2 + 1, false);
      for (int b : bins) asked[b] = true;
      for (int b = 0; b <= n / 2; ++b) {
        if (!asked[b]) continue;
        ASSERT_TRUE(SameBits(got[2 * b], full[2 * b]) && SameBits(got[2 * b + 1], full[2 * b + 1]))
            << name << " N = " << n << " bin " << b << (zero_tail ? " zero tail" : "");
      }
      // Beyond the length 2 only the bins asked for are written.
      if (n > 2) {
        for (int b = 0; b <= n / 2; ++b) {
          if (asked[b]) continue;
          ASSERT_TRUE(got[2 * b] == sentinel && got[2 * b + 1] == sentinel)
              << name << " N = " << n << " wrote bin " << b;
        }
      }
    }
  }
}

TEST(FftBins, EqualTheFullTransformBitForBit) {
  ExpectBinsOfEveryLength(kalvo_internal::RealForwardTransformBins, "dispatched");
  ExpectBinsOfEveryLength(kalvo_internal::fft_portable::RealForwardTransformBins, "portable");
#if defined(KALVO_HAVE_AVX2_BUILD)
  if (kalvo_internal::CpuHasAvx2())
    ExpectBinsOfEveryLength(kalvo_internal::fft_avx2::RealForwardTransformBins, "avx2");
#endif
}

// Through a plan: the bins equal fft_execute's (with FFTW the whole
// transform runs, so every bin does).
TEST(FftBins, PlanBinsEqualTheExecutedPlan) {
  std::mt19937 generator(7);
  for (int n : {64, 512, 1024}) {
    std::vector<double> x = SomeInput(n, true, generator);
    std::vector<fft_complex> full(n / 2 + 1), got(n / 2 + 1);
    fft_plan plan = fft_plan_dft_r2c_1d(n, x.data(), full.data(), FFT_ESTIMATE);
    fft_execute(plan);
    fft_destroy_plan(plan);
    const std::vector<int> bins = SomeBins(n, generator);
    plan = fft_plan_dft_r2c_1d(n, x.data(), got.data(), FFT_ESTIMATE);
    ExecuteRealForwardBins(plan, bins.data(), static_cast<int>(bins.size()));
    fft_destroy_plan(plan);
    for (int b : bins)
      ASSERT_TRUE(SameBits(got[b][0], full[b][0]) && SameBits(got[b][1], full[b][1]))
          << "N = " << n << " bin " << b;
  }
}

}  // namespace
