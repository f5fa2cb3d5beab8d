// Offline synthesis by pulse-driven overlap-add.
//
// The F0 contour is interpolated to every output sample and its phase is
// accumulated; each wrap of the phase places a pulse with a sub-sample delay.
// At every pulse a segment of fft_size samples is built from the spectra
// interpolated to the pulse time: a minimum-phase periodic response scaled by
// the square root of the pulse period, plus a minimum-phase filtered noise
// burst that lasts until the next pulse. The segment is added into the output
// with its time 0 on the sample after the pulse.
#include "synthesis.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common.h"
#include "fft.h"
#include "internal/dc_remover.h"
#include "internal/fft_plans.h"
#include "internal/power_floor.h"
#include "internal/randn_stream.h"
#include "internal/spectral_helpers.h"
#include "matlabfunctions.h"

namespace {

const double kPi = 3.141592653589793;
const double kTwoPi = 6.283185307179586;
// F0 of every unvoiced sample: unvoiced stretches run on a 500 Hz pulse train.
const double kUnvoicedF0 = 500.0;
const double kFloor = 1e-12;

// Pulses in increasing sample order: sample index, time in seconds,
// fractional delay in seconds (in (0, 1/fs] for a rising phase) and the
// voicing (0.0 or 1.0) of the pulse's sample. The list grows as pulses are
// found; `expected` only reserves room.
struct PulseList {
  explicit PulseList(int expected) {
    const std::size_t room = expected > 0 ? static_cast<std::size_t>(expected) : 0;
    index.reserve(room);
    time.reserve(room);
    delay.reserve(room);
    vuv.reserve(room);
  }
  void Add(int sample, double t, double d, double v) {
    index.push_back(sample);
    time.push_back(t);
    delay.push_back(d);
    vuv.push_back(v);
  }
  std::vector<int> index;
  std::vector<double> time;
  std::vector<double> delay;
  std::vector<double> vuv;
};

// Per-pulse scratch, allocated once per call.
struct SegmentScratch {
  explicit SegmentScratch(int fft_size)
      : spectral_envelope(fft_size / 2 + 1),
        aperiodic_ratio(fft_size / 2 + 1),
        periodic_response(fft_size),
        noise_dirty(fft_size) {}
  std::vector<double> spectral_envelope;
  std::vector<double> aperiodic_ratio;
  std::vector<double> periodic_response;
  // The draws of randn() of the call, in call order.
  kalvo_internal::RandnStream *random = nullptr;
  // The forward record's waveform is zero from here on (see GetNoiseSpectrum).
  int noise_dirty;
  // Whether the minimum-phase record's cepstrum tail holds its zeros.
  bool cepstrum_tail_zero = false;
};

// Sample times (unless time_axis is null), and the coarse contour: one knot
// per frame plus one extra knot that continues the last two knots along a
// straight line.
void GetTemporalParametersForTimeBase(const double *f0, int f0_length, int fs, int y_length,
                                      double frame_period, double lowest_f0, double *time_axis,
                                      double *coarse_time_axis, double *coarse_f0,
                                      double *coarse_vuv) {
  if (time_axis != nullptr)
    for (int i = 0; i < y_length; ++i) time_axis[i] = i / static_cast<double>(fs);
  for (int i = 0; i < f0_length; ++i) {
    coarse_time_axis[i] = i * frame_period;
    coarse_f0[i] = f0[i] < lowest_f0 ? 0.0 : f0[i];
    coarse_vuv[i] = coarse_f0[i] == 0.0 ? 0.0 : 1.0;
  }
  coarse_time_axis[f0_length] = f0_length * frame_period;
  coarse_f0[f0_length] = coarse_f0[f0_length - 1] * 2.0 - coarse_f0[f0_length - 2];
  coarse_vuv[f0_length] = coarse_vuv[f0_length - 1] * 2.0 - coarse_vuv[f0_length - 2];
}

// The knot bracketing each of a rising sequence of query points, as histc
// finds it for the whole sequence at once: knot 1 below the first knot, then
// the first knot above the query, and the last knot from where the queries
// reach the last knot on.
class RisingBracket {
 public:
  RisingBracket(const double *x, int x_length) : x_(x), x_length_(x_length) {}
  int Next(double query) {
    if (!started_) {
      if (!(query >= x_[0])) return 1;
      started_ = true;
    }
    if (ended_) return x_length_ - 1;
    for (;;) {
      if (query < x_[count_]) return count_;
      ++count_;
      if (count_ == x_length_) {
        ended_ = true;
        return x_length_ - 1;
      }
    }
  }

