// The voicing decision's private steps against slow textbook computations:
// the frame features from direct sums over each window and a direct-form
// filter, the local noise floor on a signal whose noise steps, and the
// smoothing against an exhaustive search over all paths. The block-wise
// decimation and the streamed features against the computation over the
// whole signal, bit for bit, on every layout and thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "audioio.h"
#include "harvest.h"
#include "internal/voicing_features.h"
#include "internal/zero_phase_decimator.h"
#include "matlabfunctions.h"
#include "threads.h"

namespace {

using kalvo_internal::kVoicingFeatureCount;

// The features as first built: every array over the whole signal (the
// cleaned copy, the decimated signal, the running sums, the band filters'
// outputs), one frame after another on one thread. The streamed computation
// must give these bits.
namespace whole_signal {

using kalvo_internal::kBackwardEnergy;
using kalvo_internal::kBandRatio;
using kalvo_internal::kCentredEnergy;
using kalvo_internal::kForwardEnergy;
using kalvo_internal::kForwardPeriodicity;
using kalvo_internal::kVoicingFeatureCount;
using kalvo_internal::VoicingFeatureSettings;

// decimate() as the passes over the whole signal: the reflected extension,
// the recursion forward, reversed, forward again, reversed.
void FilterForDecimate(const double *x, int x_length, int r, double *y) {
  double a0, a1, a2, b0, b1;
  kalvo_internal::DecimationFilterCoefficients(r, &a0, &a1, &a2, &b0, &b1);
  double w0 = 0.0, w1 = 0.0, w2 = 0.0;
  for (int i = 0; i < x_length; ++i) {
    const double t = ((x[i] + a0 * w0) + a1 * w1) + a2 * w2;
    y[i] = ((b0 * t + b1 * w0) + b1 * w1) + b0 * w2;
    w2 = w1;
    w1 = w0;
    w0 = t;
  }
}

void decimate(const double *x, int x_length, int r, double *y) {
  const int kPad = 9;
  const int padded_length = x_length + 2 * kPad;
  std::vector<double> p(padded_length), z(padded_length);
  for (int i = 0; i < kPad; ++i) p[i] = 2.0 * x[0] - x[kPad - i];
  for (int j = 0; j < x_length; ++j) p[kPad + j] = x[j];
  for (int i = 0; i < kPad; ++i)
    p[x_length + kPad + i] = 2.0 * x[x_length - 1] - x[x_length - 2 - i];
  FilterForDecimate(p.data(), padded_length, r, z.data());
  for (int i = 0; i < padded_length; ++i) p[i] = z[padded_length - 1 - i];
  FilterForDecimate(p.data(), padded_length, r, z.data());
  for (int i = 0; i < padded_length; ++i) p[i] = z[padded_length - 1 - i];
  const int q = (x_length - 1) / r;
  const int b = x_length - q * r;
  int m = 0;
  for (int c = b; c < x_length + kPad; c += r) y[m++] = p[c + 8];
}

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
  whole_signal::decimate(clean.data(), x_length, factor, decimated.data());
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

}  // namespace whole_signal

double Db(double power) { return 10.0 * std::log10(power + 1e-12); }

// Mean of v[k]^2 over [begin, end) within the signal, by a plain loop.
double DirectMeanSquare(const std::vector<double> &v, long begin, long end) {
  double sum = 0.0;
  long count = 0;
  for (long k = std::max(begin, 0L); k < std::min(end, static_cast<long>(v.size())); ++k) {
    sum += v[k] * v[k];
    ++count;
  }
  return count > 0 ? sum / count : 0.0;
}

// y[n] = b0 x[n] + b1 x[n-1] + b2 x[n-2] - a1 y[n-1] - a2 y[n-2], from rest.
std::vector<double> DirectButterworth(const std::vector<double> &x, double rate, bool high) {
  const double k = std::tan(3.141592653589793 * 1000.0 / rate);
  const double d = 1.0 + std::sqrt(2.0) * k + k * k;
  const double b0 = high ? 1.0 / d : k * k / d, b1 = high ? -2.0 * b0 : 2.0 * b0, b2 = b0;
  const double a1 = 2.0 * (k * k - 1.0) / d, a2 = (1.0 - std::sqrt(2.0) * k + k * k) / d;
  std::vector<double> y(x.size());
  for (size_t n = 0; n < x.size(); ++n) {
    double v = b0 * x[n];
    if (n >= 1) v += b1 * x[n - 1] - a1 * y[n - 1];
    if (n >= 2) v += b2 * x[n - 2] - a2 * y[n - 2];
    y[n] = v;
  }
  return y;
}

// Largest normalised correlation of y[a, a + w) with y[a + lag, ...) over the
// lags, every sum taken directly; 0 when no lag fits inside the signal.
double DirectPeriodicity(const std::vector<double> &y, long c, double period, int kind) {
  const int lo = std::max(1, static_cast<int>(std::ceil(period * 0.96)));
  const int hi = std::max(lo, static_cast<int>(std::floor(period * 1.04)));
  const int w = std::max(static_cast<int>(std::lround(0.010 * 8000.0)),
                         static_cast<int>(std::lround(period)));
  double best = -2.0;
  for (int lag = lo; lag <= hi; ++lag) {
    const long a = kind == 0 ? c : kind == 1 ? c + 1 - w - lag : c - (w + lag) / 2;
    if (a < 0 || a + lag + w > static_cast<long>(y.size())) continue;
    double ab = 0.0, aa = 0.0, bb = 0.0;
    for (int i = 0; i < w; ++i) {
      ab += y[a + i] * y[a + lag + i];
      aa += y[a + i] * y[a + i];
      bb += y[a + lag + i] * y[a + lag + i];
    }
    best = std::max(best, aa > 0.0 && bb > 0.0 ? ab / std::sqrt(aa * bb) : 0.0);
  }
  return best < -1.5 ? 0.0 : std::atanh(std::min(0.99, std::max(-0.99, best)));
}

// The value at fraction p of the sorted values.
double DirectPercentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * (v.size() - 1))];
}

