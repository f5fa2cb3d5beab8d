// Dio: F0 candidates from the event rates of low-passed channels, then a
// contour cleaned by jump removal, erosion and candidate tracking.
#include "dio.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "common.h"
#include "fft.h"
#include "internal/block_filter.h"
#include "internal/channel_candidates.h"
#include "internal/thread_pool.h"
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

// The candidate of the channel with the lowest score on each of `frames`
// frames (candidates frame by frame, `channels` values each; scores channel
// by channel, `frames` values each); ties keep the lower channel.
void GetBestF0Contour(int frames, const double *candidates, const double *scores, int channels,
                      double *best_f0_contour) {
  for (int i = 0; i < frames; ++i) {
    double tmp = scores[i];
    best_f0_contour[i] = candidates[static_cast<size_t>(i) * channels];
    for (int j = 1; j < channels; ++j) {
      const double score = scores[static_cast<size_t>(j) * frames + i];
      if (tmp > score) {
        tmp = score;
        best_f0_contour[i] = candidates[static_cast<size_t>(i) * channels + j];
      }
    }
  }
}

// Where the regrowth steps read the candidates of a frame.
class CandidateSource {
 public:
  virtual ~CandidateSource() = default;
  virtual int channels() const = 0;
  // The candidates of frame t, channel by channel; valid until the next call.
  virtual const double *Frame(int t) = 0;
  // Whether the candidates of frames t and later are at hand (not to be
  // computed again).
  virtual bool Holds(int t) const = 0;
};

// Frames per step of the channel pass: this many filter-bank blocks.
const int kBankBlocksPerStep = 4;

// The candidates of every channel, computed in steps of a few filter-bank
// blocks, of which only the last few steps are kept. The candidates of an
// older frame are computed again from the signal when asked for: the
// channel outputs come from a fixed grid of blocks, and the events of each
// channel are scanned again from a block early enough that the rates at the
// frames are those of the whole series, so they are the same bits. The
// steps computed again are cached, a few at a time.
class DioCandidates : public CandidateSource {
 public:
  DioCandidates(const kalvo_internal::DecimatedSignal &y, double fs, const double *boundary_f0_list,
                int channels, const double *temporal_positions, int f0_length, double f0_floor,
                double f0_ceil)
      : y_(y),
        fs_(fs),
        boundaries_(boundary_f0_list, boundary_f0_list + channels),
        channels_(channels),
        times_(temporal_positions),
        f0_length_(f0_length),
        f0_floor_(f0_floor),
        f0_ceil_(f0_ceil),
        low_cut_(GetLowCutTaps(2 * matlab_round(fs / 50.0) + 1)),
        filters_(ChannelFilters(boundary_f0_list, channels, fs)),
        bank_(y.length(), &low_cut_, filters_),
        pass_(bank_, fs),
        step_samples_(static_cast<int64_t>(kBankBlocksPerStep) * bank_.block_length()),
        valid_(channels, 0) {}

  int channels() const override { return channels_; }
  // Frames whose candidates have been computed.
  int computed() const { return next_; }
  // Steps computed again so far.
  int64_t recomputed() const { return recomputed_; }

  // Computes the next step: the candidates of frames *first .. *last - 1,
  // whose best candidates (the lowest score) go to best. False when every
  // frame is done.
  bool Next(int *first, int *last, std::vector<double> *best);

  // The candidates of frame t < computed(), channel by channel; valid until
  // the next call.
  const double *Frame(int t) override;
  bool Holds(int t) const override {
    const Stretch &older = kept_[step_first_.size() % kKeptSteps];
    return t >= (older.step >= 0 ? older.first : 0);
  }

 private:
  // The candidates of the frames of one step, frame by frame.
  struct Stretch {
    int64_t step = -1;
    int first = 0, last = 0;
    uint64_t used = 0;
    std::vector<double> values;
  };
  struct Slot {
    explicit Slot(int fft_size) : scratch(fft_size) {}
    kalvo_internal::FilterScratch scratch;
    std::vector<double> spectrum, work;
  };
  static const int kKeptSteps = 2;
  static const int kCachedSteps = 2;

