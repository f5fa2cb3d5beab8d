// An allocation that fails on one of the library's helper threads in the
// middle of Dio, StoneMask or Harvest: the call ends with std::bad_alloc on
// the caller's thread (no crash, no deadlock), the outputs are as the
// headers document for a failed call, nothing leaks (the sanitizer
// configurations check), and the next call gives the normal result.
//
#include <gtest/gtest.h>
#include <kalvo/dio.h>
#include <kalvo/harvest.h>
#include <kalvo/stonemask.h>
#include <kalvo/threads.h>

#include <vector>

#include "alloc/allocation_hook.h"
#include "test_support.h"

namespace {

class F0AllocationFailure : public ::testing::Test {
 protected:
  void SetUp() override { KalvoSetNumberOfThreads(4); }
  void TearDown() override { KalvoSetNumberOfThreads(0); }
};

const int kFs = 16000;

std::vector<double> Speech() {
  return kalvo_test::HarmonicSignal(kFs, 1.5, [](double t) { return 120.0 + 60.0 * t; });
}

// Runs `call` with the n-th helper-thread allocation failing, for several n,
// and checks that it throws and that `check_failed` holds afterwards; then
// that a call without failure still gives `normal`.
template <class Call, class Check>
void FailAndRecover(const Call &call, const Check &check_failed) {
  int failed_calls = 0;
  for (long n : {1L, 7L, 50L, 400L}) {
    const kalvo_test::FailedRun run = kalvo_test::RunWithHelperAllocationFailing(n, call);
    if (run.injected == 0) continue;  // fewer helper allocations than n
    EXPECT_TRUE(run.threw) << "failure at helper allocation " << n;
    check_failed(n);
    ++failed_calls;
  }
  // The helper threads allocate in every one of these calls.
  EXPECT_GT(failed_calls, 0) << "no allocation failed on a helper thread";
}

TEST_F(F0AllocationFailure, HarvestThrowsLeavesAnUnvoicedContourAndRecovers) {
  const std::vector<double> x = Speech();
  HarvestOption option;
  InitializeHarvestOption(&option);
  const int n = GetSamplesForHarvest(kFs, static_cast<int>(x.size()), option.frame_period);
  std::vector<double> t(n), normal(n);
  Harvest(x.data(), static_cast<int>(x.size()), kFs, &option, t.data(), normal.data());
  std::vector<double> f0(n);
  FailAndRecover(
      [&] {
        std::fill(f0.begin(), f0.end(), -1.0);
        Harvest(x.data(), static_cast<int>(x.size()), kFs, &option, t.data(), f0.data());
      },
      [&](long at) {
        for (int i = 0; i < n; ++i) ASSERT_EQ(f0[i], 0.0) << "failure at " << at << ", frame " << i;
      });
  std::vector<double> again(n);
  Harvest(x.data(), static_cast<int>(x.size()), kFs, &option, t.data(), again.data());
  EXPECT_EQ(again, normal);
}

TEST_F(F0AllocationFailure, DioAndStoneMaskThrowLeaveTheirOutputsAndRecover) {
  const std::vector<double> x = Speech();
  DioOption option;
  InitializeDioOption(&option);
  const int n = GetSamplesForDIO(kFs, static_cast<int>(x.size()), option.frame_period);
  std::vector<double> t(n), normal(n), refined_normal(n);
  Dio(x.data(), static_cast<int>(x.size()), kFs, &option, t.data(), normal.data());
  StoneMask(x.data(), static_cast<int>(x.size()), kFs, t.data(), normal.data(), n,
            refined_normal.data());

  std::vector<double> f0(n);
  FailAndRecover(
      [&] {
        std::fill(f0.begin(), f0.end(), -1.0);
        Dio(x.data(), static_cast<int>(x.size()), kFs, &option, t.data(), f0.data());
      },
      [&](long at) {
        // f0 is written only at the end: it is as it was.
        for (int i = 0; i < n; ++i)
          ASSERT_EQ(f0[i], -1.0) << "failure at " << at << ", frame " << i;
      });
  std::vector<double> refined(n);
  FailAndRecover(
      [&] {
        std::fill(refined.begin(), refined.end(), -1.0);
        StoneMask(x.data(), static_cast<int>(x.size()), kFs, t.data(), normal.data(), n,
                  refined.data());
      },
      [&](long at) {
        for (int i = 0; i < n; ++i)
          ASSERT_EQ(refined[i], -1.0) << "failure at " << at << ", frame " << i;
      });

  std::vector<double> again(n), refined_again(n);
  Dio(x.data(), static_cast<int>(x.size()), kFs, &option, t.data(), again.data());
  StoneMask(x.data(), static_cast<int>(x.size()), kFs, t.data(), again.data(), n,
            refined_again.data());
  EXPECT_EQ(again, normal);
  EXPECT_EQ(refined_again, refined_normal);
}

}  // namespace