 private:
  const double *x_;
  int x_length_;
  int count_ = 1;
  bool started_ = false;
  bool ended_ = false;
};

// F0 and voicing of every output sample from the coarse contour, sample by
// sample: the interpolation of interp1 (the same bracket, fraction and
// formula), the voicing threshold, and 500 Hz wherever unvoiced.
class SampleContour {
 public:
  SampleContour(const double *knot_time, const double *knot_f0, const double *knot_vuv,
                int knot_count, int fs)
      : knot_time_(knot_time),
        knot_f0_(knot_f0),
        knot_vuv_(knot_vuv),
        step_(knot_count > 1 ? knot_count - 1 : 1),
        bracket_(knot_time, knot_count),
        fs_(fs) {
    diff(knot_time, knot_count, step_.data());
  }
  // Sample i, for i = 0, 1, 2, ... in turn.
  void Next(int i, double *f0, double *vuv) {
    const double t = i / static_cast<double>(fs_);
    const int k = bracket_.Next(t);
    const double s = (t - knot_time_[k - 1]) / step_[k - 1];
    const double f = (knot_f0_[k] - knot_f0_[k - 1]) * s + knot_f0_[k - 1];
    const double v = (knot_vuv_[k] - knot_vuv_[k - 1]) * s + knot_vuv_[k - 1];
    *vuv = v > 0.5 ? 1.0 : 0.0;
    *f0 = *vuv == 0.0 ? kUnvoicedF0 : f;
  }

 private:
  const double *knot_time_;
  const double *knot_f0_;
  const double *knot_vuv_;
  std::vector<double> step_;
  RisingBracket bracket_;
  int fs_;
};

// std::fmod(x, 2 pi), the exact remainder, for the phase sum of the time
// base: x - n 2 pi with n = trunc(x / 2 pi). 2 pi is split into a head of 26
// significant bits and the exact rest, so that for n < 2^26 both products
// with n are exact; x - n head is then exact (the operands lie within a
// factor of two of each other, or the difference is a multiple of the
// smaller operand's ulp below its binade) and so is the subtraction of
// n rest, whose exact result, the remainder, is a double. A quotient off by
// one is seen from the sign or size of the result and corrected. Outside
// 0 <= x < 2^26 2 pi (and for NaN) std::fmod itself is used.
class PhaseWrap {
 public:
  double operator()(double x) const {
    if (!(x >= 0.0 && x < kLimit)) return std::fmod(x, kTwoPi);
    double n = static_cast<double>(static_cast<int64_t>(x / kTwoPi));
    double r = Remainder(x, n);
    if (r < 0.0) {
      n -= 1.0;
      r = Remainder(x, n);
    } else if (r >= kTwoPi) {
      n += 1.0;
      r = Remainder(x, n);
    }
    if (!(r >= 0.0 && r < kTwoPi)) return std::fmod(x, kTwoPi);
    return r;
  }

  // kHead + kTail is 2 pi exactly (kHead: its leading 26 bits).
  static constexpr double kHead = 6.283185243606567;
  static constexpr double kTail = 6.357301884918343e-08;
  static constexpr double kLimit = 67108864.0 * 6.283185307179586;