  static std::vector<kalvo_internal::FirFilter> ChannelFilters(const double *boundary_f0_list,
                                                               int channels, double fs) {
    std::vector<kalvo_internal::FirFilter> filters;
    filters.reserve(static_cast<size_t>(channels));
    for (int i = 0; i < channels; ++i) filters.push_back(GetChannelTaps(boundary_f0_list[i], fs));
    return filters;
  }
  // The bank blocks whose spectra a step shares, and the signal around them.
  int64_t FirstBlock(int64_t step) const {
    return std::min<int64_t>(step * kBankBlocksPerStep, bank_.number_of_blocks() - 1);
  }
  int64_t BlockCount(int64_t first_block) const {
    return std::min<int64_t>(kBankBlocksPerStep + 1, bank_.number_of_blocks() - first_block);
  }
  kalvo_internal::SignalWindow Window(int64_t first_block, int64_t count) const {
    const int64_t first = first_block * bank_.block_length() - bank_.fft_size();
    const int64_t end = (first_block + count) * bank_.block_length() + bank_.fft_size();
    return kalvo_internal::SignalWindow(y_, first, end - first);
  }
  // The candidates of frames first .. last - 1 of one channel from its
  // events (and the deviations, when wanted, into deviation).
  void ChannelCandidates(int c, kalvo_internal::ChannelEvents *events, int first, int last,
                         std::vector<double> *work, double *candidates, double *deviation) const;
  // Step `index` of the steps computed so far, computed again into s.
  void Recompute(size_t index, Stretch *s);

  const kalvo_internal::DecimatedSignal &y_;
  double fs_;
  std::vector<double> boundaries_;
  int channels_;
  const double *times_;
  int f0_length_;
  double f0_floor_, f0_ceil_;
  kalvo_internal::FirFilter low_cut_;
  std::vector<kalvo_internal::FirFilter> filters_;
  kalvo_internal::FilterBank bank_;
  kalvo_internal::ChannelPass pass_;
  int64_t step_samples_;
  int next_ = 0;                     // first frame not computed
  std::vector<int> step_first_;      // first frame of every step computed
  std::vector<int64_t> step_index_;  // and its step on the sample grid
  std::vector<char> valid_;          // channels with enough events
  Stretch kept_[kKeptSteps];         // the last steps computed
  Stretch cached_[kCachedSteps];     // steps computed again
  uint64_t clock_ = 0;
  int64_t recomputed_ = 0;
  std::vector<std::unique_ptr<Slot>> slots_;  // for computing steps again
  std::vector<double> scores_;
  std::vector<std::vector<double>> scratch_;
};

void DioCandidates::ChannelCandidates(int c, kalvo_internal::ChannelEvents *events, int first,
                                      int last, std::vector<double> *work, double *candidates,
                                      double *deviation) const {
  const int frames = last - first;
  work->resize(5 * static_cast<size_t>(frames));
  double *const rates[4] = {work->data(), work->data() + frames, work->data() + 2 * frames,
                            work->data() + 3 * frames};
  if (deviation == nullptr) deviation = work->data() + 4 * frames;
  events->FillRates(times_ + first, frames, rates);
  const double *set[4] = {rates[0], rates[1], rates[2], rates[3]};
  GetF0CandidateContourSub(set, frames, f0_floor_, f0_ceil_, boundaries_[c], candidates, deviation);
}

