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
// low-pass filter.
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
#include "internal/harvest_refinement.h"
#include "internal/thread_pool.h"
#include "internal/zerocrossings.h"
#include "matlabfunctions.h"

namespace {

using kalvo_internal::CheckEvent;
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

// Contour fixing constants.
const double kNeighbourAgreement = 0.05;
const double kJumpTolerance = 0.008;
const int kShortestSection = 6;  // end - start of a kept section
const double kTrackingTolerance = 0.18;
const int kExtensionReach = 100;
const int kMissesBeforeStopping = 4;
const double kLengthRuleConstant = 2200.0;
const int kGapLimit = 9;
const int kSmoothingLag = 300;

// Second-order Butterworth low-pass, cut-off 30 Hz at the 1 kHz frame rate.
const double kSmoothingB0 = 0.007820208033497172;
const double kSmoothingB1 = 0.015640416066994345;
const double kSmoothingA1 = 1.7347257688092754;
const double kSmoothingA2 = -0.7660066009432641;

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
// Contour fixing
// =========================================================================

// The refined candidates of every frame with their scores, row by row: a
// row lists a frame's entries in the order of the candidate columns (own
// candidates, then those of 1, 2, 3 frames earlier and 1, 2, 3 frames
// later). The rules below ignore entries of 0.0 (a distance of 1 is never
// within their tolerances, a score of 0.0 is never the best), so a row
// holds only the surviving candidates, which is what keeps the contour
// fixing's memory proportional to the frames.
class CandidateRows {
 public:
  // Adds the next frame's row.
  void Append(const double *f0, const double *score, int count) {
    f0_.insert(f0_.end(), f0, f0 + count);
    score_.insert(score_.end(), score, score + count);
    ends_.push_back(f0_.size());
  }
  // Appends the rows of `other` after these.
  void Extend(const CandidateRows &other) {
    const size_t base = f0_.size();
    f0_.insert(f0_.end(), other.f0_.begin(), other.f0_.end());
    score_.insert(score_.end(), other.score_.begin(), other.score_.end());
    for (size_t end : other.ends_) ends_.push_back(base + end);
  }
  int frames() const { return static_cast<int>(ends_.size()); }
  // Forgets the first n rows (the others move to the front).
  void DropFront(int n) {
    if (n <= 0) return;
    const size_t cut = ends_[n - 1];
    f0_.erase(f0_.begin(), f0_.begin() + static_cast<std::ptrdiff_t>(cut));
    score_.erase(score_.begin(), score_.begin() + static_cast<std::ptrdiff_t>(cut));
    ends_.erase(ends_.begin(), ends_.begin() + n);
    for (size_t &e : ends_) e -= cut;
  }
  int Size(int i) const { return static_cast<int>(ends_[i] - Begin(i)); }
  const double *F0(int i) const { return f0_.data() + Begin(i); }
  const double *Score(int i) const { return score_.data() + Begin(i); }
  double *F0(int i) { return f0_.data() + Begin(i); }
  double *Score(int i) { return score_.data() + Begin(i); }

