// Slow reference versions of Dio, StoneMask and Harvest; see f0_reference.h.
// Arithmetic is written in the order the estimators evaluate it, since the
// comparison with the library is bit for bit.
#include "f0_reference.h"

#include <kalvo/common.h>
#include <kalvo/fft.h>
#include <kalvo/matlabfunctions.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace kalvo_reference {

namespace {

const double kPi = 3.141592653589793;
const double kLog2 = 0.6931471805599453;

using Vector = std::vector<double>;
using Matrix = std::vector<Vector>;
// Complex bins as copyable pairs, laid out exactly like fft_complex.
using Bin = std::array<double, 2>;
using Spectrum = std::vector<Bin>;
static_assert(sizeof(Bin) == sizeof(fft_complex), "Bin must match fft_complex");

fft_complex *AsFFTComplex(Spectrum *s) { return reinterpret_cast<fft_complex *>(s->data()); }

// ---------------------------------------------------------------- transforms
// A new plan for every transform: nothing is shared between calls.

Spectrum RealForward(Vector waveform) {
  const int n = static_cast<int>(waveform.size());
  Spectrum spectrum(n);
  fft_plan plan = fft_plan_dft_r2c_1d(n, waveform.data(), AsFFTComplex(&spectrum), FFT_ESTIMATE);
  fft_execute(plan);
  fft_destroy_plan(plan);
  return spectrum;
}

Vector RealInverse(Spectrum spectrum) {
  const int n = static_cast<int>(spectrum.size());
  Vector waveform(n);
  fft_plan plan = fft_plan_dft_c2r_1d(n, AsFFTComplex(&spectrum), waveform.data(), FFT_ESTIMATE);
  fft_execute(plan);
  fft_destroy_plan(plan);
  return waveform;
}

// a[k] = a[k] * b[k] on bins 0 .. n/2 (the only ones the real inverse reads).
void MultiplySpectra(Spectrum *a, const Spectrum &b) {
  const int n = static_cast<int>(a->size());
  for (int k = 0; k <= n / 2; ++k) {
    const double re = (*a)[k][0] * b[k][0] - (*a)[k][1] * b[k][1];
    const double im = (*a)[k][0] * b[k][1] + (*a)[k][1] * b[k][0];
    (*a)[k][0] = re;
    (*a)[k][1] = im;
  }
}

// ---------------------------------------------------------------- events
// The four event series of one filtered channel: negative-going zero
// crossings, positive-going zero crossings, peaks and dips. Each series is a
// list of (location, rate) pairs, one per pair of consecutive events.
struct EventSeries {
  Vector locations;
  Vector rates;
};

// Marks every sample where the signal steps from positive to non-positive,
// collects the marks, and turns each pair of consecutive events into a rate
// (fs over their distance, using the linearly interpolated crossing
// positions) located at their midpoint. Fewer than two events: no pairs.
EventSeries EventRates(const Vector &s, int n, double fs) {
  std::vector<int> marks(n > 0 ? n : 1, 0);
  for (int i = 1; i < n; ++i) marks[i] = (s[i - 1] > 0.0 && s[i] <= 0.0) ? 1 : 0;
  std::vector<int> events;
  for (int i = 1; i < n; ++i)
    if (marks[i] > 0) events.push_back(i);
  EventSeries series;
  const int m = static_cast<int>(events.size());
  if (m < 2) return series;
  Vector position(m);
  for (int k = 0; k < m; ++k) {
    const int e = events[k];
    position[k] = e - s[e - 1] / (s[e] - s[e - 1]);
  }
  for (int k = 0; k + 1 < m; ++k) {
    series.rates.push_back(fs / (position[k + 1] - position[k]));
    series.locations.push_back((position[k] + position[k + 1]) * 0.5 / fs);
  }
  return series;
}

// Negative-going crossings of f, of -f (positive-going), of the forward
// difference of f (peaks) and of its negation (dips), computed on the same
// buffer modified step by step as the estimators do.
void FourEventSeries(Vector f, int n, double fs, EventSeries series[4]) {
  series[0] = EventRates(f, n, fs);
  for (int i = 0; i < n; ++i) f[i] = -f[i];
  series[1] = EventRates(f, n, fs);
  for (int i = 0; i + 1 < n; ++i) f[i] = f[i] - f[i + 1];
  series[2] = EventRates(f, n - 1, fs);
  for (int i = 0; i + 1 < n; ++i) f[i] = -f[i];
  series[3] = EventRates(f, n - 1, fs);
}

// The four rate contours interpolated (and extrapolated) at the frame times,
// or false when any series has two or fewer rate values.
bool RateContours(const EventSeries series[4], const Vector &times, Vector contour[4]) {
  for (int g = 0; g < 4; ++g)
    if (static_cast<int>(series[g].rates.size()) - 2 <= 0) return false;
  const int frames = static_cast<int>(times.size());
  for (int g = 0; g < 4; ++g) {
    contour[g].assign(frames, 0.0);
    interp1(series[g].locations.data(), series[g].rates.data(),
            static_cast<int>(series[g].rates.size()), times.data(), frames, contour[g].data());
  }
  return true;
}

// ================================================================ Dio

// Zero-phase high-pass: a unit impulse minus a normalised Hann window of n
// taps (n odd), the window centred on index 0 with its left half wrapped to
// the end of the buffer. Tap i goes directly to (i - half) mod fft_size. A
// copy of the left half to the end followed by an in-place shift of the
// window to index 0 gives the same buffer only when fft_size > 2n - 2; with a
// shorter buffer the shift reads the wrapped copy back and the filter is no
// longer the window it was designed as. The direct placement is the intended
// filter at every size.
Vector LowCutFilter(int n, int fft_size) {
  Vector window(n);
  for (int i = 1; i <= n; ++i) window[i - 1] = 0.5 - 0.5 * std::cos(2.0 * kPi * i / (n + 1));
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += window[i];
  for (int i = 0; i < n; ++i) window[i] = -window[i] / sum;
  const int half = (n - 1) / 2;
  Vector filter(fft_size, 0.0);
  for (int i = 0; i < n; ++i) filter[((i - half) % fft_size + fft_size) % fft_size] = window[i];
  filter[0] = filter[0] + 1.0;
  return filter;
}

// Spectrum of the decimated waveform with its mean and everything below
// about 50 Hz removed.
Spectrum DioSpectrum(const Vector &x, int ratio, int decimated_length, double decimated_rate,
                     int fft_size) {
  // decimate writes a few values beyond the decimated length; they are
  // cleared below with the rest of the buffer tail.
  Vector y(fft_size + 16, 0.0);
  if (ratio == 1) {
    for (size_t i = 0; i < x.size(); ++i) y[i] = x[i];
  } else {
    decimate(x.data(), static_cast<int>(x.size()), ratio, y.data());
  }
  double mean = 0.0;
  for (int i = 0; i < decimated_length; ++i) mean += y[i];
  mean /= decimated_length;
  for (int i = 0; i < decimated_length; ++i) y[i] -= mean;
  for (int i = decimated_length; i < fft_size; ++i) y[i] = 0.0;
  y.resize(fft_size);
  Spectrum spectrum = RealForward(y);
  const Spectrum filter =
      RealForward(LowCutFilter(2 * matlab_round(decimated_rate / 50.0) + 1, fft_size));
  MultiplySpectra(&spectrum, filter);
  return spectrum;
}

// One channel with boundary frequency `boundary`: low-pass with a Nuttall
// window of four half periods, delay compensation, event rates, and per frame
// the mean of the four rates (candidate) and their sample standard deviation.
// A frame whose mean lies outside the F0 range or outside boundary / 2 ..
// boundary is rejected with candidate 0.0 and deviation 100000.0.
void DioChannel(double boundary, double decimated_rate, const Spectrum &spectrum,
                int decimated_length, int fft_size, double f0_floor, double f0_ceil,
                const Vector &times, Vector *candidate, Vector *deviation) {
  const int frames = static_cast<int>(times.size());
  const int h = matlab_round(decimated_rate / boundary * 0.5);
  Vector window(fft_size, 0.0);
  NuttallWindow(4 * h, window.data());
  Spectrum product = spectrum;
  MultiplySpectra(&product, RealForward(window));
  Vector filtered = RealInverse(product);
  for (int i = 0; i < decimated_length; ++i) filtered[i] = filtered[i + 2 * h];

  EventSeries series[4];
  FourEventSeries(filtered, decimated_length, decimated_rate, series);
  Vector s[4];
  candidate->assign(frames, 0.0);
  deviation->assign(frames, 100000.0);
  if (!RateContours(series, times, s)) return;
  for (int i = 0; i < frames; ++i) {
    double c = (s[0][i] + s[1][i] + s[2][i] + s[3][i]) * 0.25;
    double d = std::sqrt(((s[0][i] - c) * (s[0][i] - c) + (s[1][i] - c) * (s[1][i] - c) +
                          (s[2][i] - c) * (s[2][i] - c) + (s[3][i] - c) * (s[3][i] - c)) /
                         3.0);
    if (c < f0_floor || c > f0_ceil || c > boundary || c < 0.5 * boundary) {
      c = 0.0;
      d = 100000.0;
    }
    (*candidate)[i] = c;
    (*deviation)[i] = d;
  }
}

// Candidate of the channel closest to the linear extrapolation of the
// previous and current F0 (ties: lower channel), or 0.0 when it is further
// than allowed_range from it in relative terms.
double DioSelectBest(double current, double previous, const Matrix &candidates, int frame,
                     double allowed_range) {
  const double reference = (3.0 * current - previous) * 0.5;
  double best = candidates[0][frame];
  double error = std::fabs(reference - best);
  for (size_t i = 1; i < candidates.size(); ++i) {
    if (std::fabs(reference - candidates[i][frame]) < error) {
      error = std::fabs(reference - candidates[i][frame]);
      best = candidates[i][frame];
    }
  }
  if (std::fabs(1.0 - best / reference) > allowed_range) return 0.0;
  return best;
}

// Contour fixing: ends and jumps removed, short runs eroded, sections
// regrown forward and then backward by tracking the candidates.
void DioFixContour(double frame_period, const Matrix &candidates, const Vector &best,
                   double f0_floor, double allowed_range, Vector *f0) {
  const int frames = static_cast<int>(best.size());
  const int minimum_run =
      static_cast<int>(std::trunc(1000.0 / frame_period / f0_floor + 0.5) * 2 + 1);
  if (minimum_run >= frames) return;
  const int half_width = (minimum_run - 1) / 2;

  // Step 1: frames near both ends cleared, then every frame whose relative
  // change from its predecessor (in the trimmed copy) is not below the range.
  Vector trimmed = best;
  for (int i = 0; i < minimum_run; ++i) trimmed[i] = 0.0;
  for (int i = frames - minimum_run; i < frames; ++i) trimmed[i] = 0.0;
  Vector step1(frames, 0.0);
  for (int i = minimum_run; i < frames; ++i)
    step1[i] = std::fabs((trimmed[i] - trimmed[i - 1]) / (trimmed[i] + 1e-12)) < allowed_range
                   ? trimmed[i]
                   : 0.0;

  // Step 2: erosion by half_width frames (reads step 1 only).
  Vector step2 = step1;
  for (int i = half_width; i < frames - half_width; ++i)
    for (int j = i - half_width; j <= i + half_width; ++j)
      if (step1[j] == 0.0) step2[i] = 0.0;

  // Section boundaries of the eroded contour.
  std::vector<int> starts, ends;
  for (int i = 0; i + 1 < frames; ++i) {
    if (step2[i] != 0.0 && step2[i + 1] == 0.0) {
      ends.push_back(i);
    } else if (step2[i] == 0.0 && step2[i + 1] != 0.0) {
      starts.push_back(i + 1);
    }
  }

  // Step 3: forward regrowth from every section end, at most up to the next
  // section end (or the last frame).
  Vector step3 = step2;
  for (size_t k = 0; k < ends.size(); ++k) {
    const int limit = k + 1 < ends.size() ? ends[k + 1] : frames - 1;
    for (int j = ends[k]; j < limit; ++j) {
      step3[j + 1] = DioSelectBest(step3[j], step3[j - 1], candidates, j + 1, allowed_range);
      if (step3[j + 1] == 0.0) break;
    }
  }

  // Step 4: backward regrowth from every section start of the step-2
  // contour, last section first, down to the previous start (or frame 1).
  *f0 = step3;
  for (int k = static_cast<int>(starts.size()) - 1; k >= 0; --k) {
    const int limit = k > 0 ? starts[k - 1] : 1;
    for (int j = starts[k]; j > limit; --j) {
      (*f0)[j - 1] = DioSelectBest((*f0)[j], (*f0)[j + 1], candidates, j - 1, allowed_range);
      if ((*f0)[j - 1] == 0.0) break;
    }
  }
}

}  // namespace