bool DioCandidates::Next(int *first_out, int *last_out, std::vector<double> *best) {
  if (next_ >= f0_length_) return false;
  const int first = next_;
  const int64_t step = static_cast<int64_t>(times_[first] * fs_) / step_samples_;
  const int64_t end_sample = (step + 1) * step_samples_;
  int last = first + 1;
  while (last < f0_length_ && static_cast<int64_t>(times_[last] * fs_) < end_sample) ++last;
  if (end_sample >= y_.length()) last = f0_length_;
  const int frames = last - first;

  Stretch &s = kept_[step_first_.size() % kKeptSteps];
  s.step = static_cast<int64_t>(step_first_.size());
  s.first = first;
  s.last = last;
  s.values.resize(static_cast<size_t>(frames) * channels_);
  step_first_.push_back(first);
  step_index_.push_back(step);

  const int64_t first_block = FirstBlock(step);
  const int64_t number_of_blocks = BlockCount(first_block);
  const kalvo_internal::SignalWindow window = Window(first_block, number_of_blocks);
  scores_.resize(static_cast<size_t>(channels_) * frames);
  scratch_.resize(pass_.slots());
  std::vector<std::vector<double>> rows(pass_.slots());
  pass_.Run(window, first_block, number_of_blocks, times_[last - 1],
            [&](int c, int slot, kalvo_internal::ChannelEvents *events) {
              double *score = scores_.data() + static_cast<size_t>(c) * frames;
              std::vector<double> &row = rows[slot];
              row.resize(frames);
              // A channel's validity is known once it resolves any frame.
              valid_[c] = events->Valid();
              if (!valid_[c]) {
                std::fill(row.begin(), row.end(), 0.0);
                std::fill(score, score + frames, kRejectedDeviation / kGuard);
              } else {
                ChannelCandidates(c, events, first, last, &scratch_[slot], row.data(), score);
                // A low deviation relative to the candidate marks a regular
                // channel.
                for (int i = 0; i < frames; ++i) score[i] = score[i] / (row[i] + kGuard);
              }
              for (int i = 0; i < frames; ++i)
                s.values[static_cast<size_t>(i) * channels_ + c] = row[i];
            });
  best->resize(frames);
  GetBestF0Contour(frames, s.values.data(), scores_.data(), channels_, best->data());
  next_ = last;
  *first_out = first;
  *last_out = last;
  return true;
}

const double *DioCandidates::Frame(int t) {
  for (Stretch *s : {&kept_[0], &kept_[1], &cached_[0], &cached_[1]}) {
    if (s->step >= 0 && t >= s->first && t < s->last) {
      s->used = ++clock_;
      return s->values.data() + static_cast<size_t>(t - s->first) * channels_;
    }
  }
  // The step holding t, computed again into the least recently used entry.
  const size_t index = static_cast<size_t>(
      std::upper_bound(step_first_.begin(), step_first_.end(), t) - step_first_.begin() - 1);
  Stretch *s = cached_[0].used <= cached_[1].used ? &cached_[0] : &cached_[1];
  Recompute(index, s);
  s->used = ++clock_;
  return s->values.data() + static_cast<size_t>(t - s->first) * channels_;
}

void DioCandidates::Recompute(size_t index, Stretch *s) {
  ++recomputed_;
  const int first = step_first_[index];
  const int last = index + 1 < step_first_.size() ? step_first_[index + 1] : next_;
  const int frames = last - first;
  s->step = -1;  // not valid until complete
  s->first = first;
  s->last = last;
  s->values.resize(static_cast<size_t>(frames) * channels_);

  const int64_t first_block = FirstBlock(step_index_[index]);
  const int64_t number_of_blocks = BlockCount(first_block);
  // The spectra shared by the channels reach one block further back, where
  // the scans start.
  const int64_t spectra_first = std::max<int64_t>(0, first_block - 1);
  const int64_t spectra_count = first_block + number_of_blocks - spectra_first;
  const kalvo_internal::SignalWindow window = Window(spectra_first, spectra_count);
  const int bins = bank_.spectrum_size();
  const int slots = kalvo_internal::PlanSlots(std::max(channels_, static_cast<int>(spectra_count)));
  while (static_cast<int>(slots_.size()) < slots) slots_.emplace_back(new Slot(bank_.fft_size()));
  std::vector<double> spectra(2 * static_cast<size_t>(bins) * spectra_count);
  fft_complex *shared = reinterpret_cast<fft_complex *>(spectra.data());
  kalvo_internal::ParallelFor(spectra_count, slots, [&](int64_t j, int slot) {
    bank_.BlockSpectrum(window, spectra_first + j, &slots_[slot]->scratch, shared + j * bins);
  });
  const double q_first = times_[first], q_last = times_[last - 1];
  kalvo_internal::ParallelFor(channels_, slots, [&](int64_t c, int slot) {
    Slot &work = *slots_[slot];
    std::vector<double> row(frames, 0.0);
    if (valid_[c]) {
      // Scans that start too late (a series without two rates up to the
      // first frame) start again twice as far back, down to block 0, which
      // is the whole series.
      for (int64_t back = 1;; back *= 2) {
        const int64_t start = std::max<int64_t>(0, first_block - back);
        kalvo_internal::ChannelEvents events(y_.length(), fs_);
        events.StartAt(start);
        kalvo_internal::AdvanceChannel(bank_, static_cast<int>(c), window, shared, spectra_first,
                                       spectra_count, q_last, &work.scratch, &work.spectrum,
                                       &events);
        if (start == 0 || events.Covers(q_first)) {
          ChannelCandidates(static_cast<int>(c), &events, first, last, &work.work, row.data(),
                            nullptr);
          break;
        }
      }
    }
    for (int i = 0; i < frames; ++i) s->values[static_cast<size_t>(i) * channels_ + c] = row[i];
  });
  s->step = static_cast<int64_t>(index);
}

