// Frame features of the voicing decision: energies around the frame, less
// the local noise floor, relative to the recording's voiced level, the
// balance of the bands below and above 1 kHz, and the periodicity of the
// waveform at the estimator's own period.
//
// All of it runs on the analysis signal of internal/voicing_signal (a copy
// decimated to 8-16 kHz, normalised to its peak), swept once in order a few
// blocks at a time: each frame's energies and periodicity are computed, the
// frames side by side on the threads, as soon as the sweep has passed the
// last sample they read, from a window that reaches back to the first
// sample any frame still to come reads. Frames whose periodicity windows
// span more than a bounded stretch (F0 far below any voice) are computed
// after the sweep by re-reading the blocks they need. Either way every
// value is the double the computation over the whole signal gives.
#include "internal/voicing_features.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "internal/thread_pool.h"
#include "internal/voicing_signal.h"

namespace kalvo_internal {

const double kVoicingKnots[kVoicingFeatureCount][kVoicingKnotCount] = {
    {-45.0, -30.0, -15.0, 0.0}, {-45.0, -30.0, -15.0, 0.0}, {-45.0, -30.0, -15.0, 0.0},
    {-10.0, 0.0, 10.0, 20.0},   {0.0, 0.8, 1.6, 2.4},       {0.0, 0.8, 1.6, 2.4},
    {0.0, 0.8, 1.6, 2.4}};

namespace {

const double kPowerFloor = 1e-12;        // mean squares below the peak's square
const double kReferenceFloorDb = -70.0;  // the reference level never drops below this
const double kReferencePercentile = 0.95;
const double kEnergySpan = 0.010;         // s, each side's energy window
const double kBandSpan = 0.0125;          // s, half the band-energy window
const double kPeriodicityWindow = 0.010;  // s, the shortest correlation window
const double kLagTolerance = 0.04;        // relative, lags searched around the period
const double kMaximumCorrelation = 0.99;
const int64_t kFramesPerRun = 64;      // frames a thread takes at a time
const int64_t kLevelBlocksPerRun = 8;  // blocks of the level percentiles
const int kChunkBlocks = 4;            // blocks a round of the sweep takes at least
const int64_t kNothing = std::numeric_limits<int64_t>::max();

double Decibels(double power) { return 10.0 * std::log10(power + kPowerFloor); }

bool IsVoicedF0(double f) { return f > 0.0 && std::isfinite(f); }

double Atanh(double r) {
  r = std::min(kMaximumCorrelation, std::max(-kMaximumCorrelation, r));
  return std::atanh(r);
}

// Mean square over [begin, end) clipped to the n samples, from running sums
// indexed by j - base; 0 when nothing is left.
double MeanSquare(const double *sums, int64_t base, int64_t n, int64_t begin, int64_t end) {
  begin = std::max<int64_t>(begin, 0);
  end = std::min(end, n);
  if (end <= begin) return 0.0;
  return std::max(0.0, sums[end - base] - sums[begin - base]) / static_cast<double>(end - begin);
}

// Grows [*lo, *hi] by the running-sum indices MeanSquare reads for [begin, end).
void AddMeanSquareRange(int64_t n, int64_t begin, int64_t end, int64_t *lo, int64_t *hi) {
  begin = std::max<int64_t>(begin, 0);
  end = std::min(end, n);
  if (end <= begin) return;
  *lo = std::min(*lo, begin);
  *hi = std::max(*hi, end);
}

// The lags (analysis samples) searched at a period and the correlation
// window: max(10 ms, one period).
struct Lags {
  int64_t low, high, window;
};

Lags PeriodicityLags(double period, double rate) {
  int64_t low = static_cast<int64_t>(std::ceil(period * (1.0 - kLagTolerance)));
  int64_t high = static_cast<int64_t>(std::floor(period * (1.0 + kLagTolerance)));
  if (high < low) low = high = std::lround(period);
  low = std::max<int64_t>(1, low);
  high = std::max(low, high);
  const int64_t w = std::max(std::lround(kPeriodicityWindow * rate), std::lround(period));
  return {low, high, w};
}

// Where the forward (0), backward (1) and centred (2) windows of a frame
// centred on c start at a lag.
int64_t WindowStart(int kind, int64_t c, int64_t lag, int64_t w) {
  return kind == 0 ? c : kind == 1 ? c + 1 - w - lag : c - (w + lag) / 2;
}

// Forward, backward and centred periodicity of a frame centred on c, over n
// samples: per kind, the atanh of the largest correlate(a, lag, w) of the
// windows that lie inside the signal (0 when none does).
template <typename Correlate>
void Periodicities(int64_t c, const Lags &lags, int64_t n, Correlate correlate, double *out) {
  const int64_t w = lags.window;
  double best[3] = {-1.0, -1.0, -1.0};
  bool any[3] = {false, false, false};
  for (int64_t lag = lags.low; lag <= lags.high; ++lag) {
    for (int k = 0; k < 3; ++k) {
      const int64_t a = WindowStart(k, c, lag, w);
      if (a < 0 || a + lag + w > n) continue;
      best[k] = std::max(best[k], correlate(a, lag, w));
      any[k] = true;
    }
  }
  for (int k = 0; k < 3; ++k) out[k] = any[k] ? Atanh(best[k]) : 0.0;
}

// The samples [*lo, *hi) the periodicity windows of a frame read (the
// running sums at both ends too); false when no window fits.
bool PeriodicityRange(int64_t c, const Lags &lags, int64_t n, int64_t *lo, int64_t *hi) {
  const int64_t w = lags.window;
  bool any = false;
  for (int64_t lag = lags.low; lag <= lags.high; ++lag) {
    for (int k = 0; k < 3; ++k) {
      const int64_t a = WindowStart(k, c, lag, w);
      if (a < 0 || a + lag + w > n) continue;
      *lo = std::min(*lo, a);
      *hi = std::max(*hi, a + lag + w);
      any = true;
    }
  }
  return any;
}

// Normalised correlation of y[a, a + w) with y[a + lag, a + lag + w), both
// inside the window (y and running sums indexed by j - base); 0 when either
// has no energy.
double WindowCorrelation(const double *y, const double *sums, int64_t base, int64_t a, int64_t lag,
                         int64_t w) {
  const int64_t b = a + lag;
  const double ea = sums[a + w - base] - sums[a - base], eb = sums[b + w - base] - sums[b - base];
  if (!(ea > 0.0) || !(eb > 0.0)) return 0.0;
  double cross = 0.0;
  const double *pa = y + (a - base), *pb = y + (b - base);
  for (int64_t i = 0; i < w; ++i) cross += pa[i] * pb[i];
  return cross / std::sqrt(ea * eb);
}

// The same, reading the signal through two cursors.
double CursorCorrelation(SignalCursor *ca, SignalCursor *cb, int64_t a, int64_t lag, int64_t w) {
  ca->Seek(a);
  cb->Seek(a + lag);
  const double sa = ca->sum(), sb = cb->sum();
  double cross = 0.0;
  for (int64_t i = 0; i < w; ++i) {
    cross += ca->value() * cb->value();
    ca->Advance();
    cb->Advance();
  }
  const double ea = ca->sum() - sa, eb = cb->sum() - sb;
  if (!(ea > 0.0) || !(eb > 0.0)) return 0.0;
  return cross / std::sqrt(ea * eb);
}

// The value at fraction p of the sorted levels (not empty); reorders them.
double Percentile(std::vector<double> *levels, double p) {
  const size_t k = static_cast<size_t>(p * (levels->size() - 1));
  std::nth_element(levels->begin(), levels->begin() + k, levels->end());
  return (*levels)[k];
}

// A high percentile of the given levels; kReferenceFloorDb when empty.
double HighLevel(std::vector<double> *levels) {
  if (levels->empty()) return kReferenceFloorDb;
  return std::max(kReferenceFloorDb, Percentile(levels, kReferencePercentile));
}

// The local window in frames for settings.local_span, or 0 when the
// recording-wide value serves (no span, or a recording shorter than it).
int LocalHalfWindow(int f0_length, double frame_period, const VoicingFeatureSettings &settings) {
  const double half = settings.local_span * 1000.0 / frame_period;
  return half >= 1.0 && half <= f0_length ? static_cast<int>(half) : 0;
}

// Per frame, the value that block_value(first, last, scratch) gives for the
// frames within `half` of the block centres, which lie every quarter window;
// linearly interpolated between the blocks. The blocks are computed side by
// side on the threads, each with its own scratch.
template <typename BlockValue>
std::vector<double> Blockwise(int f0_length, int half, BlockValue block_value) {
  const int hop = std::max(1, half / 4);
  const int blocks = (f0_length - 1) / hop + 2;
  std::vector<double> block(blocks);
  const int slots = PlanSlots(blocks, kLevelBlocksPerRun);
  const Runs runs(blocks, slots, kLevelBlocksPerRun);
  std::vector<std::vector<double>> scratch(slots);
  ParallelFor(runs.count(), slots, [&](int64_t run, int slot) {
    for (int64_t b = runs.Begin(run); b < runs.Begin(run + 1); ++b) {
      const int c = static_cast<int>(b) * hop;
      block[b] =
          block_value(std::max(0, c - half), std::min(f0_length - 1, c + half), &scratch[slot]);
    }
  });
  std::vector<double> value(f0_length);
  for (int i = 0; i < f0_length; ++i) {
    const int b = i / hop;
    const double w = static_cast<double>(i - b * hop) / hop;
    value[i] = block[b] + w * (block[b + 1] - block[b]);
  }
  return value;
}

// The level the energies are measured against, per frame: a high percentile
// of the centred energy over the frames the estimator calls voiced within
// settings.local_span seconds on either side (so that a recording whose level
// changes keeps a fair reference), sampled every quarter span and
// interpolated. Where that window holds less than settings.minimum_voiced
// seconds of voiced frames, or with a span of 0, the percentile over the
// whole recording (over all frames when none is voiced) serves; the local
// level never drops more than settings.level_drop dB below that one.
std::vector<double> ReferenceLevels(const double *centred, const double *f0, int f0_length,
                                    double frame_period, const VoicingFeatureSettings &settings) {
  std::vector<double> levels;
  for (int i = 0; i < f0_length; ++i)
    if (IsVoicedF0(f0[i]) && !std::isnan(centred[i])) levels.push_back(centred[i]);
  if (levels.empty())
    for (int i = 0; i < f0_length; ++i)
      if (!std::isnan(centred[i])) levels.push_back(centred[i]);
  const double global = HighLevel(&levels);
  const int half = LocalHalfWindow(f0_length, frame_period, settings);
  if (half == 0) return std::vector<double>(f0_length, global);
  const double needed = settings.minimum_voiced * 1000.0 / frame_period;
  const double lowest = global - settings.level_drop;
  std::vector<double>().swap(levels);
  return Blockwise(f0_length, half, [&](int first, int last, std::vector<double> *scratch) {
    scratch->clear();
    for (int j = first; j <= last; ++j)
      if (IsVoicedF0(f0[j]) && !std::isnan(centred[j])) scratch->push_back(centred[j]);
    return scratch->size() >= needed ? std::max(lowest, HighLevel(scratch)) : global;
  });
}

// The noise floor per frame: a low percentile of the centred energy over
// all frames within settings.local_span seconds on either side (the level of
// the pauses, noise included), over the whole recording without a span.
std::vector<double> NoiseFloors(const double *centred, int f0_length, double frame_period,
                                const VoicingFeatureSettings &settings) {
  std::vector<double> levels;
  for (int i = 0; i < f0_length; ++i)
    if (!std::isnan(centred[i])) levels.push_back(centred[i]);
  const double global =
      levels.empty() ? Decibels(0.0) : Percentile(&levels, settings.floor_percentile);
  const int half = LocalHalfWindow(f0_length, frame_period, settings);
  if (half == 0) return std::vector<double>(f0_length, global);
  std::vector<double>().swap(levels);
  return Blockwise(f0_length, half, [&](int first, int last, std::vector<double> *scratch) {
    scratch->clear();
    for (int j = first; j <= last; ++j)
      if (!std::isnan(centred[j])) scratch->push_back(centred[j]);
    return scratch->empty() ? global : Percentile(scratch, settings.floor_percentile);
  });
}

// Mean squares (in place, row[kForwardEnergy .. kCentredEnergy]) to dB with
// the noise floor's power taken out: what the signal would measure without
// the steady noise under it. The floor is held settings.floor_margin dB below
// the reference, so that a recording without pauses (a sustained vowel) is
// not taken for its own noise.
void RemoveNoiseFloor(double *row, double floor_db, double reference_db,
                      const VoicingFeatureSettings &settings) {
  const double db = std::min(floor_db, reference_db - settings.floor_margin);
  const double noise = std::max(0.0, std::pow(10.0, db / 10.0) - kPowerFloor);
  for (int f = kForwardEnergy; f <= kCentredEnergy; ++f)
    row[f] = Decibels(std::max(0.0, row[f] - noise));
}

// The energies of every row (mean squares on entry, centred[i] the centred
// one in dB, NaN for a frame without a time) to dB without the noise floor,
// relative to the reference level of those compensated energies.
void RelativeEnergies(const double *f0, int f0_length, double frame_period,
                      const VoicingFeatureSettings &settings, std::vector<double> *centred,
                      double *features) {
  const std::vector<double> floor = NoiseFloors(centred->data(), f0_length, frame_period, settings);
  const std::vector<double> level =
      ReferenceLevels(centred->data(), f0, f0_length, frame_period, settings);
  for (int i = 0; i < f0_length; ++i) {
    if (std::isnan((*centred)[i])) continue;
    double *row = features + static_cast<size_t>(i) * kVoicingFeatureCount;
    RemoveNoiseFloor(row, floor[i], level[i], settings);
    (*centred)[i] = row[kCentredEnergy];
  }
  const std::vector<double> reference =
      ReferenceLevels(centred->data(), f0, f0_length, frame_period, settings);
  for (int i = 0; i < f0_length; ++i) {
    double *row = features + static_cast<size_t>(i) * kVoicingFeatureCount;
    for (int f = kForwardEnergy; f <= kCentredEnergy; ++f) row[f] -= reference[i];
  }
}

// The frames' common setting: where they lie on the analysis signal and
// what their windows span.
struct FrameSetup {
  const double *t;
  const double *f0;
  int fs;
  double origin;
  double factor;
  double rate;
  int64_t n;
  int64_t span;  // each side's energy window
  int64_t band;  // half the band-energy window
  double limit;  // frame positions are clamped to +-limit
  int64_t wide_span;
};

FrameSetup MakeFrameSetup(const VoicingSignal &signal, const double *t, const double *f0, int fs,
                          int64_t wide_span) {
  FrameSetup s;
  s.t = t;
  s.f0 = f0;
  s.fs = fs;
  s.origin = signal.origin();
  s.factor = signal.factor();
  s.rate = signal.rate();
  s.n = signal.length();
  s.span = std::lround(kEnergySpan * s.rate);
  s.band = std::lround(kBandSpan * s.rate);
  s.limit = 4.0 * static_cast<double>(s.n) + 1e6;
  s.wide_span = wide_span;
  return s;
}

// The analysis sample nearest to a frame's (finite) time.
int64_t FrameCentre(const FrameSetup &s, double t) {
  const double position = (t * s.fs - s.origin) / s.factor;
  return static_cast<int64_t>(std::round(std::max(-s.limit, std::min(s.limit, position))));
}

// Whether a frame gets a periodicity: a period longer than the signal leaves
// no window inside it.
bool Periodic(const FrameSetup &s, double f0) {
  return IsVoicedF0(f0) && s.rate / f0 < static_cast<double>(s.n);
}

// The running-sum indices [*lo, *hi] a frame's energies read.
void EnergyRange(const FrameSetup &s, int64_t c, int64_t *lo, int64_t *hi) {
  AddMeanSquareRange(s.n, c, c + s.span, lo, hi);
  AddMeanSquareRange(s.n, c - s.span, c, lo, hi);
  AddMeanSquareRange(s.n, c - s.span, c + s.span, lo, hi);
  AddMeanSquareRange(s.n, c - s.band, c + s.band + 1, lo, hi);
}

// The frames in the order the sweep makes them ready: order[ready_end[k - 1]
// .. ready_end[k] - 1] read nothing past block k; keep_from[k] is the first
// sample that any frame ready after block k - 1 reads. Wide frames (the
// periodicity windows spanning more than wide_span samples) take their
// periodicity after the sweep.
struct FramePlan {
  std::vector<int64_t> centre;
  std::vector<int> order;
  std::vector<int64_t> ready_end;
  std::vector<int64_t> keep_from;
  std::vector<int> wide;
};

// Per frame: the centre, the block after which it is ready (-1 for a frame
// without a time, whose row gets NaN here), the first sample it reads, and
// whether it is wide. Frames side by side on the threads.
void LocateFrames(const FrameSetup &s, int f0_length, int64_t block_length, FramePlan *plan,
                  std::vector<int> *bucket, std::vector<int64_t> *first_read,
                  std::vector<unsigned char> *wide, double *features, double *centred) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const int slots = PlanSlots(f0_length, kFramesPerRun);
  const Runs runs(f0_length, slots, kFramesPerRun);
  ParallelFor(runs.count(), slots, [&](int64_t run, int) {
    for (int64_t i = runs.Begin(run); i < runs.Begin(run + 1); ++i) {
      if (!std::isfinite(s.t[i])) {
        double *row = features + static_cast<size_t>(i) * kVoicingFeatureCount;
        std::fill(row, row + kVoicingFeatureCount, nan);
        centred[i] = nan;
        (*bucket)[i] = -1;
        continue;
      }
      const int64_t c = FrameCentre(s, s.t[i]);
      int64_t lo = kNothing, hi = 0;
      EnergyRange(s, c, &lo, &hi);
      if (Periodic(s, s.f0[i])) {
        int64_t plo = kNothing, phi = 0;
        if (PeriodicityRange(c, PeriodicityLags(s.rate / s.f0[i], s.rate), s.n, &plo, &phi)) {
          (*wide)[i] = phi - plo > s.wide_span;
          if (!(*wide)[i]) {
            lo = std::min(lo, plo);
            hi = std::max(hi, phi);
          }
        }
      }
      plan->centre[i] = c;
      (*bucket)[i] = hi == 0 ? 0 : static_cast<int>((hi - 1) / block_length);
      (*first_read)[i] = lo;
    }
  });
}

FramePlan PlanFrames(const FrameSetup &s, int f0_length, int64_t block_length, int64_t blocks,
                     double *features, double *centred) {
  FramePlan plan;
  plan.centre.assign(f0_length, 0);
  std::vector<int> bucket(f0_length);
  std::vector<int64_t> first_read(f0_length);
  std::vector<unsigned char> wide(f0_length, 0);
  LocateFrames(s, f0_length, block_length, &plan, &bucket, &first_read, &wide, features, centred);
  // A counting sort by block, frames in index order within a block.
  plan.ready_end.assign(blocks, 0);
  std::vector<int64_t> lowest(blocks + 1, kNothing);
  for (int i = 0; i < f0_length; ++i) {
    if (bucket[i] < 0) continue;
    ++plan.ready_end[bucket[i]];
    lowest[bucket[i]] = std::min(lowest[bucket[i]], first_read[i]);
    if (wide[i]) plan.wide.push_back(i);
  }
  for (int64_t k = 1; k < blocks; ++k) plan.ready_end[k] += plan.ready_end[k - 1];
  plan.order.resize(blocks > 0 ? plan.ready_end[blocks - 1] : 0);
  std::vector<int64_t> next(blocks, 0);
  for (int64_t k = 1; k < blocks; ++k) next[k] = plan.ready_end[k - 1];
  for (int i = 0; i < f0_length; ++i)
    if (bucket[i] >= 0) plan.order[next[bucket[i]]++] = i;
  plan.keep_from.assign(blocks + 1, kNothing);
  for (int64_t k = blocks - 1; k >= 0; --k)
    plan.keep_from[k] = std::min(lowest[k], plan.keep_from[k + 1]);
  return plan;
}

// The window as the frames of one round read it: raw pointers, valid while
// appending within the reserved capacity.
struct WindowView {
  const double *y, *sums, *low, *high;
  int64_t base;
};

WindowView View(const SignalWindow &window) {
  return {window.y(), window.sums(), window.low_sums(), window.high_sums(), window.base()};
}

// A frame's mean squares (dB once the noise floor is known), band ratio and,
// unless wide, periodicity, from the window.
void FrameFromWindow(const FrameSetup &s, const WindowView &v, int64_t c, bool wide, double f0,
                     double *row, double *centred) {
  const int64_t base = v.base, n = s.n;
  row[kForwardEnergy] = MeanSquare(v.sums, base, n, c, c + s.span);
  row[kBackwardEnergy] = MeanSquare(v.sums, base, n, c - s.span, c);
  row[kCentredEnergy] = MeanSquare(v.sums, base, n, c - s.span, c + s.span);
  *centred = Decibels(row[kCentredEnergy]);
  row[kBandRatio] = Decibels(MeanSquare(v.low, base, n, c - s.band, c + s.band + 1)) -
                    Decibels(MeanSquare(v.high, base, n, c - s.band, c + s.band + 1));
  if (Periodic(s, f0) && !wide) {
    Periodicities(
        c, PeriodicityLags(s.rate / f0, s.rate), n,
        [&](int64_t a, int64_t lag, int64_t w) {
          return WindowCorrelation(v.y, v.sums, v.base, a, lag, w);
        },
        row + kForwardPeriodicity);
  } else {
    std::fill(row + kForwardPeriodicity, row + kVoicingFeatureCount, 0.0);
  }
}

// One pass over the analysis signal in rounds of a few blocks (a chunk). In
// round j, side by side on the threads: chunk j - 1 is appended to the
// window (its running sums and band filters are one thread's, in order),
// the blocks of chunk j are computed, and the frames that chunk j - 2 made
// ready are computed from the window as it was before the round. Then the
// window's front that no frame to come reads is dropped. block_sums receives
// the running sum of squares at every block's start.
class Sweep {
 public:
  Sweep(const VoicingSignal &signal, const FrameSetup &setup, const FramePlan &plan,
        double *features, double *centred)
      : signal_(signal),
        setup_(setup),
        plan_(plan),
        features_(features),
        centred_(centred),
        blocks_(signal.number_of_blocks()),
        length_(signal.block_length()),
        slots_(PlanSlots(blocks_ + 2)),
        chunk_blocks_(std::max(kChunkBlocks, slots_ - 1)),
        chunks_((blocks_ + chunk_blocks_ - 1) / chunk_blocks_),
        scratch_(slots_),
        window_(setup.rate) {
    for (auto &c : chunk_) c.resize(static_cast<size_t>(chunk_blocks_ * length_));
    for (auto &c : counts_) c.resize(chunk_blocks_);
  }