// At 32 kHz (decimated by 4 to the internal 8 kHz), a voiced stretch between
// noise, a contour with gaps: every feature of every frame equals the direct
// computation. With no local span the noise floor is the 10th percentile of
// the centred energies, held 10 dB below the voiced frames' 95th percentile;
// its power comes off each mean square, and the energies are relative to the
// 95th percentile of the compensated centred energy over the voiced frames.
TEST(VoicingFeatures, EqualDirectComputation) {
  const int fs = 32000;
  std::mt19937 rng(5);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> x(fs);  // 1 s
  double phase = 0.0;
  for (int i = 0; i < fs; ++i) {
    const double t = static_cast<double>(i) / fs;
    phase += 2.0 * 3.141592653589793 * (140.0 + 30.0 * t) / fs;
    const double voiced =
        t > 0.2 && t < 0.7 ? 0.4 * std::sin(phase) + 0.2 * std::sin(3 * phase) : 0;
    x[i] = voiced + 0.01 * normal(rng);
  }
  const int frames = 201;
  std::vector<double> t(frames), f0(frames);
  for (int i = 0; i < frames; ++i) {
    t[i] = i * 0.005;
    f0[i] = (i % 7 == 3) ? 0.0 : 140.0 + 30.0 * t[i];
  }
  kalvo_internal::VoicingFeatureSettings global;
  global.local_span = 0.0;
  std::vector<double> features(static_cast<size_t>(frames) * kVoicingFeatureCount);
  ASSERT_TRUE(kalvo_internal::ComputeVoicingFeatures(x.data(), fs, fs, t.data(), f0.data(), frames,
                                                     5.0, global, features.data()));
  // The internal signal by its definition: peak-normalised, decimated by 4.
  double peak = 0.0;
  for (double v : x) peak = std::max(peak, std::fabs(v));
  std::vector<double> scaled(x.size());
  for (size_t i = 0; i < x.size(); ++i) scaled[i] = x[i] / peak;
  const int q = (fs - 1) / 4;
  std::vector<double> y(q + 1 + 2);
  decimate(scaled.data(), fs, 4, y.data());
  y.resize(q + 1);
  const double origin = (fs - 1) % 4;
  const std::vector<double> low = DirectButterworth(y, 8000.0, false);
  const std::vector<double> high = DirectButterworth(y, 8000.0, true);
  std::vector<long> centre(frames);
  std::vector<double> centred(frames), voiced_centred;
  for (int i = 0; i < frames; ++i) {
    centre[i] = std::lround((t[i] * fs - origin) / 4.0);
    centred[i] = Db(DirectMeanSquare(y, centre[i] - 80, centre[i] + 80));
    if (f0[i] > 0.0) voiced_centred.push_back(centred[i]);
  }
  const double level = std::max(-70.0, DirectPercentile(voiced_centred, 0.95));
  const double floor_db = std::min(DirectPercentile(centred, 0.1), level - 10.0);
  const double noise = std::pow(10.0, floor_db / 10.0) - 1e-12;
  ASSERT_GT(noise, 0.0);
  // Mean square less the floor's power, and the same in dB.
  auto compensated = [&](long begin, long end) {
    return std::max(0.0, DirectMeanSquare(y, begin, end) - noise);
  };
  std::vector<double> voiced_compensated;
  for (int i = 0; i < frames; ++i)
    if (f0[i] > 0.0) voiced_compensated.push_back(Db(compensated(centre[i] - 80, centre[i] + 80)));
  const double reference = std::max(-70.0, DirectPercentile(voiced_compensated, 0.95));
  for (int i = 0; i < frames; ++i) {
    const double *row = &features[static_cast<size_t>(i) * kVoicingFeatureCount];
    const long c = centre[i];
    const long windows[3][2] = {{c, c + 80}, {c - 80, c}, {c - 80, c + 80}};
    for (int f = 0; f < 3; ++f) {
      const double power = compensated(windows[f][0], windows[f][1]);
      // Where little is left above the floor, the rounding of the running
      // sums (about 1e-16 of the whole signal's energy) moves the dB value;
      // where almost nothing is left, it must still lie that far down.
      if (power > 1e-3 * noise)
        EXPECT_NEAR(row[kalvo_internal::kForwardEnergy + f], Db(power) - reference, 1e-6)
            << i << " energy " << f;
      else
        EXPECT_LT(row[kalvo_internal::kForwardEnergy + f], Db(2e-3 * noise) - reference)
            << i << " energy " << f;
    }
    const double lh =
        Db(DirectMeanSquare(low, c - 100, c + 101)) - Db(DirectMeanSquare(high, c - 100, c + 101));
    EXPECT_NEAR(row[kalvo_internal::kBandRatio], lh, 1e-7) << i;
    for (int kind = 0; kind < 3; ++kind) {
      const double expected = f0[i] > 0.0 ? DirectPeriodicity(y, c, 8000.0 / f0[i], kind) : 0.0;
      EXPECT_NEAR(row[kalvo_internal::kForwardPeriodicity + kind], expected, 1e-9)
          << i << " kind " << kind;
    }
  }
}

