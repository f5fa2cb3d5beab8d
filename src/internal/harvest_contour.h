// Harvest's contour fixing and smoothing, run on the refined candidates as
// they arrive, frame after frame. Internal to the library.
//
// Candidates without a close counterpart on a neighbouring frame are
// removed; the best-scoring candidate of each frame forms a base contour,
// which loses its abrupt jumps (step 1) and its short sections (step 2).
// Step 3 extends every section by tracking, keeps the sections long enough
// for their mean F0 and merges them by score where they overlap; step 4
// bridges short gaps; every voiced section is then smoothed by a zero-phase
// low-pass filter, and the 1 ms contour is sampled at the output frames.
//
// Every step reaches only so far from a section of the step-2 contour
// (extension: 101 frames beyond each edge; merging: inside the extended
// sections; gap bridging: 8 frames; smoothing: within a section), so the
// steps run a little behind the arriving frames, and each frame leaves them
// once nothing can change it any more. The candidates are kept for the last
// hundred-odd frames only; what a step needs from older frames (the
// scores of the section values at their frames) is kept per frame as it
// goes. The result is that of the steps run on the whole contour at once,
// bit for bit. Memory: a few hundred frames of candidates, plus 20 bytes per
// frame of the step-2 section being extended (and of the stretch before it
// while no section has been kept yet), plus, for the smoothing, 8 bytes per
// frame of the voiced section being smoothed.
#ifndef KALVO_SRC_INTERNAL_HARVEST_CONTOUR_H_
#define KALVO_SRC_INTERNAL_HARVEST_CONTOUR_H_

#include <climits>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace kalvo_internal {
namespace harvest_contour {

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

// The refined candidates of every frame with their scores, row by row: a
// row lists a frame's entries in the order of the candidate columns (own
// candidates, then those of 1, 2, 3 frames earlier and 1, 2, 3 frames
// later). The rules below ignore entries of 0.0 (a distance of 1 is never
// within their tolerances, a score of 0.0 is never the best), so a row
// holds only the surviving candidates. Aligned to a cache line, so that
// the rows of neighbouring runs, filled on different threads, share none.
class alignas(64) CandidateRows {
 public:
  // Adds the next frame's row.
  void Append(const double *f0, const double *score, int count);
  // Appends the rows of `other` after these.
  void Extend(const CandidateRows &other);
  int frames() const { return static_cast<int>(ends_.size()); }
  // Forgets the first n rows (the others move to the front).
  void DropFront(int n);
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

// Rows of frames first .. first + rows.frames() - 1.
struct RowWindow {
  const CandidateRows *rows;
  int first;
  const double *F0(int frame) const { return rows->F0(frame - first); }
  const double *Score(int frame) const { return rows->Score(frame - first); }
  int Size(int frame) const { return rows->Size(frame - first); }
};

// The candidate of the row closest (relatively) to reference_f0, if within
// allowed_range; equal distances go to the later column. *best_error is the
// smallest distance found, or allowed_range.
double SelectBestF0(double reference_f0, const double *f0_candidates, int number_of_candidates,
                    double allowed_range, double *best_error);

// True when some candidate of the row lies within allowed_range of
// reference_f0 (relative distance |r - c| / r): the best error of
// SelectBestF0(r, row, tolerance 1.0) is at most allowed_range, for
// allowed_range below 1.
bool HasCandidateWithin(double reference_f0, const double *f0_candidates, int number_of_candidates,
                        double allowed_range);

// Clears candidate j of row i when no candidate of the snapshot rows i - 1
// and i + 1 lies within 5 % of it.
void RemoveUnreliableCandidatesSub(int i, int j, const double *next, int next_size,
                                   const double *previous, int previous_size, CandidateRows *rows);

// The best-scoring candidate of a row (ties keep the earlier column), 0.0
// when no score is positive.
double BestScoringCandidate(const double *f0, const double *score, int count);

// Step 1 on a frame from frame 2 on: 0.0 when the base value departs both
// from the linear prediction of the two previous base values and from the
// previous one by more than allowed_range (relative), else the base value.
double Step1Value(double base, double previous, double before_previous, double allowed_range);

// The largest score among the frame's candidates equal to f0, or 0.0.
double SearchScore(double f0, const double *f0_candidates, const double *f0_scores,
                   int number_of_candidates);

// Part of the contour of one section: values at frames first ..
// first + values.size() - 1, 0.0 everywhere else.
struct SectionContour {
  int first = 0;
  std::vector<double> values;

