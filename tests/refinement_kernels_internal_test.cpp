// The per-frame kernels of the F0 refinement against literal loops, bit for
// bit, in both builds, on lengths around the vector widths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "internal/refinement_kernels.h"

namespace {

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

typedef int (*CachedValuesFunction)(const double *, double, int, const double *, const double *,
                                    const double *, const double *, double *, int *);
typedef void (*ProductsFunction)(const double *, const double *, int, double *, double *);
typedef void (*TermsFunction)(const double *, const double *, const int *, int, double, int, double,
                              double *, double *, double *);

struct Build {
  const char *name;
  CachedValuesFunction cached_values;
  ProductsFunction products;
  TermsFunction terms;
};

std::vector<Build> Builds() {
  std::vector<Build> builds = {{"dispatched", kalvo_internal::CachedWindowValues,
                                kalvo_internal::WindowedProducts, kalvo_internal::HarmonicTerms},
                               {"portable", kalvo_internal::refinement_portable::CachedWindowValues,
                                kalvo_internal::refinement_portable::WindowedProducts,
                                kalvo_internal::refinement_portable::HarmonicTerms}};
#if defined(KALVO_HAVE_AVX2_BUILD)
  if (kalvo_internal::CpuHasAvx2())
    builds.push_back({"avx2", kalvo_internal::refinement_avx2::CachedWindowValues,
                      kalvo_internal::refinement_avx2::WindowedProducts,
                      kalvo_internal::refinement_avx2::HarmonicTerms});
#endif
  return builds;
}

const int kLengths[] = {2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 243, 341};

// Each position's time matches the first entry, the second one, or neither
// (then the output there is not specified, but the position is reported);
// the times include zeros of both signs and an entry that is never equal
// (NaN). Positions 20 .. 59 all miss, as on a cold cache.
TEST(RefinementKernels, CachedWindowValuesSelectAndReportMisses) {
  std::mt19937 generator(20240611);
  std::uniform_real_distribution<double> draw(-0.02, 0.02);
  std::uniform_int_distribution<int> kind(0, 3);
  const double t = 0.125;
  for (const Build &build : Builds()) {
    for (int n : kLengths) {
      std::vector<double> sample_times(n), time0(n), time1(n), value0(n), value1(n);
      std::vector<int> want_misses;
      std::vector<double> want(n);
      for (int i = 0; i < n; ++i) {
        sample_times[i] = t + draw(generator);
        if (i == 1) sample_times[i] = t;  // tau = +0
        const double tau = sample_times[i] - t;
        value0[i] = draw(generator);
        value1[i] = draw(generator);
        time0[i] = draw(generator);
        time1[i] = i % 5 == 0 ? std::numeric_limits<double>::quiet_NaN() : draw(generator);
        const int pick = kind(generator);
        switch (i >= 20 && i < 60 ? 3 : pick) {
          case 0:
            time0[i] = i == 1 ? -0.0 : tau;  // equal to tau
            want[i] = value0[i];
            break;
          case 1:
            time1[i] = tau;
            want[i] = value1[i];
            break;
          case 2:
            time0[i] = time1[i] = tau;  // both: the first wins
            want[i] = value0[i];
            break;
          default:
            want_misses.push_back(i);
            break;
        }
      }
      std::vector<double> out(n);
      std::vector<int> misses(n, -1);
      const int count =
          build.cached_values(sample_times.data(), t, n, time0.data(), time1.data(), value0.data(),
                              value1.data(), out.data(), misses.data());
      ASSERT_EQ(count, static_cast<int>(want_misses.size())) << build.name << " n " << n;
      for (int k = 0; k < count; ++k)
        ASSERT_EQ(misses[k], want_misses[k]) << build.name << " n " << n << " miss " << k;
      size_t next_miss = 0;
      for (int i = 0; i < n; ++i) {
        if (next_miss < want_misses.size() && want_misses[next_miss] == i) {
          ++next_miss;
          continue;
        }
        ASSERT_TRUE(SameBits(out[i], want[i])) << build.name << " n " << n << " position " << i;
      }
    }
  }
}

TEST(RefinementKernels, WindowedProductsEqualTheLiteralSteps) {
  std::mt19937 generator(7);
  std::uniform_real_distribution<double> draw(-1.0, 1.0);
  for (const Build &build : Builds()) {
    for (int n : kLengths) {
      std::vector<double> segment(n), window(n);
      for (int i = 0; i < n; ++i) {
        segment[i] = draw(generator);
        window[i] = draw(generator);
      }
      // The derivative window, then the two products, as separate steps.
      std::vector<double> diff(n), want_main(n), want_diff(n);
      diff[0] = -0.5 * window[1];
      for (int i = 1; i < n - 1; ++i) diff[i] = -0.5 * (window[i + 1] - window[i - 1]);
      diff[n - 1] = 0.5 * window[n - 2];
      for (int i = 0; i < n; ++i) {
        want_main[i] = segment[i] * window[i];
        want_diff[i] = segment[i] * diff[i];
      }
      std::vector<double> got_main(n), got_diff(n);
      build.products(segment.data(), window.data(), n, got_main.data(), got_diff.data());
      for (int i = 0; i < n; ++i)
        ASSERT_TRUE(SameBits(got_main[i], want_main[i]) && SameBits(got_diff[i], want_diff[i]))
            << build.name << " n " << n << " position " << i;
    }
  }
}

// Harmonic terms against the literal formulas, for every count up to 8 and
// with bins whose power is zero (and one whose power is NaN).
TEST(RefinementKernels, HarmonicTermsEqualTheLiteralFormulas) {
  const double kPi = 3.141592653589793;
  std::mt19937 generator(11);
  std::uniform_real_distribution<double> draw(-1.0, 1.0);
  const int fft_size = 512;
  std::vector<double> main_spectrum(fft_size + 2), diff_spectrum(fft_size + 2);
  for (int k = 0; k <= fft_size / 2; ++k) {
    main_spectrum[2 * k] = draw(generator);
    main_spectrum[2 * k + 1] = draw(generator);
    diff_spectrum[2 * k] = draw(generator);
    diff_spectrum[2 * k + 1] = draw(generator);
  }
  main_spectrum[2 * 20] = main_spectrum[2 * 20 + 1] = 0.0;  // power 0
  main_spectrum[2 * 31] = std::numeric_limits<double>::quiet_NaN();
  const int bins[8] = {10, 20, 31, 40, 51, 20, 256, 0};
  const double fs = 8000.0, f0 = 157.3;
  for (const Build &build : Builds()) {
    for (int count = 0; count <= 8; ++count) {
      double amplitude[8], frequency[8], deviation[8];
      build.terms(main_spectrum.data(), diff_spectrum.data(), bins, count, fs, fft_size, f0,
                  amplitude, frequency, deviation);
      for (int i = 0; i < count; ++i) {
        const int b = bins[i];
        const double xr = main_spectrum[2 * b], xi = main_spectrum[2 * b + 1];
        const double dr = diff_spectrum[2 * b], di = diff_spectrum[2 * b + 1];
        const double power = xr * xr + xi * xi;
        const double numerator = xr * di - xi * dr;
        const double value =
            power == 0.0 ? 0.0 : numerator / power * fs * 0.5 / kPi + b * fs / fft_size;
        ASSERT_TRUE(SameBits(amplitude[i], std::sqrt(power)) && SameBits(frequency[i], value) &&
                    SameBits(deviation[i], std::fabs((value / (i + 1.0) - f0) / f0)))
            << build.name << " count " << count << " harmonic " << i + 1;
      }
    }
  }
}

}  // namespace
