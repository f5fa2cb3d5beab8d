// Dio: F0 candidates from the event rates of low-passed channels, then a
// contour cleaned by jump removal, erosion and candidate tracking.
#include "dio.h"

#include <climits>
#include <cmath>
#include <memory>
#include <vector>

#include "common.h"
#include "fft.h"
#include "internal/block_filter.h"
#include "internal/channel_candidates.h"
#include "internal/zerocrossings.h"
#include "matlabfunctions.h"

using kalvo_internal::AllocateZeroCrossings;
using kalvo_internal::CheckEvent;
using kalvo_internal::DestroyZeroCrossings;
using kalvo_internal::FillFourZeroCrossingIntervals;
using kalvo_internal::ZeroCrossings;

namespace {

const double kPi = 3.141592653589793;
const double kLog2 = 0.6931471805599453;
// Deviation given to a rejected frame; divided by the 1e-12 guard it becomes
// the score 1e17.
const double kRejectedDeviation = 100000.0;
const double kGuard = 1e-12;
// The decimated signal with its filters must stay below 2^30 samples, which
// keeps every sample index of the signal and of the filter blocks inside an
// int (the documented input limit).
const double kMaximumFFTInput = 1073741824.0;  // 2^30

//-----------------------------------------------------------------------------
// Candidate generation
//-----------------------------------------------------------------------------

// 1 + trunc(log2(f0_ceil / f0_floor) * channels_in_octave), as a double so
// that the argument check can see counts beyond the int range.
double GetNumberOfChannels(double f0_floor, double f0_ceil, double channels_in_octave) {
  return 1.0 + std::trunc(std::log(f0_ceil / f0_floor) / kLog2 * channels_in_octave);
}

// Zero-phase high-pass: a unit impulse minus a normalised Hann window of
// `n` taps (n odd), centred on index 0 with its left half wrapped to the end
// of the fft_size buffer.
void DesignLowCutFilter(int n, int fft_size, double *low_cut_filter) {
  std::vector<double> window(n);
  for (int i = 1; i <= n; ++i) window[i - 1] = 0.5 - 0.5 * std::cos(2.0 * kPi * i / (n + 1));
  double sum_of_amplitude = 0.0;
  for (int i = 0; i < n; ++i) sum_of_amplitude += window[i];
  for (int i = 0; i < n; ++i) window[i] = -window[i] / sum_of_amplitude;

  // Tap i goes to (i - half) modulo fft_size. Placing the taps directly keeps
  // the wrapped left half and the shifted right half apart even when the
  // buffer is barely longer than the filter.
  for (int i = 0; i < fft_size; ++i) low_cut_filter[i] = 0.0;
  const int half = (n - 1) / 2;
  for (int i = 0; i < half; ++i) low_cut_filter[fft_size - half + i] = window[i];
  for (int i = half; i < n; ++i) low_cut_filter[i - half] = window[i];
  low_cut_filter[0] += 1.0;
}

// The low-cut filter as the filter bank applies it: the same n taps in
// order, centred by a shift of half the length (out[i] takes the signal from
// i - half to i + half).
kalvo_internal::FirFilter GetLowCutTaps(int n) {
  const int half = (n - 1) / 2;
  // The filter centred on index 0 in a buffer just long enough, then
  // unwrapped: tap k of the causal filter is the buffer entry at k - half.
  std::vector<double> centred(n);
  DesignLowCutFilter(n, n, centred.data());
  kalvo_internal::FirFilter filter;
  filter.taps = std::vector<double>(n);
  for (int k = 0; k < n; ++k) filter.taps[k] = centred[(k - half + n) % n];
  filter.shift = half;
  return filter;
}

// A channel's low-pass: a Nuttall window of 4 h samples (about two periods
// of the channel's boundary frequency), delay compensated by 2 h samples.
kalvo_internal::FirFilter GetChannelTaps(double boundary_f0, double fs) {
  const int half_average_length = matlab_round(fs / boundary_f0 * 0.5);
  const int window_length = half_average_length * 4;
  kalvo_internal::FirFilter filter;
  filter.taps = std::vector<double>(window_length > 0 ? window_length : 0);
  if (window_length > 0) NuttallWindow(window_length, filter.taps.data());
  filter.shift = 2 * half_average_length;
  return filter;
}

// Mean and spread of the four rate contours on every frame, with the
// channel's acceptance test.
void GetF0CandidateContourSub(const double *const *interpolated_f0_set, int f0_length,
                              double f0_floor, double f0_ceil, double boundary_f0,
                              double *f0_candidate, double *f0_deviation) {
  for (int i = 0; i < f0_length; ++i) {
    const double s0 = interpolated_f0_set[0][i];
    const double s1 = interpolated_f0_set[1][i];
    const double s2 = interpolated_f0_set[2][i];
    const double s3 = interpolated_f0_set[3][i];
    const double c = (s0 + s1 + s2 + s3) * 0.25;
    f0_candidate[i] = c;
    f0_deviation[i] = std::sqrt(
        ((s0 - c) * (s0 - c) + (s1 - c) * (s1 - c) + (s2 - c) * (s2 - c) + (s3 - c) * (s3 - c)) /
        3.0);
    if (c > boundary_f0 || c < boundary_f0 * 0.5 || c > f0_ceil || c < f0_floor) {
      f0_candidate[i] = 0.0;
      f0_deviation[i] = kRejectedDeviation;
    }
  }
}

// On every frame, the candidate of the channel with the lowest score; ties
// keep the lower channel.
void GetBestF0Contour(int f0_length, const double *const *f0_candidates,
                      const double *const *f0_scores, int number_of_bands,
                      double *best_f0_contour) {
  for (int i = 0; i < f0_length; ++i) {
    double tmp = f0_scores[0][i];
    best_f0_contour[i] = f0_candidates[0][i];
    for (int j = 1; j < number_of_bands; ++j) {
      if (tmp > f0_scores[j][i]) {
        tmp = f0_scores[j][i];
        best_f0_contour[i] = f0_candidates[j][i];
      }
    }
  }
}

// Frames per step of the channel pass: this many filter-bank blocks.
const int kBankBlocksPerStep = 4;

// Candidates of every channel and frame (rows per channel), and on every
// frame the candidate of the channel with the lowest score (deviation over
// candidate), computed in steps of a few filter-bank blocks.
void GetF0CandidatesAndBest(const kalvo_internal::DecimatedSignal &y, double actual_fs,
                            const double *boundary_f0_list, int number_of_bands,
                            const double *temporal_positions, int f0_length, double f0_floor,
                            double f0_ceil, double **f0_candidates, double *best_f0_contour) {
  const kalvo_internal::FirFilter low_cut = GetLowCutTaps(2 * matlab_round(actual_fs / 50.0) + 1);
  std::vector<kalvo_internal::FirFilter> filters;
  for (int i = 0; i < number_of_bands; ++i)
    filters.push_back(GetChannelTaps(boundary_f0_list[i], actual_fs));
  const kalvo_internal::FilterBank bank(y.length(), &low_cut, filters);
  kalvo_internal::ChannelPass pass(bank, actual_fs);

  const int64_t step_samples = static_cast<int64_t>(kBankBlocksPerStep) * bank.block_length();
  std::vector<double> scores;
  std::vector<std::vector<double>> scratch;
  for (int first = 0; first < f0_length;) {
    const int64_t step = static_cast<int64_t>(temporal_positions[first] * actual_fs) / step_samples;
    const int64_t end_sample = (step + 1) * step_samples;
    int last = first + 1;
    while (last < f0_length &&
           static_cast<int64_t>(temporal_positions[last] * actual_fs) < end_sample)
      ++last;
    if (end_sample >= y.length()) last = f0_length;
    const int frames = last - first;

    const int64_t first_block =
        std::min<int64_t>(step * kBankBlocksPerStep, bank.number_of_blocks() - 1);
    const int64_t number_of_blocks =
        std::min<int64_t>(kBankBlocksPerStep + 1, bank.number_of_blocks() - first_block);
    const int64_t window_first = first_block * bank.block_length() - bank.fft_size();
    const int64_t window_end =
        (first_block + number_of_blocks) * bank.block_length() + bank.fft_size();
    const kalvo_internal::SignalWindow window(y, window_first, window_end - window_first);

    scores.resize(static_cast<size_t>(number_of_bands) * frames);
    scratch.resize(pass.slots());
    pass.Run(window, first_block, number_of_blocks, temporal_positions[last - 1],
             [&](int c, int slot, kalvo_internal::ChannelEvents *events) {
               double *candidates = f0_candidates[c] + first;
               double *score = scores.data() + static_cast<size_t>(c) * frames;
               if (!events->Valid()) {
                 for (int i = 0; i < frames; ++i) {
                   candidates[i] = 0.0;
                   score[i] = kRejectedDeviation / kGuard;
                 }
                 return;
               }
               std::vector<double> &work = scratch[slot];
               work.resize(5 * static_cast<size_t>(frames));
               double *const rates[4] = {work.data(), work.data() + frames,
                                         work.data() + 2 * frames, work.data() + 3 * frames};
               double *deviation = work.data() + 4 * frames;
               events->FillRates(temporal_positions + first, frames, rates);
               const double *set[4] = {rates[0], rates[1], rates[2], rates[3]};
               GetF0CandidateContourSub(set, frames, f0_floor, f0_ceil, boundary_f0_list[c],
                                        candidates, deviation);
               // A low deviation relative to the candidate marks a regular channel.
               for (int i = 0; i < frames; ++i) score[i] = deviation[i] / (candidates[i] + kGuard);
             });
    std::vector<const double *> candidate_rows(number_of_bands), score_rows(number_of_bands);
    for (int c = 0; c < number_of_bands; ++c) {
      candidate_rows[c] = f0_candidates[c] + first;
      score_rows[c] = scores.data() + static_cast<size_t>(c) * frames;
    }
    GetBestF0Contour(frames, candidate_rows.data(), score_rows.data(), number_of_bands,
                     best_f0_contour + first);
    first = last;
  }
}

//-----------------------------------------------------------------------------
// Contour fixing
//-----------------------------------------------------------------------------

// Step 1: clears voiced_range_minimum frames at both ends and every frame
// whose relative change from its predecessor is not below allowed_range.
void FixStep1(const double *f0_base, int f0_length, int voice_range_minimum, double allowed_range,
              double *f0_step1) {
  std::vector<double> f0_trimmed(f0_base, f0_base + f0_length);
  for (int i = 0; i < voice_range_minimum && i < f0_length; ++i) f0_trimmed[i] = 0.0;
  for (int i = f0_length - voice_range_minimum; i < f0_length; ++i)
    if (i >= 0) f0_trimmed[i] = 0.0;

  for (int i = 0; i < voice_range_minimum && i < f0_length; ++i) f0_step1[i] = 0.0;
  for (int i = voice_range_minimum; i < f0_length; ++i) {
    // A NaN quotient fails the comparison and clears the frame.
    f0_step1[i] =
        std::fabs((f0_trimmed[i] - f0_trimmed[i - 1]) / (f0_trimmed[i] + kGuard)) < allowed_range
            ? f0_trimmed[i]
            : 0.0;
  }
}

// Step 2: erosion. A frame stays voiced only when every frame within
// half_width of it was voiced in the input; runs shorter than the minimum
// vanish.
void FixStep2(const double *f0_step1, int f0_length, int voice_range_minimum, double *f0_step2) {
  for (int i = 0; i < f0_length; ++i) f0_step2[i] = f0_step1[i];

  const int center = (voice_range_minimum - 1) / 2;
  for (int i = center; i < f0_length - center; ++i) {
    for (int j = i - center; j <= i + center; ++j) {
      if (f0_step1[j] == 0.0) {
        f0_step2[i] = 0.0;
        break;
      }
    }
  }
}

// Index of the first voiced frame of every section that starts inside the
// contour and of the last voiced frame of every section that ends inside it.
void GetNumberOfVoicedSections(const double *f0, int f0_length, int *positive_index,
                               int *negative_index, int *positive_count, int *negative_count) {
  *positive_count = 0;
  *negative_count = 0;
  for (int i = 0; i < f0_length - 1; ++i) {
    if (f0[i] != 0.0 && f0[i + 1] == 0.0) {
      negative_index[(*negative_count)++] = i;
    } else if (f0[i] == 0.0 && f0[i + 1] != 0.0) {
      positive_index[(*positive_count)++] = i + 1;
    }
  }
}

// The candidate of `target_index` closest to the linear extrapolation of the
// previous and current F0, or 0.0 when even that one is further than
// allowed_range from it. Ties keep the lower channel.
double SelectBestF0(double current_f0, double past_f0, const double *const *f0_candidates,
                    int number_of_candidates, int target_index, double allowed_range) {
  const double reference_f0 = (3.0 * current_f0 - past_f0) * 0.5;

  double minimum_error = std::fabs(reference_f0 - f0_candidates[0][target_index]);
  double best_f0 = f0_candidates[0][target_index];

  for (int i = 1; i < number_of_candidates; ++i) {
    const double current_error = std::fabs(reference_f0 - f0_candidates[i][target_index]);
    if (current_error < minimum_error) {
      minimum_error = current_error;
      best_f0 = f0_candidates[i][target_index];
    }
  }
  if (std::fabs(1.0 - best_f0 / reference_f0) > allowed_range) return 0.0;
  return best_f0;
}

// Step 3: every section grows forward from its last frame, up to the end of
// the next section (or the last frame), while a candidate keeps close to the
// extrapolated track. The caller guarantees that no section ends on frame 0.
void FixStep3(const double *f0_step2, int f0_length, const double *const *f0_candidates,
              int number_of_candidates, double allowed_range, const int *negative_index,
              int negative_count, double *f0_step3) {
  for (int i = 0; i < f0_length; ++i) f0_step3[i] = f0_step2[i];

  for (int i = 0; i < negative_count; ++i) {
    const int limit = i == negative_count - 1 ? f0_length - 1 : negative_index[i + 1];
    for (int j = negative_index[i]; j < limit; ++j) {
      f0_step3[j + 1] = SelectBestF0(f0_step3[j], f0_step3[j - 1], f0_candidates,
                                     number_of_candidates, j + 1, allowed_range);
      if (f0_step3[j + 1] == 0.0) break;
    }
  }
}

// Step 4: every section grows backward from its first frame, down to the
// start of the previous section (or frame 1). The caller guarantees that no
// section starts on the last frame.
void FixStep4(const double *f0_step3, int f0_length, const double *const *f0_candidates,
              int number_of_candidates, double allowed_range, const int *positive_index,
              int positive_count, double *f0_step4) {
  for (int i = 0; i < f0_length; ++i) f0_step4[i] = f0_step3[i];

  for (int i = positive_count - 1; i >= 0; --i) {
    const int limit = i == 0 ? 1 : positive_index[i - 1];
    for (int j = positive_index[i]; j > limit; --j) {
      f0_step4[j - 1] = SelectBestF0(f0_step4[j], f0_step4[j + 1], f0_candidates,
                                     number_of_candidates, j - 1, allowed_range);
      if (f0_step4[j - 1] == 0.0) break;
    }
  }
}

// The four fixing steps, from the best contour into f0. Inputs with no more
// frames than the minimum voiced run come out all unvoiced.
void FixF0Contour(double frame_period, int number_of_candidates, const double *const *f0_candidates,
                  const double *best_f0_contour, int f0_length, double f0_floor,
                  double allowed_range, double *fixed_f0_contour) {
  // Computed in doubles and compared before the conversion, so that an
  // extreme floor or frame period cannot overflow the int.
  const double minimum_run = std::trunc(1000.0 / frame_period / f0_floor + 0.5) * 2.0 + 1.0;
  if (!(minimum_run < f0_length)) {
    for (int i = 0; i < f0_length; ++i) fixed_f0_contour[i] = 0.0;
    return;
  }
  const int voice_range_minimum = static_cast<int>(minimum_run);

  std::vector<double> f0_tmp1(f0_length);
  std::vector<double> f0_tmp2(f0_length);

  FixStep1(best_f0_contour, f0_length, voice_range_minimum, allowed_range, f0_tmp1.data());
  FixStep2(f0_tmp1.data(), f0_length, voice_range_minimum, f0_tmp2.data());

  std::vector<int> positive_index(f0_length);
  std::vector<int> negative_index(f0_length);
  int positive_count, negative_count;
  GetNumberOfVoicedSections(f0_tmp2.data(), f0_length, positive_index.data(), negative_index.data(),
                            &positive_count, &negative_count);
  FixStep3(f0_tmp2.data(), f0_length, f0_candidates, number_of_candidates, allowed_range,
           negative_index.data(), negative_count, f0_tmp1.data());
  FixStep4(f0_tmp1.data(), f0_length, f0_candidates, number_of_candidates, allowed_range,
           positive_index.data(), positive_count, fixed_f0_contour);
}

//-----------------------------------------------------------------------------
// Driver
//-----------------------------------------------------------------------------

void DioGeneralBody(const double *x, int x_length, int fs, double frame_period, double f0_floor,
                    double f0_ceil, double channels_in_octave, int speed, double allowed_range,
                    double *temporal_positions, double *f0) {
  const int number_of_bands =
      static_cast<int>(GetNumberOfChannels(f0_floor, f0_ceil, channels_in_octave));
  std::vector<double> boundary_f0_list(number_of_bands);
  for (int i = 0; i < number_of_bands; ++i)
    boundary_f0_list[i] = f0_floor * std::exp2((i + 1) / channels_in_octave);

  const int decimation_ratio = MyMaxInt(MyMinInt(speed, 12), 1);
  const int y_length = x_length / decimation_ratio + 1;
  const double actual_fs = static_cast<double>(fs) / decimation_ratio;
  const kalvo_internal::DecimatedSignal y(x, x_length, decimation_ratio, 0, 0, y_length);

  const int f0_length = GetSamplesForDIO(fs, x_length, frame_period);
  for (int i = 0; i < f0_length; ++i) temporal_positions[i] = i * frame_period / 1000.0;

  std::vector<double> candidate_storage(static_cast<size_t>(number_of_bands) * f0_length);
  std::vector<double *> f0_candidates(number_of_bands);
  for (int i = 0; i < number_of_bands; ++i)
    f0_candidates[i] = candidate_storage.data() + static_cast<size_t>(i) * f0_length;

  std::vector<double> best_f0_contour(f0_length);
  GetF0CandidatesAndBest(y, actual_fs, boundary_f0_list.data(), number_of_bands, temporal_positions,
                         f0_length, f0_floor, f0_ceil, f0_candidates.data(),
                         best_f0_contour.data());
  FixF0Contour(frame_period, number_of_bands, f0_candidates.data(), best_f0_contour.data(),
               f0_length, f0_floor, allowed_range, f0);
}

// True when Dio can run on these arguments without leaving its buffers.
bool DioArgumentsAreValid(int x_length, int fs, const DioOption *option) {
  const double f0_floor = option->f0_floor;
  const double f0_ceil = option->f0_ceil;
  const double channels_in_octave = option->channels_in_octave;
  if (fs <= 0 || x_length <= 0) return false;
  if (!(option->frame_period > 0.0) || !std::isfinite(option->frame_period)) return false;
  if (!(f0_floor > 0.0) || !std::isfinite(f0_ceil) || !(f0_floor <= f0_ceil)) return false;
  if (!(channels_in_octave > 0.0) || !std::isfinite(channels_in_octave)) return false;
  if (GetSamplesForDIO(fs, x_length, option->frame_period) < 1) return false;

  const int decimation_ratio = MyMaxInt(MyMinInt(option->speed, 12), 1);
  if (decimation_ratio > 1 && x_length < 10) return false;

  if (!(GetNumberOfChannels(f0_floor, f0_ceil, channels_in_octave) <= INT_MAX)) return false;

  // The FFT length formula, evaluated in doubles before any int conversion.
  const double actual_fs = static_cast<double>(fs) / decimation_ratio;
  const double first_boundary = f0_floor * std::exp2(1.0 / channels_in_octave);
  const double fft_input = (x_length / decimation_ratio + 1.0) +
                           std::trunc(actual_fs / 50.0 + 0.5) * 2.0 + 1.0 +
                           4.0 * std::trunc(actual_fs / first_boundary * 0.5 + 1.0);
  return fft_input < kMaximumFFTInput;
}

}  // namespace

