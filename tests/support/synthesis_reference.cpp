#include "synthesis_reference.h"

#include <kalvo/common.h>
#include <kalvo/matlabfunctions.h>
#include <kalvo/synthesis.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace kalvo_test {
namespace {

const double kPi = 3.141592653589793;
const double kTwoPi = 6.283185307179586;

// Raised-cosine window of n samples scaled to sum to 1: subtracting d times
// it from a response removes a sum of d without a step.
std::vector<double> DCRemover(int n) {
  std::vector<double> window(n, 0.0);
  double sum = 0.0;
  for (int k = 0; k < n / 2; ++k) {
    const double v = 0.5 - 0.5 * std::cos((k + 1) * kTwoPi / (n + 1));
    window[k] = v;
    window[n - 1 - k] = v;
    sum += 2.0 * v;
  }
  for (int k = 0; k < n / 2; ++k) {
    window[k] /= sum;
    window[n - 1 - k] /= sum;
  }
  return window;
}

}  // namespace

// The three work records every pulse uses in turn.
struct ReferenceSynthesizer::Work {
  MinimumPhaseAnalysis minimum_phase;
  InverseRealFFT inverse;
  ForwardRealFFT forward;
  explicit Work(int n) {
    InitializeMinimumPhaseAnalysis(n, &minimum_phase);
    InitializeInverseRealFFT(n, &inverse);
    InitializeForwardRealFFT(n, &forward);
  }
  ~Work() {
    DestroyMinimumPhaseAnalysis(&minimum_phase);
    DestroyInverseRealFFT(&inverse);
    DestroyForwardRealFFT(&forward);
  }
  Work(const Work &) = delete;
  Work &operator=(const Work &) = delete;
};