  double At(int frame) const {
    const int k = frame - first;
    return (k >= 0 && k < static_cast<int>(values.size())) ? values[k] : 0.0;
  }
  double &Ref(int frame) { return values[frame - first]; }
};

// Tracks candidates from frame `origin` towards `last_point` (direction
// shift = +1 or -1) and one frame beyond it, writing each frame's choice
// (0.0 when none is within allowed_range of the tracked F0) into the
// section contour; stops after 4 consecutive misses. Returns the last frame
// that received a value (origin when none did).
int ExtendF0(int origin, int last_point, int shift, const RowWindow &rows, double allowed_range,
             SectionContour *extended_f0);

// The last frame the extension of a section tries backward from its first
// frame and forward from its last frame (one frame more is written).
inline int BackwardReach(int first) {
  return first - kExtensionReach > 1 ? first - kExtensionReach : 1;
}
inline int ForwardReach(int last, int f0_length) {
  return last + kExtensionReach < f0_length - 2 ? last + kExtensionReach : f0_length - 2;
}

// The length rule: a section extended to first .. last whose values at
// frames first .. last - 1 add up to `sum` is kept when it spans more than
// 2200 frames over its mean F0.
inline bool LongEnoughForItsMean(double sum, int first, int last) {
  return kLengthRuleConstant / (sum / (last - first)) < (last - first);
}

// The order in which the kept sections are merged, built as they come: an
// insertion pass on the section starts that always compares with the
// position of the newcomer, so a section that must move two or more places
// is not fully sorted (starts 30, 20, 10 give 1, 2, 0).
class MergeOrder {
 public:
  // Adds the next kept section, with extended first frame `start`.
  void Insert(int start);
  int size() const { return static_cast<int>(order_.size()); }
  int operator[](int position) const { return order_[position]; }
  // The last position that no later insertion can change when every
  // section still to come starts at `bound` or later (-1 when none).
  int LastFinal(int bound) const;

 private:
  std::vector<int> starts_;  // by section
  std::vector<int> order_;   // sections by position
};

// The kept sections as the merge sees them, and the merged contour.
class MergeTarget {
 public:
  virtual ~MergeTarget() = default;
  // Kept section k's extended frames and its score at a frame (0.0 where
  // its value is 0.0).
  virtual int First(int k) const = 0;
  virtual int Last(int k) const = 0;
  virtual double Score(int k, int frame) const = 0;
  // The merged contour's score at a frame; frame takes section k's value.
  virtual double MergedScore(int frame) const = 0;
  virtual void Take(int frame, int k) = 0;
};

// The merge: the merged contour starts as kept section 0 (its frames; 0.0
// elsewhere), with the merged span its first and last frame; then the
// sections at positions 1, 2, ... of the merge order, one after the other.
// A section that starts after the span is copied and becomes the span; one
// inside the span changes nothing; otherwise, over the frames from its
// start to the span's end, the higher total score keeps them (the merged
// contour only when strictly higher: the section's frames from the span's
// end on are copied, else all of them), and the span ends where the section
// does. (Section 0 is never merged again: its frames are the span's.)
class SectionMerger {
 public:
  void Start(MergeTarget *target);
  // Merges the section at the next position of the order.
  void Merge(int k, MergeTarget *target);

 private:
  int first_ = 0, last_ = -1;  // the merged span
};

// A stage that takes the frames of a contour in order.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual void Add(double value) = 0;
  // After the last frame.
  virtual void Finish() {}
};

// Step 4: bridges gaps of fewer than 9 frames between consecutive sections
// (frame 0 and the last frame counted as unvoiced) by a straight line from
// (left value + 1) to (right value - 1). Passes the frames on in order,
// holding back at most 8.
class GapBridge : public FrameSink {
 public:
  GapBridge(int f0_length, FrameSink *next) : f0_length_(f0_length), next_(next) {}
  void Add(double value) override;
  void Finish() override;

 private:
  void Release();
  int f0_length_;
  FrameSink *next_;
  int frame_ = 0;
  bool voiced_ = false;
  int last_end_ = -1;  // last frame of the previous section
  double last_value_ = 0.0;
  std::vector<double> held_;  // the frames after last_end_
};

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

// Zero-phase low-pass filtering of one voiced section (values x[0 .. n - 1]
// in *x) that lies at frames st .. st + n - 1 of a padded contour of
// padded_length frames and is extended over the whole of it by its first
// and last values: a forward pass from zero state over the padded contour,
// then a backward pass from zero state over the forward output, from the
// last frame down. The filtered values replace the section's in *x; tail is
// scratch.
void FilteringF0(std::deque<double> *x, int64_t st, int64_t padded_length,
                 std::vector<double> *tail);

// The smoothing: every voiced section (a run of frames above 0.0) filtered
// as a section of the contour padded with 300 frames of 0.0 on each side;
// other frames come out as 0.0. Passes the frames on in order.
class Smoother : public FrameSink {
 public:
  Smoother(int f0_length, FrameSink *next) : f0_length_(f0_length), next_(next) {}
  void Add(double value) override;
  void Finish() override;

 private:
  void Flush();
  int f0_length_;
  FrameSink *next_;
  int frame_ = 0;
  int first_ = 0;  // first frame of the section held
  std::deque<double> section_;
  std::vector<double> tail_;
};

// The 1 ms contour sampled at the output frames: out[k] takes frame
// min(f0_length - 1, round(k * frame_period)) for k < out_length (frame k
// for frame_period 1.0).
class Sampler : public FrameSink {
 public:
  Sampler(int f0_length, double frame_period, int out_length, double *out)
      : f0_length_(f0_length), frame_period_(frame_period), out_length_(out_length), out_(out) {}
  void Add(double value) override;