F0Track ReferenceDio(const std::vector<double> &x, int fs, const DioOption &option) {
  const int x_length = static_cast<int>(x.size());
  const int channels = 1 + static_cast<int>(std::trunc(std::log(option.f0_ceil / option.f0_floor) /
                                                       kLog2 * option.channels_in_octave));
  Vector boundaries(channels);
  for (int i = 0; i < channels; ++i)
    boundaries[i] = option.f0_floor * std::exp2((i + 1) / option.channels_in_octave);

  const int ratio = MyMaxInt(MyMinInt(option.speed, 12), 1);
  const int decimated_length = x_length / ratio + 1;
  const double decimated_rate = static_cast<double>(fs) / ratio;
  const int fft_size = GetSuitableFFTSize(
      decimated_length + 2 * matlab_round(decimated_rate / 50.0) + 1 +
      4 * static_cast<int>(std::trunc(decimated_rate / boundaries[0] * 0.5 + 1.0)));
  const Spectrum spectrum = DioSpectrum(x, ratio, decimated_length, decimated_rate, fft_size);

  F0Track track;
  const int frames = static_cast<int>(std::trunc(1000.0 * x_length / fs / option.frame_period)) + 1;
  track.temporal_positions.resize(frames);
  for (int i = 0; i < frames; ++i) track.temporal_positions[i] = i * option.frame_period / 1000.0;

  // Candidate and score matrices, one row per channel.
  Matrix candidates(channels), scores(channels);
  for (int ch = 0; ch < channels; ++ch) {
    Vector c, d;
    DioChannel(boundaries[ch], decimated_rate, spectrum, decimated_length, fft_size,
               option.f0_floor, option.f0_ceil, track.temporal_positions, &c, &d);
    candidates[ch].resize(frames);
    scores[ch].resize(frames);
    for (int j = 0; j < frames; ++j) {
      scores[ch][j] = d[j] / (c[j] + 1e-12);
      candidates[ch][j] = c[j];
    }
  }

  // Lowest score per frame; ties keep the lower channel.
  Vector best(frames);
  for (int j = 0; j < frames; ++j) {
    double value = candidates[0][j], lowest = scores[0][j];
    for (int i = 1; i < channels; ++i) {
      if (scores[i][j] < lowest) {
        value = candidates[i][j];
        lowest = scores[i][j];
      }
    }
    best[j] = value;
  }

  track.f0.assign(frames, 0.0);
  DioFixContour(option.frame_period, candidates, best, option.f0_floor, option.allowed_range,
                &track.f0);
  return track;
}

