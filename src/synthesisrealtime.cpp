// Real-time synthesis. AddParameters turns each block's F0 into a per-sample
// voicing track and a list of whole-sample pulses, carrying the phase and the
// F0 across block boundaries; Synthesis2 walks those pulses and overlap-adds
// one segment per pulse (a minimum-phase periodic response plus filtered
// noise, built as in offline synthesis) into a ring of output samples.
#include "synthesisrealtime.h"

#include <climits>
#include <cmath>
#include <vector>

#include "common.h"
#include "internal/dc_remover.h"
#include "internal/power_floor.h"
#include "matlabfunctions.h"
#include "synthesis.h"

namespace {

const double kPi = 3.141592653589793;
const double kTwoPi = 6.283185307179586;

// Layout of the segment allocation: the segment itself, then the per-pulse
// scratch, each fft_size doubles.
enum SegmentPart {
  kSegment = 0,
  kEnvelope = 1,
  kAperiodicRatio = 2,
  kPeriodicResponse = 3,
  kAperiodicResponse = 4,
  kSegmentParts = 5
};

double *SegmentArray(const KalvoSynthesizer *synth, SegmentPart part) {
  return synth->segment + static_cast<long>(part) * synth->fft_size;
}

int SlotOf(const KalvoSynthesizer *synth, int block) { return block % synth->number_of_slots; }

// First output sample of the block whose first frame is `frame`: the first
// sample at or after the time of the frame before it.
int BlockFirstSample(const KalvoSynthesizer *synth, int frame) {
  return MyMaxInt(0, static_cast<int>(std::ceil(synth->fs * ((frame - 1) * synth->frame_period))));
}

// True when a block of `frames` frames would carry the stream past the range
// of the int sample counters: its end sample plus one buffer must stay below
// 2^31. Evaluated in double and 64-bit arithmetic, so it cannot overflow.
bool BlockPassesCounterRange(const KalvoSynthesizer *synth, int frames) {
  const long long last_frame = static_cast<long long>(synth->last_frame) + frames;
  if (last_frame > INT_MAX - 1) return true;
  const double end_sample =
      std::ceil(synth->fs * (static_cast<double>(last_frame) * synth->frame_period));
  return !(end_sample + synth->buffer_size <= static_cast<double>(INT_MAX));
}

bool RingIsFull(const KalvoSynthesizer *synth) {
  return synth->blocks_added - synth->oldest_block == synth->number_of_slots;
}

using kalvo_internal::GetDCRemover;

// Releases the per-slot arrays of blocks from .. to - 1.
void ClearRingBuffer(int from, int to, KalvoSynthesizer *synth) {
  for (int k = from; k < to; ++k) {
    const int slot = SlotOf(synth, k);
    synth->block_pulse_count[slot] = 0;
    delete[] synth->block_pulse_times[slot];
    delete[] synth->block_voicing[slot];
    delete[] synth->block_pulse_samples[slot];
    synth->block_pulse_times[slot] = nullptr;
    synth->block_voicing[slot] = nullptr;
    synth->block_pulse_samples[slot] = nullptr;
  }
}

// Makes the held block that contains the frame of `time` the oldest one and
// releases the blocks before it. Nothing changes when no held block contains
// that frame.
void SeekSynthesizer(double time, KalvoSynthesizer *synth) {
  const int frame = static_cast<int>(time / synth->frame_period);
  int target = synth->oldest_block;
  for (int j = 0; j < synth->blocks_added - synth->oldest_block; ++j) {
    const int slot = SlotOf(synth, synth->oldest_block + j);
    if (synth->block_first_frame[slot] <= frame &&
        frame < synth->block_first_frame[slot] + synth->block_frame_count[slot]) {
      target = synth->oldest_block + j;
      break;
    }
  }
  ClearRingBuffer(synth->oldest_block, target, synth);
  synth->oldest_block = target;
}

// Knots of the newest block: the previous block's last frame (when there is
// one) followed by the block's own frames. Only an F0 of exactly 0 is
// unvoiced.
void GetTemporalParametersForTimeBase(const double *f0, int f0_length,
                                      const KalvoSynthesizer *synth, double *coarse_time_axis,
                                      double *coarse_f0, double *coarse_vuv) {
  const int h = synth->has_previous_block;
  const int base = MyMaxInt(0, synth->last_frame - f0_length);
  coarse_time_axis[0] = base * synth->frame_period;
  coarse_f0[0] = synth->previous_f0;
  coarse_vuv[0] = synth->previous_f0 == 0.0 ? 0.0 : 1.0;
  for (int k = 0; k < f0_length; ++k) {
    coarse_time_axis[h + k] = (base + h + k) * synth->frame_period;
    coarse_f0[h + k] = f0[k];
    coarse_vuv[h + k] = f0[k] == 0.0 ? 0.0 : 1.0;
  }
}

// Accumulates the phase over the block's samples (preceded by the previous
// block's last sample when h = 1) and lists a pulse at the earlier sample of
// every pair across which the wrapped phase falls back.
void GetPulseLocationsForTimeBase(const double *interpolated_f0, const double *time_axis,
                                  int number_of_samples, KalvoSynthesizer *synth) {
  const int h = synth->has_previous_block;
  const int slot = SlotOf(synth, synth->blocks_added);
  const int length = number_of_samples + h;
  synth->block_pulse_count[slot] = 0;
  if (length < 1) return;

  std::vector<double> total_phase(length), wrap_phase(length);
  total_phase[0] = h == 1 ? synth->previous_phase : interpolated_f0[0] * kTwoPi / synth->fs;
  for (int m = 1; m < length; ++m)
    total_phase[m] = interpolated_f0[m - h] * kTwoPi / synth->fs + total_phase[m - 1];
  synth->previous_phase = total_phase[length - 1];
  for (int m = 0; m < length; ++m) wrap_phase[m] = std::fmod(total_phase[m], kTwoPi);

  int count = 0;
  for (int m = 0; m < length - 1; ++m) {
    if (std::fabs(wrap_phase[m + 1] - wrap_phase[m]) > kPi) {
      const double time = time_axis[m] - static_cast<double>(h) / synth->fs;
      synth->block_pulse_times[slot][count] = time;
      synth->block_pulse_samples[slot][count] = matlab_round(synth->fs * time);
      ++count;
    }
  }
  synth->block_pulse_count[slot] = count;
  if (count > 0) synth->last_pulse_sample = synth->block_pulse_samples[slot][count - 1];
}

// Voicing track and pulse list of the newest block, whose samples are
// first_sample .. first_sample + number_of_samples - 1.
void GetTimeBase(const double *f0, int f0_length, int first_sample, int number_of_samples,
                 KalvoSynthesizer *synth) {
  const int knots = f0_length + synth->has_previous_block;
  std::vector<double> coarse_time_axis(knots), coarse_f0(knots), coarse_vuv(knots);
  GetTemporalParametersForTimeBase(f0, f0_length, synth, coarse_time_axis.data(), coarse_f0.data(),
                                   coarse_vuv.data());

  const int n = number_of_samples;
  std::vector<double> time_axis(n), interpolated_f0(n);
  for (int i = 0; i < n; ++i) time_axis[i] = (first_sample + i) / static_cast<double>(synth->fs);

  double *voicing = synth->block_voicing[SlotOf(synth, synth->blocks_added)];
  interp1(coarse_time_axis.data(), coarse_f0.data(), knots, time_axis.data(), n,
          interpolated_f0.data());
  interp1(coarse_time_axis.data(), coarse_vuv.data(), knots, time_axis.data(), n, voicing);
  for (int i = 0; i < n; ++i) {
    voicing[i] = voicing[i] > 0.5 ? 1.0 : 0.0;
    if (voicing[i] == 0.0) interpolated_f0[i] = 500.0;
  }
  GetPulseLocationsForTimeBase(interpolated_f0.data(), time_axis.data(), n, synth);
}

// Moves the cursor past blocks without pulses. Returns 0 when the latest
// known pulse does not lie beyond the end of the buffer to be made.
int CheckSynthesizer(KalvoSynthesizer *synth) {
  if (synth->buffer_size + synth->synthesized_samples >= synth->last_pulse_sample) return 0;
  while (synth->pulse_block != synth->blocks_added &&
         synth->block_pulse_count[SlotOf(synth, synth->pulse_block)] == 0)
    ++synth->pulse_block;
  return 1;
}

// The first block after the cursor's block that holds a pulse, or -1.
int NextBlockWithPulses(const KalvoSynthesizer *synth) {
  for (int block = synth->pulse_block + 1; block < synth->blocks_added; ++block)
    if (synth->block_pulse_count[SlotOf(synth, block)] > 0) return block;
  return -1;
}

int GetNextPulseLocationIndex(const KalvoSynthesizer *synth) {
  const int slot = SlotOf(synth, synth->pulse_block);
  if (synth->pulse_in_block < synth->block_pulse_count[slot] - 1)
    return synth->block_pulse_samples[slot][synth->pulse_in_block + 1];
  const int block = NextBlockWithPulses(synth);
  return block < 0 ? 0 : synth->block_pulse_samples[SlotOf(synth, block)][0];
}

void UpdateSynthesizer(KalvoSynthesizer *synth) {
  const int slot = SlotOf(synth, synth->pulse_block);
  if (synth->pulse_in_block < synth->block_pulse_count[slot] - 1) {
    ++synth->pulse_in_block;
    return;
  }
  const int block = NextBlockWithPulses(synth);
  if (block < 0) return;
  synth->pulse_block = block;
  synth->pulse_in_block = 0;
}

// Rows of `frame` and of the frame after it, from the held blocks (which = 0:
// spectrogram, 1: aperiodicity). The frame is looked for from the oldest
// held block on; a frame outside the held blocks is clamped to them, and when
// the frame is the newest one held its own row is also returned as the
// second row, so that no block that is not held is ever read.
void SearchPointer(int frame, const KalvoSynthesizer *synth, int which, double **first_row,
                   double **second_row) {
  double ***rows = which == 0 ? synth->block_spectrogram : synth->block_aperiodicity;
  int block = synth->oldest_block;
  int slot = SlotOf(synth, block);
  if (frame < synth->block_first_frame[slot]) frame = synth->block_first_frame[slot];
  if (frame > synth->last_frame) frame = synth->last_frame;
  while (frame >= synth->block_first_frame[slot] + synth->block_frame_count[slot] &&
         block + 1 < synth->blocks_added) {
    ++block;
    slot = SlotOf(synth, block);
  }
  const int position = frame - synth->block_first_frame[slot];
  *first_row = rows[slot][position];
  if (position + 1 < synth->block_frame_count[slot])
    *second_row = rows[slot][position + 1];
  else if (block + 1 < synth->blocks_added)
    *second_row = rows[SlotOf(synth, block + 1)][0];
  else
    *second_row = *first_row;
}

void GetSpectralEnvelope(double current_time, const KalvoSynthesizer *synth,
                         double *spectral_envelope) {
  const double current_position = current_time / synth->frame_period;
  const int current_frame_floor = static_cast<int>(current_position);
  const int current_frame_ceil = static_cast<int>(std::ceil(current_position));
  const double interpolation = current_position - current_frame_floor;
  double *first_row, *second_row;
  SearchPointer(current_frame_floor, synth, 0, &first_row, &second_row);
  const int bins = synth->fft_size / 2;
  if (current_frame_floor == current_frame_ceil) {
    for (int i = 0; i <= bins; ++i) spectral_envelope[i] = std::fabs(first_row[i]);
  } else {
    for (int i = 0; i <= bins; ++i)
      spectral_envelope[i] = (1.0 - interpolation) * std::fabs(first_row[i]) +
                             interpolation * std::fabs(second_row[i]);
  }
}

void GetAperiodicRatio(double current_time, const KalvoSynthesizer *synth,
                       double *aperiodic_spectrum) {
  const double current_position = current_time / synth->frame_period;
  const int current_frame_floor = static_cast<int>(current_position);
  const int current_frame_ceil = static_cast<int>(std::ceil(current_position));
  const double interpolation = current_position - current_frame_floor;
  double *first_row, *second_row;
  SearchPointer(current_frame_floor, synth, 1, &first_row, &second_row);
  const int bins = synth->fft_size / 2;
  if (current_frame_floor == current_frame_ceil) {
    for (int i = 0; i <= bins; ++i) {
      const double a = GetSafeAperiodicity(first_row[i]);
      aperiodic_spectrum[i] = a * a;
    }
  } else {
    for (int i = 0; i <= bins; ++i) {
      const double a = (1.0 - interpolation) * GetSafeAperiodicity(first_row[i]) +
                       interpolation * GetSafeAperiodicity(second_row[i]);
      aperiodic_spectrum[i] = a * a;
    }
  }
}

// Voicing of the sample after the pulse, from the cursor's block.
double GetCurrentVUV(int current_location, const KalvoSynthesizer *synth) {
  const int slot = SlotOf(synth, synth->pulse_block);
  const int first_sample = BlockFirstSample(synth, synth->block_first_frame[slot]);
  return synth->block_voicing[slot][current_location - first_sample + 1];
}

// Removes the DC of the response's second half (time 0 onward) with the
// half-length window and clears its first half, so that the response is
// causal and sums to zero.
void RemoveDCComponent(const double *periodic_response, int fft_size, const double *dc_remover,
                       double *new_periodic_response) {
  double dc_component = 0.0;
  for (int i = fft_size / 2; i < fft_size; ++i) dc_component += periodic_response[i];
  for (int i = 0; i < fft_size / 2; ++i) new_periodic_response[i] = 0.0;
  for (int i = 0; i < fft_size / 2; ++i)
    new_periodic_response[fft_size / 2 + i] =
        periodic_response[fft_size / 2 + i] - dc_component * dc_remover[i];
}

void GetPeriodicResponse(int fft_size, const double *spectrum, const double *aperiodic_ratio,
                         double current_vuv, const InverseRealFFT *inverse_real_fft,
                         const MinimumPhaseAnalysis *minimum_phase, const double *dc_remover,
                         double *periodic_response) {
  if (current_vuv <= 0.5 || aperiodic_ratio[0] > 0.999) {
    for (int i = 0; i < fft_size; ++i) periodic_response[i] = 0.0;
    return;
  }
  for (int i = 0; i <= fft_size / 2; ++i)
    minimum_phase->log_spectrum[i] =
        0.5 *
        std::log(kalvo_internal::BoundedPower((1.0 - aperiodic_ratio[i]) * spectrum[i] + 1e-12));
  GetMinimumPhaseSpectrum(minimum_phase);
  for (int i = 0; i <= fft_size / 2; ++i) {
    inverse_real_fft->spectrum[i][0] = minimum_phase->minimum_phase_spectrum[i][0];
    inverse_real_fft->spectrum[i][1] = minimum_phase->minimum_phase_spectrum[i][1];
  }
  fft_execute(inverse_real_fft->plan);
  fftshift(inverse_real_fft->waveform, fft_size, periodic_response);
  RemoveDCComponent(periodic_response, fft_size, dc_remover, periodic_response);
}

// Spectrum of a zero-mean Gaussian burst of noise_size samples (at most
// fft_size), zero-padded to fft_size, in the forward record's spectrum.
void GetNoiseSpectrum(int noise_size, int fft_size, const ForwardRealFFT *forward_real_fft) {
  noise_size = MyMaxInt(0, MyMinInt(noise_size, fft_size));
  double *waveform = forward_real_fft->waveform;
  double average = 0.0;
  for (int i = 0; i < noise_size; ++i) {
    waveform[i] = randn();
    average += waveform[i];
  }
  if (noise_size > 0) average /= noise_size;
  for (int i = 0; i < noise_size; ++i) waveform[i] -= average;
  for (int i = noise_size; i < fft_size; ++i) waveform[i] = 0.0;
  fft_execute(forward_real_fft->plan);
}

void GetAperiodicResponse(int noise_size, int fft_size, const double *spectrum,
                          const double *aperiodic_ratio, double current_vuv,
                          const ForwardRealFFT *forward_real_fft,
                          const InverseRealFFT *inverse_real_fft,
                          const MinimumPhaseAnalysis *minimum_phase, double *aperiodic_response) {
  GetNoiseSpectrum(noise_size, fft_size, forward_real_fft);
  if (current_vuv != 0.0) {
    for (int i = 0; i <= fft_size / 2; ++i)
      minimum_phase->log_spectrum[i] =
          0.5 * std::log(kalvo_internal::BoundedPower(spectrum[i] * aperiodic_ratio[i] + 1e-12));
  } else {
    for (int i = 0; i <= fft_size / 2; ++i)
      minimum_phase->log_spectrum[i] = 0.5 * std::log(kalvo_internal::BoundedPower(spectrum[i]));
  }
  GetMinimumPhaseSpectrum(minimum_phase);
  const fft_complex *filter = minimum_phase->minimum_phase_spectrum;
  const fft_complex *noise = forward_real_fft->spectrum;
  for (int i = 0; i <= fft_size / 2; ++i) {
    inverse_real_fft->spectrum[i][0] = filter[i][0] * noise[i][0] - filter[i][1] * noise[i][1];
    inverse_real_fft->spectrum[i][1] = filter[i][0] * noise[i][1] + filter[i][1] * noise[i][0];
  }
  fft_execute(inverse_real_fft->plan);
  fftshift(inverse_real_fft->waveform, fft_size, aperiodic_response);
}

// Segment of the pulse at sample current_location whose noise burst lasts
// noise_size samples.
void GetOneFrameSegment(int noise_size, int current_location, KalvoSynthesizer *synth) {
  const double current_time = static_cast<double>(current_location) / synth->fs;
  SeekSynthesizer(current_time, synth);

  const int fft_size = synth->fft_size;
  double *spectral_envelope = SegmentArray(synth, kEnvelope);
  double *aperiodic_ratio = SegmentArray(synth, kAperiodicRatio);
  double *periodic_response = SegmentArray(synth, kPeriodicResponse);
  double *aperiodic_response = SegmentArray(synth, kAperiodicResponse);
  GetSpectralEnvelope(current_time, synth, spectral_envelope);
  GetAperiodicRatio(current_time, synth, aperiodic_ratio);

  const double current_vuv = GetCurrentVUV(current_location, synth);
  GetPeriodicResponse(fft_size, spectral_envelope, aperiodic_ratio, current_vuv,
                      synth->inverse_fft_work, synth->minimum_phase_work, synth->dc_remover,
                      periodic_response);
  GetAperiodicResponse(noise_size, fft_size, spectral_envelope, aperiodic_ratio, current_vuv,
                       synth->forward_fft_work, synth->inverse_fft_work, synth->minimum_phase_work,
                       aperiodic_response);

  const double sqrt_noise_size = std::sqrt(static_cast<double>(noise_size));
  for (int i = 0; i < fft_size; ++i)
    synth->segment[i] = (periodic_response[i] * sqrt_noise_size + aperiodic_response[i]) / fft_size;
}

}  // namespace