  void Run(std::vector<double> *block_sums) {
    block_sums->assign(blocks_, 0.0);
    block_sums_ = block_sums;
    int64_t done = 0;  // frames in plan order
    for (int64_t j = 0; j <= chunks_ + 1; ++j) {
      const int64_t ready = j >= 2 ? plan_.ready_end[LastBlock(j - 2)] : 0;
      const int frame_slots = PlanSlots(ready - done, kFramesPerRun);
      const Runs runs(ready - done, frame_slots, kFramesPerRun);
      const int fill = j < chunks_ ? ChunkSize(j) : 0;
      const bool append = j >= 1 && j - 1 < chunks_;
      if (append) window_.Grow(ChunkSamples(j - 1));
      const WindowView view = View(window_);
      ParallelFor(3 + fill + runs.count(), slots_, [&](int64_t task, int slot) {
        if (task < 3) {
          if (append) Append(j - 1, static_cast<int>(task));
        } else if (task < 3 + fill) {
          const int k = static_cast<int>(task - 3);
          counts_[j % 2][k] = signal_.Block(j * chunk_blocks_ + k, &scratch_[slot],
                                            chunk_[j % 2].data() + k * length_);
        } else {
          const int64_t run = task - 3 - fill;
          Frames(view, done + runs.Begin(run), done + runs.Begin(run + 1));
        }
      });
      done = ready;
      if (j >= 2) window_.DropBefore(plan_.keep_from[LastBlock(j - 2) + 1]);
    }
  }

