// FFT kernels of the builtin engine: the stages, the complex core and the
// real split steps. This file is compiled twice, once for any processor
// (src/internal/fft_engine.cpp) and once for processors with AVX2
// (src/internal/fft_engine_avx2.cpp), each time inside the namespace named by
// KALVO_FFT_KERNELS. The AVX2 build includes the standard and intrinsics
// headers below before it switches the instruction set, so that only the
// kernels themselves (all of internal linkage) are compiled for AVX2.
//
// The two builds perform the same IEEE operations in the same order (no
// fused multiply-add, no reassociation), so their results are identical bit
// for bit; they differ only in vector width.
#ifndef KALVO_FFT_KERNELS
#error "define KALVO_FFT_KERNELS before including fft_engine_kernels.h"
#endif

#include <cstddef>

#include "internal/fft_engine.h"

// SSE2 is part of every x86-64 processor; elsewhere the portable loops run.
// The vector code writes arithmetic with the operators that GCC and Clang
// define on vector types (the same instructions as the intrinsics).
#if defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__))
#include <emmintrin.h>
#define KALVO_FFT_SSE2 1
#endif

// The stores of one butterfly loop go to several places of the same array at
// offsets known only at run time; these loops never write what a later
// iteration reads or writes, which the pragma tells the compiler so that it
// vectorises them without run-time overlap checks.
#if defined(__clang__)
#define KALVO_INDEPENDENT_ITERATIONS _Pragma("clang loop vectorize(assume_safety)")
#elif defined(__GNUC__)
#define KALVO_INDEPENDENT_ITERATIONS _Pragma("GCC ivdep")
#else
#define KALVO_INDEPENDENT_ITERATIONS
#endif

