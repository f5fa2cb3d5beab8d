/*
 * Sends the global operator new through Allocate, which can count allocations or make one throw.
 * The two runners arm it through shared globals, run the callback and disarm it, so their calls
 * must not overlap.
 */
#include "allocation_hook.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

namespace {

std::atomic<long> g_countdown{0};  // > 0: armed
std::atomic<long> g_injected{0};
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
std::thread::id g_caller;

void *Allocate(std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
  // The order of the tests keeps the caller's own allocations from using up the countdown.
  // fetch_sub returns the old value: with n = 2 the first helper allocation sees 2 and passes, the
  // second sees 1 and throws.
  if (g_countdown.load(std::memory_order_relaxed) > 0 && std::this_thread::get_id() != g_caller &&
      g_countdown.fetch_sub(1) == 1) {
    g_injected.fetch_add(1);
    throw std::bad_alloc();
  }
  // malloc(0) may return null, which would look like exhaustion.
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

namespace kalvo_test {

FailedRun RunWithHelperAllocationFailing(long n, const std::function<void()> &call) {
  FailedRun run;
  g_caller = std::this_thread::get_id();
  g_injected = 0;
  g_countdown = n;
  try {
    call();
  } catch (const std::bad_alloc &) {
    run.threw = true;
  }
  g_countdown = 0;
  run.injected = g_injected.load();
  return run;
}

long CountAllocations(const std::function<void()> &call) {
  g_allocations = 0;
  g_counting = true;
  call();
  g_counting = false;
  return g_allocations.load();
}

}  // namespace kalvo_test
