// Spectral envelope with a pitch-adaptive window: power spectrum of a
// three-period Hann segment, fold-back below F0, rectangular smoothing over
// 2 F0 / 3, then cepstral liftering that smooths the remaining harmonic ripple
// and restores the sharpness the smoothing took away.
#include "cheaptrick.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "common.h"
#include "fft.h"
#include "internal/fft_plans.h"
#include "internal/randn_stream.h"
#include "internal/spectral_frames.h"
#include "internal/spectral_helpers.h"
#include "internal/thread_pool.h"
#include "internal/work_records.h"
#include "matlabfunctions.h"

using kalvo_internal::GetHighestF0;
using kalvo_internal::IsAboveHighestF0;
using kalvo_internal::RoundToInt64;

namespace {

const double kPi = 3.141592653589793;
const double kLog2 = 0.6931471805599453;
const double kEps = 2.220446049250313e-16;
const double kSubstituteF0 = 500.0;
const double kDefaultQ1 = -0.15;
const double kDefaultF0Floor = 71.0;
// randn() lies on a grid of 2^-28; the smallest non-zero noise it can add.
const double kSmallestNoise = 3.725290298461914e-09 * kEps;

// Per-call scratch, sized once for the longest window (fft_size samples).
struct Workspace {
  Workspace(int fft_size, int fs)
      : base_index(fft_size),
        safe_index(fft_size),
        window(fft_size),
        smoothing_lifter(fft_size / 2 + 1),
        recovery_lifter(fft_size / 2 + 1),
        quefrency(fft_size / 2 + 1),
        recovery_phase(fft_size / 2 + 1) {
    // quefrency i / fs and 2 pi quefrency, the same for every frame.
    for (int i = 0; i <= fft_size / 2; ++i) {
      quefrency[i] = static_cast<double>(i) / fs;
      recovery_phase[i] = 2.0 * kPi * quefrency[i];
    }
  }