namespace {

using Work = ReferenceSynthesizer::Work;

// Envelope and aperiodic power ratio at a fraction u between two frames' rows
// (or on the first row alone): envelopes are interpolated in absolute value,
// aperiodicities are clamped, interpolated, then squared.
void InterpolateFrames(const double *envelope_lo, const double *envelope_hi,
                       const double *aperiodicity_lo, const double *aperiodicity_hi, bool single,
                       double u, int n, std::vector<double> *envelope, std::vector<double> *ratio) {
  for (int b = 0; b <= n / 2; ++b) {
    const double g_lo = GetSafeAperiodicity(aperiodicity_lo[b]);
    if (single) {
      (*envelope)[b] = std::fabs(envelope_lo[b]);
      (*ratio)[b] = g_lo * g_lo;
    } else {
      const double g_hi = GetSafeAperiodicity(aperiodicity_hi[b]);
      (*envelope)[b] = (1.0 - u) * std::fabs(envelope_lo[b]) + u * std::fabs(envelope_hi[b]);
      const double g = (1.0 - u) * g_lo + u * g_hi;
      (*ratio)[b] = g * g;
    }
  }
}

// Minimum-phase response of the periodic power (1 - r) e, with time 0 moved
// to the middle of the result. When `delayed`, bin b is first multiplied by
// exp(-i b c), c = delay_coefficient, which delays the response by c n / 2 pi
// samples.
std::vector<double> PeriodicResponse(const std::vector<double> &envelope,
                                     const std::vector<double> &ratio, bool delayed,
                                     double delay_coefficient, int n, Work *work) {
  for (int b = 0; b <= n / 2; ++b)
    work->minimum_phase.log_spectrum[b] = 0.5 * std::log((1.0 - ratio[b]) * envelope[b] + 1e-12);
  GetMinimumPhaseSpectrum(&work->minimum_phase);
  fft_complex *spectrum = work->inverse.spectrum;
  for (int b = 0; b <= n / 2; ++b) {
    spectrum[b][0] = work->minimum_phase.minimum_phase_spectrum[b][0];
    spectrum[b][1] = work->minimum_phase.minimum_phase_spectrum[b][1];
  }
  if (delayed) {
    for (int b = 0; b <= n / 2; ++b) {
      const double cb = std::cos(b * delay_coefficient);
      const double sb = std::sqrt(1.0 - cb * cb);
      const double re = spectrum[b][0], im = spectrum[b][1];
      spectrum[b][0] = re * cb + im * sb;
      spectrum[b][1] = im * cb - re * sb;
    }
  }
  fft_execute(work->inverse.plan);
  std::vector<double> response(n);
  fftshift(work->inverse.waveform, n, response.data());
  return response;
}

// A zero-mean Gaussian burst of noise_length samples (at most n), filtered by
// the minimum-phase response of the aperiodic power e r + floor (of the whole
// envelope on unvoiced pulses), time 0 in the middle.
std::vector<double> AperiodicResponse(int noise_length, const std::vector<double> &envelope,
                                      const std::vector<double> &ratio, bool voiced, double floor,
                                      int n, Work *work) {
  const int burst = std::min(noise_length, n);
  double *noise = work->forward.waveform;
  for (int j = 0; j < burst; ++j) noise[j] = randn();
  double sum = 0.0;
  for (int j = 0; j < burst; ++j) sum += noise[j];
  if (burst > 0) {
    const double mean = sum / burst;
    for (int j = 0; j < burst; ++j) noise[j] -= mean;
  }
  for (int j = std::max(burst, 0); j < n; ++j) noise[j] = 0.0;
  fft_execute(work->forward.plan);

  for (int b = 0; b <= n / 2; ++b)
    work->minimum_phase.log_spectrum[b] =
        voiced ? 0.5 * std::log(envelope[b] * ratio[b] + floor) : 0.5 * std::log(envelope[b]);
  GetMinimumPhaseSpectrum(&work->minimum_phase);
  for (int b = 0; b <= n / 2; ++b) {
    const double xr = work->minimum_phase.minimum_phase_spectrum[b][0];
    const double xi = work->minimum_phase.minimum_phase_spectrum[b][1];
    const double nr = work->forward.spectrum[b][0], ni = work->forward.spectrum[b][1];
    work->inverse.spectrum[b][0] = xr * nr - xi * ni;
    work->inverse.spectrum[b][1] = xr * ni + xi * nr;
  }
  fft_execute(work->inverse.plan);
  std::vector<double> response(n);
  fftshift(work->inverse.waveform, n, response.data());
  return response;
}

}  // namespace

ReferenceTimeBase MakeReferenceTimeBase(const double *f0, int f0_length, int fft_size,
                                        double frame_period, int fs, int y_length) {
  const double period = frame_period / 1000.0;
  const double lowest_f0 = static_cast<double>(fs / fft_size) + 1.0;

  // Knots: one per frame (F0 below the lowest counts as unvoiced), plus one
  // after the last frame continuing the last two in a straight line.
  std::vector<double> knot_time(f0_length + 1), knot_f0(f0_length + 1), knot_voicing(f0_length + 1);
  for (int k = 0; k < f0_length; ++k) {
    knot_time[k] = k * period;
    knot_f0[k] = f0[k] < lowest_f0 ? 0.0 : f0[k];
    knot_voicing[k] = knot_f0[k] == 0.0 ? 0.0 : 1.0;
  }
  knot_time[f0_length] = f0_length * period;
  knot_f0[f0_length] = 2.0 * knot_f0[f0_length - 1] - knot_f0[f0_length - 2];
  knot_voicing[f0_length] = 2.0 * knot_voicing[f0_length - 1] - knot_voicing[f0_length - 2];

  // Per sample: F0 and voicing interpolated, voicing thresholded at 0.5,
  // unvoiced samples driven at 500 Hz.
  ReferenceTimeBase base;
  std::vector<double> time(y_length), sample_f0(y_length);
  base.voicing.resize(y_length);
  for (int i = 0; i < y_length; ++i) time[i] = i / static_cast<double>(fs);
  interp1(knot_time.data(), knot_f0.data(), f0_length + 1, time.data(), y_length, sample_f0.data());
  interp1(knot_time.data(), knot_voicing.data(), f0_length + 1, time.data(), y_length,
          base.voicing.data());
  for (int i = 0; i < y_length; ++i) {
    base.voicing[i] = base.voicing[i] > 0.5 ? 1.0 : 0.0;
    if (base.voicing[i] == 0.0) sample_f0[i] = 500.0;
  }

  // Pulses where the wrapped excitation phase falls back, with the fraction
  // of a sample at which the phase line crosses 2 pi.
  std::vector<double> phase(y_length), wrapped(y_length);
  if (y_length > 0) phase[0] = sample_f0[0] * kTwoPi / fs;
  for (int i = 1; i < y_length; ++i) phase[i] = sample_f0[i] * kTwoPi / fs + phase[i - 1];
  for (int i = 0; i < y_length; ++i) wrapped[i] = std::fmod(phase[i], kTwoPi);
  for (int i = 0; i + 1 < y_length; ++i) {
    if (std::fabs(wrapped[i + 1] - wrapped[i]) > kPi) {
      const double a = wrapped[i] - kTwoPi;
      base.pulses.push_back(i);
      base.delays.push_back((-a / (wrapped[i + 1] - a)) / fs);
    }
  }
  return base;
}

