// Block generation of randn() values (see randn_stream.h).
#include "internal/randn_stream.h"

#include <cstddef>
#include <cstring>

#define KALVO_RANDN_KERNELS randn_portable
#include "internal/randn_stream_kernels.h"
#undef KALVO_RANDN_KERNELS

namespace kalvo_internal {

RandnState Jump(const RandnState &s, const uint64_t jump[2]) {
  RandnState acc = {{0, 0, 0, 0}};
  RandnState current = s;
  for (int i = 0; i < 128; ++i) {
    const uint64_t bit = (i < 64 ? jump[0] >> i : jump[1] >> (i - 64)) & 1;
    const uint32_t mask = 0u - static_cast<uint32_t>(bit);
    for (int k = 0; k < 4; ++k) acc.word[k] ^= current.word[k] & mask;
    AdvanceRandnState(&current);
  }
  return acc;
}

RandnState GenerateRandnBlock(const RandnState &start, RandnState lane_start[], double *out) {
#if defined(KALVO_HAVE_AVX2_BUILD)
  if (CpuHasAvx2()) return randn_avx2::GenerateBlock(start, lane_start, out);
#endif
  return randn_portable::GenerateBlock(start, lane_start, out);
}

RandnStream::RandnStream() : state_(GetRandnState()) {}

RandnStream::~RandnStream() {
  if (generated_ == 0) return;
  // taken_ lies in the last block (see Refill): find its run and step there.
  const int64_t in_block = taken_ - (generated_ - kBlock);
  if (in_block >= kBlock) {
    SetRandnState(state_);
    return;
  }
  const int lane = static_cast<int>(in_block / kLaneDraws);
  RandnState s = lane_start_[lane];
  const int64_t steps = 12 * (in_block - static_cast<int64_t>(lane) * kLaneDraws);
  for (int64_t i = 0; i < steps; ++i) AdvanceRandnState(&s);
  SetRandnState(s);
}

// Keeps the draws not yet taken and generates blocks until n are available.
// Every block but the last is taken in full by the Take that caused it, so
// the draws taken always end inside the last block (or at its end).
void RandnStream::Refill(int n) {
  const int remaining = end_ - position_;
  if (remaining > 0 && position_ > 0)
    std::memmove(buffer_.data(), buffer_.data() + position_, sizeof(double) * remaining);
  position_ = 0;
  end_ = remaining;
  while (end_ < n) {
    if (buffer_.size() < static_cast<std::size_t>(end_) + kBlock)
      buffer_.resize(static_cast<std::size_t>(end_) + kBlock);
    state_ = GenerateRandnBlock(state_, lane_start_, buffer_.data() + end_);
    end_ += kBlock;
    generated_ += kBlock;
  }
}

}  // namespace kalvo_internal