void InitializeSynthesizer(int fs, double frame_period, int fft_size, int buffer_size,
                           int number_of_slots, KalvoSynthesizer *synth) {
  synth->fs = fs;
  synth->frame_period = frame_period / 1000.0;
  synth->buffer_size = buffer_size;
  synth->number_of_slots = number_of_slots;
  synth->fft_size = fft_size;

  synth->block_frame_count = new int[number_of_slots]();
  synth->block_first_frame = new int[number_of_slots]();
  synth->block_spectrogram = new double **[number_of_slots]();
  synth->block_aperiodicity = new double **[number_of_slots]();
  synth->block_voicing = new double *[number_of_slots]();
  synth->block_pulse_times = new double *[number_of_slots]();
  synth->block_pulse_samples = new int *[number_of_slots]();
  synth->block_pulse_count = new int[number_of_slots]();

  synth->output_buffer = new double[fft_size + 2 * buffer_size];
  synth->segment = new double[kSegmentParts * fft_size]();
  synth->dc_remover = new double[fft_size / 2]();
  synth->minimum_phase_work = new MinimumPhaseAnalysis;
  synth->inverse_fft_work = new InverseRealFFT;
  synth->forward_fft_work = new ForwardRealFFT;

  RefreshSynthesizer(synth);

  InitializeMinimumPhaseAnalysis(fft_size, synth->minimum_phase_work);
  InitializeInverseRealFFT(fft_size, synth->inverse_fft_work);
  InitializeForwardRealFFT(fft_size, synth->forward_fft_work);
}

