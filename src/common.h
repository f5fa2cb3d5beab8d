/* Common spectral helpers and FFT work records.
 *
 * Throughout, N is an FFT length (a power of two), fs a sampling rate in Hz,
 * and a one-sided spectrum has N/2 + 1 bins, bin i at frequency i * fs / N.
 * All functions are re-entrant; a work record is used by one thread at a
 * time. No argument is validated: the limits stated with each function are
 * the caller's to respect. */
#ifndef KALVO_COMMON_H_
#define KALVO_COMMON_H_

#include "export.h"
#include "fft.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Real-to-complex work record: fill waveform (fft_size doubles), execute
 * plan, read spectrum bins 0..fft_size/2. */
typedef struct {
  int fft_size;
  double *waveform;
  fft_complex *spectrum;
  fft_plan plan;
} ForwardRealFFT;

/* Complex-to-real work record: fill spectrum bins 0..fft_size/2, execute
 * plan, read waveform (fft_size doubles). */
typedef struct {
  int fft_size;
  double *waveform;
  fft_complex *spectrum;
  fft_plan plan;
} InverseRealFFT;

/* Backward complex work record (direction 2): input to output, fft_size
 * elements each. The plan transforms the conjugate of its input. */
typedef struct {
  int fft_size;
  fft_complex *input;
  fft_complex *output;
  fft_plan plan;
} InverseComplexFFT;

/* Minimum-phase spectrum from a log amplitude spectrum via the real cepstrum.
 * The caller writes log_spectrum[0..N/2] (natural logarithm of the amplitude);
 * GetMinimumPhaseSpectrum leaves minimum_phase_spectrum[0..N/2] valid. */
typedef struct {
  int fft_size;
  double *log_spectrum;
  fft_complex *minimum_phase_spectrum;
  fft_complex *cepstrum;
  fft_plan cepstrum_plan;
  fft_plan spectrum_plan;
} MinimumPhaseAnalysis;

/* Work records own their arrays (allocated uninitialised) and their plan.
 * Destroy releases them and leaves the record's fields as they were; the
 * record may then be initialised again. fft_size: a power of two >= 2. */
KALVO_API void InitializeForwardRealFFT(int fft_size, ForwardRealFFT *forward_real_fft);
KALVO_API void DestroyForwardRealFFT(ForwardRealFFT *forward_real_fft);
KALVO_API void InitializeInverseRealFFT(int fft_size, InverseRealFFT *inverse_real_fft);
KALVO_API void DestroyInverseRealFFT(InverseRealFFT *inverse_real_fft);
KALVO_API void InitializeInverseComplexFFT(int fft_size,
                                           InverseComplexFFT *inverse_complex_fft);
KALVO_API void DestroyInverseComplexFFT(InverseComplexFFT *inverse_complex_fft);

/* x if x <= y, else y. */
KALVO_API int MyMinInt(int x, int y);
/* x if x >= y, else y. */
KALVO_API int MyMaxInt(int x, int y);
/* x if x < y, else y: a NaN in either argument returns y. */
KALVO_API double MyMinDouble(double x, double y);
/* x if x > y, else y: a NaN in either argument returns y. */
KALVO_API double MyMaxDouble(double x, double y);

/* The smallest power of two strictly greater than sample: 2 for 1, 1024 for
 * 1000. 1 for sample < 1; 0 from sample 2^30 on, whose power of two does not
 * fit in an int. */
KALVO_API int GetSuitableFFTSize(int sample);

/* Symmetric four-term Nuttall window of y_length >= 2 points into y.
 * Nothing is written for y_length <= 0. */
KALVO_API void NuttallWindow(int y_length, double *y);

/* Folds the band 0..f0 of a power spectrum back onto itself: for every bin i
 * whose frequency f_i does not exceed f0, output[i] = input[i] + input
 * interpolated at frequency f0 - f_i. Bins above trunc(f0 * N / fs) are not
 * written; output may equal input. input must hold trunc(f0 * N / fs) + 3
 * bins, which must not exceed N/2 + 1. */
KALVO_API void DCCorrection(const double *input, double f0, int fs, int fft_size,
                            double *output);

/* Rectangular smoothing of a one-sided power spectrum (N/2 + 1 bins) over
 * width Hz (width > 0), with the spectrum mirrored about bins 0 and N/2.
 * Writes N/2 + 1 values; output may equal input. */
KALVO_API void LinearSmoothing(const double *input, double width, int fs, int fft_size,
                               double *output);

KALVO_API void InitializeMinimumPhaseAnalysis(int fft_size,
                                              MinimumPhaseAnalysis *minimum_phase);
/* Each call reads only log_spectrum[0..N/2]; it overwrites the upper half of
 * log_spectrum and the cepstrum scratch. */
KALVO_API void GetMinimumPhaseSpectrum(const MinimumPhaseAnalysis *minimum_phase);
KALVO_API void DestroyMinimumPhaseAnalysis(MinimumPhaseAnalysis *minimum_phase);

#ifdef __cplusplus
}
#endif

#endif /* KALVO_COMMON_H_ */
