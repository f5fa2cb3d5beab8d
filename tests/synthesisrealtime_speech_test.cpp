// Real speech through analysis and both synthesizers: the streamed output of
// the real-time synthesizer keeps the level and the spectral envelope of
// offline synthesis from the same parameters. The two differ by design
// (whole-sample pulses, voicing one sample after each pulse, the half-length
// DC remover, the noise floor in the voiced noise path, parts dropped before
// each buffer, the noise sequence), so only a loose similarity is asserted.
// Active once the spectral estimators are part of the library.
#include <gtest/gtest.h>

#if __has_include(<kalvo/cheaptrick.h>) && __has_include(<kalvo/d4c.h>)
#define KALVO_HAVE_SPECTRAL_ANALYSIS 1
#include <kalvo/cheaptrick.h>
#include <kalvo/d4c.h>
#endif

#include <kalvo/audioio.h>
#include <kalvo/common.h>
#include <kalvo/dio.h>
#include <kalvo/matlabfunctions.h>
#include <kalvo/stonemask.h>
#include <kalvo/synthesis.h>
#include <kalvo/synthesisrealtime.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

#ifdef KALVO_HAVE_SPECTRAL_ANALYSIS
const double kTwoPi = 6.283185307179586;

// Short-time band levels (dB): Hann frames of 1024 samples, hop 512, power in
// half-octave bands from 100 Hz to 7 kHz. levels[frame][band].
std::vector<std::vector<double>> BandLevels(const std::vector<double> &x, int fs) {
  const int n = 1024;
  ForwardRealFFT fft;
  InitializeForwardRealFFT(n, &fft);
  std::vector<std::vector<double>> levels;
  for (size_t start = 0; start + n <= x.size(); start += n / 2) {
    for (int j = 0; j < n; ++j)
      fft.waveform[j] = (0.5 - 0.5 * std::cos(kTwoPi * j / n)) * x[start + j];
    fft_execute(fft.plan);
    std::vector<double> frame;
    for (double low = 100.0; low < 7000.0; low *= std::sqrt(2.0)) {
      double e = 1e-20;
      for (int k = 0; k <= n / 2; ++k) {
        const double f = static_cast<double>(k) * fs / n;
        if (f >= low && f < low * std::sqrt(2.0))
          e += fft.spectrum[k][0] * fft.spectrum[k][0] + fft.spectrum[k][1] * fft.spectrum[k][1];
      }
      frame.push_back(10.0 * std::log10(e));
    }
    levels.push_back(frame);
  }
  DestroyForwardRealFFT(&fft);
  return levels;
}

std::vector<double> LongTermLevels(const std::vector<std::vector<double>> &levels) {
  std::vector<double> power(levels[0].size(), 0.0);
  for (const auto &frame : levels)
    for (size_t b = 0; b < frame.size(); ++b) power[b] += std::pow(10.0, frame[b] / 10.0);
  for (double &p : power) p = 10.0 * std::log10(p);
  return power;
}

#endif

class SpeechResynthesisTest : public ::testing::TestWithParam<const char *> {};

