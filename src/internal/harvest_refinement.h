// Harvest's refinement of F0 candidates: the instantaneous frequencies of a
// candidate's first harmonics, read off the spectra of the frame under a
// Blackman window three candidate periods long and under the window's time
// derivative, give the refined F0 and a score. Internal to the library.
//
// The spectra depend on the frame and the window length only, so the
// candidates of a frame with one window length share them, formed at the
// bins the candidates need (bit for bit those of the whole transforms); the
// window values come from a cache that answers with the formula's own bits.
// Each candidate's result depends on its value and frame alone: the order of
// the work, and the thread that does it, change nothing.
#ifndef KALVO_SRC_INTERNAL_HARVEST_REFINEMENT_H_
#define KALVO_SRC_INTERNAL_HARVEST_REFINEMENT_H_

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "common.h"
#include "internal/block_filter.h"
#include "internal/refinement_kernels.h"

namespace kalvo_internal {
namespace harvest_refinement {

const double kPi = 3.141592653589793;
const double kLog2 = 0.6931471805599453;

// The signal the refinement reads: samples first .. first + count - 1 of a
// signal of `length` samples in `data`, the others from `source`.
struct SignalView {
  const double *data;
  int first;
  int count;
  int length;
  const SampleSource *source;

  // The whole signal in one array.
  static SignalView Of(const double *x, int x_length) {
    return SignalView{x, 0, x_length, x_length, nullptr};
  }
  bool Holds(int from, int n) const { return from >= first && from + n <= first + count; }
  double Sample(int i) const {
    if (Holds(i, 1)) return data[i - first];
    double value;
    source->Read(i, 1, &value);
    return value;
  }
};

// The Blackman window of length L (seconds) at relative time tau.
inline double BlackmanWindowValue(double tau, double window_length_in_time) {
  return 0.42 + 0.5 * std::cos(2.0 * kPi * tau / window_length_in_time) +
         0.08 * std::cos(4.0 * kPi * tau / window_length_in_time);
}

// The last window values computed at each position of a window of one
// length. The relative time of position i on a frame at t is
// fl(n / fs) - fl(t) for the sample n = first + i; while n / fs and t stay
// within one binade, that difference takes one of two neighbouring values
// for a given i, whatever the frame. Two entries per position, each keyed by
// its relative time, therefore answer almost every lookup with a comparison;
// a miss evaluates the formula and replaces the older entry. An entry is
// used only when its time equals the one asked for, so the values are those
// of the formula bit for bit (equal times of opposite zero sign have the
// same cosines).
class WindowCache {
 public:
  // Forgets every entry; positions 0 .. window_length - 1 of the window of
  // length window_length_in_time (seconds) will be asked for.
  void Use(int window_length, double window_length_in_time) {
    window_length_in_time_ = window_length_in_time;
    if (static_cast<int>(times_[0].size()) < window_length) {
      for (int way = 0; way < 2; ++way) {
        times_[way] = std::vector<double>(window_length);
        values_[way] = std::vector<double>(window_length);
      }
      next_ = std::vector<unsigned char>(window_length);
      misses_ = std::vector<int>(window_length);
    }
    const double never = std::numeric_limits<double>::quiet_NaN();  // equal to nothing
    for (int way = 0; way < 2; ++way)
      for (int i = 0; i < window_length; ++i) times_[way][i] = never;
    for (int i = 0; i < window_length; ++i) next_[i] = 0;
  }

  // main_window[i] = the window value at sample_times[i] - current_position.
  void Fill(const double *sample_times, double current_position, int window_length,
            double *main_window) {
    // A pass over the entries, then the formula at the positions missed.
    const int number_of_misses = CachedWindowValues(
        sample_times, current_position, window_length, times_[0].data(), times_[1].data(),
        values_[0].data(), values_[1].data(), main_window, misses_.data());
    // Each position is listed once, and no entry changed since the pass.
    for (int k = 0; k < number_of_misses; ++k) {
      const int i = misses_[k];
      main_window[i] = Replace(i, sample_times[i] - current_position);
    }
  }

 private:
  // The value at position i and relative time tau, which neither entry
  // holds: evaluated, and replacing the older entry.
  double Replace(int i, double tau) {
    const double value = BlackmanWindowValue(tau, window_length_in_time_);
    const int way = next_[i];
    times_[way][i] = tau;
    values_[way][i] = value;
    next_[i] = static_cast<unsigned char>(1 - way);
    return value;
  }

