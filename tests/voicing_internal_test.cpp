// The voicing decision's private steps against slow textbook computations:
// the frame features from direct sums over each window and a direct-form
// filter, the local noise floor on a signal whose noise steps, and the
// smoothing against an exhaustive search over all paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "internal/voicing_features.h"
#include "matlabfunctions.h"

namespace {

using kalvo_internal::kVoicingFeatureCount;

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

}  // namespace
