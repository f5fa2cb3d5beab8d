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

// Compares the bytes, not the values, so it is stricter than == for zeros (+0.0 and -0.0 differ)
// and also works for NaN, which equals itself here when sign and payload agree.
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

// Inputs are the sample times, the centre time, the length, then both cached time rows followed by
// both value rows. The results are the selected values and the missed positions, and the return
// value is how many positions missed.
typedef int (*CachedValuesFunction)(const double *, double, int, const double *, const double *,
                                    const double *, const double *, double *, int *);
typedef void (*ProductsFunction)(const double *, const double *, int, double *, double *);
// Spectra hold real and imaginary parts interleaved. The scalars after the bin list are the
// harmonic count, sampling rate, transform size and F0.
typedef void (*TermsFunction)(const double *, const double *, const int *, int, double, int, double,
                              double *, double *, double *);
// Each of the two outputs receives two doubles, the real part and then the imaginary part.
typedef void (*BinFunction)(const double *, const double *, int, const double *, const double *,
                            double *, double *);
typedef void (*PairFunction)(const double *, const double *, int, const double *const[2],
                             const double *const[2], double *const[2], double *const[2]);

// One set of kernels behind plain pointers, so each test body runs unchanged on every build.
// Builds() fills it by position, so the member order must match the lists there.
struct Build {
  const char *name;
  CachedValuesFunction cached_values;
  ProductsFunction products;
  TermsFunction terms;
  BinFunction bin;
  PairFunction pair;
};

std::vector<Build> Builds() {
  std::vector<Build> builds = {{"dispatched", kalvo_internal::CachedWindowValues,
                                kalvo_internal::WindowedProducts, kalvo_internal::HarmonicTerms,
                                kalvo_internal::BinTransforms, kalvo_internal::BinTransformsPair},
                               {"portable", kalvo_internal::refinement_portable::CachedWindowValues,
                                kalvo_internal::refinement_portable::WindowedProducts,
                                kalvo_internal::refinement_portable::HarmonicTerms,
                                kalvo_internal::refinement_portable::BinTransforms,
                                kalvo_internal::refinement_portable::BinTransformsPair}};
#if defined(KALVO_HAVE_AVX2_BUILD)
  // The macro settles at compile time whether the AVX2 functions exist. This check settles at run
  // time whether the processor can execute them, since calling them without that support would be
  // an illegal instruction.
  if (kalvo_internal::CpuHasAvx2())
    builds.push_back({"avx2", kalvo_internal::refinement_avx2::CachedWindowValues,
                      kalvo_internal::refinement_avx2::WindowedProducts,
                      kalvo_internal::refinement_avx2::HarmonicTerms,
                      kalvo_internal::refinement_avx2::BinTransforms,
                      kalvo_internal::refinement_avx2::BinTransformsPair});
#endif
  return builds;
}

// Against a width of four doubles these leave every remainder: 16 leaves 0, 17 leaves 1, 6 leaves
// 2 and 243 leaves 3. Two is the smallest length the reference loop for the derivative window can
// handle, as it reads window[1] and window[n - 2].
const int kLengths[] = {2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 243, 341};

// Each position's time matches the first entry, the second one, or neither
// (then the output there is not specified, but the position is reported);
// the times include zeros of both signs and an entry that is never equal
// (NaN). Positions 20 .. 59 all miss, as on a cold cache.
TEST(RefinementKernels, CachedWindowValuesSelectAndReportMisses) {
  // The generator is seeded once, before the loops, so each build and length sees different data.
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
        // Subtracting t from itself gives exactly +0.0, which the first case below pairs with a
        // cached -0.0. A kernel that compared bits instead of values would wrongly report a miss
        // there.
        if (i == 1) sample_times[i] = t;  // tau = +0
        // Taken back from the stored sum, because t + d - t need not equal d after rounding, and a
        // hit needs exact equality.
        const double tau = sample_times[i] - t;
        value0[i] = draw(generator);
        value1[i] = draw(generator);
        time0[i] = draw(generator);
        // The NaN survives only in the first and last cases below; the other two overwrite it with
        // tau.
        time1[i] = i % 5 == 0 ? std::numeric_limits<double>::quiet_NaN() : draw(generator);
        const int pick = kind(generator);
        // Only the lengths 243 and 341 reach the forced run of misses. Elsewhere about one
        // position in four misses.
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
            // Positions are appended in rising order, and the kernel must report them in that
            // order too.
            want_misses.push_back(i);
            break;
        }
      }
      std::vector<double> out(n);
      // Room for n entries, as every position could miss. The -1 filling is not a valid position,
      // so an entry left unwritten shows up.
      std::vector<int> misses(n, -1);
      const int count =
          build.cached_values(sample_times.data(), t, n, time0.data(), time1.data(), value0.data(),
                              value1.data(), out.data(), misses.data());
      // Has to stop the test on failure, because the next loop indexes want_misses up to count.
      ASSERT_EQ(count, static_cast<int>(want_misses.size())) << build.name << " n " << n;
      for (int k = 0; k < count; ++k)
        ASSERT_EQ(misses[k], want_misses[k]) << build.name << " n " << n << " miss " << k;
      // Walks the sorted misses alongside the positions, skipping those whose output is
      // unspecified.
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
      // The neighbour beyond either end counts as zero, which is why the last element has the
      // opposite sign. For the window 1, 3, 2 the result is -1.5, -0.5, 1.5.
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
  // Bins 0 to 256 inclusive take two doubles each, hence the size of fft_size + 2.
  for (int k = 0; k <= fft_size / 2; ++k) {
    main_spectrum[2 * k] = draw(generator);
    main_spectrum[2 * k + 1] = draw(generator);
    diff_spectrum[2 * k] = draw(generator);
    diff_spectrum[2 * k + 1] = draw(generator);
  }
  main_spectrum[2 * 20] = main_spectrum[2 * 20 + 1] = 0.0;  // power 0
  main_spectrum[2 * 31] = std::numeric_limits<double>::quiet_NaN();
  // Deliberately unsorted, with bin 20 (power zero) twice and both ends of the spectrum, 256 and
  // 0. A kernel may not assume rising or distinct bins.
  const int bins[8] = {10, 20, 31, 40, 51, 20, 256, 0};
  const double fs = 8000.0, f0 = 157.3;
  for (const Build &build : Builds()) {
    // A count of zero only checks that the call is accepted.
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
        // Evaluated left to right; regrouping could change the last bit. Zero power drops the
        // bin's own frequency as well, so the value is 0 and the deviation exactly 1. Bin 10
        // contributes 10 * 8000 / 512 = 156.25 before its correction.
        const double value =
            power == 0.0 ? 0.0 : numerator / power * fs * 0.5 / kPi + b * fs / fft_size;
        ASSERT_TRUE(SameBits(amplitude[i], std::sqrt(power)) && SameBits(frequency[i], value) &&
                    SameBits(deviation[i], std::fabs((value / (i + 1.0) - f0) / f0)))
            << build.name << " count " << count << " harmonic " << i + 1;
      }
    }
  }
}

