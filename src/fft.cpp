// FFT plan layer over the builtin power-of-two engine.
//
// The engine is an iterative radix-2 decimation-in-time complex FFT with a
// precomputed bit-reversal table and twiddle table. Real transforms of length
// N run through one complex transform of length N/2 on the even/odd sample
// pairs, followed (or preceded) by the usual split step.
#include "fft.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace {

const double kPi = 3.141592653589793238462643383279502884;

// Allocation that turns an overflowing or failed request into the standard
// out-of-memory failure.
template <typename T>
T *AllocateArray(long long count) {
  if (count < 1) count = 1;
  if (count > static_cast<long long>(std::numeric_limits<size_t>::max() / sizeof(T)))
    throw std::bad_alloc();
  return new T[static_cast<size_t>(count)];
}

// Bit-reversal permutation of n (power of two) indices.
void BuildBitReversal(int n, int *table) {
  int bits = 0;
  while ((1 << bits) < n) ++bits;
  for (int i = 0; i < n; ++i) {
    int r = 0;
    for (int b = 0; b < bits; ++b)
      if (i & (1 << b)) r |= 1 << (bits - 1 - b);
    table[i] = r;
  }
}

// Twiddles for a complex transform of length n: (cos, sin) of 2 pi k / n for
// k = 0 .. n/2 - 1, interleaved.
void BuildTwiddles(int n, double *table) {
  for (int k = 0; k < n / 2; ++k) {
    const double angle = 2.0 * kPi * k / n;
    table[2 * k] = std::cos(angle);
    table[2 * k + 1] = std::sin(angle);
  }
}

// In-place complex FFT of n interleaved values. sign = -1 computes
// sum_j z[j] e^(-2 pi i jk/n), sign = +1 the positive exponent. No scaling.
void ComplexTransform(double *a, int n, int sign, const int *bit_reversal,
                      const double *twiddle) {
  for (int i = 0; i < n; ++i) {
    const int j = bit_reversal[i];
    if (i < j) {
      double t = a[2 * i];
      a[2 * i] = a[2 * j];
      a[2 * j] = t;
      t = a[2 * i + 1];
      a[2 * i + 1] = a[2 * j + 1];
      a[2 * j + 1] = t;
    }
  }
  for (int half = 1; half < n; half *= 2) {
    const int stride = n / (2 * half);
    for (int start = 0; start < n; start += 2 * half) {
      for (int k = 0; k < half; ++k) {
        const double wr = twiddle[2 * k * stride];
        const double wi = sign * twiddle[2 * k * stride + 1];
        double *p = a + 2 * (start + k);
        double *q = a + 2 * (start + k + half);
        const double tr = q[0] * wr - q[1] * wi;
        const double ti = q[0] * wi + q[1] * wr;
        q[0] = p[0] - tr;
        q[1] = p[1] - ti;
        p[0] += tr;
        p[1] += ti;
      }
    }
  }
}

void ClearPlan(fft_plan *p) { std::memset(p, 0, sizeof(*p)); }

// Table layout of a real plan of length n, m = n / 2:
//   index_table[0 .. m-1]      bit reversal for length m
//   trig_table[0 .. m-1]       twiddles of the length-m complex transform
//   trig_table[m .. n-1]       (cos, sin) of 2 pi k / n, k = 0 .. m/2 - 1
void BuildRealTables(fft_plan *p) {
  const int n = p->size;
  const int m = n / 2;
  BuildBitReversal(m, p->index_table);
  BuildTwiddles(m, p->trig_table);
  double *split = p->trig_table + m;
  for (int k = 0; k < m / 2; ++k) {
    const double angle = 2.0 * kPi * k / n;
    split[2 * k] = std::cos(angle);
    split[2 * k + 1] = std::sin(angle);
  }
}

void RealForward(const fft_plan &p) {
  const int n = p.size;
  const int m = n / 2;
  double *z = p.work;
  std::memcpy(z, p.real_in, sizeof(double) * n);
  ComplexTransform(z, m, -1, p.index_table, p.trig_table);
  const double *split = p.trig_table + m;
  fft_complex *out = p.complex_out;
  out[0][0] = z[0] + z[1];
  out[0][1] = 0.0;
  out[m][0] = z[0] - z[1];
  out[m][1] = 0.0;
  for (int k = 1; k <= m / 2; ++k) {
    // E = (Z[k] + conj Z[m-k]) / 2, O = (Z[k] - conj Z[m-k]) / (2i),
    // X[k] = E + w^-k O and X[m-k] = conj(E) - conj(w^-k) conj(O) ... written
    // for both bins of the pair at once.
    const int j = m - k;
    const double zr = z[2 * k], zi = z[2 * k + 1];
    const double yr = z[2 * j], yi = z[2 * j + 1];
    const double er = 0.5 * (zr + yr), ei = 0.5 * (zi - yi);
    const double or_ = 0.5 * (zi + yi), oi = -0.5 * (zr - yr);
    double c, s;
    if (2 * k == m) {
      c = 0.0;
      s = 1.0;
    } else {
      c = split[2 * k];
      s = split[2 * k + 1];
    }
    // w^-k = c - i s
    const double tr = or_ * c + oi * s;
    const double ti = oi * c - or_ * s;
    out[k][0] = er + tr;
    out[k][1] = ei + ti;
    if (j != k) {
      out[j][0] = er - tr;
      out[j][1] = -(ei - ti);
    }
  }
}