 private:
  size_t Begin(int i) const { return i == 0 ? 0 : ends_[i - 1]; }
  std::vector<double> f0_;
  std::vector<double> score_;
  std::vector<size_t> ends_;
};

// The candidate of the row closest (relatively) to reference_f0, if within
// allowed_range; equal distances go to the later column. *best_error is the
// smallest distance found, or allowed_range.
double SelectBestF0(double reference_f0, const double *f0_candidates, int number_of_candidates,
                    double allowed_range, double *best_error) {
  double best_f0 = 0.0;
  *best_error = allowed_range;
  for (int i = 0; i < number_of_candidates; ++i) {
    const double tmp = std::fabs(reference_f0 - f0_candidates[i]) / reference_f0;
    if (tmp <= *best_error) {
      best_f0 = f0_candidates[i];
      *best_error = tmp;
    }
  }
  return best_f0;
}

// True when some candidate of the row lies within allowed_range of
// reference_f0 (relative distance |r - c| / r). This is the test "the best
// error of SelectBestF0(r, row, tolerance 1.0) is at most allowed_range" for
// allowed_range below 1, stopping at the first candidate that passes.
bool HasCandidateWithin(double reference_f0, const double *f0_candidates, int number_of_candidates,
                        double allowed_range) {
  for (int i = 0; i < number_of_candidates; ++i)
    if (std::fabs(reference_f0 - f0_candidates[i]) / reference_f0 <= allowed_range) return true;
  return false;
}

// Clears candidate (i, j) when no candidate of the snapshot rows i - 1 and
// i + 1 lies within 5 % of it.
void RemoveUnreliableCandidatesSub(int i, int j, const double *next, int next_size,
                                   const double *previous, int previous_size, CandidateRows *rows) {
  const double reference_f0 = rows->F0(i)[j];
  if (reference_f0 == 0.0) return;
  if (HasCandidateWithin(reference_f0, next, next_size, kNeighbourAgreement) ||
      HasCandidateWithin(reference_f0, previous, previous_size, kNeighbourAgreement))
    return;
  rows->F0(i)[j] = 0.0;
  rows->Score(i)[j] = 0.0;
}

// The best-scoring candidate of a row (ties keep the earlier column), 0.0
// when no score is positive.
double BestScoringCandidate(const double *f0, const double *score, int count) {
  double best = 0.0, best_score = 0.0;
  for (int j = 0; j < count; ++j) {
    if (score[j] > best_score) {
      best = f0[j];
      best_score = score[j];
    }
  }
  return best;
}

// Step 1 on a frame from frame 2 on: 0.0 when the base value departs both
// from the linear prediction of the two previous base values and from the
// previous one by more than allowed_range (relative), else the base value.
double Step1Value(double base, double previous, double before_previous, double allowed_range) {
  if (base == 0.0) return 0.0;
  const double reference_f0 = previous * 2.0 - before_previous;
  return (std::fabs((base - reference_f0) / reference_f0) > allowed_range &&
          std::fabs(base - previous) / previous > allowed_range)
             ? 0.0
             : base;
}

// Voiced sections of a contour, the first and last frame treated as
// unvoiced: entry 2k is the first frame of section k, entry 2k + 1 its last.
// boundary_list holds f0_length entries; returns the number written.
int GetBoundaryList(const double *f0, int f0_length, int *boundary_list) {
  if (f0_length < 2) return 0;
  int number_of_boundaries = 0;
  int previous = 0;  // frame 0 counts as unvoiced
  for (int i = 1; i < f0_length; ++i) {
    const int current = (i == f0_length - 1) ? 0 : (f0[i] > 0.0 ? 1 : 0);
    if (current != previous) {
      boundary_list[number_of_boundaries] = i - number_of_boundaries % 2;
      number_of_boundaries++;
    }
    previous = current;
  }
  return number_of_boundaries;
}

// The contour of one section: its values over the frames it may reach and
// 0.0 everywhere else. Only frames first .. first + values.size() - 1 are
// stored; the rest of the (conceptually full-length) contour is 0.0.
struct SectionContour {
  int first;
  std::vector<double> values;

