/*
 * Decides how many threads one library call may use. A stored request above 0 wins; 0 falls
 * through to a default taken from the environment or else the processor count. That default is
 * computed once, on the first read that needs it, so later changes to KALVO_THREADS or the
 * affinity mask go unseen.
 */
#include "threads.h"

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

namespace {

std::atomic<int> requested_threads{0};  // 0: the default

int ClampThreads(long n) { return n > KALVO_MAX_THREADS ? KALVO_MAX_THREADS : static_cast<int>(n); }

int ProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

// A whole number >= 1 with optional blanks around it; 0 otherwise.
long ParseThreadsVariable(const char *text) {
  if (text == nullptr) return 0;
  char *end = nullptr;
  errno = 0;
  const long n = std::strtol(text, &end, 10);
  if (end == text) return 0;
  while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') ++end;
  if (*end != '\0' || n < 1) return 0;
  // strtol saturates on overflow, so a huge positive number becomes the maximum; a huge negative
  // one was already refused by n < 1.
  if (errno == ERANGE) return KALVO_MAX_THREADS;
  return n;
}

int DefaultThreads() {
  static const int threads = [] {
    const long from_environment = ParseThreadsVariable(std::getenv("KALVO_THREADS"));
    return ClampThreads(from_environment > 0 ? from_environment : ProcessorCount());
  }();
  return threads;
}

}  // namespace

void KalvoSetNumberOfThreads(int n) { requested_threads.store(n > 0 ? ClampThreads(n) : 0); }

int KalvoGetNumberOfThreads(void) {
  const int n = requested_threads.load();
  return n > 0 ? n : DefaultThreads();
}
