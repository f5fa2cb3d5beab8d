// FFT work records and the spectral building blocks shared by the
// estimators and synthesizers.
#include "common.h"

#include <cmath>
#include <memory>

#include "internal/spectral_helpers.h"

namespace {

const double kPi = 3.141592653589793;
// Natural logarithm of 2; dividing std::log by it gives a base 2 logarithm.
const double kLog2 = 0.6931471805599453;

}  // namespace

// The plan is made on the raw array pointers while the unique_ptrs still own them. release() hands
// over the same addresses, so the plan and the record end up referring to the same storage.
void InitializeForwardRealFFT(int fft_size, ForwardRealFFT *forward_real_fft) {
  // Nothing is kept (or leaked) when an allocation fails.
  std::unique_ptr<double[]> waveform(new double[fft_size]);
  // Sized fft_size although a real transform yields only the bins 0..fft_size/2.
  std::unique_ptr<fft_complex[]> spectrum(new fft_complex[fft_size]);
  forward_real_fft->plan =
      fft_plan_dft_r2c_1d(fft_size, waveform.get(), spectrum.get(), FFT_ESTIMATE);
  forward_real_fft->fft_size = fft_size;
  // Ownership moves to the record only here, after the last step that can throw.
  forward_real_fft->waveform = waveform.release();
  forward_real_fft->spectrum = spectrum.release();
}

// The record must be initialised. Its pointers are not cleared, so a second call without a new
// Initialize would free the same arrays twice.
void DestroyForwardRealFFT(ForwardRealFFT *forward_real_fft) {
  fft_destroy_plan(forward_real_fft->plan);
  delete[] forward_real_fft->spectrum;
  delete[] forward_real_fft->waveform;
}

void InitializeInverseRealFFT(int fft_size, InverseRealFFT *inverse_real_fft) {
  std::unique_ptr<double[]> waveform(new double[fft_size]);
  std::unique_ptr<fft_complex[]> spectrum(new fft_complex[fft_size]);
  inverse_real_fft->plan =
      fft_plan_dft_c2r_1d(fft_size, spectrum.get(), waveform.get(), FFT_ESTIMATE);
  inverse_real_fft->fft_size = fft_size;
  inverse_real_fft->waveform = waveform.release();
  inverse_real_fft->spectrum = spectrum.release();
}

void DestroyInverseRealFFT(InverseRealFFT *inverse_real_fft) {
  fft_destroy_plan(inverse_real_fft->plan);
  delete[] inverse_real_fft->spectrum;
  delete[] inverse_real_fft->waveform;
}

// Both arrays are used in full: a complex transform has no redundant half to leave out.
void InitializeInverseComplexFFT(int fft_size, InverseComplexFFT *inverse_complex_fft) {
  std::unique_ptr<fft_complex[]> input(new fft_complex[fft_size]);
  std::unique_ptr<fft_complex[]> output(new fft_complex[fft_size]);
  inverse_complex_fft->plan =
      fft_plan_dft_1d(fft_size, input.get(), output.get(), FFT_BACKWARD, FFT_ESTIMATE);
  inverse_complex_fft->fft_size = fft_size;
  inverse_complex_fft->input = input.release();
  inverse_complex_fft->output = output.release();
}

void DestroyInverseComplexFFT(InverseComplexFFT *inverse_complex_fft) {
  fft_destroy_plan(inverse_complex_fft->plan);
  delete[] inverse_complex_fft->input;
  delete[] inverse_complex_fft->output;
}

int MyMinInt(int x, int y) { return x <= y ? x : y; }

int MyMaxInt(int x, int y) { return x >= y ? x : y; }

double MyMinDouble(double x, double y) { return x < y ? x : y; }

double MyMaxDouble(double x, double y) { return x > y ? x : y; }

// Truncating log2 and adding 1 makes the result strictly greater than sample: 1000 gives log2 =
// 9.97, exponent 10 and 1024.
int GetSuitableFFTSize(int sample) {
  // Keeps zero and negative values away from the logarithm, whose result could not be converted to
  // an int.
  if (sample < 1) return 1;
  const int exponent = static_cast<int>(std::log(static_cast<double>(sample)) / kLog2) + 1;
  if (exponent > 30) return 0;  // 2^31 does not fit in an int
  return static_cast<int>(std::pow(2.0, exponent));
}

void NuttallWindow(int y_length, double *y) {
  for (int i = 0; i < y_length; ++i) {
    // Runs from 0 to 1 with both ends included. At the ends the four terms cancel to 0, and at
    // 0.5, the middle of an odd length, they add up to 1 (up to rounding). A length of 1 would
    // divide 0 by 0.
    const double tmp = i / (y_length - 1.0);
    y[i] = 0.355768 - 0.487396 * std::cos(2.0 * kPi * tmp) + 0.144232 * std::cos(4.0 * kPi * tmp) -
           0.012604 * std::cos(6.0 * kPi * tmp);
  }
}

// A scratch local to the call keeps this entry point re-entrant. The D4C analysis calls the
// internal version directly, with a scratch it keeps from frame to frame.
void DCCorrection(const double *input, double f0, int fs, int fft_size, double *output) {
  kalvo_internal::SpectralScratch scratch;
  kalvo_internal::DCCorrection(input, f0, fs, fft_size, output, &scratch);
}

void LinearSmoothing(const double *input, double width, int fs, int fft_size, double *output) {
  kalvo_internal::SpectralScratch scratch;
  kalvo_internal::LinearSmoothing(input, width, fs, fft_size, output, &scratch);
}

void InitializeMinimumPhaseAnalysis(int fft_size, MinimumPhaseAnalysis *minimum_phase) {
  std::unique_ptr<double[]> log_spectrum(new double[fft_size]);
  std::unique_ptr<fft_complex[]> minimum_phase_spectrum(new fft_complex[fft_size]);
  // Output of the first plan and input of the second, so it needs fft_size elements for the full
  // complex transform.
  std::unique_ptr<fft_complex[]> cepstrum(new fft_complex[fft_size]);
  // Held in a local until the second plan exists, so a failure leaves the record untouched.
  const fft_plan cepstrum_plan =
      fft_plan_dft_r2c_1d(fft_size, log_spectrum.get(), cepstrum.get(), FFT_ESTIMATE);
  try {
    minimum_phase->spectrum_plan = fft_plan_dft_1d(
        fft_size, cepstrum.get(), minimum_phase_spectrum.get(), FFT_FORWARD, FFT_ESTIMATE);
  } catch (...) {
    // No unique_ptr guards the first plan, so it is destroyed by hand before the exception goes
    // on.
    fft_destroy_plan(cepstrum_plan);
    throw;
  }
  minimum_phase->cepstrum_plan = cepstrum_plan;
  minimum_phase->fft_size = fft_size;
  minimum_phase->log_spectrum = log_spectrum.release();
  minimum_phase->minimum_phase_spectrum = minimum_phase_spectrum.release();
  minimum_phase->cepstrum = cepstrum.release();
}

// The const covers only the record's fields; the arrays they point to are written.
void GetMinimumPhaseSpectrum(const MinimumPhaseAnalysis *minimum_phase) {
  kalvo_internal::GetMinimumPhaseSpectrum(minimum_phase);
}

void DestroyMinimumPhaseAnalysis(MinimumPhaseAnalysis *minimum_phase) {
  fft_destroy_plan(minimum_phase->spectrum_plan);
  fft_destroy_plan(minimum_phase->cepstrum_plan);
  delete[] minimum_phase->cepstrum;
  delete[] minimum_phase->log_spectrum;
  delete[] minimum_phase->minimum_phase_spectrum;
}
