// The builtin FFT engine's two builds (portable and AVX2) give identical
// results bit for bit, so that results never depend on the processor.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "internal/fft_engine.h"

namespace {

#if defined(KALVO_FFT_HAVE_AVX2_BUILD)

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
  if (!kalvo_internal::FftAvx2Available()) GTEST_SKIP() << "processor without AVX2";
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