 private:
  int ChunkSize(int64_t j) const {
    return static_cast<int>(std::min<int64_t>(chunk_blocks_, blocks_ - j * chunk_blocks_));
  }
  int64_t LastBlock(int64_t j) const { return j * chunk_blocks_ + ChunkSize(j) - 1; }
  // Only the signal's last block may be short, so a chunk's samples are
  // contiguous.
  int64_t ChunkSamples(int64_t j) const {
    int64_t count = 0;
    for (int k = 0; k < ChunkSize(j); ++k) count += counts_[j % 2][k];
    return count;
  }

  // One part of appending chunk j; part 0 also records the running sum at
  // each of its blocks' starts.
  void Append(int64_t j, int part) {
    window_.Fill(part, chunk_[j % 2].data());
    if (part != 0) return;
    for (int k = 0; k < ChunkSize(j); ++k) {
      const int64_t start = (j * chunk_blocks_ + k) * length_;
      (*block_sums_)[j * chunk_blocks_ + k] = window_.sums()[start - window_.base()];
    }
  }

  void Frames(const WindowView &view, int64_t begin, int64_t end) const {
    for (int64_t r = begin; r < end; ++r) {
      const int i = plan_.order[r];
      const bool wide = std::binary_search(plan_.wide.begin(), plan_.wide.end(), i);
      FrameFromWindow(setup_, view, plan_.centre[i], wide, setup_.f0[i],
                      features_ + static_cast<size_t>(i) * kVoicingFeatureCount, centred_ + i);
    }
  }

