// The block generator of randn() values: the same numbers as randn(), in
// the same order, and the generator left where the same number of randn()
// calls would leave it.
#include <gtest/gtest.h>
#include <matlabfunctions.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "internal/randn_stream.h"

// The plain loops of the block kernel, which x86 builds do not use.
#define KALVO_RANDN_KERNELS randn_scalar
#define KALVO_RANDN_SCALAR_KERNELS 1
#include "internal/randn_stream_kernels.h"
#undef KALVO_RANDN_SCALAR_KERNELS
#undef KALVO_RANDN_KERNELS

using kalvo_internal::AdvanceRandnState;
using kalvo_internal::GetJumpPolynomial;
using kalvo_internal::GetRandnState;
using kalvo_internal::Jump;
using kalvo_internal::kRunJumps;
using kalvo_internal::MultiplyJumpPolynomials;
using kalvo_internal::RandnSeedState;
using kalvo_internal::RandnState;
using kalvo_internal::RandnStream;
using kalvo_internal::SetRandnState;
using kalvo_internal::SkipRandnDraws;

namespace {

// Seed of the randomised test: KALVO_TEST_SEED overrides the default.
uint32_t TestSeed(uint32_t default_seed) {
  const char *text = std::getenv("KALVO_TEST_SEED");
  return text != nullptr && *text != '\0' ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10))
                                          : default_seed;
}

bool SameState(const RandnState &a, const RandnState &b) {
  for (int k = 0; k < 4; ++k)
    if (a.word[k] != b.word[k]) return false;
  return true;
}

// Jumping by the polynomial of run j equals stepping 12 * kLaneDraws * j
// times, from the seed and from states far along the sequence.
TEST(RandnStream, RunJumpsEqualStepping) {
  randn_reseed();
  RandnState s = GetRandnState();
  for (int trial = 0; trial < 3; ++trial) {
    RandnState stepped = s;
    for (int run = 0; run < RandnStream::kLanes; ++run) {
      EXPECT_TRUE(SameState(Jump(s, kRunJumps[run]), stepped))
          << "trial " << trial << " run " << run;
      for (int i = 0; i < 12 * RandnStream::kLaneDraws; ++i) AdvanceRandnState(&stepped);
    }
    for (int i = 0; i < 1000003 * (trial + 1); ++i) AdvanceRandnState(&s);
  }
}

RandnState Stepped(RandnState s, uint64_t steps) {
  for (uint64_t i = 0; i < steps; ++i) AdvanceRandnState(&s);
  return s;
}

// The general jump reproduces the fixed run jumps, which were derived
// independently, and squaring x 128 times gives x back (x^(2^128) = x holds
// modulo an irreducible polynomial of degree 128, so a wrong bit in the
// polynomial shows).
TEST(RandnJump, PolynomialsMatchTheRunJumpsAndTheFieldIdentity) {
  for (int run = 0; run < RandnStream::kLanes; ++run) {
    uint64_t jump[2];
    GetJumpPolynomial(12ull * RandnStream::kLaneDraws * run, jump);
    EXPECT_EQ(jump[0], kRunJumps[run][0]) << "run " << run;
    EXPECT_EQ(jump[1], kRunJumps[run][1]) << "run " << run;
  }
  uint64_t p[2] = {2, 0};  // x
  for (int i = 0; i < 128; ++i) MultiplyJumpPolynomials(p, p, p);
  EXPECT_EQ(p[0], 2u);
  EXPECT_EQ(p[1], 0u);
}

// A jump by any number of steps equals plain stepping: distances around the
// polynomial's degree and the block sizes, odd and large ones, from the seed
// and from a state far along the sequence.
TEST(RandnJump, JumpByAnyDistanceEqualsStepping) {
  const uint64_t distances[] = {0,    1,    2,    11,    12,    127,   128,     129,
                                255,  1000, 3071, 3072,  3073,  24576, 65537,   1000003,
                                4095, 4096, 4097, 98303, 98304, 98305, 1u << 21};
  const RandnState starts[] = {RandnSeedState(), Stepped(RandnSeedState(), 7777777)};
  for (int s = 0; s < 2; ++s) {
    for (uint64_t d : distances) {
      uint64_t jump[2];
      GetJumpPolynomial(d, jump);
      EXPECT_TRUE(SameState(Jump(starts[s], jump), Stepped(starts[s], d)))
          << "start " << s << " distance " << d;
    }
  }
}

// Skipping draws equals that many randn() calls; far beyond where stepping
// reaches, skips compose (a then b is a + b) and agree with the general jump.
TEST(RandnJump, SkippingDrawsEqualsDrawing) {
  const int64_t counts[] = {0, 1, 2, 3, 255, 256, 257, 2047, 2048, 2049, 123457, (1 << 18) + 5};
  randn_reseed();
  for (int i = 0; i < 313; ++i) randn();
  const RandnState start = GetRandnState();
  for (int64_t count : counts) {
    SetRandnState(start);
    for (int64_t i = 0; i < count; ++i) randn();
    EXPECT_TRUE(SameState(SkipRandnDraws(start, count), GetRandnState())) << "draws " << count;
  }
  const int64_t a = (int64_t{1} << 40) + 3, b = (int64_t{1} << 41) + 17;
  const RandnState both = SkipRandnDraws(start, a + b);
  EXPECT_TRUE(SameState(SkipRandnDraws(SkipRandnDraws(start, a), b), both));
  uint64_t jump[2];
  GetJumpPolynomial(12 * static_cast<uint64_t>(a + b), jump);
  EXPECT_TRUE(SameState(Jump(start, jump), both));
  EXPECT_TRUE(SameState(SkipRandnDraws(start, -5), start));
}

