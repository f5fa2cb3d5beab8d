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

void MultiplyJumpPolynomials(const uint64_t a[2], const uint64_t b[2], uint64_t product[2]) {
  // Horner's rule from the top bit of b: r = r x + b_i a, reducing r x by
  // the polynomial whenever x^128 appears.
  uint64_t lo = 0, hi = 0;
  const uint64_t a_lo = a[0], a_hi = a[1];
  for (int i = 127; i >= 0; --i) {
    const uint64_t carry = hi >> 63;
    hi = (hi << 1) | (lo >> 63);
    lo <<= 1;
    const uint64_t reduce = 0 - carry;
    lo ^= kCharacteristicPolynomial[0] & reduce;
    hi ^= kCharacteristicPolynomial[1] & reduce;
    const uint64_t bit = (i < 64 ? b[0] >> i : b[1] >> (i - 64)) & 1;
    const uint64_t add = 0 - bit;
    lo ^= a_lo & add;
    hi ^= a_hi & add;
  }
  product[0] = lo;
  product[1] = hi;
}

void GetJumpPolynomial(uint64_t steps, uint64_t jump[2]) {
  uint64_t result[2] = {1, 0};
  uint64_t power[2] = {2, 0};  // x^(2^i)
  while (steps != 0) {
    if (steps & 1) MultiplyJumpPolynomials(result, power, result);
    steps >>= 1;
    if (steps != 0) MultiplyJumpPolynomials(power, power, power);
  }
  jump[0] = result[0];
  jump[1] = result[1];
}

namespace {

// x^(12 * 2^i) modulo the characteristic polynomial: the jump by 2^i draws.
struct DrawJumps {
  static constexpr int kPowers = 63;
  uint64_t polynomial[kPowers][2];
  DrawJumps() {
    GetJumpPolynomial(12, polynomial[0]);
    for (int i = 1; i < kPowers; ++i)
      MultiplyJumpPolynomials(polynomial[i - 1], polynomial[i - 1], polynomial[i]);
  }
};

const DrawJumps &GetDrawJumps() {
  static const DrawJumps jumps;  // built once, thread-safe
  return jumps;
}

}  // namespace

RandnState SkipRandnDraws(const RandnState &s, int64_t draws) {
  if (draws <= 0) return s;
  const DrawJumps &jumps = GetDrawJumps();
  uint64_t jump[2] = {1, 0};
  for (int i = 0; i < DrawJumps::kPowers; ++i)
    if ((static_cast<uint64_t>(draws) >> i) & 1)
      MultiplyJumpPolynomials(jump, jumps.polynomial[i], jump);
  return Jump(s, jump);
}

RandnStream::RandnStream() : attached_(true), start_(GetRandnState()), state_(start_) {}

RandnStream::RandnStream(const RandnState &start) : start_(start), state_(start) {}

RandnStream::~RandnStream() {
  if (attached_ && generated_ > 0) SetRandnState(State());
}

RandnState RandnStream::State() const {
  if (generated_ == 0) return start_;
  // taken_ lies in the last block (see Refill): find its run and step there.
  const int64_t in_block = taken_ - (generated_ - kBlock);
  if (in_block >= kBlock) return state_;
  const int lane = static_cast<int>(in_block / kLaneDraws);
  RandnState s = lane_start_[lane];
  const int64_t steps = 12 * (in_block - static_cast<int64_t>(lane) * kLaneDraws);
  for (int64_t i = 0; i < steps; ++i) AdvanceRandnState(&s);
  return s;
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
