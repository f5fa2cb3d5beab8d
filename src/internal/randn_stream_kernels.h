// The block kernel of the randn() stream, compiled once for any processor
// (src/internal/randn_stream.cpp, with SSE2 on x86) and once for AVX2
// (src/internal/randn_stream_avx2.cpp), each time inside the namespace named
// by KALVO_RANDN_KERNELS (KALVO_RANDN_SCALAR_KERNELS selects the plain
// loops that serve processors without vector units). Integer arithmetic
// only up to the final conversion, which is exact, so every build gives the
// same numbers.
//
// A block holds kLanes runs of kLaneDraws draws. The vector builds keep word
// k of every run's state in lane r of one vector per word and advance all
// runs at once. The run start states come out of the same registers: the
// start state, broadcast to every lane, is advanced 127 times, and each
// lane accumulates the states its jump polynomial (kRunJumps) selects.
#ifndef KALVO_RANDN_KERNELS
#error "define KALVO_RANDN_KERNELS before including randn_stream_kernels.h"
#endif

#include "internal/randn_stream.h"

#if defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__)) && \
    !defined(KALVO_RANDN_AVX2_KERNELS) && !defined(KALVO_RANDN_SCALAR_KERNELS)
#include <emmintrin.h>
#define KALVO_RANDN_SSE2 1
#endif