  double At(int frame) const {
    const int k = frame - first;
    return (k >= 0 && k < static_cast<int>(values.size())) ? values[k] : 0.0;
  }
  double &Ref(int frame) { return values[frame - first]; }
};

// One contour per section, covering the frames that extension can reach
// (`margin` frames beyond each edge).
void GetMultiChannelF0(const double *f0, int f0_length, const int *boundary_list,
                       int number_of_boundaries, int margin,
                       std::vector<SectionContour> *multi_channel_f0) {
  multi_channel_f0->resize(number_of_boundaries / 2);
  for (int i = 0; i < number_of_boundaries / 2; ++i) {
    const int st = boundary_list[i * 2];
    const int ed = boundary_list[i * 2 + 1];
    SectionContour &contour = (*multi_channel_f0)[i];
    contour.first = MyMaxInt(0, st - margin);
    const int last = MyMinInt(f0_length - 1, ed + margin);
    contour.values = std::vector<double>(last - contour.first + 1, 0.0);
    for (int j = st; j <= ed; ++j) contour.Ref(j) = f0[j];
  }
}

int MyAbsInt(int x) { return x > 0 ? x : -x; }

// Tracks candidates from frame `origin` towards `last_point` (direction
// shift = +1 or -1), writing each frame's choice (0.0 when none is within
// allowed_range of the tracked F0) into the section contour; stops after 4
// consecutive misses. Returns the last frame that received a value.
int ExtendF0(int origin, int last_point, int shift, const CandidateRows &rows, double allowed_range,
             SectionContour *extended_f0) {
  const int threshold = kMissesBeforeStopping;
  double tmp_f0 = extended_f0->At(origin);
  int shifted_origin = origin;

  const int distance = MyAbsInt(last_point - origin);
  int count = 0;
  double dammy;
  for (int i = 0; i <= distance; ++i) {
    const int target = origin + shift * (i + 1);
    extended_f0->Ref(target) =
        SelectBestF0(tmp_f0, rows.F0(target), rows.Size(target), allowed_range, &dammy);
    if (extended_f0->At(target) == 0.0) {
      count++;
    } else {
      tmp_f0 = extended_f0->At(target);
      count = 0;
      shifted_origin = target;
    }
    if (count == threshold) break;
  }
  return shifted_origin;
}

// Exchanges sections index1 and index2 (contours and boundary pairs).
void Swap(int index1, int index2, std::vector<SectionContour> *f0, int *boundary) {
  std::swap((*f0)[index1], (*f0)[index2]);
  std::swap(boundary[index1 * 2], boundary[index2 * 2]);
  std::swap(boundary[index1 * 2 + 1], boundary[index2 * 2 + 1]);
}

// Keeps the sections that are long enough for their mean F0 (more frames
// than 2200 / mean), moving them to the front in their previous order.
int ExtendSub(std::vector<SectionContour> *extended_f0, int *boundary_list,
              int number_of_sections) {
  int count = 0;
  for (int i = 0; i < number_of_sections; ++i) {
    const int st = boundary_list[i * 2];
    const int ed = boundary_list[i * 2 + 1];
    double mean_f0 = 0.0;
    for (int j = st; j < ed; ++j) mean_f0 += (*extended_f0)[i].At(j);
    mean_f0 /= (ed - st);
    if (kLengthRuleConstant / mean_f0 < (ed - st)) Swap(count++, i, extended_f0, boundary_list);
  }
  return count;
}

// Extends every section forwards and backwards by tracking (in place), then
// selects them by length. Returns the number kept.
int Extend(std::vector<SectionContour> *extended_f0, int number_of_sections, int f0_length,
           int *boundary_list, const CandidateRows &rows, double allowed_range) {
  for (int i = 0; i < number_of_sections; ++i) {
    boundary_list[i * 2 + 1] =
        ExtendF0(boundary_list[i * 2 + 1],
                 MyMinInt(f0_length - 2, boundary_list[i * 2 + 1] + kExtensionReach), 1, rows,
                 allowed_range, &(*extended_f0)[i]);
    boundary_list[i * 2] =
        ExtendF0(boundary_list[i * 2], MyMaxInt(1, boundary_list[i * 2] - kExtensionReach), -1,
                 rows, allowed_range, &(*extended_f0)[i]);
  }
  return ExtendSub(extended_f0, boundary_list, number_of_sections);
}

// The order in which sections are merged: an insertion pass on the section
// starts that always compares with position i, so a section that must move
// two or more places is not fully sorted.
void MakeSortedOrder(const int *boundary_list, int number_of_sections, int *order) {
  for (int i = 0; i < number_of_sections; ++i) order[i] = i;
  for (int i = 1; i < number_of_sections; ++i) {
    for (int j = i - 1; j >= 0; --j) {
      if (boundary_list[order[j] * 2] > boundary_list[order[i] * 2]) {
        const int tmp = order[i];
        order[i] = order[j];
        order[j] = tmp;
      } else {
        break;
      }
    }
  }
}

// The largest score among the frame's candidates equal to f0, or 0.0.
double SearchScore(double f0, const double *f0_candidates, const double *f0_scores,
                   int number_of_candidates) {
  double score = 0.0;
  for (int i = 0; i < number_of_candidates; ++i)
    if (f0 == f0_candidates[i] && score < f0_scores[i]) score = f0_scores[i];
  return score;
}

// Merges section f0_2 (frames st2 .. ed2) into the merged contour, which
// spans st1 .. ed1; where they overlap the higher total score wins. Returns
// the new last frame of the merged span.
int MergeF0Sub(const double *f0_1, int st1, int ed1, const SectionContour &f0_2, int st2, int ed2,
               const CandidateRows &rows, double *merged_f0) {
  if (st1 <= st2 && ed1 >= ed2) return ed1;

  if (st2 > ed1) {
    for (int i = st2; i <= ed2; ++i) merged_f0[i] = f0_2.At(i);
    return ed2;
  }

  double score1 = 0.0;
  double score2 = 0.0;
  for (int i = st2; i <= ed1; ++i) {
    score1 += SearchScore(f0_1[i], rows.F0(i), rows.Score(i), rows.Size(i));
    score2 += SearchScore(f0_2.At(i), rows.F0(i), rows.Score(i), rows.Size(i));
  }
  if (score1 > score2) {
    for (int i = ed1; i <= ed2; ++i) merged_f0[i] = f0_2.At(i);
  } else {
    for (int i = st2; i <= ed2; ++i) merged_f0[i] = f0_2.At(i);
  }
  return ed2;
}

// Merged contour of the kept sections. The merged span lives in boundary
// entries 0 and 1.
void MergeF0(const std::vector<SectionContour> &multi_channel_f0, int *boundary_list,
             int number_of_channels, int f0_length, const CandidateRows &rows, double *merged_f0) {
  std::vector<int> order(number_of_channels);
  MakeSortedOrder(boundary_list, number_of_channels, order.data());

  for (int i = 0; i < f0_length; ++i) merged_f0[i] = multi_channel_f0[0].At(i);

  for (int i = 1; i < number_of_channels; ++i) {
    const int k = order[i];
    if (boundary_list[k * 2] - boundary_list[1] > 0) {
      for (int j = boundary_list[k * 2]; j <= boundary_list[k * 2 + 1]; ++j)
        merged_f0[j] = multi_channel_f0[k].At(j);
      boundary_list[0] = boundary_list[k * 2];
      boundary_list[1] = boundary_list[k * 2 + 1];
    } else {
      boundary_list[1] =
          MergeF0Sub(merged_f0, boundary_list[0], boundary_list[1], multi_channel_f0[k],
                     boundary_list[k * 2], boundary_list[k * 2 + 1], rows, merged_f0);
    }
  }
}

// Extends, selects and merges the sections of the step-2 contour.
// Returns the number of sections kept (with none the output is the step-2
// contour).
int FixStep3(const double *f0_step2, int f0_length, const CandidateRows &rows, double allowed_range,
             double *f0_step3) {
  for (int i = 0; i < f0_length; ++i) f0_step3[i] = f0_step2[i];
  std::vector<int> boundary_list(f0_length);
  const int number_of_boundaries = GetBoundaryList(f0_step2, f0_length, boundary_list.data());

  std::vector<SectionContour> multi_channel_f0;
  GetMultiChannelF0(f0_step2, f0_length, boundary_list.data(), number_of_boundaries,
                    kExtensionReach + 1, &multi_channel_f0);

  const int number_of_channels = Extend(&multi_channel_f0, number_of_boundaries / 2, f0_length,
                                        boundary_list.data(), rows, allowed_range);

  if (number_of_channels != 0)
    MergeF0(multi_channel_f0, boundary_list.data(), number_of_channels, f0_length, rows, f0_step3);
  return number_of_channels;
}

// Bridges gaps of fewer than `threshold` frames between consecutive sections
// by a straight line from (left value + 1) to (right value - 1).
void FixStep4(const double *f0_step3, int f0_length, int threshold, double *f0_step4) {
  for (int i = 0; i < f0_length; ++i) f0_step4[i] = f0_step3[i];
  std::vector<int> boundary_list(f0_length);
  const int number_of_boundaries = GetBoundaryList(f0_step3, f0_length, boundary_list.data());

  for (int i = 0; i < number_of_boundaries / 2 - 1; ++i) {
    const int distance = boundary_list[(i + 1) * 2] - boundary_list[i * 2 + 1] - 1;
    if (distance >= threshold || distance <= 0) continue;
    const double tmp0 = f0_step3[boundary_list[i * 2 + 1]] + 1.0;
    const double tmp1 = f0_step3[boundary_list[(i + 1) * 2]] - 1.0;
    const double coefficient = (tmp1 - tmp0) / (distance + 1.0);
    int count = 1;
    for (int j = boundary_list[i * 2 + 1] + 1; j <= boundary_list[(i + 1) * 2] - 1; ++j)
      f0_step4[j] = tmp0 + coefficient * count++;
  }
}

// One step of the smoothing recursion on input u: the state (w1, w2) moves
// on and the output is returned. Evaluated as ((a1 w1 + u) + a2 w2) and
// ((b1 w1 + b0 w) + b0 w2).
inline double SmoothingStep(double u, double *w1, double *w2) {
  const double wt = kSmoothingA1 * *w1 + u + kSmoothingA2 * *w2;
  const double y = kSmoothingB1 * *w1 + kSmoothingB0 * wt + kSmoothingB0 * *w2;
  *w2 = *w1;
  *w1 = wt;
  return y;
}

// The recursion on inputs that repeat with a short period settles, in
// floating point, into states that repeat exactly (a fixed point or a short
// cycle) within a few hundred steps; from then on every later state is known
// without running the steps, bit for bit.
class PeriodicRun {
 public:
  // Runs `steps` steps on the inputs input(k), k = 0 .. steps - 1, which
  // repeat with period `period` (1 .. kLongestCycle), from the state
  // (*w1, *w2), leaving the final state there.
  template <class Input>
  void Run(const Input &input, int64_t steps, int period, double *w1, double *w2) {
    for (int64_t k = 0; k < steps; ++k) {
      SmoothingStep(input(k), w1, w2);
      const int slot = static_cast<int>(k % kHistory);
      w1s_[slot] = *w1;
      w2s_[slot] = *w2;
      if (k < kHistory) continue;
      // A state equal to the one q steps back, q a multiple of the input
      // period, repeats with period q from here on.
      for (int q = period; q <= kLongestCycle; q += period) {
        const int back = static_cast<int>((k - q) % kHistory);
        if (w1s_[back] != *w1 || w2s_[back] != *w2) continue;
        const int64_t left = steps - 1 - k;  // steps still to run
        const int64_t offset = (q - left % q) % q;
        const int at = static_cast<int>((k - offset) % kHistory);
        *w1 = w1s_[at];
        *w2 = w2s_[at];
        return;
      }
    }
  }