//-----------------------------------------------------------------------------
// Contour fixing
//-----------------------------------------------------------------------------

// The candidate of a frame (`channels` values) closest to the linear
// extrapolation of the previous and current F0, or 0.0 when even that one is
// further than allowed_range from it. Ties keep the lower channel.
double SelectBestF0(double current_f0, double past_f0, const double *candidates, int channels,
                    double allowed_range) {
  const double reference_f0 = (3.0 * current_f0 - past_f0) * 0.5;

  double minimum_error = std::fabs(reference_f0 - candidates[0]);
  double best_f0 = candidates[0];

  for (int i = 1; i < channels; ++i) {
    const double current_error = std::fabs(reference_f0 - candidates[i]);
    if (current_error < minimum_error) {
      minimum_error = current_error;
      best_f0 = candidates[i];
    }
  }
  if (std::fabs(1.0 - best_f0 / reference_f0) > allowed_range) return 0.0;
  return best_f0;
}

// Steps 3 and 4, the regrowth of the sections of the step-2 contour, on
// frames that arrive one after another; the candidates come from `source`.
//
// Step 3 runs forward from every section end to the next section end (the
// last to the last frame), and so follows the frames as they arrive. Step 4
// runs backward from every section start s_k to the previous start, the
// last section first. Its run from s_k reads the contour only at s_k and
// s_k + 1, which hold the step-3 values unless the run from s_{k+1} went
// all the way down to them, and writes only frames s_{k-1} .. s_k - 1. So
// each run is done as soon as its start arrives, from the values there at
// the time, while its candidates are at hand; a run is done again when the
// run after it changes its two first values (at once while the candidates
// it may read are held, otherwise at the end). Once every frame is in, the
// runs are checked from the last one down, which gives the contour of the
// steps run one after the other, bit for bit, with the candidates of a few
// steps held at a time.
//
// Frame 0 and the last frame of the step-2 contour must be unvoiced (step 1
// clears them).
class DioRegrowth {
 public:
  DioRegrowth(int f0_length, double allowed_range, CandidateSource *source)
      : f0_length_(f0_length),
        allowed_range_(allowed_range),
        source_(source),
        step3_(f0_length),
        step4_(f0_length) {}

  // The step-2 value of the next frame.
  void Add(double value) {
    const int i = final_++;
    step3_[i] = value;
    if (i >= 1) {
      if (previous_ != 0.0 && value == 0.0) {
        ends_.push_back(i - 1);
      } else if (previous_ == 0.0 && value != 0.0) {
        starts_.push_back({i, i, {0.0, 0.0}});
      }
    }
    previous_ = value;
  }

  // Runs what the frames so far allow. With `complete`, every frame has
  // arrived.
  void Advance(bool complete);

  // The fixed contour, once every frame has arrived.
  void Finish(double *f0);

  // Runs of step 4 done again so far.
  int64_t redone() const { return redone_; }

 private:
  struct Start {
    int frame;
    int lowest;        // lowest frame its run wrote (frame when none)
    double inputs[2];  // the values at frame and frame + 1 its run started from
  };
  // Run k of step 4 from the values now at its start, after restoring the
  // step-3 values where an earlier run from this start wrote.
  void RunBackward(size_t k);
  // Whether run k must be done again: the values at its start have changed.
  bool Stale(size_t k) const {
    const Start &s = starts_[k];
    return !SameBits(step4_[s.frame], s.inputs[0]) || !SameBits(step4_[s.frame + 1], s.inputs[1]);
  }
  // Bit for bit, so that a run is kept only from exactly the values it read.
  static bool SameBits(double a, double b) {
    uint64_t x, y;
    std::memcpy(&x, &a, sizeof(x));
    std::memcpy(&y, &b, sizeof(y));
    return x == y;
  }

