// White-box tests of the offline synthesis steps: time base and pulse
// placement, the DC remover, frame interpolation, the periodic and aperiodic
// responses and the noise burst.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "synthesis.cpp"

namespace {

const double kSqrt5 = 2.23606797749979;

// The pulses of the whole output, as the time base finds them one by one.
struct PulseList {
  explicit PulseList(int expected) {
    index.reserve(expected);
    time.reserve(expected);
    delay.reserve(expected);
    vuv.reserve(expected);
  }
  void Add(int sample, double t, double d, double v) {
    index.push_back(sample);
    time.push_back(t);
    delay.push_back(d);
    vuv.push_back(v);
  }
  std::vector<int> index;
  std::vector<double> time;
  std::vector<double> delay;
  std::vector<double> vuv;
};

// Every pulse of y_length samples, and the voicing of every sample.
int GetTimeBase(const double *f0, int f0_length, int fs, double frame_period, int y_length,
                double lowest_f0, PulseList *pulses, double *interpolated_vuv) {
  PulseFinder finder(f0, f0_length, fs, frame_period, y_length, lowest_f0);
  Pulse p;
  while (finder.Next(&p, interpolated_vuv)) pulses->Add(p.index, p.time, p.delay, p.vuv);
  return static_cast<int>(pulses->index.size());
}

// Seed of the randomised tests: KALVO_TEST_SEED overrides the default.
uint32_t TestSeed(uint32_t default_seed) {
  const char *text = std::getenv("KALVO_TEST_SEED");
  return text != nullptr && *text != '\0' ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10))
                                          : default_seed;
}

TEST(SynthesisTimeBase, AllZeroContourAt16kHzPlacesPulsesOnTheStatedSamples) {
  // Every sample is unvoiced and runs at 500 Hz: the phase grows by pi/16 per
  // sample, and the rounding of the running sum decides on which side of each
  // multiple of 2 pi the wrap falls.
  const std::vector<double> f0(10, 0.0);
  PulseList pulses(400);
  std::vector<double> vuv(400);
  const int count = GetTimeBase(f0.data(), static_cast<int>(f0.size()), 16000, 0.005, 400, 16.0,
                                &pulses, vuv.data());
  const std::vector<int> expected = {30, 63, 95, 127, 159, 191, 223, 255, 287, 319, 351, 382};
  ASSERT_GE(count, static_cast<int>(expected.size()));
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(pulses.index[i], expected[i]) << i;
  for (double v : vuv) ASSERT_EQ(v, 0.0);
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(pulses.time[i], pulses.index[i] / 16000.0);
    EXPECT_GT(pulses.delay[i], 0.0);
    EXPECT_LE(pulses.delay[i], 1.0 / 16000);
  }
}

TEST(SynthesisTimeBase, FractionalDelayMarksTheExactPhaseCrossing) {
  // Constant voiced F0: the running phase after sample n is (n + 1) * 2 pi f0
  // / fs, so the k-th crossing of 2 pi k lies at n = k * fs / f0 - 1.
  // Pulse index plus delay in samples must land there; the only error is the
  // rounding of the accumulated phase (about n * 1e-16 relative).
  const int fs = 16000;
  const double f0_hz = 123.4;
  const std::vector<double> f0(60, f0_hz);
  PulseList pulses(4800);
  std::vector<double> vuv(4800);
  const int count = GetTimeBase(f0.data(), 60, fs, 0.005, 4800, 16.0, &pulses, vuv.data());
  ASSERT_EQ(count, static_cast<int>(4800 * f0_hz / fs));
  for (int k = 1; k <= count; ++k) {
    const double crossing = k * fs / f0_hz - 1.0;
    EXPECT_NEAR(pulses.index[k - 1] + pulses.delay[k - 1] * fs, crossing, 1e-6) << "pulse " << k;
  }
}

struct KnotCase {
  const char *name;
  double f0_before_last, f0_last, lowest_f0;
  double knot_f0_before_last, knot_f0_last, extra_f0, extra_vuv;
};

