/* A C99 program that uses the installed library through its umbrella header. */
#include <kalvo/kalvo.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  ForwardRealFFT forward;
  const char *version = getKalvoLibraryInfo();
  int i;
  double sum = 0.0;
  if (version == NULL || version[0] != 'v') {
    fprintf(stderr, "unexpected version text\n");
    return 1;
  }
  InitializeForwardRealFFT(8, &forward);
  /* A unit impulse has a flat spectrum, so bins 0 to 4, the non-redundant half of an 8-point real
     transform, each have real part 1 and sum to 5.0. The waveform is filled after initialisation,
     which sets up the buffers. */
  for (i = 0; i < 8; ++i) forward.waveform[i] = (i == 0) ? 1.0 : 0.0;
  fft_execute(forward.plan);
  for (i = 0; i <= 4; ++i) sum += forward.spectrum[i][0];
  DestroyForwardRealFFT(&forward);
  if (fabs(sum - 5.0) > 1e-12) {
    fprintf(stderr, "unexpected transform result %g\n", sum);
    return 1;
  }
  printf("consumer ok: %s, round(2.5) = %d\n", version, matlab_round(2.5));
  return 0;
}
