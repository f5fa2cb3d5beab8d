// The block generator of randn() values: the same numbers as randn(), in
// the same order, and the generator left where the same number of randn()
// calls would leave it.
#include <gtest/gtest.h>
#include <matlabfunctions.h>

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
using kalvo_internal::GetRandnState;
using kalvo_internal::Jump;
using kalvo_internal::kRunJumps;
using kalvo_internal::RandnState;
using kalvo_internal::RandnStream;
using kalvo_internal::SetRandnState;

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