namespace kalvo_internal {
namespace KALVO_FFT_KERNELS {

namespace {

// The radix-4 butterfly of the first stage with its twiddles, on doubles or
// on vectors of doubles: the same operations in the same order either way.
// y receives Re/Im of outputs 0 to 3 in turn.
template <typename V>
inline void TwiddledButterfly4(const V &ar, const V &ai, const V &br, const V &bi, const V &cr,
                               const V &ci, const V &dr, const V &di, const V &w1r, const V &w1i,
                               const V &w2r, const V &w2i, const V &w3r, const V &w3i, V *y) {
  const V s0r = ar + cr, s0i = ai + ci;
  const V d0r = ar - cr, d0i = ai - ci;
  const V s1r = br + dr, s1i = bi + di;
  const V d1r = br - dr, d1i = bi - di;
  // (a - c) - i (b - d) and (a - c) + i (b - d)
  const V u1r = d0r + d1i, u1i = d0i - d1r;
  const V u3r = d0r - d1i, u3i = d0i + d1r;
  const V u2r = s0r - s1r, u2i = s0i - s1i;
  y[0] = s0r + s1r;
  y[1] = s0i + s1i;
  y[2] = u1r * w1r - u1i * w1i;
  y[3] = u1r * w1i + u1i * w1r;
  y[4] = u2r * w2r - u2i * w2i;
  y[5] = u2r * w2i + u2i * w2r;
  y[6] = u3r * w3r - u3i * w3i;
  y[7] = u3r * w3i + u3i * w3r;
}

#if defined(KALVO_FFT_AVX2_KERNELS)
// Stores the outputs of four first-stage butterflies, one per lane: y[2 q]
// and y[2 q + 1] hold the real and imaginary parts of output q of each. The
// lanes are transposed so that output q of the butterfly in lane j goes to
// entry 4 j + q of yr and yi (sixteen consecutive entries each).
inline void StoreFirstStageOutputs(const __m256d *y, double *yr, double *yi) {
  for (int part = 0; part < 2; ++part) {
    double *dst = part == 0 ? yr : yi;
    const __m256d t0 = _mm256_unpacklo_pd(y[part], y[2 + part]);
    const __m256d t1 = _mm256_unpackhi_pd(y[part], y[2 + part]);
    const __m256d t2 = _mm256_unpacklo_pd(y[4 + part], y[6 + part]);
    const __m256d t3 = _mm256_unpackhi_pd(y[4 + part], y[6 + part]);
    _mm256_storeu_pd(dst, _mm256_permute2f128_pd(t0, t2, 0x20));
    _mm256_storeu_pd(dst + 4, _mm256_permute2f128_pd(t1, t3, 0x20));
    _mm256_storeu_pd(dst + 8, _mm256_permute2f128_pd(t0, t2, 0x31));
    _mm256_storeu_pd(dst + 12, _mm256_permute2f128_pd(t1, t3, 0x31));
  }
}
#endif

// First radix-4 stage, s = 1, l = m >= 16: inputs read with stride kIn (1
// split; 2 interleaved, where xr and xi point at either part of the pairs),
// outputs written to split arrays. Output k of butterfly p goes to 4p + k: the
// vector paths compute consecutive p in the lanes and transpose in registers
// before storing, and deinterleave pairs on loading.
//
// Only the butterflies p_begin <= p < p_end run (0 and m / 4 for the whole
// stage), and only the first kPresent of their inputs a, b, c, d (1 to 4)
// are read; the others are zero, and the butterfly takes them as zeros.
template <int kIn, int kPresent = 4>
void FirstRadix4(int m, int p_begin, int p_end, const double *__restrict xr,
                 const double *__restrict xi, const double *__restrict table, double *__restrict yr,
                 double *__restrict yi) {
  const int l4 = m / 4;
  const double *__restrict w1r = table;
  const double *__restrict w1i = table + l4;
  const double *__restrict w2r = table + 2 * l4;
  const double *__restrict w2i = table + 3 * l4;
  const double *__restrict w3r = table + 4 * l4;
  const double *__restrict w3i = table + 5 * l4;
  int p = p_begin;
#if defined(KALVO_FFT_AVX2_KERNELS)
  {
    const bool swapped = kIn == 2 && xi < xr;
    const double *pairs = swapped ? xi : xr;
    for (; p + 3 < p_end; p += 4) {
      __m256d v[8];  // Re a, Im a, Re b, ... for butterflies p..p+3
      for (int k = 0; k < 4; ++k) {
        if (k >= kPresent) {
          v[2 * k] = _mm256_setzero_pd();
          v[2 * k + 1] = _mm256_setzero_pd();
        } else if (kIn == 1) {
          v[2 * k] = _mm256_loadu_pd(xr + p + k * l4);
          v[2 * k + 1] = _mm256_loadu_pd(xi + p + k * l4);
        } else {
          const double *src = pairs + 2 * (p + k * l4);
          const __m256d v0 = _mm256_loadu_pd(src), v1 = _mm256_loadu_pd(src + 4);
          const __m256d t0 = _mm256_permute2f128_pd(v0, v1, 0x20);
          const __m256d t1 = _mm256_permute2f128_pd(v0, v1, 0x31);
          const __m256d first = _mm256_unpacklo_pd(t0, t1), second = _mm256_unpackhi_pd(t0, t1);
          v[2 * k] = swapped ? second : first;
          v[2 * k + 1] = swapped ? first : second;
        }
      }
      __m256d y[8];
      TwiddledButterfly4(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], _mm256_loadu_pd(w1r + p),
                         _mm256_loadu_pd(w1i + p), _mm256_loadu_pd(w2r + p),
                         _mm256_loadu_pd(w2i + p), _mm256_loadu_pd(w3r + p),
                         _mm256_loadu_pd(w3i + p), y);
      StoreFirstStageOutputs(y, yr + 4 * p, yi + 4 * p);
    }
  }
#elif defined(KALVO_FFT_SSE2)
  {
    const bool swapped = kIn == 2 && xi < xr;
    const double *pairs = swapped ? xi : xr;
    for (; p + 1 < p_end; p += 2) {
      __m128d v[8];  // Re a, Im a, Re b, ... for butterflies p, p+1
      for (int k = 0; k < 4; ++k) {
        if (k >= kPresent) {
          v[2 * k] = _mm_setzero_pd();
          v[2 * k + 1] = _mm_setzero_pd();
        } else if (kIn == 1) {
          v[2 * k] = _mm_loadu_pd(xr + p + k * l4);
          v[2 * k + 1] = _mm_loadu_pd(xi + p + k * l4);
        } else {
          const double *src = pairs + 2 * (p + k * l4);
          const __m128d v0 = _mm_loadu_pd(src), v1 = _mm_loadu_pd(src + 2);
          const __m128d first = _mm_unpacklo_pd(v0, v1), second = _mm_unpackhi_pd(v0, v1);
          v[2 * k] = swapped ? second : first;
          v[2 * k + 1] = swapped ? first : second;
        }
      }
      __m128d y[8];
      TwiddledButterfly4(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], _mm_loadu_pd(w1r + p),
                         _mm_loadu_pd(w1i + p), _mm_loadu_pd(w2r + p), _mm_loadu_pd(w2i + p),
                         _mm_loadu_pd(w3r + p), _mm_loadu_pd(w3i + p), y);
      for (int part = 0; part < 2; ++part) {
        double *dst = (part == 0 ? yr : yi) + 4 * p;
        _mm_storeu_pd(dst, _mm_unpacklo_pd(y[part], y[2 + part]));
        _mm_storeu_pd(dst + 2, _mm_unpacklo_pd(y[4 + part], y[6 + part]));
        _mm_storeu_pd(dst + 4, _mm_unpackhi_pd(y[part], y[2 + part]));
        _mm_storeu_pd(dst + 6, _mm_unpackhi_pd(y[4 + part], y[6 + part]));
      }
    }
  }
#endif
  for (; p < p_end; ++p) {
    double y[8];
    TwiddledButterfly4(
        xr[kIn * p], xi[kIn * p], kPresent > 1 ? xr[kIn * (p + l4)] : 0.0,
        kPresent > 1 ? xi[kIn * (p + l4)] : 0.0, kPresent > 2 ? xr[kIn * (p + 2 * l4)] : 0.0,
        kPresent > 2 ? xi[kIn * (p + 2 * l4)] : 0.0, kPresent > 3 ? xr[kIn * (p + 3 * l4)] : 0.0,
        kPresent > 3 ? xi[kIn * (p + 3 * l4)] : 0.0, w1r[p], w1i[p], w2r[p], w2i[p], w3r[p], w3i[p],
        y);
    for (int k = 0; k < 4; ++k) {
      yr[4 * p + k] = y[2 * k];
      yi[4 * p + k] = y[2 * k + 1];
    }
  }
}

// First-stage butterflies p_begin <= p < p_end when only their input a may
// be non-zero (inputs b, c, d are zero and not read): the outputs reduce to a
// and the three twiddled copies of a. These are the values of the full
// butterfly (a + 0 = a and a - 0 = a exactly; only the sign of a zero may
// differ). Outputs 4 p_begin .. 4 p_end - 1 are written; the vector path
// transposes in registers as FirstRadix4 does.
template <int kIn>
void FirstRadix4Sparse(int m, int p_begin, int p_end, const double *__restrict xr,
                       const double *__restrict xi, const double *__restrict table,
                       double *__restrict yr, double *__restrict yi) {
  const int l4 = m / 4;
  const double *__restrict w1r = table;
  const double *__restrict w1i = table + l4;
  const double *__restrict w2r = table + 2 * l4;
  const double *__restrict w2i = table + 3 * l4;
  const double *__restrict w3r = table + 4 * l4;
  const double *__restrict w3i = table + 5 * l4;
  int p = p_begin;
#if defined(KALVO_FFT_AVX2_KERNELS)
  {
    const bool swapped = kIn == 2 && xi < xr;
    const double *pairs = swapped ? xi : xr;
    for (; p + 3 < p_end; p += 4) {
      __m256d ar, ai;
      if (kIn == 1) {
        ar = _mm256_loadu_pd(xr + p);
        ai = _mm256_loadu_pd(xi + p);
      } else {
        const double *src = pairs + 2 * p;
        const __m256d v0 = _mm256_loadu_pd(src), v1 = _mm256_loadu_pd(src + 4);
        const __m256d t0 = _mm256_permute2f128_pd(v0, v1, 0x20);
        const __m256d t1 = _mm256_permute2f128_pd(v0, v1, 0x31);
        const __m256d first = _mm256_unpacklo_pd(t0, t1), second = _mm256_unpackhi_pd(t0, t1);
        ar = swapped ? second : first;
        ai = swapped ? first : second;
      }
      const __m256d v1r = _mm256_loadu_pd(w1r + p), v1i = _mm256_loadu_pd(w1i + p);
      const __m256d v2r = _mm256_loadu_pd(w2r + p), v2i = _mm256_loadu_pd(w2i + p);
      const __m256d v3r = _mm256_loadu_pd(w3r + p), v3i = _mm256_loadu_pd(w3i + p);
      const __m256d y[8] = {ar,
                            ai,
                            ar * v1r - ai * v1i,
                            ar * v1i + ai * v1r,
                            ar * v2r - ai * v2i,
                            ar * v2i + ai * v2r,
                            ar * v3r - ai * v3i,
                            ar * v3i + ai * v3r};
      StoreFirstStageOutputs(y, yr + 4 * p, yi + 4 * p);
    }
  }
#endif
  for (; p < p_end; ++p) {
    const double ar = xr[kIn * p], ai = xi[kIn * p];
    yr[4 * p] = ar;
    yi[4 * p] = ai;
    yr[4 * p + 1] = ar * w1r[p] - ai * w1i[p];
    yi[4 * p + 1] = ar * w1i[p] + ai * w1r[p];
    yr[4 * p + 2] = ar * w2r[p] - ai * w2i[p];
    yi[4 * p + 2] = ar * w2i[p] + ai * w2r[p];
    yr[4 * p + 3] = ar * w3r[p] - ai * w3i[p];
    yi[4 * p + 3] = ar * w3i[p] + ai * w3r[p];
  }
}

// Butterflies p_begin <= p < p_end of the first stage when only the first
// kPresent of their inputs a, b, c, d (1 to 3) lie below the stored length of
// the input; the others are zero and are not read. The butterfly with those
// zeros gives the values of the full butterfly (only the sign of a zero may
// differ).
template <int kIn, int kPresent>
void FirstRadix4Partial(int m, int p_begin, int p_end, const double *__restrict xr,
                        const double *__restrict xi, const double *__restrict table,
                        double *__restrict yr, double *__restrict yi) {
  if (kPresent == 1)
    FirstRadix4Sparse<kIn>(m, p_begin, p_end, xr, xi, table, yr, yi);
  else
    FirstRadix4<kIn, kPresent>(m, p_begin, p_end, xr, xi, table, yr, yi);
}

// Middle radix-4 stage of sub-length l > 8 and stride s = m / l >= 4: for
// each p, s consecutive butterflies sharing the twiddles of p.
// kS is s when known at compile time (the short runs of the second stage),
// else 0. Only the butterflies p_begin <= p < p_end run (0 and l / 4 for the
// whole stage), and only the first kPresent of their inputs a, b, c, d are
// read; the others are taken as zero, as in FirstRadix4Partial.
template <int kS, int kPresent = 4>
void MiddleRadix4(int m, int l, std::ptrdiff_t p_begin, std::ptrdiff_t p_end,
                  const double *__restrict xr, const double *__restrict xi,
                  const double *__restrict table, double *__restrict yr, double *__restrict yi) {
  typedef std::ptrdiff_t Index;
  const Index l4 = l / 4;
  const Index s = kS != 0 ? kS : m / l;
  const Index quarter = s * l4;  // m / 4
  for (Index p = p_begin; p < p_end; ++p) {
    const double w1r = table[p], w1i = table[l4 + p];
    const double w2r = table[2 * l4 + p], w2i = table[3 * l4 + p];
    const double w3r = table[4 * l4 + p], w3i = table[5 * l4 + p];
    const Index in = s * p;
    const Index out = 4 * s * p;
    KALVO_INDEPENDENT_ITERATIONS
    for (Index q = 0; q < s; ++q) {
      const double ar = xr[in + q], ai = xi[in + q];
      const double br = kPresent > 1 ? xr[in + quarter + q] : 0.0;
      const double bi = kPresent > 1 ? xi[in + quarter + q] : 0.0;
      const double cr = kPresent > 2 ? xr[in + 2 * quarter + q] : 0.0;
      const double ci = kPresent > 2 ? xi[in + 2 * quarter + q] : 0.0;
      const double dr = kPresent > 3 ? xr[in + 3 * quarter + q] : 0.0;
      const double di = kPresent > 3 ? xi[in + 3 * quarter + q] : 0.0;
      const double s0r = ar + cr, s0i = ai + ci;
      const double d0r = ar - cr, d0i = ai - ci;
      const double s1r = br + dr, s1i = bi + di;
      const double d1r = br - dr, d1i = bi - di;
      const double u1r = d0r + d1i, u1i = d0i - d1r;
      const double u3r = d0r - d1i, u3i = d0i + d1r;
      const double u2r = s0r - s1r, u2i = s0i - s1i;
      yr[out + q] = s0r + s1r;
      yi[out + q] = s0i + s1i;
      yr[out + s + q] = u1r * w1r - u1i * w1i;
      yi[out + s + q] = u1r * w1i + u1i * w1r;
      yr[out + 2 * s + q] = u2r * w2r - u2i * w2i;
      yi[out + 2 * s + q] = u2r * w2i + u2i * w2r;
      yr[out + 3 * s + q] = u3r * w3r - u3i * w3i;
      yi[out + 3 * s + q] = u3r * w3i + u3i * w3r;
    }
  }
}

// Last radix-4 stage (l = 4, no twiddles, s = m / 4): input stride kIn,
// output stride kOut, real and imaginary outputs multiplied by kSr and kSi
// (+1 or -1, exact).
template <int kIn, int kOut, int kSr, int kSi>
void LastRadix4(int m, const double *__restrict xr, const double *__restrict xi,
                double *__restrict yr, double *__restrict yi) {
  const int s = m / 4;
  const double gr = kSr, gi = kSi;
  KALVO_INDEPENDENT_ITERATIONS
  for (int q = 0; q < s; ++q) {
    const double ar = xr[kIn * q], ai = xi[kIn * q];
    const double br = xr[kIn * (q + s)], bi = xi[kIn * (q + s)];
    const double cr = xr[kIn * (q + 2 * s)], ci = xi[kIn * (q + 2 * s)];
    const double dr = xr[kIn * (q + 3 * s)], di = xi[kIn * (q + 3 * s)];
    const double s0r = ar + cr, s0i = ai + ci;
    const double d0r = ar - cr, d0i = ai - ci;
    const double s1r = br + dr, s1i = bi + di;
    const double d1r = br - dr, d1i = bi - di;
    yr[kOut * q] = gr * (s0r + s1r);
    yi[kOut * q] = gi * (s0i + s1i);
    yr[kOut * (q + s)] = gr * (d0r + d1i);
    yi[kOut * (q + s)] = gi * (d0i - d1r);
    yr[kOut * (q + 2 * s)] = gr * (s0r - s1r);
    yi[kOut * (q + 2 * s)] = gi * (s0i - s1i);
    yr[kOut * (q + 3 * s)] = gr * (d0r - d1i);
    yi[kOut * (q + 3 * s)] = gi * (d0i + d1r);
  }
}

// Last radix-2 stage (l = 2, s = m / 2), strides and signs as above.
template <int kIn, int kOut, int kSr, int kSi>
void LastRadix2(int m, const double *__restrict xr, const double *__restrict xi,
                double *__restrict yr, double *__restrict yi) {
  const int s = m / 2;
  const double gr = kSr, gi = kSi;
  KALVO_INDEPENDENT_ITERATIONS
  for (int q = 0; q < s; ++q) {
    const double ar = xr[kIn * q], ai = xi[kIn * q];
    const double br = xr[kIn * (q + s)], bi = xi[kIn * (q + s)];
    yr[kOut * q] = gr * (ar + br);
    yi[kOut * q] = gi * (ai + bi);
    yr[kOut * (q + s)] = gr * (ar - br);
    yi[kOut * (q + s)] = gi * (ai - bi);
  }
}

// Last radix-8 stage (l = 8, s = m / 8): an 8-point DFT of
// x[q + s k], k = 0..7, into y[q + s r], as a radix-2 step (differences
// turned by e^(-i pi k/4)) followed by two 4-point DFTs for the even and odd
// outputs. Strides and signs as above.
template <int kIn, int kOut, int kSr, int kSi>
void LastRadix8(int m, const double *__restrict xr, const double *__restrict xi,
                double *__restrict yr, double *__restrict yi) {
  const int s = m / 8;
  const double gr = kSr, gi = kSi;
  const double h = 0.70710678118654752440084436210484903928;  // sqrt(1/2)
  KALVO_INDEPENDENT_ITERATIONS
  for (int q = 0; q < s; ++q) {
    double ar[4], ai[4], br[4], bi[4];
    for (int k = 0; k < 4; ++k) {
      const double ur = xr[kIn * (q + s * k)], ui = xi[kIn * (q + s * k)];
      const double vr = xr[kIn * (q + s * (k + 4))], vi = xi[kIn * (q + s * (k + 4))];
      ar[k] = ur + vr;
      ai[k] = ui + vi;
      br[k] = ur - vr;
      bi[k] = ui - vi;
    }
    // b1 (1 - i) h, b2 (-i), b3 (-1 - i) h
    const double b1r = h * (br[1] + bi[1]), b1i = h * (bi[1] - br[1]);
    const double b2r = bi[2], b2i = -br[2];
    const double b3r = h * (bi[3] - br[3]), b3i = -h * (br[3] + bi[3]);
    const double tr[2][4] = {{ar[0], ar[1], ar[2], ar[3]}, {br[0], b1r, b2r, b3r}};
    const double ti[2][4] = {{ai[0], ai[1], ai[2], ai[3]}, {bi[0], b1i, b2i, b3i}};
    for (int odd = 0; odd < 2; ++odd) {
      const double s0r = tr[odd][0] + tr[odd][2], s0i = ti[odd][0] + ti[odd][2];
      const double d0r = tr[odd][0] - tr[odd][2], d0i = ti[odd][0] - ti[odd][2];
      const double s1r = tr[odd][1] + tr[odd][3], s1i = ti[odd][1] + ti[odd][3];
      const double d1r = tr[odd][1] - tr[odd][3], d1i = ti[odd][1] - ti[odd][3];
      yr[kOut * (q + s * odd)] = gr * (s0r + s1r);
      yi[kOut * (q + s * odd)] = gi * (s0i + s1i);
      yr[kOut * (q + s * (2 + odd))] = gr * (d0r + d1i);
      yi[kOut * (q + s * (2 + odd))] = gi * (d0i - d1r);
      yr[kOut * (q + s * (4 + odd))] = gr * (s0r - s1r);
      yi[kOut * (q + s * (4 + odd))] = gi * (s0i - s1i);
      yr[kOut * (q + s * (6 + odd))] = gr * (d0r - d1i);
      yi[kOut * (q + s * (6 + odd))] = gi * (d0i + d1r);
    }
  }
}

// Number of middle stages (sub-lengths m/4, m/16, ... above 4) of length m.
int MiddleStages(int m) {
  int count = 0;
  for (int l = m / 4; l > 8; l /= 4) ++count;
  return count;
}

// A split complex array: real parts and imaginary parts.
struct Split {
  double *re;
  double *im;
};

// The two stage buffers of a length-m transform inside the work area. The
// butterflies walk all four arrays in step, each at several places a
// power-of-two distance apart, so without padding every stream would fall
// into the same cache sets. The offsets spread the arrays about a quarter of
// 4 KiB apart (whole cache lines), which keeps the large-stride last stages
// from evicting their own data.
constexpr std::size_t kPad[4] = {0, 128, 264, 392};
static_assert(kPad[3] < kFftWorkPadding, "work padding too small");

void StageBuffers(int m, double *work, Split *a, Split *b) {
  const std::size_t n = static_cast<std::size_t>(m);
  a->re = work + kPad[0];
  a->im = work + n + kPad[1];
  b->re = work + 2 * n + kPad[2];
  b->im = work + 3 * n + kPad[3];
}

// The buffer (a or b) that no stage writes, where ForwardCore may put its
// output.
Split FreeBuffer(int m, Split a, Split b) {
  if (m <= 8) return a;
  return MiddleStages(m) % 2 == 0 ? b : a;
}

// Middle stage (stride s = m / l) when only the elements 0 .. count s - 1
// (at most m / 4) may be non-zero: the butterflies p < count, with
// b = c = d = 0 as in FirstRadix4Sparse. Elements 0 .. 4 count s - 1 are
// written.
void MiddleRadix4Sparse(int m, int l, int count, const double *__restrict xr,
                        const double *__restrict xi, const double *__restrict table,
                        double *__restrict yr, double *__restrict yi) {
  typedef std::ptrdiff_t Index;
  const Index l4 = l / 4;
  const Index s = m / l;
  for (Index p = 0; p < count; ++p) {
    const double w1r = table[p], w1i = table[l4 + p];
    const double w2r = table[2 * l4 + p], w2i = table[3 * l4 + p];
    const double w3r = table[4 * l4 + p], w3i = table[5 * l4 + p];
    const Index in = s * p;
    const Index out = 4 * s * p;
    KALVO_INDEPENDENT_ITERATIONS
    for (Index q = 0; q < s; ++q) {
      const double ar = xr[in + q], ai = xi[in + q];
      yr[out + q] = ar;
      yi[out + q] = ai;
      yr[out + s + q] = ar * w1r - ai * w1i;
      yi[out + s + q] = ar * w1i + ai * w1r;
      yr[out + 2 * s + q] = ar * w2r - ai * w2i;
      yi[out + 2 * s + q] = ar * w2i + ai * w2r;
      yr[out + 3 * s + q] = ar * w3r - ai * w3i;
      yi[out + 3 * s + q] = ar * w3i + ai * w3r;
    }
  }
}

// Stores the zeros of elements from .. m - 1 of a stage buffer.
void ClearTail(Split buffer, int from, int m) {
  for (int j = from; j < m; ++j) {
    buffer.re[j] = 0.0;
    buffer.im[j] = 0.0;
  }
}

// Negative-exponent complex transform of length m >= 2. The input has stride
// kIn (1 split, 2 interleaved); the last stage writes the output with stride
// kOut, multiplied by the signs kSr and kSi. Stages alternate between the
// buffers a and b; the input may lie in b, the output in FreeBuffer(m, a, b)
// or outside both. Input and output must not overlap when m <= 8 (a single
// stage reads the input and writes the output).
//
// Inputs from `nonzero` on are zero (nonzero = m for a general input). While
// the elements that may be non-zero fill at most a quarter of a stage's
// input, the stage works on them alone (and spreads them over four times as
// many); the zeros are stored when a stage first reads beyond them.
template <int kIn, int kOut, int kSr, int kSi>
void ForwardCore(int m, const double *xr, const double *xi, double *yr, double *yi,
                 const double *table, Split a, Split b, int nonzero) {
  if (m == 2) {
    LastRadix2<kIn, kOut, kSr, kSi>(m, xr, xi, yr, yi);
    return;
  }
  if (m == 4) {
    LastRadix4<kIn, kOut, kSr, kSi>(m, xr, xi, yr, yi);
    return;
  }
  if (m == 8) {
    LastRadix8<kIn, kOut, kSr, kSi>(m, xr, xi, yr, yi);
    return;
  }
  Split cur = a;
  Split other = b;
  const int l4 = m / 4;
  if (nonzero < 0) nonzero = 0;
  // Elements 0 .. filled - 1 of cur are stored, the others are zero.
  int filled = m;
  if (nonzero <= l4) {
    FirstRadix4Sparse<kIn>(m, 0, nonzero, xr, xi, table, cur.re, cur.im);
    filled = 4 * nonzero;
  } else if (nonzero < m) {
    // Butterfly p reads p, p + m/4, p + m/2, p + 3m/4: those below
    // `nonzero`, fewer as p grows.
    const auto bound = [l4](int v) { return v < 0 ? 0 : v > l4 ? l4 : v; };
    const int all = bound(nonzero - 3 * l4), three = bound(nonzero - 2 * l4);
    const int two = bound(nonzero - l4);
    FirstRadix4<kIn>(m, 0, all, xr, xi, table, cur.re, cur.im);
    FirstRadix4Partial<kIn, 3>(m, all, three, xr, xi, table, cur.re, cur.im);
    FirstRadix4Partial<kIn, 2>(m, three, two, xr, xi, table, cur.re, cur.im);
    FirstRadix4Partial<kIn, 1>(m, two, l4, xr, xi, table, cur.re, cur.im);
  } else {
    FirstRadix4<kIn>(m, 0, l4, xr, xi, table, cur.re, cur.im);
  }
  table += 6 * l4;
  int l = m / 4;
  for (; l > 8; l /= 4) {
    // filled is a multiple of the stride s: it starts as a multiple of 4 and
    // every sparse stage multiplies it by 4.
    const int s = m / l;
    const int p_end = l / 4;
    if (filled <= l4) {
      MiddleRadix4Sparse(m, l, filled / s, cur.re, cur.im, table, other.re, other.im);
      filled *= 4;
    } else if (filled < m) {
      // As in the first stage, with butterfly p at s p + q, q < s.
      const auto bound = [p_end](int v) { return v < 0 ? 0 : v > p_end ? p_end : v; };
      const int all = bound((filled - 3 * l4) / s), three = bound((filled - 2 * l4) / s);
      const int two = bound((filled - l4) / s);
      if (s == 4) {
        MiddleRadix4<4, 4>(m, l, 0, all, cur.re, cur.im, table, other.re, other.im);
        MiddleRadix4<4, 3>(m, l, all, three, cur.re, cur.im, table, other.re, other.im);
        MiddleRadix4<4, 2>(m, l, three, two, cur.re, cur.im, table, other.re, other.im);
        MiddleRadix4<4, 1>(m, l, two, p_end, cur.re, cur.im, table, other.re, other.im);
      } else {
        MiddleRadix4<0, 4>(m, l, 0, all, cur.re, cur.im, table, other.re, other.im);
        MiddleRadix4<0, 3>(m, l, all, three, cur.re, cur.im, table, other.re, other.im);
        MiddleRadix4<0, 2>(m, l, three, two, cur.re, cur.im, table, other.re, other.im);
        MiddleRadix4<0, 1>(m, l, two, p_end, cur.re, cur.im, table, other.re, other.im);
      }
      filled = m;
    } else if (s == 4) {
      MiddleRadix4<4>(m, l, 0, p_end, cur.re, cur.im, table, other.re, other.im);
    } else if (s == 16) {
      MiddleRadix4<16>(m, l, 0, p_end, cur.re, cur.im, table, other.re, other.im);
    } else if (s == 64) {
      MiddleRadix4<64>(m, l, 0, p_end, cur.re, cur.im, table, other.re, other.im);
    } else {
      MiddleRadix4<0>(m, l, 0, p_end, cur.re, cur.im, table, other.re, other.im);
    }
    table += 6 * (l / 4);
    const Split t = cur;
    cur = other;
    other = t;
  }
  // Inputs so sparse that no middle stage filled the buffer: store the
  // zeros for the last stage.
  if (filled < m) ClearTail(cur, filled, m);
  if (l == 8)
    LastRadix8<1, kOut, kSr, kSi>(m, cur.re, cur.im, yr, yi);
  else
    LastRadix4<1, kOut, kSr, kSi>(m, cur.re, cur.im, yr, yi);
}

// Arithmetic of the split steps for one pair of bins k, j = m - k; V is
// double or a vector of doubles, lane by lane the same operations, so the
// results do not depend on the path. ForwardPair: from the half-length
// spectrum z to the spectrum x of the real forward transform. Product: the
// complex product a b formed as (ar br - ai bi, ar bi + ai br). InversePair:
// from the spectrum x to the input z of the half-length inverse transform.
template <typename V>
inline void ForwardPair(V zkr, V zki, V zjr, V zji, V c, V s, V half, V *xkr, V *xki, V *xjr,
                        V *xji) {
  const V er = half * (zkr + zjr), ei = half * (zki - zji);
  const V or_ = half * (zki + zji), oi = half * (zjr - zkr);
  const V tr = or_ * c + oi * s;
  const V ti = oi * c - or_ * s;
  *xkr = er + tr;
  *xki = ei + ti;
  *xjr = er - tr;
  *xji = ti - ei;
}

template <typename V>
inline void Product(V ar, V ai, V br, V bi, V *pr, V *pi) {
  *pr = ar * br - ai * bi;
  *pi = ar * bi + ai * br;
}

template <typename V>
inline void InversePair(V xkr, V xki, V xjr, V xji, V c, V s, V *zkr, V *zki, V *zjr, V *zji) {
  const V sr = xkr + xjr, si = xki - xji;
  const V dr = xkr - xjr, di = xki + xji;
  const V t1 = c * di + s * dr;
  const V t2 = c * dr - s * di;
  *zkr = sr - t1;
  *zki = si + t2;
  *zjr = sr + t1;
  *zji = t2 - si;
}

// Loads and stores of the vector paths: bins k, k+1, ... and j, j-1, ... in
// the lanes, from and to split arrays (zr, zi) or an interleaved spectrum y.
#if defined(KALVO_FFT_AVX2_KERNELS)
inline void LoadSplit(const double *zr, const double *zi, int k, int j, __m256d *kr, __m256d *ki,
                      __m256d *jr, __m256d *ji) {
  *kr = _mm256_loadu_pd(zr + k);
  *ki = _mm256_loadu_pd(zi + k);
  *jr = _mm256_permute4x64_pd(_mm256_loadu_pd(zr + j - 3), 0x1b);
  *ji = _mm256_permute4x64_pd(_mm256_loadu_pd(zi + j - 3), 0x1b);
}

inline void StoreSplit(__m256d kr, __m256d ki, __m256d jr, __m256d ji, int k, int j, double *zr,
                       double *zi) {
  _mm256_storeu_pd(zr + k, kr);
  _mm256_storeu_pd(zi + k, ki);
  _mm256_storeu_pd(zr + j - 3, _mm256_permute4x64_pd(jr, 0x1b));
  _mm256_storeu_pd(zi + j - 3, _mm256_permute4x64_pd(ji, 0x1b));
}

inline void LoadInterleaved(const double *y, int k, int j, __m256d *kr, __m256d *ki, __m256d *jr,
                            __m256d *ji) {
  const __m256d v0 = _mm256_loadu_pd(y + 2 * k), v1 = _mm256_loadu_pd(y + 2 * k + 4);
  const __m256d w0 = _mm256_loadu_pd(y + 2 * j - 2), w1 = _mm256_loadu_pd(y + 2 * j - 6);
  // Elements 0 and 2 in one vector, 1 and 3 in the other, then split into
  // real and imaginary parts.
  const __m256d ka = _mm256_permute2f128_pd(v0, v1, 0x20);
  const __m256d kb = _mm256_permute2f128_pd(v0, v1, 0x31);
  const __m256d ja = _mm256_permute2f128_pd(w0, w1, 0x31);
  const __m256d jb = _mm256_permute2f128_pd(w0, w1, 0x20);
  *kr = _mm256_unpacklo_pd(ka, kb);
  *ki = _mm256_unpackhi_pd(ka, kb);
  *jr = _mm256_unpacklo_pd(ja, jb);
  *ji = _mm256_unpackhi_pd(ja, jb);
}

inline void StoreInterleaved(__m256d kr, __m256d ki, __m256d jr, __m256d ji, int k, int j,
                             double *y) {
  // (r, i) pairs: unpacklo gives lanes 0 and 2, unpackhi lanes 1 and 3.
  const __m256d klo = _mm256_unpacklo_pd(kr, ki), khi = _mm256_unpackhi_pd(kr, ki);
  _mm256_storeu_pd(y + 2 * k, _mm256_permute2f128_pd(klo, khi, 0x20));
  _mm256_storeu_pd(y + 2 * k + 4, _mm256_permute2f128_pd(klo, khi, 0x31));
  const __m256d jlo = _mm256_unpacklo_pd(jr, ji), jhi = _mm256_unpackhi_pd(jr, ji);
  _mm256_storeu_pd(y + 2 * j - 2, _mm256_permute2f128_pd(jhi, jlo, 0x20));
  _mm256_storeu_pd(y + 2 * j - 6, _mm256_permute2f128_pd(jhi, jlo, 0x31));
}
#endif

#if defined(KALVO_FFT_SSE2)
inline void LoadSplit(const double *zr, const double *zi, int k, int j, __m128d *kr, __m128d *ki,
                      __m128d *jr, __m128d *ji) {
  *kr = _mm_loadu_pd(zr + k);
  *ki = _mm_loadu_pd(zi + k);
  *jr = _mm_shuffle_pd(_mm_loadu_pd(zr + j - 1), _mm_loadu_pd(zr + j - 1), 1);
  *ji = _mm_shuffle_pd(_mm_loadu_pd(zi + j - 1), _mm_loadu_pd(zi + j - 1), 1);
}

inline void StoreSplit(__m128d kr, __m128d ki, __m128d jr, __m128d ji, int k, int j, double *zr,
                       double *zi) {
  _mm_storeu_pd(zr + k, kr);
  _mm_storeu_pd(zi + k, ki);
  _mm_storeu_pd(zr + j - 1, _mm_shuffle_pd(jr, jr, 1));
  _mm_storeu_pd(zi + j - 1, _mm_shuffle_pd(ji, ji, 1));
}

inline void LoadInterleaved(const double *y, int k, int j, __m128d *kr, __m128d *ki, __m128d *jr,
                            __m128d *ji) {
  const __m128d k0 = _mm_loadu_pd(y + 2 * k), k1 = _mm_loadu_pd(y + 2 * k + 2);
  const __m128d j0 = _mm_loadu_pd(y + 2 * j), j1 = _mm_loadu_pd(y + 2 * j - 2);
  *kr = _mm_unpacklo_pd(k0, k1);
  *ki = _mm_unpackhi_pd(k0, k1);
  *jr = _mm_unpacklo_pd(j0, j1);
  *ji = _mm_unpackhi_pd(j0, j1);
}

inline void StoreInterleaved(__m128d kr, __m128d ki, __m128d jr, __m128d ji, int k, int j,
                             double *y) {
  _mm_storeu_pd(y + 2 * k, _mm_unpacklo_pd(kr, ki));
  _mm_storeu_pd(y + 2 * k + 2, _mm_unpackhi_pd(kr, ki));
  _mm_storeu_pd(y + 2 * j, _mm_unpacklo_pd(jr, ji));
  _mm_storeu_pd(y + 2 * j - 2, _mm_unpackhi_pd(jr, ji));
}
#endif

// Split step of the real forward transform for the bin pairs k, m - k with
// 0 < k < m/2: from the split half-length spectrum z to the interleaved
// spectrum y. With SSE2 two values of k run at once, in the AVX2 build four.
void SplitForward(int m, const double *__restrict zr, const double *__restrict zi,
                  const double *__restrict cosine, const double *__restrict sine,
                  double *__restrict y) {
  int k = 1;
#if defined(KALVO_FFT_AVX2_KERNELS)
  const __m256d half4 = _mm256_set1_pd(0.5);
  for (; k + 3 < m / 2; k += 4) {
    const int j = m - k;  // lanes k..k+3 and j..j-3
    __m256d zkr, zki, zjr, zji, xkr, xki, xjr, xji;
    LoadSplit(zr, zi, k, j, &zkr, &zki, &zjr, &zji);
    ForwardPair(zkr, zki, zjr, zji, _mm256_loadu_pd(cosine + k), _mm256_loadu_pd(sine + k), half4,
                &xkr, &xki, &xjr, &xji);
    StoreInterleaved(xkr, xki, xjr, xji, k, j, y);
  }
#endif
#if defined(KALVO_FFT_SSE2)
  const __m128d half = _mm_set1_pd(0.5);
  for (; k + 1 < m / 2; k += 2) {
    const int j = m - k;  // lanes (k, k+1) and (j, j-1)
    __m128d zkr, zki, zjr, zji, xkr, xki, xjr, xji;
    LoadSplit(zr, zi, k, j, &zkr, &zki, &zjr, &zji);
    ForwardPair(zkr, zki, zjr, zji, _mm_loadu_pd(cosine + k), _mm_loadu_pd(sine + k), half, &xkr,
                &xki, &xjr, &xji);
    StoreInterleaved(xkr, xki, xjr, xji, k, j, y);
  }
#endif
  for (; k < m / 2; ++k) {
    const int j = m - k;
    ForwardPair(zr[k], zi[k], zr[j], zi[j], cosine[k], sine[k], 0.5, &y[2 * k], &y[2 * k + 1],
                &y[2 * j], &y[2 * j + 1]);
  }
}

// Split step of the real inverse transform for the pairs k, m - k with
// 0 < k < m/2: from the interleaved spectrum x to the split half-length
// spectrum z. Paths as in SplitForward.
void SplitInverse(int m, const double *__restrict x, const double *__restrict cosine,
                  const double *__restrict sine, double *__restrict zr, double *__restrict zi) {
  int k = 1;
#if defined(KALVO_FFT_AVX2_KERNELS)
  for (; k + 3 < m / 2; k += 4) {
    const int j = m - k;  // lanes k..k+3 and j..j-3
    __m256d xkr, xki, xjr, xji, zkr, zki, zjr, zji;
    LoadInterleaved(x, k, j, &xkr, &xki, &xjr, &xji);
    InversePair(xkr, xki, xjr, xji, _mm256_loadu_pd(cosine + k), _mm256_loadu_pd(sine + k), &zkr,
                &zki, &zjr, &zji);
    StoreSplit(zkr, zki, zjr, zji, k, j, zr, zi);
  }
#endif
#if defined(KALVO_FFT_SSE2)
  for (; k + 1 < m / 2; k += 2) {
    const int j = m - k;  // lanes (k, k+1) and (j, j-1)
    __m128d xkr, xki, xjr, xji, zkr, zki, zjr, zji;
    LoadInterleaved(x, k, j, &xkr, &xki, &xjr, &xji);
    InversePair(xkr, xki, xjr, xji, _mm_loadu_pd(cosine + k), _mm_loadu_pd(sine + k), &zkr, &zki,
                &zjr, &zji);
    StoreSplit(zkr, zki, zjr, zji, k, j, zr, zi);
  }
#endif
  for (; k < m / 2; ++k) {
    const int j = m - k;
    InversePair(x[2 * k], x[2 * k + 1], x[2 * j], x[2 * j + 1], cosine[k], sine[k], &zr[k], &zi[k],
                &zr[j], &zi[j]);
  }
}

// The split step of the real inverse transform (as SplitInverse) on the
// products A[k] B[k] of two interleaved spectra, each formed by Product with
// A first, without storing them. Paths as in SplitForward.
void SplitInverseOfProduct(int m, const double *__restrict a, const double *__restrict b,
                           const double *__restrict cosine, const double *__restrict sine,
                           double *__restrict zr, double *__restrict zi) {
  int k = 1;
#if defined(KALVO_FFT_AVX2_KERNELS)
  for (; k + 3 < m / 2; k += 4) {
    const int j = m - k;  // lanes k..k+3 and j..j-3
    __m256d akr, aki, ajr, aji, bkr, bki, bjr, bji, pkr, pki, pjr, pji, zkr, zki, zjr, zji;
    LoadInterleaved(a, k, j, &akr, &aki, &ajr, &aji);
    LoadInterleaved(b, k, j, &bkr, &bki, &bjr, &bji);
    Product(akr, aki, bkr, bki, &pkr, &pki);
    Product(ajr, aji, bjr, bji, &pjr, &pji);
    InversePair(pkr, pki, pjr, pji, _mm256_loadu_pd(cosine + k), _mm256_loadu_pd(sine + k), &zkr,
                &zki, &zjr, &zji);
    StoreSplit(zkr, zki, zjr, zji, k, j, zr, zi);
  }
#endif
#if defined(KALVO_FFT_SSE2)
  for (; k + 1 < m / 2; k += 2) {
    const int j = m - k;  // lanes (k, k+1) and (j, j-1)
    __m128d akr, aki, ajr, aji, bkr, bki, bjr, bji, pkr, pki, pjr, pji, zkr, zki, zjr, zji;
    LoadInterleaved(a, k, j, &akr, &aki, &ajr, &aji);
    LoadInterleaved(b, k, j, &bkr, &bki, &bjr, &bji);
    Product(akr, aki, bkr, bki, &pkr, &pki);
    Product(ajr, aji, bjr, bji, &pjr, &pji);
    InversePair(pkr, pki, pjr, pji, _mm_loadu_pd(cosine + k), _mm_loadu_pd(sine + k), &zkr, &zki,
                &zjr, &zji);
    StoreSplit(zkr, zki, zjr, zji, k, j, zr, zi);
  }
#endif
  for (; k < m / 2; ++k) {
    const int j = m - k;
    double pkr, pki, pjr, pji;
    Product(a[2 * k], a[2 * k + 1], b[2 * k], b[2 * k + 1], &pkr, &pki);
    Product(a[2 * j], a[2 * j + 1], b[2 * j], b[2 * j + 1], &pjr, &pji);
    InversePair(pkr, pki, pjr, pji, cosine[k], sine[k], &zr[k], &zi[k], &zr[j], &zi[j]);
  }
}

// The split steps fused with a product by a given spectrum A (interleaved),
// for the pairs k, j = m - k with 0 < k < m/2.
// kFilter false: the forward split of z multiplied into A (A[k] = A[k] X[k]).
// kFilter true: z replaced in place by the inverse split of A[k] X[k], the
// input of the inverse transform of the product. Vector paths as in
// SplitForward. A is read from `a` and, without kFilter, the products are
// written to a_out (the same array).
template <bool kFilter>
void SplitTimes(int m, double *__restrict zr, double *__restrict zi,
                const double *__restrict cosine, const double *__restrict sine, const double *a,
                double *a_out) {
  const double *y = a;
  int k = 1;
#if defined(KALVO_FFT_AVX2_KERNELS)
  const __m256d half4 = _mm256_set1_pd(0.5);
  for (; k + 3 < m / 2; k += 4) {
    const int j = m - k;  // lanes k..k+3 and j..j-3
    const __m256d c = _mm256_loadu_pd(cosine + k), s = _mm256_loadu_pd(sine + k);
    __m256d zkr, zki, zjr, zji, xkr, xki, xjr, xji, akr, aki, ajr, aji, pkr, pki, pjr, pji;
    LoadSplit(zr, zi, k, j, &zkr, &zki, &zjr, &zji);
    ForwardPair(zkr, zki, zjr, zji, c, s, half4, &xkr, &xki, &xjr, &xji);
    LoadInterleaved(y, k, j, &akr, &aki, &ajr, &aji);
    Product(akr, aki, xkr, xki, &pkr, &pki);
    Product(ajr, aji, xjr, xji, &pjr, &pji);
    if (kFilter) {
      __m256d okr, oki, ojr, oji;
      InversePair(pkr, pki, pjr, pji, c, s, &okr, &oki, &ojr, &oji);
      StoreSplit(okr, oki, ojr, oji, k, j, zr, zi);
    } else {
      StoreInterleaved(pkr, pki, pjr, pji, k, j, a_out);
    }
  }
#endif
#if defined(KALVO_FFT_SSE2)
  const __m128d half = _mm_set1_pd(0.5);
  for (; k + 1 < m / 2; k += 2) {
    const int j = m - k;  // lanes (k, k+1) and (j, j-1)
    const __m128d c = _mm_loadu_pd(cosine + k), s = _mm_loadu_pd(sine + k);
    __m128d zkr, zki, zjr, zji, xkr, xki, xjr, xji, akr, aki, ajr, aji, pkr, pki, pjr, pji;
    LoadSplit(zr, zi, k, j, &zkr, &zki, &zjr, &zji);
    ForwardPair(zkr, zki, zjr, zji, c, s, half, &xkr, &xki, &xjr, &xji);
    LoadInterleaved(y, k, j, &akr, &aki, &ajr, &aji);
    Product(akr, aki, xkr, xki, &pkr, &pki);
    Product(ajr, aji, xjr, xji, &pjr, &pji);
    if (kFilter) {
      __m128d okr, oki, ojr, oji;
      InversePair(pkr, pki, pjr, pji, c, s, &okr, &oki, &ojr, &oji);
      StoreSplit(okr, oki, ojr, oji, k, j, zr, zi);
    } else {
      StoreInterleaved(pkr, pki, pjr, pji, k, j, a_out);
    }
  }
#endif
  for (; k < m / 2; ++k) {
    const int j = m - k;
    double xkr, xki, xjr, xji, pkr, pki, pjr, pji;
    ForwardPair(zr[k], zi[k], zr[j], zi[j], cosine[k], sine[k], 0.5, &xkr, &xki, &xjr, &xji);
    Product(y[2 * k], y[2 * k + 1], xkr, xki, &pkr, &pki);
    Product(y[2 * j], y[2 * j + 1], xjr, xji, &pjr, &pji);
    if (kFilter) {
      InversePair(pkr, pki, pjr, pji, cosine[k], sine[k], &zr[k], &zi[k], &zr[j], &zi[j]);
    } else {
      a_out[2 * k] = pkr;
      a_out[2 * k + 1] = pki;
      a_out[2 * j] = pjr;
      a_out[2 * j + 1] = pji;
    }
  }
}

}  // namespace

