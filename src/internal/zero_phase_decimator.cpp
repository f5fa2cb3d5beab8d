// Block-wise zero-phase decimation with the bits of the whole-signal passes.
#include "internal/zero_phase_decimator.h"

#include <algorithm>
#include <utility>

#include "internal/thread_pool.h"

namespace kalvo_internal {
namespace {

// Filters an input forward and then backward and keeps every ratio-th sample, without holding the
// whole signal. The constructor sweeps the padded input twice, storing the recursion state at
// stretch boundaries: forward_ on the way up, backward_ on the way down. Block() then restarts
// both recursions from those states over one stretch, and Read() assembles a range from several
// blocks. The const methods share only what the constructor stored, so their working memory comes
// from the caller or from a slot.
const int kPad = 9;                   // reflected samples at either end
const int64_t kBlockInputs = 16384;   // input samples a block spans by default
const int64_t kMaximumBlocks = 4096;  // by default
const int kBatchStretches = 4;        // stretches a round of the backward pass takes at least
const int kReadChunk = 4096;          // input samples per call of the reader

}  // namespace

ZeroPhaseDecimator::ZeroPhaseDecimator(int64_t x_length, int ratio, Reader read,
                                       int64_t block_length)
    : read_(std::move(read)),
      x_length_(x_length),
      ratio_(std::max(1, ratio)),
      padded_length_(x_length + 2 * kPad) {
  const int64_t q = (x_length_ - 1) / ratio_;
  // The output grid is anchored on the last input sample, padded index x_length + 8. With x_length
  // 100 and ratio 12, q is 8, so outputs start at padded index 12 (x[3]) and the ninth lands on
  // 108 (x[99]).
  first_output_ = x_length_ - q * ratio_ + 8;
  length_ = q + 1 + 8 / ratio_;
  DecimationFilterCoefficients(ratio_, &a0_, &a1_, &a2_, &b0_, &b1_);
  ReadEnds();
  if (block_length <= 0) {
    // Rounded up: at ratio 12 a block has 1366 outputs, until the second term, which caps the
    // number of blocks, becomes larger.
    block_length = std::max((kBlockInputs + ratio_ - 1) / ratio_,
                            (length_ + kMaximumBlocks - 1) / kMaximumBlocks);
  }
  block_length_ = std::min(block_length, length_);
  const int64_t blocks = (length_ + block_length_ - 1) / block_length_;

  // The forward recursion's state where each stretch begins.
  forward_.resize(blocks);
  {
    State s;
    std::vector<double> chunk(kReadChunk);
    for (int64_t k = 0; k < blocks; ++k) {
      forward_[k] = s;
      // StretchBegin() takes the block count from forward_.size(), so forward_ must be resized
      // before this loop.
      const int64_t end = StretchBegin(k + 1);
      for (int64_t i = StretchBegin(k); i < end; i += kReadChunk) {
        const int count = static_cast<int>(std::min<int64_t>(kReadChunk, end - i));
        PaddedRead(i, count, chunk.data());
        for (int j = 0; j < count; ++j) {
          // The grouping must match ForwardStretch(): floating-point addition is not associative,
          // and another order would change the low bits of the states.
          const double t = ((chunk[j] + a0_ * s.w0) + a1_ * s.w1) + a2_ * s.w2;
          s.w2 = s.w1;
          s.w1 = s.w0;
          s.w0 = t;
        }
      }
    }
  }

  // The backward recursion's state where each stretch ends, last stretch
  // first, in batches: while one thread runs the recursion over a batch, the
  // others compute the forward outputs of the next.
  backward_.resize(blocks + 1);
  const int slots = PlanSlots(blocks);
  const int batch = std::max(kBatchStretches, slots - 1);
  std::vector<std::vector<double>> stretches[2] = {std::vector<std::vector<double>>(batch),
                                                   std::vector<std::vector<double>>(batch)};
  const int64_t batches = (blocks + batch - 1) / batch;
  State s;
  // Batch j holds stretches blocks - 1 - j * batch downwards.
  auto batch_size = [&](int64_t j) {
    return static_cast<int>(std::min<int64_t>(batch, blocks - j * batch));
  };
  // One round more than there are batches, since each batch is consumed the round after it is
  // filled. With 10 blocks and batches of 4, rounds 0 to 2 fill stretches 9..6, 5..2 and 1..0, and
  // round 3 only consumes 1..0.
  for (int64_t j = 0; j <= batches; ++j) {
    const int fill = j < batches ? batch_size(j) : 0;
    // The two buffers swap roles by parity, so the fill tasks never write what task 0 is reading.
    std::vector<std::vector<double>> &next = stretches[j % 2];
    const std::vector<std::vector<double>> &ready = stretches[(j + 1) % 2];
    ParallelFor(1 + fill, slots, [&](int64_t task, int) {
      if (task > 0) {
        ForwardStretch(blocks - 1 - j * batch - (task - 1), &next[task - 1]);
        return;
      }
      if (j == 0) return;
      const int64_t top = blocks - 1 - (j - 1) * batch;
      for (int k = 0; k < batch_size(j - 1); ++k) {
        // Stored before stretch top - k is run, so entry blocks holds the state at rest.
        backward_[top - k + 1] = s;
        const std::vector<double> &z = ready[k];
        for (size_t i = z.size(); i-- > 0;) {
          const double t = ((z[i] + a0_ * s.w0) + a1_ * s.w1) + a2_ * s.w2;
          s.w2 = s.w1;
          s.w1 = s.w0;
          s.w0 = t;
        }
      }
    });
  }
  backward_[0] = s;
}

void ZeroPhaseDecimator::ReadEnds() {
  const int n = static_cast<int>(std::min<int64_t>(10, x_length_));
  read_(0, n, head_);
  std::fill(head_ + n, head_ + 10, head_[n - 1]);
  // Right-aligned, so tail_[9] is the last input sample even when fewer than 10 exist.
  read_(x_length_ - n, n, tail_ + (10 - n));
  std::fill(tail_, tail_ + (10 - n), tail_[10 - n]);
}

// Stretch 0 also takes the left padding and the inputs before output 0, and the last stretch runs
// through the right padding. The others start exactly on their block's first output.
int64_t ZeroPhaseDecimator::StretchBegin(int64_t k) const {
  if (k <= 0) return 0;
  if (k >= number_of_blocks()) return padded_length_;
  return first_output_ + k * block_length_ * ratio_;
}

void ZeroPhaseDecimator::PaddedRead(int64_t first, int64_t count, double *out) const {
  const int64_t end = first + count;
  int64_t i = first;
  // Point reflection about x[0]: index 0 gives 2 * x[0] - x[9], index 8 gives 2 * x[0] - x[1].
  for (; i < end && i < kPad; ++i) out[i - first] = 2.0 * head_[0] - head_[kPad - i];
  const int64_t middle_end = std::min(end, x_length_ + kPad);
  for (int64_t j = i; j < middle_end; j += kReadChunk) {
    const int n = static_cast<int>(std::min<int64_t>(kReadChunk, middle_end - j));
    read_(j - kPad, n, out + (j - first));
  }
  // A range starting inside the right padding has middle_end below i, and the maximum keeps i from
  // moving back.
  i = std::max(i, middle_end);
  // x[x_length - 2 - d] for d = i - x_length - 9 is tail_[8 - d].
  for (; i < end; ++i) out[i - first] = 2.0 * tail_[9] - tail_[8 - (i - x_length_ - kPad)];
}

void ZeroPhaseDecimator::ForwardStretch(int64_t k, std::vector<double> *stretch) const {
  const int64_t begin = StretchBegin(k);
  const int64_t length = StretchBegin(k + 1) - begin;
  stretch->resize(static_cast<size_t>(length));
  double *z = stretch->data();
  PaddedRead(begin, length, z);
  State s = forward_[k];
  // decimate()'s recursion, term for term.
  for (int64_t i = 0; i < length; ++i) {
    const double t = ((z[i] + a0_ * s.w0) + a1_ * s.w1) + a2_ * s.w2;
    // Overwrites the input in place, which works because z[i] was already consumed by t.
    z[i] = ((b0_ * t + b1_ * s.w0) + b1_ * s.w1) + b0_ * s.w2;
    s.w2 = s.w1;
    s.w1 = s.w0;
    s.w0 = t;
  }
}

void ZeroPhaseDecimator::Block(int64_t k, std::vector<double> *scratch, double *out) const {
  ForwardStretch(k, scratch);
  double *z = scratch->data();
  const int64_t begin = StretchBegin(k);
  const int64_t first = k * block_length_;
  const int64_t count = std::min(block_length_, length_ - first);
  // The backward recursion from the stretch's end down to its first output.
  const int64_t lowest = first_output_ + first * ratio_ - begin;
  State s = backward_[k + 1];
  for (int64_t i = static_cast<int64_t>(scratch->size()) - 1; i >= lowest; --i) {
    const double t = ((z[i] + a0_ * s.w0) + a1_ * s.w1) + a2_ * s.w2;
    z[i] = ((b0_ * t + b1_ * s.w0) + b1_ * s.w1) + b0_ * s.w2;
    s.w2 = s.w1;
    s.w1 = s.w0;
    s.w0 = t;
  }
  for (int64_t m = 0; m < count; ++m) out[m] = z[lowest + m * ratio_];
}

void ZeroPhaseDecimator::Read(int64_t first, int64_t count, double *out) const {
  if (count <= 0) return;
  const int64_t b0 = first / block_length_, b1 = (first + count - 1) / block_length_;
  const int64_t blocks = b1 - b0 + 1;
  const int slots = PlanSlots(blocks);
  std::vector<std::vector<double>> scratch(slots), values(slots);
  ParallelFor(blocks, slots, [&](int64_t j, int slot) {
    const int64_t k = b0 + j;
    std::vector<double> &v = values[slot];
    v.resize(static_cast<size_t>(block_length_));
    Block(k, &scratch[slot], v.data());
    // Clips the block to the requested range. With blocks of 1366, first 1000 and count 1000,
    // block 0 supplies out[0..365] and block 1 out[366..999], so tasks write disjoint parts.
    const int64_t begin = std::max(first, k * block_length_);
    const int64_t end = std::min({first + count, (k + 1) * block_length_, length_});
    std::copy(v.begin() + (begin - k * block_length_), v.begin() + (end - k * block_length_),
              out + (begin - first));
  });
}

}  // namespace kalvo_internal
