// FFT plan layer and FFT work records, checked against a direct DFT in long
// double and against exact values. Runs on whichever engine the library was
// built with.
#include <gtest/gtest.h>
#include <kalvo/common.h>
#include <kalvo/fft.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

const double kEps = std::numeric_limits<double>::epsilon();
const double kPi = 3.141592653589793238462643383279502884;

using Complex = std::vector<double>;  // interleaved (re, im) pairs

// An array of fft_complex held as interleaved doubles (copyable).
struct ComplexBuffer {
  explicit ComplexBuffer(int n = 0) : values(2 * n) {}
  fft_complex *data() { return reinterpret_cast<fft_complex *>(values.data()); }
  const fft_complex *data() const { return reinterpret_cast<const fft_complex *>(values.data()); }
  fft_complex &operator[](int k) { return data()[k]; }
  std::vector<double> values;
};

// Direct DFT in long double: Y[k] = sum_j x[j] e^(sign 2 pi i jk/n), with
// the exponent reduced to jk mod n so that the angles are exact.
Complex SlowDft(const Complex &x, int sign) {
  const int n = static_cast<int>(x.size() / 2);
  std::vector<long double> c(n), s(n);
  const long double pi = 3.141592653589793238462643383279502884L;
  for (int t = 0; t < n; ++t) {
    c[t] = std::cos(2.0L * pi * t / n);
    s[t] = sign * std::sin(2.0L * pi * t / n);
  }
  Complex y(2 * n);
  for (int k = 0; k < n; ++k) {
    // Two sums (even and odd j) halve the length of the dependency chain of
    // long double additions.
    long double re0 = 0.0L, im0 = 0.0L, re1 = 0.0L, im1 = 0.0L;
    const long long step = 2LL * k % n;
    long long t0 = 0, t1 = k % n;
    for (int j = 0; j + 1 < n; j += 2) {
      const long double a = x[2 * j], b = x[2 * j + 1];
      const long double c0 = c[t0], s0 = s[t0];
      re0 += a * c0 - b * s0;
      im0 += a * s0 + b * c0;
      const long double d = x[2 * j + 2], e = x[2 * j + 3];
      const long double c1 = c[t1], s1 = s[t1];
      re1 += d * c1 - e * s1;
      im1 += d * s1 + e * c1;
      t0 += step;
      if (t0 >= n) t0 -= n;
      t1 += step;
      if (t1 >= n) t1 -= n;
    }
    y[2 * k] = static_cast<double>(re0 + re1);
    y[2 * k + 1] = static_cast<double>(im0 + im1);
  }
  return y;
}

double Norm(const double *x, int count) {
  double sum = 0.0;
  for (int i = 0; i < count; ++i) sum += x[i] * x[i];
  return std::sqrt(sum);
}

// Rounding bound for one output of a length-n FFT: every output is a sum of
// n terms, and each of the log2(n) stages adds a relative error of a few eps
// (twiddles included), so |error| <= c * log2(n) * eps * sqrt(n) * ||x||,
// the last two factors bounding the output's magnitude. c = 4 leaves room
// for the split step of the real transforms.
double Tolerance(int n, double input_norm) {
  const double log2n = std::max(1.0, std::log2(static_cast<double>(n)));
  return 4.0 * log2n * kEps * std::sqrt(static_cast<double>(n)) * input_norm;
}

std::vector<double> RandomValues(std::mt19937 &generator, int count) {
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<double> x(count);
  for (double &v : x) v = uniform(generator);
  return x;
}

double MaxDifference(const double *a, const double *b, int count) {
  double worst = 0.0;
  for (int i = 0; i < count; ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
  return worst;
}

bool BitwiseEqual(const void *a, const void *b, size_t bytes) {
  return std::memcmp(a, b, bytes) == 0;
}

const uint32_t kDefaultSeed = 20240611;

class FftSizeTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    seed_ = kalvo_test::TestSeed(kDefaultSeed) + static_cast<uint32_t>(GetParam());
    generator_.seed(seed_);
  }
  uint32_t seed_ = 0;
  std::mt19937 generator_;
};