  std::vector<int> base_index;
  std::vector<int> safe_index;
  // The window of window_f0 (half length window_half_length) and the sum of
  // its weights; consecutive frames of one F0 share it.
  std::vector<double> window;
  double window_f0 = std::numeric_limits<double>::quiet_NaN();
  int window_half_length = -1;
  double window_sum = 0.0;
  std::vector<double> smoothing_lifter;
  std::vector<double> recovery_lifter;
  std::vector<double> quefrency;
  std::vector<double> recovery_phase;
  double lifter_f0 = std::numeric_limits<double>::quiet_NaN();
  kalvo_internal::SpectralScratch spectral;
  // The draws of randn() from the current frame's first one on.
  kalvo_internal::RandnStream *random = nullptr;
};

// Clamped sample indices of the segment at current_position and, unless
// window_ready, the window. Returns the first index when all indices lie
// inside the signal (they are consecutive and safe_index is not written),
// else -1.
int SetParametersForGetWindowedWaveform(int half_window_length, int x_length,
                                        double current_position, int fs, double current_f0,
                                        int *base_index, int *safe_index, double *window,
                                        bool window_ready = false) {
  const int window_length = half_window_length * 2 + 1;
  for (int i = 0; i < window_length; ++i) base_index[i] = i - half_window_length;

  if (!window_ready) {
    // Hann window reaching zero at +-1.5 periods, scaled to unit energy. The
    // argument of the cosine is odd in the offset (negation is exact in
    // every step) and the cosine is even, so the second half mirrors the
    // first.
    for (int i = 0; i <= half_window_length; ++i)
      window[i] = 0.5 * std::cos(base_index[i] / 1.5 / fs * kPi * current_f0) + 0.5;
    for (int i = half_window_length + 1; i < window_length; ++i)
      window[i] = window[window_length - 1 - i];
    double energy = 0.0;
    for (int i = 0; i < window_length; ++i) energy += window[i] * window[i];
    const double norm = std::sqrt(energy);
    for (int i = 0; i < window_length; ++i) window[i] /= norm;
  }

  // A centre far outside the signal is pulled in to where every index is
  // clamped to the same edge anyway, which keeps the arithmetic in range.
  double centre = current_position * fs + 0.001;
  const double lowest = -half_window_length - 1.0;
  const double highest = static_cast<double>(x_length) + half_window_length;
  if (!(centre > lowest)) centre = lowest;
  if (centre > highest) centre = highest;
  const int64_t origin = RoundToInt64(centre);
  const int64_t first = origin - half_window_length;
  if (first >= 0 && origin + half_window_length <= x_length - 1) return static_cast<int>(first);
  for (int i = 0; i < window_length; ++i) {
    int64_t index = origin + base_index[i];
    if (index < 0) index = 0;
    if (index > x_length - 1) index = x_length - 1;
    safe_index[i] = static_cast<int>(index);
  }
  return -1;
}

// Three-period segment at current_position, with tiny noise and the window-
// weighted mean removed, into forward->waveform[0..2h].
void GetWindowedWaveform(const double *x, int x_length, int fs, double current_f0,
                         double current_position, const ForwardRealFFT *forward,
                         Workspace *workspace) {
  const int half_window_length = matlab_round(1.5 * fs / current_f0);
  const int window_length = half_window_length * 2 + 1;
  int *safe_index = workspace->safe_index.data();
  double *window = workspace->window.data();
  const bool window_ready =
      workspace->window_f0 == current_f0 && workspace->window_half_length == half_window_length;
  const int first = SetParametersForGetWindowedWaveform(
      half_window_length, x_length, current_position, fs, current_f0, workspace->base_index.data(),
      safe_index, window, window_ready);
  if (!window_ready) {
    double sum = 0.0;
    for (int i = 0; i < window_length; ++i) sum += window[i];
    workspace->window_sum = sum;
    workspace->window_f0 = current_f0;
    workspace->window_half_length = half_window_length;
  }

  double *waveform = forward->waveform;
  const double *noise = workspace->random->Take(window_length);
  const double tmp_weight1 = kalvo_internal::WindowSegmentWithNoise(x, first, safe_index, window,
                                                                    noise, window_length, waveform);
  const double weighting_coefficient = tmp_weight1 / workspace->window_sum;
  for (int i = 0; i < window_length; ++i) waveform[i] -= window[i] * weighting_coefficient;
}

// Power spectrum of the segment into forward->waveform[0..N/2], folded below
// F0. The segment is transformed as a prefix followed by zeros: the zero tail
// is neither stored nor read (only the sample after an odd-length segment
// must hold a zero).
void GetPowerSpectrum(int fs, double current_f0, int fft_size, const ForwardRealFFT *forward,
                      Workspace *workspace) {
  const int window_length = matlab_round(1.5 * fs / current_f0) * 2 + 1;
  double *waveform = forward->waveform;
  if (window_length < fft_size) waveform[window_length] = 0.0;
  kalvo_internal::ExecuteRealForwardOfPrefix(forward->plan, window_length);

  const fft_complex *spectrum = forward->spectrum;
  for (int i = 0; i <= fft_size / 2; ++i)
    waveform[i] = spectrum[i][0] * spectrum[i][0] + spectrum[i][1] * spectrum[i][1];

  kalvo_internal::DCCorrection(waveform, current_f0, fs, fft_size, waveform, &workspace->spectral);
}

// Adds |randn| * eps to every bin so that none is zero before the logarithm.
// Where the smoothing's running integral left a bin at or below zero (it
// cancels to zero, or an ulp below, when the power there is negligible next to
// the power below it) and the draw is 0, the bin still gets the smallest
// positive noise value, so that the logarithm stays finite.
void AddInfinitesimalNoise(const double *input, int fft_size, kalvo_internal::RandnStream *random,
                           double *output) {
  const double *draws = random->Take(fft_size / 2 + 1);
  int i = 0;
#if defined(__SSE2__)
  // Two bins at a time with the same operations; the comparisons pick the
  // same value (an unordered sum is not above zero, as in the scalar test).
  const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
  const __m128d eps = _mm_set1_pd(kEps), zero = _mm_setzero_pd();
  const __m128d smallest = _mm_set1_pd(kSmallestNoise);
  for (; i + 1 <= fft_size / 2; i += 2) {
    const __m128d noise = _mm_mul_pd(_mm_and_pd(_mm_loadu_pd(draws + i), magnitude), eps);
    const __m128d value = _mm_add_pd(_mm_loadu_pd(input + i), noise);
    const __m128d positive = _mm_cmpgt_pd(value, zero);
    const __m128d noise_positive = _mm_cmpgt_pd(noise, zero);
    const __m128d fallback =
        _mm_or_pd(_mm_and_pd(noise_positive, noise), _mm_andnot_pd(noise_positive, smallest));
    _mm_storeu_pd(output + i,
                  _mm_or_pd(_mm_and_pd(positive, value), _mm_andnot_pd(positive, fallback)));
  }
#endif
  for (; i <= fft_size / 2; ++i) {
    const double noise = std::fabs(draws[i]) * kEps;
    double value = input[i] + noise;
    if (!(value > 0.0)) value = noise > 0.0 ? noise : kSmallestNoise;
    output[i] = value;
  }
}

void SetLifters(double current_f0, int fft_size, double q1, Workspace *workspace) {
  if (workspace->lifter_f0 == current_f0) return;
  double *smoothing_lifter = workspace->smoothing_lifter.data();
  double *recovery_lifter = workspace->recovery_lifter.data();
  const double *quefrency = workspace->quefrency.data();
  const double *recovery_phase = workspace->recovery_phase.data();
  const double q0 = 1.0 - 2.0 * q1;
  const double two_q1 = 2.0 * q1;
  // pi f0 tau evaluated as (pi f0) tau, and 2 pi tau f0 as (2 pi tau) f0.
  const double pi_f0 = kPi * current_f0;
  smoothing_lifter[0] = 1.0;
  for (int i = 1; i <= fft_size / 2; ++i) {
    const double x = pi_f0 * quefrency[i];
    smoothing_lifter[i] = std::sin(x) / x;
  }
  for (int i = 0; i <= fft_size / 2; ++i)
    recovery_lifter[i] = q0 + two_q1 * std::cos(recovery_phase[i] * current_f0);
  workspace->lifter_f0 = current_f0;
}

// Cepstral smoothing (sinc lifter, one period wide) and recovery
// ((1 - 2 q1) + 2 q1 cos(2 pi f0 quefrency)) of the log power spectrum held in
// forward->waveform[0..N/2]; writes the envelope into spectral_envelope.
void SmoothingWithRecovery(double current_f0, int fft_size, double q1,
                           const ForwardRealFFT *forward, const InverseRealFFT *inverse,
                           Workspace *workspace, double *spectral_envelope) {
  SetLifters(current_f0, fft_size, q1, workspace);
  const double *smoothing_lifter = workspace->smoothing_lifter.data();
  const double *recovery_lifter = workspace->recovery_lifter.data();

  double *waveform = forward->waveform;
  for (int i = 0; i <= fft_size / 2; ++i) waveform[i] = std::log(waveform[i]);
  for (int i = 1; i < fft_size / 2; ++i) waveform[fft_size - i] = waveform[i];
  fft_execute(forward->plan);

  const fft_complex *cepstrum = forward->spectrum;
  fft_complex *liftered = inverse->spectrum;
  for (int i = 0; i <= fft_size / 2; ++i) {
    liftered[i][0] = cepstrum[i][0] * smoothing_lifter[i] * recovery_lifter[i] / fft_size;
    liftered[i][1] = 0.0;
  }
  fft_execute(inverse->plan);

  for (int i = 0; i <= fft_size / 2; ++i) spectral_envelope[i] = std::exp(inverse->waveform[i]);
}

void CheapTrickGeneralBody(const double *x, int x_length, int fs, double current_f0, int fft_size,
                           double current_position, double q1, const ForwardRealFFT *forward,
                           const InverseRealFFT *inverse, Workspace *workspace,
                           double *spectral_envelope) {
  GetWindowedWaveform(x, x_length, fs, current_f0, current_position, forward, workspace);
  GetPowerSpectrum(fs, current_f0, fft_size, forward, workspace);
  kalvo_internal::LinearSmoothing(forward->waveform, (current_f0 + current_f0) / 3.0, fs, fft_size,
                                  forward->waveform, &workspace->spectral);
  AddInfinitesimalNoise(forward->waveform, fft_size, workspace->random, forward->waveform);
  SmoothingWithRecovery(current_f0, fft_size, q1, forward, inverse, workspace, spectral_envelope);
}

// fft_size must be a power of two that holds the longest window analysed: the
// one of the 500 Hz substitute (or of the highest F0, if that is lower). F0
// values above the floor have shorter windows that fit by the floor's
// definition.
bool IsSupportedFFTSize(int fs, int fft_size) {
  if (fft_size < 4 || (fft_size & (fft_size - 1)) != 0) return false;
  double longest_window_f0 = kSubstituteF0;
  if (IsAboveHighestF0(longest_window_f0, fs, fft_size))
    longest_window_f0 = GetHighestF0(fs, fft_size);
  const int half_window_length = matlab_round(1.5 * fs / longest_window_f0);
  return half_window_length * 2 + 1 <= fft_size;
}

// The F0 a frame is analysed with: its own above the floor, else the 500 Hz
// substitute, and at most the highest F0 the fold-back allows.
double AnalysisF0(double f0, double f0_floor, double highest_f0, int fs, int fft_size) {
  double current_f0 = f0 > f0_floor ? f0 : kSubstituteF0;
  if (IsAboveHighestF0(current_f0, fs, fft_size)) current_f0 = highest_f0;
  return current_f0;
}

// A thread takes at least this many frames, and the frames are handed out
// in runs of at least this many (each run starts with a generator jump).
const int kFramesPerThread = 4;
const int kFramesPerRun = 8;

// One thread's transforms and scratch.
struct FrameScratch {
  FrameScratch(int fft_size, int fs)
      : forward(fft_size), inverse(fft_size), workspace(fft_size, fs) {}
  kalvo_internal::ScopedForwardRealFFT forward;
  kalvo_internal::ScopedInverseRealFFT inverse;
  Workspace workspace;
};

}  // namespace