// The noise floor is local: a tone in bursts over white noise that steps
// from 60 dB to 20 dB below the tone half way. In either half the pauses
// measure far below the noise they hold (their own floor comes off), while
// the tone keeps its level; with the floor of the whole recording (no
// span) the noisy half's pauses keep the noise's level.
TEST(VoicingFeatures, NoiseFloorFollowsTheNoise) {
  const int fs = 16000;
  const double duration = 6.0;
  std::vector<double> x(static_cast<size_t>(duration * fs));
  for (size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / fs;
    if (std::fmod(t, 0.6) >= 0.3) continue;
    for (int h = 1; h <= 10; ++h) x[i] += 0.05 * std::sin(2.0 * 3.141592653589793 * 200.0 * h * t);
  }
  std::mt19937 rng(23);
  std::normal_distribution<double> normal(0.0, 1.0);
  double tone_power = 0.0;
  for (int i = 0; i < fs / 4; ++i) tone_power += x[i] * x[i] / (fs / 4);
  for (size_t i = 0; i < x.size(); ++i) {
    const double db = i < x.size() / 2 ? -60.0 : -20.0;
    x[i] += std::sqrt(tone_power * std::pow(10.0, db / 10.0)) * normal(rng);
  }
  const int frames = static_cast<int>(duration / 0.005) + 1;
  std::vector<double> t(frames), f0(frames, 200.0);
  for (int i = 0; i < frames; ++i) t[i] = i * 0.005;
  kalvo_internal::VoicingFeatureSettings local, global;
  global.local_span = 0.0;
  std::vector<double> a(static_cast<size_t>(frames) * kVoicingFeatureCount), b(a.size());
  const int n = static_cast<int>(x.size());
  ASSERT_TRUE(kalvo_internal::ComputeVoicingFeatures(x.data(), n, fs, t.data(), f0.data(), frames,
                                                     5.0, local, a.data()));
  ASSERT_TRUE(kalvo_internal::ComputeVoicingFeatures(x.data(), n, fs, t.data(), f0.data(), frames,
                                                     5.0, global, b.data()));
  const int c = kalvo_internal::kCentredEnergy;
  for (int i = 0; i < frames; ++i) {
    const double phase = std::fmod(t[i], 0.6);
    const bool noisy = t[i] > duration / 2 + 1.2;  // past the local window's reach
    const size_t k = static_cast<size_t>(i) * kVoicingFeatureCount + c;
    if (phase > 0.05 && phase < 0.25) {  // inside a burst
      EXPECT_NEAR(a[k], 0.0, 1.0) << "t " << t[i];
    } else if (phase > 0.35 && phase < 0.55 && noisy) {  // a noisy pause
      EXPECT_LT(a[k], -25.0) << "t " << t[i];
      // 20 dB down, and half the white noise lies above the internal 4 kHz.
      EXPECT_NEAR(b[k], -23.0, 2.0) << "t " << t[i];
    } else if (phase > 0.35 && phase < 0.55 && t[i] < duration / 2 - 1.2) {
      EXPECT_LT(a[k], -65.0) << "t " << t[i];
    }
  }
}