int AddParameters(double *f0, int f0_length, double **spectrogram, double **aperiodicity,
                  KalvoSynthesizer *synth) {
  if (f0_length < 1 || RingIsFull(synth) || BlockPassesCounterRange(synth, f0_length)) return 0;

  const int slot = SlotOf(synth, synth->blocks_added);
  synth->block_frame_count[slot] = f0_length;
  synth->block_first_frame[slot] = synth->last_frame + 1;
  synth->last_frame += f0_length;
  synth->block_spectrogram[slot] = spectrogram;
  synth->block_aperiodicity[slot] = aperiodicity;

  if (synth->last_frame <= 0) {
    // A first block of a single frame covers no sample: it only provides
    // the first knot of the next block.
    synth->previous_f0 = f0[f0_length - 1];
    synth->block_pulse_count[slot] = 0;
  } else {
    const int first_sample = BlockFirstSample(synth, synth->block_first_frame[slot]);
    const int number_of_samples = MyMaxInt(
        0, static_cast<int>(std::ceil(synth->fs * (synth->last_frame * synth->frame_period))) -
               first_sample);
    synth->block_voicing[slot] = new double[number_of_samples];
    synth->block_pulse_times[slot] = new double[number_of_samples];
    synth->block_pulse_samples[slot] = new int[number_of_samples];
    GetTimeBase(f0, f0_length, first_sample, number_of_samples, synth);
    synth->previous_f0 = f0[f0_length - 1];
  }

  ++synth->blocks_added;
  synth->has_previous_block = 1;
  return 1;
}