  int f0_length_;
  double allowed_range_;
  CandidateSource *source_;
  std::vector<double> step3_;  // step-2 values, then step 3 in place
  std::vector<double> step4_;  // step-3 values, then step 4 in place
  int final_ = 0;              // frames in
  double previous_ = 0.0;      // step-2 value of frame final_ - 1
  std::deque<int> ends_;       // section ends whose runs have not started
  bool running_ = false;       // a step-3 run is under way at frame j_
  int j_ = 0;
  std::vector<Start> starts_;  // section starts, in order
  size_t next_start_ = 0;      // the first start whose run has not been done
  int copied_ = 0;             // step-3 frames copied to step4_
  int64_t redone_ = 0;
};

void DioRegrowth::RunBackward(size_t k) {
  Start &start = starts_[k];
  for (int i = start.lowest; i < start.frame; ++i) step4_[i] = step3_[i];
  std::memcpy(start.inputs, &step4_[start.frame], sizeof(double) * 2);
  const int limit = k == 0 ? 1 : starts_[k - 1].frame;
  start.lowest = start.frame;
  for (int j = start.frame; j > limit; --j) {
    step4_[j - 1] = SelectBestF0(step4_[j], step4_[j + 1], source_->Frame(j - 1),
                                 source_->channels(), allowed_range_);
    start.lowest = j - 1;
    if (step4_[j - 1] == 0.0) break;
  }
}

void DioRegrowth::Advance(bool complete) {
  // Step 3: the run from an end goes to the next end (the last frame for
  // the last end) and stops at its first 0.0. Frames before final_ are in;
  // an end not yet seen lies at final_ - 1 or later.
  const int channels = source_->channels();
  for (;;) {
    if (!running_) {
      if (ends_.empty()) break;
      j_ = ends_.front();
      ends_.pop_front();
      running_ = true;
    }
    const bool limit_known = !ends_.empty() || complete;
    const int limit = !ends_.empty() ? ends_.front() : f0_length_ - 1;
    if (limit_known && j_ >= limit) {
      running_ = false;
      continue;
    }
    if (!limit_known && j_ + 1 > final_ - 1) break;
    step3_[j_ + 1] =
        SelectBestF0(step3_[j_], step3_[j_ - 1], source_->Frame(j_ + 1), channels, allowed_range_);
    if (step3_[j_ + 1] == 0.0) {
      running_ = false;
    } else {
      ++j_;
    }
  }
  // Step-3 frames up to `settled` are final: a run under way writes after
  // j_, a later one after an end at final_ - 1 or later.
  const int settled = complete ? f0_length_ - 1 : (running_ ? j_ : final_ - 1);
  for (; copied_ <= settled; ++copied_) step4_[copied_] = step3_[copied_];
  // Step 4 from the starts whose two first values are final, each followed
  // by the runs before it that it changed, as far as their candidates are
  // held.
  for (; next_start_ < starts_.size() && starts_[next_start_].frame + 1 <= settled; ++next_start_) {
    RunBackward(next_start_);
    for (size_t k = next_start_; k-- > 1 && Stale(k);) {
      if (!source_->Holds(starts_[k - 1].frame)) break;
      ++redone_;
      RunBackward(k);
    }
  }
}

void DioRegrowth::Finish(double *f0) {
  Advance(true);
  // The runs from the last start down: each must have started from the
  // values its successor left.
  for (size_t k = starts_.size(); k-- > 0;) {
    if (!Stale(k)) continue;
    ++redone_;
    RunBackward(k);
  }
  std::copy(step4_.begin(), step4_.end(), f0);
}

