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
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "common.h"
#include "fft.h"
#include "internal/dc_remover.h"
#include "internal/fft_plans.h"
#include "internal/power_floor.h"
#include "internal/randn_stream.h"
#include "internal/spectral_helpers.h"
#include "internal/synthesis_stream.h"
#include "internal/thread_pool.h"
#include "internal/work_records.h"
#include "matlabfunctions.h"

namespace {

const double kPi = 3.141592653589793;
const double kTwoPi = 6.283185307179586;
// F0 of every unvoiced sample: unvoiced stretches run on a 500 Hz pulse train.
const double kUnvoicedF0 = 500.0;
const double kFloor = 1e-12;

// A pulse: its sample index, time in seconds, fractional delay in seconds
// (in (0, 1/fs] for a rising phase) and the voicing (0.0 or 1.0) of its
// sample.
struct Pulse {
  int index;
  double time;
  double delay;
  double vuv;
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

// The time base of y_length output samples, scanned sample by sample:
// finds the pulses one after another. frame_period in seconds. The
// excitation phase is accumulated sample by sample and a pulse found
// wherever the wrapped phase jumps by more than pi between two samples; the
// fractional delay is where the straight line from the unwrapped
// w[n] - 2 pi to w[n + 1] crosses 0. Holds the coarse contour (a few values
// per frame), never an array of the output's length.
class PulseFinder {
 public:
  PulseFinder(const double *f0, int f0_length, int fs, double frame_period, int y_length,
              double lowest_f0)
      : coarse_time_axis_(static_cast<size_t>(f0_length) + 1),
        coarse_f0_(static_cast<size_t>(f0_length) + 1),
        coarse_vuv_(static_cast<size_t>(f0_length) + 1),
        fs_(fs),
        y_length_(y_length) {
    GetTemporalParametersForTimeBase(f0, f0_length, fs, y_length, frame_period, lowest_f0, nullptr,
                                     coarse_time_axis_.data(), coarse_f0_.data(),
                                     coarse_vuv_.data());
    contour_.reset(new SampleContour(coarse_time_axis_.data(), coarse_f0_.data(),
                                     coarse_vuv_.data(), f0_length + 1, fs));
  }

  // The next pulse; false when the output ends before one. Unless
  // interpolated_vuv is null (else y_length doubles), the voicing of every
  // sample scanned (exactly 0.0 or 1.0) is written there.
  bool Next(Pulse *pulse, double *interpolated_vuv = nullptr) {
    if (y_length_ < 1) return false;
    if (!started_) {
      double current_f0;
      contour_->Next(0, &current_f0, &current_vuv_);
      if (interpolated_vuv != nullptr) interpolated_vuv[0] = current_vuv_;
      total_phase_ = current_f0 * kTwoPi / fs_;
      wrap_phase_ = wrap_(total_phase_);
      started_ = true;
    }
    while (next_ < y_length_ - 1) {
      const int i = next_++;
      double next_f0, next_vuv;
      contour_->Next(i + 1, &next_f0, &next_vuv);
      if (interpolated_vuv != nullptr) interpolated_vuv[i + 1] = next_vuv;
      total_phase_ = next_f0 * kTwoPi / fs_ + total_phase_;
      const double next_wrap_phase = wrap_(total_phase_);
      const bool found = std::fabs(next_wrap_phase - wrap_phase_) > kPi;
      if (found) {
        const double a = wrap_phase_ - kTwoPi;
        *pulse = {i, i / static_cast<double>(fs_), -a / (next_wrap_phase - a) / fs_, current_vuv_};
      }
      wrap_phase_ = next_wrap_phase;
      current_vuv_ = next_vuv;
      if (found) return true;
    }
    return false;
  }

  // No pulse found from now on has a sample index below this.
  int position() const { return next_; }