  static const int kLongestCycle = 64;

 private:
  static const int kHistory = 2 * kLongestCycle;
  double w1s_[kHistory];
  double w2s_[kHistory];
};

// Zero-phase low-pass filtering of one voiced section (values x[0 .. n - 1])
// that lies at frames st .. st + n - 1 of a padded contour of padded_length
// frames and is extended over the whole of it by its first and last values:
// a forward pass from zero state over the padded contour, then a backward
// pass from zero state over the forward output, from the last frame down.
// Writes the filtered values of the section's frames to y[0 .. n - 1].
void FilteringF0(const double *x, int n, int64_t st, int64_t padded_length, double *y,
                 std::vector<double> *forward) {
  const int64_t ed = st + n - 1;
  PeriodicRun periodic;
  // Forward pass: the constant lead-in (only its final state matters), the
  // section, then the constant tail until its states repeat.
  double w1 = 0.0, w2 = 0.0;
  const double first = x[0], last = x[n - 1];
  periodic.Run([first](int64_t) { return first; }, st, 1, &w1, &w2);
  forward->clear();
  for (int i = 0; i < n; ++i) forward->push_back(SmoothingStep(x[i], &w1, &w2));
  // Outputs from frame `cycle_start` on repeat with period `cycle` (once
  // the state after frame f equals the one `cycle` frames earlier, the
  // output from frame f + 1 - cycle on does); frames below `stored_end` are
  // stored.
  const int kHistory = 2 * PeriodicRun::kLongestCycle;
  int64_t stored_end = padded_length, cycle_start = padded_length;
  int cycle = 1;
  std::vector<double> w1s(kHistory), w2s(kHistory);
  for (int64_t f = ed + 1; f < padded_length; ++f) {
    forward->push_back(SmoothingStep(last, &w1, &w2));
    const int64_t k = f - (ed + 1);
    w1s[k % kHistory] = w1;
    w2s[k % kHistory] = w2;
    if (k < kHistory) continue;
    int q = 1;
    for (; q <= PeriodicRun::kLongestCycle; ++q) {
      const int64_t back = (k - q) % kHistory;
      if (w1s[back] == w1 && w2s[back] == w2) break;
    }
    if (q <= PeriodicRun::kLongestCycle) {
      stored_end = f + 1;
      cycle_start = f + 1 - q;
      cycle = q;
      break;
    }
  }
  const double *stored = forward->data();
  const auto output = [&](int64_t frame) {
    if (frame >= stored_end) frame = cycle_start + (frame - cycle_start) % cycle;
    return stored[frame - st];
  };
  // Backward pass: the repeating tail from the last frame down to
  // stored_end, then the stored frames down to the section's first.
  w1 = w2 = 0.0;
  const int64_t tail = padded_length - stored_end;
  periodic.Run([&](int64_t k) { return output(padded_length - 1 - k); }, tail, cycle, &w1, &w2);
  for (int64_t f = stored_end - 1; f >= st; --f) {
    const double out = SmoothingStep(output(f), &w1, &w2);
    if (f <= ed) y[f - st] = out;
  }
}

// Smooths every voiced section (a run of frames above 0.0) of frames
// first .. first + f0_length - 1 of a contour of total_length frames, as a
// section of that contour padded with 300 frames of 0.0 on each side; frames
// outside the sections are not written. smoothed_f0 may be f0.
void SmoothF0Piece(const double *f0, int f0_length, int64_t first, int64_t total_length,
                   double *smoothed_f0) {
  const int64_t padded_length = total_length + 2 * kSmoothingLag;
  std::vector<double> section, filtered, forward;
  for (int i = 0; i < f0_length;) {
    if (!(f0[i] > 0.0)) {
      if (smoothed_f0 == f0) smoothed_f0[i] = 0.0;  // as a separate output starts
      ++i;
      continue;
    }
    int end = i;
    while (end < f0_length && f0[end] > 0.0) ++end;
    section.assign(f0 + i, f0 + end);
    filtered.resize(section.size());
    FilteringF0(section.data(), end - i, first + i + kSmoothingLag, padded_length, filtered.data(),
                &forward);
    std::copy(filtered.begin(), filtered.end(), smoothed_f0 + i);
    i = end;
  }
}

// The contour fixing and smoothing run on the refined candidates as they
// arrive, frame after frame, in pieces cut inside long unvoiced stretches.
//
// Candidate removal, the base contour and steps 1 and 2 look a few frames
// around each frame and run as the rows arrive. Steps 3 and 4 and the
// smoothing reach further, but only so far from a voiced section of the
// step-2 contour: extension by 101 frames beyond each edge, merging inside
// the extended sections, gap bridging over 8 frames, smoothing within a
// section. A cut in the middle of 256 or more unvoiced step-2 frames
// therefore leaves more than 101 + 8 frames that no step on either side
// reaches, and each piece is fixed on its own as a contour of its frames,
// with the same result as the whole contour (the first and last frame of a
// piece lie inside unvoiced stretches, as the contour's own ends count; the
// smoothing is placed by the piece's position in the whole). Only a piece's
// rows are kept. One rule is global: when no section of the whole contour
// survives the length rule, step 3 keeps the step-2 contour, otherwise it
// clears everything outside the kept sections; pieces without a kept
// section wait until the first one appears anywhere (or the contour ends).
class ContourFixer {
 public:
  // f0_length frames of 1 ms; the fixed, smoothed frame i goes to
  // out[i] when out_frame_period is 1.0, else out[k] takes frame
  // min(f0_length - 1, round(k * out_frame_period)) for k < out_length.
  ContourFixer(int f0_length, double out_frame_period, int out_length, double *out)
      : f0_length_(f0_length),
        out_frame_period_(out_frame_period),
        out_length_(out_length),
        out_(out) {}

