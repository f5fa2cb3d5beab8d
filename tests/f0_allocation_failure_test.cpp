// An allocation that fails on one of the library's helper threads in the
// middle of Dio, StoneMask or Harvest: the call ends with std::bad_alloc on
// the caller's thread (no crash, no deadlock), the outputs are as the
// headers document for a failed call, nothing leaks (the sanitizer
// configurations check), and the next call gives the normal result.
//
// The test replaces the global allocation functions of this program: armed,
// they fail the n-th allocation made on a thread other than the test's.
#include <gtest/gtest.h>
#include <kalvo/dio.h>
#include <kalvo/harvest.h>
#include <kalvo/stonemask.h>
#include <kalvo/threads.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

std::atomic<long> g_countdown{0};  // 0: disarmed
std::atomic<long> g_failures{0};
std::thread::id g_test_thread;

void *Allocate(std::size_t size) {
  if (g_countdown.load(std::memory_order_relaxed) > 0 &&
      std::this_thread::get_id() != g_test_thread && g_countdown.fetch_sub(1) == 1) {
    g_failures.fetch_add(1);
    throw std::bad_alloc();
  }
  void *p = std::malloc(size > 0 ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void *operator new(std::size_t size) { return Allocate(size); }
void *operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }

namespace {

class F0AllocationFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    g_test_thread = std::this_thread::get_id();
    KalvoSetNumberOfThreads(4);
  }
  void TearDown() override {
    g_countdown = 0;
    KalvoSetNumberOfThreads(0);
  }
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
    g_failures = 0;
    g_countdown = n;
    bool threw = false;
    try {
      call();
    } catch (const std::bad_alloc &) {
      threw = true;
    }
    g_countdown = 0;
    if (g_failures.load() == 0) continue;  // fewer helper allocations than n
    EXPECT_TRUE(threw) << "failure at helper allocation " << n;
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
