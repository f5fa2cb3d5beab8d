// Selected bins of the builtin engine's real forward transform, computed
// with the engine's own operations so that each bin equals, bit for bit,
// the value RealForwardTransform writes there.
//
// Included by src/internal/fft_engine.cpp and src/internal/fft_engine_avx2.cpp
// right after fft_engine_kernels.h, inside the same KALVO_FFT_KERNELS
// namespace, so that it runs the stage kernels of that build.
//
// Every output of the complex core depends on all of its inputs, so the
// core runs in full; only the split step, which forms each bin from the two
// outputs k and m - k of the core, runs for the bins asked for alone.
#ifndef KALVO_FFT_KERNELS
#error "include fft_engine_kernels.h (which defines KALVO_FFT_KERNELS) first"
#endif

namespace kalvo_internal {
namespace KALVO_FFT_KERNELS {

void RealForwardTransformBins(int n, const double *x, const int *bins, int count, double *out,
                              const double *table, double *work) {
  if (n == 2) {
    RealForwardTransform(n, x, out, table, work);
    return;
  }
  // The complex core of RealForwardTransform on the pairs (x[2j], x[2j+1]).
  const int m = n / 2;
  Split a, b;
  StageBuffers(m, work, &a, &b);
  const Split z = FreeBuffer(m, a, b);
  ForwardCore<2, 1, 1, 1>(m, x, x + 1, z.re, z.im, table, a, b, m);

  // The split step of RealForwardTransform and SplitForward, for the bins
  // asked for.
  const double *zr = z.re;
  const double *zi = z.im;
  const double *cosine = table + ComplexTableSize(m);
  const double *sine = cosine + m / 2 + 1;
  for (int i = 0; i < count; ++i) {
    const int bin = bins[i];
    double *y = out + 2 * bin;
    if (bin == 0) {
      y[0] = zr[0] + zi[0];
      y[1] = 0.0;
    } else if (bin == m) {
      y[0] = zr[0] - zi[0];
      y[1] = 0.0;
    } else if (2 * bin == m) {
      y[0] = zr[m / 2];
      y[1] = -zi[m / 2];
    } else {
      const int k = 2 * bin < m ? bin : m - bin;
      const int j = m - k;
      const double er = 0.5 * (zr[k] + zr[j]), ei = 0.5 * (zi[k] - zi[j]);
      const double or_ = 0.5 * (zi[k] + zi[j]), oi = 0.5 * (zr[j] - zr[k]);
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
}

}  // namespace KALVO_FFT_KERNELS
}  // namespace kalvo_internal
