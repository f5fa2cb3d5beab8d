// Harvest F0 estimator.
//
// Candidate generation: the decimated waveform is band-pass filtered around
// 40 centre frequencies per octave; the event rates of each channel give one
// raw candidate per channel and 1 ms frame. Runs of at least 10 neighbouring
// channels that all have a raw candidate are averaged into one candidate of
// the frame; each frame also takes the candidates of the three frames on
// either side, and every candidate is refined by instantaneous frequency and
// scored.
//
// Contour fixing: candidates without a close counterpart on a neighbouring
// frame are removed; the best-scoring candidate of each frame forms a base
// contour, which loses its abrupt jumps and short sections, has its sections
// extended by tracking, selected by length and merged by score, and has its
// short gaps bridged. Each voiced section is finally smoothed by a zero-phase
// low-pass filter (internal/harvest_contour.h, as the candidates arrive).
#include "harvest.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "common.h"
#include "fft.h"
#include "internal/block_filter.h"
#include "internal/channel_candidates.h"
#include "internal/harvest_contour.h"
#include "internal/harvest_refinement.h"
#include "internal/thread_pool.h"
#include "internal/zerocrossings.h"
#include "matlabfunctions.h"

namespace {

using kalvo_internal::CheckEvent;
using kalvo_internal::harvest_contour::CandidateRows;
using kalvo_internal::harvest_contour::ContourFixer;
using kalvo_internal::harvest_refinement::RefineF0Candidates;
using kalvo_internal::harvest_refinement::SignalView;

const double kPi = 3.141592653589793;
const double kLog2 = 0.6931471805599453;

// Fixed settings of the analysis.
const double kInternalFramePeriod = 1.0;  // ms
const double kChannelsInOctave = 40.0;
const double kTargetFs = 8000.0;
const int kMaximumDecimationRatio = 12;
const int kOverlapFrames = 3;                       // neighbours on either side
const int kOverlapFactor = 2 * kOverlapFrames + 1;  // own frame plus neighbours
const int kMinimumRun = 10;                         // channels per candidate

// Limits that keep every size derived from the arguments inside an int.
const double kMaximumFsOverFloor = 16777216.0;
// The decimated signal with its longest filter, rounded up to a power of
// two, no longer than 2^30 samples (the documented input limit).
const double kMaximumFFTRequest = 1073741823.0;

// A matrix as an array of row pointers over one contiguous block, every
// entry 0.0 unless `cleared` is false (for a matrix whose every entry is
// written before it is read, which saves clearing megabytes).
class Matrix {
 public:
  Matrix(int rows, int columns, bool cleared = true)
      : data_(new double[static_cast<size_t>(rows) * static_cast<size_t>(columns)]), rows_(rows) {
    const size_t size = static_cast<size_t>(rows) * static_cast<size_t>(columns);
    if (cleared) std::fill(data_.get(), data_.get() + size, 0.0);
    for (int i = 0; i < rows; ++i) rows_[i] = data_.get() + static_cast<size_t>(i) * columns;
  }
  double **rows() { return rows_.data(); }