int GetFFTSizeForCheapTrick(int fs, const CheapTrickOption *option) {
  const double f0_floor = option != nullptr ? option->f0_floor : kDefaultF0Floor;
  if (fs < 1 || !(f0_floor > 0.0)) return 0;
  const double exponent = std::log(3.0 * fs / f0_floor + 1) / kLog2;
  if (!(exponent < 30.0)) return 0;  // the size would exceed 2^30
  return static_cast<int>(std::pow(2.0, 1.0 + static_cast<int>(exponent)));
}

double GetF0FloorForCheapTrick(int fs, int fft_size) { return 3.0 * fs / (fft_size - 3.0); }

void InitializeCheapTrickOption(int fs, CheapTrickOption *option) {
  if (option == nullptr) return;
  option->q1 = kDefaultQ1;
  option->f0_floor = kDefaultF0Floor;
  option->fft_size = GetFFTSizeForCheapTrick(fs, option);
}

void CheapTrick(const double *x, int x_length, int fs, const double *temporal_positions,
                const double *f0, int f0_length, const CheapTrickOption *option,
                double **spectrogram) {
  randn_reseed();
  CheapTrickOption defaults;
  if (option == nullptr) {
    InitializeCheapTrickOption(fs, &defaults);
    option = &defaults;
  }
  const kalvo_internal::CheapTrickFrames frames(x, x_length, fs, temporal_positions, f0, f0_length,
                                                option);
  if (!frames.writes_rows()) return;
  frames.Rows(0, f0_length, spectrogram);
  kalvo_internal::SetRandnState(frames.EndState());
}

