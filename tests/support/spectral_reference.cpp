#include "spectral_reference.h"

#include <kalvo/common.h>
#include <kalvo/matlabfunctions.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace kalvo_test {
namespace {

const double kPi = 3.141592653589793;
const double kLog2 = 0.6931471805599453;
const double kEpsilon = 2.220446049250313e-16;
const double kUnanalysed = 0.999999999999;

// Work records that release themselves.
struct Forward {
  ForwardRealFFT r;
  explicit Forward(int n) { InitializeForwardRealFFT(n, &r); }
  ~Forward() { DestroyForwardRealFFT(&r); }
  Forward(const Forward &) = delete;
  Forward &operator=(const Forward &) = delete;
  // Runs the transform of waveform[0..N-1]; bins 0..N/2 land in spectrum.
  void Run() const { fft_execute(r.plan); }
  double Power(int k) const {
    return r.spectrum[k][0] * r.spectrum[k][0] + r.spectrum[k][1] * r.spectrum[k][1];
  }
};

struct Inverse {
  InverseRealFFT r;
  explicit Inverse(int n) { InitializeInverseRealFFT(n, &r); }
  ~Inverse() { DestroyInverseRealFFT(&r); }
  Inverse(const Inverse &) = delete;
  Inverse &operator=(const Inverse &) = delete;
};

// Linear interpolation on the uniform grid origin + j step: the query's
// position t on the grid is split into its whole part k and fraction f, and
// the value is y[k] + f (y[k + 1] - y[k]); the last point is held.
std::vector<double> UniformGridInterpolation(double origin, double step,
                                             const std::vector<double> &y,
                                             const std::vector<double> &queries) {
  const int n = static_cast<int>(y.size());
  std::vector<double> slope(n, 0.0);
  for (int j = 0; j + 1 < n; ++j) slope[j] = y[j + 1] - y[j];
  std::vector<double> result(queries.size());
  for (size_t i = 0; i < queries.size(); ++i) {
    const double t = (queries[i] - origin) / step;
    const int k = static_cast<int>(t);
    const double fraction = t - k;
    result[i] = slope[k] * fraction + y[k];
  }
  return result;
}

// Folds the band below f0 back onto itself: bin i (frequency f_i <= f0)
// gains the spectrum's value at f0 - f_i, read by linear interpolation on a
// grid that runs downward from f0 in steps of one bin.
void FoldBelowF0(std::vector<double> &power, double f0, int fs, int n) {
  const int last = static_cast<int>((n * f0) / fs);
  std::vector<double> frequencies(last + 1);
  for (int i = 0; i <= last; ++i) frequencies[i] = (static_cast<double>(i) * fs) / n;
  const std::vector<double> grid(power.begin(), power.begin() + last + 3);
  const std::vector<double> mirror = UniformGridInterpolation(
      f0 - frequencies[0], -(static_cast<double>(fs) / n), grid, frequencies);
  for (int i = 0; i <= last; ++i) power[i] += mirror[i];
}

// Rectangular smoothing over `width` Hz: the spectrum is mirrored about
// bin 0 and about the Nyquist bin (B bins each side, end bins not repeated),
// integrated bin by bin, and the running integral, whose entry j belongs to
// the upper edge of its bin, is differenced across f - width/2 .. f + width/2.
std::vector<double> BoxSmoothing(const std::vector<double> &input, double width, int fs, int n) {
  const int mirrored = static_cast<int>(width * n / fs) + 1;
  const int length = n / 2 + 2 * mirrored + 1;
  std::vector<double> extended(length);
  for (int j = 0; j < mirrored; ++j) extended[j] = input[mirrored - j];
  for (int k = 0; k < n / 2; ++k) extended[mirrored + k] = input[k];
  for (int k = 0; k <= mirrored; ++k) extended[n / 2 + mirrored + k] = input[n / 2 - k];

  std::vector<double> integral(length);
  integral[0] = (extended[0] * fs) / n;
  for (int j = 1; j < length; ++j) integral[j] = integral[j - 1] + (extended[j] * fs) / n;

  std::vector<double> lower_edge(n / 2 + 1), upper_edge(n / 2 + 1);
  for (int i = 0; i <= n / 2; ++i) lower_edge[i] = (static_cast<double>(i) / n) * fs - width / 2.0;
  for (int i = 0; i <= n / 2; ++i) upper_edge[i] = lower_edge[i] + width;
  const double origin = -(mirrored - 0.5) * fs / n;
  const double step = static_cast<double>(fs) / n;
  const std::vector<double> low = UniformGridInterpolation(origin, step, integral, lower_edge);
  const std::vector<double> high = UniformGridInterpolation(origin, step, integral, upper_edge);
  std::vector<double> output(n / 2 + 1);
  for (int i = 0; i <= n / 2; ++i) output[i] = (high[i] - low[i]) / width;
  return output;
}

// 2 to the power (1 + trunc(log2(v + 1))): the smallest power of two above v + 1.
int PowerOfTwoAbove(double v) {
  return static_cast<int>(std::pow(2.0, 1.0 + static_cast<int>(std::log(v + 1.0) / kLog2)));
}

// ------------------------------------------------------------------ envelope

// One envelope frame at F0 f and time t, following the steps in order.
std::vector<double> EnvelopeFrame(const double *x, int x_length, int fs, double f, double t, int n,
                                  double q1, const Forward &forward, const Inverse &inverse) {
  // Hann window three periods long, centred on the frame's sample, with unit
  // energy; samples outside the signal repeat its first or last sample.
  const int half = matlab_round(1.5 * fs / f);
  const int length = 2 * half + 1;
  const int centre = matlab_round(t * fs + 0.001);
  std::vector<double> window(length);
  std::vector<int> index(length);
  double energy = 0.0;
  for (int j = 0; j < length; ++j) {
    const int offset = j - half;
    index[j] = std::min(x_length - 1, std::max(0, centre + offset));
    window[j] = 0.5 * std::cos(((offset / 1.5) / fs) * kPi * f) + 0.5;
    energy += window[j] * window[j];
  }
  for (int j = 0; j < length; ++j) window[j] /= std::sqrt(energy);

  // The segment, with a little noise so that no spectrum is exactly zero, and
  // the window-weighted mean removed.
  double *segment = forward.r.waveform;
  for (int j = 0; j < length; ++j) segment[j] = x[index[j]] * window[j] + 1e-12 * randn();
  double segment_sum = 0.0, window_sum = 0.0;
  for (int j = 0; j < length; ++j) segment_sum += segment[j];
  for (int j = 0; j < length; ++j) window_sum += window[j];
  const double weight = segment_sum / window_sum;
  for (int j = 0; j < length; ++j) segment[j] -= window[j] * weight;
  for (int j = length; j < n; ++j) segment[j] = 0.0;

  // Power spectrum, folded below F0 and smoothed over two thirds of F0.
  forward.Run();
  std::vector<double> power(n / 2 + 1);
  for (int k = 0; k <= n / 2; ++k) power[k] = forward.Power(k);
  FoldBelowF0(power, f, fs, n);
  power = BoxSmoothing(power, (f + f) / 3.0, fs, n);
  for (int k = 0; k <= n / 2; ++k) power[k] += std::fabs(randn()) * kEpsilon;

  // Cepstrum of the log power: the smoothing lifter sin(pi f tau) / (pi f tau)
  // and the recovery lifter q0 + 2 q1 cos(2 pi f tau), tau = k / fs.
  const double q0 = 1.0 - 2.0 * q1;
  double *log_power = forward.r.waveform;
  for (int k = 0; k <= n / 2; ++k) log_power[k] = std::log(power[k]);
  for (int k = 1; k < n / 2; ++k) log_power[n - k] = log_power[k];
  forward.Run();
  for (int k = 0; k <= n / 2; ++k) {
    const double quefrency = static_cast<double>(k) / fs;
    const double smoothing = k == 0 ? 1.0 : std::sin(kPi * f * quefrency) / (kPi * f * quefrency);
    const double recovery = q0 + 2.0 * q1 * std::cos(2.0 * kPi * quefrency * f);
    inverse.r.spectrum[k][0] = forward.r.spectrum[k][0] * smoothing * recovery / n;
    inverse.r.spectrum[k][1] = 0.0;
  }
  fft_execute(inverse.r.plan);
  std::vector<double> envelope(n / 2 + 1);
  for (int k = 0; k <= n / 2; ++k) envelope[k] = std::exp(inverse.r.waveform[k]);
  return envelope;
}

// -------------------------------------------------------------- aperiodicity

enum WindowShape { kHann = 1, kBlackman = 2 };

// A segment `ratio` periods of F long around time t, windowed, with the
// noise added and the window-weighted mean removed, written at the start of
// `destination`; returns its half length.
int WindowedSegment(const double *x, int x_length, int fs, double f, double t, WindowShape shape,
                    double ratio, double *destination) {
  const int half = matlab_round(fs * ratio / f * 0.5);
  const int length = 2 * half + 1;
  const int origin = matlab_round(t * fs + 0.001);
  std::vector<double> window(length);
  std::vector<int> index(length);
  for (int j = 0; j < length; ++j) {
    const int offset = j - half;
    index[j] = std::min(x_length - 1, std::max(0, origin + offset));
    const double a = 2.0 * offset / ratio / fs * kPi * f;
    window[j] = shape == kHann ? 0.5 * std::cos(a) + 0.5
                               : 0.42 + 0.5 * std::cos(a) + 0.08 * std::cos(2.0 * a);
  }
  for (int j = 0; j < length; ++j) destination[j] = x[index[j]] * window[j] + randn() * 1e-12;
  double segment_sum = 0.0, window_sum = 0.0;
  for (int j = 0; j < length; ++j) segment_sum += destination[j];
  for (int j = 0; j < length; ++j) window_sum += window[j];
  const double weight = segment_sum / window_sum;
  for (int j = 0; j < length; ++j) destination[j] -= window[j] * weight;
  return half;
}

// Share of the power between 100 and 7900 Hz that lies below 4000 Hz, from
// a three-period Blackman segment. Bins above the Nyquist bin hold no power.
double VoicingRatio(const double *x, int x_length, int fs, double f, double t, const Forward &fft) {
  const int m = fft.r.fft_size;
  const int b0 = static_cast<int>(std::ceil(100.0 * m / fs));
  const int b1 = static_cast<int>(std::ceil(4000.0 * m / fs));
  const int b2 = static_cast<int>(std::ceil(7900.0 * m / fs));
  const int half = WindowedSegment(x, x_length, fs, f, t, kBlackman, 3.0, fft.r.waveform);
  for (int j = 2 * half + 1; j < m; ++j) fft.r.waveform[j] = 0.0;
  fft.Run();
  std::vector<double> cumulative(std::max(m, b2 + 1), 0.0);
  for (int k = b0 + 1; k <= m / 2; ++k) cumulative[k] = fft.Power(k);
  for (int k = b0; k <= b2; ++k) cumulative[k] += cumulative[k - 1];
  return cumulative[b1] / cumulative[b2];
}

// re1 re2 + im1 im2 of the spectra of a unit-energy four-period Blackman
// segment and of the same segment weighted by time (j + 1).
std::vector<double> Centroid(const double *x, int x_length, int fs, double f, double t,
                             const Forward &fft) {
  const int n = fft.r.fft_size;
  double *segment = fft.r.waveform;
  for (int j = 0; j < n; ++j) segment[j] = 0.0;
  WindowedSegment(x, x_length, fs, f, t, kBlackman, 4.0, segment);
  const int length = 2 * matlab_round(2.0 * fs / f) + 1;
  double energy = 0.0;
  for (int j = 0; j < length; ++j) energy += segment[j] * segment[j];
  const double norm = std::sqrt(energy);
  for (int j = 0; j < length; ++j) segment[j] /= norm;
  fft.Run();
  std::vector<double> re(n / 2 + 1), im(n / 2 + 1);
  for (int k = 0; k <= n / 2; ++k) {
    re[k] = fft.r.spectrum[k][0];
    im[k] = fft.r.spectrum[k][1];
  }
  for (int j = 0; j < n; ++j) segment[j] *= (j + 1.0);
  fft.Run();
  std::vector<double> centroid(n / 2 + 1);
  for (int k = 0; k <= n / 2; ++k)
    centroid[k] = re[k] * fft.r.spectrum[k][0] + im[k] * fft.r.spectrum[k][1];
  return centroid;
}

// The band values in dB of one frame (F already floored at 47 Hz).
std::vector<double> BandValues(const double *x, int x_length, int fs, double f, double t, int bands,
                               const std::vector<double> &band_window, const Forward &fft) {
  const int n = fft.r.fft_size;
  // Static centroid: a quarter period before plus a quarter period after.
  std::vector<double> centroid = Centroid(x, x_length, fs, f, t - 0.25 / f, fft);
  const std::vector<double> later = Centroid(x, x_length, fs, f, t + 0.25 / f, fft);
  for (int k = 0; k <= n / 2; ++k) centroid[k] += later[k];
  FoldBelowF0(centroid, f, fs, n);

  // Power spectrum of a four-period Hann segment, folded and smoothed over F.
  for (int j = 0; j < n; ++j) fft.r.waveform[j] = 0.0;
  WindowedSegment(x, x_length, fs, f, t, kHann, 4.0, fft.r.waveform);
  fft.Run();
  std::vector<double> power(n / 2 + 1);
  for (int k = 0; k <= n / 2; ++k) power[k] = fft.Power(k);
  FoldBelowF0(power, f, fs, n);
  power = BoxSmoothing(power, f, fs, n);

  // Group delay, smoothed over F / 2, minus its trend (smoothed again over F).
  std::vector<double> delay(n / 2 + 1);
  for (int k = 0; k <= n / 2; ++k) delay[k] = centroid[k] / power[k];
  delay = BoxSmoothing(delay, f / 2.0, fs, n);
  const std::vector<double> trend = BoxSmoothing(delay, f, fs, n);
  for (int k = 0; k <= n / 2; ++k) delay[k] -= trend[k];

  // Per band: the Nuttall-windowed slice of the fine group delay around the
  // band centre, transformed; the share of its power outside the B + 1
  // strongest bins, in dB, raised by 1 dB per 50 Hz of F above 100 Hz and
  // capped at 0 dB.
  const int window_length = static_cast<int>(band_window.size());
  const int half = window_length / 2;
  const int excluded = matlab_round(8.0 * n / window_length);
  std::vector<double> values(bands);
  for (int j = 0; j < n; ++j) fft.r.waveform[j] = 0.0;
  for (int b = 0; b < bands; ++b) {
    const int centre = static_cast<int>((b + 1) * 3000.0 * n / fs);
    for (int j = 0; j < window_length; ++j)
      fft.r.waveform[j] = delay[centre - half + j] * band_window[j];
    fft.Run();
    std::vector<double> sorted(n / 2 + 1);
    for (int k = 0; k <= n / 2; ++k) sorted[k] = fft.Power(k);
    std::sort(sorted.begin(), sorted.end());
    for (int k = 1; k <= n / 2; ++k) sorted[k] += sorted[k - 1];
    const double share = 10.0 * std::log10(sorted[n / 2 - excluded - 1] / sorted[n / 2]);
    values[b] = MyMinDouble(0.0, share + (f - 100.0) / 50.0);
  }
  return values;
}

}  // namespace