void ConjugateComplexTransform(int n, bool negative_exponent, const double *in, double *out,
                               const double *table, double *work) {
  // With F the kernel and J the exchange of real and imaginary parts,
  //   sum conj(x) e^(-...) = conj(J F(J x)): real part Im G, imaginary -Re G,
  //   sum conj(x) e^(+...) = conj(F(x)):     real part Re G, imaginary -Im G,
  // where G is the kernel's output.
  Split a, b;
  StageBuffers(n, work, &a, &b);
  const double *xr = in;
  const double *xi = in + 1;
  if (n <= 8) {
    // One stage reads and writes at once and out may be the input array:
    // move the input out of the way first.
    for (int j = 0; j < n; ++j) {
      b.re[j] = in[2 * j];
      b.im[j] = in[2 * j + 1];
    }
    if (negative_exponent)
      ForwardCore<1, 2, -1, 1>(n, b.im, b.re, out + 1, out, table, a, b, n);
    else
      ForwardCore<1, 2, 1, -1>(n, b.re, b.im, out, out + 1, table, a, b, n);
    return;
  }
  // The first stage reads all of the input before the last one writes, so
  // out may be the input array.
  if (negative_exponent)
    ForwardCore<2, 2, -1, 1>(n, xi, xr, out + 1, out, table, a, b, n);
  else
    ForwardCore<2, 2, 1, -1>(n, xr, xi, out, out + 1, table, a, b, n);
}

