// Parameter coding: the aperiodicity as dB values at the 3000 Hz band
// centres, the spectral envelope as a cosine transform of its log spectrum on
// a mel grid.
#include "codec.h"

#include <cmath>
#include <memory>
#include <vector>

#include "common.h"
#include "fft.h"
#include "matlabfunctions.h"

namespace {

const double kPi = 3.141592653589793;
const double kSqrt2 = 1.4142135623730951;
const double kAperiodicThroughout = 0.999999999999;
const double kBandWidth = 3000.0;
const double kFloorFrequency = 40.0;
const double kCeilingFrequency = 20000.0;
const double kMelScale = 1127.01048;
const double kMelBreak = 700.0;

// ---------------------------------------------------------------- aperiodicity

void InitializeAperiodicity(int f0_length, int fft_size, double **aperiodicity) {
  for (int i = 0; i < f0_length; ++i)
    for (int j = 0; j < fft_size / 2 + 1; ++j) aperiodicity[i][j] = kAperiodicThroughout;
}

// Copies the coded values of one frame into entries 1..n of the coarse dB
// array and tells whether the frame is aperiodic throughout (mean above
// -0.5 dB). The mean of no values is not a number and never qualifies.
bool CheckVUV(const double *coded_aperiodicity, int number_of_aperiodicities,
              double *coarse_aperiodicity) {
  double sum = 0.0;
  for (int i = 0; i < number_of_aperiodicities; ++i) {
    coarse_aperiodicity[i + 1] = coded_aperiodicity[i];
    sum += coded_aperiodicity[i];
  }
  if (number_of_aperiodicities == 0) return false;
  return sum / number_of_aperiodicities > -0.5;
}

// Interpolates the coarse dB values linearly over frequency, then converts
// them to amplitude ratios.
void GetAperiodicity(const double *coarse_frequency_axis, const double *coarse_aperiodicity,
                     int number_of_aperiodicities, const double *frequency_axis, int fft_size,
                     double *aperiodicity) {
  interp1(coarse_frequency_axis, coarse_aperiodicity, number_of_aperiodicities + 2, frequency_axis,
          fft_size / 2 + 1, aperiodicity);
  for (int i = 0; i <= fft_size / 2; ++i) aperiodicity[i] = std::pow(10.0, aperiodicity[i] / 20.0);
}

bool IsValidAperiodicityCall(int f0_length, int fs, int fft_size) {
  return f0_length >= 1 && fs >= 1 && fft_size >= 1;
}

// ---------------------------------------------------------------- envelope

double FrequencyToMel(double frequency) {
  return kMelScale * std::log(frequency / kMelBreak + 1.0);
}

double MelToFrequency(double mel) { return kMelBreak * (std::exp(mel / kMelScale) - 1.0); }

// The transforms run at length fft_size / 2, which must be an even power of
// two for the even/odd reordering; the coefficients of the type II cosine
// transform exist for indices 0 .. fft_size / 2 - 1.
bool IsValidEnvelopeCall(int f0_length, int fs, int fft_size, int number_of_dimensions) {
  if (f0_length < 1 || fs < 1) return false;
  if (fft_size < 4 || (fft_size & (fft_size - 1)) != 0) return false;
  return number_of_dimensions >= 1 && number_of_dimensions <= fft_size / 2;
}

// Mel grid of M = fft_size / 2 points from mel(40) upward, stopping one step
// short of mel(f_max); the mel value of every bin; and the weights
// (2 cos(k pi / fft_size), 2 sin(k pi / fft_size)) / sqrt(fft_size) that turn
// the length-M real transform of the reordered input into the cosine
// transform, entry 0 further divided by sqrt(2).
void GetParametersForCoding(double floor_frequency, double ceiling_frequency, int fs, int fft_size,
                            double *mel_axis, double *frequency_axis, fft_complex *weight) {
  const int half = fft_size / 2;
  const double low_mel = FrequencyToMel(floor_frequency);
  const double high_mel = FrequencyToMel(ceiling_frequency);
  for (int i = 0; i < half; ++i) mel_axis[i] = (high_mel - low_mel) * i / half + low_mel;
  for (int i = 0; i <= half; ++i)
    frequency_axis[i] = FrequencyToMel(static_cast<double>(i) * fs / fft_size);

  const double root = std::sqrt(static_cast<double>(fft_size));
  for (int i = 0; i < half; ++i) {
    const double theta = i * kPi / fft_size;
    weight[i][0] = 2.0 * std::cos(theta) / root;
    weight[i][1] = 2.0 * std::sin(theta) / root;
  }
  weight[0][0] /= kSqrt2;
}

// Type II cosine transform of the M = forward_real_fft->fft_size values of
// input, scaled by sqrt(2) / M, through one real transform of length M:
// even samples ascending followed by odd samples descending give a sequence
// whose spectrum V_k, turned by e^(-i pi k / (2M)), has the transform as its
// real part. Coefficients 0 .. number_of_dimensions - 1 are written; those
// above M / 2 use V_k = conj(V_(M-k)), which holds for real input.
void DCTForCodec(const double *input, int number_of_dimensions, const fft_complex *weight,
                 const ForwardRealFFT *forward_real_fft, double *output) {
  const int length = forward_real_fft->fft_size;
  const int half = length / 2;
  for (int i = 0; i < half; ++i) {
    forward_real_fft->waveform[i] = input[i * 2];
    forward_real_fft->waveform[i + half] = input[length - 1 - i * 2];
  }
  fft_execute(forward_real_fft->plan);

  const double root = std::sqrt(static_cast<double>(length));
  for (int i = 0; i < number_of_dimensions; ++i) {
    double real, imaginary;
    if (i <= half) {
      real = forward_real_fft->spectrum[i][0];
      imaginary = forward_real_fft->spectrum[i][1];
    } else {
      real = forward_real_fft->spectrum[length - i][0];
      imaginary = -forward_real_fft->spectrum[length - i][1];
    }
    output[i] = (real * weight[i][0] + imaginary * weight[i][1]) / root;
  }
}

// Log spectrum of one frame, resampled onto the mel grid and transformed.
void CodeOneFrame(const double *spectrum, const double *frequency_axis, const double *mel_axis,
                  int fft_size, int number_of_dimensions, const fft_complex *weight,
                  const ForwardRealFFT *forward_real_fft, double *log_spectrum,
                  double *mel_spectrum, double *coded_spectral_envelope) {
  const int half = fft_size / 2;
  for (int i = 0; i <= half; ++i) log_spectrum[i] = std::log(spectrum[i]);
  interp1(frequency_axis, log_spectrum, half + 1, mel_axis, half, mel_spectrum);
  DCTForCodec(mel_spectrum, number_of_dimensions, weight, forward_real_fft,
              coded_spectral_envelope);
}

// Decoder weights (cos(k pi / fft_size), sin(k pi / fft_size)) * sqrt(fft_size)
// for k < number_of_dimensions, entry 0 divided by sqrt(2); the mel grid in Hz
// framed by 0 Hz and fs / 2 (M + 2 points); the bin frequencies.
void GetParametersForDecoding(double floor_frequency, double ceiling_frequency, int fs,
                              int fft_size, int number_of_dimensions, fft_complex *weight,
                              double *coarse_frequency_axis, double *frequency_axis) {
  const int half = fft_size / 2;
  const double root = std::sqrt(static_cast<double>(fft_size));
  for (int i = 0; i < number_of_dimensions; ++i) {
    const double theta = i * kPi / fft_size;
    weight[i][0] = std::cos(theta) * root;
    weight[i][1] = std::sin(theta) * root;
  }
  weight[0][0] /= kSqrt2;

  const double low_mel = FrequencyToMel(floor_frequency);
  const double high_mel = FrequencyToMel(ceiling_frequency);
  coarse_frequency_axis[0] = 0.0;
  for (int i = 0; i < half; ++i)
    coarse_frequency_axis[i + 1] = MelToFrequency((high_mel - low_mel) * i / half + low_mel);
  coarse_frequency_axis[half + 1] = fs * 0.5;

  for (int i = 0; i <= half; ++i) frequency_axis[i] = static_cast<double>(i) * fs / fft_size;
}

// Inverse of DCTForCodec up to the factor M: output_n = M (c_0 + sqrt(2)
// sum_k c_k cos(pi k (2n + 1) / (2M))), through one complex transform of
// length M. The complex plan transforms the conjugate of its input, so the
// imaginary parts are negated going in.
void IDCTForCodec(const double *input, int number_of_dimensions, const fft_complex *weight,
                  const InverseComplexFFT *inverse_complex_fft, double *output) {
  const int length = inverse_complex_fft->fft_size;
  const int half = length / 2;
  const double root = std::sqrt(static_cast<double>(length));
  for (int i = 0; i < number_of_dimensions; ++i) {
    inverse_complex_fft->input[i][0] = input[i] * weight[i][0] * root;
    inverse_complex_fft->input[i][1] = -(input[i] * weight[i][1] * root);
  }
  for (int i = number_of_dimensions; i < length; ++i) {
    inverse_complex_fft->input[i][0] = 0.0;
    inverse_complex_fft->input[i][1] = 0.0;
  }
  fft_execute(inverse_complex_fft->plan);

  for (int i = 0; i < half; ++i) {
    output[i * 2] = inverse_complex_fft->output[i][0];
    output[i * 2 + 1] = inverse_complex_fft->output[length - 1 - i][0];
  }
}

// Coefficients of one frame back to a spectrogram row. The mel-grid values
// are framed by copies of the first and last one, at 0 Hz and fs / 2, so that
// bins outside the grid take the value of the nearest grid point.
void DecodeOneFrame(const double *coded_spectral_envelope, const double *coarse_frequency_axis,
                    const double *frequency_axis, int fft_size, int number_of_dimensions,
                    const fft_complex *weight, const InverseComplexFFT *inverse_complex_fft,
                    double *mel_spectrum, double *spectrogram) {
  const int half = fft_size / 2;
  IDCTForCodec(coded_spectral_envelope, number_of_dimensions, weight, inverse_complex_fft,
               mel_spectrum + 1);
  mel_spectrum[0] = mel_spectrum[1];
  mel_spectrum[half + 1] = mel_spectrum[half];
  interp1(coarse_frequency_axis, mel_spectrum, half + 2, frequency_axis, half + 1, spectrogram);
  for (int i = 0; i <= half; ++i) spectrogram[i] = std::exp(spectrogram[i] / half);
}

}  // namespace