// Bins 0..N/2 against the direct DFT; imaginary parts of bins 0 and N/2
// exactly 0; bins above N/2 untouched; input untouched; a second run
// identical.
TEST_P(FftSizeTest, RealForwardMatchesDirectDft) {
  const int n = GetParam();
  SCOPED_TRACE(::testing::Message() << "N = " << n << ", seed " << seed_);
  std::vector<double> x = RandomValues(generator_, n);
  const std::vector<double> x_copy = x;
  const double sentinel = 12345.678;
  ComplexBuffer out(n);
  std::fill(out.values.begin(), out.values.end(), sentinel);

  fft_plan plan = fft_plan_dft_r2c_1d(n, x.data(), out.data(), FFT_ESTIMATE);
  EXPECT_EQ(plan.size, n);
  EXPECT_EQ(plan.direction, FFT_FORWARD);
  EXPECT_EQ(plan.flags, static_cast<unsigned>(FFT_ESTIMATE));
  EXPECT_EQ(plan.real_in, x.data());
  EXPECT_EQ(plan.complex_out, out.data());
  EXPECT_EQ(plan.complex_in, nullptr);
  EXPECT_EQ(plan.real_out, nullptr);
  fft_execute(plan);

  Complex xc(2 * n, 0.0);
  for (int j = 0; j < n; ++j) xc[2 * j] = x[j];
  const Complex expected = SlowDft(xc, -1);
  const double tolerance = Tolerance(n, Norm(x.data(), n));
  EXPECT_LE(MaxDifference(&out[0][0], expected.data(), 2 * (n / 2 + 1)), tolerance);
  EXPECT_EQ(out[0][1], 0.0);
  EXPECT_EQ(out[n / 2][1], 0.0);
  for (int k = n / 2 + 1; k < n; ++k) {
    EXPECT_EQ(out[k][0], sentinel) << "bin " << k;
    EXPECT_EQ(out[k][1], sentinel) << "bin " << k;
  }
  EXPECT_TRUE(BitwiseEqual(x.data(), x_copy.data(), sizeof(double) * n));

  const ComplexBuffer first = out;
  fft_execute(plan);
  EXPECT_TRUE(BitwiseEqual(out.data(), first.data(), sizeof(fft_complex) * n));
  fft_destroy_plan(plan);
}

// A Hermitian spectrum given by bins 0..N/2 with junk in the imaginary parts
// of bins 0 and N/2 and NaN above N/2, none of which may take part.
TEST_P(FftSizeTest, RealBackwardMatchesDirectDft) {
  const int n = GetParam();
  SCOPED_TRACE(::testing::Message() << "N = " << n << ", seed " << seed_);
  std::vector<double> values = RandomValues(generator_, n + 2);
  ComplexBuffer in(n);
  for (int k = 0; k <= n / 2; ++k) {
    in[k][0] = values[2 * k];
    in[k][1] = values[2 * k + 1];
  }
  for (int k = n / 2 + 1; k < n; ++k) in[k][0] = in[k][1] = std::nan("");
  in[0][1] = 0.75;
  in[n / 2][1] = -0.5;
  const ComplexBuffer in_copy = in;
  std::vector<double> out(n);

  fft_plan plan = fft_plan_dft_c2r_1d(n, in.data(), out.data(), FFT_ESTIMATE);
  EXPECT_EQ(plan.direction, FFT_BACKWARD);
  EXPECT_EQ(plan.complex_in, in.data());
  EXPECT_EQ(plan.real_out, out.data());
  EXPECT_EQ(plan.real_in, nullptr);
  EXPECT_EQ(plan.complex_out, nullptr);
  fft_execute(plan);

  Complex full(2 * n);
  for (int k = 0; k <= n / 2; ++k) {
    full[2 * k] = in[k][0];
    full[2 * k + 1] = (k == 0 || k == n / 2) ? 0.0 : in[k][1];
  }
  for (int k = n / 2 + 1; k < n; ++k) {
    full[2 * k] = full[2 * (n - k)];
    full[2 * k + 1] = -full[2 * (n - k) + 1];
  }
  const Complex expected = SlowDft(full, +1);
  const double tolerance = Tolerance(n, Norm(full.data(), 2 * n));
  for (int j = 0; j < n; ++j) {
    EXPECT_NEAR(out[j], expected[2 * j], tolerance) << "sample " << j;
    ASSERT_LE(std::fabs(expected[2 * j + 1]), tolerance);  // the reference is real
  }
  EXPECT_TRUE(BitwiseEqual(in.data(), in_copy.data(), sizeof(fft_complex) * n));

  const std::vector<double> first = out;
  fft_execute(plan);
  EXPECT_TRUE(BitwiseEqual(out.data(), first.data(), sizeof(double) * n));
  fft_destroy_plan(plan);
}

