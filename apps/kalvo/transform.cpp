#include "transform.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "cli.h"

namespace kalvo_cli {

int FramesForSamples(int fs, long long samples, double frame_period) {
  const double frames = std::trunc(1000.0 * static_cast<double>(samples) / fs / frame_period) + 1.0;
  if (!(frames <= INT_MAX))  // also NaN
    throw Failure(
        Format("a frame period of %g ms is too short: %.3g frames for %lld samples at "
               "%d Hz (at most %d)",
               frame_period, frames, samples, fs, INT_MAX));
  return static_cast<int>(frames);
}

Parameters ChangeSpeed(const Parameters &in, double speed, int frames) {
  Parameters out;
  out.fs = in.fs;
  out.frame_period = in.frame_period;
  out.fft_size = in.fft_size;
  const int bins = in.spectrogram.columns();
  const int last = in.frames() - 1;
  out.f0.assign(static_cast<size_t>(frames), 0.0);
  out.spectrogram = Matrix(frames, bins);
  out.aperiodicity = Matrix(frames, in.aperiodicity.columns());
  for (int j = 0; j < frames; ++j) {
    const double position = std::min(j * speed, static_cast<double>(last));
    const int i0 = static_cast<int>(position);
    const int i1 = std::min(i0 + 1, last);
    const double u = position - i0;
    const double a = in.f0[i0];
    const double b = in.f0[i1];
    out.f0[j] = (a > 0.0 && b > 0.0) ? (1.0 - u) * a + u * b : (u < 0.5 ? a : b);
    for (int k = 0; k < bins; ++k)
      out.spectrogram[j][k] = (1.0 - u) * in.spectrogram[i0][k] + u * in.spectrogram[i1][k];
    for (int k = 0; k < in.aperiodicity.columns(); ++k)
      out.aperiodicity[j][k] = (1.0 - u) * in.aperiodicity[i0][k] + u * in.aperiodicity[i1][k];
  }
  return out;
}

void ScalePitch(std::vector<double> *f0, double ratio) {
  for (double &v : *f0)
    if (v > 0.0) v *= ratio;
}

void WarpFormants(Matrix *spectrogram, double ratio) {
  const int bins = spectrogram->columns();
  if (bins < 2) return;
  std::vector<double> log_row(static_cast<size_t>(bins));
  for (int i = 0; i < spectrogram->rows(); ++i) {
    double *row = (*spectrogram)[i];
    for (int k = 0; k < bins; ++k) log_row[k] = std::log(std::max(row[k], 1e-300));
    for (int k = 0; k < bins; ++k) {
      const double position = k / ratio;
      if (position >= bins - 1) {
        row[k] = std::exp(log_row[bins - 1]);
        continue;
      }
      const int k0 = static_cast<int>(position);
      const double u = position - k0;
      row[k] = std::exp((1.0 - u) * log_row[k0] + u * log_row[k0 + 1]);
    }
  }
}

void UnvoiceBelowLowestF0(Parameters *p) {
  const double lowest = p->fs / p->fft_size + 1.0;
  for (double &v : p->f0)
    if (v < lowest) v = 0.0;
}

}  // namespace kalvo_cli