void RealBackward(const fft_plan &p) {
  const int n = p.size;
  const int m = n / 2;
  double *z = p.work;
  const fft_complex *in = p.complex_in;
  const double *split = p.trig_table + m;
  // Z[k] = (X[k] + conj X[m-k]) + i w^k (X[k] - conj X[m-k]), w = e^(2 pi i / n).
  {
    const double x0 = in[0][0], xm = in[m][0];
    z[0] = x0 + xm;
    z[1] = x0 - xm;  // i * w^0 * (x0 - xm) has real part 0, imaginary x0 - xm
  }
  for (int k = 1; k <= m / 2; ++k) {
    const int j = m - k;
    const double ar = in[k][0], ai = in[k][1];
    const double br = in[j][0], bi = in[j][1];
    const double sr = ar + br, si = ai - bi;  // X[k] + conj X[j]
    const double dr = ar - br, di = ai + bi;  // X[k] - conj X[j]
    double c, s;
    if (2 * k == m) {
      c = 0.0;
      s = 1.0;
    } else {
      c = split[2 * k];
      s = split[2 * k + 1];
    }
    // i w^k d = i (c + i s)(dr + i di) = -(s dr + c di) + i (c dr - s di)
    const double tr = -(s * dr + c * di);
    const double ti = c * dr - s * di;
    z[2 * k] = sr + tr;
    z[2 * k + 1] = si + ti;
    if (j != k) {
      // Same formula at index j, where w^j = -conj(w^k):
      // X[j] + conj X[k] = conj(sr + i si) ... = (sr, -si);
      // X[j] - conj X[k] = -(dr, -di) conj = (-dr, di).
      const double sjr = sr, sji = -si;
      const double djr = -dr, dji = di;
      const double cj = -c, sj = s;
      const double tjr = -(sj * djr + cj * dji);
      const double tji = cj * djr - sj * dji;
      z[2 * j] = sjr + tjr;
      z[2 * j + 1] = sji + tji;
    }
  }
  ComplexTransform(z, m, +1, p.index_table, p.trig_table);
  std::memcpy(p.real_out, z, sizeof(double) * n);
}

void ComplexExecute(const fft_plan &p, int sign) {
  const int n = p.size;
  double *z = p.work;
  std::memcpy(z, p.complex_in, sizeof(double) * 2 * n);
  // conj(x) transformed with exponent sign s equals conj of x transformed
  // with exponent -s.
  ComplexTransform(z, n, -sign, p.index_table, p.trig_table);
  fft_complex *out = p.complex_out;
  for (int k = 0; k < n; ++k) {
    out[k][0] = z[2 * k];
    out[k][1] = -z[2 * k + 1];
  }
}

}  // namespace

fft_plan fft_plan_dft_1d(int n, fft_complex *in, fft_complex *out, int direction,
                         unsigned int flags) {
  fft_plan p;
  ClearPlan(&p);
  p.size = n;
  p.direction = direction;
  p.flags = flags;
  p.complex_in = in;
  p.complex_out = out;
  p.work = AllocateArray<double>(2LL * n);
  p.index_table = AllocateArray<int>(n);
  p.trig_table = AllocateArray<double>(5LL * n / 4);
  BuildBitReversal(n, p.index_table);
  BuildTwiddles(n, p.trig_table);
  return p;
}

fft_plan fft_plan_dft_r2c_1d(int n, double *in, fft_complex *out, unsigned int flags) {
  fft_plan p;
  ClearPlan(&p);
  p.size = n;
  p.direction = FFT_FORWARD;
  p.flags = flags;
  p.real_in = in;
  p.complex_out = out;
  p.work = AllocateArray<double>(n);
  p.index_table = AllocateArray<int>(n);
  p.trig_table = AllocateArray<double>(5LL * n / 4);
  BuildRealTables(&p);
  return p;
}

fft_plan fft_plan_dft_c2r_1d(int n, fft_complex *in, double *out, unsigned int flags) {
  fft_plan p;
  ClearPlan(&p);
  p.size = n;
  p.direction = FFT_BACKWARD;
  p.flags = flags;
  p.complex_in = in;
  p.real_out = out;
  p.work = AllocateArray<double>(n);
  p.index_table = AllocateArray<int>(n);
  p.trig_table = AllocateArray<double>(5LL * n / 4);
  BuildRealTables(&p);
  return p;
}

void fft_execute(fft_plan p) {
  if (p.direction == FFT_FORWARD) {
    if (p.complex_in != nullptr)
      ComplexExecute(p, -1);
    else
      RealForward(p);
  } else {
    if (p.complex_out != nullptr)
      ComplexExecute(p, +1);
    else
      RealBackward(p);
  }
}

void fft_destroy_plan(fft_plan p) {
  delete[] p.work;
  delete[] p.index_table;
  delete[] p.trig_table;
}
