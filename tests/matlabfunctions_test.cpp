#include <gtest/gtest.h>
#include <kalvo/matlabfunctions.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

TEST(MatlabRound, HalvesGoAwayFromZero) {
  const struct {
    double x;
    int expected;
  } rows[] = {{0.5, 1}, {1.5, 2},   {-0.5, -1}, {-1.5, -2}, {0.49, 0},
              {2.5, 3}, {-2.5, -3}, {0.0, 0},   {-0.4, 0},  {0.49999999999999994, 1}};
  for (const auto &row : rows) EXPECT_EQ(matlab_round(row.x), row.expected) << "x = " << row.x;
}

// Results that no int holds saturate, and NaN rounds to 0, instead of an
// undefined conversion (the sanitizer build checks that none is made).
TEST(MatlabRound, NaNAndValuesBeyondTheIntRange) {
  const double inf = std::numeric_limits<double>::infinity();
  const int kMax = std::numeric_limits<int>::max(), kMin = std::numeric_limits<int>::min();
  const struct {
    double x;
    int expected;
  } rows[] = {
      {std::nan(""), 0},     {inf, kMax},           {-inf, kMin},         {3e9, kMax},
      {-3e9, kMin},          {1e300, kMax},         {2147483647.4, kMax},  // the largest value that
                                                                           // rounds into range
      {2147483647.5, kMax},                                                // 2^31 saturates
      {2147483646.5, kMax},  {-2147483648.4, kMin},  // rounds to INT_MIN exactly
      {-2147483648.5, kMin},                         // -2^31 - 1 saturates
      {-2147483647.5, kMin}};
  for (const auto &row : rows) EXPECT_EQ(matlab_round(row.x), row.expected) << "x = " << row.x;
}

TEST(Diff, FirstDifferencesAndShortInputs) {
  const double x[] = {1.0, 4.0, 9.0, 16.0};
  double y[3] = {0.0, 0.0, 0.0};
  diff(x, 4, y);
  EXPECT_EQ(y[0], 3.0);
  EXPECT_EQ(y[1], 5.0);
  EXPECT_EQ(y[2], 7.0);
  // One sample has no neighbour to subtract, so the output must stay unwritten.
  double untouched = 42.0;
  diff(x, 1, &untouched);
  EXPECT_EQ(untouched, 42.0);
}

TEST(FftShift, SwapsHalves) {
  const double x[] = {0, 1, 2, 3, 4, 5};
  double y[6];
  fftshift(x, 6, y);
  const double expected[] = {3, 4, 5, 0, 1, 2};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(y[i], expected[i]) << i;
}

TEST(Histc, IntervalSearchClampsAtBothEnds) {
  const double grid[] = {0.0, 1.0, 2.0};
  const double queries[] = {-5.0, 0.0, 0.5, 1.0, 1.5, 2.0, 7.0};
  int index[7];
  histc(grid, 3, queries, 7, index);
  // Indices are 1-based interval numbers: 0.5 lies in [0, 1) and gives 1. The cap is n - 1 = 2, so
  // the last grid point and anything beyond it fall into the last interval.
  const int expected[] = {1, 1, 1, 2, 2, 2, 2};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(index[i], expected[i]) << "query " << queries[i];
}

TEST(Histc, MatchesCountingRuleOnDenseGrid) {
  // For non-decreasing queries the result is min(n - 1, 1 + #{j >= 1 : x[j] <= q}).
  std::vector<double> grid;
  for (int i = 0; i < 20; ++i) grid.push_back(i * 0.37 - 2.0);
  std::vector<double> queries;
  for (double q = -4.0; q < 8.0; q += 0.05) queries.push_back(q);
  queries.push_back(grid[5]);  // exactly on a grid point, out of order on purpose last
  std::vector<int> index(queries.size());
  histc(grid.data(), static_cast<int>(grid.size()), queries.data(),
        static_cast<int>(queries.size()) - 1, index.data());
  for (size_t i = 0; i + 1 < queries.size(); ++i) {
    // Starting at 1 and skipping grid[0] gives queries below the grid index 1. Above the grid the
    // count reaches 20 and is capped at 19.
    int count = 1;
    for (size_t j = 1; j < grid.size(); ++j)
      if (grid[j] <= queries[i]) ++count;
    const int expected = std::min(count, static_cast<int>(grid.size()) - 1);
    EXPECT_EQ(index[i], expected) << "query " << queries[i];
  }
}