void RealForwardTransform(int n, const double *x, double *out, const double *table, double *work,
                          int nonzero_length) {
  if (nonzero_length < n && n <= 16) {
    // One stage reads every input: transform a zero-padded copy.
    double padded[16] = {};
    for (int j = 0; j < nonzero_length; ++j) padded[j] = x[j];
    RealForwardTransform(n, padded, out, table, work, n);
    return;
  }
  if (n == 2) {
    out[0] = x[0] + x[1];
    out[1] = 0.0;
    out[2] = x[0] - x[1];
    out[3] = 0.0;
    return;
  }
  // Z = DFT of z[j] = x[2j] + i x[2j+1], length m = n/2. With
  //   E[k] = (Z[k] + conj Z[m-k]) / 2, O[k] = (Z[k] - conj Z[m-k]) / (2i),
  // the spectrum is X[k] = E[k] + e^(-i pi k/m) O[k], and
  // X[m-k] = conj(E[k] - e^(-i pi k/m) O[k]).
  const int m = n / 2;
  Split a, b;
  StageBuffers(m, work, &a, &b);
  const Split z = FreeBuffer(m, a, b);
  // Pair j holds samples 2j and 2j + 1.
  const int nonzero_pairs = nonzero_length >= n ? m : (nonzero_length + 1) / 2;
  ForwardCore<2, 1, 1, 1>(m, x, x + 1, z.re, z.im, table, a, b, nonzero_pairs);
  const double *__restrict zr = z.re;
  const double *__restrict zi = z.im;
  const double *__restrict cosine = table + ComplexTableSize(m);
  const double *__restrict sine = cosine + m / 2 + 1;
  double *__restrict y = out;
  y[0] = zr[0] + zi[0];
  y[1] = 0.0;
  y[2 * m] = zr[0] - zi[0];
  y[2 * m + 1] = 0.0;
  SplitForward(m, zr, zi, cosine, sine, y);
  // k = m/2: e^(-i pi/2) O = -i O, so X[m/2] = conj Z[m/2].
  y[m] = zr[m / 2];
  y[m + 1] = -zi[m / 2];
}

