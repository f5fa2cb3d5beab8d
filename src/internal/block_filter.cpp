// Overlap-save filter banks and the block-wise decimated signal.
#include "internal/block_filter.h"

#include <algorithm>
#include <cstring>

#include "internal/fft_plans.h"
#include "internal/thread_pool.h"

namespace kalvo_internal {

namespace {

// Output samples (decimated) per grid block of DecimatedSignal, and the
// input samples each filter pass runs beyond a block: the slowest pole of
// the decimation filters has a radius below 0.89, so after 1024 steps a
// start-up error is below 1e-51 of the signal, far under the rounding of
// the passes.
const int kDecimationBlock = 8192;
const int kPassMargin = 1024;

// The smallest power of two >= n (n >= 1).
int PowerOfTwoAtLeast(int64_t n) {
  int p = 1;
  while (p < n) p *= 2;
  return p;
}

// Interleaved spectrum (fft_size / 2 + 1 bins) of taps placed at 0 .. L - 1.
void TapSpectrum(const std::vector<double> &taps, int fft_size, double *buffer,
                 const fft_plan &forward, const fft_complex *spectrum, double *out) {
  std::fill(buffer, buffer + fft_size, 0.0);
  std::copy(taps.begin(), taps.end(), buffer);
  fft_execute(forward);
  std::memcpy(out, spectrum, sizeof(double) * 2 * (fft_size / 2 + 1));
}

// a[k] b[k], a first in each product.
inline void Multiply(const double *a, const double *b, double *out, int bins) {
  for (int k = 0; k < bins; ++k) {
    const double re = a[2 * k] * b[2 * k] - a[2 * k + 1] * b[2 * k + 1];
    const double im = a[2 * k] * b[2 * k + 1] + a[2 * k + 1] * b[2 * k];
    out[2 * k] = re;
    out[2 * k + 1] = im;
  }
}

}  // namespace

FilterScratch::FilterScratch(int fft_size)
    : buffer_(new double[fft_size]),
      spectrum_(new fft_complex[fft_size / 2 + 1]),
      product_(new fft_complex[fft_size / 2 + 1]) {
  forward_ = fft_plan_dft_r2c_1d(fft_size, buffer_.get(), spectrum_.get(), FFT_ESTIMATE);
  inverse_ = CompanionInversePlan(forward_, product_.get(), buffer_.get());
}

FilterScratch::~FilterScratch() {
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
    look_back = std::max(look_back, length - 1 - (f.shift + pre_shift));
  }
  int largest_offset = 0;
  for (const FirFilter &f : channels) {
    channel_offsets_.push_back(look_back + f.shift + pre_shift);
    largest_offset = std::max(largest_offset, channel_offsets_.back());
  }
  look_back_ = look_back;
  // Long enough that the overlap costs little, no longer than one block
  // over the whole signal needs.
  const int efficient = PowerOfTwoAtLeast(std::max<int64_t>(1024, 8 * (largest_offset + 1)));
  const int whole = PowerOfTwoAtLeast(signal_length + largest_offset + 1);
  fft_size_ = std::max(std::min(efficient, whole), 4);
  block_length_ = fft_size_ - largest_offset;
  number_of_blocks_ = (signal_length + block_length_ - 1) / block_length_;

  FilterScratch scratch(fft_size_);
  const int bins = spectrum_size();
  if (prefilter != nullptr) {
    prefilter_spectrum_.resize(2 * static_cast<size_t>(bins));
    TapSpectrum(prefilter->taps, fft_size_, scratch.buffer_.get(), scratch.forward_,
                scratch.spectrum_.get(), prefilter_spectrum_.data());
  }
  channel_spectra_.resize(2 * static_cast<size_t>(bins) * channels.size());
  for (size_t c = 0; c < channels.size(); ++c)
    TapSpectrum(channels[c].taps, fft_size_, scratch.buffer_.get(), scratch.forward_,
                scratch.spectrum_.get(), channel_spectra_.data() + 2 * bins * c);
}

void FilterBank::BlockSpectrum(const SampleSource &source, int64_t j, FilterScratch *scratch,
                               fft_complex *spectrum) const {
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
  Multiply(&spectrum[0][0], channel_spectra_.data() + 2 * static_cast<size_t>(bins) * c,
           &scratch->product_[0][0], bins);
  fft_execute(scratch->inverse_);
  return scratch->buffer_.get() + channel_offsets_[c];
}