int GetNumberOfAperiodicities(int fs) {
  if (fs <= 0) return 0;
  return static_cast<int>(MyMinDouble(15000.0, fs * 0.5 - kBandWidth) / kBandWidth);
}

void CodeAperiodicity(const double *const *aperiodicity, int f0_length, int fs, int fft_size,
                      double **coded_aperiodicity) {
  if (!IsValidAperiodicityCall(f0_length, fs, fft_size)) return;
  const int number_of_aperiodicities = GetNumberOfAperiodicities(fs);
  if (number_of_aperiodicities == 0) return;

  std::vector<double> coarse_frequency_axis(number_of_aperiodicities);
  for (int i = 0; i < number_of_aperiodicities; ++i)
    coarse_frequency_axis[i] = kBandWidth * (i + 1.0);

  const int bins = fft_size / 2 + 1;
  const double frequency_interval = static_cast<double>(fs) / fft_size;
  std::vector<double> decibel(bins);
  for (int i = 0; i < f0_length; ++i) {
    for (int j = 0; j < bins; ++j) decibel[j] = 20.0 * std::log10(aperiodicity[i][j]);
    interp1Q(0.0, frequency_interval, decibel.data(), bins, coarse_frequency_axis.data(),
             number_of_aperiodicities, coded_aperiodicity[i]);
  }
}

