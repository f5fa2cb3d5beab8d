// StoneMask: F0 refinement from the instantaneous frequencies of the first
// harmonics, read off the spectra of a Blackman-windowed frame and of the
// same frame under the window's time derivative.
#include "stonemask.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "common.h"
#include "fft.h"
#include "internal/thread_pool.h"
#include "matlabfunctions.h"

namespace {

const double kPi = 3.141592653589793;
const double kLog2 = 0.6931471805599453;
const double kFloorF0 = 40.0;
// Refined values further than this fraction from the input are discarded.
const double kMaximumRelativeChange = 0.2;

// Half length of a window three initial periods long, in samples.
int GetHalfWindowLength(int fs, double initial_f0) {
  return static_cast<int>(1.5 * fs / initial_f0 + 1.0);
}

// Two octaves above the largest power of two not exceeding the window
// length: more than twice and at most four times the window.
int GetFFTSizeForWindow(int window_length) {
  return static_cast<int>(
      std::pow(2.0, std::trunc(std::log(static_cast<double>(window_length)) / kLog2) + 2.0));
}

// Sample index of every window position around the frame time.
void GetBaseIndex(double current_position, const double *base_time, int base_time_length, int fs,
                  int *index_raw) {
  for (int i = 0; i < base_time_length; ++i)
    index_raw[i] = matlab_round((current_position + base_time[i]) * fs);
}

// Blackman window centred on the frame time, evaluated at the (unclamped)
// sample positions.
void GetMainWindow(double current_position, const int *index_raw, int base_time_length, int fs,
                   double window_length_in_time, double *main_window) {
  for (int i = 0; i < base_time_length; ++i) {
    const double tmp = (index_raw[i] - 1.0) / fs - current_position;
    main_window[i] = 0.42 + 0.5 * std::cos(2.0 * kPi * tmp / window_length_in_time) +
                     0.08 * std::cos(4.0 * kPi * tmp / window_length_in_time);
  }
}

// Negated central difference of the window, with zeros outside it.
void GetDiffWindow(const double *main_window, int base_time_length, double *diff_window) {
  diff_window[0] = -main_window[1] / 2.0;
  for (int i = 1; i < base_time_length - 1; ++i)
    diff_window[i] = -(main_window[i + 1] - main_window[i - 1]) / 2.0;
  diff_window[base_time_length - 1] = main_window[base_time_length - 2] / 2.0;
}

// Spectra of the frame under the main and the derivative window. Sample
// positions outside the signal repeat its first or last sample.
void GetSpectra(const double *x, int x_length, int fft_size, const int *index_raw,
                const double *main_window, const double *diff_window, int base_time_length,
                const ForwardRealFFT *forward_real_fft, fft_complex *main_spectrum,
                fft_complex *diff_spectrum) {
  std::vector<int> index(base_time_length);
  for (int i = 0; i < base_time_length; ++i)
    index[i] = MyMaxInt(0, MyMinInt(x_length - 1, index_raw[i] - 1));

  for (int i = 0; i < base_time_length; ++i)
    forward_real_fft->waveform[i] = x[index[i]] * main_window[i];
  for (int i = base_time_length; i < fft_size; ++i) forward_real_fft->waveform[i] = 0.0;
  fft_execute(forward_real_fft->plan);
  for (int i = 0; i <= fft_size / 2; ++i) {
    main_spectrum[i][0] = forward_real_fft->spectrum[i][0];
    main_spectrum[i][1] = forward_real_fft->spectrum[i][1];
  }

  for (int i = 0; i < base_time_length; ++i)
    forward_real_fft->waveform[i] = x[index[i]] * diff_window[i];
  for (int i = base_time_length; i < fft_size; ++i) forward_real_fft->waveform[i] = 0.0;
  fft_execute(forward_real_fft->plan);
  for (int i = 0; i <= fft_size / 2; ++i) {
    diff_spectrum[i][0] = forward_real_fft->spectrum[i][0];
    diff_spectrum[i][1] = forward_real_fft->spectrum[i][1];
  }
}

// Average of IF_h / h over the first harmonics of `current_f0`, weighted by
// h times the harmonic's amplitude. A harmonic whose bin lies outside
// 0 .. fft_size / 2 (or whose position is not a number) is left out of both
// sums.
double FixF0(const double *power_spectrum, const double *numerator_i, int fft_size, int fs,
             double current_f0, int number_of_harmonics) {
  const double bins_per_harmonic = current_f0 * fft_size / fs;
  const double highest_position = fft_size / 2 + 0.5;
  double numerator = 0.0;
  double denominator = 0.0;
  for (int i = 0; i < number_of_harmonics; ++i) {
    const double position = (i + 1) * bins_per_harmonic;
    // matlab_round maps positions in (-0.5, N/2 + 0.5) onto bins 0 .. N/2.
    if (!(position > -0.5 && position < highest_position)) continue;
    const int index = matlab_round(position);
    const double instantaneous_frequency =
        power_spectrum[index] == 0.0
            ? 0.0
            : (numerator_i[index] / power_spectrum[index]) * fs * 0.5 / kPi +
                  static_cast<double>(index) * fs / fft_size;
    const double amplitude = std::sqrt(power_spectrum[index]);
    numerator += amplitude * instantaneous_frequency;
    denominator += amplitude * (i + 1);
  }
  return numerator / (denominator + 1e-12);
}

// Two harmonics around the initial F0, then six around the tentative value.
double GetTentativeF0(const double *power_spectrum, const double *numerator_i, int fft_size, int fs,
                      double initial_f0) {
  const double tentative_f0 = FixF0(power_spectrum, numerator_i, fft_size, fs, initial_f0, 2);
  // The tentative value is implausible, or not a number.
  if (!(tentative_f0 > 0.0 && tentative_f0 <= initial_f0 * 2.0)) return 0.0;
  return FixF0(power_spectrum, numerator_i, fft_size, fs, tentative_f0, 6);
}

// The transform records of one thread, one per FFT size, made when first
// needed: every frame of a size fills the whole waveform it transforms, so
// a record serves any number of frames with the numbers of a fresh one.
class FrameRecords {
 public:
  FrameRecords() = default;
  FrameRecords(const FrameRecords &) = delete;
  FrameRecords &operator=(const FrameRecords &) = delete;
  ~FrameRecords() {
    for (ForwardRealFFT &record : records_)
      if (record.fft_size != 0) DestroyForwardRealFFT(&record);
  }
  ForwardRealFFT *Of(int fft_size) {
    int exponent = 0;
    while ((1 << exponent) < fft_size) ++exponent;
    ForwardRealFFT &record = records_[exponent];
    if (record.fft_size == 0) InitializeForwardRealFFT(fft_size, &record);
    return &record;
  }