 private:
  static double Remainder(double x, double n) { return (x - n * kHead) - n * kTail; }
};

// Pulse list and, unless interpolated_vuv is null, the per-sample voicing
// (exactly 0.0 or 1.0, y_length values) of y_length output samples.
// frame_period in seconds. The excitation phase is accumulated sample by
// sample and a pulse appended wherever the wrapped phase jumps by more than
// pi between two samples; the fractional delay is where the straight line
// from the unwrapped w[n] - 2 pi to w[n + 1] crosses 0.
int GetTimeBase(const double *f0, int f0_length, int fs, double frame_period, int y_length,
                double lowest_f0, PulseList *pulses, double *interpolated_vuv) {
  std::vector<double> coarse_time_axis(f0_length + 1);
  std::vector<double> coarse_f0(f0_length + 1);
  std::vector<double> coarse_vuv(f0_length + 1);
  GetTemporalParametersForTimeBase(f0, f0_length, fs, y_length, frame_period, lowest_f0, nullptr,
                                   coarse_time_axis.data(), coarse_f0.data(), coarse_vuv.data());
  SampleContour contour(coarse_time_axis.data(), coarse_f0.data(), coarse_vuv.data(), f0_length + 1,
                        fs);
  if (y_length < 1) return 0;
  double current_f0, current_vuv;
  contour.Next(0, &current_f0, &current_vuv);
  if (interpolated_vuv != nullptr) interpolated_vuv[0] = current_vuv;
  double total_phase = current_f0 * kTwoPi / fs;
  const PhaseWrap wrap;
  double wrap_phase = wrap(total_phase);
  for (int i = 0; i < y_length - 1; ++i) {
    double next_f0, next_vuv;
    contour.Next(i + 1, &next_f0, &next_vuv);
    if (interpolated_vuv != nullptr) interpolated_vuv[i + 1] = next_vuv;
    total_phase = next_f0 * kTwoPi / fs + total_phase;
    const double next_wrap_phase = wrap(total_phase);
    if (std::fabs(next_wrap_phase - wrap_phase) > kPi) {
      const double a = wrap_phase - kTwoPi;
      pulses->Add(i, i / static_cast<double>(fs), -a / (next_wrap_phase - a) / fs, current_vuv);
    }
    wrap_phase = next_wrap_phase;
    current_vuv = next_vuv;
  }
  return static_cast<int>(pulses->index.size());
}

using kalvo_internal::GetDCRemover;

// Frame pair around the pulse time and the weight of the later frame; pulses
// at or after the last frame use the last frame alone.
void GetFramePair(double current_time, double frame_period, int f0_length, int *lo, int *hi,
                  double *weight) {
  const double position = current_time / frame_period;
  const double last = f0_length - 1.0;
  const double floor_position = std::floor(position);
  const double ceil_position = std::ceil(position);
  *lo = floor_position < last ? static_cast<int>(floor_position) : f0_length - 1;
  *hi = ceil_position < last ? static_cast<int>(ceil_position) : f0_length - 1;
  *weight = position - *lo;
}

void GetSpectralEnvelope(double current_time, double frame_period, int f0_length,
                         const double *const *spectrogram, int fft_size,
                         double *spectral_envelope) {
  int lo, hi;
  double u;
  GetFramePair(current_time, frame_period, f0_length, &lo, &hi, &u);
  const double *a = spectrogram[lo];
  const double *b = spectrogram[hi];
  if (lo == hi) {
    for (int i = 0; i <= fft_size / 2; ++i) spectral_envelope[i] = std::fabs(a[i]);
    return;
  }
  const double v = 1.0 - u;
  int i = 0;
#if defined(__SSE2__)
  // Two bins at a time, the same products and sum; fabs clears the sign bit.
  const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
  const __m128d vv = _mm_set1_pd(v), vu = _mm_set1_pd(u);
  for (; i + 1 <= fft_size / 2; i += 2) {
    const __m128d fa = _mm_and_pd(_mm_loadu_pd(a + i), magnitude);
    const __m128d fb = _mm_and_pd(_mm_loadu_pd(b + i), magnitude);
    _mm_storeu_pd(spectral_envelope + i, _mm_add_pd(_mm_mul_pd(vv, fa), _mm_mul_pd(vu, fb)));
  }
#endif
  for (; i <= fft_size / 2; ++i) spectral_envelope[i] = v * std::fabs(a[i]) + u * std::fabs(b[i]);
}

// The clamp of GetSafeAperiodicity, inlined for the per-bin loops (same
// comparisons, so the same result for every input including NaN).
inline double SafeAperiodicity(double x) {
  const double upper_clamped = 0.999999999999 < x ? 0.999999999999 : x;
  return 0.001 > upper_clamped ? 0.001 : upper_clamped;
}

// Aperiodic power ratio: the clamped amplitude ratios are interpolated, then
// squared.
void GetAperiodicRatio(double current_time, double frame_period, int f0_length,
                       const double *const *aperiodicity, int fft_size, double *aperiodic_ratio) {
  int lo, hi;
  double u;
  GetFramePair(current_time, frame_period, f0_length, &lo, &hi, &u);
  const double *p = aperiodicity[lo];
  const double *q = aperiodicity[hi];
  if (lo == hi) {
    for (int i = 0; i <= fft_size / 2; ++i) {
      const double a = SafeAperiodicity(p[i]);
      aperiodic_ratio[i] = a * a;
    }
    return;
  }
  const double v = 1.0 - u;
  int i = 0;
#if defined(__SSE2__)
  // Two bins at a time. minpd(c, x) is c < x ? c : x and maxpd(c, x) is
  // c > x ? c : x (x when unordered), the comparisons of SafeAperiodicity.
  const __m128d upper = _mm_set1_pd(0.999999999999), lower = _mm_set1_pd(0.001);
  const __m128d vv = _mm_set1_pd(v), vu = _mm_set1_pd(u);
  for (; i + 1 <= fft_size / 2; i += 2) {
    const __m128d sp = _mm_max_pd(lower, _mm_min_pd(upper, _mm_loadu_pd(p + i)));
    const __m128d sq = _mm_max_pd(lower, _mm_min_pd(upper, _mm_loadu_pd(q + i)));
    const __m128d a = _mm_add_pd(_mm_mul_pd(vv, sp), _mm_mul_pd(vu, sq));
    _mm_storeu_pd(aperiodic_ratio + i, _mm_mul_pd(a, a));
  }
#endif
  for (; i <= fft_size / 2; ++i) {
    const double a = v * SafeAperiodicity(p[i]) + u * SafeAperiodicity(q[i]);
    aperiodic_ratio[i] = a * a;
  }
}

// Multiplies bin b of the inverse record's spectrum by e^(-i b c), a delay of
// c * fft_size / (2 pi) samples. The sine is taken from the cosine, which is
// exact for b * c in [0, pi].
void GetSpectrumWithFractionalTimeShift(int fft_size, double coefficient,
                                        const InverseRealFFT *inverse_real_fft) {
  fft_complex *spectrum = inverse_real_fft->spectrum;
  for (int i = 0; i <= fft_size / 2; ++i) {
    const double re = spectrum[i][0];
    const double im = spectrum[i][1];
    const double cb = std::cos(i * coefficient);
    const double sb = std::sqrt(1.0 - cb * cb);
    spectrum[i][0] = re * cb + im * sb;
    spectrum[i][1] = im * cb - re * sb;
  }
}

// Moves time 0 of the inverse transform `waveform` to index fft_size / 2
// (fftshift) and takes the sum of the causal half out along the DC remover,
// so that the response sums to zero; the acausal half is replaced by the
// correction alone.
void RemoveDCComponent(const double *waveform, int fft_size, const double *dc_remover,
                       double *response) {
  const int half = fft_size / 2;
  double dc_component = 0.0;
  for (int i = 0; i < half; ++i) dc_component += waveform[i];
  for (int i = 0; i < half; ++i) response[i] = -dc_component * dc_remover[i];
  for (int i = half; i < fft_size; ++i)
    response[i] = waveform[i - half] - dc_component * dc_remover[i];
}

// The periodic response: a minimum-phase response of the periodic power,
// delayed by the fractional shift, with time 0 moved to index fft_size / 2
// and its DC taken out along the DC remover (see RemoveDCComponent). Returns
// false, writing nothing, when the pulse has no periodic part: unvoiced, or
// the bin-0 aperiodic ratio above 0.999.
bool GetPeriodicResponse(int fft_size, const double *spectrum, const double *aperiodic_ratio,
                         double current_vuv, const InverseRealFFT *inverse_real_fft,
                         const MinimumPhaseAnalysis *minimum_phase, const double *dc_remover,
                         double fractional_time_shift, int fs, double *periodic_response,
                         bool *cepstrum_tail_zero = nullptr) {
  if (current_vuv <= 0.5 || aperiodic_ratio[0] > 0.999) return false;
  for (int i = 0; i <= fft_size / 2; ++i)
    minimum_phase->log_spectrum[i] =
        0.5 *
        std::log(kalvo_internal::BoundedPower((1.0 - aperiodic_ratio[i]) * spectrum[i] + kFloor));
  kalvo_internal::GetMinimumPhaseSpectrum(minimum_phase, cepstrum_tail_zero);
  for (int i = 0; i <= fft_size / 2; ++i) {
    inverse_real_fft->spectrum[i][0] = minimum_phase->minimum_phase_spectrum[i][0];
    inverse_real_fft->spectrum[i][1] = minimum_phase->minimum_phase_spectrum[i][1];
  }
  const double coefficient = fs * (fractional_time_shift * kTwoPi) / fft_size;
  GetSpectrumWithFractionalTimeShift(fft_size, coefficient, inverse_real_fft);
  fft_execute(inverse_real_fft->plan);
  RemoveDCComponent(inverse_real_fft->waveform, fft_size, dc_remover, periodic_response);
  return true;
}

// A zero-mean Gaussian burst of noise_size samples (at most fft_size: pulses
// further apart than the transform is long get a burst of fft_size samples),
// in the forward record's waveform. *dirty: the waveform is zero from there
// on (fft_size when unknown); the tail is zeroed only up to it, and *dirty
// becomes the burst length.
void GetNoiseBurst(int noise_size, int fft_size, const ForwardRealFFT *forward_real_fft,
                   kalvo_internal::RandnStream *random, int *dirty) {
  if (noise_size > fft_size) noise_size = fft_size;
  double *waveform = forward_real_fft->waveform;
  const double *noise = random->Take(noise_size > 0 ? noise_size : 0);
  double average = 0.0;
  for (int i = 0; i < noise_size; ++i) {
    waveform[i] = noise[i];
    average += waveform[i];
  }
  if (noise_size > 0) average /= noise_size;
  for (int i = 0; i < noise_size; ++i) waveform[i] -= average;
  const int burst = noise_size > 0 ? noise_size : 0;
  for (int i = burst; i < *dirty; ++i) waveform[i] = 0.0;
  *dirty = burst;
}

// The noise burst filtered by the minimum-phase response of the aperiodic
// power (the whole envelope on unvoiced pulses), left unshifted in the
// inverse record's waveform: time 0 at index 0. The burst's spectrum is
// formed inside the fused filter transform, as a prefix transform of the
// burst (its zero tail is not read), multiplied by the response bin by bin
// as (Hr Nr - Hi Ni, Hr Ni + Hi Nr) and transformed back, the values of the
// three steps in turn.
void GetAperiodicResponse(int noise_size, int fft_size, const double *spectrum,
                          const double *aperiodic_ratio, double current_vuv,
                          const ForwardRealFFT *forward_real_fft,
                          const InverseRealFFT *inverse_real_fft,
                          const MinimumPhaseAnalysis *minimum_phase,
                          kalvo_internal::RandnStream *random, int *noise_dirty,
                          bool *cepstrum_tail_zero) {
  GetNoiseBurst(noise_size, fft_size, forward_real_fft, random, noise_dirty);
  if (current_vuv != 0.0) {
    for (int i = 0; i <= fft_size / 2; ++i)
      minimum_phase->log_spectrum[i] =
          0.5 * std::log(kalvo_internal::BoundedPower(spectrum[i] * aperiodic_ratio[i]));
  } else {
    for (int i = 0; i <= fft_size / 2; ++i)
      minimum_phase->log_spectrum[i] = 0.5 * std::log(kalvo_internal::BoundedPower(spectrum[i]));
  }
  kalvo_internal::GetMinimumPhaseSpectrum(minimum_phase, cepstrum_tail_zero);
  kalvo_internal::ExecuteFilter(forward_real_fft->plan, inverse_real_fft->plan, *noise_dirty,
                                minimum_phase->minimum_phase_spectrum);
}

// Samples first .. last - 1 of a pulse's segment of fft_size samples,
// s[j] = (h_p[j] sqrt(L) + h_a[j]) / fft_size, handed to sink(j, s[j]) in
// increasing j; index fft_size / 2 holds time 0 of both responses. h_a is
// the aperiodic waveform moved by half the transform; without a periodic
// part h_p is zero, and 0 * sqrt(L) + h_a is h_a + 0. The pulse period L
// scales the periodic part so that its power does not depend on F0; the
// division undoes the unnormalised inverse transforms.
template <typename Sink>
void CombineSegment(bool periodic, const double *periodic_response,
                    const double *aperiodic_waveform, int noise_size, int fft_size, int first,
                    int last, Sink sink) {
  const int half = fft_size / 2;
  const double sqrt_noise_size = std::sqrt(static_cast<double>(noise_size));
  // Dividing by a power of two is multiplying by its exact inverse.
  const bool power_of_two = (fft_size & (fft_size - 1)) == 0;
  const double inverse_size = 1.0 / fft_size;
  auto scale = [&](double v) { return power_of_two ? v * inverse_size : v / fft_size; };
  const int middle = first > half ? first : (last < half ? last : half);
  if (periodic) {
    for (int j = first; j < middle; ++j)
      sink(j, scale(periodic_response[j] * sqrt_noise_size + aperiodic_waveform[j + half]));
    for (int j = middle; j < last; ++j)
      sink(j, scale(periodic_response[j] * sqrt_noise_size + aperiodic_waveform[j - half]));
  } else {
    for (int j = first; j < middle; ++j) sink(j, scale(aperiodic_waveform[j + half] + 0.0));
    for (int j = middle; j < last; ++j) sink(j, scale(aperiodic_waveform[j - half] + 0.0));
  }
}

// The responses of one pulse: the periodic one into scratch (returns whether
// there is one), the aperiodic one unshifted in the inverse record.
// noise_size is the distance to the next pulse in samples.
bool GetOneFrameResponses(double current_vuv, int noise_size, const double *const *spectrogram,
                          int fft_size, const double *const *aperiodicity, int f0_length,
                          double frame_period, double current_time, double fractional_time_shift,
                          int fs, const ForwardRealFFT *forward_real_fft,
                          const InverseRealFFT *inverse_real_fft,
                          const MinimumPhaseAnalysis *minimum_phase, const double *dc_remover,
                          SegmentScratch *scratch) {
  double *spectral_envelope = scratch->spectral_envelope.data();
  double *aperiodic_ratio = scratch->aperiodic_ratio.data();
  GetSpectralEnvelope(current_time, frame_period, f0_length, spectrogram, fft_size,
                      spectral_envelope);
  // Unvoiced pulses use the whole envelope and no periodic part: the ratio is
  // read only for voiced ones.
  if (current_vuv != 0.0)
    GetAperiodicRatio(current_time, frame_period, f0_length, aperiodicity, fft_size,
                      aperiodic_ratio);
  const bool periodic =
      GetPeriodicResponse(fft_size, spectral_envelope, aperiodic_ratio, current_vuv,
                          inverse_real_fft, minimum_phase, dc_remover, fractional_time_shift, fs,
                          scratch->periodic_response.data(), &scratch->cepstrum_tail_zero);
  GetAperiodicResponse(noise_size, fft_size, spectral_envelope, aperiodic_ratio, current_vuv,
                       forward_real_fft, inverse_real_fft, minimum_phase, scratch->random,
                       &scratch->noise_dirty, &scratch->cepstrum_tail_zero);
  return periodic;
}

}  // namespace