void DecodeAperiodicity(const double *const *coded_aperiodicity, int f0_length, int fs,
                        int fft_size, double **aperiodicity) {
  if (!IsValidAperiodicityCall(f0_length, fs, fft_size)) return;
  InitializeAperiodicity(f0_length, fft_size, aperiodicity);
  const int number_of_aperiodicities = GetNumberOfAperiodicities(fs);

  const int bins = fft_size / 2 + 1;
  const double frequency_interval = static_cast<double>(fs) / fft_size;
  std::vector<double> frequency_axis(bins);
  for (int i = 0; i < bins; ++i) frequency_axis[i] = i * frequency_interval;

  std::vector<double> coarse_frequency_axis(number_of_aperiodicities + 2);
  std::vector<double> coarse_aperiodicity(number_of_aperiodicities + 2);
  for (int i = 0; i <= number_of_aperiodicities; ++i) coarse_frequency_axis[i] = i * kBandWidth;
  coarse_frequency_axis[number_of_aperiodicities + 1] = fs * 0.5;
  coarse_aperiodicity[0] = -60.0;
  coarse_aperiodicity[number_of_aperiodicities + 1] = -0.000000000001;

  for (int i = 0; i < f0_length; ++i) {
    if (CheckVUV(coded_aperiodicity[i], number_of_aperiodicities, coarse_aperiodicity.data()))
      continue;
    GetAperiodicity(coarse_frequency_axis.data(), coarse_aperiodicity.data(),
                    number_of_aperiodicities, frequency_axis.data(), fft_size, aperiodicity[i]);
  }
}