  // The refined candidates of the next frames, in order.
  void Add(const CandidateRows &more) {
    rows_.Extend(more);
    // Row i is final once row i + 1 has arrived (or i is the last frame).
    while (next_ + 1 < rows_first_ + rows_.frames()) Step(next_++);
  }

  void Finish() {
    while (next_ < f0_length_) Step(next_++);
    if (piece_start_ < f0_length_) CutAt(f0_length_);
    // No kept section anywhere: the pieces waiting keep their step-2 contour.
    for (Piece &piece : waiting_) Emit(&piece, false);
    waiting_.clear();
  }

 private:
  static const int kCutGap = 256;  // unvoiced step-2 frames around a cut
  static const int kMinimumPiece = 4096;

  struct Piece {
    int first;
    std::vector<double> step2;
  };

  int Local(int frame) const { return frame - rows_first_; }

  // Removal, base contour, steps 1 and 2 of frame i (row i + 1 present
  // unless i is the last frame).
  void Step(int i) {
    const int r = Local(i);
    if (i >= 1 && i <= f0_length_ - 2) {
      current_.assign(rows_.F0(r), rows_.F0(r) + rows_.Size(r));
      for (int j = 0; j < rows_.Size(r); ++j)
        RemoveUnreliableCandidatesSub(r, j, rows_.F0(r + 1), rows_.Size(r + 1), previous_.data(),
                                      static_cast<int>(previous_.size()), &rows_);
      std::swap(previous_, current_);
    } else if (i == 0) {
      previous_.assign(rows_.F0(r), rows_.F0(r) + rows_.Size(r));
    }
    // Base contour and step 1.
    const double base = BestScoringCandidate(rows_.F0(r), rows_.Score(r), rows_.Size(r));
    const double step1 = i >= 2 ? Step1Value(base, base1_, base2_, kJumpTolerance) : 0.0;
    base2_ = base1_;
    base1_ = base;
    // Step 2: runs of flagged frames (frame 0 and the last never flagged)
    // of 6 frames or fewer are cleared once they end.
    step2_.push_back(step1);
    const bool flag = i != 0 && i != f0_length_ - 1 && step1 > 0.0;
    if (flag && run_start_ < 0) run_start_ = i;
    if (!flag && run_start_ >= 0) {
      if (i - 1 - run_start_ < kShortestSection)
        for (int j = run_start_; j < i; ++j) step2_[j - piece_start_] = 0.0;
      run_start_ = -1;
    }
    // Frames before a run still open may yet be cleared.
    const int final_end = run_start_ >= 0 && i - run_start_ < kShortestSection ? run_start_ : i + 1;
    for (; final_ < final_end; ++final_) {
      const bool voiced =
          final_ != 0 && final_ != f0_length_ - 1 && step2_[final_ - piece_start_] > 0.0;
      unvoiced_run_ = voiced ? 0 : unvoiced_run_ + 1;
      if (unvoiced_run_ >= kCutGap && final_ + 1 - piece_start_ >= kMinimumPiece)
        CutAt(final_ + 1 - kCutGap / 2);
    }
  }