// The reference level: the 95th percentile of the voiced frames' centred
// energy; an all-silent input sits on the -70 dB floor. A tone without pauses
// keeps its level: its floor (the tone itself) is held 10 dB below it.
TEST(VoicingFeatures, ReferenceLevelOfAConstantTone) {
  const int fs = 16000;
  std::vector<double> x(fs);
  for (int i = 0; i < fs; ++i) x[i] = std::sin(2.0 * 3.141592653589793 * 200.0 * i / fs);
  const int frames = 201;
  std::vector<double> t(frames), f0(frames, 200.0), features(frames * kVoicingFeatureCount);
  for (int i = 0; i < frames; ++i) t[i] = i * 0.005;
  ASSERT_TRUE(kalvo_internal::ComputeVoicingFeatures(x.data(), fs, fs, t.data(), f0.data(), frames,
                                                     5.0, kalvo_internal::VoicingFeatureSettings(),
                                                     features.data()));
  // Inside the tone the centred energy is the level itself: 0 dB relative.
  for (int i = 10; i < frames - 10; ++i)
    EXPECT_NEAR(features[i * kVoicingFeatureCount + kalvo_internal::kCentredEnergy], 0.0, 0.05);

  std::vector<double> silence(fs, 0.0);
  ASSERT_TRUE(kalvo_internal::ComputeVoicingFeatures(
      silence.data(), fs, fs, t.data(), f0.data(), frames, 5.0,
      kalvo_internal::VoicingFeatureSettings(), features.data()));
  for (int i = 0; i < frames; ++i)
    EXPECT_NEAR(features[i * kVoicingFeatureCount + kalvo_internal::kCentredEnergy], -50.0, 1e-9);
}

// The smoothing finds the path of the largest total (emissions minus the
// switch costs), the same as trying every path, with forced frames kept
// unvoiced and ties kept in their state.
TEST(SmoothVoicing, EqualsExhaustiveSearch) {
  std::mt19937 rng(17);
  std::normal_distribution<double> normal(0.0, 2.0);
  const int n = 12;
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<double> scores(n), f0(n);
    for (int i = 0; i < n; ++i) {
      scores[i] = normal(rng);
      f0[i] = (rng() % 5 == 0) ? 0.0 : 100.0 + i;
    }
    const double scale = trial % 2 ? 1.0 : 0.5, cost = 2.0, bias = trial % 3 - 1.0;
    std::vector<double> out(n);
    kalvo_internal::SmoothVoicing(scores.data(), f0.data(), n, scale, cost, bias, out.data());
    double best = -std::numeric_limits<double>::infinity();
    unsigned best_path = 0;
    for (unsigned path = 0; path < (1u << n); ++path) {
      double total = 0.0;
      bool allowed = true;
      for (int i = 0; i < n && allowed; ++i) {
        const bool v = (path >> i) & 1u;
        if (v && f0[i] == 0.0) allowed = false;
        const double z = scores[i] + bias;
        const double p = 1.0 / (1.0 + std::exp(-z));
        total += scale * std::log(v ? p : 1.0 - p);
        if (i > 0 && v != (((path >> (i - 1)) & 1u) != 0)) total -= cost;
      }
      if (allowed && total > best + 1e-9) {
        best = total;
        best_path = path;
      }
    }
    for (int i = 0; i < n; ++i)
      EXPECT_EQ(out[i], ((best_path >> i) & 1u) ? f0[i] : 0.0) << "trial " << trial << " " << i;
  }
}

// Scores outside the tables' knots are held at the end values; NaN features
// give a NaN score, which the smoothing reads as a frame to leave unvoiced.
TEST(VoicingScore, HeldOutsideTheKnotsAndNaN) {
  const kalvo_internal::VoicingModel &m = kalvo_internal::kDefaultVoicingModel;
  std::vector<double> low(kVoicingFeatureCount), lower(kVoicingFeatureCount),
      high(kVoicingFeatureCount), higher(kVoicingFeatureCount);
  for (int f = 0; f < kVoicingFeatureCount; ++f) {
    low[f] = kalvo_internal::kVoicingKnots[f][0];
    lower[f] = low[f] - 1000.0;
    high[f] = kalvo_internal::kVoicingKnots[f][kalvo_internal::kVoicingKnotCount - 1];
    higher[f] = high[f] + 1000.0;
  }
  EXPECT_EQ(kalvo_internal::VoicingScore(m, low.data()), m.intercept);
  EXPECT_EQ(kalvo_internal::VoicingScore(m, lower.data()), m.intercept);
  EXPECT_EQ(kalvo_internal::VoicingScore(m, high.data()),
            kalvo_internal::VoicingScore(m, higher.data()));
  low[2] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(std::isnan(kalvo_internal::VoicingScore(m, low.data())));
}