 private:
  std::unique_ptr<double[]> data_;
  std::vector<double *> rows_;
};

// =========================================================================
// Candidate generation
// =========================================================================

// Number of channels covering 0.9 * f0_floor .. 1.1 * f0_ceil at 40 per
// octave.
int GetNumberOfChannels(double f0_floor, double f0_ceil) {
  const double adjusted_f0_floor = f0_floor * 0.9;
  const double adjusted_f0_ceil = f0_ceil * 1.1;
  return 1 + static_cast<int>(std::log(adjusted_f0_ceil / adjusted_f0_floor) / kLog2 *
                              kChannelsInOctave);
}

// Centre frequency of every channel, the first one step above 0.9 * f0_floor.
void GetChannelList(double f0_floor, int number_of_channels, double *boundary_f0_list) {
  const double adjusted_f0_floor = f0_floor * 0.9;
  for (int i = 0; i < number_of_channels; ++i)
    boundary_f0_list[i] = std::exp2((i + 1.0) / kChannelsInOctave) * adjusted_f0_floor;
}

// Columns of the candidate matrix: room for one official candidate per 10
// channels on the frame and on its six neighbours.
int GetMaxCandidates(int number_of_channels) {
  return matlab_round(number_of_channels / 10.0) * kOverlapFactor;
}

// The decimation ratio used for a request (fs / 8000, rounded).
int GetDecimationRatio(int decimation_request) {
  return MyMaxInt(MyMinInt(decimation_request, kMaximumDecimationRatio), 1);
}

// Edge padding before decimation: at least 140 samples and a whole number of
// decimated samples.
int GetDecimationLag(int decimation_ratio) {
  return static_cast<int>(std::ceil(140.0 / decimation_ratio) * decimation_ratio);
}

// Impulse response of a channel's band-pass filter, 2 * half_length + 1
// taps: the Nuttall window modulated by cos(i * (2 pi f) / fs) for
// i = -half_length .. half_length. The phase of -i is the exact negation of
// that of i (a negated factor or dividend negates a correctly rounded
// product or quotient) and the cosine is even, so one cosine serves both
// taps.
void GetBandPassFilter(double boundary_f0, double fs, int half_length, double *filter) {
  NuttallWindow(half_length * 2 + 1, filter);
  const double angular_frequency = 2.0 * kPi * boundary_f0;
  filter[half_length] *= std::cos(0 * angular_frequency / fs);
  for (int i = 1; i <= half_length; ++i) {
    const double modulation = std::cos(i * angular_frequency / fs);
    filter[half_length + i] *= modulation;
    filter[half_length - i] *= modulation;
  }
}

// The band-pass filter of the channel centred on boundary_f0 (about two
// channel periods long), as the filter bank applies it: out[i] is the
// convolution at i + half_length + 1, one sample more than the window
// centre.
kalvo_internal::FirFilter GetBandPassTaps(double boundary_f0, double fs) {
  const int filter_length_half = matlab_round(fs / boundary_f0 * 2.0);
  kalvo_internal::FirFilter filter;
  filter.taps = std::vector<double>(filter_length_half * 2 + 1);
  GetBandPassFilter(boundary_f0, fs, filter_length_half, filter.taps.data());
  filter.shift = filter_length_half + 1;
  return filter;
}

// Per-frame mean of the four event rates, kept when it lies within 10 % of
// the centre frequency and inside the search range, else 0.0.
void GetF0CandidateContourSub(const double *const *interpolated_f0_set, int f0_length,
                              double f0_floor, double f0_ceil, double boundary_f0,
                              double *f0_candidate) {
  const double upper = boundary_f0 * 1.1;
  const double lower = boundary_f0 * 0.9;
  // Without branches, so that the loop runs on vectors (a NaN mean fails
  // every comparison and is kept).
  for (int i = 0; i < f0_length; ++i) {
    const double mean = (interpolated_f0_set[0][i] + interpolated_f0_set[1][i] +
                         interpolated_f0_set[2][i] + interpolated_f0_set[3][i]) *
                        0.25;
    const bool rejected = (mean > upper) | (mean < lower) | (mean > f0_ceil) | (mean < f0_floor);
    f0_candidate[i] = rejected ? 0.0 : mean;
  }
}

// Runs of channels with a raw candidate on the frame (frame_raw[j] > 0.0),
// the first and last channel never counted: run k covers channels
// st[k] .. ed[k] - 1.
int DetectOfficialF0CandidatesSub1(const double *frame_raw, int number_of_channels, int *st,
                                   int *ed) {
  int number_of_voiced_sections = 0;
  int previous = 0;  // flag of channel i - 1
  for (int i = 1; i < number_of_channels; ++i) {
    const int flag = i < number_of_channels - 1 && frame_raw[i] > 0.0 ? 1 : 0;
    const int tmp = flag - previous;
    if (tmp == 1) st[number_of_voiced_sections] = i;
    if (tmp == -1) ed[number_of_voiced_sections++] = i;
    previous = flag;
  }
  return number_of_voiced_sections;
}

// Official candidates of one frame: the mean raw candidate of every run of at
// least 10 channels, in channel order; the other columns are cleared.
// frame_raw[j] is the raw candidate of channel j on the frame.
int DetectOfficialF0CandidatesSub2(const double *frame_raw, int number_of_voiced_sections,
                                   const int *st, const int *ed, int max_candidates,
                                   double *f0_list) {
  int number_of_candidates = 0;
  for (int i = 0; i < number_of_voiced_sections && number_of_candidates < max_candidates; ++i) {
    if (ed[i] - st[i] < kMinimumRun) continue;
    double tmp_f0 = 0.0;
    for (int j = st[i]; j < ed[i]; ++j) tmp_f0 += frame_raw[j];
    tmp_f0 /= (ed[i] - st[i]);
    f0_list[number_of_candidates++] = tmp_f0;
  }
  for (int i = number_of_candidates; i < max_candidates; ++i) f0_list[i] = 0.0;
  return number_of_candidates;
}

// Fills f0_candidates (f0_length rows of max_candidates) with the official
// candidates of every frame; returns the largest count on any frame. The raw
// matrix has a row per channel; blocks of frames are first copied frame by
// frame into a small tile, so that each frame reads its channels in a row.
int DetectOfficialF0Candidates(const double *const *raw_f0_candidates, int number_of_channels,
                               int f0_length, int max_candidates, double **f0_candidates) {
  const int kBlock = 16;
  int number_of_candidates = 0;
  std::vector<double> tile(static_cast<size_t>(kBlock) * number_of_channels);
  std::vector<int> st(number_of_channels);
  std::vector<int> ed(number_of_channels);
  for (int first = 0; first < f0_length; first += kBlock) {
    const int block = MyMinInt(kBlock, f0_length - first);
    for (int j = 0; j < number_of_channels; ++j)
      for (int b = 0; b < block; ++b)
        tile[static_cast<size_t>(b) * number_of_channels + j] = raw_f0_candidates[j][first + b];
    for (int b = 0; b < block; ++b) {
      const double *frame_raw = tile.data() + static_cast<size_t>(b) * number_of_channels;
      const int number_of_voiced_sections =
          DetectOfficialF0CandidatesSub1(frame_raw, number_of_channels, st.data(), ed.data());
      number_of_candidates = MyMaxInt(
          number_of_candidates,
          DetectOfficialF0CandidatesSub2(frame_raw, number_of_voiced_sections, st.data(), ed.data(),
                                         max_candidates, f0_candidates[first + b]));
    }
  }
  return number_of_candidates;
}

// =========================================================================
// Drivers
// =========================================================================

// Processing blocks span this many filter-bank blocks; frames are refined in
// runs of this many frames.
const int kBankBlocksPerStep = 4;
const int kRefinementRun = 64;

// The official candidates of the frames not yet refined, frame after frame
// (each frame's list in channel order).
class OfficialCandidates {
 public:
  int first() const { return first_; }
  int end() const { return first_ + static_cast<int>(ends_.size()); }
  void Append(const double *values, int count) {
    values_.insert(values_.end(), values, values + count);
    ends_.push_back(values_.size());
  }
  int Size(int frame) const { return static_cast<int>(ends_[frame - first_] - Begin(frame)); }
  const double *Of(int frame) const { return values_.data() + Begin(frame); }
  // Forgets the frames before `frame`.
  void DropBefore(int frame) {
    const int n = frame - first_;
    if (n <= 0) return;
    const size_t cut = ends_[n - 1];
    values_.erase(values_.begin(), values_.begin() + static_cast<std::ptrdiff_t>(cut));
    ends_.erase(ends_.begin(), ends_.begin() + n);
    for (size_t &e : ends_) e -= cut;
    first_ = frame;
  }

