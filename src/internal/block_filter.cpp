// Overlap-save filter banks and the block-wise decimated signal.
#include "internal/block_filter.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "internal/fft_plans.h"
#include "internal/thread_pool.h"

namespace kalvo_internal {

namespace {

// Decimated samples per block of DecimatedSignal's decimator, and blocks
// per round of its mean.
const int64_t kDecimationBlock = 8192;
// One round is 16 * 8192 = 131072 samples, so the mean's buffer stays at or below 1 MiB however
// long the signal is.
const int64_t kMeanBlocks = 16;

// out[k] = s[first + k] of the waveform with `lag` copies of its end samples
// on either side, for first .. first + count - 1 within s.
void LagPaddedRead(const double *x, int64_t x_length, int64_t lag, int64_t first, int count,
                   double *out) {
  // With lag 2 and three samples, indices 0 and 1 give x[0], 2 to 4 give x[0] to x[2], and 5 and 6
  // give x[2].
  int64_t i = first;
  const int64_t end = first + count;
  for (; i < end && i < lag; ++i) *out++ = x[0];
  const int64_t middle = std::min(end, lag + x_length);
  if (i < middle) out = std::copy(x + (i - lag), x + (middle - lag), out);
  // A stretch that starts beyond the waveform has middle below i; the maximum keeps i at first, so
  // exactly count values are written.
  for (i = std::max(i, middle); i < end; ++i) *out++ = x[x_length - 1];
}

// The smallest power of two >= n (n >= 1).
int PowerOfTwoAtLeast(int64_t n) {
  // p is an int, so n must not exceed 2^30; beyond that the doubling would overflow.
  int p = 1;
  while (p < n) p *= 2;
  return p;
}

// Interleaved spectrum (fft_size / 2 + 1 bins) of taps placed at 0 .. L - 1.
void TapSpectrum(const std::vector<double> &taps, int fft_size, double *buffer,
                 const fft_plan &forward, const fft_complex *spectrum, double *out) {
  // The buffer is uninitialised at first and later holds the previous filter's taps, so the tail
  // has to be cleared for every filter.
  std::fill(buffer, buffer + fft_size, 0.0);
  std::copy(taps.begin(), taps.end(), buffer);
  fft_execute(forward);
  std::memcpy(out, spectrum, sizeof(double) * 2 * (fft_size / 2 + 1));
}

// a[k] b[k], a first in each product.
inline void Multiply(const double *a, const double *b, double *out, int bins) {
  for (int k = 0; k < bins; ++k) {
    // Both parts are computed before either is stored, so out may be the same array as a or b.
    const double re = a[2 * k] * b[2 * k] - a[2 * k + 1] * b[2 * k + 1];
    const double im = a[2 * k] * b[2 * k + 1] + a[2 * k + 1] * b[2 * k];
    out[2 * k] = re;
    out[2 * k + 1] = im;
  }
}

}  // namespace

// buffer_ is both the forward input and the inverse output, so filtering a channel destroys the
// block's samples. The block spectrum therefore lives in the caller's array, where it serves every
// channel.
FilterScratch::FilterScratch(int fft_size)
    : buffer_(new double[fft_size]),
      spectrum_(new fft_complex[fft_size / 2 + 1]),
      product_(new fft_complex[fft_size / 2 + 1]) {
  forward_ = fft_plan_dft_r2c_1d(fft_size, buffer_.get(), spectrum_.get(), FFT_ESTIMATE);
  inverse_ = CompanionInversePlan(forward_, product_.get(), buffer_.get());
}

FilterScratch::~FilterScratch() {
  // The inverse plan was derived from forward_, so it is released first.
  ReleaseCompanionPlan(inverse_);
  fft_destroy_plan(forward_);
}

FilterBank::FilterBank(int64_t signal_length, const FirFilter *prefilter,
                       const std::vector<FirFilter> &channels)
    : signal_length_(signal_length) {
  const int pre_length = prefilter != nullptr ? static_cast<int>(prefilter->taps.size()) : 1;
  const int pre_shift = prefilter != nullptr ? prefilter->shift : 0;
  int look_back = 0;
  for (const FirFilter &f : channels) {
    const int length = static_cast<int>(f.taps.size()) + pre_length - 1;
    // The oldest sample a filter reads for output i is i + shift - (length - 1). With 101 taps and
    // shift 50 that is 50 samples back. Starting from 0 keeps the result non-negative for filters
    // that only look ahead.
    look_back = std::max(look_back, length - 1 - (f.shift + pre_shift));
  }
  int largest_offset = 0;
  for (const FirFilter &f : channels) {
    // Output n of a block lands at this offset plus n in the segment. Since look_back covers the
    // longest reach, the offset is at least the filter's length minus 1, which keeps outputs clear
    // of the circular wrap-around.
    channel_offsets_.push_back(look_back + f.shift + pre_shift);
    largest_offset = std::max(largest_offset, channel_offsets_.back());
  }
  look_back_ = look_back;
  // Long enough that the overlap costs little, no longer than one block
  // over the whole signal needs.
  const int efficient = PowerOfTwoAtLeast(std::max<int64_t>(1024, 8 * (largest_offset + 1)));
  const int whole = PowerOfTwoAtLeast(signal_length + largest_offset + 1);
  // For a largest offset of 300, efficient is 4096 (8 * 301 = 2408 rounded up); a signal of 500
  // samples needs only 1024.
  fft_size_ = std::max(std::min(efficient, whole), 4);
  // The channel with the largest offset then ends exactly at the segment's end. Both sizes above
  // exceed that offset, so a block has at least one sample.
  block_length_ = fft_size_ - largest_offset;
  // Rounded up, so the last block may run past signal_length.
  number_of_blocks_ = (signal_length + block_length_ - 1) / block_length_;

  // The filters' spectra on the threads (each transform on its own).
  const int bins = spectrum_size();
  const int64_t count = static_cast<int64_t>(channels.size()) + (prefilter != nullptr ? 1 : 0);
  const int slots = PlanSlots(count);
  std::vector<std::unique_ptr<FilterScratch>> scratch(static_cast<size_t>(slots));
  if (prefilter != nullptr) prefilter_spectrum_.resize(2 * static_cast<size_t>(bins));
  channel_spectra_.resize(2 * static_cast<size_t>(bins) * channels.size());
  ParallelFor(count, slots, [&](int64_t index, int slot) {
    if (!scratch[slot]) scratch[slot].reset(new FilterScratch(fft_size_));
    FilterScratch &s = *scratch[slot];
    const bool pre = prefilter != nullptr && index == 0;
    // Job 0 is the prefilter when there is one, and the channels follow it. For that job c wraps
    // round to a huge value, but the pre tests below keep it from being used.
    const size_t c = static_cast<size_t>(index - (prefilter != nullptr ? 1 : 0));
    TapSpectrum(pre ? prefilter->taps : channels[c].taps, fft_size_, s.buffer_.get(), s.forward_,
                s.spectrum_.get(),
                pre ? prefilter_spectrum_.data() : channel_spectra_.data() + 2 * bins * c);
  });
}

void FilterBank::BlockSpectrum(const SampleSource &source, int64_t j, FilterScratch *scratch,
                               fft_complex *spectrum) const {
  // The segment starts look_back_ samples early, at a negative index for block 0 when look_back_
  // is positive; the source supplies zeros there and past the end.
  source.Read(j * block_length_ - look_back_, fft_size_, scratch->buffer_.get());
  fft_execute(scratch->forward_);
  const int bins = spectrum_size();
  if (prefilter_spectrum_.empty()) {
    std::memcpy(spectrum, scratch->spectrum_.get(), sizeof(double) * 2 * bins);
  } else {
    Multiply(&scratch->spectrum_[0][0], prefilter_spectrum_.data(), &spectrum[0][0], bins);
  }
}

const double *FilterBank::Filter(int c, const fft_complex *spectrum, FilterScratch *scratch) const {
  const int bins = spectrum_size();
  // The inverse transform of the products, formed as it reads them.
  ExecuteInverseOfProduct(scratch->inverse_, &spectrum[0][0],
                          channel_spectra_.data() + 2 * static_cast<size_t>(bins) * c);
  // Samples before the offset are skipped because they may be mixed with wrapped-around ones.
  return scratch->buffer_.get() + channel_offsets_[c];
}

DecimatedSignal::DecimatedSignal(const double *x, int x_length, int ratio, int lag, int offset,
                                 int length)
    : x_(x), x_length_(x_length), offset_(offset), length_(length) {
  if (ratio > 1) {
    // Widened before the doubling so that the sum cannot overflow an int.
    const int64_t source_length = static_cast<int64_t>(x_length) + 2 * static_cast<int64_t>(lag);
    decimator_.reset(new ZeroPhaseDecimator(
        source_length, ratio,
        [x, x_length, lag](int64_t first, int count, double *out) {
          LagPaddedRead(x, x_length, lag, first, count, out);
        },
        kDecimationBlock));
    // Zero when the offset lies at or past the decimator's end; every output is then a missing
    // sample.
    available_ = std::max<int64_t>(0, decimator_->length() - offset_);
  }
  // The mean, summed in sample order (the zeros past decimate()'s outputs
  // leave the sum as it is).
  double sum = 0.0;
  if (!decimator_) {
    for (int i = 0; i < length_ && i < x_length_; ++i) sum += x_[i];
  } else {
    const int64_t written = std::min<int64_t>(length_, available_);
    std::vector<double> values(
        static_cast<size_t>(std::min(written, kMeanBlocks * kDecimationBlock)));
    for (int64_t first = 0; first < written; first += kMeanBlocks * kDecimationBlock) {
      const int64_t count = std::min(kMeanBlocks * kDecimationBlock, written - first);
      decimator_->Read(offset_ + first, count, values.data());
      for (int64_t i = 0; i < count; ++i) sum += values[i];
    }
  }
  // Divides by the full length, not the number of samples summed: with 10 wanted and 8 present,
  // the 8 are summed and divided by 10.
  mean_ = sum / length_;
}

void DecimatedSignal::Read(int64_t first, int count, double *out) const {
  int k = 0;
  // The three stretches share k. With first -2, count 6 and length 3, out[0] and out[1] are zero,
  // out[2] to out[4] are samples 0 to 2, and out[5] is zero.
  for (; k < count && first + k < 0; ++k) out[k] = 0.0;
  const int64_t end = std::min<int64_t>(first + count, length_);
  if (!decimator_) {
    for (; first + k < end; ++k) {
      const int64_t i = first + k;
      // Positions inside length_ but past the waveform become -mean_, unlike those outside the
      // signal, which stay 0.0. This keeps Read consistent with the mean taken over length_.
      out[k] = (i < x_length_ ? x_[i] : 0.0) - mean_;
    }
  } else {
    const int64_t written = std::min(end, available_);
    // A stretch lying wholly past the available outputs would otherwise ask the decimator for a
    // zero or negative count.
    if (first + k < written) {
      decimator_->Read(offset_ + first + k, written - (first + k), out + k);
      for (; first + k < written; ++k) out[k] -= mean_;
    }
    // Where decimate() writes nothing the sample is 0.0 before the mean goes.
    for (; first + k < end; ++k) out[k] = 0.0 - mean_;
  }
  for (; k < count; ++k) out[k] = 0.0;
}

}  // namespace kalvo_internal