TEST_P(SpeechResynthesisTest, StreamedOutputResemblesOfflineSynthesis) {
#ifndef KALVO_HAVE_SPECTRAL_ANALYSIS
  GTEST_SKIP() << "the spectral estimators are not built";
#else
  const std::string path = kalvo_test::ProjectPath(std::string("examples/") + GetParam());
  const int x_length = GetAudioLength(path.c_str());
  if (x_length <= 0) GTEST_SKIP() << path << " is absent";
  std::vector<double> x(x_length);
  int fs = 0, bits = 0;
  wavread(path.c_str(), &fs, &bits, x.data());

  DioOption dio;
  InitializeDioOption(&dio);
  const int frames = GetSamplesForDIO(fs, x_length, dio.frame_period);
  std::vector<double> times(frames), coarse_f0(frames), f0(frames);
  Dio(x.data(), x_length, fs, &dio, times.data(), coarse_f0.data());
  StoneMask(x.data(), x_length, fs, times.data(), coarse_f0.data(), frames, f0.data());

  CheapTrickOption cheaptrick;
  InitializeCheapTrickOption(fs, &cheaptrick);
  const int fft_size = cheaptrick.fft_size;
  std::vector<std::vector<double>> sp(frames, std::vector<double>(fft_size / 2 + 1));
  std::vector<std::vector<double>> ap(frames, std::vector<double>(fft_size / 2 + 1));
  std::vector<double *> sp_rows, ap_rows;
  for (auto &r : sp) sp_rows.push_back(r.data());
  for (auto &r : ap) ap_rows.push_back(r.data());
  CheapTrick(x.data(), x_length, fs, times.data(), f0.data(), frames, &cheaptrick, sp_rows.data());
  D4COption d4c;
  InitializeD4COption(&d4c);
  D4C(x.data(), x_length, fs, times.data(), f0.data(), frames, fft_size, &d4c, ap_rows.data());

  std::vector<double> offline(x_length);
  std::vector<const double *> sp_const(sp_rows.begin(), sp_rows.end());
  std::vector<const double *> ap_const(ap_rows.begin(), ap_rows.end());
  Synthesis(f0.data(), frames, sp_const.data(), ap_const.data(), fft_size, dio.frame_period, fs,
            x_length, offline.data());

  // Streamed in blocks of 1, 2, 3 and 4 frames into 256-sample buffers.
  KalvoSynthesizer synth;
  InitializeSynthesizer(fs, dio.frame_period, fft_size, 256, 64, &synth);
  std::vector<double> streamed;
  int frame = 0, block = 0;
  while (frame < frames) {
    const int length = std::min(1 + block % 4, frames - frame);
    ASSERT_EQ(AddParameters(&f0[frame], length, &sp_rows[frame], &ap_rows[frame], &synth), 1);
    while (Synthesis2(&synth) == 1)
      streamed.insert(streamed.end(), synth.output_buffer, synth.output_buffer + 256);
    frame += length;
    ++block;
  }
  DestroySynthesizer(&synth);
  ASSERT_GT(streamed.size(), x_length * 0.9);
  offline.resize(streamed.size());

  double streamed_energy = 0.0, offline_energy = 0.0;
  for (size_t n = 0; n < streamed.size(); ++n) {
    streamed_energy += streamed[n] * streamed[n];
    offline_energy += offline[n] * offline[n];
  }
  // Measured: 0.16 dB and 0.05 dB.
  EXPECT_NEAR(10.0 * std::log10(streamed_energy / offline_energy), 0.0, 1.0);

  // Long-term spectrum: every half-octave band within 3 dB (measured: within
  // 0.8 dB below 6.4 kHz, 1.8 dB in the top band, where the whole-sample
  // pulse positions blur the harmonics most).
  const auto streamed_levels = BandLevels(streamed, fs);
  const auto offline_levels = BandLevels(offline, fs);
  const std::vector<double> a = LongTermLevels(streamed_levels);
  const std::vector<double> b = LongTermLevels(offline_levels);
  for (size_t band = 0; band < a.size(); ++band)
    EXPECT_NEAR(a[band], b[band], 3.0) << "band " << band;

  // Short-time envelopes: over the frames within 40 dB of the loudest, the
  // band levels of the two outputs agree within 3 dB on average (measured:
  // 0.8 dB; the noise realisations differ frame by frame).
  double loudest = -1e300;
  for (const auto &f : offline_levels)
    loudest = std::max(loudest, *std::max_element(f.begin(), f.end()));
  double total = 0.0;
  int count = 0;
  for (size_t i = 0; i < offline_levels.size(); ++i)
    for (size_t band = 0; band < offline_levels[i].size(); ++band)
      if (offline_levels[i][band] > loudest - 40.0) {
        total += std::fabs(streamed_levels[i][band] - offline_levels[i][band]);
        ++count;
      }
  ASSERT_GT(count, 100);
  EXPECT_LT(total / count, 3.0);
#endif
}

INSTANTIATE_TEST_SUITE_P(Examples, SpeechResynthesisTest,
                         ::testing::Values("arctic_jmk_a0001_16k.wav", "vctk_p225_001_16k.wav"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                           return std::string(info.param).substr(0, 10);
                         });

}  // namespace