 private:
  ForwardRealFFT records_[31] = {};
};

// Instantaneous-frequency estimate of the F0 of one frame.
double GetMeanF0(const double *x, int x_length, int fs, double current_position, double initial_f0,
                 int fft_size, double window_length_in_time, const double *base_time,
                 int base_time_length, FrameRecords *records) {
  ForwardRealFFT &forward_real_fft = *records->Of(fft_size);
  std::vector<fft_complex> main_spectrum(fft_size);
  std::vector<fft_complex> diff_spectrum(fft_size);

  std::vector<int> index_raw(base_time_length);
  GetBaseIndex(current_position, base_time, base_time_length, fs, index_raw.data());

  std::vector<double> main_window(base_time_length);
  GetMainWindow(current_position, index_raw.data(), base_time_length, fs, window_length_in_time,
                main_window.data());
  std::vector<double> diff_window(base_time_length);
  GetDiffWindow(main_window.data(), base_time_length, diff_window.data());

  GetSpectra(x, x_length, fft_size, index_raw.data(), main_window.data(), diff_window.data(),
             base_time_length, &forward_real_fft, main_spectrum.data(), diff_spectrum.data());

  std::vector<double> power_spectrum(fft_size / 2 + 1);
  std::vector<double> numerator_i(fft_size / 2 + 1);
  for (int j = 0; j <= fft_size / 2; ++j) {
    numerator_i[j] =
        main_spectrum[j][0] * diff_spectrum[j][1] - main_spectrum[j][1] * diff_spectrum[j][0];
    power_spectrum[j] =
        main_spectrum[j][0] * main_spectrum[j][0] + main_spectrum[j][1] * main_spectrum[j][1];
  }

  const double tentative_f0 =
      GetTentativeF0(power_spectrum.data(), numerator_i.data(), fft_size, fs, initial_f0);

  return tentative_f0;
}

// The refined value when it stays within 20 % of the initial F0, else the
// initial F0 (a failed first pass, 0.0, lands here too).
double KeepPlausibleF0(double refined_f0, double initial_f0) {
  if (std::fabs(refined_f0 - initial_f0) / initial_f0 > kMaximumRelativeChange) return initial_f0;
  return refined_f0;
}

// True when the window around the (finite) `current_position` has sample
// positions that fit in an int.
bool FrameTimeIsUsable(double current_position, int fs, int half_window_length) {
  return std::fabs(current_position) * fs + half_window_length + 2.0 < INT_MAX;
}

// A frame so far outside the signal that its sample positions do not fit in
// an int reads the edge sample at every window position; only the window's
// offset from the sample grid still depends on the frame time. The frame is
// moved by a whole number of samples to just beyond the same edge, where the
// positions fit, keeping that offset (0 once the time has no fraction of a
// sample left in a double).
double EquivalentFrameTime(double current_position, int x_length, int fs, int half_window_length) {
  const double position = current_position * fs;
  const double offset = std::isfinite(position) ? position - std::floor(position) : 0.0;
  double anchor;
  if (current_position > 0.0) {
    // The first window position lies at least two samples past the last
    // one. The cap keeps the positions within an int even for an input of
    // nearly INT_MAX samples (the window then covers its last samples).
    anchor = MyMinDouble(static_cast<double>(x_length) + half_window_length + 2.0,
                         static_cast<double>(INT_MAX) - half_window_length - 4.0);
  } else {
    // The last window position lies at least two samples before the first one.
    anchor = -(half_window_length + 2.0);
  }
  return (anchor + offset) / fs;
}

double GetRefinedF0(const double *x, int x_length, int fs, double current_position,
                    double initial_f0, FrameRecords *records) {
  // Written so that a NaN F0 also gives 0.0.
  if (!(initial_f0 > kFloorF0 && initial_f0 <= fs / 12.0)) return 0.0;

  if (!std::isfinite(current_position)) return 0.0;

  const int half_window_length = GetHalfWindowLength(fs, initial_f0);
  if (!FrameTimeIsUsable(current_position, fs, half_window_length))
    current_position = EquivalentFrameTime(current_position, x_length, fs, half_window_length);
  const int base_time_length = half_window_length * 2 + 1;
  const double window_length_in_time = base_time_length / static_cast<double>(fs);
  std::vector<double> base_time(base_time_length);
  for (int i = 0; i < base_time_length; ++i)
    base_time[i] = static_cast<double>(i - half_window_length) / fs;
  const int fft_size = GetFFTSizeForWindow(base_time_length);

  const double mean_f0 =
      GetMeanF0(x, x_length, fs, current_position, initial_f0, fft_size, window_length_in_time,
                base_time.data(), base_time_length, records);
  return KeepPlausibleF0(mean_f0, initial_f0);
}

}  // namespace

extern "C" {

void StoneMask(const double *x, int x_length, int fs, const double *temporal_positions,
               const double *f0, int f0_length, double *refined_f0) {
  if (fs <= 0 || x_length <= 0) {
    for (int i = 0; i < f0_length; ++i) refined_f0[i] = 0.0;
    return;
  }
  // Frames are independent: runs of them go to the threads, each with its
  // own records. The results reach refined_f0 (which may be f0) only when
  // every frame is done, so a failed call leaves it as it was.
  std::vector<double> refined(f0_length > 0 ? f0_length : 0);
  const int kRun = 64;
  const int64_t runs = (static_cast<int64_t>(f0_length) + kRun - 1) / kRun;
  const int slots = kalvo_internal::PlanSlots(runs);
  std::vector<FrameRecords> records(slots);
  kalvo_internal::ParallelFor(runs, slots, [&](int64_t run, int slot) {
    const int first = static_cast<int>(run) * kRun;
    const int last = MyMinInt(f0_length, first + kRun);
    for (int i = first; i < last; ++i)
      refined[i] = GetRefinedF0(x, x_length, fs, temporal_positions[i], f0[i], &records[slot]);
  });
  std::copy(refined.begin(), refined.end(), refined_f0);
}

}  // extern "C"