void ReferenceSynthesis(const double *f0, int f0_length, const double *const *spectrogram,
                        const double *const *aperiodicity, int fft_size, double frame_period,
                        int fs, int y_length, double *y, SynthesisCoverage *coverage) {
  SynthesisCoverage local;
  SynthesisCoverage &seen = coverage != nullptr ? *coverage : local;
  const int n = fft_size;
  randn_reseed();
  for (int i = 0; i < y_length; ++i) y[i] = 0.0;
  Work work(n);
  const double period = frame_period / 1000.0;
  const ReferenceTimeBase base =
      MakeReferenceTimeBase(f0, f0_length, fft_size, frame_period, fs, y_length);
  const std::vector<int> &pulse = base.pulses;
  const std::vector<double> &delay = base.delays;
  const std::vector<double> &voicing = base.voicing;

  const int pulses = static_cast<int>(pulse.size());
  const std::vector<double> dc_remover = DCRemover(n);
  std::vector<double> envelope(n / 2 + 1), ratio(n / 2 + 1), periodic(n);
  for (int i = 0; i < pulses; ++i) {
    const int p = pulse[i];
    const int noise_length = pulse[std::min(pulses - 1, i + 1)] - p;
    const double pulse_voicing = voicing[p];
    ++seen.pulses;
    if (voicing[p] != voicing[p + 1]) ++seen.voicing_edge_pulses;
    if (noise_length > n) ++seen.limited_bursts;

    // Frames around the pulse time; from the last frame on, the last alone.
    const double x = (p / static_cast<double>(fs)) / period;
    const int lo = std::min(f0_length - 1, static_cast<int>(std::floor(x)));
    const int hi = std::min(f0_length - 1, static_cast<int>(std::ceil(x)));
    InterpolateFrames(spectrogram[lo], spectrogram[hi], aperiodicity[lo], aperiodicity[hi],
                      lo == hi, x - lo, n, &envelope, &ratio);

    if (pulse_voicing <= 0.5 || ratio[0] > 0.999) {
      if (pulse_voicing > 0.5) ++seen.noise_only_voiced_pulses;
      std::fill(periodic.begin(), periodic.end(), 0.0);
    } else {
      // Delayed by the pulse's fraction of a sample; then the sum of the
      // second half is taken out with the DC remover, and the first half
      // replaced by its share.
      periodic = PeriodicResponse(envelope, ratio, true, fs * (delay[i] * kTwoPi) / n, n, &work);
      double sum = 0.0;
      for (int j = n / 2; j < n; ++j) sum += periodic[j];
      for (int j = 0; j < n; ++j)
        periodic[j] = j < n / 2 ? -sum * dc_remover[j] : periodic[j] - sum * dc_remover[j];
    }
    const std::vector<double> aperiodic =
        AperiodicResponse(noise_length, envelope, ratio, pulse_voicing != 0.0, 0.0, n, &work);

    // Time 0 of the responses (index n/2) lands on sample p + 1.
    const int start = p - n / 2 + 1;
    const double scale = std::sqrt(static_cast<double>(noise_length));
    for (int j = std::max(0, -start); j < std::min(n, y_length - start); ++j)
      y[start + j] += (periodic[j] * scale + aperiodic[j]) / n;
  }
}