// Steps 1 and 2 on the best contour as it arrives, then the regrowth.
// Step 1 clears minimum_run frames at both ends and every frame whose
// relative change from its predecessor is not below allowed_range; step 2
// clears every frame within half_width of a frame cleared by step 1 (from
// half_width to f0_length - half_width - 1). Dio uses half_width =
// (minimum_run - 1) / 2, so that runs shorter than minimum_run vanish.
// 1 <= minimum_run < f0_length.
class DioContourFixer {
 public:
  DioContourFixer(int f0_length, int minimum_run, int half_width, double allowed_range,
                  CandidateSource *source)
      : f0_length_(f0_length),
        minimum_run_(minimum_run),
        half_width_(half_width),
        allowed_range_(allowed_range),
        step1_(half_width_ + 1),
        regrowth_(f0_length, allowed_range, source) {}

  // The best contour's next frames.
  void Add(const double *best, int count) {
    for (int k = 0; k < count; ++k) AddFrame(best[k]);
    regrowth_.Advance(false);
  }

  // The fixed contour into f0, once every frame has been added.
  void Finish(double *f0) {
    for (; step2_ < f0_length_; ++step2_) regrowth_.Add(step1_[step2_ % step1_.size()]);
    regrowth_.Finish(f0);
  }

  int64_t redone() const { return regrowth_.redone(); }

 private:
  // The trimmed best value of frame i.
  double Trimmed(int i, double best) const {
    return i < minimum_run_ || i >= f0_length_ - minimum_run_ ? 0.0 : best;
  }

  void AddFrame(double best) {
    const int i = added_++;
    const double trimmed = Trimmed(i, best);
    // A NaN quotient fails the comparison and clears the frame.
    const double step1 =
        i < minimum_run_ || !(std::fabs((trimmed - trimmed_) / (trimmed + kGuard)) < allowed_range_)
            ? 0.0
            : trimmed;
    trimmed_ = trimmed;
    step1_[i % step1_.size()] = step1;
    if (step1 == 0.0) last_zero_ = i;
    // Frame i - half_width is final in step 2 (frames below half_width and
    // above f0_length - half_width - 1 keep their step-1 value).
    for (; step2_ <= i - half_width_; ++step2_) {
      const int m = step2_;
      const bool eroded =
          m >= half_width_ && m < f0_length_ - half_width_ && last_zero_ >= m - half_width_;
      regrowth_.Add(eroded ? 0.0 : step1_[m % step1_.size()]);
    }
  }

  int f0_length_;
  int minimum_run_;
  int half_width_;
  double allowed_range_;
  std::vector<double> step1_;  // the last half_width + 1 step-1 values
  int added_ = 0;
  double trimmed_ = 0.0;  // trimmed best value of frame added_ - 1
  int last_zero_ = -1;    // last frame that step 1 cleared
  int step2_ = 0;         // frames passed on to the regrowth
  DioRegrowth regrowth_;
};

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

  const int f0_length = GetSamplesForDIO(fs, x_length, frame_period);
  for (int i = 0; i < f0_length; ++i) temporal_positions[i] = i * frame_period / 1000.0;

  // Computed in doubles and compared before the conversion, so that an
  // extreme floor or frame period cannot overflow the int. Inputs with no
  // more frames than the minimum voiced run come out all unvoiced.
  const double minimum_run = std::trunc(1000.0 / frame_period / f0_floor + 0.5) * 2.0 + 1.0;
  if (!(minimum_run < f0_length)) {
    std::fill(f0, f0 + f0_length, 0.0);
    return;
  }

  const int decimation_ratio = MyMaxInt(MyMinInt(speed, 12), 1);
  const int y_length = x_length / decimation_ratio + 1;
  const double actual_fs = static_cast<double>(fs) / decimation_ratio;
  const kalvo_internal::DecimatedSignal y(x, x_length, decimation_ratio, 0, 0, y_length);
  DioCandidates candidates(y, actual_fs, boundary_f0_list.data(), number_of_bands,
                           temporal_positions, f0_length, f0_floor, f0_ceil);
  const int run = static_cast<int>(minimum_run);
  DioContourFixer fixer(f0_length, run, (run - 1) / 2, allowed_range, &candidates);
  std::vector<double> best;
  int first, last;
  while (candidates.Next(&first, &last, &best)) fixer.Add(best.data(), last - first);
  // f0 is written only at the end, after everything that may run out of
  // memory.
  fixer.Finish(f0);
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