// Complex plans transform the conjugate of their input, in both directions.
TEST_P(FftSizeTest, ComplexMatchesDirectDftOfConjugate) {
  const int n = GetParam();
  struct Row {
    int direction;
    int sign;
  };
  const Row rows[] = {{FFT_FORWARD, -1}, {FFT_BACKWARD, +1}, {7, +1}};
  SCOPED_TRACE(::testing::Message() << "N = " << n << ", seed " << seed_);
  const std::vector<double> values = RandomValues(generator_, 2 * n);
  Complex conjugate = values;
  for (int j = 0; j < n; ++j) conjugate[2 * j + 1] = -conjugate[2 * j + 1];
  const Complex expected[2] = {SlowDft(conjugate, -1), SlowDft(conjugate, +1)};
  const double tolerance = Tolerance(n, Norm(values.data(), 2 * n));
  for (const Row &row : rows) {
    SCOPED_TRACE(::testing::Message() << "direction " << row.direction);
    ComplexBuffer in(n), out(n);
    in.values = values;
    fft_plan plan = fft_plan_dft_1d(n, in.data(), out.data(), row.direction, FFT_ESTIMATE);
    EXPECT_EQ(plan.direction, row.direction);
    EXPECT_EQ(plan.complex_in, in.data());
    EXPECT_EQ(plan.complex_out, out.data());
    EXPECT_EQ(plan.real_in, nullptr);
    EXPECT_EQ(plan.real_out, nullptr);
    fft_execute(plan);
    EXPECT_LE(MaxDifference(out.values.data(), expected[row.sign < 0 ? 0 : 1].data(), 2 * n),
              tolerance);
    EXPECT_TRUE(BitwiseEqual(in.data(), values.data(), sizeof(double) * 2 * n));

    const ComplexBuffer first = out;
    fft_execute(plan);
    EXPECT_TRUE(BitwiseEqual(out.data(), first.data(), sizeof(fft_complex) * n));
    fft_destroy_plan(plan);
  }
}

// A complex plan whose output array is its input array.
TEST_P(FftSizeTest, ComplexInPlace) {
  const int n = GetParam();
  SCOPED_TRACE(::testing::Message() << "N = " << n << ", seed " << seed_);
  std::vector<double> values = RandomValues(generator_, 2 * n);
  ComplexBuffer separate_in(n), separate_out(n), data(n);
  std::memcpy(separate_in.data(), values.data(), sizeof(double) * 2 * n);
  std::memcpy(data.data(), values.data(), sizeof(double) * 2 * n);
  fft_plan reference =
      fft_plan_dft_1d(n, separate_in.data(), separate_out.data(), FFT_FORWARD, FFT_ESTIMATE);
  fft_plan in_place = fft_plan_dft_1d(n, data.data(), data.data(), FFT_FORWARD, FFT_ESTIMATE);
  fft_execute(reference);
  fft_execute(in_place);
  EXPECT_LE(MaxDifference(&data[0][0], &separate_out[0][0], 2 * n),
            Tolerance(n, Norm(values.data(), 2 * n)));
  fft_destroy_plan(in_place);
  fft_destroy_plan(reference);
}