// ---------------------------------------------------------------------------
// The block-wise computation against the whole-signal one.

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Reports the first value whose bits differ.
void ExpectSameBits(const std::vector<double> &expected, const std::vector<double> &actual,
                    const std::string &what) {
  ASSERT_EQ(expected.size(), actual.size()) << what;
  for (size_t i = 0; i < expected.size(); ++i)
    if (!SameBits(expected[i], actual[i])) {
      ADD_FAILURE() << what << ": value " << i << " is " << actual[i] << ", expected "
                    << expected[i];
      return;
    }
}

// Restores the default thread count when a test ends.
struct ThreadCount {
  explicit ThreadCount(int n) { KalvoSetNumberOfThreads(n); }
  ~ThreadCount() { KalvoSetNumberOfThreads(0); }
};

// A voice-like signal: harmonics of a gliding F0 in bursts, over faint noise
// and a small offset.
std::vector<double> VoiceLike(int fs, int samples, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> x(samples);
  double phase = 0.0;
  for (int i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / fs;
    const double f0 = 120.0 + 40.0 * std::sin(2.0 * 3.141592653589793 * 0.7 * t);
    phase += 2.0 * 3.141592653589793 * f0 / fs;
    double v = 0.0;
    for (int h = 1; h <= 12 && h * f0 < 0.45 * fs; ++h) v += std::sin(h * phase) / h;
    const bool burst = std::fmod(t, 0.4) < 0.25;
    x[i] = (burst ? 0.3 * v : 0.0) + 0.003 * normal(rng) + 0.01;
  }
  return x;
}

std::vector<double> Uniform(int samples, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> x(samples);
  for (double &v : x) v = u(rng) + 0.25;
  return x;
}

std::vector<double> WholeSignalDecimate(const std::vector<double> &x, int r) {
  const int n = static_cast<int>(x.size());
  std::vector<double> y((n - 1) / r + 1 + 8 / r);
  whole_signal::decimate(x.data(), n, r, y.data());
  return y;
}

// Every output of the block-wise decimation, block by block, read in one
// stretch and read in pieces, is decimate()'s over the whole signal, for
// every ratio, at lengths from the shortest (10) up, with the last block
// full, one short or one over.
TEST(ZeroPhaseDecimator, EqualsTheWholeSignalPasses) {
  for (int r = 1; r <= 13; ++r) {
    std::vector<int> lengths = {10, 11, 12, 19, 20, 21, 100, 1001, 70001};
    for (int blocks : {3, 10})  // the outputs exactly `blocks` blocks of 64
      for (int d : {-1, 0, 1}) lengths.push_back((blocks * 64 - 1 - 8 / r) * r + 1 + d * r);
    for (int length : lengths) {
      const std::vector<double> x = Uniform(length, 100 + length + r);
      const std::vector<double> expected = WholeSignalDecimate(x, r);
      for (int64_t block : {1, 2, 7, 64, 0}) {
        if (block < 64 && length > 10000) continue;  // many blocks and little new
        const std::string what = "r " + std::to_string(r) + " length " + std::to_string(length) +
                                 " block " + std::to_string(block);
        const kalvo_internal::ZeroPhaseDecimator d(
            length, r,
            [&x](int64_t first, int count, double *out) {
              std::copy(x.begin() + first, x.begin() + first + count, out);
            },
            block);
        ASSERT_EQ(d.length(), static_cast<int64_t>(expected.size())) << what;
        std::vector<double> whole(expected.size(), -1.0);
        d.Read(0, d.length(), whole.data());
        ExpectSameBits(expected, whole, what + ", one read");
        std::vector<double> blockwise(d.number_of_blocks() * d.block_length()), scratch;
        for (int64_t k = d.number_of_blocks() - 1; k >= 0; --k)  // any order
          d.Block(k, &scratch, blockwise.data() + k * d.block_length());
        blockwise.resize(expected.size());
        ExpectSameBits(expected, blockwise, what + ", blocks");
        const int64_t first = d.length() / 3, count = std::min<int64_t>(d.length() - first, 77);
        std::vector<double> piece(count);
        d.Read(first, count, piece.data());
        ExpectSameBits(
            std::vector<double>(expected.begin() + first, expected.begin() + first + count), piece,
            what + ", a piece");
      }
      std::vector<double> y(expected.size(), -1.0);  // the public function
      decimate(x.data(), length, r, y.data());
      ExpectSameBits(expected, y, "decimate() r " + std::to_string(r));
    }
  }
}