  // Fixes the piece piece_start_ .. end - 1 (its step-2 frames final) and
  // starts the next one at `end`.
  void CutAt(int end) {
    Piece piece;
    piece.first = piece_start_;
    const int n = end - piece_start_;
    piece.step2.assign(step2_.begin(), step2_.begin() + n);
    step2_.erase(step2_.begin(), step2_.begin() + n);
    std::vector<double> step3(n);
    const int kept = FixStep3(piece.step2.data(), n, rows_, kTrackingTolerance, step3.data());
    if (kept > 0 && !any_kept_) {
      any_kept_ = true;
      for (Piece &waiting : waiting_) Emit(&waiting, true);
      waiting_.clear();
    }
    if (kept > 0) {
      piece.step2 = std::move(step3);
      Emit(&piece, false);
    } else if (any_kept_) {
      Emit(&piece, true);
    } else {
      waiting_.push_back(std::move(piece));
    }
    rows_.DropFront(end - rows_first_);
    rows_first_ = end;
    piece_start_ = end;
  }

  // Step 4 and the smoothing of a piece's step-3 contour (held in
  // piece->step2), or of an all-unvoiced one, written to the output.
  void Emit(Piece *piece, bool unvoiced) {
    const int n = static_cast<int>(piece->step2.size());
    std::vector<double> fixed(n, 0.0);
    if (!unvoiced) FixStep4(piece->step2.data(), n, kGapLimit, fixed.data());
    SmoothF0Piece(fixed.data(), n, piece->first, f0_length_, fixed.data());
    if (out_frame_period_ == 1.0) {
      std::copy(fixed.begin(), fixed.end(), out_ + piece->first);
      return;
    }
    // Output frames whose nearest 1 ms frame lies in the piece.
    const int end = piece->first + n;
    int k = static_cast<int>(std::floor((piece->first - 0.5) / out_frame_period_));
    if (k < 0) k = 0;
    for (; k < out_length_; ++k) {
      const int source =
          MyMinInt(f0_length_ - 1, matlab_round(k * out_frame_period_ / 1000.0 * 1000.0));
      if (source >= end) break;
      if (source >= piece->first) out_[k] = fixed[source - piece->first];
    }
  }

