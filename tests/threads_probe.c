/* Prints the thread count the library settles on (KALVO_THREADS from the
 * environment, or the default), then the processor count this process may
 * run on, for tests/threads_test.cpp. */
#define _GNU_SOURCE
#include <kalvo/threads.h>
#include <sched.h>
#include <stdio.h>

int main(void) {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int processors = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : -1;
  printf("%d %d\n", KalvoGetNumberOfThreads(), processors);
  return 0;
}
