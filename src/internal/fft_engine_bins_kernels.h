// Selected bins of the builtin engine's real forward transform, computed
// with the engine's own operations so that each bin equals, bit for bit,
// the value RealForwardTransform writes there.
//
// Included by src/internal/fft_engine.cpp and src/internal/fft_engine_avx2.cpp
// right after fft_engine_kernels.h, inside the same KALVO_FFT_KERNELS
// namespace, so that it runs the stage kernels of that build.
//
// Every output of the complex core depends on all of its inputs, so all
// stages but the last run in full. The last stage (radix-4 or radix-8, no
// twiddles) forms output q + s r of its butterfly q from inputs q + s j
// only; it runs for the butterflies of the outputs the bins need. The split
// step then forms each bin from the two outputs k and m - k.
#ifndef KALVO_FFT_KERNELS
#error "include fft_engine_kernels.h (which defines KALVO_FFT_KERNELS) first"
#endif

namespace kalvo_internal {
namespace KALVO_FFT_KERNELS {

namespace {

// Output o of the last radix-4 stage (s = m / 4) of a transform of length m,
// as LastRadix4<1, 1, 1, 1> computes it.
void LastRadix4Output(int m, const double *xr, const double *xi, int o, double *zr, double *zi) {
  const int s = m / 4;
  const int q = o % s;
  const int r = o / s;
  const double gr = 1, gi = 1;
  const double ar = xr[q], ai = xi[q];
  const double br = xr[q + s], bi = xi[q + s];
  const double cr = xr[q + 2 * s], ci = xi[q + 2 * s];
  const double dr = xr[q + 3 * s], di = xi[q + 3 * s];
  const double s0r = ar + cr, s0i = ai + ci;
  const double d0r = ar - cr, d0i = ai - ci;
  const double s1r = br + dr, s1i = bi + di;
  const double d1r = br - dr, d1i = bi - di;
  switch (r) {
    case 0:
      *zr = gr * (s0r + s1r);
      *zi = gi * (s0i + s1i);
      break;
    case 1:
      *zr = gr * (d0r + d1i);
      *zi = gi * (d0i - d1r);
      break;
    case 2:
      *zr = gr * (s0r - s1r);
      *zi = gi * (s0i - s1i);
      break;
    default:
      *zr = gr * (d0r - d1i);
      *zi = gi * (d0i + d1r);
      break;
  }
}

// Output o of the last radix-8 stage (s = m / 8), as LastRadix8<1, 1, 1, 1>
// computes it.
void LastRadix8Output(int m, const double *xr, const double *xi, int o, double *zr, double *zi) {
  const int s = m / 8;
  const int q = o % s;
  const int r = o / s;
  const double gr = 1, gi = 1;
  const double h = 0.70710678118654752440084436210484903928;  // sqrt(1/2)
  double ar[4], ai[4], br[4], bi[4];
  for (int k = 0; k < 4; ++k) {
    const double ur = xr[q + s * k], ui = xi[q + s * k];
    const double vr = xr[q + s * (k + 4)], vi = xi[q + s * (k + 4)];
    ar[k] = ur + vr;
    ai[k] = ui + vi;
    br[k] = ur - vr;
    bi[k] = ui - vi;
  }
  const double b1r = h * (br[1] + bi[1]), b1i = h * (bi[1] - br[1]);
  const double b2r = bi[2], b2i = -br[2];
  const double b3r = h * (bi[3] - br[3]), b3i = -h * (br[3] + bi[3]);
  const double tr[2][4] = {{ar[0], ar[1], ar[2], ar[3]}, {br[0], b1r, b2r, b3r}};
  const double ti[2][4] = {{ai[0], ai[1], ai[2], ai[3]}, {bi[0], b1i, b2i, b3i}};
  const int odd = r % 2;
  const double s0r = tr[odd][0] + tr[odd][2], s0i = ti[odd][0] + ti[odd][2];
  const double d0r = tr[odd][0] - tr[odd][2], d0i = ti[odd][0] - ti[odd][2];
  const double s1r = tr[odd][1] + tr[odd][3], s1i = ti[odd][1] + ti[odd][3];
  const double d1r = tr[odd][1] - tr[odd][3], d1i = ti[odd][1] - ti[odd][3];
  switch (r / 2) {
    case 0:
      *zr = gr * (s0r + s1r);
      *zi = gi * (s0i + s1i);
      break;
    case 1:
      *zr = gr * (d0r + d1i);
      *zi = gi * (d0i - d1r);
      break;
    case 2:
      *zr = gr * (s0r - s1r);
      *zi = gi * (s0i - s1i);
      break;
    default:
      *zr = gr * (d0r - d1i);
      *zi = gi * (d0i + d1r);
      break;
  }
}

}  // namespace

void RealForwardTransformBins(int n, const double *x, const int *bins, int count, double *out,
                              const double *table, double *work) {
  // Short transforms (a single stage in the core) run in full; the bins
  // asked for are then written like all the others.
  if (n <= 16) {
    RealForwardTransform(n, x, out, table, work);
    return;
  }
  const int m = n / 2;
  Split a, b;
  StageBuffers(m, work, &a, &b);
  Split cur = a;
  Split other = b;
  FirstRadix4<2>(m, m / 4, x, x + 1, table, cur.re, cur.im);
  const double *stage_table = table + 6 * (m / 4);
  int l = m / 4;
  for (; l > 8; l /= 4) {
    if (m / l == 4)
      MiddleRadix4<4>(m, l, 0, l / 4, cur.re, cur.im, stage_table, other.re, other.im);
    else
      MiddleRadix4<0>(m, l, 0, l / 4, cur.re, cur.im, stage_table, other.re, other.im);
    stage_table += 6 * (l / 4);
    const Split t = cur;
    cur = other;
    other = t;
  }
  const auto z = [&](int o, double *zr, double *zi) {
    if (l == 8)
      LastRadix8Output(m, cur.re, cur.im, o, zr, zi);
    else
      LastRadix4Output(m, cur.re, cur.im, o, zr, zi);
  };

  // The split step of RealForwardTransform and SplitForward, for one bin.
  const double *cosine = table + ComplexTableSize(m);
  const double *sine = cosine + m / 2 + 1;
  for (int i = 0; i < count; ++i) {
    const int bin = bins[i];
    double *y = out + 2 * bin;
    if (bin == 0 || bin == m) {
      double zr0, zi0;
      z(0, &zr0, &zi0);
      y[0] = bin == 0 ? zr0 + zi0 : zr0 - zi0;
      y[1] = 0.0;
      continue;
    }
    if (2 * bin == m) {
      double zrh, zih;
      z(m / 2, &zrh, &zih);
      y[0] = zrh;
      y[1] = -zih;
      continue;
    }
    const int k = 2 * bin < m ? bin : m - bin;
    const int j = m - k;
    double zrk, zik, zrj, zij;
    z(k, &zrk, &zik);
    z(j, &zrj, &zij);
    const double er = 0.5 * (zrk + zrj), ei = 0.5 * (zik - zij);
    const double or_ = 0.5 * (zik + zij), oi = 0.5 * (zrj - zrk);
    const double c = cosine[k], s = sine[k];
    const double tr = or_ * c + oi * s;
    const double ti = oi * c - or_ * s;
    if (bin == k) {
      y[0] = er + tr;
      y[1] = ei + ti;
    } else {
      y[0] = er - tr;
      y[1] = ti - ei;
    }
  }
}

}  // namespace KALVO_FFT_KERNELS
}  // namespace kalvo_internal