  std::vector<double> times_[2];
  std::vector<double> values_[2];
  std::vector<unsigned char> next_;  // the way a miss replaces
  std::vector<int> misses_;
  double window_length_in_time_ = 0.0;
};

// Scratch shared by every candidate of one call: per FFT length one record
// for the main window and one for the derivative window, window arrays that
// grow to the longest window, the sample times of the signal, the window
// values and the list of bins.
//
// The two spectra of a frame depend on the frame time and the half window
// length only, not on the candidate, and a candidate reads them at its
// harmonic bins only. RefineF0Candidates takes the candidates in order of
// half length and frame, forms the spectra of each (half length, frame) once
// at the bins its candidates need, and looks up the window values of one
// length in a row. Aligned to a cache line: each thread has its own.
class alignas(64) RefinementWork {
 public:
  explicit RefinementWork(double fs) : fs_(fs) {
    for (int i = 0; i < kMaximumExponent; ++i) {
      ready_[i] = false;
      extent_[i] = 0;
    }
  }
  ~RefinementWork() {
    for (int i = 0; i < kMaximumExponent; ++i) {
      if (!ready_[i]) continue;
      DestroyForwardRealFFT(&main_records_[i]);
      DestroyForwardRealFFT(&diff_records_[i]);
    }
  }
  RefinementWork(const RefinementWork &) = delete;
  RefinementWork &operator=(const RefinementWork &) = delete;

  // Sets up the quantities of half window length hw (unless it is the
  // current one): the window length in samples and in time, the first
  // relative time and the FFT size.
  void UseHalfWindowLength(int half_window_length) {
    if (half_window_length == half_window_length_) return;
    half_window_length_ = half_window_length;
    window_length_in_time_ = (2.0 * half_window_length + 1.0) / fs_;
    base_time_length_ = half_window_length * 2 + 1;
    first_base_time_ = -half_window_length / fs_;
    fft_size_ = static_cast<int>(
        std::pow(2.0, 2.0 + static_cast<int>(std::log(half_window_length * 2.0 + 1.0) / kLog2)));
    exponent_ = 0;
    while ((1 << exponent_) < fft_size_) ++exponent_;
    Reserve(base_time_length_);
    // One cache per window length, kept for the work's lifetime: the
    // relative times of a length recur from frame to frame.
    if (static_cast<int>(caches_.size()) <= half_window_length)
      caches_.resize(static_cast<size_t>(half_window_length) + 1);
    if (!caches_[half_window_length]) {
      caches_[half_window_length].reset(new WindowCache);
      caches_[half_window_length]->Use(base_time_length_, window_length_in_time_);
    }
    window_cache_ = caches_[half_window_length].get();
  }

  // The window cache of the current half window length.
  WindowCache &window_cache() { return *window_cache_; }

  int fft_size() const { return fft_size_; }
  int base_time_length() const { return base_time_length_; }
  double window_length_in_time() const { return window_length_in_time_; }
  double first_base_time() const { return first_base_time_; }

  // The records of the current FFT size, their waveforms zero from
  // `window_length` on.
  void Records(int window_length, ForwardRealFFT **main, ForwardRealFFT **diff) {
    const int exponent = exponent_;
    if (!ready_[exponent]) {
      InitializeForwardRealFFT(fft_size_, &main_records_[exponent]);
      InitializeForwardRealFFT(fft_size_, &diff_records_[exponent]);
      for (int i = 0; i < fft_size_; ++i) {
        main_records_[exponent].waveform[i] = 0.0;
        diff_records_[exponent].waveform[i] = 0.0;
      }
      ready_[exponent] = true;
    }
    *main = &main_records_[exponent];
    *diff = &diff_records_[exponent];
    for (int i = window_length; i < extent_[exponent]; ++i) {
      (*main)->waveform[i] = 0.0;
      (*diff)->waveform[i] = 0.0;
    }
    extent_[exponent] = window_length;
  }

  // Times n / fs of the samples first .. first + count - 1 (count entries of
  // `times` or of the precomputed table).
  const double *SampleTimes(int first, int count) {
    const int offset = first - times_first_;
    if (offset >= 0 && offset + count <= static_cast<int>(sample_times_.size()))
      return sample_times_.data() + offset;
    for (int i = 0; i < count; ++i) times[i] = static_cast<double>(first + i) / fs_;
    return times.data();
  }