TEST(SynthesisTimeBase, ExtraKnotContinuesTheLastTwoKnotsUnthresholded) {
  const KnotCase cases[] = {
      {"voiced to unvoiced", 100.0, 0.0, 16.0, 100.0, 0.0, -100.0, -1.0},
      {"unvoiced to voiced", 0.0, 200.0, 16.0, 0.0, 200.0, 400.0, 2.0},
      {"falling voiced", 60.0, 40.0, 16.0, 60.0, 40.0, 20.0, 1.0},
      {"below the lowest F0 is unvoiced, equal stays", 21.9, 22.0, 22.0, 0.0, 22.0, 44.0, 2.0},
  };
  for (const KnotCase &c : cases) {
    const double f0[3] = {150.0, c.f0_before_last, c.f0_last};
    double t[8], knot_t[4], knot_f0[4], knot_vuv[4];
    GetTemporalParametersForTimeBase(f0, 3, 16000, 8, 0.005, c.lowest_f0, t, knot_t, knot_f0,
                                     knot_vuv);
    EXPECT_EQ(knot_f0[1], c.knot_f0_before_last) << c.name;
    EXPECT_EQ(knot_f0[2], c.knot_f0_last) << c.name;
    EXPECT_EQ(knot_f0[3], c.extra_f0) << c.name;
    EXPECT_EQ(knot_vuv[3], c.extra_vuv) << c.name;
    EXPECT_EQ(knot_t[3], 3 * 0.005) << c.name;
    EXPECT_EQ(t[7], 7 / 16000.0) << c.name;
  }
}

TEST(SynthesisTimeBase, VoicingThresholdIsStrictlyAboveOneHalf) {
  // Frames 0 (unvoiced) and 1 (voiced) 5 ms apart at 16 kHz: sample 40 lies
  // exactly halfway, its interpolated voicing is exactly 0.5 and stays
  // unvoiced; sample 41 is voiced. Unvoiced samples run at 500 Hz, voiced ones
  // at the interpolated F0 (100 Hz * position), so no pulse falls before the
  // first 500 Hz wrap.
  const double f0[3] = {0.0, 100.0, 100.0};
  PulseList pulses(200);
  std::vector<double> vuv(200);
  const int count = GetTimeBase(f0, 3, 16000, 0.005, 200, 16.0, &pulses, vuv.data());
  for (int n = 0; n <= 40; ++n) EXPECT_EQ(vuv[n], 0.0) << n;
  for (int n = 41; n < 200; ++n) EXPECT_EQ(vuv[n], 1.0) << n;
  ASSERT_GT(count, 0);
  EXPECT_EQ(pulses.index[0], 30);
}

TEST(SynthesisTimeBase, ContourFallingTowardZeroLeavesGapsLongerThanTheTransform) {
  // Precondition of the burst-limit test in synthesis_test.cpp: the straight
  // continuation of 20 -> 19 Hz falls to 0 Hz 100 ms after the last frame,
  // and the phase stalls there.
  const double f0[7] = {120.0, 100.0, 80.0, 60.0, 40.0, 20.0, 19.0};
  PulseList pulses(8000);
  std::vector<double> vuv(8000);
  const int count = GetTimeBase(f0, 7, 16000, 0.005, 8000, 16.0, &pulses, vuv.data());
  int largest_gap = 0;
  for (int i = 0; i + 1 < count; ++i)
    largest_gap = std::max(largest_gap, pulses.index[i + 1] - pulses.index[i]);
  EXPECT_GT(largest_gap, 1024);
}