// One bin of two windowed frames from the rows of an N-point transform:
// the four lane sums added in the stated order, bit for bit in every build
// and alone or paired with another bin, and within rounding of the textbook
// DFT in long double.
TEST(RefinementKernels, BinTransformsAddTheLanesInOrder) {
  const double kPi = 3.141592653589793;
  std::mt19937 generator(20240611);
  std::uniform_real_distribution<double> draw(-1.0, 1.0);
  const int size = 1024;
  for (const Build &build : Builds()) {
    // All multiples of four, so the four lanes get equally many terms.
    for (int n : {4, 8, 12, 244, 344, 512}) {
      for (int bin : {0, 1, 7, 73, 96}) {
        std::vector<double> main(n), diff(n), cosine(n), sine(n);
        for (int t = 0; t < n; ++t) {
          main[t] = draw(generator);
          diff[t] = draw(generator);
          // Reduces the angle to one turn in integers before any rounding: bin 73 at t = 15 gives
          // 1095 % 1024 = 71.
          const int j = bin * t % size;
          cosine[t] = std::cos(2.0 * kPi * j / size);
          sine[t] = std::sin(2.0 * kPi * j / size);
        }
        double lanes[4][4] = {};
        long double exact[4] = {};
        for (int t = 0; t < n; ++t) {
          const double terms[4] = {main[t] * cosine[t], main[t] * sine[t], diff[t] * cosine[t],
                                   diff[t] * sine[t]};
          // Term t goes to lane t % 4, as in a four-wide accumulator: with n = 8, lane 1 sums t =
          // 1 and t = 5.
          for (int k = 0; k < 4; ++k) lanes[k][t % 4] += terms[k];
          const long double angle = 2.0L * kPi * bin * t / size;
          exact[0] += main[t] * std::cos(angle);
          exact[1] -= main[t] * std::sin(angle);
          exact[2] += diff[t] * std::cos(angle);
          exact[3] -= diff[t] * std::sin(angle);
        }
        double want[4];
        for (int k = 0; k < 4; ++k)
          want[k] = (lanes[k][0] + lanes[k][1]) + (lanes[k][2] + lanes[k][3]);
        // Negated after the sum, not term by term. For bin 0 the sine sum is +0.0, so the expected
        // imaginary part is -0.0 and the bit comparison insists on that sign.
        want[1] = -want[1];
        want[3] = -want[3];
        double got[4];
        build.bin(main.data(), diff.data(), n, cosine.data(), sine.data(), got, got + 2);
        // Beside another bin (here its own rows reversed), the same bits.
        std::vector<double> other_cosine(cosine.rbegin(), cosine.rend());
        std::vector<double> other_sine(sine.rbegin(), sine.rend());
        double paired[4], other[4], other_alone[4];
        // The bin under test goes second and the other first, so swapped rows or outputs show up,
        // except for bin 0, whose rows read the same reversed.
        const double *const cosines[2] = {other_cosine.data(), cosine.data()};
        const double *const sines[2] = {other_sine.data(), sine.data()};
        double *const main_bins[2] = {other, paired};
        double *const diff_bins[2] = {other + 2, paired + 2};
        build.pair(main.data(), diff.data(), n, cosines, sines, main_bins, diff_bins);
        build.bin(main.data(), diff.data(), n, other_cosine.data(), other_sine.data(), other_alone,
                  other_alone + 2);
        for (int k = 0; k < 4; ++k)
          ASSERT_TRUE(SameBits(paired[k], got[k]) && SameBits(other[k], other_alone[k]))
              << build.name << " pair, n " << n << " bin " << bin << " part " << k;
        for (int k = 0; k < 4; ++k) {
          ASSERT_TRUE(SameBits(got[k], want[k]))
              << build.name << " n " << n << " bin " << bin << " part " << k;
          // The tolerance grows with the number of terms summed, reaching 5.12e-11 at n = 512.
          EXPECT_NEAR(got[k], static_cast<double>(exact[k]), 1e-13 * n)
              << build.name << " n " << n << " bin " << bin << " part " << k;
        }
      }
    }
  }
}

}  // namespace