// ----------------------------------------------------------------- real time

ReferenceSynthesizer::ReferenceSynthesizer(int fs, double frame_period_ms, int fft_size,
                                           int buffer_size, int number_of_slots)
    : fs_(fs),
      frame_period_(frame_period_ms / 1000.0),
      fft_size_(fft_size),
      buffer_size_(buffer_size),
      number_of_slots_(number_of_slots),
      blocks_(number_of_slots),
      output_(2 * buffer_size + fft_size, 0.0),
      dc_remover_(DCRemover(fft_size / 2)),
      segment_(fft_size, 0.0),
      work_(new Work(fft_size)) {}

ReferenceSynthesizer::~ReferenceSynthesizer() { delete work_; }

int ReferenceSynthesizer::FirstSample(int frame) const {
  return std::max(0, static_cast<int>(std::ceil(fs_ * ((frame - 1) * frame_period_))));
}

void ReferenceSynthesizer::Refresh() {
  Release(0, number_of_slots_);
  previous_phase_ = previous_f0_ = 0.0;
  last_frame_ = -1;
  last_pulse_ = 0;
  pulse_block_ = pulse_in_block_ = 0;
  oldest_block_ = blocks_added_ = synthesized_ = has_previous_ = 0;
  std::fill(output_.begin(), output_.end(), 0.0);
}

void ReferenceSynthesizer::Release(int from, int to) {
  for (int k = from; k < to; ++k) {
    BlockAt(k).voicing.clear();
    BlockAt(k).pulses.clear();
  }
}

// Releases the blocks before the held block that contains the time's frame.
void ReferenceSynthesizer::Seek(double time) {
  const int frame = static_cast<int>(time / frame_period_);
  int target = oldest_block_;
  for (int j = 0; j < blocks_added_ - oldest_block_; ++j) {
    const Block &block = BlockAt(oldest_block_ + j);
    if (block.first_frame <= frame && frame < block.first_frame + block.frame_count) {
      target = oldest_block_ + j;
      break;
    }
  }
  Release(oldest_block_, target);
  oldest_block_ = target;
}

int ReferenceSynthesizer::AddParameters(const double *f0, int f0_length,
                                        const double *const *spectrogram,
                                        const double *const *aperiodicity) {
  if (blocks_added_ - oldest_block_ == number_of_slots_) {
    ++coverage_.refusals;
    return 0;
  }
  Block &block = BlockAt(blocks_added_);
  block.frame_count = f0_length;
  block.first_frame = last_frame_ + 1;
  last_frame_ += f0_length;
  block.spectrogram = spectrogram;
  block.aperiodicity = aperiodicity;
  block.voicing.clear();
  block.pulses.clear();
  // A first block of a single frame has no samples: it only provides the
  // knot that the next block starts from.
  if (last_frame_ > 0) BuildTimeBase(f0, f0_length, &block);
  previous_f0_ = f0[f0_length - 1];
  ++blocks_added_;
  has_previous_ = 1;
  return 1;
}