// Too short for the reflected extension: zeros, as many as a longer input
// gives; a ratio below 1 or an empty input: nothing written.
TEST(ZeroPhaseDecimator, DecimateOutsideItsRange) {
  const std::vector<double> x(9, 0.5);
  for (int length = 1; length <= 9; ++length)
    for (int r : {1, 2, 5, 12}) {
      const size_t count = (length - 1) / r + 1 + 8 / r;
      std::vector<double> y(count + 1, -1.0);
      decimate(x.data(), length, r, y.data());
      for (size_t i = 0; i < count; ++i) EXPECT_EQ(y[i], 0.0) << length << " " << r;
      EXPECT_EQ(y[count], -1.0) << "written past the end: " << length << " " << r;
    }
  for (int r : {0, -3}) {
    double sentinel = -1.0;
    decimate(x.data(), 9, r, &sentinel);
    EXPECT_EQ(sentinel, -1.0);
  }
  double sentinel = -1.0;
  decimate(x.data(), 0, 2, &sentinel);
  EXPECT_EQ(sentinel, -1.0);
}

struct Contour {
  std::vector<double> t, f0;
};

// Frames every period_ms from time 0 to the end, the F0 of the signal's
// glide, with every seventh frame unvoiced.
Contour GlideContour(int fs, int samples, double period_ms) {
  Contour c;
  const double duration = static_cast<double>(samples) / fs;
  for (int i = 0; i * period_ms / 1000.0 <= duration; ++i) {
    const double t = i * period_ms / 1000.0;
    c.t.push_back(t);
    c.f0.push_back(i % 7 == 3 ? 0.0 : 120.0 + 40.0 * std::sin(2.0 * 3.141592653589793 * 0.7 * t));
  }
  return c;
}

// Frames the estimators never write, in no order: times before, after and
// far outside the signal and not finite; F0 not finite, negative, below one
// cycle over the signal, with a period of 0.4 of the signal, above the
// rate; and every fifth frame at 20 to 90 Hz, periodicity windows several
// times the usual length.
Contour HostileContour(int fs, int samples) {
  const double duration = static_cast<double>(samples) / fs;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  Contour c = GlideContour(fs, samples, 5.0);
  for (size_t i = 0; i < c.f0.size(); i += 5) c.f0[i] = 20.0 + 10.0 * (i % 8);
  const double times[] = {-0.5, -0.004, duration + 0.004, duration + 0.5, -1e300, 1e300, nan, inf,
                          -inf, 0.0,    duration};
  const double f0s[] = {nan,   -100.0, inf,  4.9e-324, 0.5 / duration, 2.5 / duration,
                        1e300, 9.0,    150.0};
  for (double t : times)
    for (double f : f0s) {
      c.t.push_back(t);
      c.f0.push_back(f);
    }
  std::mt19937 rng(3);
  for (size_t i = c.t.size() - 1; i > 0; --i) {  // shuffled, as pairs
    const size_t j = rng() % (i + 1);
    std::swap(c.t[i], c.t[j]);
    std::swap(c.f0[i], c.f0[j]);
  }
  return c;
}

struct Computed {
  bool analysed;
  std::vector<double> features;
};

Computed WholeSignalFeatures(const std::vector<double> &x, int fs, const Contour &c,
                             double period_ms) {
  Computed r{false, std::vector<double>(c.f0.size() * kVoicingFeatureCount, -7.0)};
  r.analysed = whole_signal::ComputeVoicingFeatures(
      x.data(), static_cast<int>(x.size()), fs, c.t.data(), c.f0.data(),
      static_cast<int>(c.f0.size()), period_ms, kalvo_internal::VoicingFeatureSettings(),
      r.features.data());
  return r;
}

Computed StreamedFeatures(const std::vector<double> &x, int fs, const Contour &c, double period_ms,
                          const kalvo_internal::VoicingWorkLayout &layout) {
  Computed r{false, std::vector<double>(c.f0.size() * kVoicingFeatureCount, -7.0)};
  r.analysed = kalvo_internal::ComputeVoicingFeatures(
      x.data(), static_cast<int>(x.size()), fs, c.t.data(), c.f0.data(),
      static_cast<int>(c.f0.size()), period_ms, kalvo_internal::VoicingFeatureSettings(),
      r.features.data(), layout);
  return r;
}