  int f0_length_;
  double out_frame_period_;
  int out_length_;
  double *out_;
  CandidateRows rows_;  // rows of frames rows_first_ on
  int rows_first_ = 0;
  int next_ = 0;                            // next frame for Step
  std::vector<double> previous_, current_;  // row i - 1 before its removal
  double base1_ = 0.0, base2_ = 0.0;        // base contour of i - 1, i - 2
  std::vector<double> step2_;               // step-2 frames of piece_start_ on
  int piece_start_ = 0;
  int run_start_ = -1;  // first frame of the open run of flagged frames
  int final_ = 0;       // step-2 frames before this are final
  int unvoiced_run_ = 0;
  bool any_kept_ = false;
  std::vector<Piece> waiting_;
};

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
// thread with the refinement scratch of its slot in `works`.
void RefineFramesInRuns(
    const kalvo_internal::SignalWindow &window, const kalvo_internal::SampleSource &signal,
    double fs, int first, int last, int f0_length, const OfficialCandidates &official,
    double f0_floor, double f0_ceil,
    std::vector<std::unique_ptr<kalvo_internal::harvest_refinement::RefinementWork>> *works,
    std::vector<CandidateRows> *parts_out) {
  parts_out->clear();
  if (last <= first) return;
  const int64_t runs = (last - first + kRefinementRun - 1) / kRefinementRun;
  const int slots = MyMinInt(static_cast<int>(works->size()), kalvo_internal::PlanSlots(runs));
  std::vector<CandidateRows> parts(runs);
  const SignalView view{window.At(window.first()), static_cast<int>(window.first()),
                        static_cast<int>(window.end() - window.first()),
                        static_cast<int>(signal.length()), &signal};
  kalvo_internal::ParallelFor(runs, slots, [&](int64_t r, int slot) {
    const int begin = first + static_cast<int>(r) * kRefinementRun;
    const int end = MyMinInt(last, begin + kRefinementRun);
    RefineFrames(view, fs, begin, end, f0_length, official, f0_floor, f0_ceil, (*works)[slot].get(),
                 &parts[r]);
  });
  *parts_out = std::move(parts);
}

// The refined candidates of every 1 ms frame, computed in steps of a few
// filter-bank blocks (more with more threads, which changes no result):
// filter-bank blocks: the channels' raw candidates of the step's frames,
// their official candidates, and the refinement of the frames whose
// neighbours' candidates are all known.
void GetRefinedCandidates(const kalvo_internal::DecimatedSignal &y, double actual_fs,
                          const double *boundary_f0_list, int number_of_channels, int f0_length,
                          double f0_floor, double f0_ceil, ContourFixer *fixer) {
  std::vector<kalvo_internal::FirFilter> filters;
  for (int c = 0; c < number_of_channels; ++c)
    filters.push_back(GetBandPassTaps(boundary_f0_list[c], actual_fs));
  const kalvo_internal::FilterBank bank(y.length(), nullptr, filters);
  const int max_official = GetMaxCandidates(number_of_channels) / kOverlapFactor;

  kalvo_internal::ChannelPass pass(bank, actual_fs);

  const int threads = kalvo_internal::PlanSlots(1 << 20);
  const int blocks_per_step = MyMinInt(16, MyMaxInt(kBankBlocksPerStep, 2 * threads));
  const int64_t step_samples = static_cast<int64_t>(blocks_per_step) * bank.block_length();
  std::vector<std::unique_ptr<kalvo_internal::harvest_refinement::RefinementWork>> works;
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
  for (int first = 0; first < f0_length;) {
    // Frames whose sample lies before the end of this step (all that are
    // left in the last step).
    const int64_t step = static_cast<int64_t>(first / 1000.0 * actual_fs) / step_samples;
    const int64_t end_sample = (step + 1) * step_samples;
    int last = first + 1;
    while (last < f0_length && static_cast<int64_t>(last / 1000.0 * actual_fs) < end_sample) ++last;
    if (end_sample >= y.length()) last = f0_length;

    // The signal over the step's blocks (one more for the events just after
    // its last frame) and the frames to refine.
    const int64_t first_block =
        std::min<int64_t>(step * blocks_per_step, bank.number_of_blocks() - 1);
    const int64_t number_of_blocks =
        std::min<int64_t>(blocks_per_step + 1, bank.number_of_blocks() - first_block);
    const int64_t window_first =
        std::min<int64_t>(first_block * bank.block_length() - bank.fft_size(),
                          static_cast<int64_t>((refined / 1000.0) * actual_fs) - refinement_reach);
    const int64_t window_end =
        (first_block + number_of_blocks) * bank.block_length() + bank.fft_size();
    const kalvo_internal::SignalWindow window(y, window_first, window_end - window_first);

    raw.resize(static_cast<size_t>(number_of_channels) * (last - first));
    // The contour fixing of the rows refined in the previous step runs
    // beside the channels of this one.
    GetRawF0Candidates(window, boundary_f0_list, first, last, f0_floor, f0_ceil, first_block,
                       number_of_blocks, &pass, &channel_scratch, raw.data(), [&] {
                         for (const CandidateRows &part : parts) fixer->Add(part);
                       });
    AddOfficialCandidates(raw.data(), number_of_channels, first, last, max_official, &official);

    const int ready = last == f0_length ? f0_length : last - kOverlapFrames;
    RefineFramesInRuns(window, y, actual_fs, refined, ready, f0_length, official, f0_floor, f0_ceil,
                       &works, &parts);
    refined = MyMaxInt(refined, ready);
    official.DropBefore(MyMaxInt(0, refined - kOverlapFrames));
    first = last;
  }
  for (const CandidateRows &part : parts) fixer->Add(part);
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
                       f0_floor, f0_ceil, &fixer);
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
