// Replacement global allocation functions for the tests that watch the
// library's allocations. Linked only into those test programs (see
// tests/CMakeLists.txt): every operator new of such a program, including
// the shared library's, goes through here.
#ifndef KALVO_TESTS_ALLOC_ALLOCATION_HOOK_H_
#define KALVO_TESTS_ALLOC_ALLOCATION_HOOK_H_

#include <functional>

namespace kalvo_test {

struct FailedRun {
  bool threw = false;  // `call` ended with std::bad_alloc
  long injected = 0;   // allocations made to fail (0 or 1)
};

// Runs `call` with the n-th allocation (n >= 1) made on a thread other than
// the calling one failing with std::bad_alloc, which is caught here.
FailedRun RunWithHelperAllocationFailing(long n, const std::function<void()> &call);

// The allocations made on any thread while `call` runs.
long CountAllocations(const std::function<void()> &call);

}  // namespace kalvo_test

#endif  // KALVO_TESTS_ALLOC_ALLOCATION_HOOK_H_
