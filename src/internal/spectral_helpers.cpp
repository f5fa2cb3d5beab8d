// Allocation-free LinearSmoothing, DCCorrection and GetMinimumPhaseSpectrum
// (see spectral_helpers.h).
//
// The smoothing and the fold-back evaluate the interp1Q rule of
// matlabfunctions.cpp: with t = (query - origin) / step, k = trunc(t) and
// f = t - k, the value is (y[k + 1] - y[k]) * f + y[k], or y[k] past the last
// grid point. In the portable kernel the divisions are done in a loop of
// their own so that they vectorise; the look-ups follow.
#include "internal/spectral_helpers.h"

#include <cmath>
#include <cstddef>
#include <limits>

#include "fft.h"

namespace kalvo_internal {

namespace {

bool IsPowerOfTwo(int n) { return n > 0 && (n & (n - 1)) == 0; }

// y interpolated at grid position t (-1 < t < y_length).
inline double Interpolate(const double *y, int y_length, double t) {
  const int k = static_cast<int>(t);
  const double f = t - k;
  const double d = k < y_length - 1 ? y[k + 1] - y[k] : 0.0;
  return d * f + y[k];
}

// Running integral of the spectrum mirrored about bins 0 and N/2, neither end
// bin repeated, each term (m * fs) / N. kPowerOfTwo: N is a power of two,
// and dividing by it is the same as multiplying by its exact inverse.
template <bool kPowerOfTwo>
void RunningIntegral(const double *input, int fs, int fft_size, int boundary, double *segment) {
  const int half = fft_size / 2;
  const double dfs = fs;
  const double dn = fft_size;
  const double inverse_n = 1.0 / dn;
  auto over_n = [&](double v) { return kPowerOfTwo ? v * inverse_n : v / dn; };
  double sum = over_n(input[boundary] * dfs);
  segment[0] = sum;
  int j = 1;
  for (int i = 1; i < boundary; ++i, ++j) {
    sum = over_n(input[boundary - i] * dfs) + sum;
    segment[j] = sum;
  }
  for (int k = 0; k < half; ++k, ++j) {
    sum = over_n(input[k] * dfs) + sum;
    segment[j] = sum;
  }
  for (int k = 0; k <= boundary; ++k, ++j) {
    sum = over_n(input[half - k] * dfs) + sum;
    segment[j] = sum;
  }
}

}  // namespace

namespace spectral_portable {

// The grid positions of f_i - width / 2 and (f_i - width / 2) + width, with
// f_i = (i / N) * fs, then the look-ups and the division by the width.
void SmoothFromIntegral(const double *segment, int length, int fft_size, int fs, double width,
                        int boundary, bool power_of_two, double *position, double *output) {
  const int half = fft_size / 2;
  double *low_position = position;
  double *high_position = position + half + 1;
  const double dn = fft_size;
  const double inverse_n = 1.0 / dn;
  const double origin = -(boundary - 0.5) * fs / fft_size;
  const double step = static_cast<double>(fs) / fft_size;
  const double half_width = width / 2.0;
  for (int i = 0; i <= half; ++i) {
    const double over_n = power_of_two ? i * inverse_n : i / dn;
    const double frequency = over_n * fs - half_width;
    low_position[i] = (frequency - origin) / step;
    high_position[i] = (frequency + width - origin) / step;
  }
  for (int i = 0; i <= half; ++i)
    output[i] = Interpolate(segment, length, high_position[i]) -
                Interpolate(segment, length, low_position[i]);
  for (int i = 0; i <= half; ++i) output[i] /= width;
}

}  // namespace spectral_portable

void LinearSmoothing(const double *input, double width, int fs, int fft_size, double *output,
                     SpectralScratch *scratch) {
  const int half = fft_size / 2;
  const int boundary = static_cast<int>(width * fft_size / fs) + 1;
  const int mirrored_length = half + boundary * 2 + 1;
  if (scratch->segment.size() < static_cast<std::size_t>(mirrored_length))
    scratch->segment.resize(mirrored_length);
  double *segment = scratch->segment.data();
  const bool power_of_two = IsPowerOfTwo(fft_size);
  if (power_of_two)
    RunningIntegral<true>(input, fs, fft_size, boundary, segment);
  else
    RunningIntegral<false>(input, fs, fft_size, boundary, segment);
#if defined(KALVO_HAVE_AVX2_BUILD)
  if (!scratch->portable_only && CpuHasAvx2()) {
    spectral_avx2::SmoothFromIntegral(segment, mirrored_length, fft_size, fs, width, boundary,
                                      power_of_two, nullptr, output);
    return;
  }
#endif
  if (scratch->position.size() < 2 * static_cast<std::size_t>(half + 1))
    scratch->position.resize(2 * static_cast<std::size_t>(half + 1));
  spectral_portable::SmoothFromIntegral(segment, mirrored_length, fft_size, fs, width, boundary,
                                        power_of_two, scratch->position.data(), output);
}

void DCCorrection(const double *input, double f0, int fs, int fft_size, double *output,
                  SpectralScratch *scratch) {
  const int upper_limit = static_cast<int>(fft_size * f0 / fs);
  if (upper_limit < 0) return;
  if (scratch->replica.size() < static_cast<std::size_t>(upper_limit) + 1)
    scratch->replica.resize(static_cast<std::size_t>(upper_limit) + 1);
  double *replica = scratch->replica.data();
  // Grid of the input read backwards from f0: origin f0 - f_0, step -fs / N.
  const double origin = f0 - 0.0;
  const double step = -static_cast<double>(fs) / fft_size;
  for (int i = 0; i <= upper_limit; ++i) {
    const double frequency = static_cast<double>(i) * fs / fft_size;
    replica[i] = Interpolate(input, upper_limit + 3, (frequency - origin) / step);
  }
  for (int i = 0; i <= upper_limit; ++i) output[i] = input[i] + replica[i];
}

void GetMinimumPhaseSpectrum(const MinimumPhaseAnalysis *minimum_phase, bool *cepstrum_tail_zero) {
  const int n = minimum_phase->fft_size;
  double *log_spectrum = minimum_phase->log_spectrum;
  fft_complex *cepstrum = minimum_phase->cepstrum;
  fft_complex *spectrum = minimum_phase->minimum_phase_spectrum;

  // Even extension of the log spectrum, then its cepstrum.
  for (int i = n / 2 + 1; i < n; ++i) log_spectrum[i] = log_spectrum[n - i];
  fft_execute(minimum_phase->cepstrum_plan);

  // Fold into a causal cepstrum.
  cepstrum[0][1] = -cepstrum[0][1];
  for (int i = 1; i < n / 2; ++i) {
    cepstrum[i][0] *= 2.0;
    cepstrum[i][1] *= -2.0;
  }
  cepstrum[n / 2][1] = -cepstrum[n / 2][1];
  if (cepstrum_tail_zero == nullptr || !*cepstrum_tail_zero) {
    for (int i = n / 2 + 1; i < n; ++i) {
      cepstrum[i][0] = 0.0;
      cepstrum[i][1] = 0.0;
    }
    if (cepstrum_tail_zero != nullptr) *cepstrum_tail_zero = true;
  }

  fft_execute(minimum_phase->spectrum_plan);

  // Dividing by a power of two is multiplying by its exact inverse.
  const bool power_of_two = IsPowerOfTwo(n);
  const double inverse_n = 1.0 / n;
  for (int i = 0; i <= n / 2; ++i) {
    const double re = power_of_two ? spectrum[i][0] * inverse_n : spectrum[i][0] / n;
    const double phase = power_of_two ? spectrum[i][1] * inverse_n : spectrum[i][1] / n;
    const double amplitude = std::exp(re);
    spectrum[i][0] = amplitude * std::cos(phase);
    spectrum[i][1] = amplitude * std::sin(phase);
  }
}

bool IsAboveHighestF0(double f0, int fs, int fft_size) {
  return fft_size * f0 / fs >= fft_size / 2 - 1;
}

double GetHighestF0(int fs, int fft_size) {
  const double inf = std::numeric_limits<double>::infinity();
  double f0 = (fft_size / 2 - 1.0) * fs / fft_size;
  while (IsAboveHighestF0(f0, fs, fft_size)) f0 = std::nextafter(f0, 0.0);
  while (!IsAboveHighestF0(std::nextafter(f0, inf), fs, fft_size)) f0 = std::nextafter(f0, inf);
  return f0;
}

namespace {

template <bool kWithWindowSum>
double WindowSegment(const double *x, int first, const int *safe_index, const double *window,
                     const double *noise, int length, double *waveform, double *window_sum) {
  double sum = 0.0, weights = 0.0;
  if (first >= 0) {
    const double *segment = x + first;
    for (int i = 0; i < length; ++i) {
      waveform[i] = segment[i] * window[i] + noise[i] * 1e-12;
      sum += waveform[i];
      if (kWithWindowSum) weights += window[i];
    }
  } else {
    for (int i = 0; i < length; ++i) {
      waveform[i] = x[safe_index[i]] * window[i] + noise[i] * 1e-12;
      sum += waveform[i];
      if (kWithWindowSum) weights += window[i];
    }
  }
  if (kWithWindowSum) *window_sum = weights;
  return sum;
}

}  // namespace

double WindowSegmentWithNoise(const double *x, int first, const int *safe_index,
                              const double *window, const double *noise, int length,
                              double *waveform, double *window_sum) {
  if (window_sum != nullptr)
    return WindowSegment<true>(x, first, safe_index, window, noise, length, waveform, window_sum);
  return WindowSegment<false>(x, first, safe_index, window, noise, length, waveform, nullptr);
}

int64_t RoundToInt64(double x) {
  // Adding one half before truncation rounds halves away from zero.
  return x > 0.0 ? static_cast<int64_t>(x + 0.5)   // NOLINT(bugprone-incorrect-roundings)
                 : static_cast<int64_t>(x - 0.5);  // NOLINT(bugprone-incorrect-roundings)
}

}  // namespace kalvo_internal