// The layouts every case runs on: the default; blocks of one sample with
// every periodic frame read through the cursors; short blocks with a short
// window; blocks of 1000 with the default window.
std::vector<kalvo_internal::VoicingWorkLayout> Layouts(bool tiny_blocks) {
  std::vector<kalvo_internal::VoicingWorkLayout> layouts(4);
  layouts[1].block_length = tiny_blocks ? 1 : 3;
  layouts[1].wide_span = 0;
  layouts[2].block_length = 37;
  layouts[2].wide_span = 300;
  layouts[3].block_length = 1000;
  return layouts;
}

void ExpectStreamedEqualsWholeSignal(const std::vector<double> &x, int fs, const Contour &c,
                                     double period_ms, bool tiny_blocks, const std::string &what) {
  const Computed expected = WholeSignalFeatures(x, fs, c, period_ms);
  for (const auto &layout : Layouts(tiny_blocks)) {
    const Computed streamed = StreamedFeatures(x, fs, c, period_ms, layout);
    const std::string where = what + ", block " + std::to_string(layout.block_length) +
                              ", wide span " + std::to_string(layout.wide_span);
    ASSERT_EQ(streamed.analysed, expected.analysed) << where;
    if (expected.analysed) ExpectSameBits(expected.features, streamed.features, where);
  }
}

// Every rate from 8 to 192 kHz (each decimation factor, and the rates used
// as they are), voice-like signals with a glide contour.
TEST(VoicingFeatures, StreamedEqualsWholeSignalAtEveryRate) {
  for (int fs : {8000, 11025, 12000, 15999, 16000, 22050, 24000, 32000, 40000, 44100, 48000, 56000,
                 64000, 72000, 80000, 88200, 96000, 192000}) {
    const int samples = fs * 6 / 10;
    const std::vector<double> x = VoiceLike(fs, samples, fs);
    ExpectStreamedEqualsWholeSignal(x, fs, GlideContour(fs, samples, 5.0), 5.0, false,
                                    "fs " + std::to_string(fs));
  }
}

// The edge cases, one row each: lengths around a block (100 samples of the
// analysis signal in the blocked layouts, and the default block), inputs
// shorter than the analysis windows, bad samples, silence, odd frame
// periods, and frames outside the signal or with periods near its length.
TEST(VoicingFeatures, StreamedEqualsWholeSignalOnEdgeCases) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char *name;
    int fs, samples;
    double period_ms;
    int signal;    // 0 voice-like, 1 with NaN and infinite samples, 2 silence
    bool hostile;  // HostileContour instead of the glide
  } cases[] = {
      {"one sample at 8 kHz", 8000, 1, 5.0, 0, false},
      {"ten samples at 16 kHz, the shortest decimated", 16000, 10, 5.0, 0, false},
      {"nine samples at 16 kHz, too short", 16000, 9, 5.0, 0, false},
      {"forty samples at 48 kHz", 48000, 40, 0.1, 0, false},
      {"shorter than the windows at 192 kHz", 192000, 300, 0.7, 0, true},
      {"shorter than a default block", 16000, 30000, 5.0, 0, false},
      {"a default block and one sample at 8 kHz", 8000, 65537, 5.0, 0, false},
      {"8 blocks of 100 at 8 kHz", 8000, 800, 1.0, 0, false},
      {"8 blocks of 100 less a sample", 8000, 799, 1.0, 0, false},
      {"8 blocks of 100 and a sample", 8000, 801, 1.0, 0, false},
      {"8 decimated blocks of 100 at 16 kHz", 16000, 1599, 1.0, 0, false},
      {"the same from an even length", 16000, 1600, 1.0, 0, false},
      {"8 decimated blocks and a sample", 16000, 1601, 1.0, 0, false},
      {"NaN and infinite samples at 16 kHz", 16000, 12000, 5.0, 1, false},
      {"NaN and infinite samples at 44.1 kHz", 44100, 30000, 5.0, 1, true},
      {"silence", 16000, 8000, 5.0, 2, false},
      {"frame period 0.7 ms", 22050, 15000, 0.7, 0, false},
      {"frame period 3.3 ms", 16000, 20000, 3.3, 0, false},
      {"frame period 7.1 ms", 48000, 40000, 7.1, 0, false},
      {"frame period 50 ms", 8000, 16000, 50.0, 0, false},
      {"frames outside the signal, unsorted, odd F0, 8 kHz", 8000, 12000, 5.0, 0, true},
      {"frames outside the signal, unsorted, odd F0, 16 kHz", 16000, 20000, 5.0, 0, true},
      {"frames outside the signal, unsorted, odd F0, 96 kHz", 96000, 50000, 2.5, 0, true},
  };
  for (const auto &k : cases) {
    std::vector<double> x = VoiceLike(k.fs, k.samples, 17 + k.samples);
    if (k.signal == 1)
      for (size_t i = 3; i < x.size(); i += 997) x[i] = i % 3 == 0 ? nan : i % 3 == 1 ? inf : -inf;
    if (k.signal == 2) std::fill(x.begin(), x.end(), 0.0);
    const Contour c = k.hostile ? HostileContour(k.fs, k.samples)
                                : GlideContour(k.fs, std::max(k.samples, 1), k.period_ms);
    ExpectStreamedEqualsWholeSignal(x, k.fs, c, k.period_ms, k.samples < 20000, k.name);
  }
}