namespace kalvo_internal {

CheapTrickFrames::CheapTrickFrames(const double *x, int x_length, int fs,
                                   const double *temporal_positions, const double *f0,
                                   int f0_length, const CheapTrickOption *option)
    : x_(x),
      x_length_(x_length),
      fs_(fs),
      temporal_positions_(temporal_positions),
      f0_(f0),
      f0_length_(f0_length),
      q1_(option->q1),
      fft_size_(option->fft_size),
      writes_rows_(f0_length >= 1 && x_length >= 1 && fs >= 1 &&
                   IsSupportedFFTSize(fs, option->fft_size)) {
  if (!writes_rows_) return;
  f0_floor_ = GetF0FloorForCheapTrick(fs, fft_size_);
  highest_f0_ = GetHighestF0(fs, fft_size_);
  // Each frame draws one value per windowed sample and one per bin.
  draw_position_.resize(static_cast<size_t>(f0_length) + 1);
  draw_position_[0] = 0;
  for (int i = 0; i < f0_length; ++i) {
    const double current_f0 = AnalysisF0(f0[i], f0_floor_, highest_f0_, fs, fft_size_);
    draw_position_[i + 1] =
        draw_position_[i] + (matlab_round(1.5 * fs / current_f0) * 2 + 1) + (fft_size_ / 2 + 1);
  }
}

void CheapTrickFrames::Rows(int first, int count, double *const *rows) const {
  if (!writes_rows_ || first < 0 || count <= 0 || first > f0_length_ - count) return;
  const int slots = PlanSlots(count, kFramesPerThread);
  const Runs runs(count, slots, kFramesPerRun);
  std::vector<std::unique_ptr<FrameScratch>> scratch(static_cast<size_t>(slots));
  ParallelFor(runs.count(), slots, [&](int64_t run, int slot) {
    if (!scratch[slot]) scratch[slot].reset(new FrameScratch(fft_size_, fs_));
    FrameScratch *s = scratch[slot].get();
    const int begin = first + static_cast<int>(runs.Begin(run));
    const int end = first + static_cast<int>(runs.Begin(run + 1));
    RandnStream random(SkipRandnDraws(RandnSeedState(), draw_position_[begin]));
    s->workspace.random = &random;
    for (int i = begin; i < end; ++i)
      CheapTrickGeneralBody(x_, x_length_, fs_,
                            AnalysisF0(f0_[i], f0_floor_, highest_f0_, fs_, fft_size_), fft_size_,
                            temporal_positions_[i], q1_, s->forward.get(), s->inverse.get(),
                            &s->workspace, rows[i - first]);
    s->workspace.random = nullptr;
  });
}

RandnState CheapTrickFrames::EndState() const {
  if (!writes_rows_) return RandnSeedState();
  return SkipRandnDraws(RandnSeedState(), draw_position_[f0_length_]);
}

}  // namespace kalvo_internal
