// Builtin power-of-two FFT engine: split-array Stockham radix-4 complex FFT
// and the real transforms built on it.
//
// Stage layout. A complex transform of length m runs radix-4 stages with
// sub-length l = m, m/4, m/16, ... and stride s = m / l, each reading buffer x
// and writing buffer y:
//   a, b, c, d = x[q + s(p + k l/4)], k = 0..3
//   y[q + s(4p + k)] = w^(kp) * (radix-4 butterfly of a, b, c, d)[k]
// for p < l/4, q < s, w = e^(-2 pi i / l), while l > 8. The last stage needs
// no twiddles: an 8-point DFT when l = 8 remains, a 4-point one when l = 4
// (lengths 2, 4 and 8 are that stage alone). The first stage (s = 1) loops
// over p; the others loop over q, contiguous in both buffers.
//
// Table of a complex transform: for every radix-4 stage with l > 8, six
// arrays of l/4 doubles: Re w^p, Im w^p, Re w^2p, Im w^2p, Re w^3p, Im w^3p.
// Real transforms of length n add cos and sin of pi k / (n/2) for
// k = 0 .. n/4 behind the table of the length-n/2 complex transform.
#include "internal/fft_engine.h"

#include <cmath>
#include <cstddef>

#include "internal/cpu_features.h"

#define KALVO_FFT_KERNELS fft_portable
#include "internal/fft_engine_kernels.h"
#include "internal/fft_engine_bins_kernels.h"
#undef KALVO_FFT_KERNELS