  const VoicingSignal &signal_;
  const FrameSetup &setup_;
  const FramePlan &plan_;
  double *features_;
  double *centred_;
  const int64_t blocks_, length_;
  const int slots_;
  const int chunk_blocks_;
  const int64_t chunks_;
  std::vector<std::vector<double>> scratch_;
  std::vector<double> chunk_[2];
  std::vector<int64_t> counts_[2];
  SignalWindow window_;
  std::vector<double> *block_sums_ = nullptr;
};

// The periodicity of the wide frames, each reading the signal through its
// own pair of cursors, frames side by side on the threads.
void WideFrames(const VoicingSignal &signal, const FrameSetup &s, const FramePlan &plan,
                const std::vector<double> &block_sums, double *features) {
  const int64_t count = static_cast<int64_t>(plan.wide.size());
  const int slots = PlanSlots(count);
  std::vector<std::unique_ptr<SignalCursor>> cursors(2 * static_cast<size_t>(slots));
  ParallelFor(count, slots, [&](int64_t w, int slot) {
    if (!cursors[2 * slot]) {
      cursors[2 * slot].reset(new SignalCursor(signal, block_sums));
      cursors[2 * slot + 1].reset(new SignalCursor(signal, block_sums));
    }
    SignalCursor *ca = cursors[2 * slot].get(), *cb = cursors[2 * slot + 1].get();
    const int i = plan.wide[w];
    Periodicities(
        plan.centre[i], PeriodicityLags(s.rate / s.f0[i], s.rate), s.n,
        [&](int64_t a, int64_t lag, int64_t width) {
          return CursorCorrelation(ca, cb, a, lag, width);
        },
        features + static_cast<size_t>(i) * kVoicingFeatureCount + kForwardPeriodicity);
  });
}

}  // namespace

