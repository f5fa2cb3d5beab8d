// The values of successive randn() calls, generated in blocks. Internal to
// the library.
//
// randn() sums twelve consecutive outputs of the process-wide xorshift128
// generator. The generator is linear over GF(2), so its state k steps ahead
// is a fixed linear combination of the states 0..127 steps ahead (the
// remainder of x^k modulo its characteristic polynomial tells which ones).
// A block of kLanes * kLaneDraws draws is therefore cut into kLanes
// consecutive runs whose start states are found by such jumps, and the runs
// are advanced side by side in vector registers. The numbers are those of
// randn(), in the same order: draw i of a stream equals the i-th randn()
// call after the stream's construction.
//
// A stream made without arguments starts at the generator's current state
// and, when it is destroyed, leaves the generator exactly where the same
// number of randn() calls would have left it; while it lives, nothing else
// may use the generator. A stream made from a state draws the values that
// follow that state and never touches the generator, so any number of them
// may run on different threads.
#ifndef KALVO_SRC_INTERNAL_RANDN_STREAM_H_
#define KALVO_SRC_INTERNAL_RANDN_STREAM_H_

#include <cstdint>
#include <vector>

#include "internal/cpu_features.h"

namespace kalvo_internal {

// xorshift128 state words x, y, z, w.
struct RandnState {
  uint32_t word[4];
};

// The process-wide generator state (defined beside randn()).
RandnState GetRandnState();
void SetRandnState(const RandnState &state);

// One xorshift128 step.
inline void AdvanceRandnState(RandnState *s) {
  const uint32_t t = s->word[0] ^ (s->word[0] << 11);
  s->word[0] = s->word[1];
  s->word[1] = s->word[2];
  s->word[2] = s->word[3];
  s->word[3] = s->word[3] ^ (s->word[3] >> 19) ^ t ^ (t >> 8);
}

// x^(12 * 256 * j) modulo the characteristic polynomial of the xorshift128
// step, x^128 + x^96 + ... + 1 (0x1_00000001_0046d8b3_f985d65f_fd3c8001),
// for j = 0..7, as {bits 0..63, bits 64..127}: bit i set means that the
// state i steps ahead takes part in the jump by 12 * 256 * j steps, the
// start of run j of a block.
constexpr uint64_t kRunJumps[8][2] = {
    {0x0000000000000001ull, 0x0000000000000000ull}, {0x9f0a782d676048f9ull, 0x8f995110aff53797ull},
    {0xd6b01a0d12560d9cull, 0x3b8dd6434847cfdcull}, {0x15fbb04f38a81588ull, 0x1887f4cfc44f3fbaull},
    {0xcaef947721a7e499ull, 0x93f7b9896267b980ull}, {0xa68b2728c7ba07b8ull, 0xbe7acfd17e75c193ull},
    {0xd22de3c7c076c5b1ull, 0x3a87b7d6d7d22450ull}, {0x9e7088f1e387e707ull, 0x4e7bb9772e21cd1dull},
};

// The state after s jumped by the polynomial `jump` ({low, high}).
RandnState Jump(const RandnState &s, const uint64_t jump[2]);

// The low 128 bits of the characteristic polynomial (its x^128 term is
// implied), {bits 0..63, bits 64..127}.
constexpr uint64_t kCharacteristicPolynomial[2] = {0xf985d65ffd3c8001ull, 0x000000010046d8b3ull};

// a * b modulo the characteristic polynomial, into product (which may alias
// either operand).
void MultiplyJumpPolynomials(const uint64_t a[2], const uint64_t b[2], uint64_t product[2]);

// x^steps modulo the characteristic polynomial, by square-and-multiply: the
// jump polynomial of `steps` generator steps, for any distance.
void GetJumpPolynomial(uint64_t steps, uint64_t jump[2]);

// The state `draws` randn() values (12 steps each) after s, for any
// draws >= 0, in time independent of the distance: the jump polynomial is
// the product of those of the powers of two in `draws` (a table built once).
RandnState SkipRandnDraws(const RandnState &s, int64_t draws);

// The seed randn_reseed() restores.
RandnState RandnSeedState();

class RandnStream {
 public:
  static constexpr int kLanes = 8;        // as many as kRunJumps has rows
  static constexpr int kLaneDraws = 256;  // kRunJumps belong to this length
  static constexpr int kBlock = kLanes * kLaneDraws;

  RandnStream();
  explicit RandnStream(const RandnState &start);
  ~RandnStream();
  RandnStream(const RandnStream &) = delete;
  RandnStream &operator=(const RandnStream &) = delete;

  // The next n draws (n >= 0); the pointer stays valid until the next call.
  const double *Take(int n) {
    if (end_ - position_ < n) Refill(n);
    const double *p = buffer_.data() + position_;
    position_ += n;
    taken_ += n;
    return p;
  }

  // The number of draws taken so far.
  int64_t taken() const { return taken_; }
  // The generator state after the draws taken so far.
  RandnState State() const;

 private:
  void Refill(int n);

  std::vector<double> buffer_;
  int position_ = 0;
  int end_ = 0;
  int64_t taken_ = 0;
  int64_t generated_ = 0;
  bool attached_ = false;               // writes State() back to the generator
  RandnState start_;                    // before the first draw
  RandnState state_;                    // after the last generated draw
  RandnState lane_start_[kLanes] = {};  // of the last block
};

// Generates one block of draws from `start` into out[0..kBlock-1]; writes the
// start state of every run and returns the state after the block.
RandnState GenerateRandnBlock(const RandnState &start, RandnState lane_start[], double *out);

// The builds of the block kernel behind GenerateRandnBlock; both give the
// same numbers.
namespace randn_portable {
RandnState GenerateBlock(const RandnState &start, RandnState lane_start[], double *out);
}  // namespace randn_portable
#if defined(KALVO_HAVE_AVX2_BUILD)
namespace randn_avx2 {
RandnState GenerateBlock(const RandnState &start, RandnState lane_start[], double *out);
}  // namespace randn_avx2
#endif

}  // namespace kalvo_internal

#endif  // KALVO_SRC_INTERNAL_RANDN_STREAM_H_