 private:
  std::vector<double> coarse_time_axis_;
  std::vector<double> coarse_f0_;
  std::vector<double> coarse_vuv_;
  std::unique_ptr<SampleContour> contour_;
  const PhaseWrap wrap_{};
  int fs_;
  int y_length_;
  int next_ = 0;  // the sample whose phase step comes next
  bool started_ = false;
  double total_phase_ = 0.0;
  double wrap_phase_ = 0.0;
  double current_vuv_ = 0.0;
};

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

// Rows: anything whose [frame] gives the frame's row (an array of row
// pointers, or a view of the frames a stream holds).
template <typename Rows>
void GetSpectralEnvelope(double current_time, double frame_period, int f0_length, Rows spectrogram,
                         int fft_size, double *spectral_envelope) {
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
template <typename Rows>
void GetAperiodicRatio(double current_time, double frame_period, int f0_length, Rows aperiodicity,
                       int fft_size, double *aperiodic_ratio) {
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
template <typename Rows>
bool GetOneFrameResponses(double current_vuv, int noise_size, Rows spectrogram, int fft_size,
                          Rows aperiodicity, int f0_length, double frame_period,
                          double current_time, double fractional_time_shift, int fs,
                          const ForwardRealFFT *forward_real_fft,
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

// The rows of the frames a stream holds, frames first .. end - 1, in a ring
// that grows when it is full: each frame's rows referenced, or copied into
// buffers of the ring's own (reused once released). Frames are pushed in
// order; those pushed before `first` (released before they arrived) are not
// kept.
class FrameRing {
 public:
  explicit FrameRing(int bins) : bins_(bins) {}

  int first() const { return first_; }
  int end() const { return first_ + count_; }

  void Push(const double *spectrum, const double *aperiodicity, bool copy) {
    if (pushed_++ < first_) return;
    if (count_ == static_cast<int>(entries_.size())) Grow();
    Entry &entry = entries_[Slot(first_ + count_)];
    if (copy) {
      if (spare_.empty()) {
        entry.copy.reset(new double[2 * static_cast<size_t>(bins_)]);
      } else {
        entry.copy = std::move(spare_.back());
        spare_.pop_back();
      }
      std::memcpy(entry.copy.get(), spectrum, sizeof(double) * bins_);
      std::memcpy(entry.copy.get() + bins_, aperiodicity, sizeof(double) * bins_);
      spectrum = entry.copy.get();
      aperiodicity = entry.copy.get() + bins_;
    }
    entry.spectrum = spectrum;
    entry.aperiodicity = aperiodicity;
    ++count_;
  }

  // Drops the frames before `frame`, also those still to be pushed.
  void ReleaseBefore(int frame) {
    if (frame <= first_) return;
    const int drop = std::min(count_, frame - first_);
    for (int k = 0; k < drop; ++k) {
      Entry &entry = entries_[Slot(first_ + k)];
      if (entry.copy) spare_.push_back(std::move(entry.copy));
    }
    if (!entries_.empty()) head_ = (head_ + drop) % static_cast<int>(entries_.size());
    count_ -= drop;
    first_ = frame;
  }

  const double *Spectrum(int frame) const { return entries_[Slot(frame)].spectrum; }
  const double *Aperiodicity(int frame) const { return entries_[Slot(frame)].aperiodicity; }

 private:
  struct Entry {
    const double *spectrum = nullptr;
    const double *aperiodicity = nullptr;
    std::unique_ptr<double[]> copy;  // both rows, when copied
  };

  size_t Slot(int frame) const {
    return static_cast<size_t>((head_ + (frame - first_)) % static_cast<int>(entries_.size()));
  }
  void Grow() {
    std::vector<Entry> entries(entries_.size() < 8 ? 8 : 2 * entries_.size());
    for (int k = 0; k < count_; ++k) entries[k] = std::move(entries_[Slot(first_ + k)]);
    entries_.swap(entries);
    head_ = 0;
  }

  int bins_;
  int first_ = 0;
  int count_ = 0;
  int pushed_ = 0;
  int head_ = 0;
  std::vector<Entry> entries_;
  std::vector<std::unique_ptr<double[]>> spare_;
};

// A FrameRing's spectra or aperiodicities indexed by frame, for the frame
// interpolation.
struct RingRows {
  const FrameRing *ring;
  bool spectra;
  const double *operator[](int frame) const {
    return spectra ? ring->Spectrum(frame) : ring->Aperiodicity(frame);
  }
};

// One thread's work records and scratch for the pulses.
struct PulseScratch {
  explicit PulseScratch(int fft_size)
      : minimum_phase(fft_size), inverse(fft_size), forward(fft_size), segment(fft_size) {}
  kalvo_internal::ScopedMinimumPhaseAnalysis minimum_phase;
  kalvo_internal::ScopedInverseRealFFT inverse;
  kalvo_internal::ScopedForwardRealFFT forward;
  SegmentScratch segment;
};

// A pulse found and not yet synthesized, with the two frames it reads.
struct PendingPulse {
  Pulse pulse;
  int lo, hi;
};

// A thread takes at least this many pulses, handed out in runs of at least
// this many (each run but the first starts with a generator jump).
const int kPulsesPerThread = 4;
const int kPulsesPerRun = 8;
const int kRunsPerThread = 16;
// A batch holds at most this many pulses per thread (at least
// kBatchPulsesLeast), within kBatchSpan transform lengths of its first.
const int kBatchPulsesPerThread = 1024;
const int kBatchPulsesLeast = 64;
const int kBatchSpan = 512;

}  // namespace

namespace kalvo_internal {

struct SynthesisStream::Impl {
  Impl(const double *f0, int f0_length, int fft_size, double frame_period, int fs, int y_length);

  bool Processable(const PendingPulse &p) const { return p.hi < frames_added; }
  int BatchPulses() const;
  void Scan(const PendingPulse *last, size_t held, std::vector<PendingPulse> *found);
  void ScanPending();
  int Bound() const;
  void Deliver(double *y, int n);
  int ReadyPulses() const;
  bool SynthesizeBatch();
  std::unique_ptr<double[]> TakeBuffer();
  void SynthesizeRun(int64_t run, int slot);
  void AddFinishedRuns();
  void AddRun(int run);

  const double *f0;
  int f0_length;
  int fft_size;
  double frame_period;  // seconds
  int fs;
  int y_length;
  int bins;
  bool synthesizes;  // false where Synthesis leaves the output at zero
  std::vector<double> dc_remover;
  std::unique_ptr<PulseFinder> finder;
  bool scan_finished = false;
  std::deque<PendingPulse> pending;
  FrameRing ring;
  int frames_added = 0;
  RandnState state;  // before the noise of pending.front()
  // Output samples delivered .. delivered + accumulated.size() - start - 1:
  // the sums of the pulses synthesized so far, from accumulated[start] on.
  int delivered = 0;
  std::vector<double> accumulated;
  size_t start = 0;
  std::vector<std::unique_ptr<PulseScratch>> scratch;

  // The batch being synthesized: pending pulses 0 .. count - 1 in runs.
  // Pulse k's noise lasts noise_size[k] samples and starts draw_offset[k]
  // draws after `state`; its segment samples lower[k] .. upper[k] - 1 are
  // added at output sample offset[k] + j. A run writes its segments into a
  // buffer of its own (fft_size doubles per pulse) and marks itself done;
  // the runs are added to the output in order, by whichever thread finds
  // the next one done (run_added counts them), and their buffers go back to
  // the spare ones, so that only the runs in flight hold segments.
  std::unique_ptr<Runs> runs;
  std::vector<int> noise_size, offset, lower, upper;
  std::vector<int64_t> draw_offset;
  double *output = nullptr;  // accumulated, indexed by output sample
  size_t run_buffer_size = 0;
  std::unique_ptr<std::unique_ptr<double[]>[]> run_segments;
  std::unique_ptr<std::atomic<bool>[]> run_done;
  std::atomic<int64_t> run_added{0};
  std::mutex adding;
  std::mutex spare_mutex;
  std::vector<std::unique_ptr<double[]>> spare_buffers;
  // Pulses found while the batch is synthesized.
  std::vector<PendingPulse> found;
};

SynthesisStream::Impl::Impl(const double *f0, int f0_length, int fft_size, double frame_period,
                            int fs, int y_length)
    : f0(f0),
      f0_length(f0_length),
      fft_size(fft_size),
      frame_period(frame_period / 1000.0),
      fs(fs),
      y_length(y_length),
      bins(fft_size / 2 + 1 > 0 ? fft_size / 2 + 1 : 0),
      synthesizes(y_length >= 1 && f0_length >= 2 && fft_size >= 2 && fs >= 1 &&
                  frame_period > 0.0 && std::isfinite(frame_period)),
      ring(bins),
      state(RandnSeedState()) {
  if (!synthesizes) {
    scan_finished = true;
    return;
  }
  const double lowest_f0 = static_cast<double>(fs / fft_size) + 1.0;
  finder.reset(new PulseFinder(f0, f0_length, fs, this->frame_period, y_length, lowest_f0));
  dc_remover.resize(static_cast<size_t>(fft_size));
  GetDCRemover(fft_size, dc_remover.data());
}

int SynthesisStream::Impl::BatchPulses() const {
  return std::max(kBatchPulsesLeast, kBatchPulsesPerThread * ThreadCount());
}

// Finds pulses into *found, after `held` pulses known already (the last of
// them `last`, or none), until the last pulse known cannot be synthesized
// yet (its frames are missing), a batch and its successor are known, or the
// output ends.
void SynthesisStream::Impl::Scan(const PendingPulse *last, size_t held,
                                 std::vector<PendingPulse> *found) {
  const size_t most = static_cast<size_t>(BatchPulses()) + 1;
  while (!scan_finished) {
    if (!found->empty()) last = &found->back();
    if (last != nullptr && (held + found->size() >= most || !Processable(*last))) break;
    Pulse pulse;
    if (!finder->Next(&pulse)) {
      scan_finished = true;
      break;
    }
    PendingPulse p = {pulse, 0, 0};
    double weight;
    GetFramePair(pulse.time, frame_period, f0_length, &p.lo, &p.hi, &weight);
    found->push_back(p);
  }
}

void SynthesisStream::Impl::ScanPending() {
  found.clear();
  Scan(pending.empty() ? nullptr : &pending.back(), pending.size(), &found);
  pending.insert(pending.end(), found.begin(), found.end());
  found.clear();
}

// Output samples before this one are complete: no pulse still to come
// reaches them.
int SynthesisStream::Impl::Bound() const {
  int first_reach;
  if (!pending.empty())
    first_reach = pending.front().pulse.index - fft_size / 2 + 1;
  else if (scan_finished)
    return y_length;
  else
    first_reach = finder->position() - fft_size / 2 + 1;
  return std::min(y_length, std::max(0, first_reach));
}

// Copies the next n output samples to y (zeros beyond what was accumulated).
void SynthesisStream::Impl::Deliver(double *y, int n) {
  const size_t held = accumulated.size() - start;
  const size_t copied = std::min(held, static_cast<size_t>(n));
  if (copied > 0) std::memcpy(y, &accumulated[start], sizeof(double) * copied);
  for (int i = static_cast<int>(copied); i < n; ++i) y[i] = 0.0;
  start += copied;
  if (start == accumulated.size()) {
    accumulated.clear();
    start = 0;
  } else if (start > accumulated.size() / 2) {
    accumulated.erase(accumulated.begin(),
                      accumulated.begin() + static_cast<std::ptrdiff_t>(start));
    start = 0;
  }
  delivered += n;
}

// The pending pulses that can be synthesized now: their frames and their
// successor are known; at most a batch, within kBatchSpan transform lengths.
int SynthesisStream::Impl::ReadyPulses() const {
  const int most = BatchPulses();
  const int64_t span = static_cast<int64_t>(kBatchSpan) * fft_size;
  const int held = static_cast<int>(pending.size());
  int count = 0;
  while (count < most && count < held) {
    const PendingPulse &p = pending[static_cast<size_t>(count)];
    if (!Processable(p)) break;
    if (count + 1 == held && !scan_finished) break;
    if (count > 0 && static_cast<int64_t>(p.pulse.index) - pending.front().pulse.index > span)
      break;
    ++count;
  }
  return count;
}

// Synthesizes the next batch of pulses and adds their segments up, while
// one more task finds the pulses after them; false when no pulse is ready.
bool SynthesisStream::Impl::SynthesizeBatch() {
  ScanPending();
  const int count = ReadyPulses();
  if (count == 0) return false;

  // Each pulse's noise lasts until the next pulse (none after the last one)
  // and draws at most fft_size values.
  noise_size.resize(static_cast<size_t>(count));
  offset.resize(static_cast<size_t>(count));
  lower.resize(static_cast<size_t>(count));
  upper.resize(static_cast<size_t>(count));
  draw_offset.assign(static_cast<size_t>(count) + 1, 0);
  int64_t reach = delivered + static_cast<int64_t>(accumulated.size() - start);
  for (int k = 0; k < count; ++k) {
    const size_t next = static_cast<size_t>(k) + 1;
    const int index = pending[static_cast<size_t>(k)].pulse.index;
    noise_size[k] = next < pending.size() ? pending[next].pulse.index - index : 0;
    draw_offset[k + 1] = draw_offset[k] + std::min(std::max(noise_size[k], 0), fft_size);
    // Segment index fft_size / 2 lands on the sample after the pulse;
    // whatever falls outside the output is dropped.
    offset[k] = index - fft_size / 2 + 1;
    lower[k] = std::max(0, -offset[k]);
    upper[k] =
        static_cast<int>(std::min<int64_t>(fft_size, static_cast<int64_t>(y_length) - offset[k]));
    reach = std::max<int64_t>(reach, static_cast<int64_t>(offset[k]) + upper[k]);
  }
  accumulated.resize(start + static_cast<size_t>(reach - delivered), 0.0);
  output = accumulated.data() + start - delivered;

  const int slots = PlanSlots(count, kPulsesPerThread);
  if (scratch.size() < static_cast<size_t>(slots)) scratch.resize(static_cast<size_t>(slots));
  runs.reset(new Runs(count, slots, kPulsesPerRun, kRunsPerThread));
  int64_t longest = 0;
  for (int64_t r = 0; r < runs->count(); ++r)
    longest = std::max(longest, runs->Begin(r + 1) - runs->Begin(r));
  const size_t buffer_size = static_cast<size_t>(longest) * fft_size;
  if (buffer_size > run_buffer_size) {
    spare_buffers.clear();
    run_buffer_size = buffer_size;
  }
  run_segments.reset(new std::unique_ptr<double[]>[static_cast<size_t>(runs->count())]);
  run_done.reset(new std::atomic<bool>[static_cast<size_t>(runs->count())]);
  for (int64_t r = 0; r < runs->count(); ++r) run_done[r].store(false);
  run_added.store(0);

  // Task 0 finds the next pulses (when more are to come and the batch's
  // successor can be synthesized); the others are the runs.
  found.clear();
  const PendingPulse &last = pending.back();
  const size_t held_after = pending.size() - static_cast<size_t>(count);
  const bool scan = !scan_finished && Processable(last);
  const int64_t first_run = scan ? 1 : 0;
  ParallelFor(runs->count() + first_run, slots, [&](int64_t task, int slot) {
    if (task < first_run) {
      Scan(&last, held_after, &found);
      return;
    }
    const int64_t run = task - first_run;
    run_segments[run] = TakeBuffer();
    SynthesizeRun(run, slot);
    run_done[run].store(true);
    AddFinishedRuns();
  });
  // Runs that finished while another thread was adding, after its last look.
  for (int64_t r = run_added.load(); r < runs->count(); ++r) AddRun(static_cast<int>(r));

  state = SkipRandnDraws(state, draw_offset[count]);
  for (int k = 0; k < count; ++k) pending.pop_front();
  pending.insert(pending.end(), found.begin(), found.end());
  found.clear();
  ring.ReleaseBefore(pending.empty() ? f0_length : pending.front().lo);
  return true;
}

std::unique_ptr<double[]> SynthesisStream::Impl::TakeBuffer() {
  {
    std::lock_guard<std::mutex> lock(spare_mutex);
    if (!spare_buffers.empty()) {
      std::unique_ptr<double[]> buffer = std::move(spare_buffers.back());
      spare_buffers.pop_back();
      return buffer;
    }
  }
  return std::unique_ptr<double[]>(new double[run_buffer_size]);
}

// The segments of the pulses of a run with the scratch of `slot`, the noise
// drawn from the run's own position, into the run's buffer.
void SynthesisStream::Impl::SynthesizeRun(int64_t run, int slot) {
  const int begin = static_cast<int>(runs->Begin(run));
  const int end = static_cast<int>(runs->Begin(run + 1));
  if (!scratch[slot]) scratch[slot].reset(new PulseScratch(fft_size));
  PulseScratch *s = scratch[slot].get();
  RandnStream random(begin == 0 ? state : SkipRandnDraws(state, draw_offset[begin]));
  s->segment.random = &random;
  const RingRows spectrogram = {&ring, true};
  const RingRows aperiodicity = {&ring, false};
  for (int k = begin; k < end; ++k) {
    const Pulse &pulse = pending[static_cast<size_t>(k)].pulse;
    const bool periodic = GetOneFrameResponses(
        pulse.vuv, noise_size[k], spectrogram, fft_size, aperiodicity, f0_length, frame_period,
        pulse.time, pulse.delay, fs, s->forward.get(), s->inverse.get(), s->minimum_phase.get(),
        dc_remover.data(), &s->segment);
    double *segment = &run_segments[run][static_cast<size_t>(k - begin) * fft_size];
    CombineSegment(periodic, s->segment.periodic_response.data(), s->inverse->waveform,
                   noise_size[k], fft_size, lower[k], upper[k],
                   [segment](int j, double v) { segment[j] = v; });
  }
  s->segment.random = nullptr;
}

// Adds the runs that are done, in order, while no other thread is adding;
// looks again after letting go, for a run that finished meanwhile.
void SynthesisStream::Impl::AddFinishedRuns() {
  for (;;) {
    std::unique_lock<std::mutex> lock(adding, std::try_to_lock);
    if (!lock.owns_lock()) return;
    int64_t next = run_added.load();
    while (next < runs->count() && run_done[next].load()) {
      AddRun(static_cast<int>(next));
      run_added.store(++next);
    }
    lock.unlock();
    if (next >= runs->count() || !run_done[next].load()) return;
  }
}

// Adds the segments of one run into the output in pulse order, so that
// every sample is the same sum as in one pass over the pulses, and lets its
// buffer go.
void SynthesisStream::Impl::AddRun(int run) {
  const int begin = static_cast<int>(runs->Begin(run));
  const int end = static_cast<int>(runs->Begin(run + 1));
  for (int k = begin; k < end; ++k) {
    const double *segment = &run_segments[run][static_cast<size_t>(k - begin) * fft_size];
    double *out = output + offset[k];
    for (int j = lower[k]; j < upper[k]; ++j) out[j] += segment[j];
  }
  std::lock_guard<std::mutex> lock(spare_mutex);
  spare_buffers.push_back(std::move(run_segments[run]));
}

SynthesisStream::SynthesisStream(const double *f0, int f0_length, int fft_size, double frame_period,
                                 int fs, int y_length)
    : impl_(new Impl(f0, f0_length, fft_size, frame_period, fs, y_length)) {}

SynthesisStream::~SynthesisStream() = default;

int SynthesisStream::frames() const { return impl_->f0_length; }
int SynthesisStream::frames_added() const { return impl_->frames_added; }
int SynthesisStream::y_length() const { return impl_->y_length; }
int SynthesisStream::delivered() const { return impl_->delivered; }
int SynthesisStream::row_length() const { return impl_->bins; }
RandnState SynthesisStream::State() const { return impl_->state; }

void SynthesisStream::AddFrames(const double *const *spectrogram, const double *const *aperiodicity,
                                int count) {
  Add(spectrogram, aperiodicity, count, true);
}

void SynthesisStream::AddFrameReferences(const double *const *spectrogram,
                                         const double *const *aperiodicity, int count) {
  Add(spectrogram, aperiodicity, count, false);
}

int SynthesisStream::first_frame_needed() const {
  return impl_->synthesizes ? impl_->ring.first() : impl_->f0_length;
}

void SynthesisStream::Add(const double *const *spectrogram, const double *const *aperiodicity,
                          int count, bool copy) {
  Impl &m = *impl_;
  count = std::min(count, m.f0_length - m.frames_added);
  if (count <= 0) return;
  if (m.synthesizes)
    for (int i = 0; i < count; ++i) m.ring.Push(spectrogram[i], aperiodicity[i], copy);
  m.frames_added += count;
}

int SynthesisStream::Read(double *y, int capacity) {
  Impl &m = *impl_;
  int written = 0;
  for (;;) {
    if (m.synthesizes) m.ScanPending();
    const int n = std::min(capacity - written, m.Bound() - m.delivered);
    if (n > 0) {
      m.Deliver(y + written, n);
      written += n;
    }
    if (written >= capacity || m.delivered >= m.y_length) break;
    if (!m.synthesizes || !m.SynthesizeBatch()) break;
  }
  return written;
}

}  // namespace kalvo_internal

namespace {

// Frames handed to the stream at a time by Synthesis.
const int kFramesPerFeed = 4096;

}  // namespace

double GetSafeAperiodicity(double x) { return MyMaxDouble(0.001, MyMinDouble(0.999999999999, x)); }

void Synthesis(const double *f0, int f0_length, const double *const *spectrogram,
               const double *const *aperiodicity, int fft_size, double frame_period, int fs,
               int y_length, double *y) {
  randn_reseed();
  if (y_length < 1) return;
  kalvo_internal::SynthesisStream stream(f0, f0_length, fft_size, frame_period, fs, y_length);
  // Frames go in as the output comes out, so that the stream holds a few of
  // them at a time.
  int done = 0;
  int fed = 0;
  while (done < y_length) {
    done += stream.Read(y + done, y_length - done);
    if (done >= y_length || fed >= stream.frames()) break;
    const int count = std::min(kFramesPerFeed, stream.frames() - fed);
    stream.AddFrameReferences(spectrogram + fed, aperiodicity + fed, count);
    fed += count;
  }
  kalvo_internal::SetRandnState(stream.State());
}