bool ComputeVoicingFeatures(const double *x, int x_length, int fs, const double *temporal_positions,
                            const double *f0, int f0_length, double frame_period,
                            const VoicingFeatureSettings &settings, double *features,
                            const VoicingWorkLayout &layout) {
  if (f0_length <= 0 || !VoicingSignal::Analysable(x_length, fs)) return false;
  const VoicingSignal signal(x, x_length, fs, layout.block_length);
  const FrameSetup setup = MakeFrameSetup(signal, temporal_positions, f0, fs, layout.wide_span);
  std::vector<double> centred(f0_length);
  std::vector<double> block_sums;
  {
    const FramePlan plan = PlanFrames(setup, f0_length, signal.block_length(),
                                      signal.number_of_blocks(), features, centred.data());
    Sweep(signal, setup, plan, features, centred.data()).Run(&block_sums);
    WideFrames(signal, setup, plan, block_sums, features);
  }
  RelativeEnergies(f0, f0_length, frame_period, settings, &centred, features);
  return true;
}

double VoicingScore(const VoicingModel &model, const double *frame_features) {
  double z = model.intercept;
  for (int f = 0; f < kVoicingFeatureCount; ++f) {
    const double v = frame_features[f];
    if (std::isnan(v)) return v;
    const double *knots = kVoicingKnots[f];
    const double *values = model.values[f];
    if (v <= knots[0]) {
      z += values[0];
    } else if (v >= knots[kVoicingKnotCount - 1]) {
      z += values[kVoicingKnotCount - 1];
    } else {
      int k = 0;
      while (v > knots[k + 1]) ++k;
      const double s = (v - knots[k]) / (knots[k + 1] - knots[k]);
      z += values[k] + s * (values[k + 1] - values[k]);
    }
  }
  return z;
}