namespace kalvo_internal {

namespace {

const double kPi = 3.141592653589793238462643383279502884;

}  // namespace

std::size_t ComplexTableSize(int n) {
  std::size_t size = 0;
  for (int l = n; l > 8; l /= 4) size += 6 * static_cast<std::size_t>(l / 4);
  return size;
}

std::size_t ComplexWorkSize(int n) { return 4 * static_cast<std::size_t>(n) + kFftWorkPadding; }

// Twiddle tables are filled with the cosine and negated sine of
// 2 pi j / l, evaluated as (2 pi * j) / l. Entry (k, p) of a stage of
// sub-length l = n / 4^t has the same angle as entry (k, 4^t p) of the first
// stage (numerator and denominator scaled by a power of two, which is exact),
// and the angle of w^2p or w^3p is that of w^j for j = 2p or 3p. Every value
// that already appears in the table is therefore copied instead of being
// evaluated again: the entries equal the direct evaluation bit for bit, with
// about half the calls to cos and sin for the first stage and none for the
// others.
void BuildComplexTable(int n, double *table) {
  if (n <= 8) return;
  const int l4 = n / 4;
  double *w1r = table, *w1i = table + l4;
  double *w2r = table + 2 * l4, *w2i = table + 3 * l4;
  double *w3r = table + 4 * l4, *w3i = table + 5 * l4;
  const auto evaluate = [n](int j, double *re, double *im) {
    const double angle = 2.0 * kPi * static_cast<double>(j) / n;
    *re = std::cos(angle);
    *im = -std::sin(angle);
  };
  // w^p: the angles below a quarter turn.
  for (int p = 0; p < l4; ++p) evaluate(p, &w1r[p], &w1i[p]);
  // w^2p: j = 2p, found in w^p while 2p < l4.
  for (int p = 0; p < l4; ++p) {
    if (2 * p < l4) {
      w2r[p] = w1r[2 * p];
      w2i[p] = w1i[2 * p];
    } else {
      evaluate(2 * p, &w2r[p], &w2i[p]);
    }
  }
  // w^3p: j = 3p, in w^p below l4, in w^2p for even j below 2 l4.
  for (int p = 0; p < l4; ++p) {
    const int j = 3 * p;
    if (j < l4) {
      w3r[p] = w1r[j];
      w3i[p] = w1i[j];
    } else if (j < 2 * l4 && j % 2 == 0) {
      w3r[p] = w2r[j / 2];
      w3i[p] = w2i[j / 2];
    } else {
      evaluate(j, &w3r[p], &w3i[p]);
    }
  }
  // Later stages: every 4^t-th entry of the first stage's six arrays.
  double *stage = table + 6 * l4;
  int step = 4;
  for (int l = n / 4; l > 8; l /= 4, step *= 4) {
    const int s4 = l / 4;
    for (int row = 0; row < 6; ++row) {
      const double *from = table + row * l4;
      double *to = stage + row * s4;
      for (int p = 0; p < s4; ++p) to[p] = from[p * step];
    }
    stage += 6 * s4;
  }
}

std::size_t RealTableSize(int n) {
  return ComplexTableSize(n / 2) + 2 * static_cast<std::size_t>(n / 4 + 1);
}

std::size_t RealWorkSize(int n) { return 2 * static_cast<std::size_t>(n) + kFftWorkPadding; }

// The split step's angles pi k / m, evaluated as (pi * k) / m: for even
// k = 2j the angle is that of twiddle j of the length-m complex table
// ((2 pi * j) / m, since doubling is exact), which holds j < m / 4 in w^p and
// j = m / 4 in w^2p. Only odd k are evaluated.
void BuildRealTable(int n, double *table) {
  const int m = n / 2;
  BuildComplexTable(m, table);
  double *split = table + ComplexTableSize(m);
  const int half = n / 4;
  const int l4 = m / 4;
  for (int k = 0; k <= half; ++k) {
    if (m > 8 && k % 2 == 0) {
      const int j = k / 2;
      const bool in_first = j < l4;
      const double c = in_first ? table[j] : table[2 * l4 + j / 2];
      const double minus_s = in_first ? table[l4 + j] : table[3 * l4 + j / 2];
      split[k] = c;
      split[half + 1 + k] = -minus_s;
    } else {
      const double angle = kPi * static_cast<double>(k) / m;
      split[k] = std::cos(angle);
      split[half + 1 + k] = std::sin(angle);
    }
  }
}

void ConjugateComplexTransform(int n, bool negative_exponent, const double *in, double *out,
                               const double *table, double *work) {
#if defined(KALVO_HAVE_AVX2_BUILD)
  if (CpuHasAvx2()) {
    fft_avx2::ConjugateComplexTransform(n, negative_exponent, in, out, table, work);
    return;
  }
#endif
  fft_portable::ConjugateComplexTransform(n, negative_exponent, in, out, table, work);
}

void RealForwardTransform(int n, const double *x, double *out, const double *table, double *work) {
#if defined(KALVO_HAVE_AVX2_BUILD)
  if (CpuHasAvx2()) {
    fft_avx2::RealForwardTransform(n, x, out, table, work);
    return;
  }
#endif
  fft_portable::RealForwardTransform(n, x, out, table, work);
}

void RealForwardTransform(int n, const double *x, double *out, const double *table, double *work,
                          int nonzero_length) {
#if defined(KALVO_HAVE_AVX2_BUILD)
  if (CpuHasAvx2()) {
    fft_avx2::RealForwardTransform(n, x, out, table, work, nonzero_length);
    return;
  }
#endif
  fft_portable::RealForwardTransform(n, x, out, table, work, nonzero_length);
}

void RealForwardTransformTimes(int n, const double *x, int nonzero_length, double *spectrum,
                               const double *table, double *work) {
#if defined(KALVO_HAVE_AVX2_BUILD)
  if (CpuHasAvx2()) {
    fft_avx2::RealForwardTransformTimes(n, x, nonzero_length, spectrum, table, work);
    return;
  }
#endif
  fft_portable::RealForwardTransformTimes(n, x, nonzero_length, spectrum, table, work);
}

void RealFilterTransform(int n, const double *x, int nonzero_length, const double *spectrum,
                         double *y, const double *table, double *work) {
#if defined(KALVO_HAVE_AVX2_BUILD)
  if (CpuHasAvx2()) {
    fft_avx2::RealFilterTransform(n, x, nonzero_length, spectrum, y, table, work);
    return;
  }
#endif
  fft_portable::RealFilterTransform(n, x, nonzero_length, spectrum, y, table, work);
}

void RealInverseTransform(int n, const double *spectrum, double *y, const double *table,
                          double *work) {
#if defined(KALVO_HAVE_AVX2_BUILD)
  if (CpuHasAvx2()) {
    fft_avx2::RealInverseTransform(n, spectrum, y, table, work);
    return;
  }
#endif
  fft_portable::RealInverseTransform(n, spectrum, y, table, work);
}

}  // namespace kalvo_internal
