// Harvest's contour fixing and smoothing on candidates that arrive frame
// after frame; see harvest_contour.h.
#include "internal/harvest_contour.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "common.h"
#include "matlabfunctions.h"

namespace kalvo_internal {
namespace harvest_contour {

// -------------------------------------------------------------- candidate rows

void CandidateRows::Append(const double *f0, const double *score, int count) {
  f0_.insert(f0_.end(), f0, f0 + count);
  score_.insert(score_.end(), score, score + count);
  ends_.push_back(f0_.size());
}

void CandidateRows::Extend(const CandidateRows &other) {
  const size_t base = f0_.size();
  f0_.insert(f0_.end(), other.f0_.begin(), other.f0_.end());
  score_.insert(score_.end(), other.score_.begin(), other.score_.end());
  for (size_t end : other.ends_) ends_.push_back(base + end);
}

void CandidateRows::DropFront(int n) {
  if (n <= 0) return;
  const size_t cut = ends_[n - 1];
  f0_.erase(f0_.begin(), f0_.begin() + static_cast<std::ptrdiff_t>(cut));
  score_.erase(score_.begin(), score_.begin() + static_cast<std::ptrdiff_t>(cut));
  ends_.erase(ends_.begin(), ends_.begin() + n);
  for (size_t &e : ends_) e -= cut;
}

// ------------------------------------------------------------------ the rules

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

bool HasCandidateWithin(double reference_f0, const double *f0_candidates, int number_of_candidates,
                        double allowed_range) {
  for (int i = 0; i < number_of_candidates; ++i)
    if (std::fabs(reference_f0 - f0_candidates[i]) / reference_f0 <= allowed_range) return true;
  return false;
}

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

double Step1Value(double base, double previous, double before_previous, double allowed_range) {
  if (base == 0.0) return 0.0;
  const double reference_f0 = previous * 2.0 - before_previous;
  return (std::fabs((base - reference_f0) / reference_f0) > allowed_range &&
          std::fabs(base - previous) / previous > allowed_range)
             ? 0.0
             : base;
}

double SearchScore(double f0, const double *f0_candidates, const double *f0_scores,
                   int number_of_candidates) {
  double score = 0.0;
  for (int i = 0; i < number_of_candidates; ++i)
    if (f0 == f0_candidates[i] && score < f0_scores[i]) score = f0_scores[i];
  return score;
}

int ExtendF0(int origin, int last_point, int shift, const RowWindow &rows, double allowed_range,
             SectionContour *extended_f0) {
  double tmp_f0 = extended_f0->At(origin);
  int shifted_origin = origin;
  const int distance = std::abs(last_point - origin);
  int count = 0;
  double unused;
  for (int i = 0; i <= distance; ++i) {
    const int target = origin + shift * (i + 1);
    extended_f0->Ref(target) =
        SelectBestF0(tmp_f0, rows.F0(target), rows.Size(target), allowed_range, &unused);
    if (extended_f0->At(target) == 0.0) {
      count++;
    } else {
      tmp_f0 = extended_f0->At(target);
      count = 0;
      shifted_origin = target;
    }
    if (count == kMissesBeforeStopping) break;
  }
  return shifted_origin;
}

// ---------------------------------------------------------------- the merge

void MergeOrder::Insert(int start) {
  const int i = static_cast<int>(starts_.size());
  starts_.push_back(start);
  order_.push_back(i);
  for (int j = i - 1; j >= 0; --j) {
    if (starts_[order_[j]] > starts_[order_[i]]) {
      std::swap(order_[i], order_[j]);
    } else {
      break;
    }
  }
}

// An insertion compares a start of `bound` or more (it only grows as the
// pass goes left) and stops at the first position whose start is not
// greater, so it never passes the last position with a start at or below
// the bound.
int MergeOrder::LastFinal(int bound) const {
  for (int p = size() - 1; p >= 0; --p)
    if (starts_[order_[p]] <= bound) return p;
  return -1;
}

void SectionMerger::Start(MergeTarget *target) {
  first_ = target->First(0);
  last_ = target->Last(0);
  for (int j = first_; j <= last_; ++j) target->Take(j, 0);
}

void SectionMerger::Merge(int k, MergeTarget *target) {
  // Section 0's first and last frames are those of the span (the span is
  // kept where they were), and the span never lies outside itself.
  if (k == 0) return;
  const int first = target->First(k), last = target->Last(k);
  if (first > last_) {
    for (int j = first; j <= last; ++j) target->Take(j, k);
    first_ = first;
    last_ = last;
    return;
  }
  if (first_ <= first && last_ >= last) return;
  double merged_score = 0.0, section_score = 0.0;
  for (int j = first; j <= last_; ++j) {
    merged_score += target->MergedScore(j);
    section_score += target->Score(k, j);
  }
  for (int j = merged_score > section_score ? last_ : first; j <= last; ++j) target->Take(j, k);
  last_ = last;
}

// ------------------------------------------------------------------- step 4

void GapBridge::Add(double value) {
  const int frame = frame_++;
  const bool flag = frame != 0 && frame != f0_length_ - 1 && value > 0.0;
  if (flag) {
    if (!voiced_ && last_end_ >= 0) {
      // A section starts after a gap of held_.size() frames.
      const int distance = frame - last_end_ - 1;
      if (distance < kGapLimit && distance > 0) {
        const double tmp0 = last_value_ + 1.0;
        const double tmp1 = value - 1.0;
        const double coefficient = (tmp1 - tmp0) / (distance + 1.0);
        int count = 1;
        for (double &held : held_) held = tmp0 + coefficient * count++;
      }
      Release();
    }
    voiced_ = true;
    last_value_ = value;
    next_->Add(value);
    return;
  }
  if (voiced_) {
    voiced_ = false;
    last_end_ = frame - 1;
  }
  if (last_end_ < 0) {
    next_->Add(value);
    return;
  }
  held_.push_back(value);
  if (static_cast<int>(held_.size()) >= kGapLimit) {
    // Too long to bridge.
    Release();
    last_end_ = -1;
  }
}

void GapBridge::Release() {
  for (double held : held_) next_->Add(held);
  held_.clear();
}

void GapBridge::Finish() {
  Release();
  next_->Finish();
}

// ---------------------------------------------------------------- smoothing

namespace {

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

}  // namespace

void FilteringF0(std::deque<double> *x, int64_t st, int64_t padded_length,
                 std::vector<double> *tail) {
  std::deque<double> &values = *x;
  const int64_t n = static_cast<int64_t>(values.size());
  const int64_t ed = st + n - 1;
  PeriodicRun periodic;
  // Forward pass: the constant lead-in (only its final state matters), the
  // section (its outputs replace its values), then the constant tail until
  // its states repeat.
  double w1 = 0.0, w2 = 0.0;
  const double first = values[0], last = values[n - 1];
  periodic.Run([first](int64_t) { return first; }, st, 1, &w1, &w2);
  for (double &v : values) v = SmoothingStep(v, &w1, &w2);
  // Outputs from frame `cycle_start` on repeat with period `cycle` (once
  // the state after frame f equals the one `cycle` frames earlier, the
  // output from frame f + 1 - cycle on does); frames below `stored_end` are
  // stored.
  const int kHistory = 2 * PeriodicRun::kLongestCycle;
  int64_t stored_end = padded_length, cycle_start = padded_length;
  int cycle = 1;
  double w1s[kHistory], w2s[kHistory];
  tail->clear();
  for (int64_t f = ed + 1; f < padded_length; ++f) {
    tail->push_back(SmoothingStep(last, &w1, &w2));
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
  const double *tail_values = tail->data();
  const auto output = [&](int64_t frame) {
    if (frame >= stored_end) frame = cycle_start + (frame - cycle_start) % cycle;
    return frame <= ed ? values[frame - st] : tail_values[frame - ed - 1];
  };
  // Backward pass: the repeating tail from the last frame down to
  // stored_end, then the stored frames down to the section's first; each
  // section frame's output replaces its forward output once read.
  w1 = w2 = 0.0;
  periodic.Run([&](int64_t k) { return output(padded_length - 1 - k); }, padded_length - stored_end,
               cycle, &w1, &w2);
  for (int64_t f = stored_end - 1; f >= st; --f) {
    const double out = SmoothingStep(output(f), &w1, &w2);
    if (f <= ed) values[f - st] = out;
  }
}

void Smoother::Add(double value) {
  const int frame = frame_++;
  if (value > 0.0) {
    if (section_.empty()) first_ = frame;
    section_.push_back(value);
    return;
  }
  Flush();
  next_->Add(0.0);
}

void Smoother::Finish() {
  Flush();
  next_->Finish();
}

// Smooths the section held, if any.
void Smoother::Flush() {
  if (section_.empty()) return;
  FilteringF0(&section_, static_cast<int64_t>(first_) + kSmoothingLag,
              static_cast<int64_t>(f0_length_) + 2 * kSmoothingLag, &tail_);
  for (double v : section_) next_->Add(v);
  section_.clear();
}

int Sampler::Source(int k) const {
  if (frame_period_ == 1.0) return k;
  return MyMinInt(f0_length_ - 1, matlab_round(k * frame_period_ / 1000.0 * 1000.0));
}

void Sampler::Add(double value) {
  const int frame = frame_++;
  for (; next_ < out_length_ && Source(next_) == frame; ++next_) out_[next_] = value;
}

// -------------------------------------------------------------------- step 3

double SectionFixing::Value(const Section &s, int frame) const {
  if (frame < s.st) return s.back.At(frame);
  if (s.ed < 0 || frame <= s.ed) return Step2(frame);
  return s.forward.At(frame);
}

double SectionFixing::ScoreOf(const Section &s, int frame) const {
  if (frame < s.st) {
    const int k = frame - s.back.first;
    return k >= 0 ? s.back_scores[k] : 0.0;
  }
  if (s.ed < 0 || frame <= s.ed) return score_[frame - store_first_];
  const int k = frame - s.forward.first;
  return k < static_cast<int>(s.forward_scores.size()) ? s.forward_scores[k] : 0.0;
}

double SectionFixing::MergedScore(int frame) const {
  const int source = source_[frame - store_first_];
  return source < 0 ? 0.0 : ScoreOf(At(source), frame);
}

void SectionFixing::Grow(int end) {
  while (store_first_ + static_cast<int>(step2_.size()) < end) {
    step2_.push_back(0.0);
    score_.push_back(0.0);
    source_.push_back(-1);
  }
}

void SectionFixing::Add(double value) {
  const int frame = final_++;
  Grow(frame + 1);
  step2_[frame - store_first_] = value;
  // Frame 0 and the last frame count as unvoiced.
  const bool flag = frame != 0 && frame != f0_length_ - 1 && value > 0.0;
  if (flag && !voiced_) StartSection(frame);
  if (flag) {
    score_[frame - store_first_] =
        SearchScore(value, rows_->F0(frame), rows_->Score(frame), rows_->Size(frame));
    At(open_).Accumulate(value);
  } else if (voiced_) {
    Section &s = At(open_);
    s.ed = frame - 1;
    open_ = -1;
    ExtendForward(&s);
  }
  voiced_ = flag;
  Advance();
}

// A section starts at `frame`: its backward extension, whose rows are all
// final.
void SectionFixing::StartSection(int frame) {
  Section s;
  s.st = frame;
  s.back.first = std::max(0, frame - kExtensionReach - 1);
  s.back.values.assign(frame - s.back.first + 1, 0.0);
  s.back.Ref(frame) = Step2(frame);
  s.first = ExtendF0(frame, BackwardReach(frame), -1, *rows_, kTrackingTolerance, &s.back);
  s.back_scores.assign(frame - s.back.first, 0.0);
  for (int j = s.back.first; j < frame; ++j) {
    const double v = s.back.At(j);
    if (v != 0.0)
      s.back_scores[j - s.back.first] =
          SearchScore(v, rows_->F0(j), rows_->Score(j), rows_->Size(j));
  }
  for (int j = s.first; j < frame; ++j) s.Accumulate(s.back.At(j));
  sections_.push_back(std::move(s));
  open_ = sections_end_++;
}

// The forward extension of an ended section, once the rows it may read are
// final, and then its length rule.
void SectionFixing::ExtendForward(Section *s) {
  if (s->ed < 0 || s->decided) return;
  const int last_point = ForwardReach(s->ed, f0_length_);
  if (last_point + 1 >= rows_end_) return;
  s->forward.first = s->ed;
  s->forward.values.assign(last_point + 2 - s->ed, 0.0);
  s->forward.Ref(s->ed) = Step2(s->ed);
  s->last = ExtendF0(s->ed, last_point, 1, *rows_, kTrackingTolerance, &s->forward);
  s->forward_scores.assign(s->forward.values.size(), 0.0);
  for (int j = s->ed + 1; j <= last_point + 1; ++j) {
    const double v = s->forward.At(j);
    if (v == 0.0) continue;
    s->forward_scores[j - s->ed] = SearchScore(v, rows_->F0(j), rows_->Score(j), rows_->Size(j));
    s->Accumulate(v);
  }
  s->kept = LongEnoughForItsMean(s->sum, s->first, s->last);
  s->decided = true;
}

void SectionFixing::RowsFinal(int end) {
  rows_end_ = end;
  for (int id = undecided_; id < sections_end_; ++id) ExtendForward(&At(id));
  Advance();
}

int SectionFixing::RowsNeeded() const {
  int needed = final_ - kExtensionReach - 2;
  for (int id = undecided_; id < sections_end_; ++id) {
    const Section &s = At(id);
    if (s.ed >= 0 && !s.decided) needed = std::min(needed, s.ed + 1);
  }
  return needed;
}

void SectionFixing::Advance() {
  // Decided sections join the merge order (or are dropped), in their order.
  while (undecided_ < sections_end_ && At(undecided_).decided) {
    const Section &s = At(undecided_);
    if (s.kept) {
      kept_.push_back(undecided_);
      order_.Insert(s.first);
      Grow(s.last + 1);
      if (kept_.size() == 1) {
        merger_.Start(this);
        // The frames passed on so far lie before it: 0.0 in the merged
        // contour.
        for (size_t k = 0; k < waiting_.size(); ++k) next_->Add(0.0);
        waiting_ = std::vector<double>();
      }
    }
    ++undecided_;
  }
  // Every section still to come starts at `bound` or later: the undecided
  // ones where their backward extension took them, the others at most 101
  // frames before their first frame, which is final_ or later.
  int bound = complete_ ? INT_MAX : final_ - kExtensionReach - 1;
  for (int id = undecided_; id < sections_end_; ++id) bound = std::min(bound, At(id).first);
  for (const int last_final = order_.LastFinal(bound); merged_ <= last_final; ++merged_)
    merger_.Merge(order_[merged_], this);
  // The frames before the bound are final.
  for (const int end = std::min(bound, final_); store_first_ < end; ++store_first_) {
    if (kept_.empty()) {
      waiting_.push_back(step2_.front());
    } else {
      const int source = source_.front();
      next_->Add(source < 0 ? 0.0 : Value(At(source), store_first_));
    }
    step2_.pop_front();
    score_.pop_front();
    source_.pop_front();
  }
  // Sections no frame still held can take a value from.
  while (sections_first_ < undecided_) {
    const Section &s = sections_.front();
    if (s.kept && s.last >= store_first_) break;
    sections_.pop_front();
    ++sections_first_;
  }
}

void SectionFixing::Finish() {
  complete_ = true;
  RowsFinal(f0_length_);
  // With no section kept, step 3 keeps the step-2 contour.
  for (double v : waiting_) next_->Add(v);
  next_->Finish();
}

// --------------------------------------------------------------- the whole

ContourFixer::ContourFixer(int f0_length, double out_frame_period, int out_length, double *out)
    : f0_length_(f0_length),
      window_{&rows_, 0},
      sampler_(f0_length, out_frame_period, out_length, out),
      smoother_(f0_length, &sampler_),
      bridge_(f0_length, &smoother_),
      sections_(f0_length, &window_, &bridge_) {}

void ContourFixer::Add(const CandidateRows &more) {
  rows_.Extend(more);
  // Row i is final once row i + 1 has arrived (or i is the last frame).
  while (next_ + 1 < window_.first + rows_.frames()) {
    Step(next_++);
    sections_.RowsFinal(next_);
  }
  DropRows();
}

void ContourFixer::Finish() {
  while (next_ < f0_length_) Step(next_++);
  sections_.Finish();
}

// Removal, base contour, steps 1 and 2 of frame i (row i + 1 present unless
// i is the last frame); the step-2 frames that are final go on to step 3.
void ContourFixer::Step(int i) {
  const int r = i - window_.first;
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
      for (int j = run_start_; j < i; ++j) step2_[j - final_] = 0.0;
    run_start_ = -1;
  }
  // Frames before a run still open may yet be cleared.
  const int final_end = run_start_ >= 0 && i - run_start_ < kShortestSection ? run_start_ : i + 1;
  for (; final_ < final_end; ++final_) {
    sections_.Add(step2_.front());
    step2_.pop_front();
  }
}

// Forgets the rows no step reads any more, many at a time (each drop moves
// the rows kept).
void ContourFixer::DropRows() {
  const int needed = std::min(sections_.RowsNeeded(), next_ - 1);
  const int unused = needed - window_.first;
  if (unused < 1024 || unused < rows_.frames() - unused) return;
  rows_.DropFront(unused);
  window_.first = needed;
}

}  // namespace harvest_contour
}  // namespace kalvo_internal
