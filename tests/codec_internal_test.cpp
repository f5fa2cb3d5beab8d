// The cosine transforms of the envelope coder, computed through transforms of
// half the FFT length, against the direct sums.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "codec.cpp"

namespace {

uint32_t Seed() {
  const char *text = std::getenv("KALVO_TEST_SEED");
  return text != nullptr && *text != '\0' ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10))
                                          : 20240611u;
}

// cos(pi j / (2M)) for j = 0 .. 4M - 1, so that the direct sums below reduce
// their arguments exactly in integers.
std::vector<long double> CosineTable(int m) {
  std::vector<long double> table(4 * m);
  const long double pi = 3.141592653589793238462643383279502884L;
  for (int j = 0; j < 4 * m; ++j) table[j] = std::cos(pi * j / (2.0L * m));
  return table;
}

// c_k = sqrt(2) / M * lambda_k * sum_n s_n cos(pi k (2n + 1) / (2M)),
// lambda_0 = 1 / sqrt(2), lambda_k = 1 otherwise.
std::vector<double> SlowDct(const std::vector<double> &s, int count) {
  const int m = static_cast<int>(s.size());
  const std::vector<long double> table = CosineTable(m);
  std::vector<double> c(count);
  for (int k = 0; k < count; ++k) {
    long double sum = 0.0L;
    for (int n = 0; n < m; ++n) sum += s[n] * table[(static_cast<long>(k) * (2 * n + 1)) % (4 * m)];
    c[k] =
        static_cast<double>(std::sqrt(2.0L) / m * (k == 0 ? 1.0L / std::sqrt(2.0L) : 1.0L) * sum);
  }
  return c;
}

// t_n = M (c_0 + sqrt(2) sum_{k>=1} c_k cos(pi k (2n + 1) / (2M))).
std::vector<double> SlowIdct(const std::vector<double> &c, int m) {
  const std::vector<long double> table = CosineTable(m);
  std::vector<double> t(m);
  for (int n = 0; n < m; ++n) {
    long double sum = 0.0L;
    for (size_t k = 1; k < c.size(); ++k)
      sum += c[k] * table[(static_cast<long>(k) * (2 * n + 1)) % (4 * m)];
    t[n] = static_cast<double>(m * (c[0] + std::sqrt(2.0L) * sum));
  }
  return t;
}

struct Transforms {
  explicit Transforms(int fft_size) : half(fft_size / 2) {
    std::vector<double> mel(half), bins(half + 1);
    coder_weight.reset(new fft_complex[half]);
    decoder_weight.reset(new fft_complex[half]);
    GetParametersForCoding(40.0, 8000.0, 16000, fft_size, mel.data(), bins.data(),
                           coder_weight.get());
    std::vector<double> grid(half + 2);
    GetParametersForDecoding(40.0, 8000.0, 16000, fft_size, half, decoder_weight.get(), grid.data(),
                             bins.data());
    InitializeForwardRealFFT(half, &forward);
    InitializeInverseComplexFFT(half, &inverse);
  }
  ~Transforms() {
    DestroyForwardRealFFT(&forward);
    DestroyInverseComplexFFT(&inverse);
  }
  std::vector<double> Dct(const std::vector<double> &s, int count) {
    std::vector<double> c(count);
    DCTForCodec(s.data(), count, coder_weight.get(), &forward, c.data());
    return c;
  }
  std::vector<double> Idct(const std::vector<double> &c) {
    std::vector<double> t(half);
    IDCTForCodec(c.data(), static_cast<int>(c.size()), decoder_weight.get(), &inverse, t.data());
    return t;
  }

  int half;
  std::unique_ptr<fft_complex[]> coder_weight, decoder_weight;
  ForwardRealFFT forward;
  InverseComplexFFT inverse;
};

// Rounding of a length-M FFT grows like log2(M) * eps relative to the sum of
// the magnitudes that enter each output; 64 * eps * (log2(M) + 1) leaves a
// wide margin over what the transforms actually show.
double Tolerance(int m, double scale) {
  return 64.0 * 2.220446049250313e-16 * (std::log2(static_cast<double>(m)) + 1.0) * scale;
}

class CodecTransform : public ::testing::TestWithParam<int> {};

TEST_P(CodecTransform, ForwardAndInverseMatchDirectSums) {
  const int fft_size = GetParam();
  const int m = fft_size / 2;
  Transforms transforms(fft_size);
  const uint32_t seed = Seed();
  std::mt19937 engine(seed + fft_size);
  std::normal_distribution<double> normal(0.0, 1.0);

  // Up to M / 2 + 1 the coefficients come straight from the real transform;
  // above it from the conjugate-symmetric half.
  std::vector<int> counts = {1, m / 2, m / 2 + 1, m / 2 + 2, m};
  for (int count : counts) {
    if (count < 1 || count > m) continue;
    SCOPED_TRACE(::testing::Message() << "seed " << seed << ", M " << m << ", nd " << count);

    std::vector<double> s(m);
    double s_scale = 0.0;
    for (double &v : s) {
      v = normal(engine);
      s_scale += std::fabs(v);
    }
    const std::vector<double> fast = transforms.Dct(s, count);
    const std::vector<double> slow = SlowDct(s, count);
    for (int k = 0; k < count; ++k)
      EXPECT_NEAR(fast[k], slow[k], Tolerance(m, std::sqrt(2.0) / m * s_scale)) << "k " << k;

    std::vector<double> c(count);
    double c_scale = 0.0;
    for (double &v : c) {
      v = normal(engine);
      c_scale += std::fabs(v);
    }
    const std::vector<double> fast_t = transforms.Idct(c);
    const std::vector<double> slow_t = SlowIdct(c, m);
    for (int n = 0; n < m; ++n)
      EXPECT_NEAR(fast_t[n], slow_t[n], Tolerance(m, m * std::sqrt(2.0) * c_scale)) << "n " << n;
  }
}

TEST_P(CodecTransform, FullSetOfCoefficientsInvertsToMTimesTheInput) {
  const int fft_size = GetParam();
  const int m = fft_size / 2;
  Transforms transforms(fft_size);
  const uint32_t seed = Seed();
  std::mt19937 engine(seed ^ 0x5a5au);
  std::uniform_real_distribution<double> uniform(-10.0, 10.0);
  std::vector<double> s(m);
  double scale = 0.0;
  for (double &v : s) {
    v = uniform(engine);
    scale += std::fabs(v);
  }
  const std::vector<double> t = transforms.Idct(transforms.Dct(s, m));
  for (int n = 0; n < m; ++n)
    EXPECT_NEAR(t[n], m * s[n], Tolerance(m, 2.0 * std::sqrt(2.0) * scale))
        << "seed " << seed << ", M " << m << ", n " << n;
}

INSTANTIATE_TEST_SUITE_P(FftSizes, CodecTransform, ::testing::Values(4, 8, 16, 128, 1024, 2048),
                         [](const ::testing::TestParamInfo<int> &info) {
                           return "fft" + std::to_string(info.param);
                         });

}  // namespace