// Round trip through the work records: N times the input.
TEST_P(FftSizeTest, WorkRecordsRoundTrip) {
  const int n = GetParam();
  SCOPED_TRACE(::testing::Message() << "N = " << n << ", seed " << seed_);
  ForwardRealFFT forward = {0, nullptr, nullptr, {}};
  InverseRealFFT inverse = {0, nullptr, nullptr, {}};
  InitializeForwardRealFFT(n, &forward);
  InitializeInverseRealFFT(n, &inverse);
  EXPECT_EQ(forward.fft_size, n);
  EXPECT_EQ(forward.plan.real_in, forward.waveform);
  EXPECT_EQ(forward.plan.complex_out, forward.spectrum);
  EXPECT_EQ(inverse.fft_size, n);
  EXPECT_EQ(inverse.plan.complex_in, inverse.spectrum);
  EXPECT_EQ(inverse.plan.real_out, inverse.waveform);
  EXPECT_EQ(inverse.plan.flags, static_cast<unsigned>(FFT_ESTIMATE));

  const std::vector<double> x = RandomValues(generator_, n);
  std::memcpy(forward.waveform, x.data(), sizeof(double) * n);
  fft_execute(forward.plan);
  std::memcpy(inverse.spectrum, forward.spectrum, sizeof(fft_complex) * (n / 2 + 1));
  fft_execute(inverse.plan);
  const double tolerance = 2.0 * Tolerance(n, Norm(x.data(), n)) * std::sqrt(1.0 * n);
  for (int j = 0; j < n; ++j)
    EXPECT_NEAR(inverse.waveform[j], n * x[j], tolerance) << "sample " << j;
  DestroyInverseRealFFT(&inverse);
  DestroyForwardRealFFT(&forward);

  InverseComplexFFT complex_record = {0, nullptr, nullptr, {}};
  InitializeInverseComplexFFT(n, &complex_record);
  EXPECT_EQ(complex_record.fft_size, n);
  EXPECT_EQ(complex_record.plan.direction, FFT_BACKWARD);
  EXPECT_EQ(complex_record.plan.complex_in, complex_record.input);
  EXPECT_EQ(complex_record.plan.complex_out, complex_record.output);
  const std::vector<double> values = RandomValues(generator_, 2 * n);
  std::memcpy(complex_record.input, values.data(), sizeof(double) * 2 * n);
  fft_execute(complex_record.plan);
  Complex conjugate = values;
  for (int j = 0; j < n; ++j) conjugate[2 * j + 1] = -conjugate[2 * j + 1];
  const Complex expected = SlowDft(conjugate, +1);
  EXPECT_LE(MaxDifference(&complex_record.output[0][0], expected.data(), 2 * n),
            Tolerance(n, Norm(values.data(), 2 * n)));
  DestroyInverseComplexFFT(&complex_record);
}

INSTANTIATE_TEST_SUITE_P(PowersOfTwo, FftSizeTest,
                         ::testing::Values(2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096,
                                           8192),
                         [](const ::testing::TestParamInfo<int> &info) {
                           return "N" + std::to_string(info.param);
                         });

TEST(FftExactValues, SizeTwo) {
  double x[2] = {3.25, -1.5};
  fft_complex y[2] = {{9.0, 9.0}, {9.0, 9.0}};
  fft_plan plan = fft_plan_dft_r2c_1d(2, x, y, FFT_ESTIMATE);
  fft_execute(plan);
  fft_destroy_plan(plan);
  EXPECT_EQ(y[0][0], 1.75);
  EXPECT_EQ(y[0][1], 0.0);
  EXPECT_EQ(y[1][0], 4.75);
  EXPECT_EQ(y[1][1], 0.0);

  fft_complex spectrum[2] = {{1.75, 8.0}, {4.75, -8.0}};
  double back[2];
  plan = fft_plan_dft_c2r_1d(2, spectrum, back, FFT_ESTIMATE);
  fft_execute(plan);
  fft_destroy_plan(plan);
  EXPECT_EQ(back[0], 6.5);  // 2 * 3.25
  EXPECT_EQ(back[1], -3.0);
}

// Unit impulses: at sample 0 every bin is exactly (1, 0); at sample 1 bin k
// is e^(-2 pi i k/N).
TEST(FftExactValues, Impulses) {
  for (int n = 2; n <= 1024; n *= 2) {
    SCOPED_TRACE(::testing::Message() << "N = " << n);
    std::vector<double> x(n, 0.0);
    ComplexBuffer y(n);
    fft_plan plan = fft_plan_dft_r2c_1d(n, x.data(), y.data(), FFT_ESTIMATE);
    x[0] = 1.0;
    fft_execute(plan);
    for (int k = 0; k <= n / 2; ++k) {
      EXPECT_EQ(y[k][0], 1.0) << "bin " << k;
      EXPECT_EQ(y[k][1], 0.0) << "bin " << k;
    }
    x[0] = 0.0;
    x[1] = 1.0;
    fft_execute(plan);
    for (int k = 0; k <= n / 2; ++k) {
      EXPECT_NEAR(y[k][0], std::cos(2.0 * kPi * k / n), 4 * kEps) << "bin " << k;
      EXPECT_NEAR(y[k][1], -std::sin(2.0 * kPi * k / n), 4 * kEps) << "bin " << k;
    }
    fft_destroy_plan(plan);
  }
}