// Voicing and pulses of the block's samples, continuing the previous block's
// F0 knot and excitation phase.
void ReferenceSynthesizer::BuildTimeBase(const double *f0, int f0_length, Block *block) {
  const int first =
      std::max(0, static_cast<int>(std::ceil(fs_ * ((last_frame_ - f0_length) * frame_period_))));
  const int count = static_cast<int>(std::ceil(fs_ * (last_frame_ * frame_period_))) - first;
  const int h = has_previous_;

  // Knots: the previous block's last frame (when there is one), then the
  // block's frames; only an F0 of exactly 0 is unvoiced.
  const int knots = f0_length + h;
  const int base = std::max(0, last_frame_ - f0_length);
  std::vector<double> knot_time(knots), knot_f0(knots), knot_voicing(knots);
  knot_time[0] = base * frame_period_;
  knot_f0[0] = previous_f0_;
  knot_voicing[0] = previous_f0_ == 0.0 ? 0.0 : 1.0;
  for (int k = 0; k < f0_length; ++k) {
    knot_time[h + k] = (base + h + k) * frame_period_;
    knot_f0[h + k] = f0[k];
    knot_voicing[h + k] = f0[k] == 0.0 ? 0.0 : 1.0;
  }

  std::vector<double> time(count), sample_f0(count);
  block->voicing.assign(count, 0.0);
  for (int i = 0; i < count; ++i) time[i] = (first + i) / static_cast<double>(fs_);
  interp1(knot_time.data(), knot_f0.data(), knots, time.data(), count, sample_f0.data());
  interp1(knot_time.data(), knot_voicing.data(), knots, time.data(), count, block->voicing.data());
  for (int i = 0; i < count; ++i) {
    block->voicing[i] = block->voicing[i] > 0.5 ? 1.0 : 0.0;
    if (block->voicing[i] == 0.0) sample_f0[i] = 500.0;
  }

  // Phase from the previous block's last sample (entry 0 when h = 1), so the
  // pair across the block boundary is tested here.
  std::vector<double> phase(count + h), wrapped(count + h);
  if (count + h > 0) {
    phase[0] = h == 1 ? previous_phase_ : sample_f0[0] * kTwoPi / fs_;
    for (int m = 1; m < count + h; ++m) phase[m] = sample_f0[m - h] * kTwoPi / fs_ + phase[m - 1];
    previous_phase_ = phase[count + h - 1];
    for (int m = 0; m < count + h; ++m) wrapped[m] = std::fmod(phase[m], kTwoPi);
  }
  for (int m = 0; m + 1 < count + h; ++m) {
    if (std::fabs(wrapped[m + 1] - wrapped[m]) > kPi) {
      const double pulse_time = time[m] - h / static_cast<double>(fs_);
      block->pulses.push_back(matlab_round(fs_ * pulse_time));
      if (h == 1 && m == 0) ++coverage_.boundary_pulses;
    }
  }
  if (!block->pulses.empty()) last_pulse_ = block->pulses.back();
}

int ReferenceSynthesizer::IsLocked() const {
  return blocks_added_ - oldest_block_ == number_of_slots_ &&
                 buffer_size_ + synthesized_ >= last_pulse_
             ? 1
             : 0;
}

// Sample of the pulse after the cursor, in this block or the next held block
// with pulses; 0 when there is none. `advance` moves the cursor there.
int ReferenceSynthesizer::NextPulse(bool advance) {
  const Block &current = BlockAt(pulse_block_);
  if (pulse_in_block_ < static_cast<int>(current.pulses.size()) - 1) {
    const int next = current.pulses[pulse_in_block_ + 1];
    if (advance) ++pulse_in_block_;
    return next;
  }
  for (int k = pulse_block_ + 1; k <= blocks_added_ - 1; ++k) {
    if (!BlockAt(k).pulses.empty()) {
      const int next = BlockAt(k).pulses[0];
      if (advance) {
        pulse_block_ = k;
        pulse_in_block_ = 0;
      }
      return next;
    }
  }
  return 0;
}