Contour HarvestContour(const std::vector<double> &x, int fs) {
  HarvestOption option;
  InitializeHarvestOption(&option);
  const int n = GetSamplesForHarvest(fs, static_cast<int>(x.size()), option.frame_period);
  Contour c{std::vector<double>(n), std::vector<double>(n)};
  Harvest(x.data(), static_cast<int>(x.size()), fs, &option, c.t.data(), c.f0.data());
  return c;
}

std::vector<double> ReadWav(const std::string &path, int *fs) {
  if (!std::ifstream(path).good()) return {};
  const int n = GetAudioLength(path.c_str());
  if (n <= 0) return {};
  std::vector<double> x(n);
  int bits = 0;
  wavread(path.c_str(), fs, &bits, x.data());
  return x;
}

// Real speech with Harvest's contours: the bundled recording (16 kHz) and
// the shared recordings at 16, 32 and 48 kHz.
TEST(VoicingFeatures, StreamedEqualsWholeSignalOnSpeech) {
  const std::string files[] = {
      std::string(KALVO_SOURCE_DIR) + "/examples/arctic_jmk_a0001_16k.wav",
      std::string(KALVO_SHARED_DATA_DIR) + "/speech/vctk_p225_001_16k.wav",
      std::string(KALVO_SHARED_DATA_DIR) + "/speech/arctic_bdl_a0001_32k.wav",
      std::string(KALVO_SHARED_DATA_DIR) + "/speech/alsa_front_center_48k.wav",
  };
  int found = 0;
  for (const std::string &path : files) {
    int fs = 0;
    const std::vector<double> x = ReadWav(path, &fs);
    if (x.empty()) continue;
    ++found;
    ExpectStreamedEqualsWholeSignal(x, fs, HarvestContour(x, fs), 5.0, false, path);
  }
  ASSERT_GT(found, 0) << "the bundled recording is missing";
  if (found < 4) GTEST_SKIP() << "shared speech not found: only the bundled recording compared";
}

// The thread count changes no bit: the decimation, and the features on
// speech and on frames whose periodicity is read through the cursors, on 1,
// 2, 3 and 8 threads.
TEST(VoicingFeaturesConcurrency, ThreadCountsGiveTheSameBits) {
  int fs = 0;
  const std::vector<double> speech =
      ReadWav(std::string(KALVO_SOURCE_DIR) + "/examples/arctic_jmk_a0001_16k.wav", &fs);
  ASSERT_FALSE(speech.empty());
  const Contour contour = HarvestContour(speech, fs);
  const std::vector<double> at48 = VoiceLike(48000, 30000, 5);
  const Contour hostile = HostileContour(48000, 30000);
  const Computed expected[] = {WholeSignalFeatures(speech, fs, contour, 5.0),
                               WholeSignalFeatures(at48, 48000, hostile, 5.0)};
  const std::vector<double> decimated = WholeSignalDecimate(speech, 3);
  kalvo_internal::VoicingWorkLayout small;
  small.block_length = 500;
  small.wide_span = 400;
  for (int threads : {1, 2, 3, 8}) {
    ThreadCount count(threads);
    const std::string what = std::to_string(threads) + " threads";
    std::vector<double> y(decimated.size());
    decimate(speech.data(), static_cast<int>(speech.size()), 3, y.data());
    ExpectSameBits(decimated, y, what + ", decimate()");
    for (const auto &layout : {kalvo_internal::VoicingWorkLayout(), small}) {
      ExpectSameBits(expected[0].features,
                     StreamedFeatures(speech, fs, contour, 5.0, layout).features,
                     what + ", speech");
      ExpectSameBits(expected[1].features,
                     StreamedFeatures(at48, 48000, hostile, 5.0, layout).features,
                     what + ", odd frames at 48 kHz");
    }
  }
}

}  // namespace