namespace kalvo_internal {
namespace KALVO_RANDN_KERNELS {

namespace {

const int kLanes = RandnStream::kLanes;
const int kDraws = RandnStream::kLaneDraws;
static_assert(kLanes == 8, "eight runs per block: one AVX2 or two SSE2 registers");

// A randn() value from its sum of twelve 28-bit outputs: sum * 2^-28 - 6,
// formed as (sum - 6 * 2^28) * 2^-28. The difference fits an int32 and
// both forms are exact, so they are the same double.
const uint32_t kBias = 0x60000000u;
const double kScale = 3.725290298461914e-09;  // 2^-28

#if defined(KALVO_RANDN_AVX2_KERNELS) || defined(KALVO_RANDN_SSE2)

// Bits 32q .. 32q + 31 of every run's jump polynomial, bit 32q + b at
// position 31 - b, so that shifting left by one brings the next bit to the
// sign position.
struct ReversedJumps {
  uint32_t word[4][kLanes];
};

constexpr ReversedJumps MakeReversedJumps() {
  ReversedJumps r{};
  for (int q = 0; q < 4; ++q) {
    for (int lane = 0; lane < kLanes; ++lane) {
      uint32_t v = 0;
      for (int b = 0; b < 32; ++b) {
        const int i = 32 * q + b;
        const uint64_t bit =
            (i < 64 ? kRunJumps[lane][0] >> i : kRunJumps[lane][1] >> (i - 64)) & 1;
        v |= static_cast<uint32_t>(bit) << (31 - b);
      }
      r.word[q][lane] = v;
    }
  }
  return r;
}

alignas(32) constexpr ReversedJumps kReversedJumps = MakeReversedJumps();

#endif

}  // namespace

// The step macros take lvalues and the names of the lane operations (which
// may be macros themselves), neither of which can be parenthesised.
// NOLINTBEGIN(bugprone-macro-parentheses)
// One xorshift128 step on lanes of 32-bit words: `oldest` (x) is replaced by
// the new w, computed from itself and `newest` (w); the caller rotates the
// roles.
#define KALVO_RANDN_STEP(oldest, newest, ops) KALVO_RANDN_STEP_(oldest, newest, ops)
#define KALVO_RANDN_STEP_(oldest, newest, sl, sr, xr, ad, an, sa) \
  do {                                                            \
    const auto t_ = xr(oldest, sl(oldest, 11));                   \
    oldest = xr(xr(newest, sr(newest, 19)), xr(t_, sr(t_, 8)));   \
  } while (0)
// The same, adding the new value shifted right by 4 to sum.
#define KALVO_RANDN_DRAW_STEP(oldest, newest, sum, ops) \
  KALVO_RANDN_DRAW_STEP_(oldest, newest, sum, ops)
#define KALVO_RANDN_DRAW_STEP_(oldest, newest, sum, sl, sr, xr, ad, an, sa) \
  do {                                                                      \
    KALVO_RANDN_STEP_(oldest, newest, sl, sr, xr, ad, an, sa);              \
    sum = ad(sum, sr(oldest, 4));                                           \
  } while (0)
// Accumulates the masked state into acc and advances the state by a step.
#define KALVO_RANDN_JUMP_STEP(acc, state, mask, ops) KALVO_RANDN_JUMP_STEP_(acc, state, mask, ops)
#define KALVO_RANDN_JUMP_STEP_(acc, state, mask, sl, sr, xr, ad, an, sa)       \
  do {                                                                         \
    for (int k_ = 0; k_ < 4; ++k_) acc[k_] = xr(acc[k_], an(state[k_], mask)); \
    const auto t_ = xr(state[0], sl(state[0], 11));                            \
    state[0] = state[1];                                                       \
    state[1] = state[2];                                                       \
    state[2] = state[3];                                                       \
    state[3] = xr(xr(state[3], sr(state[3], 19)), xr(t_, sr(t_, 8)));          \
  } while (0)
// NOLINTEND(bugprone-macro-parentheses)

#if defined(KALVO_RANDN_AVX2_KERNELS)

#define KALVO_RANDN_OPS                                                                       \
  _mm256_slli_epi32, _mm256_srli_epi32, _mm256_xor_si256, _mm256_add_epi32, _mm256_and_si256, \
      _mm256_srai_epi32

RandnState GenerateBlock(const RandnState &start, RandnState lane_start[], double *out) {
  // Run start states: lane r accumulates the states selected by its jump.
  __m256i state[4], acc[4];
  for (int k = 0; k < 4; ++k) {
    state[k] = _mm256_set1_epi32(static_cast<int>(start.word[k]));
    acc[k] = _mm256_setzero_si256();
  }
  for (int q = 0; q < 4; ++q) {
    __m256i bits = _mm256_load_si256(reinterpret_cast<const __m256i *>(kReversedJumps.word[q]));
    for (int b = 0; b < 32; ++b) {
      const __m256i mask = _mm256_srai_epi32(bits, 31);
      KALVO_RANDN_JUMP_STEP(acc, state, mask, KALVO_RANDN_OPS);
      bits = _mm256_slli_epi32(bits, 1);
    }
  }
  alignas(32) uint32_t words[4][kLanes];
  for (int k = 0; k < 4; ++k) _mm256_store_si256(reinterpret_cast<__m256i *>(words[k]), acc[k]);
  for (int lane = 0; lane < kLanes; ++lane)
    for (int k = 0; k < 4; ++k) lane_start[lane].word[k] = words[k][lane];

  __m256i x = acc[0], y = acc[1], z = acc[2], w = acc[3];
  const __m256i bias = _mm256_set1_epi32(static_cast<int>(kBias));
  const __m256d scale = _mm256_set1_pd(kScale);
  alignas(32) double values[kLanes];
  for (int d = 0; d < kDraws; ++d) {
    __m256i sum = _mm256_setzero_si256();
    for (int round = 0; round < 3; ++round) {
      KALVO_RANDN_DRAW_STEP(x, w, sum, KALVO_RANDN_OPS);
      KALVO_RANDN_DRAW_STEP(y, x, sum, KALVO_RANDN_OPS);
      KALVO_RANDN_DRAW_STEP(z, y, sum, KALVO_RANDN_OPS);
      KALVO_RANDN_DRAW_STEP(w, z, sum, KALVO_RANDN_OPS);
    }
    const __m256i centred = _mm256_sub_epi32(sum, bias);
    _mm256_store_pd(values,
                    _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(centred)), scale));
    _mm256_store_pd(values + 4,
                    _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(centred, 1)), scale));
    for (int lane = 0; lane < kLanes; ++lane) out[lane * kDraws + d] = values[lane];
  }
  _mm256_store_si256(reinterpret_cast<__m256i *>(words[0]), x);
  _mm256_store_si256(reinterpret_cast<__m256i *>(words[1]), y);
  _mm256_store_si256(reinterpret_cast<__m256i *>(words[2]), z);
  _mm256_store_si256(reinterpret_cast<__m256i *>(words[3]), w);
  RandnState end;
  for (int k = 0; k < 4; ++k) end.word[k] = words[k][kLanes - 1];
  return end;
}

#elif defined(KALVO_RANDN_SSE2)

#define KALVO_RANDN_OPS \
  _mm_slli_epi32, _mm_srli_epi32, _mm_xor_si128, _mm_add_epi32, _mm_and_si128, _mm_srai_epi32