DecimatedSignal::DecimatedSignal(const double *x, int x_length, int ratio, int lag, int offset,
                                 int length)
    : x_(x), x_length_(x_length), ratio_(ratio), lag_(lag), offset_(offset), length_(length) {
  if (ratio_ > 1) {
    const int64_t source_length = static_cast<int64_t>(x_length) + 2 * static_cast<int64_t>(lag);
    padded_length_ = source_length + 18;
    const int64_t q = (source_length - 1) / ratio_;
    const int64_t b = source_length - q * ratio_;
    first_index_ = b + 8;
    written_ = (source_length + 9 - b + ratio_ - 1) / ratio_;
  }
  // The mean, summed in sample order over blocks computed a batch at a time.
  double sum = 0.0;
  if (ratio_ == 1) {
    for (int i = 0; i < length_ && i < x_length_; ++i) sum += x_[i];
  } else {
    const int64_t blocks = (length_ + kDecimationBlock - 1) / kDecimationBlock;
    const int64_t batch = 16;
    std::vector<double> values(static_cast<size_t>(batch) * kDecimationBlock);
    for (int64_t first = 0; first < blocks; first += batch) {
      const int64_t count = std::min(batch, blocks - first);
      ParallelFor(count, PlanSlots(count), [&](int64_t k, int) {
        RawBlock(first + k, values.data() + k * kDecimationBlock);
      });
      for (int64_t k = 0; k < count; ++k) {
        const int64_t begin = (first + k) * kDecimationBlock;
        const int64_t n = std::min<int64_t>(kDecimationBlock, length_ - begin);
        for (int64_t i = 0; i < n; ++i) sum += values[k * kDecimationBlock + i];
      }
    }
  }
  mean_ = sum / length_;
}

double DecimatedSignal::Source(int64_t j) const {
  if (j < lag_) return x_[0];
  if (j < lag_ + static_cast<int64_t>(x_length_)) return x_[j - lag_];
  return x_[x_length_ - 1];
}

double DecimatedSignal::PaddedSample(int64_t i) const {
  const int64_t source_length = padded_length_ - 18;
  if (i < 9) return 2.0 * Source(0) - Source(9 - i);
  if (i < source_length + 9) return Source(i - 9);
  return 2.0 * Source(source_length - 1) - Source(source_length - 2 - (i - source_length - 9));
}

void DecimatedSignal::RawBlock(int64_t k, double *out) const {
  const int64_t begin = k * kDecimationBlock;
  const int count = static_cast<int>(std::min<int64_t>(kDecimationBlock, length_ - begin));
  // Decimated samples beyond those decimate() writes stay 0.0.
  int valid =
      static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(count, written_ - offset_ - begin)));
  for (int i = valid; i < count; ++i) out[i] = 0.0;
  if (valid <= 0) return;

  const int64_t first = first_index_ + (offset_ + begin) * ratio_;
  const int64_t last = first + static_cast<int64_t>(valid - 1) * ratio_;
  const int64_t start = std::max<int64_t>(0, first - kPassMargin);
  const int64_t end = std::min<int64_t>(padded_length_ - 1, last + kPassMargin);
  std::vector<double> z(static_cast<size_t>(end - start + 1));

  double a0, a1, a2, b0, b1;
  DecimationFilterCoefficients(ratio_, &a0, &a1, &a2, &b0, &b1);
  // Forward pass, then the backward pass on its output: the recursion of
  // decimate(), term for term.
  double w0 = 0.0, w1 = 0.0, w2 = 0.0;
  for (int64_t i = start; i <= end; ++i) {
    const double t = ((PaddedSample(i) + a0 * w0) + a1 * w1) + a2 * w2;
    z[i - start] = ((b0 * t + b1 * w0) + b1 * w1) + b0 * w2;
    w2 = w1;
    w1 = w0;
    w0 = t;
  }
  w0 = w1 = w2 = 0.0;
  int next = valid - 1;
  for (int64_t i = end; i >= first && next >= 0; --i) {
    const double t = ((z[i - start] + a0 * w0) + a1 * w1) + a2 * w2;
    const double y = ((b0 * t + b1 * w0) + b1 * w1) + b0 * w2;
    w2 = w1;
    w1 = w0;
    w0 = t;
    if (i == first + static_cast<int64_t>(next) * ratio_) out[next--] = y;
  }
}

void DecimatedSignal::Read(int64_t first, int count, double *out) const {
  int k = 0;
  for (; k < count && first + k < 0; ++k) out[k] = 0.0;
  if (ratio_ == 1) {
    for (; k < count && first + k < length_; ++k) {
      const int64_t i = first + k;
      out[k] = (i < x_length_ ? x_[i] : 0.0) - mean_;
    }
  } else if (k < count && first + k < length_) {
    // The grid blocks the stretch covers, computed side by side.
    const int64_t end = std::min<int64_t>(first + count, length_);
    const int64_t b0 = (first + k) / kDecimationBlock, b1 = (end - 1) / kDecimationBlock;
    const int64_t blocks = b1 - b0 + 1;
    std::vector<double> values(static_cast<size_t>(blocks) * kDecimationBlock);
    ParallelFor(blocks, PlanSlots(blocks),
                [&](int64_t b, int) { RawBlock(b0 + b, values.data() + b * kDecimationBlock); });
    for (int64_t i = first + k; i < end; ++i) out[k++] = values[i - b0 * kDecimationBlock] - mean_;
  }
  for (; k < count; ++k) out[k] = 0.0;
}

}  // namespace kalvo_internal
