// The process-wide thread count from KALVO_THREADS, read in a fresh process
// for each value (the library reads the variable once): whole numbers of at
// least 1 with blanks around them are taken, values above the limit are
// limited, and everything else leaves the processor count.
#include <gtest/gtest.h>
#include <kalvo/threads.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "cli_runner.h"

namespace {

TEST(ThreadsEnvironment, KalvoThreadsValues) {
  struct Case {
    const char *value;  // nullptr: unset
    int expected;       // 0: the processor count
  };
  const Case cases[] = {{nullptr, 0},
                        {"3", 3},
                        {" 5 ", 5},
                        {"1", 1},
                        {"0", 0},
                        {"-1", 0},
                        {"junk", 0},
                        {"4x", 0},
                        {"", 0},
                        {"1000000", KALVO_MAX_THREADS},
                        {"99999999999999999999", KALVO_MAX_THREADS}};
  for (const Case &c : cases) {
    const std::string shown = c.value == nullptr ? "(unset)" : "\"" + std::string(c.value) + "\"";
    std::vector<std::string> argv = {"/usr/bin/env", "-u", "KALVO_THREADS"};
    if (c.value != nullptr) argv.push_back(std::string("KALVO_THREADS=") + c.value);
    argv.push_back(KALVO_THREADS_PROBE_PATH);
    const kalvo_test::ProcessResult r = kalvo_test::RunProcess(argv);
    ASSERT_EQ(r.status, 0) << shown << ": " << r.err;
    int threads = 0, processors = 0;
    ASSERT_EQ(std::sscanf(r.out.c_str(), "%d %d", &threads, &processors), 2) << r.out;
    const int expected = c.expected > 0 ? c.expected : std::min(processors, KALVO_MAX_THREADS);
    EXPECT_EQ(threads, expected) << "KALVO_THREADS " << shown;
  }
}

// Set in the process, the count overrides the environment until it is reset.
TEST(ThreadsEnvironment, SettingOverridesAndResetRestoresTheDefault) {
  const int initial = KalvoGetNumberOfThreads();
  KalvoSetNumberOfThreads(3);
  EXPECT_EQ(KalvoGetNumberOfThreads(), 3);
  KalvoSetNumberOfThreads(KALVO_MAX_THREADS + 1);
  EXPECT_EQ(KalvoGetNumberOfThreads(), KALVO_MAX_THREADS);
  KalvoSetNumberOfThreads(0);
  EXPECT_EQ(KalvoGetNumberOfThreads(), initial);
  KalvoSetNumberOfThreads(-2);
  EXPECT_EQ(KalvoGetNumberOfThreads(), initial);
}

}  // namespace