void RealForwardTransform(int n, const double *x, double *out, const double *table, double *work) {
  RealForwardTransform(n, x, out, table, work, n);
}

void RealInverseTransform(int n, const double *spectrum, double *y, const double *table,
                          double *work) {
  const double *__restrict x = spectrum;
  if (n == 2) {
    y[0] = x[0] + x[2];
    y[1] = x[0] - x[2];
    return;
  }
  // The even and odd output samples are the real and imaginary parts of the
  // length-m transform of
  //   Z[k] = (X[k] + conj X[m-k]) + i e^(i pi k/m) (X[k] - conj X[m-k]),
  // where X[m-k] for k = 0 stands for X[m] and only real parts of X[0] and
  // X[m] are used.
  const int m = n / 2;
  Split a, b;
  StageBuffers(m, work, &a, &b);
  double *__restrict zr = b.re;
  double *__restrict zi = b.im;
  const double *__restrict cosine = table + ComplexTableSize(m);
  const double *__restrict sine = cosine + m / 2 + 1;
  zr[0] = x[0] + x[2 * m];
  zi[0] = x[0] - x[2 * m];
  SplitInverse(m, x, cosine, sine, zr, zi);
  // k = m/2: i e^(i pi/2) = -1, so Z[m/2] = 2 conj X[m/2].
  zr[m / 2] = 2.0 * x[m];
  zi[m / 2] = -2.0 * x[m + 1];
  // Positive exponent: the kernel on exchanged parts, whose output parts are
  // exchanged back by writing its real parts to the odd samples.
  ForwardCore<1, 2, 1, 1>(m, zi, zr, y + 1, y, table, a, b, m);
}

