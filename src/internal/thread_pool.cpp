/*
 * Runs indexed tasks on the calling thread plus detached helper threads that are started on demand
 * and kept for later calls. ParallelFor places a job on its own stack, queues it and works on it
 * as slot 0, while idle helpers take the job at the front of the queue. Participants draw indices
 * from one atomic counter, so faster threads take more of them. The caller unlinks the job and
 * waits for its helpers before returning, which keeps the stack object alive while they use it.
 */
#include "internal/thread_pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "threads.h"

namespace kalvo_internal {
namespace {

thread_local bool inside_task = false;

// One ParallelFor in flight. The caller owns it (on its stack) and holds
// slot 0; helpers join under the pool's mutex.
struct Job {
  const std::function<void(int64_t, int)> *task = nullptr;
  int64_t count = 0;
  int max_slots = 1;
  std::atomic<int64_t> next{0};
  std::atomic<bool> failed{false};
  // Guarded by the pool's mutex:
  int joined = 1;
  int active = 0;
  std::exception_ptr error;
  std::condition_variable finished;
};

struct Pool {
  std::mutex mutex;
  std::condition_variable work;
  std::deque<Job *> queue;
  int threads = 0;
  Pool *abandoned = nullptr;  // a pool left behind by fork(), kept reachable

  void EnsureThreads(int n);  // with the mutex held
  void WorkerLoop();
};

std::mutex pool_mutex;
Pool *pool = nullptr;

void RunIndices(Pool *owner, Job *job, int slot) {
  const bool was_inside = inside_task;
  inside_task = true;
  // Relaxed suffices because the flag only stops further draws; the exception itself is read under
  // the mutex.
  while (!job->failed.load(std::memory_order_relaxed)) {
    const int64_t index = job->next.fetch_add(1);
    // Each participant may push the counter past count once, so a drawn index has to be checked
    // before use.
    if (index >= job->count) break;
    try {
      (*job->task)(index, slot);
    } catch (...) {
      std::lock_guard<std::mutex> lock(owner->mutex);
      if (!job->error) job->error = std::current_exception();
      job->failed.store(true);
    }
  }
  inside_task = was_inside;
}

void Pool::EnsureThreads(int n) {
  while (threads < n) {
    try {
      std::thread(&Pool::WorkerLoop, this).detach();
    } catch (...) {
      return;  // fewer helpers: the caller runs whatever they leave
    }
    ++threads;
  }
}

void Pool::WorkerLoop() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    work.wait(lock, [this] { return !queue.empty(); });
    Job *job = queue.front();
    // A full, exhausted or failed job has nothing left for a helper, so it is unlinked and the
    // wait looks at the next one.
    if (job->joined >= job->max_slots || job->next.load() >= job->count || job->failed.load()) {
      queue.pop_front();
      continue;
    }
    const int slot = job->joined++;
    ++job->active;
    if (job->joined >= job->max_slots) queue.pop_front();
    lock.unlock();
    RunIndices(this, job, slot);
    lock.lock();
    // Notified with the mutex held: the caller cannot wake and destroy the job until this thread
    // lets go, and the job is not touched afterwards.
    if (--job->active == 0) job->finished.notify_all();
  }
}

// fork() keeps only the calling thread: the child leaves the parent's pool
// (and its mutex, which a vanished helper may hold) alone and starts anew.
void BeforeFork() { pool_mutex.lock(); }
void AfterForkInParent() { pool_mutex.unlock(); }
void AfterForkInChild() {
  if (pool != nullptr) {
    Pool *fresh = new (std::nothrow) Pool;
    if (fresh != nullptr) fresh->abandoned = pool;
    // If the allocation failed this is null, and GetPool creates a pool on the next use.
    pool = fresh;
  }
  pool_mutex.unlock();
}

Pool *GetPool() {
  std::lock_guard<std::mutex> lock(pool_mutex);
  if (pool == nullptr) {
    static bool fork_handlers = false;
    if (!fork_handlers) {
      pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
      fork_handlers = true;
    }
    pool = new Pool;
  }
  return pool;
}

}  // namespace

int ThreadCount() { return KalvoGetNumberOfThreads(); }

bool InsideParallelTask() { return inside_task; }

int PlanSlots(int64_t count, int64_t min_per_slot) {
  if (inside_task || count <= 1) return 1;
  // With 200 indices, at least 64 per slot and 8 threads, 200 / 64 gives 3 slots.
  const int64_t by_work = count / std::max<int64_t>(min_per_slot, 1);
  return static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(ThreadCount(), by_work)));
}

Runs::Runs(int64_t items, int slots, int64_t min_run, int runs_per_slot)
    : items_(items > 0 ? items : 0) {
  if (items_ == 0) {
    length_ = 1;
    count_ = 0;
    return;
  }
  if (slots <= 1) {
    length_ = items_;
  } else {
    const int64_t target = std::max(1, runs_per_slot) * static_cast<int64_t>(slots);
    // Rounds up: 1000 items on 4 slots with 4 runs each and min_run 64 give max(64, 63) = 64 items
    // per run, so 16 runs, the last holding 40.
    length_ = std::max<int64_t>(std::max<int64_t>(min_run, 1), (items_ + target - 1) / target);
  }
  count_ = (items_ + length_ - 1) / length_;
}

void ParallelFor(int64_t count, int slots, const std::function<void(int64_t, int)> &task) {
  if (count <= 0) return;
  if (slots <= 1 || count == 1 || inside_task) {
    for (int64_t i = 0; i < count; ++i) task(i, 0);
    return;
  }
  Pool *owner = GetPool();
  Job job;
  job.task = &task;
  job.count = count;
  job.max_slots = static_cast<int>(std::min<int64_t>(slots, count));
  {
    std::lock_guard<std::mutex> lock(owner->mutex);
    owner->EnsureThreads(job.max_slots - 1);
    owner->queue.push_back(&job);
  }
  owner->work.notify_all();
  RunIndices(owner, &job, 0);
  std::exception_ptr error;
  {
    std::unique_lock<std::mutex> lock(owner->mutex);
    const auto it = std::find(owner->queue.begin(), owner->queue.end(), &job);
    // Unlinking under the mutex keeps new helpers from joining, so active can only fall during the
    // wait.
    if (it != owner->queue.end()) owner->queue.erase(it);
    job.finished.wait(lock, [&job] { return job.active == 0; });
    error = job.error;
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace kalvo_internal