RandnState GenerateBlock(const RandnState &start, RandnState lane_start[], double *out) {
  // Run start states, runs 0..3 in acc0 and 4..7 in acc1.
  __m128i state[4], acc0[4], acc1[4];
  for (int k = 0; k < 4; ++k) {
    state[k] = _mm_set1_epi32(static_cast<int>(start.word[k]));
    acc0[k] = _mm_setzero_si128();
    acc1[k] = _mm_setzero_si128();
  }
  for (int q = 0; q < 4; ++q) {
    __m128i bits0 = _mm_load_si128(reinterpret_cast<const __m128i *>(kReversedJumps.word[q]));
    __m128i bits1 = _mm_load_si128(reinterpret_cast<const __m128i *>(kReversedJumps.word[q] + 4));
    for (int b = 0; b < 32; ++b) {
      const __m128i mask0 = _mm_srai_epi32(bits0, 31);
      const __m128i mask1 = _mm_srai_epi32(bits1, 31);
      for (int k = 0; k < 4; ++k) acc1[k] = _mm_xor_si128(acc1[k], _mm_and_si128(state[k], mask1));
      KALVO_RANDN_JUMP_STEP(acc0, state, mask0, KALVO_RANDN_OPS);
      bits0 = _mm_slli_epi32(bits0, 1);
      bits1 = _mm_slli_epi32(bits1, 1);
    }
  }
  alignas(16) uint32_t words[4][kLanes];
  for (int k = 0; k < 4; ++k) {
    _mm_store_si128(reinterpret_cast<__m128i *>(words[k]), acc0[k]);
    _mm_store_si128(reinterpret_cast<__m128i *>(words[k] + 4), acc1[k]);
  }
  for (int lane = 0; lane < kLanes; ++lane)
    for (int k = 0; k < 4; ++k) lane_start[lane].word[k] = words[k][lane];

  __m128i x0 = acc0[0], y0 = acc0[1], z0 = acc0[2], w0 = acc0[3];
  __m128i x1 = acc1[0], y1 = acc1[1], z1 = acc1[2], w1 = acc1[3];
  const __m128i bias = _mm_set1_epi32(static_cast<int>(kBias));
  const __m128d scale = _mm_set1_pd(kScale);
  alignas(16) double values[kLanes];
  for (int d = 0; d < kDraws; ++d) {
    __m128i sum0 = _mm_setzero_si128();
    __m128i sum1 = _mm_setzero_si128();
    for (int round = 0; round < 3; ++round) {
      KALVO_RANDN_DRAW_STEP(x0, w0, sum0, KALVO_RANDN_OPS);
      KALVO_RANDN_DRAW_STEP(x1, w1, sum1, KALVO_RANDN_OPS);
      KALVO_RANDN_DRAW_STEP(y0, x0, sum0, KALVO_RANDN_OPS);
      KALVO_RANDN_DRAW_STEP(y1, x1, sum1, KALVO_RANDN_OPS);
      KALVO_RANDN_DRAW_STEP(z0, y0, sum0, KALVO_RANDN_OPS);
      KALVO_RANDN_DRAW_STEP(z1, y1, sum1, KALVO_RANDN_OPS);
      KALVO_RANDN_DRAW_STEP(w0, z0, sum0, KALVO_RANDN_OPS);
      KALVO_RANDN_DRAW_STEP(w1, z1, sum1, KALVO_RANDN_OPS);
    }
    const __m128i c0 = _mm_sub_epi32(sum0, bias);
    const __m128i c1 = _mm_sub_epi32(sum1, bias);
    _mm_store_pd(values, _mm_mul_pd(_mm_cvtepi32_pd(c0), scale));
    _mm_store_pd(values + 2, _mm_mul_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(c0, 0xee)), scale));
    _mm_store_pd(values + 4, _mm_mul_pd(_mm_cvtepi32_pd(c1), scale));
    _mm_store_pd(values + 6, _mm_mul_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(c1, 0xee)), scale));
    for (int lane = 0; lane < kLanes; ++lane) out[lane * kDraws + d] = values[lane];
  }
  _mm_store_si128(reinterpret_cast<__m128i *>(words[0] + 4), x1);
  _mm_store_si128(reinterpret_cast<__m128i *>(words[1] + 4), y1);
  _mm_store_si128(reinterpret_cast<__m128i *>(words[2] + 4), z1);
  _mm_store_si128(reinterpret_cast<__m128i *>(words[3] + 4), w1);
  RandnState end;
  for (int k = 0; k < 4; ++k) end.word[k] = words[k][kLanes - 1];
  return end;
}

#else

RandnState GenerateBlock(const RandnState &start, RandnState lane_start[], double *out) {
  RandnState s = start;
  for (int lane = 0; lane < kLanes; ++lane) {
    lane_start[lane] = lane == 0 ? start : Jump(lane_start[lane - 1], kRunJumps[1]);
    s = lane_start[lane];
    for (int d = 0; d < kDraws; ++d) {
      uint32_t sum = 0;
      for (int k = 0; k < 12; ++k) {
        AdvanceRandnState(&s);
        sum += s.word[3] >> 4;
      }
      out[lane * kDraws + d] = static_cast<double>(static_cast<int32_t>(sum - kBias)) * kScale;
    }
  }
  return s;
}

#endif

#undef KALVO_RANDN_OPS
#undef KALVO_RANDN_STEP
#undef KALVO_RANDN_STEP_
#undef KALVO_RANDN_DRAW_STEP
#undef KALVO_RANDN_DRAW_STEP_
#undef KALVO_RANDN_JUMP_STEP
#undef KALVO_RANDN_JUMP_STEP_

}  // namespace KALVO_RANDN_KERNELS
}  // namespace kalvo_internal