void RealInverseTransformOfProduct(int n, const double *a, const double *b, double *y,
                                   const double *table, double *work) {
  // The products of the bins the inverse reads at the ends: the real parts
  // of bins 0 and m, bin m/2 in full.
  const int m = n / 2;
  double p0r, p0i, pmr, pmi, phr, phi;
  Product(a[0], a[1], b[0], b[1], &p0r, &p0i);
  Product(a[2 * m], a[2 * m + 1], b[2 * m], b[2 * m + 1], &pmr, &pmi);
  if (n == 2) {
    y[0] = p0r + pmr;
    y[1] = p0r - pmr;
    return;
  }
  Product(a[m], a[m + 1], b[m], b[m + 1], &phr, &phi);
  // As RealInverseTransform, on the products.
  Split s, t;
  StageBuffers(m, work, &s, &t);
  double *__restrict zr = t.re;
  double *__restrict zi = t.im;
  const double *__restrict cosine = table + ComplexTableSize(m);
  const double *__restrict sine = cosine + m / 2 + 1;
  zr[0] = p0r + pmr;
  zi[0] = p0r - pmr;
  SplitInverseOfProduct(m, a, b, cosine, sine, zr, zi);
  zr[m / 2] = 2.0 * phr;
  zi[m / 2] = -2.0 * phi;
  ForwardCore<1, 2, 1, 1>(m, zi, zr, y + 1, y, table, s, t, m);
}

