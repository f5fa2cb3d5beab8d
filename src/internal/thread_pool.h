// The library's one pool of helper threads. Internal to the library.
//
// ParallelFor runs task(index, slot) for every index in [0, count) on the
// calling thread and up to slots - 1 helper threads. `slot` (0 .. slots - 1)
// names the thread running the task for the duration of the call, so that a
// caller can give each slot its own scratch (FFT plans, buffers) sized by
// PlanSlots() beforehand. Which slot runs which index is not fixed: tasks
// must write disjoint outputs, and anything combined across indices must be
// combined afterwards in index order, so that results do not depend on the
// thread count.
//
// A ParallelFor inside a task (from any thread) runs its indices on the
// thread that calls it, in order, with slot 0. The first exception a task
// throws stops the hand-out of further indices; ParallelFor returns after
// every running task has ended and rethrows it on the calling thread.
#ifndef KALVO_SRC_INTERNAL_THREAD_POOL_H_
#define KALVO_SRC_INTERNAL_THREAD_POOL_H_

#include <cstdint>
#include <functional>

namespace kalvo_internal {

// The process-wide thread count (KalvoGetNumberOfThreads), >= 1.
int ThreadCount();

// The number of slots a ParallelFor over `count` indices will use when each
// thread should get at least `min_per_slot` of them: between 1 and
// ThreadCount(), 1 inside a running task.
int PlanSlots(int64_t count, int64_t min_per_slot = 1);

// Runs task(index, slot) for index = 0 .. count - 1 with slot < slots
// (slots as returned by PlanSlots; 1 or less runs everything here, in order).
void ParallelFor(int64_t count, int slots, const std::function<void(int64_t, int)> &task);

// Whether the calling thread is running a ParallelFor task.
bool InsideParallelTask();

// Consecutive runs of `items` items to hand to ParallelFor over `slots`
// slots: one run on one slot, else about runs_per_slot runs per slot (so
// that runs of uneven cost even out) of at least min_run items. Run r holds
// the items Begin(r) .. Begin(r + 1) - 1.
class Runs {
 public:
  Runs(int64_t items, int slots, int64_t min_run = 1, int runs_per_slot = 4);
  int64_t count() const { return count_; }
  int64_t Begin(int64_t run) const { return run >= count_ ? items_ : run * length_; }

 private:
  int64_t items_;
  int64_t length_;
  int64_t count_;
};

}  // namespace kalvo_internal

#endif  // KALVO_SRC_INTERNAL_THREAD_POOL_H_
