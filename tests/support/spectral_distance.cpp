/*
 * Compares two waveforms by turning each into mel band energies per frame and averaging their
 * differences in dB. MelEnergies runs once per signal with the same length, window and hop, so
 * frame i of one lines up with frame i of the other. MelSpectralDistance then makes two passes:
 * the first finds the reference's maxima, which the second needs for its floor and its choice of
 * frames.
 */
#include "spectral_distance.h"

#include <kalvo/common.h>
#include <kalvo/fft.h>

#include <algorithm>
#include <cmath>

namespace kalvo_test {

namespace {

const int kBands = 40;

double HzToMel(double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); }
double MelToHz(double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); }

// Band energies (rows: frames, columns: bands) of Hann-windowed frames of n
// samples centred on multiples of the hop.
std::vector<std::vector<double>> MelEnergies(const std::vector<double> &x, int length, int fs,
                                             int n, int hop) {
  const int bins = n / 2 + 1;
  // Triangular filters, equally spaced on the mel scale.
  const double high = std::min(fs / 2.0, 8000.0);
  // Band b rises from edge b to edge b + 1 and falls to edge b + 2, so 40 bands need 42 edges and
  // neighbours overlap.
  std::vector<double> edges(kBands + 2);
  for (int b = 0; b < kBands + 2; ++b)
    edges[b] = MelToHz(HzToMel(50.0) + (HzToMel(high) - HzToMel(50.0)) * b / (kBands + 1));
  std::vector<std::vector<double>> weights(kBands, std::vector<double>(bins, 0.0));
  for (int b = 0; b < kBands; ++b)
    for (int k = 0; k < bins; ++k) {
      const double f = static_cast<double>(k) * fs / n;
      if (f > edges[b] && f < edges[b + 2])
        weights[b][k] = f <= edges[b + 1] ? (f - edges[b]) / (edges[b + 1] - edges[b])
                                          : (edges[b + 2] - f) / (edges[b + 2] - edges[b + 1]);
    }

  ForwardRealFFT forward;
  InitializeForwardRealFFT(n, &forward);
  std::vector<std::vector<double>> energies;
  std::vector<double> power(bins);
  for (int centre = 0; centre < length; centre += hop) {
    for (int j = 0; j < n; ++j) {
      const int index = centre - n / 2 + j;
      // The bound is the signal's own size, not length: a shorter y reads as zeros, while a longer
      // one still feeds samples past length into the last windows.
      const double sample = index >= 0 && index < static_cast<int>(x.size()) ? x[index] : 0.0;
      forward.waveform[j] = sample * (0.5 - 0.5 * std::cos(2.0 * M_PI * (j + 0.5) / n));
    }
    fft_execute(forward.plan);
    for (int k = 0; k < bins; ++k)
      power[k] = forward.spectrum[k][0] * forward.spectrum[k][0] +
                 forward.spectrum[k][1] * forward.spectrum[k][1];
    std::vector<double> frame(kBands, 0.0);
    for (int b = 0; b < kBands; ++b)
      for (int k = 0; k < bins; ++k) frame[b] += weights[b][k] * power[k];
    energies.push_back(frame);
  }
  DestroyForwardRealFFT(&forward);
  return energies;
}

}  // namespace

double MelSpectralDistance(const std::vector<double> &x, const std::vector<double> &y, int fs) {
  const int n = GetSuitableFFTSize(static_cast<int>(0.032 * fs) - 1);
  // fs must be at least 200, or the hop is 0 and the frame loop never advances; 16000 gives 80.
  const int hop = static_cast<int>(0.005 * fs);
  const int length = static_cast<int>(x.size());
  const std::vector<std::vector<double>> ex = MelEnergies(x, length, fs, n, hop);
  const std::vector<std::vector<double>> ey = MelEnergies(y, length, fs, n, hop);

  double loudest_band = 0.0, loudest_frame = 0.0;
  std::vector<double> frame_energy(ex.size(), 0.0);
  for (size_t i = 0; i < ex.size(); ++i) {
    for (double e : ex[i]) {
      loudest_band = std::max(loudest_band, e);
      frame_energy[i] += e;
    }
    loudest_frame = std::max(loudest_frame, frame_energy[i]);
  }
  const double floor = loudest_band * 1e-8;
  double total = 0.0;
  int frames = 0;
  for (size_t i = 0; i < ex.size(); ++i) {
    // The negated comparison also skips a frame whose energy is NaN.
    if (!(frame_energy[i] >= loudest_frame * 1e-4)) continue;
    double sum = 0.0;
    for (int b = 0; b < kBands; ++b) {
      const double d = 10.0 * std::log10(std::max(ex[i][b], floor)) -
                       10.0 * std::log10(std::max(ey[i][b], floor));
      sum += d * d;
    }
    // If y is x at half amplitude, its power is a quarter, so with all bands above the floor each
    // differs by about 6.02 dB and so does the frame.
    total += std::sqrt(sum / kBands);
    ++frames;
  }
  // An empty x yields no frames and a distance of 0.
  return frames > 0 ? total / frames : 0.0;
}

}  // namespace kalvo_test