TEST(Interp1, InterpolatesAndExtrapolatesLinearly) {
  const double x[] = {0.0, 1.0, 2.0};
  const double y[] = {0.0, 10.0, 0.0};
  // Outside the grid the end segments continue: slope 10 takes -1.0 to -10, and slope -10 takes
  // 3.0 to -10.
  const double xi[] = {-1.0, 0.5, 1.0, 2.0, 3.0};
  double yi[5];
  interp1(x, y, 3, xi, 5, yi);
  EXPECT_DOUBLE_EQ(yi[0], -10.0);
  EXPECT_DOUBLE_EQ(yi[1], 5.0);
  EXPECT_DOUBLE_EQ(yi[2], 10.0);
  EXPECT_EQ(yi[3], 0.0);  // the last grid point gives y exactly
  EXPECT_DOUBLE_EQ(yi[4], -10.0);
}

TEST(Interp1Q, UniformGridHoldsPastTheLastPoint) {
  const double y[] = {0.0, 10.0, 20.0};
  // The two ends differ: 2.5 holds the last value, 20, while -0.5 continues the first segment to
  // -5. The queries are deliberately unsorted.
  const double xi[] = {2.5, 1.5, -0.5, 0.0, 2.0};
  double yi[5];
  interp1Q(0.0, 1.0, y, 3, xi, 5, yi);
  EXPECT_DOUBLE_EQ(yi[0], 20.0);
  EXPECT_DOUBLE_EQ(yi[1], 15.0);
  EXPECT_DOUBLE_EQ(yi[2], -5.0);
  EXPECT_DOUBLE_EQ(yi[3], 0.0);
  EXPECT_DOUBLE_EQ(yi[4], 20.0);
}

TEST(Interp1Q, NegativeStepReadsTheGridBackwards) {
  // The fold-back of the low band walks the spectrum with a negative step.
  const double y[] = {1.0, 2.0, 4.0, 8.0};
  // With origin 3 and step -1, y[0] sits at 3 and y[3] at 0. So 2.5 lies halfway between y[0] and
  // y[1], giving 1.5, and 1.0 lands on y[2].
  const double xi[] = {3.0, 2.5, 1.0};
  double yi[3];
  interp1Q(3.0, -1.0, y, 4, xi, 3, yi);
  EXPECT_DOUBLE_EQ(yi[0], 1.0);
  EXPECT_DOUBLE_EQ(yi[1], 1.5);
  EXPECT_DOUBLE_EQ(yi[2], 4.0);
}

TEST(Decimate, OutputLengthAndEdges) {
  std::vector<double> ones(100, 1.0);
  // 49 + 1 + 4 values for r = 2; keep a guard to catch over-writes.
  std::vector<double> y(60, -123.0);
  decimate(ones.data(), 100, 2, y.data());
  for (int i = 0; i < 54; ++i) EXPECT_NE(y[i], -123.0) << i;
  for (int i = 54; i < 60; ++i) EXPECT_EQ(y[i], -123.0) << i;
  // The 50th output lies on the last input sample; both it and the first are
  // close to the unit DC gain, the extension values beyond fall off.
  EXPECT_NEAR(y[0], 1.0, 0.05);
  EXPECT_NEAR(y[49], 1.0, 0.05);
  EXPECT_LT(y[53], 0.9);
}

TEST(Decimate, LengthRuleForEveryRatio) {
  std::vector<double> x(137);
  for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.01 * i);
  for (int r = 1; r <= 14; ++r) {
    // For r = 3 this is 45 + 1 + 2 = 48. From r = 9 on, 8 / r is 0 and no extension values follow.
    const int expected = (137 - 1) / r + 1 + 8 / r;
    std::vector<double> y(expected + 4, -123.0);
    decimate(x.data(), 137, r, y.data());
    for (int i = expected; i < expected + 4; ++i) EXPECT_EQ(y[i], -123.0) << "r " << r;
    // Ratios outside 2 to 12 give zeros for a nonzero input, yet the full output length must still
    // be written.
    if (r == 1 || r >= 13) {
      for (int i = 0; i < expected; ++i) EXPECT_EQ(y[i], 0.0) << "r " << r << " i " << i;
    } else {
      // A slow sine passes the low-pass nearly unchanged away from the ends.
      const int q = (137 - 1) / r;
      const int mid = q / 2;
      // Output q lies on the last input sample, 136, and each earlier output is r samples before
      // it. For r = 3, q = 45 and mid = 22, so the position is 136 - 23 * 3 = 67.
      const double position = (137 - 1) - (q - mid) * r;
      EXPECT_NEAR(y[mid], std::sin(0.01 * position), 0.02) << "r " << r;
    }
  }
}

