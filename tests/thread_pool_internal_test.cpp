// The helper-thread pool: every index runs once, errors reach the caller,
// nested and concurrent calls, and a child made by fork().
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "internal/thread_pool.h"
#include "threads.h"

namespace kalvo_internal {
namespace {

// Fixture for the tests that change the thread count. That count is process-wide, so TearDown sets
// it to 0, which restores the default, even after a failed ASSERT; otherwise the next test would
// inherit it.
class ThreadPoolConcurrency : public ::testing::Test {
 protected:
  void TearDown() override { KalvoSetNumberOfThreads(0); }
};

TEST_F(ThreadPoolConcurrency, EveryIndexRunsOnceWithASlotInRange) {
  for (int threads : {1, 2, 3, 8}) {
    KalvoSetNumberOfThreads(threads);
    const int64_t count = 10007;
    const int slots = PlanSlots(count);
    // 10007 items far exceed every count tried, so the setting alone decides the number of slots.
    ASSERT_EQ(slots, threads);
    std::vector<std::atomic<int>> runs(count);
    std::atomic<bool> slot_in_range{true};
    ParallelFor(count, slots, [&](int64_t i, int slot) {
      runs[i].fetch_add(1);
      // Tasks on several threads may write this flag, so it is atomic; it is only ever cleared, so
      // one bad slot is enough to fail the check.
      if (slot < 0 || slot >= slots) slot_in_range = false;
    });
    for (int64_t i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << "index " << i;
    EXPECT_TRUE(slot_in_range.load()) << threads << " threads";
  }
}

TEST_F(ThreadPoolConcurrency, PlanSlotsFollowsWorkAndSetting) {
  KalvoSetNumberOfThreads(8);
  EXPECT_EQ(PlanSlots(0), 1);
  // With 8 threads set, 3 items get no more than 3 slots. The next call asks for at least 40 items
  // per slot, and 100 / 40 rounds down to 2.
  EXPECT_EQ(PlanSlots(3), 3);
  EXPECT_EQ(PlanSlots(100, 40), 2);
  EXPECT_EQ(PlanSlots(100000), 8);
  KalvoSetNumberOfThreads(1 << 20);
  EXPECT_EQ(KalvoGetNumberOfThreads(), KALVO_MAX_THREADS);
  KalvoSetNumberOfThreads(-5);
  // A negative count selects the default, which depends on the machine, so only the lower bound is
  // checked.
  EXPECT_GE(KalvoGetNumberOfThreads(), 1);
}

// Runs cover the items once, in order, without empty runs: one run on one
// slot, about runs_per_slot per slot otherwise, none shorter than min_run
// but the last.
TEST(ThreadPoolRuns, CoverEveryItemOnceInOrder) {
  struct Row {
    int64_t items;
    int slots;
    int64_t min_run;
    int runs_per_slot;
    int64_t runs;  // expected count
  };
  // Row {100, 4, 1, 4}: 16 runs are aimed at, 100 / 16 rounds up to 7 items each, which gives 15
  // runs. With min_run 8 the length becomes 8 and 13 runs remain, the last holding 4 items.
  const Row rows[] = {{0, 4, 1, 4, 0},        {1, 1, 8, 4, 1},    {100, 1, 8, 4, 1},
                      {100, 4, 1, 4, 15},     {100, 4, 8, 4, 13}, {7, 8, 1, 4, 7},
                      {1000, 15, 8, 16, 125}, {5, 3, 10, 4, 1}};
  for (const Row &row : rows) {
    const Runs runs(row.items, row.slots, row.min_run, row.runs_per_slot);
    EXPECT_EQ(runs.count(), row.runs) << row.items << " items, " << row.slots << " slots";
    EXPECT_EQ(runs.Begin(0), 0);
    // With no items the count is 0, so this and the line above both check Begin(0), and the loop
    // is skipped.
    EXPECT_EQ(runs.Begin(runs.count()), row.items);
    for (int64_t r = 0; r < runs.count(); ++r) {
      const int64_t length = runs.Begin(r + 1) - runs.Begin(r);
      EXPECT_GT(length, 0) << "run " << r;
      if (r + 1 < runs.count()) {
        EXPECT_GE(length, row.min_run) << "run " << r;
      }
    }
  }
}

TEST_F(ThreadPoolConcurrency, FirstErrorReachesTheCallerAfterRunningTasksEnd) {
  KalvoSetNumberOfThreads(4);
  std::atomic<int> running{0};
  std::atomic<int> after_error{0};
  EXPECT_THROW(ParallelFor(1000, 4,
                           [&](int64_t i, int) {
                             // Index 10 throws between the increment and the decrement, so it
                             // leaves exactly 1 behind. A higher total after the call would mean
                             // ParallelFor returned while other tasks were still running.
                             running.fetch_add(1);
                             if (i == 10) throw std::bad_alloc();
                             running.fetch_sub(1);
                             after_error.fetch_add(1);
                           }),
               std::bad_alloc);
  EXPECT_EQ(running.load(), 1);  // only the failed task is still counted
  EXPECT_LT(after_error.load(), 1000);
  // The pool stays usable.
  std::atomic<int> sum{0};
  ParallelFor(100, 4, [&](int64_t i, int) { sum.fetch_add(static_cast<int>(i)); });
  EXPECT_EQ(sum.load(), 4950);
}

TEST_F(ThreadPoolConcurrency, NestedCallsRunOnTheirThreadAndConcurrentCallersShareThePool) {
  KalvoSetNumberOfThreads(4);
  auto work = [] {
    std::atomic<int64_t> sum{0};
    ParallelFor(64, 4, [&](int64_t i, int) {
      EXPECT_TRUE(InsideParallelTask());
      // Inside a task the plan is 1 slot despite the setting of 4, and the nested call below,
      // though it asks for 4 slots, must hand out slot 0 only.
      EXPECT_EQ(PlanSlots(1000), 1);
      ParallelFor(10, 4, [&](int64_t j, int slot) {
        EXPECT_EQ(slot, 0);
        // i * 10 + j takes each value from 0 to 639 once, so a lost or repeated item would
        // normally shift the sum from 639 * 640 / 2 = 204480.
        sum.fetch_add(i * 10 + j);
      });
    });
    return sum.load();
  };
  std::vector<int64_t> results(6);
  std::vector<std::thread> callers;
  // c is captured by value because the loop changes it; each caller writes its own element, and
  // the results are read only after the joins.
  for (int c = 0; c < 6; ++c) callers.emplace_back([&, c] { results[c] = work(); });
  for (auto &t : callers) t.join();
  for (int64_t r : results) EXPECT_EQ(r, 639 * 640 / 2);
}

// Not under the Concurrency name: ThreadSanitizer cannot follow threads started
// after a fork of a threaded process.
class ThreadPoolFork : public ThreadPoolConcurrency {};

TEST_F(ThreadPoolFork, AChildProcessStartsItsOwnHelpers) {
  KalvoSetNumberOfThreads(4);
  std::atomic<int> warm{0};
  // Uses the pool before the fork, so the child inherits its memory state but none of its helper
  // threads: fork() copies only the calling thread.
  ParallelFor(100, 4, [&](int64_t, int) { warm.fetch_add(1); });
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::atomic<int> count{0};
    ParallelFor(1000, 4, [&](int64_t, int) { count.fetch_add(1); });
    // _exit ends the child without the exit handlers inherited from the parent and keeps it from
    // running the remaining tests; the exit code carries the result back.
    _exit(count.load() == 1000 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED comes first; a child killed
  // by a signal fails here.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace kalvo_internal
