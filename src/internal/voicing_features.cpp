// Frame features of the voicing decision: energies around the frame, less
// the local noise floor, relative to the recording's voiced level, the
// balance of the bands below and above 1 kHz, and the periodicity of the
// waveform at the estimator's own period.
// All of it runs on a copy decimated to 8-16 kHz, normalised to its peak.
#include "internal/voicing_features.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "matlabfunctions.h"

namespace kalvo_internal {

const double kVoicingKnots[kVoicingFeatureCount][kVoicingKnotCount] = {
    {-45.0, -30.0, -15.0, 0.0}, {-45.0, -30.0, -15.0, 0.0}, {-45.0, -30.0, -15.0, 0.0},
    {-10.0, 0.0, 10.0, 20.0},   {0.0, 0.8, 1.6, 2.4},       {0.0, 0.8, 1.6, 2.4},
    {0.0, 0.8, 1.6, 2.4}};

namespace {

const double kPi = 3.141592653589793;
const double kPowerFloor = 1e-12;        // mean squares below the peak's square
const double kReferenceFloorDb = -70.0;  // the reference level never drops below this
const double kReferencePercentile = 0.95;
const double kEnergySpan = 0.010;         // s, each side's energy window
const double kBandSpan = 0.0125;          // s, half the band-energy window
const double kBandEdge = 1000.0;          // Hz
const double kPeriodicityWindow = 0.010;  // s, the shortest correlation window
const double kLagTolerance = 0.04;        // relative, lags searched around the period
const double kMaximumCorrelation = 0.99;

// The analysis copy: finite samples normalised to the peak magnitude, others
// 0, decimated by D = min(12, fs div 8000) when D >= 2.
struct InternalSignal {
  std::vector<double> y;
  double rate = 0.0;  // Hz
  double origin = 0;  // input sample position of y[0]
  int factor = 1;     // D
};

bool MakeInternalSignal(const double *x, int x_length, int fs, InternalSignal *signal) {
  double peak = 0.0;
  for (int i = 0; i < x_length; ++i)
    if (std::isfinite(x[i])) peak = std::max(peak, std::fabs(x[i]));
  const double gain = peak > 0.0 ? 1.0 / peak : 1.0;
  std::vector<double> clean(x_length);
  for (int i = 0; i < x_length; ++i) clean[i] = std::isfinite(x[i]) ? x[i] * gain : 0.0;
  const int factor = std::min(12, fs / 8000);
  signal->factor = std::max(1, factor);
  signal->rate = static_cast<double>(fs) / signal->factor;
  if (factor < 2) {
    signal->y.swap(clean);
    signal->origin = 0.0;
    return true;
  }
  if (x_length < 10) return false;
  const int q = (x_length - 1) / factor;
  std::vector<double> decimated(q + 1 + 8 / factor);
  decimate(clean.data(), x_length, factor, decimated.data());
  decimated.resize(q + 1);  // the rest lies in the filter's extension
  signal->y.swap(decimated);
  signal->origin = (x_length - 1) % factor;
  return true;
}

// Running sum of squares: sums[k] = y[0]^2 + ... + y[k-1]^2.
std::vector<double> SquareSums(const std::vector<double> &y) {
  std::vector<double> sums(y.size() + 1, 0.0);
  for (size_t i = 0; i < y.size(); ++i) sums[i + 1] = sums[i] + y[i] * y[i];
  return sums;
}

// Mean square over [begin, end) clipped to the signal; 0 when nothing is left.
double MeanSquare(const std::vector<double> &sums, int64_t begin, int64_t end) {
  const int64_t n = static_cast<int64_t>(sums.size()) - 1;
  begin = std::max<int64_t>(begin, 0);
  end = std::min<int64_t>(end, n);
  if (end <= begin) return 0.0;
  return std::max(0.0, sums[end] - sums[begin]) / static_cast<double>(end - begin);
}

double Decibels(double power) { return 10.0 * std::log10(power + kPowerFloor); }

// Second-order Butterworth section at kBandEdge (bilinear, pre-warped), run
// causally from rest; high_pass selects the complementary response.
std::vector<double> ButterworthFilter(const std::vector<double> &y, double rate, bool high_pass) {
  const double k = std::tan(kPi * std::min(kBandEdge, 0.45 * rate) / rate);
  const double norm = 1.0 / (1.0 + std::sqrt(2.0) * k + k * k);
  const double b0 = high_pass ? norm : k * k * norm;
  const double b1 = high_pass ? -2.0 * b0 : 2.0 * b0;
  const double a1 = 2.0 * (k * k - 1.0) * norm;
  const double a2 = (1.0 - std::sqrt(2.0) * k + k * k) * norm;
  std::vector<double> out(y.size());
  double s1 = 0.0, s2 = 0.0;  // transposed direct form II
  for (size_t i = 0; i < y.size(); ++i) {
    const double v = b0 * y[i] + s1;
    s1 = b1 * y[i] - a1 * v + s2;
    s2 = b0 * y[i] - a2 * v;
    out[i] = v;
  }
  return out;
}

// Normalised correlation of y[a, a + w) with y[a + lag, a + lag + w); 0 when
// a window leaves the signal or a window has no energy.
double Correlation(const std::vector<double> &y, const std::vector<double> &sums, int64_t a,
                   int lag, int w) {
  const int64_t b = a + lag;
  if (a < 0 || b + w > static_cast<int64_t>(y.size())) return 0.0;
  const double ea = sums[a + w] - sums[a], eb = sums[b + w] - sums[b];
  if (!(ea > 0.0) || !(eb > 0.0)) return 0.0;
  double cross = 0.0;
  const double *pa = y.data() + a, *pb = y.data() + b;
  for (int i = 0; i < w; ++i) cross += pa[i] * pb[i];
  return cross / std::sqrt(ea * eb);
}

double Atanh(double r) {
  r = std::min(kMaximumCorrelation, std::max(-kMaximumCorrelation, r));
  return std::atanh(r);
}

// Forward, backward and centred periodicity at the period `period` (internal
// samples) of a frame centred on sample c, over max(10 ms, one period).
void Periodicities(const std::vector<double> &y, const std::vector<double> &sums, double rate,
                   int64_t c, double period, double *out) {
  int lag_low = static_cast<int>(std::ceil(period * (1.0 - kLagTolerance)));
  int lag_high = static_cast<int>(std::floor(period * (1.0 + kLagTolerance)));
  if (lag_high < lag_low) lag_low = lag_high = static_cast<int>(std::lround(period));
  lag_low = std::max(1, lag_low);
  lag_high = std::max(lag_low, lag_high);
  const int w = std::max(static_cast<int>(std::lround(kPeriodicityWindow * rate)),
                         static_cast<int>(std::lround(period)));
  double best[3] = {-1.0, -1.0, -1.0};
  bool any[3] = {false, false, false};
  for (int lag = lag_low; lag <= lag_high; ++lag) {
    const int64_t starts[3] = {c, c + 1 - w - lag, c - (w + lag) / 2};
    for (int k = 0; k < 3; ++k) {
      const int64_t a = starts[k];
      if (a < 0 || a + lag + w > static_cast<int64_t>(y.size())) continue;
      best[k] = std::max(best[k], Correlation(y, sums, a, lag, w));
      any[k] = true;
    }
  }
  for (int k = 0; k < 3; ++k) out[k] = any[k] ? Atanh(best[k]) : 0.0;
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

bool IsVoicedF0(double f) { return f > 0.0 && std::isfinite(f); }

// The local window in frames for settings.local_span, or 0 when the
// recording-wide value serves (no span, or a recording shorter than it).
int LocalHalfWindow(int f0_length, double frame_period, const VoicingFeatureSettings &settings) {
  const double half = settings.local_span * 1000.0 / frame_period;
  return half >= 1.0 && half <= f0_length ? static_cast<int>(half) : 0;
}

// Per frame, the value that block_value(first, last) gives for the frames
// within `half` of the block centres, which lie every quarter window;
// linearly interpolated between the blocks.
template <typename BlockValue>
std::vector<double> Blockwise(int f0_length, int half, BlockValue block_value) {
  const int hop = std::max(1, half / 4);
  const int blocks = (f0_length - 1) / hop + 2;
  std::vector<double> block(blocks);
  for (int b = 0; b < blocks; ++b) {
    const int c = b * hop;
    block[b] = block_value(std::max(0, c - half), std::min(f0_length - 1, c + half));
  }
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
  return Blockwise(f0_length, half, [&](int first, int last) {
    levels.clear();
    for (int j = first; j <= last; ++j)
      if (IsVoicedF0(f0[j]) && !std::isnan(centred[j])) levels.push_back(centred[j]);
    return levels.size() >= needed ? std::max(lowest, HighLevel(&levels)) : global;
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
  return Blockwise(f0_length, half, [&](int first, int last) {
    levels.clear();
    for (int j = first; j <= last; ++j)
      if (!std::isnan(centred[j])) levels.push_back(centred[j]);
    return levels.empty() ? global : Percentile(&levels, settings.floor_percentile);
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

}  // namespace

bool ComputeVoicingFeatures(const double *x, int x_length, int fs, const double *temporal_positions,
                            const double *f0, int f0_length, double frame_period,
                            const VoicingFeatureSettings &settings, double *features) {
  if (fs <= 0 || x_length <= 0 || f0_length <= 0) return false;
  InternalSignal signal;
  if (!MakeInternalSignal(x, x_length, fs, &signal)) return false;
  const std::vector<double> &y = signal.y;
  const double rate = signal.rate;
  const std::vector<double> sums = SquareSums(y);
  const std::vector<double> low = SquareSums(ButterworthFilter(y, rate, false));
  const std::vector<double> high = SquareSums(ButterworthFilter(y, rate, true));
  const int64_t span = std::lround(kEnergySpan * rate);
  const int64_t band = std::lround(kBandSpan * rate);
  const double limit = 4.0 * static_cast<double>(y.size()) + 1e6;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> centred(f0_length);
  for (int i = 0; i < f0_length; ++i) {
    double *row = features + static_cast<size_t>(i) * kVoicingFeatureCount;
    const double t = temporal_positions[i];
    if (!std::isfinite(t)) {
      std::fill(row, row + kVoicingFeatureCount, nan);
      centred[i] = nan;
      continue;
    }
    const double position = (t * fs - signal.origin) / signal.factor;
    const int64_t c = static_cast<int64_t>(std::round(std::max(-limit, std::min(limit, position))));
    // Mean squares here; dB once the noise floor is known.
    row[kForwardEnergy] = MeanSquare(sums, c, c + span);
    row[kBackwardEnergy] = MeanSquare(sums, c - span, c);
    row[kCentredEnergy] = MeanSquare(sums, c - span, c + span);
    centred[i] = Decibels(row[kCentredEnergy]);
    row[kBandRatio] = Decibels(MeanSquare(low, c - band, c + band + 1)) -
                      Decibels(MeanSquare(high, c - band, c + band + 1));
    // A period longer than the signal leaves no window inside it.
    const bool voiced = IsVoicedF0(f0[i]) && rate / f0[i] < static_cast<double>(y.size());
    if (voiced)
      Periodicities(y, sums, rate, c, rate / f0[i], row + kForwardPeriodicity);
    else
      std::fill(row + kForwardPeriodicity, row + kVoicingFeatureCount, 0.0);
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
  // from[i][s]: the state at frame i - 1 on the best path into state s at i.
  std::vector<unsigned char> from(2 * static_cast<size_t>(f0_length), 0);
  double path[2] = {0.0, 0.0};
  for (int i = 0; i < f0_length; ++i) {
    const bool allowed = IsVoicedF0(f0[i]) && !std::isnan(scores[i]);
    const double z = allowed ? scores[i] + bias : 0.0;
    const double emit[2] = {allowed ? evidence_scale * LogSigmoid(-z) : 0.0,
                            allowed ? evidence_scale * LogSigmoid(z) : forbidden};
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
  for (int i = 0; i < f0_length; ++i)
    scores[i] =
        VoicingScore(model, features.data() + static_cast<size_t>(i) * kVoicingFeatureCount);
  SmoothVoicing(scores.data(), f0, f0_length, frame_period / 5.0, model.switch_cost, bias,
                voiced_f0);
  return true;
}

}  // namespace kalvo_internal