extern "C" {

void InitializeDioOption(DioOption *option) {
  if (option == nullptr) return;
  option->f0_floor = 71.0;
  option->f0_ceil = 800.0;
  option->channels_in_octave = 2.0;
  option->frame_period = 5.0;
  option->speed = 1;
  option->allowed_range = 0.1;
}

int GetSamplesForDIO(int fs, int x_length, double frame_period) {
  if (fs <= 0 || x_length < 0 || !(frame_period > 0.0) || !std::isfinite(frame_period)) return 0;
  const double frames = std::trunc(1000.0 * x_length / fs / frame_period) + 1.0;
  if (!(frames <= INT_MAX)) return 0;
  return static_cast<int>(frames);
}

void Dio(const double *x, int x_length, int fs, const DioOption *option, double *temporal_positions,
         double *f0) {
  DioOption defaults;
  if (option == nullptr) {
    InitializeDioOption(&defaults);
    option = &defaults;
  }
  if (!DioArgumentsAreValid(x_length, fs, option)) {
    const int f0_length = GetSamplesForDIO(fs, x_length, option->frame_period);
    for (int i = 0; i < f0_length; ++i) {
      temporal_positions[i] = i * option->frame_period / 1000.0;
      f0[i] = 0.0;
    }
    return;
  }
  DioGeneralBody(x, x_length, fs, option->frame_period, option->f0_floor, option->f0_ceil,
                 option->channels_in_octave, option->speed, option->allowed_range,
                 temporal_positions, f0);
}

}  // extern "C"