TEST(SynthesisTimeBase, SampleBySampleContourEqualsInterp1OverTheWholeAxis) {
  // The time base interpolates the contour one sample at a time; it must give
  // exactly what interp1 gives on the whole sample axis, followed by the
  // threshold, the 500 Hz substitute and the phase-wrap rule. Random contours
  // with unvoiced runs, at rates whose sample times do and do not fall on the
  // knots, and outputs longer than the contour.
  const uint32_t seed = TestSeed(20261221);
  std::mt19937 engine(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  struct Row {
    int fs, frames, y_length;
  };
  for (const Row row : {Row{16000, 40, 3200}, Row{22050, 25, 3000}, Row{8000, 12, 900}}) {
    std::vector<double> f0(row.frames);
    for (double &v : f0) v = uniform(engine) < 0.3 ? 0.0 : 60.0 + 300.0 * uniform(engine);
    const double frame_period = 0.005;
    const double lowest_f0 = 16.0;
    const int n = row.y_length;
    std::vector<double> t(n), knot_t(row.frames + 1), knot_f0(row.frames + 1),
        knot_vuv(row.frames + 1), f(n), v(n);
    GetTemporalParametersForTimeBase(f0.data(), row.frames, row.fs, n, frame_period, lowest_f0,
                                     t.data(), knot_t.data(), knot_f0.data(), knot_vuv.data());
    interp1(knot_t.data(), knot_f0.data(), row.frames + 1, t.data(), n, f.data());
    interp1(knot_t.data(), knot_vuv.data(), row.frames + 1, t.data(), n, v.data());
    PulseList expected(0);
    for (int i = 0; i < n; ++i) {
      v[i] = v[i] > 0.5 ? 1.0 : 0.0;
      if (v[i] == 0.0) f[i] = 500.0;
    }
    double total = f[0] * kTwoPi / row.fs;
    double wrap = std::fmod(total, kTwoPi);
    for (int i = 0; i < n - 1; ++i) {
      total = f[i + 1] * kTwoPi / row.fs + total;
      const double next = std::fmod(total, kTwoPi);
      if (std::fabs(next - wrap) > kPi) {
        const double a = wrap - kTwoPi;
        expected.Add(i, t[i], -a / (next - a) / row.fs, v[i]);
      }
      wrap = next;
    }
    PulseList pulses(0);
    std::vector<double> vuv(n);
    const int count =
        GetTimeBase(f0.data(), row.frames, row.fs, frame_period, n, lowest_f0, &pulses, vuv.data());
    EXPECT_EQ(vuv, v) << row.fs << " seed " << seed;
    ASSERT_EQ(count, static_cast<int>(expected.index.size())) << row.fs << " seed " << seed;
    EXPECT_EQ(pulses.index, expected.index) << row.fs << " seed " << seed;
    EXPECT_EQ(pulses.time, expected.time) << row.fs << " seed " << seed;
    EXPECT_EQ(pulses.delay, expected.delay) << row.fs << " seed " << seed;
    EXPECT_EQ(pulses.vuv, expected.vuv) << row.fs << " seed " << seed;
  }
}

TEST(SynthesisDCRemover, LengthFourIsTheClosedForm) {
  double dcr[4];
  GetDCRemover(4, dcr);
  EXPECT_NEAR(dcr[0], (5.0 - kSqrt5) / 20.0, 1e-16);
  EXPECT_NEAR(dcr[1], (5.0 + kSqrt5) / 20.0, 1e-16);
  EXPECT_NEAR(dcr[2], (5.0 + kSqrt5) / 20.0, 1e-16);
  EXPECT_NEAR(dcr[3], (5.0 - kSqrt5) / 20.0, 1e-16);
}

TEST(SynthesisDCRemover, IsSymmetricRaisedCosineSummingToOne) {
  for (int n : {2, 16, 1024}) {
    std::vector<double> dcr(n);
    GetDCRemover(n, dcr.data());
    double sum = 0.0;
    for (int k = 0; k < n; ++k) {
      sum += dcr[k];
      EXPECT_EQ(dcr[k], dcr[n - 1 - k]) << n << " " << k;
      // Before normalisation the sum is (n + 1) / 2.
      const double v = 0.5 - 0.5 * std::cos((k + 1.0) * 2.0 * kPi / (n + 1.0));
      EXPECT_NEAR(dcr[k], v / ((n + 1) / 2.0), 1e-15) << n << " " << k;
    }
    EXPECT_NEAR(sum, 1.0, 1e-14) << n;
  }
}

TEST(SynthesisFrameInterpolation, EnvelopeAndRatioFollowTheFramePair) {
  // Three frames, 4 bins (fft_size 6 is never an FFT here, only a row width).
  const int fft_size = 6;
  const double s0[4] = {1.0, -2.0, 3.0, 4.0};  // negative powers count by magnitude
  const double s1[4] = {3.0, 2.0, -1.0, 8.0};
  const double s2[4] = {5.0, 6.0, 7.0, 9.0};
  const double *spectrogram[3] = {s0, s1, s2};
  const double a0[4] = {0.0, 0.5, 2.0, 0.7};  // 0 -> 0.001, 2 -> 0.999999999999
  const double a1[4] = {0.2, 0.1, -3.0, 0.3};
  const double a2[4] = {0.4, 0.4, 0.4, 0.4};
  const double *aperiodicity[3] = {a0, a1, a2};
  const double hi_clamp = 0.999999999999;

  struct Row {
    const char *name;
    double time;
    double envelope[3];  // bins 0..2
    double ratio[3];
  };
  const Row rows[] = {
      {"on frame 0", 0.0, {1.0, 2.0, 3.0}, {1e-6, 0.25, hi_clamp * hi_clamp}},
      {"quarter way",
       0.00125,
       {1.5, 2.0, 2.5},
       {std::pow(0.75 * 0.001 + 0.25 * 0.2, 2), std::pow(0.75 * 0.5 + 0.25 * 0.1, 2),
        std::pow(0.75 * hi_clamp + 0.25 * 0.001, 2)}},
      {"on the last frame", 0.01, {5.0, 6.0, 7.0}, {0.16, 0.16, 0.16}},
      {"after the last frame", 0.5, {5.0, 6.0, 7.0}, {0.16, 0.16, 0.16}},
  };
  for (const Row &row : rows) {
    double envelope[4], ratio[4];
    GetSpectralEnvelope(row.time, 0.005, 3, spectrogram, fft_size, envelope);
    GetAperiodicRatio(row.time, 0.005, 3, aperiodicity, fft_size, ratio);
    for (int b = 0; b < 3; ++b) {
      EXPECT_NEAR(envelope[b], row.envelope[b], 1e-14) << row.name << " bin " << b;
      EXPECT_NEAR(ratio[b], row.ratio[b], 1e-14) << row.name << " bin " << b;
    }
  }
}

// Work records of one size, released at scope exit.
struct Records {
  explicit Records(int n) : fft_size(n), dc_remover(n) {
    InitializeMinimumPhaseAnalysis(n, &minimum_phase);
    InitializeInverseRealFFT(n, &inverse);
    InitializeForwardRealFFT(n, &forward);
    GetDCRemover(n, dc_remover.data());
  }
  ~Records() {
    DestroyMinimumPhaseAnalysis(&minimum_phase);
    DestroyInverseRealFFT(&inverse);
    DestroyForwardRealFFT(&forward);
  }
  int fft_size;
  MinimumPhaseAnalysis minimum_phase;
  InverseRealFFT inverse;
  ForwardRealFFT forward;
  std::vector<double> dc_remover;
};

TEST(SynthesisPeriodicResponse, FractionalShiftOfOneSampleMovesAnImpulse) {
  // A delay of exactly 1/fs rotates bin b by e^(-i 2 pi b / N): a whole
  // sample. The unnormalised inverse of the flat spectrum is N at index 1.
  const int n = 64;
  Records r(n);
  for (int b = 0; b <= n / 2; ++b) {
    r.inverse.spectrum[b][0] = 1.0;
    r.inverse.spectrum[b][1] = 0.0;
  }
  GetSpectrumWithFractionalTimeShift(n, 16000 * ((1.0 / 16000) * kTwoPi) / n, &r.inverse);
  fft_execute(r.inverse.plan);
  for (int j = 0; j < n; ++j) EXPECT_NEAR(r.inverse.waveform[j], j == 1 ? n : 0.0, 1e-12 * n) << j;
}

TEST(SynthesisPeriodicResponse, FlatEnvelopeGivesADelayedImpulseMinusItsDC) {
  // A flat power P with ratio r has the minimum-phase amplitude
  // A = sqrt((1 - r) P + 1e-12) in every bin and zero phase; delayed by one
  // sample it is A N at time 1 (index N/2 + 1 after the shift), and the DC
  // remover takes A N out along its window.
  const int n = 256, fs = 16000;
  Records r(n);
  const double power = 0.04, ratio = 1e-6;
  std::vector<double> envelope(n / 2 + 1, power), aperiodic(n / 2 + 1, ratio), h(n);
  GetPeriodicResponse(n, envelope.data(), aperiodic.data(), 1.0, &r.inverse, &r.minimum_phase,
                      r.dc_remover.data(), 1.0 / fs, fs, h.data());
  const double a = std::sqrt((1.0 - ratio) * power + 1e-12);
  for (int j = 0; j < n; ++j) {
    const double expected = (j == n / 2 + 1 ? a * n : 0.0) - a * n * r.dc_remover[j];
    EXPECT_NEAR(h[j], expected, 1e-11) << j;
  }
}

TEST(SynthesisPeriodicResponse, IsZeroForUnvoicedOrNearlyAperiodicPulses) {
  const int n = 64;
  Records r(n);
  struct Row {
    const char *name;
    double vuv, ratio0;
    bool zero;
  };
  const Row rows[] = {
      {"unvoiced", 0.0, 1e-6, true},
      {"voicing exactly 0.5", 0.5, 1e-6, true},
      {"bin-0 ratio above 0.999", 1.0, 0.9991, true},
      {"bin-0 ratio exactly 0.999", 1.0, 0.999, false},
      {"voiced", 1.0, 1e-6, false},
  };
  for (const Row &row : rows) {
    std::vector<double> envelope(n / 2 + 1, 1.0), aperiodic(n / 2 + 1, 1e-6), h(n, 7.0);
    aperiodic[0] = row.ratio0;
    const bool periodic =
        GetPeriodicResponse(n, envelope.data(), aperiodic.data(), row.vuv, &r.inverse,
                            &r.minimum_phase, r.dc_remover.data(), 0.5 / 16000, 16000, h.data());
    // Without a periodic part nothing is written: the segment counts it as
    // zero.
    EXPECT_EQ(periodic, !row.zero) << row.name;
    double energy = 0.0;
    for (double v : h) energy += v * v;
    if (row.zero)
      EXPECT_EQ(h, std::vector<double>(n, 7.0)) << row.name;
    else
      EXPECT_GT(energy, 1.0) << row.name;
  }
}

TEST(SynthesisNoise, BurstIsZeroMeanAndLimitedToTheTransformLength) {
  const int n = 64;
  Records r(n);
  struct Row {
    int noise_size, drawn;
  };
  for (const Row row : {Row{0, 0}, Row{1, 1}, Row{40, 40}, Row{64, 64}, Row{5000, 64}}) {
    randn_reseed();
    std::vector<double> z(row.drawn + 1);
    for (double &v : z) v = randn();
    randn_reseed();
    {
      kalvo_internal::RandnStream random;
      int dirty = n;
      GetNoiseBurst(row.noise_size, n, &r.forward, &random, &dirty);
      EXPECT_EQ(dirty, row.drawn) << row.noise_size;
    }
    // The generator advanced by exactly the burst length.
    EXPECT_EQ(randn(), z[row.drawn]) << row.noise_size;
    double mean = 0.0;
    for (int j = 0; j < row.drawn; ++j) mean += z[j];
    if (row.drawn > 0) mean /= row.drawn;
    for (int j = 0; j < n; ++j) {
      const double expected = j < row.drawn ? z[j] - mean : 0.0;
      EXPECT_NEAR(r.forward.waveform[j], expected, 1e-14) << row.noise_size << " " << j;
    }
    // Zero mean: the DC bin of the burst's spectrum, its sum, vanishes.
    double sum = 0.0;
    for (int j = 0; j < n; ++j) sum += r.forward.waveform[j];
    EXPECT_NEAR(sum, 0.0, 1e-12) << row.noise_size;
  }
}

TEST(SynthesisSegment, EverySegmentSumsToZero) {
  // The periodic part loses its DC to the remover and the noise burst is
  // zero-mean, which the circular filtering keeps (sum = H(0) * sum of the
  // burst); so each segment sums to zero whatever the spectra.
  const uint32_t seed = TestSeed(20240611);
  std::mt19937 engine(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  const int n = 512, fs = 16000, bins = n / 2 + 1;
  Records r(n);
  std::vector<double> s0(bins), s1(bins), a0(bins), a1(bins);
  for (int b = 0; b < bins; ++b) {
    s0[b] = std::exp(-8.0 * b / bins) + 1e-4 * uniform(engine);
    s1[b] = std::exp(-3.0 * b / bins) * (1.0 + uniform(engine));
    a0[b] = uniform(engine);
    a1[b] = uniform(engine);
  }
  const double *spectrogram[2] = {s0.data(), s1.data()};
  const double *aperiodicity[2] = {a0.data(), a1.data()};
  SegmentScratch scratch(n);
  std::vector<double> segment(n);
  randn_reseed();
  kalvo_internal::RandnStream random;
  scratch.random = &random;
  for (int trial = 0; trial < 12; ++trial) {
    const double vuv = trial % 3 == 0 ? 0.0 : 1.0;
    const int noise_size = trial == 11 ? 3 * n : 20 + 13 * trial;
    const double time = 0.005 * uniform(engine);
    const double delay = (0.01 + 0.99 * uniform(engine)) / fs;
    const bool periodic = GetOneFrameResponses(vuv, noise_size, spectrogram, n, aperiodicity, 2,
                                               0.005, time, delay, fs, &r.forward, &r.inverse,
                                               &r.minimum_phase, r.dc_remover.data(), &scratch);
    CombineSegment(periodic, scratch.periodic_response.data(), r.inverse.waveform, noise_size, n, 0,
                   n, [&segment](int j, double v) { segment[j] = v; });
    double sum = 0.0, energy = 0.0;
    for (double v : segment) {
      sum += v;
      energy += v * v;
    }
    EXPECT_GT(energy, 0.0) << "seed " << seed << " trial " << trial;
    EXPECT_NEAR(sum, 0.0, 1e-12 * std::sqrt(energy * n)) << "seed " << seed << " trial " << trial;
  }
}

}  // namespace

namespace {

TEST(SynthesisFrameInterpolation, InlinedClampMatchesGetSafeAperiodicity) {
  for (double x : {-HUGE_VAL, -1.0, 0.0, 0.0009999, 0.001, 0.0010001, 0.5, 0.999999999998,
                   0.999999999999, 0.9999999999995, 1.0, HUGE_VAL}) {
    EXPECT_EQ(SafeAperiodicity(x), GetSafeAperiodicity(x)) << x;
  }
  EXPECT_TRUE(std::isnan(SafeAperiodicity(NAN)));
}

}  // namespace

// The phase wrap of the time base is std::fmod(x, 2 pi) bit for bit: on
// phase sums of the F0 range, on random values over the whole range of the
// split, beside the multiples of 2 pi (where the quotient is off by one) and
// outside that range (where std::fmod itself answers).
TEST(SynthesisTimeBase, PhaseWrapIsTheExactRemainder) {
  const PhaseWrap wrap;
  ASSERT_EQ(PhaseWrap::kHead + PhaseWrap::kTail, kTwoPi);
  auto same = [](double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
  };
  const uint32_t seed = TestSeed(20261221);
  std::mt19937_64 random(seed);
  // Phase sums as the time base accumulates them.
  for (double f0 : {40.0, 71.3, 123.456, 500.0, 3999.9}) {
    for (int fs : {8000, 16000, 44100, 96000}) {
      double total = 0.0;
      for (int i = 0; i < 200000; ++i) {
        total = f0 * kTwoPi / fs + total;
        ASSERT_TRUE(same(wrap(total), std::fmod(total, kTwoPi)))
            << "F0 " << f0 << " fs " << fs << " sample " << i;
      }
    }
  }
  struct Range {
    const char *name;
    double low, high;
  };
  const Range ranges[] = {{"below 2 pi", 0.0, kTwoPi},
                          {"first periods", 0.0, 100.0},
                          {"speech lengths", 0.0, 1e7},
                          {"up to the split's limit", 1e7, PhaseWrap::kLimit},
                          {"beyond the limit", PhaseWrap::kLimit, 1e12}};
  for (const Range &range : ranges) {
    std::uniform_real_distribution<double> value(range.low, range.high);
    for (int i = 0; i < 500000; ++i) {
      const double x = value(random);
      ASSERT_TRUE(same(wrap(x), std::fmod(x, kTwoPi)))
          << range.name << " x " << x << " seed " << seed;
    }
  }
  // A few ulps around multiples of 2 pi, where x / 2 pi rounds across an
  // integer.
  std::uniform_int_distribution<int64_t> multiple(0, 67108863);
  for (int i = 0; i < 200000; ++i) {
    const int64_t n = i < 1000 ? i : multiple(random);
    double x = static_cast<double>(n) * kTwoPi;
    for (int k = 0; k < 4; ++k) x = std::nextafter(x, 0.0);
    for (int k = 0; k < 9; ++k, x = std::nextafter(x, 1e300))
      ASSERT_TRUE(same(wrap(x), std::fmod(x, kTwoPi))) << "near " << n << " 2 pi, x " << x;
  }
  for (double x : {0.0, -0.0, -1.0, -1e9, 1e300, HUGE_VAL, -HUGE_VAL, std::nan(""),
                   PhaseWrap::kLimit, std::nextafter(PhaseWrap::kLimit, 0.0)})
    ASSERT_TRUE(same(wrap(x), std::fmod(x, kTwoPi))) << "x " << x;
}