namespace {

// log(1 / (1 + exp(-u))) without overflow.
double LogSigmoid(double u) {
  return u > 0.0 ? -std::log1p(std::exp(-u)) : u - std::log1p(std::exp(u));
}

}  // namespace

void SmoothVoicing(const double *scores, const double *f0, int f0_length, double evidence_scale,
                   double switch_cost, double bias, double *voiced_f0) {
  if (f0_length <= 0) return;
  const double forbidden = -std::numeric_limits<double>::infinity();
  // The frames' log-likelihoods of either state, side by side on the threads.
  std::vector<double> emissions(2 * static_cast<size_t>(f0_length));
  const int slots = PlanSlots(f0_length, kFramesPerRun);
  const Runs runs(f0_length, slots, 4 * kFramesPerRun);
  ParallelFor(runs.count(), slots, [&](int64_t run, int) {
    for (int64_t i = runs.Begin(run); i < runs.Begin(run + 1); ++i) {
      const bool allowed = IsVoicedF0(f0[i]) && !std::isnan(scores[i]);
      const double z = allowed ? scores[i] + bias : 0.0;
      emissions[2 * i] = allowed ? evidence_scale * LogSigmoid(-z) : 0.0;
      emissions[2 * i + 1] = allowed ? evidence_scale * LogSigmoid(z) : forbidden;
    }
  });
  // from[i][s]: the state at frame i - 1 on the best path into state s at i.
  std::vector<unsigned char> from(2 * static_cast<size_t>(f0_length), 0);
  double path[2] = {0.0, 0.0};
  for (int i = 0; i < f0_length; ++i) {
    const double *emit = emissions.data() + 2 * static_cast<size_t>(i);
    double next[2];
    for (int s = 0; s < 2; ++s) {
      const double stay = path[s], change = path[1 - s] - switch_cost;
      const bool changed = i > 0 && change > stay;  // ties keep the state
      from[2 * static_cast<size_t>(i) + s] = static_cast<unsigned char>(changed ? 1 - s : s);
      next[s] = (i > 0 ? (changed ? change : stay) : 0.0) + emit[s];
    }
    path[0] = next[0];
    path[1] = next[1];
  }
  int state = path[1] > path[0] ? 1 : 0;
  for (int i = f0_length - 1; i >= 0; --i) {
    const int previous = from[2 * static_cast<size_t>(i) + state];
    voiced_f0[i] = state == 1 ? f0[i] : 0.0;
    state = previous;
  }
}

