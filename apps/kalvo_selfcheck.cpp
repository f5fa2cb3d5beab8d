// Prints the library version and checks one transform round trip.
#include <kalvo/kalvo.h>

#include <cmath>
#include <cstdio>

// Sends 1024 random samples through the forward and inverse real FFT and compares the result with
// the input; the exit status is 0 only when the largest error is below 1e-12.
int main() {
  const int n = 1024;
  ForwardRealFFT forward;
  InverseRealFFT inverse;
  InitializeForwardRealFFT(n, &forward);
  InitializeInverseRealFFT(n, &inverse);
  randn_reseed();
  for (int i = 0; i < n; ++i) forward.waveform[i] = randn();
  fft_execute(forward.plan);
  for (int k = 0; k <= n / 2; ++k) {
    inverse.spectrum[k][0] = forward.spectrum[k][0];
    inverse.spectrum[k][1] = forward.spectrum[k][1];
  }
  fft_execute(inverse.plan);
  double worst = 0.0;
  // The unscaled transform pair returns n times the input, hence the division.
  for (int i = 0; i < n; ++i)
    worst = std::fmax(worst, std::fabs(inverse.waveform[i] / n - forward.waveform[i]));
  DestroyForwardRealFFT(&forward);
  DestroyInverseRealFFT(&inverse);
  std::printf("Kalvo %s: FFT round trip of %d samples, largest error %.3g\n",
              getKalvoLibraryInfo(), n, worst);
  return worst < 1e-12 ? 0 : 1;
}