void ReferenceCheapTrick(const double *x, int x_length, int fs, const double *temporal_positions,
                         const double *f0, int f0_length, int fft_size, double q1,
                         double **spectrogram) {
  randn_reseed();
  const double floor = 3.0 * fs / (fft_size - 3.0);
  Forward forward(fft_size);
  Inverse inverse(fft_size);
  for (int i = 0; i < f0_length; ++i) {
    const double f = f0[i] > floor ? f0[i] : 500.0;
    const std::vector<double> envelope =
        EnvelopeFrame(x, x_length, fs, f, temporal_positions[i], fft_size, q1, forward, inverse);
    std::copy(envelope.begin(), envelope.end(), spectrogram[i]);
  }
}

void ReferenceD4C(const double *x, int x_length, int fs, const double *temporal_positions,
                  const double *f0, int f0_length, int fft_size, double threshold,
                  double **aperiodicity) {
  randn_reseed();
  for (int i = 0; i < f0_length; ++i)
    for (int k = 0; k <= fft_size / 2; ++k) aperiodicity[i][k] = kUnanalysed;

  const int n = PowerOfTwoAbove(4.0 * fs / 47.0);
  Forward fft(n);
  const int bands = static_cast<int>(std::min(15000.0, fs / 2.0 - 3000.0) / 3000.0);
  const int band_window_length = 2 * static_cast<int>(n * 3000.0 / fs) + 1;
  std::vector<double> band_window(band_window_length);
  NuttallWindow(band_window_length, band_window.data());

  // The voicing check runs over every frame before any frame is analysed
  // (this fixes the order of the random draws).
  std::vector<double> voicing(f0_length, 0.0);
  {
    Forward voicing_fft(PowerOfTwoAbove(3.0 * fs / 40.0));
    for (int i = 0; i < f0_length; ++i)
      if (f0[i] != 0.0)
        voicing[i] = VoicingRatio(x, x_length, fs, MyMaxDouble(f0[i], 40.0), temporal_positions[i],
                                  voicing_fft);
  }

  // Coarse axes: -60 dB at 0 Hz, one value per band at multiples of
  // 3000 Hz, just below 0 dB at fs / 2.
  std::vector<double> coarse_frequency(bands + 2), coarse_value(bands + 2);
  for (int b = 0; b <= bands; ++b) coarse_frequency[b] = b * 3000.0;
  coarse_frequency[bands + 1] = fs / 2.0;
  coarse_value[0] = -60.0;
  coarse_value[bands + 1] = -1e-12;
  std::vector<double> frequency(fft_size / 2 + 1);
  for (int k = 0; k <= fft_size / 2; ++k) frequency[k] = (static_cast<double>(k) * fs) / fft_size;

  for (int i = 0; i < f0_length; ++i) {
    if (f0[i] == 0.0 || threshold >= voicing[i]) continue;
    const double f = MyMaxDouble(47.0, f0[i]);
    const std::vector<double> values =
        BandValues(x, x_length, fs, f, temporal_positions[i], bands, band_window, fft);
    std::copy(values.begin(), values.end(), coarse_value.begin() + 1);
    interp1(coarse_frequency.data(), coarse_value.data(), bands + 2, frequency.data(),
            fft_size / 2 + 1, aperiodicity[i]);
    for (int k = 0; k <= fft_size / 2; ++k)
      aperiodicity[i][k] = std::pow(10.0, aperiodicity[i][k] / 20.0);
  }
}

}  // namespace kalvo_test