// A stream made from a state draws what randn() would from there, reports
// the state after its draws, and leaves the generator alone.
TEST(RandnStream, DetachedStreamLeavesTheGeneratorAlone) {
  const RandnState start = SkipRandnDraws(RandnSeedState(), 99991);
  for (int total : {0, 5, RandnStream::kBlock, 3 * RandnStream::kBlock + 11}) {
    randn_reseed();
    std::vector<double> drawn;
    RandnState after;
    {
      RandnStream stream(start);
      for (int done = 0; done < total;) {
        const int n = std::min(total - done, 700);
        const double *p = stream.Take(n);
        drawn.insert(drawn.end(), p, p + n);
        done += n;
      }
      after = stream.State();
      EXPECT_EQ(stream.taken(), total);
    }
    EXPECT_TRUE(SameState(GetRandnState(), RandnSeedState())) << "total " << total;
    SetRandnState(start);
    for (int i = 0; i < total; ++i)
      ASSERT_EQ(drawn[i], randn()) << "total " << total << " draw " << i;
    EXPECT_TRUE(SameState(after, GetRandnState())) << "total " << total;
  }
}

// Each block kernel (the plain loops, the portable one and, where the
// processor has it, the AVX2 one) gives the draws of randn(), the run start
// states and the state after the block.
TEST(RandnStream, BlockKernelsMatchRandn) {
  struct Build {
    const char *name;
    RandnState (*generate)(const RandnState &, RandnState[], double *);
  };
  std::vector<Build> builds = {{"scalar", kalvo_internal::randn_scalar::GenerateBlock},
                               {"portable", kalvo_internal::randn_portable::GenerateBlock}};
#if defined(KALVO_HAVE_AVX2_BUILD)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2"))
    builds.push_back({"avx2", kalvo_internal::randn_avx2::GenerateBlock});
#endif
  for (const Build &build : builds) {
    randn_reseed();
    for (int i = 0; i < 777; ++i) randn();
    const RandnState start = GetRandnState();
    RandnState runs[RandnStream::kLanes];
    std::vector<double> block(RandnStream::kBlock);
    const RandnState end = build.generate(start, runs, block.data());
    for (int i = 0; i < RandnStream::kBlock; ++i) {
      if (i % RandnStream::kLaneDraws == 0) {
        EXPECT_TRUE(SameState(runs[i / RandnStream::kLaneDraws], GetRandnState()))
            << build.name << " run " << i / RandnStream::kLaneDraws;
      }
      ASSERT_EQ(block[i], randn()) << build.name << " draw " << i;
    }
    EXPECT_TRUE(SameState(end, GetRandnState())) << build.name;
  }
}

// Draws taken in pieces of many sizes (single draws, pieces that straddle
// blocks, pieces longer than a block, empty pieces) equal randn() calls, and
// the generator ends where those calls leave it: at every count from 0
// through more than two blocks.
TEST(RandnStream, TakesMatchRandnAndLeaveTheGeneratorInStep) {
  const uint32_t seed = TestSeed(20240611u);
  uint32_t lcg = seed;
  auto next = [&lcg](int limit) {
    lcg = lcg * 1664525u + 1013904223u;
    return static_cast<int>((lcg >> 8) % static_cast<uint32_t>(limit));
  };
  for (int total : {0, 1, 11, RandnStream::kLaneDraws, RandnStream::kLaneDraws + 1,
                    RandnStream::kBlock - 1, RandnStream::kBlock, RandnStream::kBlock + 1,
                    2 * RandnStream::kBlock + 300, 5 * RandnStream::kBlock + 7}) {
    randn_reseed();
    for (int i = 0; i < next(50); ++i) randn();
    const RandnState start = GetRandnState();
    std::vector<double> drawn;
    {
      RandnStream stream;
      int done = 0;
      while (done < total) {
        const int kind = next(4);
        int n = kind == 0   ? 1
                : kind == 1 ? next(40)
                : kind == 2 ? next(2 * RandnStream::kBlock)
                            : 0;
        if (n > total - done) n = total - done;
        const double *p = stream.Take(n);
        drawn.insert(drawn.end(), p, p + n);
        done += n;
      }
    }
    const RandnState after_stream = GetRandnState();
    SetRandnState(start);
    for (int i = 0; i < total; ++i)
      ASSERT_EQ(drawn[i], randn()) << "total " << total << " draw " << i << " seed " << seed;
    EXPECT_TRUE(SameState(after_stream, GetRandnState())) << "total " << total << " seed " << seed;
  }
}

}  // namespace
