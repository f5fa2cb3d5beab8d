/*
 * Resamples, scales and warps the F0 contour and the envelope and aperiodicity rows. SpeedSource
 * alone decides which source frames and weight an output frame uses; both the whole-matrix
 * ChangeSpeed and callers working frame by frame go through it, which keeps their results equal.
 * The pitch, formant and unvoicing steps modify their data in place.
 */
#include "transform.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "cli.h"

namespace kalvo_cli {

int FramesForSamples(int fs, long long samples, double frame_period) {
  // One second at 16000 Hz with a 5 ms period gives 200 + 1 = 201 frames; zero samples still give
  // one.
  const double frames = std::trunc(1000.0 * static_cast<double>(samples) / fs / frame_period) + 1.0;
  // Checked while still a double, because converting an out-of-range value to int is undefined.
  if (!(frames <= INT_MAX))  // also NaN
    throw Failure(
        Format("a frame period of %g ms is too short: %.3g frames for %lld samples at "
               "%d Hz (at most %d)",
               frame_period, frames, samples, fs, INT_MAX));
  return static_cast<int>(frames);
}

// Needs at least one source frame. With 10 frames at speed 1.5, output frame 3 sits at 4.5 and
// blends frames 4 and 5 equally; frame 7 would sit at 10.5 and is held at 9, where both indices
// are 9 and the weight is 0.
void SpeedSource(int j, double speed, int source_frames, int *i0, int *i1, double *u) {
  const int last = source_frames - 1;
  const double position = std::min(j * speed, static_cast<double>(last));
  *i0 = static_cast<int>(position);
  *i1 = std::min(*i0 + 1, last);
  *u = position - *i0;
}

double ResampledF0(const std::vector<double> &f0, int j, double speed) {
  int i0, i1;
  double u;
  SpeedSource(j, speed, static_cast<int>(f0.size()), &i0, &i1, &u);
  const double a = f0[i0];
  const double b = f0[i1];
  // Between 100 Hz and unvoiced at u = 0.3 the result is 100, not 70. A tie at 0.5 takes the later
  // frame.
  return (a > 0.0 && b > 0.0) ? (1.0 - u) * a + u * b : (u < 0.5 ? a : b);
}

void ResampleRow(const double *a, const double *b, double u, int n, double *out) {
  for (int k = 0; k < n; ++k) out[k] = (1.0 - u) * a[k] + u * b[k];
}

Parameters ChangeSpeed(const Parameters &in, double speed, int frames) {
  Parameters out;
  out.fs = in.fs;
  out.frame_period = in.frame_period;
  out.fft_size = in.fft_size;
  out.f0.assign(static_cast<size_t>(frames), 0.0);
  out.spectrogram = Matrix(frames, in.spectrogram.columns());
  out.aperiodicity = Matrix(frames, in.aperiodicity.columns());
  for (int j = 0; j < frames; ++j) {
    int i0, i1;
    double u;
    SpeedSource(j, speed, in.frames(), &i0, &i1, &u);
    out.f0[j] = ResampledF0(in.f0, j, speed);
    ResampleRow(in.spectrogram[i0], in.spectrogram[i1], u, in.spectrogram.columns(),
                out.spectrogram[j]);
    ResampleRow(in.aperiodicity[i0], in.aperiodicity[i1], u, in.aperiodicity.columns(),
                out.aperiodicity[j]);
  }
  return out;
}

void ScalePitch(std::vector<double> *f0, double ratio) {
  for (double &v : *f0)
    if (v > 0.0) v *= ratio;
}

void WarpFormantRow(double *row, int bins, double ratio, double *log_row) {
  if (bins < 2) return;
  // All logs are taken before the row is overwritten, since later bins may read earlier ones. The
  // floor keeps a zero power from becoming minus infinity.
  for (int k = 0; k < bins; ++k) log_row[k] = std::log(std::max(row[k], 1e-300));
  for (int k = 0; k < bins; ++k) {
    const double position = k / ratio;
    // Also keeps k0 + 1 inside the row. The ratio must be positive; at ratio 2, bin 5 reads
    // position 2.5, the geometric mean of old bins 2 and 3.
    if (position >= bins - 1) {
      row[k] = std::exp(log_row[bins - 1]);
      continue;
    }
    const int k0 = static_cast<int>(position);
    const double u = position - k0;
    row[k] = std::exp((1.0 - u) * log_row[k0] + u * log_row[k0 + 1]);
  }
}

void WarpFormants(Matrix *spectrogram, double ratio) {
  const int bins = spectrogram->columns();
  std::vector<double> log_row(static_cast<size_t>(bins));
  for (int i = 0; i < spectrogram->rows(); ++i)
    WarpFormantRow((*spectrogram)[i], bins, ratio, log_row.data());
}

void UnvoiceBelowLowestF0(std::vector<double> *f0, int fs, int fft_size) {
  // The division drops the fraction: 48000 / 2048 gives 23, so the limit is 24 Hz, and an F0 of
  // exactly 24 stays voiced.
  const double lowest = fs / fft_size + 1.0;
  for (double &v : *f0)
    if (v < lowest) v = 0.0;
}

void UnvoiceBelowLowestF0(Parameters *p) { UnvoiceBelowLowestF0(&p->f0, p->fs, p->fft_size); }

}  // namespace kalvo_cli