 private:
  int Source(int k) const;
  int f0_length_;
  double frame_period_;
  int out_length_;
  double *out_;
  int frame_ = 0, next_ = 0;
};

// Step 3 on the step-2 contour as its frames arrive, with the candidates
// from a window of rows; the step-3 frames go to `next` in order.
//
// A section is extended backward when its first frame arrives and forward
// once the rows that extension may read are final; its length rule is then
// decided. Kept sections join the merge order in their order; a position of
// the order is merged once no later section can move into it (every
// section still to come starts 101 frames before the first step-2 frame not
// yet in, or later), and every frame before the first start still to come
// is final and passed on. Until a section is kept, the frames passed on are
// held as step-2 values, since with no kept section anywhere step 3 keeps
// the step-2 contour.
class SectionFixing : private MergeTarget {
 public:
  SectionFixing(int f0_length, const RowWindow *rows, FrameSink *next)
      : f0_length_(f0_length), rows_(rows), next_(next) {}

  // The step-2 value of the next frame; its row is final.
  void Add(double value);
  // Rows of frames before `end` are final.
  void RowsFinal(int end);
  // Once every frame and row is in.
  void Finish();
  // The first frame whose row may still be read.
  int RowsNeeded() const;

 private:
  struct Section {
    int st = 0, ed = -1;      // step-2 frames (ed -1 while open)
    int first = 0, last = 0;  // extended
    SectionContour back, forward;
    std::vector<double> back_scores, forward_scores;
    bool decided = false, kept = false;
    // The length rule's sum of the values from `first` on, all but the
    // last value other than 0.0 (which is at `last`).
    double sum = 0.0, pending = 0.0;
    void Accumulate(double v) {
      if (v == 0.0) return;  // adds nothing to the sum
      sum += pending;
      pending = v;
    }
  };

  Section &At(int id) { return sections_[id - sections_first_]; }
  const Section &At(int id) const { return sections_[id - sections_first_]; }
  double Value(const Section &s, int frame) const;
  double ScoreOf(const Section &s, int frame) const;
  double Step2(int frame) const { return step2_[frame - store_first_]; }
  void Grow(int end);  // the store covers frames before `end`
  void StartSection(int frame);
  void ExtendForward(Section *s);
  void Advance();

  // MergeTarget
  int First(int k) const override { return At(kept_[k]).first; }
  int Last(int k) const override { return At(kept_[k]).last; }
  double Score(int k, int frame) const override { return ScoreOf(At(kept_[k]), frame); }
  double MergedScore(int frame) const override;
  void Take(int frame, int k) override { source_[frame - store_first_] = kept_[k]; }

  int f0_length_;
  const RowWindow *rows_;
  FrameSink *next_;
  int final_ = 0;     // step-2 frames in
  int rows_end_ = 0;  // rows final before this frame
  bool complete_ = false;
  bool voiced_ = false;  // flag of frame final_ - 1
  // Frames store_first_ on: step-2 value, score of the step-2 value in its
  // section, and the section whose value the merged contour holds (-1:
  // 0.0).
  int store_first_ = 0;
  std::deque<double> step2_, score_;
  std::deque<int> source_;
  std::vector<double> waiting_;  // frames passed on before any section was kept
  std::deque<Section> sections_;
  int sections_first_ = 0;  // id of sections_[0]
  int sections_end_ = 0;    // ids detected
  int undecided_ = 0;       // first id not yet taken into the order (or dropped)
  int open_ = -1;
  std::vector<int> kept_;  // section ids of the kept sections, in order
  MergeOrder order_;
  SectionMerger merger_;
  int merged_ = 1;  // the next position of the order to merge
};

// The whole contour fixing and smoothing, fed with the refined candidates
// frame after frame; the output goes to out (see Sampler) once complete.
class ContourFixer {
 public:
  ContourFixer(int f0_length, double out_frame_period, int out_length, double *out);
  // The refined candidates of the next frames, in order.
  void Add(const CandidateRows &more);
  // Once every frame's row has been added.
  void Finish();
  // Rows held.
  int RowsHeld() const { return rows_.frames(); }

 private:
  void Step(int i);
  void DropRows();

  int f0_length_;
  CandidateRows rows_;  // rows of frames window_.first on
  RowWindow window_;
  int next_ = 0;                            // next frame for Step
  std::vector<double> previous_, current_;  // row i - 1 before its removal
  double base1_ = 0.0, base2_ = 0.0;        // base contour of i - 1, i - 2
  std::deque<double> step2_;                // step-2 frames final_ on
  int run_start_ = -1;                      // first frame of the open run of flagged frames
  int final_ = 0;                           // step-2 frames before this are final
  Sampler sampler_;
  Smoother smoother_;
  GapBridge bridge_;
  SectionFixing sections_;
};

}  // namespace harvest_contour
}  // namespace kalvo_internal

#endif  // KALVO_SRC_INTERNAL_HARVEST_CONTOUR_H_