// ================================================================ StoneMask

namespace {

// Power spectrum and instantaneous-frequency numerator of one frame: the
// waveform under a Blackman window (evaluated at the unclamped sample
// positions) and under its negated central difference. Positions outside the
// signal read its first or last sample.
struct FrameSpectra {
  Vector power;
  Vector numerator;
};

FrameSpectra WindowedSpectra(const double *x, int x_length, double fs,
                             const std::vector<int> &index, double t, int fft_size) {
  const int w = static_cast<int>(index.size());
  const double window_length_in_time = w / fs;
  Vector main_window(w), diff_window(w);
  for (int i = 0; i < w; ++i) {
    const double tau = (index[i] - 1.0) / fs - t;
    main_window[i] = 0.42 + 0.5 * std::cos(2.0 * kPi * tau / window_length_in_time) +
                     0.08 * std::cos(4.0 * kPi * tau / window_length_in_time);
  }
  diff_window[0] = -0.5 * main_window[1];
  for (int i = 1; i + 1 < w; ++i) diff_window[i] = -0.5 * (main_window[i + 1] - main_window[i - 1]);
  diff_window[w - 1] = 0.5 * main_window[w - 2];

  Vector main_frame(fft_size, 0.0), diff_frame(fft_size, 0.0);
  for (int i = 0; i < w; ++i) {
    const double sample = x[MyMaxInt(0, MyMinInt(x_length - 1, index[i] - 1))];
    main_frame[i] = sample * main_window[i];
    diff_frame[i] = sample * diff_window[i];
  }
  const Spectrum main_spectrum = RealForward(main_frame);
  const Spectrum diff_spectrum = RealForward(diff_frame);
  FrameSpectra spectra;
  spectra.power.resize(fft_size / 2 + 1);
  spectra.numerator.resize(fft_size / 2 + 1);
  for (int k = 0; k <= fft_size / 2; ++k) {
    spectra.numerator[k] =
        main_spectrum[k][0] * diff_spectrum[k][1] - main_spectrum[k][1] * diff_spectrum[k][0];
    spectra.power[k] =
        main_spectrum[k][0] * main_spectrum[k][0] + main_spectrum[k][1] * main_spectrum[k][1];
  }
  return spectra;
}

// Instantaneous frequency at bin b: the bin frequency plus the phase-rate
// correction from the derivative window; 0.0 where the bin has no power.
double InstantaneousFrequency(const FrameSpectra &s, int bin, double fs, int fft_size) {
  if (s.power[bin] == 0.0) return 0.0;
  return (s.numerator[bin] / s.power[bin]) * fs * 0.5 / kPi + bin * fs / fft_size;
}

// Window half length (three periods of f in total) and transform size (two
// octaves above the largest power of two not above the window length).
int HalfWindow(double fs, double f) { return static_cast<int>(std::trunc(1.5 * fs / f + 1.0)); }
int FrameFFTSize(int window_length) {
  return static_cast<int>(std::trunc(
      std::pow(2.0, std::trunc(std::log(static_cast<double>(window_length)) / kLog2) + 2.0)));
}

// Average of IF_h / h over `harmonics` harmonics of g, weighted by h times the
// harmonic amplitude. Harmonics whose bin lies above fft_size / 2 have no
// spectrum value and are left out of both sums.
double StoneMaskWeightedF0(const FrameSpectra &s, int fft_size, int fs, double g, int harmonics) {
  double numerator = 0.0, denominator = 0.0;
  const double bins_per_harmonic = g * fft_size / fs;
  for (int h = 1; h <= harmonics; ++h) {
    const int bin = matlab_round(h * bins_per_harmonic);
    if (bin < 0 || bin > fft_size / 2) continue;
    const double amplitude = std::sqrt(s.power[bin]);
    numerator += amplitude * InstantaneousFrequency(s, bin, fs, fft_size);
    denominator += h * amplitude;
  }
  return numerator / (denominator + 1e-12);
}

double StoneMaskFrame(const Vector &x, int fs, double t, double f) {
  if (f <= 40.0 || f > fs / 12.0) return 0.0;
  const int half_window = HalfWindow(fs, f);
  const int w = 2 * half_window + 1;
  const int fft_size = FrameFFTSize(w);
  std::vector<int> index(w);
  for (int i = 0; i < w; ++i)
    index[i] = matlab_round((t + static_cast<double>(i - half_window) / fs) * fs);
  const FrameSpectra spectra =
      WindowedSpectra(x.data(), static_cast<int>(x.size()), fs, index, t, fft_size);

  // Tentative F0 from two harmonics, then six harmonics around it.
  double refined = 0.0;
  const double tentative = StoneMaskWeightedF0(spectra, fft_size, fs, f, 2);
  if (tentative > 0.0 && tentative <= 2.0 * f)
    refined = StoneMaskWeightedF0(spectra, fft_size, fs, tentative, 6);
  // A value more than 20 % away (including a failed tentative pass) gives
  // the input back.
  if (std::fabs(refined - f) / f > 0.2) return f;
  return refined;
}

}  // namespace

