// The builtin FFT engine's two builds (portable and AVX2) give identical
// results bit for bit, so that results never depend on the processor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "fft.h"
#include "internal/fft_engine.h"
#include "internal/fft_plans.h"

namespace {

const double kPi = 3.141592653589793238462643383279502884;

// The engine's tables hold cos and -sin of (2 pi * k p) / l for every stage
// of sub-length l > 8 (six arrays of l/4: k = 1, 2, 3 in turn), and the real
// tables cos and sin of (pi * k) / (n/2) behind them. The builders copy
// repeated values instead of evaluating them again; the entries must equal
// this direct evaluation bit for bit, so that the transforms' results do not
// depend on how the tables were built.
TEST(FftEngineTables, EqualTheDirectEvaluationBitForBit) {
  using namespace kalvo_internal;
  for (int n = 2; n <= (1 << 18); n *= 2) {
    SCOPED_TRACE(::testing::Message() << "N = " << n);
    std::vector<double> expected;
    for (int l = n; l > 8; l /= 4) {
      const int l4 = l / 4;
      for (int k = 1; k <= 3; ++k) {
        for (int p = 0; p < l4; ++p)
          expected.push_back(std::cos(2.0 * kPi * static_cast<double>(k * p) / l));
        for (int p = 0; p < l4; ++p)
          expected.push_back(-std::sin(2.0 * kPi * static_cast<double>(k * p) / l));
      }
    }
    ASSERT_EQ(expected.size(), ComplexTableSize(n));
    std::vector<double> table(ComplexTableSize(n) + 1);
    BuildComplexTable(n, table.data());
    EXPECT_TRUE(expected.empty() ||
                std::memcmp(table.data(), expected.data(), sizeof(double) * expected.size()) == 0)
        << "complex table";

    // Real transform of length n: the complex table of n / 2, then the split
    // step's cosines and sines.
    if (n < 4) continue;
    const int m = n / 2;
    std::vector<double> real_expected;
    for (int l = m; l > 8; l /= 4) {
      const int l4 = l / 4;
      for (int k = 1; k <= 3; ++k) {
        for (int p = 0; p < l4; ++p)
          real_expected.push_back(std::cos(2.0 * kPi * static_cast<double>(k * p) / l));
        for (int p = 0; p < l4; ++p)
          real_expected.push_back(-std::sin(2.0 * kPi * static_cast<double>(k * p) / l));
      }
    }
    for (int k = 0; k <= n / 4; ++k)
      real_expected.push_back(std::cos(kPi * static_cast<double>(k) / m));
    for (int k = 0; k <= n / 4; ++k)
      real_expected.push_back(std::sin(kPi * static_cast<double>(k) / m));
    ASSERT_EQ(real_expected.size(), RealTableSize(n));
    std::vector<double> real_table(RealTableSize(n));
    BuildRealTable(n, real_table.data());
    EXPECT_EQ(
        std::memcmp(real_table.data(), real_expected.data(), sizeof(double) * real_expected.size()),
        0)
        << "real table";
  }
}

// Lengths n and prefixes (non-zero leading samples) that reach every path of
// the transform of a prefix: an empty or tiny prefix, one that stays within a
// quarter of the pairs through several stages, and ones that fill a quarter,
// a half, three quarters or all of them, each with odd and even lengths.
struct PrefixCase {
  int n;
  int length;
};

std::vector<PrefixCase> PrefixCases() {
  std::vector<PrefixCase> cases;
  for (int n : {4, 16, 32, 64, 128, 1024, 4096, 131072}) {
    const int candidates[] = {0,         1,
                              2,         3,
                              6,         n / 8 - 1,
                              n / 8,     n / 8 + 1,
                              n / 8 + 2, n / 4 + 1,
                              3 * n / 8, 3 * n / 8 + 3,
                              n / 2 + 2, 5 * n / 8 + 1,
                              3 * n / 4, 7 * n / 8 - 1,
                              n - 2,     n - 1,
                              n};
    for (int length : candidates)
      if (length >= 0 && length <= n) cases.push_back({n, length});
  }
  // The lengths of the estimators at 16 kHz: a channel window and a signal.
  cases.push_back({131072, 320});
  cases.push_back({131072, 66001});
  return cases;
}

// The transform of a prefix equals the full transform of the zero-padded
// input value for value (== treats the two zeros as equal) and never reads
// past the prefix: the samples there are NaN.
TEST(FftEnginePrefix, EqualsTheTransformOfTheZeroPaddedInput) {
  using namespace kalvo_internal;
  const uint32_t seed = 20250608;
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  int last_n = 0;
  std::vector<double> table, work;
  for (const PrefixCase &c : PrefixCases()) {
    SCOPED_TRACE(::testing::Message()
                 << "N = " << c.n << ", prefix " << c.length << " (seed " << seed << ")");
    if (c.n != last_n) {
      table.assign(RealTableSize(c.n), 0.0);
      work.assign(RealWorkSize(c.n), 0.0);
      BuildRealTable(c.n, table.data());
      last_n = c.n;
    }
    std::vector<double> padded(c.n, 0.0), poisoned(c.n, nan);
    for (int j = 0; j < c.length; ++j) padded[j] = poisoned[j] = uniform(generator);
    // An odd prefix is read up to the next even count, which is zero.
    if (c.length % 2 == 1) poisoned[c.length] = 0.0;
    std::vector<double> expected(c.n + 2), actual(c.n + 2, nan);
    RealForwardTransform(c.n, padded.data(), expected.data(), table.data(), work.data());
    // Nor does it read scratch that it has not written.
    std::fill(work.begin(), work.end(), nan);
    RealForwardTransform(c.n, poisoned.data(), actual.data(), table.data(), work.data(), c.length);
    int mismatches = 0;
    for (int k = 0; k < c.n + 2; ++k) mismatches += !(actual[k] == expected[k]);
    EXPECT_EQ(mismatches, 0);
#if defined(KALVO_HAVE_AVX2_BUILD)
    if (CpuHasAvx2()) {
      std::vector<double> portable(c.n + 2, nan), avx2(c.n + 2, nan);
      fft_portable::RealForwardTransform(c.n, poisoned.data(), portable.data(), table.data(),
                                         work.data(), c.length);
      fft_avx2::RealForwardTransform(c.n, poisoned.data(), avx2.data(), table.data(), work.data(),
                                     c.length);
      EXPECT_EQ(std::memcmp(portable.data(), avx2.data(), sizeof(double) * (c.n + 2)), 0)
          << "portable and AVX2 builds";
    }
#endif
  }
}

// The transforms fused with a product by a spectrum A equal the separate
// steps: the full transform of the zero-padded prefix, the products
// (Ar Xr - Ai Xi, Ar Xi + Ai Xr) and, for the filter, the inverse transform.
// Values are compared with == (the two zeros are equal); past the prefix the
// input and the scratch hold NaN, and the filter's output may be its input.
TEST(FftEnginePrefix, FusedProductsEqualTheSeparateSteps) {
  using namespace kalvo_internal;
  const uint32_t seed = 20250610;
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  int last_n = 0;
  std::vector<double> table, work;
  for (const PrefixCase &c : PrefixCases()) {
    SCOPED_TRACE(::testing::Message()
                 << "N = " << c.n << ", prefix " << c.length << " (seed " << seed << ")");
    if (c.n != last_n) {
      table.assign(RealTableSize(c.n), 0.0);
      work.assign(RealWorkSize(c.n), 0.0);
      BuildRealTable(c.n, table.data());
      last_n = c.n;
    }
    std::vector<double> padded(c.n, 0.0), poisoned(c.n, nan);
    for (int j = 0; j < c.length; ++j) padded[j] = poisoned[j] = uniform(generator);
    if (c.length % 2 == 1) poisoned[c.length] = 0.0;
    std::vector<double> a(c.n + 2);
    for (double &v : a) v = uniform(generator);
    a[1] = a[c.n + 1] = 0.0;  // a spectrum of a real signal

    std::vector<double> x(c.n + 2), product(c.n + 2), filtered(c.n);
    RealForwardTransform(c.n, padded.data(), x.data(), table.data(), work.data());
    for (int k = 0; k <= c.n / 2; ++k) {
      product[2 * k] = a[2 * k] * x[2 * k] - a[2 * k + 1] * x[2 * k + 1];
      product[2 * k + 1] = a[2 * k] * x[2 * k + 1] + a[2 * k + 1] * x[2 * k];
    }
    RealInverseTransform(c.n, product.data(), filtered.data(), table.data(), work.data());

    std::vector<double> times = a;
    std::fill(work.begin(), work.end(), nan);
    RealForwardTransformTimes(c.n, poisoned.data(), c.length, times.data(), table.data(),
                              work.data());
    int mismatches = 0;
    for (int k = 0; k < c.n + 2; ++k) mismatches += !(times[k] == product[k]);
    EXPECT_EQ(mismatches, 0) << "forward times A";

    std::vector<double> in_place = poisoned;
    std::fill(work.begin(), work.end(), nan);
    RealFilterTransform(c.n, in_place.data(), c.length, a.data(), in_place.data(), table.data(),
                        work.data());
    mismatches = 0;
    for (int j = 0; j < c.n; ++j) mismatches += !(in_place[j] == filtered[j]);
    EXPECT_EQ(mismatches, 0) << "filter";
#if defined(KALVO_HAVE_AVX2_BUILD)
    if (CpuHasAvx2()) {
      std::vector<double> portable(c.n, nan), avx2(c.n, nan);
      fft_portable::RealFilterTransform(c.n, poisoned.data(), c.length, a.data(), portable.data(),
                                        table.data(), work.data());
      fft_avx2::RealFilterTransform(c.n, poisoned.data(), c.length, a.data(), avx2.data(),
                                    table.data(), work.data());
      EXPECT_EQ(std::memcmp(portable.data(), avx2.data(), sizeof(double) * c.n), 0)
          << "filter, portable and AVX2 builds";
      std::vector<double> portable_times = a, avx2_times = a;
      fft_portable::RealForwardTransformTimes(c.n, poisoned.data(), c.length, portable_times.data(),
                                              table.data(), work.data());
      fft_avx2::RealForwardTransformTimes(c.n, poisoned.data(), c.length, avx2_times.data(),
                                          table.data(), work.data());
      EXPECT_EQ(std::memcmp(portable_times.data(), avx2_times.data(), sizeof(double) * (c.n + 2)),
                0)
          << "forward times A, portable and AVX2 builds";
    }
#endif
  }
}

// The plan-layer helpers: a companion inverse plan computes what a plan of
// its own computes, and the transform of a prefix through a plan equals
// fft_execute on the zero-padded buffer, with either engine.
TEST(FftPlanHelpers, CompanionInverseAndPrefixTransform) {
  const uint32_t seed = 20250609;
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int n : {2, 8, 64, 2048, 131072}) {
    SCOPED_TRACE(::testing::Message() << "N = " << n << " (seed " << seed << ")");
    std::vector<double> buffer(n), companion_out(n), own_out(n);
    std::vector<fft_complex> spectrum(n / 2 + 1), padded_spectrum(n / 2 + 1);
    fft_plan forward = fft_plan_dft_r2c_1d(n, buffer.data(), spectrum.data(), FFT_ESTIMATE);
    fft_plan companion =
        kalvo_internal::CompanionInversePlan(forward, spectrum.data(), companion_out.data());
    fft_plan own = fft_plan_dft_c2r_1d(n, spectrum.data(), own_out.data(), FFT_ESTIMATE);

    for (int length : {0, 1, n / 8, n / 2 + 1, n}) {
      if (length > n) continue;
      std::fill(buffer.begin(), buffer.end(), 0.0);
      for (int j = 0; j < length; ++j) buffer[j] = uniform(generator);
      fft_execute(forward);
      std::memcpy(padded_spectrum.data(), spectrum.data(), sizeof(fft_complex) * (n / 2 + 1));
      for (int j = length + length % 2; j < n; ++j) buffer[j] = nan;
      kalvo_internal::ExecuteRealForwardOfPrefix(forward, length);
      int mismatches = 0;
      for (int k = 0; k <= n / 2; ++k)
        mismatches +=
            !(spectrum[k][0] == padded_spectrum[k][0]) + !(spectrum[k][1] == padded_spectrum[k][1]);
      EXPECT_EQ(mismatches, 0) << "prefix " << length;
    }

    for (int k = 0; k <= n / 2; ++k) {
      spectrum[k][0] = uniform(generator);
      spectrum[k][1] = uniform(generator);
    }
    fft_execute(companion);
    fft_execute(own);
    EXPECT_EQ(std::memcmp(companion_out.data(), own_out.data(), sizeof(double) * n), 0);

    // The products through the plans against the separate executions, on
    // the buffer's whole length.
    const std::size_t bins = sizeof(fft_complex) * (n / 2 + 1);
    std::vector<fft_complex> a(n / 2 + 1), expected_times(n / 2 + 1), times(n / 2 + 1);
    std::memcpy(a.data(), spectrum.data(), bins);
    for (int j = 0; j < n; ++j) buffer[j] = uniform(generator);
    fft_execute(forward);
    for (int k = 0; k <= n / 2; ++k) {
      const double re = a[k][0] * spectrum[k][0] - a[k][1] * spectrum[k][1];
      const double im = a[k][0] * spectrum[k][1] + a[k][1] * spectrum[k][0];
      spectrum[k][0] = re;
      spectrum[k][1] = im;
    }
    std::memcpy(expected_times.data(), spectrum.data(), bins);
    fft_execute(own);
    std::memcpy(times.data(), a.data(), bins);
    kalvo_internal::ExecuteRealForwardTimes(forward, n, times.data());
    EXPECT_EQ(std::memcmp(times.data(), expected_times.data(), bins), 0) << "forward times A";
    kalvo_internal::ExecuteFilter(forward, companion, n, a.data());
    EXPECT_EQ(std::memcmp(companion_out.data(), own_out.data(), sizeof(double) * n), 0) << "filter";
    fft_destroy_plan(own);
    kalvo_internal::ReleaseCompanionPlan(companion);
    fft_destroy_plan(forward);
  }
}