 private:
  size_t Begin(int frame) const { return frame == first_ ? 0 : ends_[frame - first_ - 1]; }
  int first_ = 0;
  std::vector<double> values_;
  std::vector<size_t> ends_;
};

// The raw candidates of frames first .. last - 1 (times i / 1000 s) of every
// channel into raw (channel c at raw[c * (last - first)]), each channel's
// events advanced as far as the last frame needs, with the spectra of bank
// blocks first_block .. first_block + number_of_blocks - 1 shared.
void GetRawF0Candidates(const kalvo_internal::SampleSource &signal, const double *boundary_f0_list,
                        int first, int last, double f0_floor, double f0_ceil, int64_t first_block,
                        int64_t number_of_blocks, kalvo_internal::ChannelPass *pass,
                        std::vector<std::vector<double>> *scratch, double *raw,
                        const std::function<void()> &alongside) {
  const int frames = last - first;
  scratch->resize(pass->slots());
  pass->Run(
      signal, first_block, number_of_blocks, (last - 1) / 1000.0,
      [&](int c, int slot, kalvo_internal::ChannelEvents *channel) {
        double *row = raw + static_cast<size_t>(c) * frames;
        if (!channel->Valid()) {
          std::fill(row, row + frames, 0.0);
          return;
        }
        // The frame times and the four rate contours of the frames.
        std::vector<double> &work = (*scratch)[slot];
        work.resize(5 * static_cast<size_t>(frames));
        double *times = work.data();
        double *const rates[4] = {times + frames, times + 2 * frames, times + 3 * frames,
                                  times + 4 * frames};
        for (int i = 0; i < frames; ++i) times[i] = (first + i) / 1000.0;
        channel->FillRates(times, frames, rates);
        const double *set[4] = {rates[0], rates[1], rates[2], rates[3]};
        GetF0CandidateContourSub(set, frames, f0_floor, f0_ceil, boundary_f0_list[c], row);
      },
      alongside);
}

// Official candidates of frames first .. last - 1 from their raw candidates
// (raw as GetRawF0Candidates leaves it), appended in frame order.
void AddOfficialCandidates(const double *raw, int channels, int first, int last, int max_official,
                           OfficialCandidates *official) {
  const int frames = last - first;
  std::vector<double> lists(static_cast<size_t>(frames) * max_official);
  std::vector<int> counts(frames);
  const int64_t tiles = (frames + 15) / 16;
  kalvo_internal::ParallelFor(tiles, kalvo_internal::PlanSlots(tiles, 4), [&](int64_t t, int) {
    const int begin = static_cast<int>(t) * 16;
    const int n = MyMinInt(16, frames - begin);
    std::vector<const double *> rows(channels);
    for (int c = 0; c < channels; ++c) rows[c] = raw + static_cast<size_t>(c) * frames + begin;
    std::vector<double *> out(n);
    for (int b = 0; b < n; ++b)
      out[b] = lists.data() + static_cast<size_t>(begin + b) * max_official;
    DetectOfficialF0Candidates(rows.data(), channels, n, max_official, out.data());
    for (int b = 0; b < n; ++b) {
      int k = 0;
      while (k < max_official && out[b][k] != 0.0) ++k;
      counts[begin + b] = k;
    }
  });
  for (int i = 0; i < frames; ++i)
    official->Append(lists.data() + static_cast<size_t>(i) * max_official, counts[i]);
}

// The candidate columns of frames first .. last - 1 into rows[0 ..] (cleared,
// 7 n columns): the frame's own official candidates in columns 0 .. n - 1,
// those of 1, 2 and 3 frames earlier in n .. 4n - 1, and those of 1, 2 and
// 3 frames later in 4n .. 7n - 1, where such frames exist.
void FillCandidateColumns(const OfficialCandidates &official, int first, int last, int f0_length,
                          int n, double **rows) {
  for (int i = 0; i < last - first; ++i) {
    const int frame = first + i;
    for (int group = 0; group < kOverlapFactor; ++group) {
      const int offset = group == 0 ? 0 : group <= kOverlapFrames ? -group : group - kOverlapFrames;
      const int source = frame + offset;
      if (source < 0 || source >= f0_length) continue;
      const double *values = official.Of(source);
      for (int k = 0; k < official.Size(source); ++k) rows[i][k + n * group] = values[k];
    }
  }
}

// Refines frames first .. last - 1: each frame's candidates are its own
// official candidates and those of the three frames on either side (inside
// the contour), refined and scored; the survivors of each frame are
// appended to rows in column order.
void RefineFrames(const SignalView &y, double fs, int first, int last, int f0_length,
                  const OfficialCandidates &official, double f0_floor, double f0_ceil,
                  kalvo_internal::harvest_refinement::RefinementWork *work, CandidateRows *rows) {
  const int lo = MyMaxInt(0, first - kOverlapFrames);
  const int hi = MyMinInt(f0_length, last + kOverlapFrames);
  int n = 0;
  for (int i = lo; i < hi; ++i) n = MyMaxInt(n, official.Size(i));
  const int frames = last - first;
  const int columns = n * kOverlapFactor;
  std::vector<double> times(frames);
  for (int i = 0; i < frames; ++i) times[i] = (first + i) / 1000.0;
  Matrix candidates(frames, MyMaxInt(columns, 1));
  Matrix scores(frames, MyMaxInt(columns, 1));
  FillCandidateColumns(official, first, last, f0_length, n, candidates.rows());
  if (columns > 0)
    RefineF0Candidates(y, fs, times.data(), frames, columns, f0_floor, f0_ceil, candidates.rows(),
                       scores.rows(), work);
  std::vector<double> f0, score;
  for (int i = 0; i < frames; ++i) {
    f0.clear();
    score.clear();
    for (int j = 0; j < columns; ++j) {
      if (candidates.rows()[i][j] == 0.0) continue;
      f0.push_back(candidates.rows()[i][j]);
      score.push_back(scores.rows()[i][j]);
    }
    rows->Append(f0.data(), score.data(), static_cast<int>(f0.size()));
  }
}

// Refines frames first .. last - 1 in runs spread over the threads, reading
// the decimated signal from `window` (or, outside it, from `signal`), each
// thread with the refinement scratch of its slot in `works`; `alongside`,
// when given, runs once as one more task.
void RefineFramesInRuns(
    const kalvo_internal::SignalWindow &window, const kalvo_internal::SampleSource &signal,
    double fs, int first, int last, int f0_length, const OfficialCandidates &official,
    double f0_floor, double f0_ceil,
    std::vector<std::unique_ptr<kalvo_internal::harvest_refinement::RefinementWork>> *works,
    std::vector<CandidateRows> *parts_out, const std::function<void()> &alongside) {
  parts_out->clear();
  const int64_t runs = last > first ? (last - first + kRefinementRun - 1) / kRefinementRun : 0;
  const int slots = MyMinInt(static_cast<int>(works->size()), kalvo_internal::PlanSlots(runs + 1));
  std::vector<CandidateRows> parts(runs);
  const SignalView view{window.At(window.first()), static_cast<int>(window.first()),
                        static_cast<int>(window.end() - window.first()),
                        static_cast<int>(signal.length()), &signal};
  // The extra task, if any, goes first so that it starts at once.
  const int64_t extra = alongside ? 1 : 0;
  kalvo_internal::ParallelFor(runs + extra, slots, [&](int64_t index, int slot) {
    if (index < extra) {
      alongside();
      return;
    }
    const int64_t r = index - extra;
    const int begin = first + static_cast<int>(r) * kRefinementRun;
    const int end = MyMinInt(last, begin + kRefinementRun);
    RefineFrames(view, fs, begin, end, f0_length, official, f0_floor, f0_ceil, (*works)[slot].get(),
                 &parts[r]);
  });
  *parts_out = std::move(parts);
}

// One step of GetRefinedCandidates: frames first .. last - 1, the filter-bank
// blocks first_block .. + number_of_blocks - 1 and the stretch of the
// decimated signal the step reads.
struct StepPlan {
  int first = 0;
  int last = 0;
  int64_t first_block = 0;
  int64_t number_of_blocks = 0;
  int64_t window_first = 0;
  int64_t window_end = 0;
  std::unique_ptr<kalvo_internal::SignalWindow> Window(
      const kalvo_internal::SampleSource &y) const {
    return std::unique_ptr<kalvo_internal::SignalWindow>(
        new kalvo_internal::SignalWindow(y, window_first, window_end - window_first));
  }
};

// The step that starts at frame `first` with the frames before `refined`
// refined.
StepPlan PlanStep(const kalvo_internal::FilterBank &bank, double actual_fs, int f0_length,
                  int64_t step_samples, int blocks_per_step, int refinement_reach, int first,
                  int refined) {
  StepPlan plan;
  plan.first = first;
  // Frames whose sample lies before the end of this step (all that are
  // left in the last step).
  const int64_t step = static_cast<int64_t>(first / 1000.0 * actual_fs) / step_samples;
  const int64_t end_sample = (step + 1) * step_samples;
  int last = first + 1;
  while (last < f0_length && static_cast<int64_t>(last / 1000.0 * actual_fs) < end_sample) ++last;
  if (end_sample >= bank.signal_length()) last = f0_length;
  plan.last = last;

  // The signal over the step's blocks (one more for the events just after
  // its last frame) and the frames to refine.
  plan.first_block = std::min<int64_t>(step * blocks_per_step, bank.number_of_blocks() - 1);
  plan.number_of_blocks =
      std::min<int64_t>(blocks_per_step + 1, bank.number_of_blocks() - plan.first_block);
  plan.window_first =
      std::min<int64_t>(plan.first_block * bank.block_length() - bank.fft_size(),
                        static_cast<int64_t>((refined / 1000.0) * actual_fs) - refinement_reach);
  plan.window_end =
      (plan.first_block + plan.number_of_blocks) * bank.block_length() + bank.fft_size();
  return plan;
}

// The refined candidates of every 1 ms frame, handed to `consume` in frame
// order, computed in steps of a few filter-bank blocks (more with more
// threads, which changes no result): the channels' raw candidates of the
// step's frames, their official candidates, and the refinement of the
// frames whose neighbours' candidates are all known.
void GetRefinedCandidates(const kalvo_internal::DecimatedSignal &y, double actual_fs,
                          const double *boundary_f0_list, int number_of_channels, int f0_length,
                          double f0_floor, double f0_ceil,
                          const std::function<void(const CandidateRows &)> &consume) {
  std::vector<kalvo_internal::FirFilter> filters(static_cast<size_t>(number_of_channels));
  kalvo_internal::ParallelFor(
      number_of_channels, kalvo_internal::PlanSlots(number_of_channels),
      [&](int64_t c, int) { filters[c] = GetBandPassTaps(boundary_f0_list[c], actual_fs); });
  const kalvo_internal::FilterBank bank(y.length(), nullptr, filters);
  const int max_official = GetMaxCandidates(number_of_channels) / kOverlapFactor;

  kalvo_internal::ChannelPass pass(bank, actual_fs);

  const int threads = kalvo_internal::PlanSlots(1 << 20);
  const int blocks_per_step = MyMinInt(16, MyMaxInt(kBankBlocksPerStep, 2 * threads));
  const int64_t step_samples = static_cast<int64_t>(blocks_per_step) * bank.block_length();
  std::vector<std::unique_ptr<kalvo_internal::harvest_refinement::RefinementWork>> works;
  works.reserve(static_cast<size_t>(threads));
  for (int slot = 0; slot < threads; ++slot)
    works.emplace_back(new kalvo_internal::harvest_refinement::RefinementWork(actual_fs));
  // Samples the refinement may read around a frame: the longest window
  // (the lowest official candidate is at least f0_floor) and rounding.
  const int refinement_reach = static_cast<int>(1.5 * actual_fs / f0_floor + 1.0) + 4;
  OfficialCandidates official;
  std::vector<double> raw;
  std::vector<std::vector<double>> channel_scratch;
  std::vector<CandidateRows> parts;  // refined in the last step, not yet fixed
  int refined = 0;
  StepPlan plan =
      PlanStep(bank, actual_fs, f0_length, step_samples, blocks_per_step, refinement_reach, 0, 0);
  std::unique_ptr<kalvo_internal::SignalWindow> window = plan.Window(y);
  for (;;) {
    const int first = plan.first;
    const int last = plan.last;
    raw.resize(static_cast<size_t>(number_of_channels) * (last - first));
    // The contour fixing of the rows refined in the previous step runs
    // beside the channels of this one.
    GetRawF0Candidates(*window, boundary_f0_list, first, last, f0_floor, f0_ceil, plan.first_block,
                       plan.number_of_blocks, &pass, &channel_scratch, raw.data(), [&] {
                         for (const CandidateRows &part : parts) consume(part);
                       });
    AddOfficialCandidates(raw.data(), number_of_channels, first, last, max_official, &official);

    // The next step's signal is read beside this step's refinement.
    const int ready = last == f0_length ? f0_length : last - kOverlapFrames;
    const int next_refined = MyMaxInt(refined, ready);
    std::unique_ptr<kalvo_internal::SignalWindow> next_window;
    std::function<void()> read_next;
    if (last < f0_length) {
      plan = PlanStep(bank, actual_fs, f0_length, step_samples, blocks_per_step, refinement_reach,
                      last, next_refined);
      read_next = [&] { next_window = plan.Window(y); };
    }
    RefineFramesInRuns(*window, y, actual_fs, refined, ready, f0_length, official, f0_floor,
                       f0_ceil, &works, &parts, read_next);
    refined = next_refined;
    official.DropBefore(MyMaxInt(0, refined - kOverlapFrames));
    if (last >= f0_length) break;
    window = std::move(next_window);
  }
  for (const CandidateRows &part : parts) consume(part);
}

// The F0 contour on the 1 ms grid, fixed and smoothed, written to f0 at
// frame_period (f0_length_out frames; see ContourFixer).
void HarvestGeneralBody(const double *x, int x_length, int fs, int decimation_request,
                        double f0_floor, double f0_ceil, double frame_period, int f0_length_out,
                        double *f0) {
  const int number_of_channels = GetNumberOfChannels(f0_floor, f0_ceil);
  std::vector<double> boundary_f0_list(number_of_channels);
  GetChannelList(f0_floor, number_of_channels, boundary_f0_list.data());

  const int decimation_ratio = GetDecimationRatio(decimation_request);
  const int y_length =
      static_cast<int>(std::ceil(static_cast<double>(x_length) / decimation_ratio));
  const double actual_fs = static_cast<double>(fs) / decimation_ratio;
  const int f0_length = GetSamplesForHarvest(fs, x_length, kInternalFramePeriod);

  const int lag = decimation_ratio > 1 ? GetDecimationLag(decimation_ratio) : 0;
  const kalvo_internal::DecimatedSignal y(x, x_length, decimation_ratio, lag,
                                          lag / decimation_ratio, y_length);
  // The contour reaches f0 only when it is complete.
  std::vector<double> contour(f0_length_out, 0.0);
  ContourFixer fixer(f0_length, frame_period, f0_length_out, contour.data());
  GetRefinedCandidates(y, actual_fs, boundary_f0_list.data(), number_of_channels, f0_length,
                       f0_floor, f0_ceil, [&fixer](const CandidateRows &part) { fixer.Add(part); });
  fixer.Finish();
  std::copy(contour.begin(), contour.end(), f0);
}

// True when the arguments lie inside the documented limits, so that every
// size derived from them fits in an int.
bool HarvestArgumentsAreValid(const double *x, int x_length, int fs, const HarvestOption *option) {
  if (x == nullptr || x_length < 1 || fs < 1) return false;
  const double f0_floor = option->f0_floor;
  const double f0_ceil = option->f0_ceil;
  if (!(f0_floor > 0.0 && f0_floor < f0_ceil && f0_ceil <= fs)) return false;
  if (!(fs / f0_floor <= kMaximumFsOverFloor)) return false;
  if (GetSamplesForHarvest(fs, x_length, kInternalFramePeriod) <= 0) return false;

  // The FFT length of the decimated signal and its filters.
  const int decimation_ratio = GetDecimationRatio(matlab_round(fs / kTargetFs));
  const double y_length = std::ceil(static_cast<double>(x_length) / decimation_ratio);
  const double lowest_channel = std::exp2(1.0 / kChannelsInOctave) * (f0_floor * 0.9);
  const double request =
      y_length + 5.0 +
      2.0 * std::floor(2.0 * (static_cast<double>(fs) / decimation_ratio) / lowest_channel);
  return request <= kMaximumFFTRequest;
}

}  // namespace