std::vector<double> ReferenceStoneMask(const std::vector<double> &x, int fs,
                                       const std::vector<double> &temporal_positions,
                                       const std::vector<double> &f0) {
  std::vector<double> refined(f0.size());
  for (size_t i = 0; i < f0.size(); ++i)
    refined[i] = StoneMaskFrame(x, fs, temporal_positions[i], f0[i]);
  return refined;
}

// ================================================================ Harvest

namespace {

// Decimation towards 8 kHz with both edges extended by repeating the edge
// sample (so the decimation filter starts and ends on the signal), then the
// mean removed. Returns the decimated signal in a buffer of fft_size doubles.
Vector HarvestWaveform(const Vector &x, int ratio, int decimated_length, int fft_size) {
  const int x_length = static_cast<int>(x.size());
  Vector y(fft_size, 0.0);
  if (ratio == 1) {
    for (int i = 0; i < x_length; ++i) y[i] = x[i];
  } else {
    const int lag = static_cast<int>(std::trunc(std::ceil(140.0 / ratio) * ratio));
    const int padded_length = x_length + 2 * lag;
    Vector padded(padded_length), decimated(padded_length, 0.0);
    for (int i = 0; i < lag; ++i) padded[i] = x[0];
    for (int i = 0; i < x_length; ++i) padded[lag + i] = x[i];
    for (int i = 0; i < lag; ++i) padded[lag + x_length + i] = x[x_length - 1];
    decimate(padded.data(), padded_length, ratio, decimated.data());
    for (int i = 0; i < decimated_length; ++i) y[i] = decimated[lag / ratio + i];
  }
  double mean = 0.0;
  for (int i = 0; i < decimated_length; ++i) mean += y[i];
  mean /= decimated_length;
  for (int i = 0; i < decimated_length; ++i) y[i] -= mean;
  for (int i = decimated_length; i < fft_size; ++i) y[i] = 0.0;
  return y;
}

// Raw candidates of one channel centred on b: band-pass with a Nuttall window
// of about four periods modulated to b, delay compensation, event rates, and
// per frame the mean of the four rates, kept when it lies within
// 0.9 b .. 1.1 b and within the F0 range.
Vector HarvestChannel(double b, double rate, const Spectrum &spectrum, int decimated_length,
                      int fft_size, double f0_floor, double f0_ceil, const Vector &times) {
  const int frames = static_cast<int>(times.size());
  const int k_half = matlab_round(rate / b * 2.0);
  Vector window(fft_size, 0.0);
  NuttallWindow(2 * k_half + 1, window.data());
  for (int i = -k_half; i <= k_half; ++i)
    window[k_half + i] *= std::cos(i * (2.0 * kPi * b) / rate);
  Spectrum product = spectrum;
  MultiplySpectra(&product, RealForward(window));
  Vector filtered = RealInverse(product);
  for (int i = 0; i < decimated_length; ++i) filtered[i] = filtered[i + k_half + 1];

  EventSeries series[4];
  FourEventSeries(filtered, decimated_length, rate, series);
  Vector s[4];
  Vector raw(frames, 0.0);
  if (!RateContours(series, times, s)) return raw;
  for (int i = 0; i < frames; ++i) {
    double c = (s[0][i] + s[1][i] + s[2][i] + s[3][i]) * 0.25;
    if (c < 0.9 * b || c > 1.1 * b || c > f0_ceil || c < f0_floor) c = 0.0;
    raw[i] = c;
  }
  return raw;
}

// Refinement of one candidate f at time t on the decimated signal: the
// instantaneous frequencies of up to six harmonics, their weighted mean as
// the refined F0 and the inverse of their mean relative deviation as the
// score. Kept only within the F0 range and with a score of at least 2.5.
void HarvestRefine(const Vector &y, int decimated_length, double rate, double t, double f,
                   double f0_floor, double f0_ceil, double *refined, double *score) {
  *refined = 0.0;
  *score = 0.0;
  if (f <= 0.0) return;
  const int half_window = HalfWindow(rate, f);
  const int w = 2 * half_window + 1;
  const int fft_size = FrameFFTSize(w);
  // One rounding for the first position, consecutive samples after it.
  const int first = matlab_round((t + static_cast<double>(-half_window) / rate) * rate + 0.001);
  std::vector<int> index(w);
  for (int i = 0; i < w; ++i) index[i] = first + i;
  const FrameSpectra spectra =
      WindowedSpectra(y.data(), decimated_length, rate, index, t, fft_size);

  const int harmonics = MyMinInt(static_cast<int>(std::trunc(0.5 * rate / f)), 6);
  double numerator = 0.0, denominator = 0.0, deviation = 0.0;
  const double bins_per_harmonic = fft_size * f / rate;
  for (int h = 1; h <= harmonics; ++h) {
    const int bin = matlab_round(h * bins_per_harmonic);
    const double frequency = InstantaneousFrequency(spectra, bin, rate, fft_size);
    const double amplitude = std::sqrt(spectra.power[bin]);
    numerator += amplitude * frequency;
    denominator += h * amplitude;
    deviation += std::fabs((frequency / h - f) / f);
  }
  const double value = numerator / (denominator + 1e-12);
  const double reliability = 1.0 / (deviation / harmonics + 1e-12);
  if (f0_floor <= value && value <= f0_ceil && reliability >= 2.5) {
    *refined = value;
    *score = reliability;
  }
}

// Candidate of the row nearest to r in relative distance, within tolerance
// (ties: the later column); 0.0 when none is. The distance is an output.
double HarvestSelectBest(double r, const Vector &row, int columns, double tolerance,
                         double *error) {
  double best_error = tolerance, chosen = 0.0;
  for (int i = 0; i < columns; ++i) {
    const double d = std::fabs(r - row[i]) / r;
    if (d <= best_error) {
      best_error = d;
      chosen = row[i];
    }
  }
  *error = best_error;
  return chosen;
}

// Voiced sections as (start, end) entries, frames 0 and last always treated
// as unvoiced.
std::vector<int> Boundaries(const Vector &f0) {
  const int n = static_cast<int>(f0.size());
  std::vector<int> flag(n), list;
  for (int i = 0; i < n; ++i) flag[i] = f0[i] > 0.0 ? 1 : 0;
  if (n > 0) {
    flag[0] = 0;
    flag[n - 1] = 0;
  }
  for (int i = 1; i < n; ++i)
    if (flag[i] != flag[i - 1]) list.push_back(list.size() % 2 == 0 ? i : i - 1);
  return list;
}

// The contour of one section over the whole contour: its values, 0.0
// elsewhere. Only the frames the extension can reach (101 beyond each edge)
// are stored, so that long recordings with many sections fit in memory; the
// others read 0.0.
struct Section {
  int first = 0;
  Vector values;
  double At(int j) const {
    const int k = j - first;
    return k >= 0 && k < static_cast<int>(values.size()) ? values[k] : 0.0;
  }
  double &operator[](int j) { return values[j - first]; }
};

std::vector<Section> SectionContours(const Vector &f0, const std::vector<int> &list) {
  std::vector<Section> sections;
  const int frames = static_cast<int>(f0.size());
  for (size_t k = 0; k + 1 < list.size(); k += 2) {
    Section c;
    c.first = MyMaxInt(0, list[k] - 102);
    c.values.assign(MyMinInt(frames - 1, list[k + 1] + 102) - c.first + 1, 0.0);
    for (int j = list[k]; j <= list[k + 1]; ++j) c[j] = f0[j];
    sections.push_back(c);
  }
  return sections;
}

// Tracks candidates from the section edge e in direction s up to one frame
// beyond l, stopping after four consecutive misses; returns the last frame
// that received a value.
int ExtendSection(int e, int l, int s, const Matrix &candidates, int columns, Section *x) {
  double tracked = (*x)[e];
  int result = e, misses = 0;
  for (int i = 0; i <= std::abs(l - e); ++i) {
    const int target = e + s * (i + 1);
    double unused;
    const double value = HarvestSelectBest(tracked, candidates[target], columns, 0.18, &unused);
    (*x)[target] = value;
    if (value != 0.0) {
      tracked = value;
      result = target;
      misses = 0;
    } else {
      ++misses;
    }
    if (misses == 4) break;
  }
  return result;
}

// Best score among the frame's candidates exactly equal to v.
double ScoreOf(double v, const Vector &candidates, const Vector &scores, int columns) {
  double best = 0.0;
  for (int i = 0; i < columns; ++i)
    if (candidates[i] == v && scores[i] > best) best = scores[i];
  return best;
}

void HarvestFixContour(const Matrix &candidates, const Matrix &scores, int columns, Vector *out) {
  const int frames = static_cast<int>(candidates.size());

  // Base contour: the best-scoring candidate of every frame (strictly
  // greater; ties keep the earlier column).
  Vector base(frames);
  for (int i = 0; i < frames; ++i) {
    double f = 0.0, s = 0.0;
    for (int j = 0; j < columns; ++j) {
      if (scores[i][j] > s) {
        s = scores[i][j];
        f = candidates[i][j];
      }
    }
    base[i] = f;
  }

  // Step 1: a frame that jumps by more than 0.8 % both from the linear
  // extrapolation of its two predecessors and from its predecessor is
  // cleared; frames 0 and 1 always are.
  Vector step1(frames, 0.0);
  for (int i = 2; i < frames; ++i) {
    const double b = base[i];
    if (b == 0.0) continue;
    const double reference = 2.0 * base[i - 1] - base[i - 2];
    const bool jump = std::fabs((b - reference) / reference) > 0.008 &&
                      std::fabs(b - base[i - 1]) / base[i - 1] > 0.008;
    step1[i] = jump ? 0.0 : b;
  }

  // Step 2: sections of 6 frames or fewer are removed.
  Vector step2 = step1;
  {
    const std::vector<int> list = Boundaries(step1);
    for (size_t k = 0; k + 1 < list.size(); k += 2)
      if (list[k + 1] - list[k] <= 5)
        for (int j = list[k]; j <= list[k + 1]; ++j) step2[j] = 0.0;
  }

  // Step 3: every section extended both ways by tracking, short sections for
  // their pitch dropped, the rest merged by score where they overlap.
  Vector step3 = step2;
  {
    std::vector<int> list = Boundaries(step2);
    std::vector<Section> sections = SectionContours(step2, list);
    const int count = static_cast<int>(list.size()) / 2;
    for (int k = 0; k < count; ++k) {
      const int new_end =
          ExtendSection(list[2 * k + 1], MyMinInt(frames - 2, list[2 * k + 1] + 100), 1, candidates,
                        columns, &sections[k]);
      const int new_start = ExtendSection(list[2 * k], MyMaxInt(1, list[2 * k] - 100), -1,
                                          candidates, columns, &sections[k]);
      list[2 * k] = new_start;
      list[2 * k + 1] = new_end;
    }
    // Keep sections longer than 2200 / mean F0 frames, moving them to the
    // front in their previous order.
    int kept = 0;
    for (int k = 0; k < count; ++k) {
      double mean = 0.0;
      for (int j = list[2 * k]; j < list[2 * k + 1]; ++j) mean += sections[k].At(j);
      mean /= (list[2 * k + 1] - list[2 * k]);
      if ((list[2 * k + 1] - list[2 * k]) > 2200.0 / mean) {
        std::swap(sections[kept], sections[k]);
        std::swap(list[2 * kept], list[2 * k]);
        std::swap(list[2 * kept + 1], list[2 * k + 1]);
        ++kept;
      }
    }
    if (kept > 0) {
      // Processing order: an insertion pass that always compares against
      // position i, so it is not a full sort when a section must move two
      // or more places.
      std::vector<int> order(kept);
      for (int i = 0; i < kept; ++i) order[i] = i;
      for (int i = 1; i < kept; ++i) {
        for (int j = i - 1; j >= 0; --j) {
          if (list[2 * order[j]] > list[2 * order[i]]) {
            std::swap(order[i], order[j]);
          } else {
            break;
          }
        }
      }
      // The merged span lives in list entries 0 and 1.
      Vector &merged = step3;
      for (int j = 0; j < frames; ++j) merged[j] = sections[0].At(j);
      for (int i = 1; i < kept; ++i) {
        const int k = order[i];
        const int s2 = list[2 * k], e2 = list[2 * k + 1];
        if (s2 <= list[1]) {
          const int s1 = list[0], e1 = list[1];
          int new_end;
          if (s1 <= s2 && e1 >= e2) {
            new_end = e1;
          } else if (s2 > e1) {
            for (int j = s2; j <= e2; ++j) merged[j] = sections[k].At(j);
            new_end = e2;
          } else {
            // Overlap s2 .. e1: the contour with the higher summed score
            // there keeps it.
            double score1 = 0.0, score2 = 0.0;
            for (int j = s2; j <= e1; ++j) {
              score1 += ScoreOf(merged[j], candidates[j], scores[j], columns);
              score2 += ScoreOf(sections[k].At(j), candidates[j], scores[j], columns);
            }
            const int from = score1 > score2 ? e1 : s2;
            for (int j = from; j <= e2; ++j) merged[j] = sections[k].At(j);
            new_end = e2;
          }
          list[1] = new_end;
        } else {
          for (int j = s2; j <= e2; ++j) merged[j] = sections[k].At(j);
          list[0] = s2;
          list[1] = e2;
        }
      }
    }
  }

  // Step 4: gaps of 1 to 8 frames between consecutive sections bridged by a
  // straight line from (left value + 1) to (right value - 1).
  *out = step3;
  const std::vector<int> list = Boundaries(step3);
  const int count = static_cast<int>(list.size()) / 2;
  if (count >= 2) {
    for (int k = 0; k + 1 < count; ++k) {
      const int e = list[2 * k + 1], s = list[2 * k + 2];
      const int gap = s - e - 1;
      if (gap < 9 && gap > 0) {
        const double left = step3[e] + 1.0, right = step3[s] - 1.0;
        const double slope = (right - left) / (gap + 1.0);
        for (int m = 1; m <= gap; ++m) (*out)[e + m] = left + slope * m;
      }
    }
  }
}

// One pass of the second-order Butterworth low-pass (30 Hz at the 1 kHz
// frame rate), written to the mirrored positions of out.
void FilterPassMirrored(const Vector &x, Vector *out) {
  const double b0 = 0.007820208033497172, b1 = 0.015640416066994345, a1 = 1.7347257688092754,
               a2 = -0.7660066009432641;
  const int n = static_cast<int>(x.size());
  double w1 = 0.0, w2 = 0.0;
  for (int i = 0; i < n; ++i) {
    const double w = (a1 * w1 + x[i]) + a2 * w2;
    (*out)[n - 1 - i] = (b1 * w1 + b0 * w) + b0 * w2;
    w2 = w1;
    w1 = w;
  }
}

// Zero-phase smoothing of every voiced section over the contour padded with
// 300 unvoiced frames on each side; each section is extended with its edge
// values over the whole padded length before the two passes.
void HarvestSmooth(const Vector &fixed, Vector *f0) {
  const int frames = static_cast<int>(fixed.size());
  const int padded_length = frames + 600;
  Vector padded(padded_length, 0.0);
  for (int i = 0; i < frames; ++i) padded[i + 300] = fixed[i];
  const std::vector<int> list = Boundaries(padded);
  if (list.empty()) return;
  // One full-length section contour at a time.
  for (size_t k = 0; k + 1 < list.size(); k += 2) {
    const int s = list[k], e = list[k + 1];
    Vector x(padded_length, 0.0);
    for (int j = s; j <= e; ++j) x[j] = padded[j];
    for (int i = 0; i < s; ++i) x[i] = x[s];
    for (int i = e + 1; i < padded_length; ++i) x[i] = x[e];
    Vector reversed(padded_length), smoothed(padded_length);
    FilterPassMirrored(x, &reversed);
    FilterPassMirrored(reversed, &smoothed);
    for (int j = s; j <= e; ++j) (*f0)[j - 300] = smoothed[j];
  }
}

// The 1 ms analysis.
F0Track HarvestBody(const Vector &x, int fs, int decimation_request, double f0_floor,
                    double f0_ceil) {
  const int x_length = static_cast<int>(x.size());
  const int channels =
      1 + static_cast<int>(std::trunc(std::log(1.1 * f0_ceil / (0.9 * f0_floor)) / kLog2 * 40.0));
  Vector centres(channels);
  for (int i = 0; i < channels; ++i) centres[i] = std::exp2((i + 1) / 40.0) * (0.9 * f0_floor);

  const int ratio = MyMaxInt(MyMinInt(decimation_request, 12), 1);
  const int decimated_length = static_cast<int>(std::ceil(static_cast<double>(x_length) / ratio));
  const double rate = static_cast<double>(fs) / ratio;
  const int fft_size = GetSuitableFFTSize(
      decimated_length + 5 + 2 * static_cast<int>(std::trunc(2.0 * rate / centres[0])));
  const Vector y = HarvestWaveform(x, ratio, decimated_length, fft_size);
  const Spectrum spectrum = RealForward(y);

  F0Track track;
  const int frames = static_cast<int>(std::trunc(1000.0 * x_length / fs / 1.0)) + 1;
  track.temporal_positions.resize(frames);
  for (int i = 0; i < frames; ++i) track.temporal_positions[i] = i / 1000.0;
  track.f0.assign(frames, 0.0);

  Matrix raw(channels);
  for (int ch = 0; ch < channels; ++ch)
    raw[ch] = HarvestChannel(centres[ch], rate, spectrum, decimated_length, fft_size, f0_floor,
                             f0_ceil, track.temporal_positions);

  // Official candidates: on every frame, the mean of each run of at least
  // 10 adjacent channels that all have a raw candidate (channels 0 and last
  // never count).
  const int max_candidates = matlab_round(channels / 10.0) * 7;
  Matrix candidates(frames, Vector(max_candidates, 0.0));
  Matrix scores(frames, Vector(max_candidates, 0.0));
  int largest = 0;
  for (int i = 0; i < frames; ++i) {
    std::vector<int> flag(channels), run_start, run_end;
    for (int j = 0; j < channels; ++j) flag[j] = raw[j][i] > 0.0 ? 1 : 0;
    flag[0] = 0;
    flag[channels - 1] = 0;
    for (int j = 1; j < channels; ++j) {
      const int d = flag[j] - flag[j - 1];
      if (d == 1) run_start.push_back(j);
      if (d == -1) run_end.push_back(j);
    }
    int k = 0;
    for (size_t q = 0; q < run_end.size(); ++q) {
      if (run_end[q] - run_start[q] < 10) continue;
      double sum = 0.0;
      for (int j = run_start[q]; j < run_end[q]; ++j) sum += raw[j][i];
      candidates[i][k++] = sum / (run_end[q] - run_start[q]);
    }
    largest = MyMaxInt(largest, k);
  }

  // Each frame also takes the official candidates of the three frames on
  // either side: own, 1..3 earlier, 1..3 later.
  const int n = largest;
  for (int s = 1; s <= 3; ++s) {
    for (int j = 0; j < n; ++j) {
      for (int f = s; f < frames; ++f) candidates[f][j + n * s] = candidates[f - s][j];
      for (int f = 0; f + s < frames; ++f) candidates[f][j + n * (s + 3)] = candidates[f + s][j];
    }
  }
  const int columns = n * 7;

  for (int i = 0; i < frames; ++i) {
    for (int j = 0; j < columns; ++j) {
      double refined, score;
      HarvestRefine(y, decimated_length, rate, track.temporal_positions[i], candidates[i][j],
                    f0_floor, f0_ceil, &refined, &score);
      candidates[i][j] = refined;
      scores[i][j] = score;
    }
  }

  // A candidate without a counterpart within 5 % on a neighbouring frame (in
  // the matrix as it was before any removal) is removed.
  const Matrix snapshot = candidates;
  for (int i = 1; i + 1 < frames; ++i) {
    for (int j = 0; j < columns; ++j) {
      const double r = candidates[i][j];
      if (r == 0.0) continue;
      double next_error, previous_error;
      HarvestSelectBest(r, snapshot[i + 1], columns, 1.0, &next_error);
      HarvestSelectBest(r, snapshot[i - 1], columns, 1.0, &previous_error);
      if (MyMinDouble(next_error, previous_error) <= 0.05) continue;
      candidates[i][j] = 0.0;
      scores[i][j] = 0.0;
    }
  }

  Vector fixed;
  HarvestFixContour(candidates, scores, columns, &fixed);
  HarvestSmooth(fixed, &track.f0);
  return track;
}

}  // namespace

F0Track ReferenceHarvest(const std::vector<double> &x, int fs, const HarvestOption &option) {
  const int decimation_request = matlab_round(fs / 8000.0);
  F0Track basic = HarvestBody(x, fs, decimation_request, option.f0_floor, option.f0_ceil);
  if (option.frame_period == 1.0) return basic;
  const int basic_length = static_cast<int>(basic.f0.size());
  const int x_length = static_cast<int>(x.size());
  const int frames = static_cast<int>(std::trunc(1000.0 * x_length / fs / option.frame_period)) + 1;
  F0Track track;
  track.temporal_positions.resize(frames);
  track.f0.resize(frames);
  for (int i = 0; i < frames; ++i) {
    track.temporal_positions[i] = i * option.frame_period / 1000.0;
    track.f0[i] =
        basic.f0[MyMinInt(basic_length - 1, matlab_round(track.temporal_positions[i] * 1000.0))];
  }
  return track;
}

void ReferenceHarvestRefinement(const std::vector<double> &y, double rate, double t, double f,
                                double f0_floor, double f0_ceil, double *refined, double *score) {
  HarvestRefine(y, static_cast<int>(y.size()), rate, t, f, f0_floor, f0_ceil, refined, score);
}

}  // namespace kalvo_reference