namespace {

// Bins 0, m and m/2 of the fused steps: the forward split gives
// X[0] = (zr[0] + zi[0], 0), X[m] = (zr[0] - zi[0], 0) and
// X[m/2] = (zr[m/2], -zi[m/2]); each is multiplied by A. With kFilter the
// products become the entries 0 and m/2 of the inverse's input, as in
// RealInverseTransform, otherwise they are stored into A.
template <bool kFilter>
void SplitTimesEnds(int m, double *zr, double *zi, const double *a, double *a_out) {
  double p0r, p0i, pmr, pmi, phr, phi;
  Product(a[0], a[1], zr[0] + zi[0], 0.0, &p0r, &p0i);
  Product(a[2 * m], a[2 * m + 1], zr[0] - zi[0], 0.0, &pmr, &pmi);
  Product(a[m], a[m + 1], zr[m / 2], -zi[m / 2], &phr, &phi);
  if (kFilter) {
    zr[0] = p0r + pmr;
    zi[0] = p0r - pmr;
    zr[m / 2] = 2.0 * phr;
    zi[m / 2] = -2.0 * phi;
  } else {
    a_out[0] = p0r;
    a_out[1] = p0i;
    a_out[2 * m] = pmr;
    a_out[2 * m + 1] = pmi;
    a_out[m] = phr;
    a_out[m + 1] = phi;
  }
}

}  // namespace