void RefreshSynthesizer(KalvoSynthesizer *synth) {
  ClearRingBuffer(0, synth->number_of_slots, synth);
  synth->previous_phase = 0.0;
  synth->previous_f0 = 0.0;
  synth->last_frame = -1;
  synth->last_pulse_sample = 0;
  synth->pulse_block = 0;
  synth->pulse_in_block = 0;
  synth->oldest_block = 0;
  synth->blocks_added = 0;
  synth->synthesized_samples = 0;
  synth->has_previous_block = 0;
  for (int i = 0; i < synth->buffer_size * 2 + synth->fft_size; ++i) synth->output_buffer[i] = 0.0;
  GetDCRemover(synth->fft_size / 2, synth->dc_remover);
}

void DestroySynthesizer(KalvoSynthesizer *synth) {
  RefreshSynthesizer(synth);
  delete[] synth->block_frame_count;
  delete[] synth->block_first_frame;
  delete[] synth->block_spectrogram;
  delete[] synth->block_aperiodicity;
  delete[] synth->block_voicing;
  delete[] synth->block_pulse_times;
  delete[] synth->block_pulse_samples;
  delete[] synth->block_pulse_count;
  delete[] synth->output_buffer;
  delete[] synth->segment;
  delete[] synth->dc_remover;
  DestroyMinimumPhaseAnalysis(synth->minimum_phase_work);
  DestroyInverseRealFFT(synth->inverse_fft_work);
  DestroyForwardRealFFT(synth->forward_fft_work);
  delete synth->minimum_phase_work;
  delete synth->inverse_fft_work;
  delete synth->forward_fft_work;
}