// The imaginary unit at sample 1: Y[k] = -i e^(-2 pi i k/N) forward (not
// +i e^(-2 pi i k/N) as for the textbook transform) and -i e^(+2 pi i k/N)
// backward.
TEST(FftExactValues, ComplexPlansConjugateTheirInput) {
  const int n = 16;
  ComplexBuffer x(n), y(n);

  x[1][1] = 1.0;
  for (int direction : {FFT_FORWARD, FFT_BACKWARD}) {
    SCOPED_TRACE(::testing::Message() << "direction " << direction);
    fft_plan plan = fft_plan_dft_1d(n, x.data(), y.data(), direction, FFT_ESTIMATE);
    fft_execute(plan);
    fft_destroy_plan(plan);
    const double sign = direction == FFT_FORWARD ? -1.0 : 1.0;
    for (int k = 0; k < n; ++k) {
      // -i (cos + i sign sin) = sign sin - i cos
      EXPECT_NEAR(y[k][0], sign * std::sin(2.0 * kPi * k / n), 4 * kEps) << "bin " << k;
      EXPECT_NEAR(y[k][1], -std::cos(2.0 * kPi * k / n), 4 * kEps) << "bin " << k;
    }
  }
}

// On real input the forward complex plan equals the real-to-complex plan on
// bins 0..N/2 and gives their conjugates above.
TEST(FftIdentities, ComplexForwardOfRealSequence) {
  const int n = 256;
  std::mt19937 generator(kalvo_test::TestSeed(kDefaultSeed));
  const std::vector<double> x = RandomValues(generator, n);
  std::vector<double> real_in = x;
  ComplexBuffer complex_in(n), complex_out(n), real_out(n);
  for (int j = 0; j < n; ++j) {
    complex_in[j][0] = x[j];
    complex_in[j][1] = 0.0;
  }
  fft_plan c = fft_plan_dft_1d(n, complex_in.data(), complex_out.data(), FFT_FORWARD, 3);
  fft_plan r = fft_plan_dft_r2c_1d(n, real_in.data(), real_out.data(), 3);
  fft_execute(c);
  fft_execute(r);
  const double tolerance = 2.0 * Tolerance(n, Norm(x.data(), n));
  for (int k = 0; k <= n / 2; ++k) {
    EXPECT_NEAR(complex_out[k][0], real_out[k][0], tolerance) << "bin " << k;
    EXPECT_NEAR(complex_out[k][1], real_out[k][1], tolerance) << "bin " << k;
  }
  for (int k = n / 2 + 1; k < n; ++k) {
    EXPECT_NEAR(complex_out[k][0], real_out[n - k][0], tolerance) << "bin " << k;
    EXPECT_NEAR(complex_out[k][1], -real_out[n - k][1], tolerance) << "bin " << k;
  }
  fft_destroy_plan(r);
  fft_destroy_plan(c);
}