double GetSafeAperiodicity(double x) { return MyMaxDouble(0.001, MyMinDouble(0.999999999999, x)); }

void Synthesis(const double *f0, int f0_length, const double *const *spectrogram,
               const double *const *aperiodicity, int fft_size, double frame_period, int fs,
               int y_length, double *y) {
  randn_reseed();
  if (y_length < 1) return;
  for (int i = 0; i < y_length; ++i) y[i] = 0.0;
  if (f0_length < 2 || fft_size < 2 || fs < 1 || !(frame_period > 0.0) ||
      !std::isfinite(frame_period))
    return;

  MinimumPhaseAnalysis minimum_phase = {};
  InitializeMinimumPhaseAnalysis(fft_size, &minimum_phase);
  InverseRealFFT inverse_real_fft = {};
  InitializeInverseRealFFT(fft_size, &inverse_real_fft);
  ForwardRealFFT forward_real_fft = {};
  InitializeForwardRealFFT(fft_size, &forward_real_fft);

  const double frame_period_seconds = frame_period / 1000.0;
  const double lowest_f0 = static_cast<double>(fs / fft_size) + 1.0;
  // Room for the pulses of a 500 Hz train; more grow the list.
  PulseList pulses(static_cast<int>(std::min<long long>(
      y_length, static_cast<long long>(y_length) * static_cast<long long>(kUnvoicedF0) / fs + 16)));
  const int number_of_pulses =
      GetTimeBase(f0, f0_length, fs, frame_period_seconds, y_length, lowest_f0, &pulses, nullptr);

  std::vector<double> dc_remover(fft_size);
  GetDCRemover(fft_size, dc_remover.data());

  kalvo_internal::RandnStream random;
  SegmentScratch scratch(fft_size);
  scratch.random = &random;
  for (int i = 0; i < number_of_pulses; ++i) {
    const int index = pulses.index[i];
    const int noise_size = pulses.index[MyMinInt(number_of_pulses - 1, i + 1)] - index;
    const bool periodic = GetOneFrameResponses(
        pulses.vuv[i], noise_size, spectrogram, fft_size, aperiodicity, f0_length,
        frame_period_seconds, pulses.time[i], pulses.delay[i], fs, &forward_real_fft,
        &inverse_real_fft, &minimum_phase, dc_remover.data(), &scratch);
    // Segment index fft_size / 2 lands on the sample after the pulse;
    // whatever falls outside the output is dropped.
    const int offset = index - fft_size / 2 + 1;
    const int lower = MyMaxInt(0, -offset);
    const int upper =
        static_cast<int>(std::min<long long>(fft_size, static_cast<long long>(y_length) - offset));
    CombineSegment(periodic, scratch.periodic_response.data(), inverse_real_fft.waveform,
                   noise_size, fft_size, lower, upper,
                   [y, offset](int j, double v) { y[j + offset] += v; });
  }

  DestroyMinimumPhaseAnalysis(&minimum_phase);
  DestroyInverseRealFFT(&inverse_real_fft);
  DestroyForwardRealFFT(&forward_real_fft);
}