int IsLocked(const KalvoSynthesizer *synth) {
  const bool no_block_accepted = RingIsFull(synth) || BlockPassesCounterRange(synth, 1);
  const bool no_buffer_made =
      synth->buffer_size + synth->synthesized_samples >= synth->last_pulse_sample;
  return no_block_accepted && no_buffer_made ? 1 : 0;
}

int Synthesis2(KalvoSynthesizer *synth) {
  if (CheckSynthesizer(synth) == 0) return 0;

  const int buffer_size = synth->buffer_size;
  const int fft_size = synth->fft_size;
  double *output = synth->output_buffer;
  for (int i = 0; i < buffer_size + fft_size; ++i) output[i] = output[i + buffer_size];

  const int pulse_slot = SlotOf(synth, synth->pulse_block);
  int current_location = synth->block_pulse_samples[pulse_slot][synth->pulse_in_block];
  while (current_location < buffer_size + synth->synthesized_samples) {
    const int next_location = GetNextPulseLocationIndex(synth);
    GetOneFrameSegment(next_location - current_location, current_location, synth);
    const int offset = current_location - synth->synthesized_samples - fft_size / 2 + 1;
    for (int k = MyMaxInt(0, -offset); k < fft_size; ++k) output[offset + k] += synth->segment[k];
    UpdateSynthesizer(synth);
    current_location = next_location;
  }

  synth->synthesized_samples += buffer_size;
  SeekSynthesizer(static_cast<double>(synth->synthesized_samples) / synth->fs, synth);
  return 1;
}