// The row of `frame` in the oldest block and the row after it, which is the
// next block's first row when `frame` is the block's last.
void ReferenceSynthesizer::Rows(int frame, bool aperiodicity, const double **first,
                                const double **second) {
  const Block &block = BlockAt(oldest_block_);
  const double *const *rows = aperiodicity ? block.aperiodicity : block.spectrogram;
  const int position = frame - block.first_frame;
  *first = rows[position];
  if (position + 1 < block.frame_count) {
    *second = rows[position + 1];
  } else {
    const Block &next = BlockAt(oldest_block_ + 1);
    *second = (aperiodicity ? next.aperiodicity : next.spectrogram)[0];
  }
}

void ReferenceSynthesizer::Segment(int noise_length, int pulse) {
  const int n = fft_size_;
  const double t = pulse / static_cast<double>(fs_);
  Seek(t);
  const double x = t / frame_period_;
  const int lo = static_cast<int>(x);
  const int hi = static_cast<int>(std::ceil(x));
  const double *envelope_lo, *envelope_hi, *aperiodicity_lo, *aperiodicity_hi;
  Rows(lo, false, &envelope_lo, &envelope_hi);
  Rows(lo, true, &aperiodicity_lo, &aperiodicity_hi);
  const Block &oldest = BlockAt(oldest_block_);
  if (lo != hi && lo == oldest.first_frame + oldest.frame_count - 1)
    ++coverage_.rows_from_next_block;
  std::vector<double> envelope(n / 2 + 1), ratio(n / 2 + 1);
  InterpolateFrames(envelope_lo, envelope_hi, aperiodicity_lo, aperiodicity_hi, lo == hi, x - lo, n,
                    &envelope, &ratio);

  // The voicing of the sample after the pulse, in the cursor's block.
  const Block &current = BlockAt(pulse_block_);
  const double voicing = current.voicing.at(pulse - FirstSample(current.first_frame) + 1);

  std::vector<double> periodic(n, 0.0);
  if (voicing > 0.5 && ratio[0] <= 0.999) {
    // No sub-sample delay; the sum of the second half is taken out with the
    // half-length DC remover and the first half is silenced.
    periodic = PeriodicResponse(envelope, ratio, false, 0.0, n, work_);
    double sum = 0.0;
    for (int j = n / 2; j < n; ++j) sum += periodic[j];
    for (int j = 0; j < n / 2; ++j) periodic[j] = 0.0;
    for (int k = 0; k < n / 2; ++k) periodic[n / 2 + k] -= sum * dc_remover_[k];
  }
  if (noise_length > n) ++coverage_.limited_bursts;
  const std::vector<double> aperiodic =
      AperiodicResponse(noise_length, envelope, ratio, voicing != 0.0, 1e-12, n, work_);
  const double scale = std::sqrt(static_cast<double>(noise_length));
  for (int j = 0; j < n; ++j) segment_[j] = (periodic[j] * scale + aperiodic[j]) / n;
}

int ReferenceSynthesizer::Synthesis2() {
  // A buffer needs a known pulse beyond its end; blocks without pulses are
  // passed by the cursor.
  if (buffer_size_ + synthesized_ >= last_pulse_) return 0;
  while (BlockAt(pulse_block_).pulses.empty() && pulse_block_ != blocks_added_) {
    ++pulse_block_;
    ++coverage_.skipped_blocks;
  }

  for (int j = 0; j < buffer_size_ + fft_size_; ++j) output_[j] = output_[j + buffer_size_];
  int pulse = BlockAt(pulse_block_).pulses.at(pulse_in_block_);
  while (pulse < buffer_size_ + synthesized_) {
    const int next = NextPulse(false);
    Segment(next - pulse, pulse);
    ++coverage_.pulses;
    const int start = pulse - synthesized_ - fft_size_ / 2 + 1;
    if (start < 0) ++coverage_.cut_segments;
    for (int k = std::max(0, -start); k < fft_size_; ++k) output_[start + k] += segment_[k];
    NextPulse(true);
    pulse = next;
  }
  synthesized_ += buffer_size_;
  Seek(synthesized_ / static_cast<double>(fs_));
  return 1;
}

}  // namespace kalvo_test