void CodeSpectralEnvelope(const double *const *spectrogram, int f0_length, int fs, int fft_size,
                          int number_of_dimensions, double **coded_spectral_envelope) {
  if (!IsValidEnvelopeCall(f0_length, fs, fft_size, number_of_dimensions)) return;
  const int half = fft_size / 2;
  const double ceiling_frequency = MyMinDouble(fs * 0.5, kCeilingFrequency);

  std::vector<double> mel_axis(half), frequency_axis(half + 1);
  std::unique_ptr<fft_complex[]> weight(new fft_complex[half]);
  GetParametersForCoding(kFloorFrequency, ceiling_frequency, fs, fft_size, mel_axis.data(),
                         frequency_axis.data(), weight.get());
  ForwardRealFFT forward_real_fft = {};
  InitializeForwardRealFFT(half, &forward_real_fft);

  std::vector<double> log_spectrum(half + 1), mel_spectrum(half);
  for (int i = 0; i < f0_length; ++i)
    CodeOneFrame(spectrogram[i], frequency_axis.data(), mel_axis.data(), fft_size,
                 number_of_dimensions, weight.get(), &forward_real_fft, log_spectrum.data(),
                 mel_spectrum.data(), coded_spectral_envelope[i]);

  DestroyForwardRealFFT(&forward_real_fft);
}

void DecodeSpectralEnvelope(const double *const *coded_spectral_envelope, int f0_length, int fs,
                            int fft_size, int number_of_dimensions, double **spectrogram) {
  if (!IsValidEnvelopeCall(f0_length, fs, fft_size, number_of_dimensions)) return;
  const int half = fft_size / 2;
  const double ceiling_frequency = MyMinDouble(fs * 0.5, kCeilingFrequency);

  std::unique_ptr<fft_complex[]> weight(new fft_complex[number_of_dimensions]);
  std::vector<double> coarse_frequency_axis(half + 2), frequency_axis(half + 1);
  GetParametersForDecoding(kFloorFrequency, ceiling_frequency, fs, fft_size, number_of_dimensions,
                           weight.get(), coarse_frequency_axis.data(), frequency_axis.data());
  InverseComplexFFT inverse_complex_fft = {};
  InitializeInverseComplexFFT(half, &inverse_complex_fft);

  std::vector<double> mel_spectrum(half + 2);
  for (int i = 0; i < f0_length; ++i)
    DecodeOneFrame(coded_spectral_envelope[i], coarse_frequency_axis.data(), frequency_axis.data(),
                   fft_size, number_of_dimensions, weight.get(), &inverse_complex_fft,
                   mel_spectrum.data(), spectrogram[i]);

  DestroyInverseComplexFFT(&inverse_complex_fft);
}
