// Black-box tests of the offline synthesis: argument guards, the noise bursts
// of a flat unvoiced spectrum sample for sample, output power and spectral
// shape for flat and stepped envelopes, the voicing rule at the lowest F0,
// reproducibility, an F0 contour that falls toward 0 Hz, and extreme but
// finite parameters in both synthesizers.
#include <gtest/gtest.h>
#include <kalvo/common.h>
#include <kalvo/matlabfunctions.h>
#include <kalvo/synthesis.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "realtime_stream.h"

namespace {

// A matrix of frames x bins, with the row-pointer view Synthesis takes.
struct Matrix {
  Matrix(int frames, int bins, double value) : data(frames, std::vector<double>(bins, value)) {
    for (auto &row : data) rows.push_back(row.data());
  }
  std::vector<std::vector<double>> data;
  std::vector<const double *> rows;
  const double *const *get() const { return rows.data(); }
};

struct Config {
  int fs = 16000;
  int fft_size = 1024;
  double frame_period = 5.0;
};

std::vector<double> Synthesize(const std::vector<double> &f0, const Matrix &spectrogram,
                               const Matrix &aperiodicity, const Config &s, int y_length) {
  std::vector<double> y(y_length, 7.0);
  Synthesis(f0.data(), static_cast<int>(f0.size()), spectrogram.get(), aperiodicity.get(),
            s.fft_size, s.frame_period, s.fs, y_length, y.data());
  return y;
}

double MeanSquare(const std::vector<double> &y, int from, int to) {
  double sum = 0.0;
  for (int i = from; i < to; ++i) sum += y[i] * y[i];
  return sum / (to - from);
}

TEST(Synthesis, ArgumentsOutsideTheValidRangeGiveSilence) {
  const Matrix spectrogram(4, 513, 1.0), aperiodicity(4, 513, 0.1);
  const std::vector<double> f0(4, 120.0);
  struct Row {
    const char *name;
    int f0_length, fft_size, fs;
    double frame_period;
    int y_length;
  };
  const Row rows[] = {
      {"one output sample (no pulse)", 4, 1024, 16000, 5.0, 1},
      {"one frame", 1, 1024, 16000, 5.0, 300},
      {"no frame", 0, 1024, 16000, 5.0, 300},
      {"negative frame count", -3, 1024, 16000, 5.0, 300},
      {"fft_size 1", 4, 1, 16000, 5.0, 300},
      {"fft_size 0", 4, 0, 16000, 5.0, 300},
      {"fs 0", 4, 1024, 0, 5.0, 300},
      {"frame period 0", 4, 1024, 16000, 0.0, 300},
      {"negative frame period", 4, 1024, 16000, -5.0, 300},
      {"NaN frame period", 4, 1024, 16000, NAN, 300},
      {"infinite frame period", 4, 1024, 16000, INFINITY, 300},
  };
  for (const Row &row : rows) {
    std::vector<double> y(row.y_length, 7.0);
    Synthesis(f0.data(), row.f0_length, spectrogram.get(), aperiodicity.get(), row.fft_size,
              row.frame_period, row.fs, row.y_length, y.data());
    for (int i = 0; i < row.y_length; ++i) ASSERT_EQ(y[i], 0.0) << row.name << " sample " << i;
  }
  // Nothing to write: y is not touched and may be null.
  Synthesis(f0.data(), 4, spectrogram.get(), aperiodicity.get(), 1024, 5.0, 16000, 0, nullptr);
  Synthesis(f0.data(), 4, spectrogram.get(), aperiodicity.get(), 1024, 5.0, 16000, -1, nullptr);
}

TEST(Synthesis, UnvoicedFlatSpectrumIsTheZeroMeanNoiseBursts) {
  // A flat unit power has a flat zero-phase minimum-phase response, so each
  // unvoiced pulse adds its burst itself, starting on the sample after the
  // pulse: with pulses on 30, 63, 95, ... at 16 kHz the output is the
  // generator's values in order, minus each burst's mean, and zero before.
  const std::vector<int> pulses = {30, 63, 95, 127, 159, 191, 223, 255, 287, 319, 351, 382};
  const Config setup;
  const Matrix spectrogram(20, 513, 1.0), aperiodicity(20, 513, 0.3);
  const std::vector<double> f0(20, 0.0);
  const std::vector<double> y = Synthesize(f0, spectrogram, aperiodicity, setup, 1600);

  randn_reseed();
  for (int i = 0; i <= pulses[0]; ++i) EXPECT_NEAR(y[i], 0.0, 1e-13) << i;
  for (size_t p = 0; p + 1 < pulses.size(); ++p) {
    std::vector<double> burst(pulses[p + 1] - pulses[p]);
    double mean = 0.0;
    for (double &v : burst) {
      v = randn();
      mean += v;
    }
    mean /= burst.size();
    for (size_t j = 0; j < burst.size(); ++j)
      EXPECT_NEAR(y[pulses[p] + 1 + j], burst[j] - mean, 1e-12) << "pulse " << pulses[p];
  }

  // Cut after sample 99: pulses 30, 63 and 95 remain, the last of which has no
  // burst; nothing beyond the end wraps back into the output. (The longer
  // output differs by the rounding residue, about 1e-16, of later pulses.)
  const std::vector<double> short_y = Synthesize(f0, spectrogram, aperiodicity, setup, 100);
  for (int i = 0; i <= 95; ++i) EXPECT_NEAR(short_y[i], y[i], 1e-13) << i;
  for (int i = 96; i < 100; ++i) EXPECT_NEAR(short_y[i], 0.0, 1e-13) << i;
}

TEST(Synthesis, FlatSpectrumKeepsItsPowerInEveryExcitation) {
  // Periodic part: pulses of amplitude A sqrt(T) every T samples have mean
  // square A^2 = P (1 - r); the noise burst of T unit-variance samples keeps
  // P r. Each part loses a 1/T share to its DC removal, so the mean square is
  // P (1 - 1/T) with T = 160 (100 Hz) or 32 (unvoiced 500 Hz). Where noise
  // takes part the tolerance covers the estimate of its power over 9000
  // samples (relative standard deviation about 1.5 %); the periodic part is
  // deterministic and loses only the half-weight Nyquist bin.
  const Config setup;
  const double power = 0.01;
  struct Row {
    const char *name;
    double f0, aperiodicity, period, tolerance;
  };
  const Row rows[] = {
      {"voiced, periodic", 100.0, 0.0, 160.0, 0.01},
      {"voiced, half aperiodic", 100.0, 0.5, 160.0, 0.05},
      {"voiced, aperiodicity 1", 100.0, 1.0, 160.0, 0.05},
      {"unvoiced", 0.0, 0.0, 32.0, 0.05},
  };
  for (const Row &row : rows) {
    const Matrix spectrogram(140, 513, power), aperiodicity(140, 513, row.aperiodicity);
    const std::vector<double> f0(140, row.f0);
    const std::vector<double> y = Synthesize(f0, spectrogram, aperiodicity, setup, 11048);
    EXPECT_NEAR(MeanSquare(y, 1024, 10024) / (power * (1.0 - 1.0 / row.period)), 1.0, row.tolerance)
        << row.name;
  }
}

// Mean power of y between two frequencies, from Hann-windowed periodograms of
// 1024 samples hopped by 512.
double BandPower(const std::vector<double> &y, int from, int to, int fs, double low, double high) {
  const int n = 1024;
  ForwardRealFFT forward;
  InitializeForwardRealFFT(n, &forward);
  double power = 0.0;
  for (int start = from; start + n <= to; start += n / 2) {
    for (int j = 0; j < n; ++j)
      forward.waveform[j] = y[start + j] * (0.5 - 0.5 * std::cos(2.0 * M_PI * j / n));
    fft_execute(forward.plan);
    for (int b = 0; b <= n / 2; ++b) {
      const double f = static_cast<double>(b) * fs / n;
      if (f >= low && f <= high)
        power += forward.spectrum[b][0] * forward.spectrum[b][0] +
                 forward.spectrum[b][1] * forward.spectrum[b][1];
    }
  }
  DestroyForwardRealFFT(&forward);
  return power;
}

TEST(Synthesis, OutputSpectrumFollowsTheEnvelope) {
  // Envelope 1e-2 below 4 kHz and 1e-4 above: 20 dB between the two bands
  // (each 3 kHz wide, away from the step) whatever the excitation. 1 dB
  // covers the ripple of the minimum-phase response around the step and the
  // spread of the noise estimate.
  const Config setup;
  struct Row {
    const char *name;
    double f0, aperiodicity;
  };
  const Row rows[] = {
      {"unvoiced", 0.0, 0.0},
      {"voiced, periodic", 100.0, 0.0},
      {"voiced, aperiodicity 1", 100.0, 1.0},
  };
  for (const Row &row : rows) {
    Matrix spectrogram(140, 513, 1e-2);
    for (auto &frame : spectrogram.data)
      for (int b = 256; b <= 512; ++b) frame[b] = 1e-4;
    const Matrix aperiodicity(140, 513, row.aperiodicity);
    const std::vector<double> f0(140, row.f0);
    const std::vector<double> y = Synthesize(f0, spectrogram, aperiodicity, setup, 11048);
    const double ratio_db = 10.0 * std::log10(BandPower(y, 1024, 10024, 16000, 500.0, 3500.0) /
                                              BandPower(y, 1024, 10024, 16000, 4500.0, 7500.0));
    EXPECT_NEAR(ratio_db, 20.0, 1.0) << row.name;
  }
}

double AutocorrelationAtLag(const std::vector<double> &y, int from, int to, int lag) {
  double cross = 0.0, a = 0.0, b = 0.0;
  for (int i = from; i + lag < to; ++i) {
    cross += y[i] * y[i + lag];
    a += y[i] * y[i];
    b += y[i + lag] * y[i + lag];
  }
  return cross / std::sqrt(a * b);
}

TEST(Synthesis, AperiodicityOneLeavesNoPeriodicPart) {
  // At 100 Hz and 16 kHz the pulses are exactly 160 samples apart with the
  // same sub-sample delay, so the periodic part repeats exactly; with
  // aperiodicity 1 only independent noise bursts remain.
  const Config setup;
  Matrix spectrogram(140, 513, 1.0);
  for (auto &frame : spectrogram.data)
    for (int b = 0; b <= 512; ++b) frame[b] = 1e-2 / (1.0 + (b - 40.0) * (b - 40.0) / 100.0);
  const std::vector<double> f0(140, 100.0);
  const Matrix periodic(140, 513, 0.0), aperiodic(140, 513, 1.0);
  const std::vector<double> y_periodic = Synthesize(f0, spectrogram, periodic, setup, 11048);
  const std::vector<double> y_noise = Synthesize(f0, spectrogram, aperiodic, setup, 11048);
  EXPECT_GT(AutocorrelationAtLag(y_periodic, 1024, 10024, 160), 0.99);
  EXPECT_LT(std::fabs(AutocorrelationAtLag(y_noise, 1024, 10024, 160)), 0.1);
}

double CrestFactor(const std::vector<double> &y, int from, int to) {
  double peak = 0.0;
  for (int i = from; i < to; ++i) peak = std::fmax(peak, std::fabs(y[i]));
  return peak / std::sqrt(MeanSquare(y, from, to));
}

TEST(Synthesis, FramesBelowTheLowestF0AreUnvoiced) {
  // The lowest F0 is fs / fft_size (integer division) + 1. A voiced frame
  // gives a pulse train about sqrt(fs / F0) times its RMS at each pulse; an
  // unvoiced one gives Gaussian-like noise (peaks near 4 RMS).
  struct Row {
    int fs, fft_size;
    double f0;
    bool voiced;
  };
  const Row rows[] = {
      {44100, 2048, 22.0, true},
      {44100, 2048, 21.9, false},
      {16000, 1024, 16.0, true},
      {16000, 1024, 15.99, false},
  };
  for (const Row &row : rows) {
    Config setup;
    setup.fs = row.fs;
    setup.fft_size = row.fft_size;
    const int bins = row.fft_size / 2 + 1;
    const Matrix spectrogram(201, bins, 1e-2), aperiodicity(201, bins, 0.0);
    const std::vector<double> f0(201, row.f0);
    const int y_length = row.fs;
    const std::vector<double> y = Synthesize(f0, spectrogram, aperiodicity, setup, y_length);
    const double crest = CrestFactor(y, row.fft_size, y_length - row.fft_size);
    if (row.voiced)
      EXPECT_GT(crest, 20.0) << row.fs << " Hz, F0 " << row.f0;
    else
      EXPECT_LT(crest, 7.0) << row.fs << " Hz, F0 " << row.f0;
  }
}

TEST(Synthesis, IsReproducibleWhateverTheGeneratorState) {
  const Config setup;
  Matrix spectrogram(60, 513, 1e-3), aperiodicity(60, 513, 0.2);
  std::vector<double> f0(60, 0.0);
  for (int i = 10; i < 40; ++i) f0[i] = 110.0 + i;
  const std::vector<double> first = Synthesize(f0, spectrogram, aperiodicity, setup, 5000);
  for (int i = 0; i < 1000; ++i) randn();
  const std::vector<double> second = Synthesize(f0, spectrogram, aperiodicity, setup, 5000);
  ASSERT_EQ(first, second);
}

TEST(Synthesis, ContourFallingTowardZeroStaysFiniteAndBounded) {
  // The straight continuation of the last two frames (20 -> 19 Hz) stalls
  // the phase near 0 Hz, so two pulses end up far more than fft_size samples
  // apart: the first pulse's burst is limited to fft_size samples instead of
  // running past the transform (the sanitizer build checks the bounds).
  const Config setup;
  const std::vector<double> f0 = {120.0, 100.0, 80.0, 60.0, 40.0, 20.0, 19.0};
  const Matrix spectrogram(7, 513, 1e-2), aperiodicity(7, 513, 0.05);
  const std::vector<double> y = Synthesize(f0, spectrogram, aperiodicity, setup, 8000);
  double peak = 0.0;
  for (double v : y) {
    ASSERT_TRUE(std::isfinite(v));
    peak = std::fmax(peak, std::fabs(v));
  }
  // sqrt(P * period) bounds a periodic pulse; the noise stays near 6 sqrt(P).
  EXPECT_GT(peak, 0.0);
  EXPECT_LT(peak, 0.1 * std::sqrt(8000.0));
}

// Finite, non-negative parameters far from speech: envelopes of zeros,
// subnormals (whose product with a small aperiodic ratio underflows to 0)
// and the largest doubles, mixed across frames and bins. Neither synthesizer
// may produce a NaN or an infinity from them.
TEST(Synthesis, ExtremeButFiniteParametersGiveFiniteOutput) {
  const double kLargest = std::numeric_limits<double>::max();
  const double kSmallestSubnormal = std::numeric_limits<double>::denorm_min();
  struct Row {
    const char *name;
    std::function<double(int, double)> envelope;  // frame, frequency (Hz)
    double aperiodicity;
  };
  const double bin_width = 16000.0 / 1024;
  auto odd_bin = [bin_width](double f) { return std::lround(f / bin_width) % 2 == 1; };
  const Row rows[] = {
      {"subnormal envelope", [](int, double) { return 1e-320; }, 0.001},
      {"subnormal envelope, open aperiodicity", [](int, double) { return 1e-320; }, 0.5},
      {"smallest subnormal", [=](int, double) { return kSmallestSubnormal; }, 0.001},
      {"zero envelope", [](int, double) { return 0.0; }, 0.001},
      {"zero envelope, aperiodic", [](int, double) { return 0.0; }, 1.0},
      {"largest envelope", [=](int, double) { return kLargest; }, 0.001},
      {"largest envelope, aperiodic", [=](int, double) { return kLargest; }, 1.0},
      {"frames alternate zero and largest",
       [=](int frame, double) { return frame % 2 ? kLargest : 0.0; }, 0.3},
      {"bins alternate zero and largest",
       [=](int, double f) { return odd_bin(f) ? kLargest : 0.0; }, 0.3},
      {"bins alternate subnormal and one", [=](int, double f) { return odd_bin(f) ? 1.0 : 1e-320; },
       0.001},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // Voiced, then unvoiced, then voiced again.
    kalvo_test::ParameterStream stream = kalvo_test::MakeStream(
        16000, 5.0, 1024, 40, [](int i) { return i < 15 || i >= 28 ? 120.0 : 0.0; }, row.envelope,
        [&row](int, double) { return row.aperiodicity; });
    const int y_length = 39 * 80 + 1;
    std::vector<double> y(y_length, 7.0);
    std::vector<const double *> sp(stream.spectrogram_rows.begin(), stream.spectrogram_rows.end());
    std::vector<const double *> ap(stream.aperiodicity_rows.begin(),
                                   stream.aperiodicity_rows.end());
    Synthesis(stream.f0.data(), stream.frames(), sp.data(), ap.data(), stream.fft_size,
              stream.frame_period, stream.fs, y_length, y.data());
    int offline_bad = 0;
    for (double v : y) offline_bad += !std::isfinite(v);
    EXPECT_EQ(offline_bad, 0) << "offline";

    const kalvo_test::StreamRun run = kalvo_test::RunStream(stream, {7, 1, 12}, 256, 4);
    EXPECT_GE(run.output.size(), static_cast<size_t>(y_length - 1024));
    int streamed_bad = 0;
    for (double v : run.output) streamed_bad += !std::isfinite(v);
    EXPECT_EQ(streamed_bad, 0) << "streaming";
  }
}

TEST(Synthesis, GetSafeAperiodicityClamps) {
  const double high = 0.999999999999;
  struct Row {
    double in, out;
  };
  for (const Row row :
       {Row{-1.0, 0.001}, Row{0.0, 0.001}, Row{0.001, 0.001}, Row{0.5, 0.5}, Row{high, high},
        Row{1.0, high}, Row{INFINITY, high}, Row{-INFINITY, 0.001}})
    EXPECT_EQ(GetSafeAperiodicity(row.in), row.out) << row.in;
  EXPECT_TRUE(std::isnan(GetSafeAperiodicity(NAN)));
}

}  // namespace