#if defined(KALVO_HAVE_AVX2_BUILD)

std::vector<double> RandomValues(std::mt19937 &generator, int count) {
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<double> x(count);
  for (double &v : x) v = uniform(generator);
  return x;
}

bool BitwiseEqual(const std::vector<double> &a, const std::vector<double> &b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(double) * a.size()) == 0;
}

TEST(FftEngineBuilds, PortableAndAvx2AgreeBitForBit) {
  if (!kalvo_internal::CpuHasAvx2()) GTEST_SKIP() << "processor without AVX2";
  using namespace kalvo_internal;
  std::mt19937 generator(20240611);
  for (int n = 2; n <= 16384; n *= 2) {
    SCOPED_TRACE(::testing::Message() << "N = " << n);
    {
      std::vector<double> table(RealTableSize(n)), work(RealWorkSize(n));
      BuildRealTable(n, table.data());
      const std::vector<double> x = RandomValues(generator, n);
      std::vector<double> a(n + 2), b(n + 2);
      fft_portable::RealForwardTransform(n, x.data(), a.data(), table.data(), work.data());
      fft_avx2::RealForwardTransform(n, x.data(), b.data(), table.data(), work.data());
      EXPECT_TRUE(BitwiseEqual(a, b)) << "real forward";

      const std::vector<double> spectrum = RandomValues(generator, n + 2);
      std::vector<double> ya(n), yb(n);
      fft_portable::RealInverseTransform(n, spectrum.data(), ya.data(), table.data(), work.data());
      fft_avx2::RealInverseTransform(n, spectrum.data(), yb.data(), table.data(), work.data());
      EXPECT_TRUE(BitwiseEqual(ya, yb)) << "real inverse";
    }
    {
      std::vector<double> table(ComplexTableSize(n) + 1), work(ComplexWorkSize(n));
      BuildComplexTable(n, table.data());
      const std::vector<double> x = RandomValues(generator, 2 * n);
      for (bool negative : {true, false}) {
        std::vector<double> a(2 * n), b(2 * n);
        fft_portable::ConjugateComplexTransform(n, negative, x.data(), a.data(), table.data(),
                                                work.data());
        fft_avx2::ConjugateComplexTransform(n, negative, x.data(), b.data(), table.data(),
                                            work.data());
        EXPECT_TRUE(BitwiseEqual(a, b)) << "complex, negative exponent " << negative;
      }
    }
  }
}

#endif

}  // namespace