TEST(FastFftfilt, MatchesDirectConvolution) {
  // The transform multiplies spectra, which convolves circularly. The full result has 5 + 3 - 1 =
  // 7 values, so 64 points leave no wrap-around and entries from 7 on must be about zero.
  const int n = 64;
  ForwardRealFFT forward;
  InverseRealFFT inverse;
  InitializeForwardRealFFT(n, &forward);
  InitializeInverseRealFFT(n, &inverse);
  const double x[] = {1.0, -2.0, 0.5, 3.0, 0.25};
  const double h[] = {0.5, 0.25, -1.0};
  std::vector<double> y(n);
  fast_fftfilt(x, 5, h, 3, n, &forward, &inverse, y.data());
  // Linear convolution divided by N, since both inputs are scaled by 1/N and
  // the inverse transform is unnormalised.
  for (int k = 0; k < n; ++k) {
    double expected = 0.0;
    for (int i = 0; i < 5; ++i)
      if (k - i >= 0 && k - i < 3) expected += x[i] * h[k - i];
    EXPECT_NEAR(y[k], expected / n, 1e-15) << k;
  }
  // A unit impulse returns h / N.
  const double impulse[] = {1.0};
  // Reusing the same transforms also shows that samples from the longer first input do not leak
  // into this result.
  fast_fftfilt(impulse, 1, h, 3, n, &forward, &inverse, y.data());
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(y[k], h[k] / n, 1e-17) << k;
  DestroyForwardRealFFT(&forward);
  DestroyInverseRealFFT(&inverse);
}

TEST(MatlabStd, NormalisesByNMinusOne) {
  const double x[] = {1.0, 2.0, 3.0, 4.0};
  // The mean is 2.5 and the squared deviations sum to 5, divided by 3. A single sample divides
  // zero by zero, hence NaN below.
  EXPECT_DOUBLE_EQ(matlab_std(x, 4), std::sqrt(5.0 / 3.0));
  EXPECT_TRUE(std::isnan(matlab_std(x, 1)));
}

// The textbook xorshift128 generator with its published seed.
struct Xorshift128 {
  uint32_t x = 123456789u, y = 362436069u, z = 521288629u, w = 88675123u;
  // The state is the last four outputs: the oldest word is mixed into the newest and the others
  // shift down. Unsigned arithmetic keeps everything modulo 2^32.
  uint32_t Next() {
    const uint32_t t = x ^ (x << 11);
    x = y;
    y = z;
    z = w;
    w = w ^ (w >> 19) ^ t ^ (t >> 8);
    return w;
  }
};

TEST(Randn, FollowsTheXorshift128ReferenceSequence) {
  Xorshift128 reference;
  // The first output of the published reference sequence for this seed.
  EXPECT_EQ(Xorshift128().Next(), 3701687786u);

  randn_reseed();
  for (int call = 0; call < 1000; ++call) {
    uint32_t sum = 0;
    // Dropping 4 bits leaves 28-bit values, so twelve of them sum to less than 12 * 2^28 and
    // cannot overflow 32 bits. One randn() call must consume exactly twelve draws, or the two
    // sequences drift apart.
    for (int i = 0; i < 12; ++i) sum += reference.Next() >> 4;
    const double expected = sum * 3.725290298461914e-09 - 6.0;
    ASSERT_EQ(randn(), expected) << "call " << call;
  }
}

TEST(Randn, ReseedRestartsTheSequence) {
  randn_reseed();
  std::vector<double> first(50);
  for (double &v : first) v = randn();
  EXPECT_LT(first[0], 0.0);
  EXPECT_LT(first[1], 0.0);
  EXPECT_LT(first[2], 0.0);
  // Extra draws move the generator further on, so the match below can only come from the reseed.
  for (int i = 0; i < 17; ++i) randn();
  randn_reseed();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(randn(), first[i]) << i;
}

TEST(Randn, RoughlyStandardNormal) {
  randn_reseed();
  const int n = 200000;
  double sum = 0.0, sum_sq = 0.0, low = 0.0, high = 0.0;
  for (int i = 0; i < n; ++i) {
    const double v = randn();
    sum += v;
    sum_sq += v * v;
    low = std::fmin(low, v);
    high = std::fmax(high, v);
  }
  const double mean = sum / n;
  EXPECT_NEAR(mean, 0.0, 0.01);
  // Each of the twelve uniform terms has variance 1/12, so their sum has variance 1.
  EXPECT_NEAR(sum_sq / n - mean * mean, 1.0, 0.02);
  // A zero sum gives exactly -6, while the scaled sum stays below 12, so only the upper bound is
  // strict.
  EXPECT_GE(low, -6.0);
  EXPECT_LT(high, 6.0);
}

}  // namespace