  // Tabulates the times n / fs of the samples first - margin .. first +
  // count + margin, for the frames about to be refined.
  void CoverSamples(int first, int count) {
    times_first_ = first - kTimeMargin;
    const size_t size = static_cast<size_t>(count) + 2 * kTimeMargin + 1;
    if (sample_times_.size() != size) sample_times_ = std::vector<double>(size);
    for (size_t i = 0; i < size; ++i)
      sample_times_[i] = static_cast<double>(times_first_ + static_cast<int>(i)) / fs_;
  }

  std::vector<double> main_window;
  std::vector<double> segment;
  std::vector<double> times;
  std::vector<int> bins;           // bins of the spectra in use, grown as needed
  std::vector<int> harmonic_bins;  // the harmonics' bins of each candidate of a frame

  // The bins of a frame's list are marked with the list's number, so that
  // a bin shared by several candidates is found listed in one lookup.
  void StartBinList() {
    if (++list_number_ == 0) {  // wrapped: forget every mark
      for (unsigned &mark : bin_marks_) mark = 0;
      list_number_ = 1;
    }
  }
  // Marks bin (non-negative) as listed; true when it was not yet.
  bool ListBin(int bin) {
    if (bin >= static_cast<int>(bin_marks_.size())) {
      std::vector<unsigned> grown(2 * static_cast<size_t>(bin) + 2, 0);
      std::copy(bin_marks_.begin(), bin_marks_.end(), grown.begin());
      bin_marks_ = std::move(grown);
    }
    if (bin_marks_[bin] == list_number_) return false;
    bin_marks_[bin] = list_number_;
    return true;
  }

 private:
  // Window scratch of at least window_length entries. Grown by replacement
  // rather than resize(), whose out-of-line helpers would otherwise be
  // exported from the shared library.
  void Reserve(int window_length) {
    if (static_cast<int>(main_window.size()) < window_length) {
      main_window = std::vector<double>(window_length);
      segment = std::vector<double>(window_length);
      times = std::vector<double>(window_length);
    }
  }

  static const int kMaximumExponent = 31;
  static const int kTimeMargin = 1024;
  double fs_;
  std::vector<std::unique_ptr<WindowCache>> caches_;  // by half window length
  WindowCache *window_cache_ = nullptr;
  int times_first_ = 0;
  std::vector<double> sample_times_;
  std::vector<unsigned> bin_marks_;
  unsigned list_number_ = 0;
  ForwardRealFFT main_records_[kMaximumExponent] = {};
  ForwardRealFFT diff_records_[kMaximumExponent] = {};
  bool ready_[kMaximumExponent];
  int extent_[kMaximumExponent];
  int half_window_length_ = -1;
  double window_length_in_time_ = 0.0;
  int base_time_length_ = 0;
  double first_base_time_ = 0.0;
  int fft_size_ = 0;
  int exponent_ = 0;  // fft_size_ = 2^exponent_
};

// Refines one candidate (frame time current_position s, candidate
// current_f0 Hz, signal at fs Hz); both outputs are 0.0 when the candidate
// is 0.0 or below, or when the refined value leaves f0_floor .. f0_ceil or
// scores below 2.5.
void GetRefinedF0(const SignalView &x, double fs, double current_position, double current_f0,
                  double f0_floor, double f0_ceil, double *refined_f0, double *refined_score,
                  RefinementWork *work);

// Refines columns 0 .. number_of_candidates - 1 of the f0_length rows of
// refined_f0_candidates in place (frame i at temporal_positions[i]) and
// writes their scores; entries of 0.0 or below become 0.0 with score 0.0.
// `work` (for the same fs; null for scratch of the call's own) keeps its
// transform records and window values from call to call.
void RefineF0Candidates(const SignalView &x, double fs, const double *temporal_positions,
                        int f0_length, int number_of_candidates, double f0_floor, double f0_ceil,
                        double **refined_f0_candidates, double **f0_scores,
                        RefinementWork *work = nullptr);

// A refined candidate survives inside the search range (limits included)
// with a score of at least 2.5; a NaN in either value does not.
bool KeepRefinedCandidate(double refined_f0, double refined_score, double f0_floor, double f0_ceil);

}  // namespace harvest_refinement
}  // namespace kalvo_internal

#endif  // KALVO_SRC_INTERNAL_HARVEST_REFINEMENT_H_
