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

#define KALVO_FFT_KERNELS fft_portable
#include "internal/fft_engine_kernels.h"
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

void BuildComplexTable(int n, double *table) {
  for (int l = n; l > 8; l /= 4) {
    const int l4 = l / 4;
    for (int p = 0; p < l4; ++p) {
      for (int k = 1; k <= 3; ++k) {
        const double angle = 2.0 * kPi * static_cast<double>(k * p) / l;
        table[(2 * k - 2) * l4 + p] = std::cos(angle);
        table[(2 * k - 1) * l4 + p] = -std::sin(angle);
      }
    }
    table += 6 * l4;
  }
}

std::size_t RealTableSize(int n) {
  return ComplexTableSize(n / 2) + 2 * static_cast<std::size_t>(n / 4 + 1);
}

std::size_t RealWorkSize(int n) { return 2 * static_cast<std::size_t>(n) + kFftWorkPadding; }

void BuildRealTable(int n, double *table) {
  const int m = n / 2;
  BuildComplexTable(m, table);
  double *split = table + ComplexTableSize(m);
  const int half = n / 4;
  for (int k = 0; k <= half; ++k) {
    const double angle = kPi * static_cast<double>(k) / m;
    split[k] = std::cos(angle);
    split[half + 1 + k] = std::sin(angle);
  }
}

bool FftAvx2Available() {
#if defined(KALVO_FFT_HAVE_AVX2_BUILD)
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return available;
#else
  return false;
#endif
}

void ConjugateComplexTransform(int n, bool negative_exponent, const double *in, double *out,
                               const double *table, double *work) {
#if defined(KALVO_FFT_HAVE_AVX2_BUILD)
  if (FftAvx2Available()) {
    fft_avx2::ConjugateComplexTransform(n, negative_exponent, in, out, table, work);
    return;
  }
#endif
  fft_portable::ConjugateComplexTransform(n, negative_exponent, in, out, table, work);
}

void RealForwardTransform(int n, const double *x, double *out, const double *table, double *work) {
#if defined(KALVO_FFT_HAVE_AVX2_BUILD)
  if (FftAvx2Available()) {
    fft_avx2::RealForwardTransform(n, x, out, table, work);
    return;
  }
#endif
  fft_portable::RealForwardTransform(n, x, out, table, work);
}

void RealInverseTransform(int n, const double *spectrum, double *y, const double *table,
                          double *work) {
#if defined(KALVO_FFT_HAVE_AVX2_BUILD)
  if (FftAvx2Available()) {
    fft_avx2::RealInverseTransform(n, spectrum, y, table, work);
    return;
  }
#endif
  fft_portable::RealInverseTransform(n, spectrum, y, table, work);
}

}  // namespace kalvo_internal