void RealForwardTransformTimes(int n, const double *x, int nonzero_length, double *spectrum,
                               const double *table, double *work) {
  if (n <= 16) {
    double bins[18];
    RealForwardTransform(n, x, bins, table, work, nonzero_length);
    for (int k = 0; k <= n / 2; ++k)
      Product(spectrum[2 * k], spectrum[2 * k + 1], bins[2 * k], bins[2 * k + 1], &spectrum[2 * k],
              &spectrum[2 * k + 1]);
    return;
  }
  const int m = n / 2;
  Split a, b;
  StageBuffers(m, work, &a, &b);
  const Split z = FreeBuffer(m, a, b);
  const int nonzero_pairs = nonzero_length >= n ? m : (nonzero_length + 1) / 2;
  ForwardCore<2, 1, 1, 1>(m, x, x + 1, z.re, z.im, table, a, b, nonzero_pairs);
  const double *cosine = table + ComplexTableSize(m);
  const double *sine = cosine + m / 2 + 1;
  SplitTimesEnds<false>(m, z.re, z.im, spectrum, spectrum);
  SplitTimes<false>(m, z.re, z.im, cosine, sine, spectrum, spectrum);
}

void RealFilterTransform(int n, const double *x, int nonzero_length, const double *spectrum,
                         double *y, const double *table, double *work) {
  if (n <= 16) {
    double bins[18];
    RealForwardTransform(n, x, bins, table, work, nonzero_length);
    for (int k = 0; k <= n / 2; ++k)
      Product(spectrum[2 * k], spectrum[2 * k + 1], bins[2 * k], bins[2 * k + 1], &bins[2 * k],
              &bins[2 * k + 1]);
    RealInverseTransform(n, bins, y, table, work);
    return;
  }
  const int m = n / 2;
  Split a, b;
  StageBuffers(m, work, &a, &b);
  const Split z = FreeBuffer(m, a, b);
  const int nonzero_pairs = nonzero_length >= n ? m : (nonzero_length + 1) / 2;
  ForwardCore<2, 1, 1, 1>(m, x, x + 1, z.re, z.im, table, a, b, nonzero_pairs);
  const double *cosine = table + ComplexTableSize(m);
  const double *sine = cosine + m / 2 + 1;
  // The pairs and the ends (entries 0 and m/2) touch disjoint entries of z.
  SplitTimes<true>(m, z.re, z.im, cosine, sine, spectrum, nullptr);
  SplitTimesEnds<true>(m, z.re, z.im, spectrum, nullptr);
  // The inverse's kernel reads its input from its second buffer.
  if (z.re == b.re)
    ForwardCore<1, 2, 1, 1>(m, z.im, z.re, y + 1, y, table, a, b, m);
  else
    ForwardCore<1, 2, 1, 1>(m, z.im, z.re, y + 1, y, table, b, a, m);
}

}  // namespace KALVO_FFT_KERNELS
}  // namespace kalvo_internal