// A copy of a plan shares its arrays; executing a copy whose output pointer
// was redirected writes the new array only, and the original still writes
// its own.
TEST(FftPlanCopies, RedirectedOutput) {
  const int n = 64;
  std::mt19937 generator(kalvo_test::TestSeed(kDefaultSeed));
  std::vector<double> x = RandomValues(generator, n);
  std::vector<double> values = RandomValues(generator, 2 * n);
  ComplexBuffer cx(n);
  std::memcpy(cx.data(), values.data(), sizeof(double) * 2 * n);
  ComplexBuffer spectrum(n);
  for (int k = 0; k <= n / 2; ++k) {
    spectrum[k][0] = values[2 * k];
    spectrum[k][1] = values[2 * k + 1];
  }
  const double sentinel = -777.0;

  {
    SCOPED_TRACE("real-to-complex");
    ComplexBuffer own(n), other(n), expected(n);
    fft_plan plan = fft_plan_dft_r2c_1d(n, x.data(), own.data(), 3);
    fft_execute(plan);
    expected = own;
    std::fill(own.values.begin(), own.values.end(), sentinel);
    fft_plan copy = plan;
    copy.complex_out = other.data();
    fft_execute(copy);
    EXPECT_TRUE(BitwiseEqual(other.data(), expected.data(), sizeof(fft_complex) * (n / 2 + 1)));
    EXPECT_EQ(own[0][0], sentinel);
    fft_execute(plan);
    EXPECT_TRUE(BitwiseEqual(own.data(), expected.data(), sizeof(fft_complex) * (n / 2 + 1)));
    fft_destroy_plan(plan);
  }
  {
    SCOPED_TRACE("complex");
    ComplexBuffer own(n), other(n), expected(n);
    fft_plan plan = fft_plan_dft_1d(n, cx.data(), own.data(), FFT_BACKWARD, 3);
    fft_execute(plan);
    expected = own;
    std::fill(own.values.begin(), own.values.end(), sentinel);
    fft_plan copy = plan;
    copy.complex_out = other.data();
    fft_execute(copy);
    EXPECT_TRUE(BitwiseEqual(other.data(), expected.data(), sizeof(fft_complex) * n));
    EXPECT_EQ(own[0][0], sentinel);
    fft_destroy_plan(plan);
  }
  {
    SCOPED_TRACE("complex-to-real, redirected input and output");
    std::vector<double> own(n), other(n), expected(n);
    fft_plan plan = fft_plan_dft_c2r_1d(n, spectrum.data(), own.data(), 3);
    fft_execute(plan);
    expected = own;
    ComplexBuffer moved = spectrum;
    for (int k = 0; k <= n / 2; ++k) spectrum[k][0] = spectrum[k][1] = sentinel;
    fft_plan copy = plan;
    copy.complex_in = moved.data();
    copy.real_out = other.data();
    fft_execute(copy);
    EXPECT_TRUE(BitwiseEqual(other.data(), expected.data(), sizeof(double) * n));
    fft_destroy_plan(plan);
  }
}

// Plans created, executed and destroyed on several threads at once give the
// results of the same work done on one thread.
TEST(FftConcurrency, PlansOnSeveralThreadsMatchSequential) {
  const int kThreads = 8;
  const int kRounds = 20;
  const int sizes[] = {2, 16, 128, 1024, 4096};

  // Work of one thread: every kind at every size, each on its own inputs;
  // returns all outputs concatenated.
  auto work = [&](int thread) {
    std::mt19937 generator(kalvo_test::TestSeed(kDefaultSeed) + thread);
    std::vector<double> results;
    for (int round = 0; round < kRounds; ++round) {
      for (int n : sizes) {
        std::vector<double> x = RandomValues(generator, n);
        std::vector<double> values = RandomValues(generator, 2 * n);
        ComplexBuffer cx(n), cy(n), spectrum(n);
        std::vector<double> y(n);
        std::memcpy(cx.data(), values.data(), sizeof(double) * 2 * n);
        fft_plan forward = fft_plan_dft_r2c_1d(n, x.data(), spectrum.data(), 3);
        fft_plan backward = fft_plan_dft_c2r_1d(n, spectrum.data(), y.data(), 3);
        fft_plan complex = fft_plan_dft_1d(n, cx.data(), cy.data(), round % 2 ? 1 : 2, 3);
        fft_execute(forward);
        fft_execute(backward);
        fft_execute(complex);
        fft_destroy_plan(complex);
        fft_destroy_plan(backward);
        fft_destroy_plan(forward);
        results.insert(results.end(), y.begin(), y.end());
        results.insert(results.end(), &cy[0][0], &cy[0][0] + 2 * n);
      }
    }
    return results;
  };

  std::vector<std::vector<double>> sequential(kThreads), parallel(kThreads);
  for (int t = 0; t < kThreads; ++t) sequential[t] = work(t);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { parallel[t] = work(t); });
  for (auto &thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(parallel[t].size(), sequential[t].size());
    EXPECT_TRUE(BitwiseEqual(parallel[t].data(), sequential[t].data(),
                             sizeof(double) * sequential[t].size()))
        << "thread " << t;
  }
}

}  // namespace