bool DecideVoicingWithModel(const double *x, int x_length, int fs, const double *temporal_positions,
                            const double *f0, int f0_length, double frame_period,
                            const VoicingModel &model, double bias, double *voiced_f0) {
  if (f0_length <= 0) return true;
  std::vector<double> features(static_cast<size_t>(f0_length) * kVoicingFeatureCount);
  const bool analysed =
      ComputeVoicingFeatures(x, x_length, fs, temporal_positions, f0, f0_length, frame_period,
                             VoicingFeatureSettings(), features.data());
  if (!analysed) {
    if (voiced_f0 != f0) std::copy(f0, f0 + f0_length, voiced_f0);
    return false;
  }
  std::vector<double> scores(f0_length);
  const int slots = PlanSlots(f0_length, kFramesPerRun);
  const Runs runs(f0_length, slots, 4 * kFramesPerRun);
  ParallelFor(runs.count(), slots, [&](int64_t run, int) {
    for (int64_t i = runs.Begin(run); i < runs.Begin(run + 1); ++i)
      scores[i] =
          VoicingScore(model, features.data() + static_cast<size_t>(i) * kVoicingFeatureCount);
  });
  std::vector<double>().swap(features);
  SmoothVoicing(scores.data(), f0, f0_length, frame_period / 5.0, model.switch_cost, bias,
                voiced_f0);
  return true;
}

}  // namespace kalvo_internal