void InitializeHarvestOption(HarvestOption *option) {
  if (option == nullptr) return;
  option->f0_floor = 71.0;
  option->f0_ceil = 800.0;
  option->frame_period = 5.0;
}

int GetSamplesForHarvest(int fs, int x_length, double frame_period) {
  if (fs <= 0 || x_length < 0 || !(frame_period > 0.0) || !std::isfinite(frame_period)) return 0;
  const double frames = 1000.0 * x_length / fs / frame_period;
  if (!(frames < static_cast<double>(INT_MAX))) return 0;
  return static_cast<int>(frames) + 1;
}

void Harvest(const double *x, int x_length, int fs, const HarvestOption *option,
             double *temporal_positions, double *f0) {
  if (temporal_positions == nullptr || f0 == nullptr) return;
  HarvestOption defaults;
  if (option == nullptr) {
    InitializeHarvestOption(&defaults);
    option = &defaults;
  }
  const double frame_period = option->frame_period;
  const int f0_length = GetSamplesForHarvest(fs, x_length, frame_period);
  if (f0_length <= 0) return;
  for (int i = 0; i < f0_length; ++i) {
    temporal_positions[i] = i * frame_period / 1000.0;
    f0[i] = 0.0;
  }
  if (!HarvestArgumentsAreValid(x, x_length, fs, option)) return;

  HarvestGeneralBody(x, x_length, fs, matlab_round(fs / kTargetFs), option->f0_floor,
                     option->f0_ceil, frame_period, f0_length, f0);
}
