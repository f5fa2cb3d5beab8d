// Block filtering for the F0 estimators: FIR filters applied by overlap-save
// on a fixed grid of short transforms, and the decimated signal computed
// block by block. Internal to the library.
//
// Every output sample comes from one grid block, whichever caller asks for
// it and in whatever order, so the values never depend on how the work is
// split between threads. A call's memory is that of a few blocks, whatever
// the signal's length.
#ifndef KALVO_SRC_INTERNAL_BLOCK_FILTER_H_
#define KALVO_SRC_INTERNAL_BLOCK_FILTER_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "fft.h"
#include "internal/zero_phase_decimator.h"

namespace kalvo_internal {

// A signal of `length` samples, zero outside 0 .. length - 1, that fills
// any stretch of itself on request.
class SampleSource {
 public:
  virtual ~SampleSource() = default;
  // out[k] = s[first + k] for k = 0 .. count - 1 (0.0 outside the signal).
  // Safe to call from several threads at once.
  virtual void Read(int64_t first, int count, double *out) const = 0;
  virtual int64_t length() const = 0;
};

// A signal held in an array (which must outlive it), zero outside it.
class ArraySource : public SampleSource {
 public:
  explicit ArraySource(const std::vector<double> &x) : x_(x) {}
  void Read(int64_t first, int count, double *out) const override {
    for (int k = 0; k < count; ++k) {
      const int64_t i = first + k;
      out[k] = i >= 0 && i < static_cast<int64_t>(x_.size()) ? x_[i] : 0.0;
    }
  }
  int64_t length() const override { return static_cast<int64_t>(x_.size()); }

 private:
  const std::vector<double> &x_;
};

// One FIR filter: out[i] = sum over k of taps[k] s[i + shift - k].
struct FirFilter {
  std::vector<double> taps;
  int shift;
};

// Per-thread transforms and buffers of a FilterBank.
class FilterScratch {
 public:
  explicit FilterScratch(int fft_size);
  ~FilterScratch();
  FilterScratch(const FilterScratch &) = delete;
  FilterScratch &operator=(const FilterScratch &) = delete;

 private:
  friend class FilterBank;
  std::unique_ptr<double[]> buffer_;
  std::unique_ptr<fft_complex[]> spectrum_;
  std::unique_ptr<fft_complex[]> product_;
  fft_plan forward_;
  fft_plan inverse_;
};

// A bank of FIR filters that share the transforms of the signal's blocks:
// optionally a prefilter applied first (its spectrum multiplied into every
// block spectrum), then one filter per channel. Output block j holds the
// samples j * block_length() .. (j + 1) * block_length() - 1 of every
// channel's output (out_c[i] for the composition prefilter then channel c).
class FilterBank {
 public:
  // prefilter may be null. signal_length is the number of output samples
  // wanted (those of the signal).
  FilterBank(int64_t signal_length, const FirFilter *prefilter,
             const std::vector<FirFilter> &channels);

  int fft_size() const { return fft_size_; }
  int block_length() const { return block_length_; }
  int64_t number_of_blocks() const { return number_of_blocks_; }
  int64_t signal_length() const { return signal_length_; }
  int number_of_channels() const { return static_cast<int>(channel_offsets_.size()); }
  // Complex values of one block spectrum (bins 0 .. fft_size / 2).
  int spectrum_size() const { return fft_size_ / 2 + 1; }

  // Spectrum of signal block j (times the prefilter's) into `spectrum`.
  void BlockSpectrum(const SampleSource &source, int64_t j, FilterScratch *scratch,
                     fft_complex *spectrum) const;
  // Channel c's output on the block of `spectrum`: block_length() samples,
  // in the scratch's buffer (valid until the scratch's next use).
  const double *Filter(int c, const fft_complex *spectrum, FilterScratch *scratch) const;

 private:
  int fft_size_ = 0;
  int block_length_ = 0;
  int64_t number_of_blocks_ = 0;
  int64_t signal_length_ = 0;
  int look_back_ = 0;                       // samples before a block's first output in its segment
  std::vector<double> prefilter_spectrum_;  // interleaved, empty without prefilter
  std::vector<double> channel_spectra_;     // channels x spectrum_size() interleaved
  std::vector<int> channel_offsets_;        // where each channel's outputs start
};

// The decimated signal, mean removed, as the F0 estimators use it: for a
// ratio above 1 the waveform (padded with `lag` copies of its first and
// last samples when lag > 0) goes through the zero-phase decimation filter
// of decimate(); output i is the decimated sample offset + i, for
// i = 0 .. length - 1 (0.0 where decimate() writes nothing); for ratio 1 it
// is the waveform, 0.0 from x_length on. The mean of the `length` samples is
// subtracted from each of them.
//
// The decimated samples come from a ZeroPhaseDecimator over the padded
// waveform: the doubles of decimate() over the whole of it, whichever
// block asks. A waveform shorter than decimate()'s edge extension extends
// it with its end samples.
class DecimatedSignal : public SampleSource {
 public:
  DecimatedSignal(const double *x, int x_length, int ratio, int lag, int offset, int length);
  void Read(int64_t first, int count, double *out) const override;
  int64_t length() const override { return length_; }
  double mean() const { return mean_; }

 private:
  const double *x_;
  int x_length_;
  int offset_;
  int length_;
  int64_t available_ = 0;                                // outputs before decimate() stops writing
  std::unique_ptr<const ZeroPhaseDecimator> decimator_;  // null for ratio 1
  double mean_ = 0.0;
};

}  // namespace kalvo_internal

#endif  // KALVO_SRC_INTERNAL_BLOCK_FILTER_H_
