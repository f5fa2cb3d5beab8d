// The voicing decision's analysis signal and running sums, block by block.
#include "internal/voicing_signal.h"

#include <algorithm>
#include <cmath>

#include "internal/thread_pool.h"
#include "internal/zero_phase_decimator.h"

namespace kalvo_internal {
namespace {

const double kPi = 3.141592653589793;
const double kBandEdge = 1000.0;     // Hz
const int64_t kBlockInputs = 16384;  // input samples a block spans by default
const int64_t kMaximumBlocks = 4096;
const int64_t kPeakChunk = 65536;

int DecimationFactor(int fs) { return std::min(12, fs / 8000); }

// The largest magnitude among the finite samples (0 without any): chunks on
// the threads, their maxima combined (a maximum does not depend on order).
double Peak(const double *x, int x_length) {
  const int64_t chunks = (x_length + kPeakChunk - 1) / kPeakChunk;
  const int slots = PlanSlots(chunks);
  std::vector<double> peaks(slots, 0.0);
  ParallelFor(chunks, slots, [&](int64_t c, int slot) {
    double peak = peaks[slot];
    const int64_t end = std::min<int64_t>(x_length, (c + 1) * kPeakChunk);
    for (int64_t i = c * kPeakChunk; i < end; ++i)
      if (std::isfinite(x[i])) peak = std::max(peak, std::fabs(x[i]));
    peaks[slot] = peak;
  });
  return *std::max_element(peaks.begin(), peaks.end());
}

// out[k] = x[first + k] normalised, 0 where not finite.
void CleanRead(const double *x, double gain, int64_t first, int64_t count, double *out) {
  for (int64_t k = 0; k < count; ++k) {
    const double v = x[first + k];
    out[k] = std::isfinite(v) ? v * gain : 0.0;
  }
}

}  // namespace

bool VoicingSignal::Analysable(int x_length, int fs) {
  if (fs <= 0 || x_length <= 0) return false;
  return DecimationFactor(fs) < 2 || x_length >= 10;
}

VoicingSignal::VoicingSignal(const double *x, int x_length, int fs, int64_t block_length) : x_(x) {
  const double peak = Peak(x, x_length);
  gain_ = peak > 0.0 ? 1.0 / peak : 1.0;
  const int factor = DecimationFactor(fs);
  factor_ = std::max(1, factor);
  rate_ = static_cast<double>(fs) / factor_;
  if (factor < 2) {
    length_ = x_length;
    if (block_length <= 0)
      block_length = std::max(kBlockInputs, (length_ + kMaximumBlocks - 1) / kMaximumBlocks);
    block_length_ = std::min(block_length, length_);
  } else {
    // decimate()'s outputs up to the one on the last input sample; the rest
    // lie in the filter's extension.
    length_ = (x_length - 1) / factor + 1;
    origin_ = (x_length - 1) % factor;
    const double gain = gain_;
    decimator_.reset(new ZeroPhaseDecimator(
        x_length, factor,
        [x, gain](int64_t first, int count, double *out) { CleanRead(x, gain, first, count, out); },
        block_length));
    // A block holds all the decimator writes, a few past the length at the end.
    block_length_ = decimator_->block_length();
  }
}

VoicingSignal::~VoicingSignal() = default;

int64_t VoicingSignal::Block(int64_t k, std::vector<double> *scratch, double *out) const {
  const int64_t first = k * block_length_;
  const int64_t count = std::min(block_length_, length_ - first);
  if (decimator_)
    decimator_->Block(k, scratch, out);  // may write a few samples past the count
  else
    CleanRead(x_, gain_, first, count, out);
  return count;
}

BandFilter::BandFilter(double rate, bool high_pass) {
  const double k = std::tan(kPi * std::min(kBandEdge, 0.45 * rate) / rate);
  const double norm = 1.0 / (1.0 + std::sqrt(2.0) * k + k * k);
  b0_ = high_pass ? norm : k * k * norm;
  b1_ = high_pass ? -2.0 * b0_ : 2.0 * b0_;
  a1_ = 2.0 * (k * k - 1.0) * norm;
  a2_ = (1.0 - std::sqrt(2.0) * k + k * k) * norm;
}

SignalWindow::SignalWindow(double rate) : low_(rate, false), high_(rate, true) {
  Grow(0);
  for (int a = kSums; a < kArrays; ++a) Array(a)[0] = 0.0;
}

void SignalWindow::Append(const double *y, int64_t count) {
  Grow(count);
  for (int part = 0; part < 3; ++part) Fill(part, y);
}

void SignalWindow::Grow(int64_t count) {
  const int64_t needed = size_ + count + 1;  // the sums hold one more
  if (start_ + needed > capacity_) {
    // Moved to the front, into twice the room when more than half is held.
    const int64_t capacity = 2 * needed > capacity_ ? 2 * needed : capacity_;
    for (int a = 0; a < kArrays; ++a) {
      std::unique_ptr<double[]> &array = storage_[a];
      std::unique_ptr<double[]> moved(capacity > capacity_ ? new double[capacity] : nullptr);
      double *to = moved ? moved.get() : array.get();
      const int64_t held = a == kSamples ? size_ : size_ + 1;
      if (array) std::copy(array.get() + start_, array.get() + start_ + held, to);
      if (moved) array.swap(moved);
    }
    capacity_ = capacity;
    start_ = 0;
  }
  filled_ = size_;
  size_ += count;
}

void SignalWindow::Fill(int part, const double *y) {
  const int64_t count = size_ - filled_;
  if (part == 0) {
    std::copy(y, y + count, Array(kSamples) + filled_);
    double *sums = Array(kSums) + filled_;
    for (int64_t i = 0; i < count; ++i) sums[i + 1] = sums[i] + y[i] * y[i];
    return;
  }
  // A local copy: the two filters share a cache line.
  BandFilter filter = part == 1 ? low_ : high_;
  double *sums = Array(part == 1 ? kLowSums : kHighSums) + filled_;
  for (int64_t i = 0; i < count; ++i) {
    const double v = filter.Next(y[i]);
    sums[i + 1] = sums[i] + v * v;
  }
  (part == 1 ? low_ : high_) = filter;
}

void SignalWindow::DropBefore(int64_t j) {
  const int64_t drop = std::min(end(), std::max(base_, j)) - base_;
  start_ += drop;
  size_ -= drop;
  base_ += drop;
  filled_ = size_;
}

SignalCursor::SignalCursor(const VoicingSignal &signal, const std::vector<double> &block_sums)
    : signal_(signal), block_sums_(block_sums), block_(signal.block_length()) {}

void SignalCursor::Load(int64_t k) {
  count_ = signal_.Block(k, &scratch_, block_.data());
  first_ = k * signal_.block_length();
  loaded_ = k;
}

void SignalCursor::Seek(int64_t j) {
  const int64_t k = j / signal_.block_length();
  if (k != loaded_) Load(k);
  sum_ = block_sums_[static_cast<size_t>(k)];
  for (int64_t i = first_; i < j; ++i) {
    const double v = block_[static_cast<size_t>(i - first_)];
    sum_ += v * v;
  }
  position_ = j;
}

void SignalCursor::Advance() {
  const double v = value();
  sum_ += v * v;
  ++position_;
  if (position_ == first_ + count_ && position_ < signal_.length()) Load(loaded_ + 1);
}

}  // namespace kalvo_internal
