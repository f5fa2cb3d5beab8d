// The WAV functions keep no state: threads that write, size and read their
// own files at the same time get exactly the sequential results.
#include <gtest/gtest.h>
#include <kalvo/audioio.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Result {
  int length = 0, fs = 0, bits = 0;
  std::vector<double> x;
  bool operator==(const Result &o) const {
    return length == o.length && fs == o.fs && bits == o.bits && x == o.x;
  }
};

// Writes a tone of its own length and rate, reads it back several times.
Result RunJob(int job, const std::string &path) {
  const int fs = 8000 + 1000 * job, n = 3000 + 517 * job;
  std::vector<double> y(n);
  for (int i = 0; i < n; ++i) y[i] = 0.8 * std::sin(0.01 * (job + 1) * i) + (i % 7) * 1e-3;
  Result r;
  for (int round = 0; round < 5; ++round) {
    wavwrite(y.data(), n, fs, 16, path.c_str());
    r.length = GetAudioLength(path.c_str());
    r.x.assign(r.length > 0 ? r.length : 0, 0.0);
    wavread(path.c_str(), &r.fs, &r.bits, r.x.data());
  }
  std::remove(path.c_str());
  return r;
}

TEST(AudioioConcurrency, ThreadsOnDistinctFilesMatchSequentialResults) {
  const int kJobs = 6;
  std::vector<std::string> paths;
  for (int j = 0; j < kJobs; ++j)
    paths.push_back(::testing::TempDir() + "kalvo_audioio_concurrency_" + std::to_string(getpid()) +
                    "_" + std::to_string(j) + ".wav");
  std::vector<Result> sequential(kJobs), parallel(kJobs);
  for (int j = 0; j < kJobs; ++j) sequential[j] = RunJob(j, paths[j]);
  std::vector<std::thread> threads;
  for (int j = 0; j < kJobs; ++j)
    threads.emplace_back([&, j] { parallel[j] = RunJob(j, paths[j]); });
  for (std::thread &t : threads) t.join();
  for (int j = 0; j < kJobs; ++j) {
    SCOPED_TRACE("job " + std::to_string(j));
    EXPECT_EQ(sequential[j].length, 3000 + 517 * j);
    EXPECT_EQ(sequential[j].fs, 8000 + 1000 * j);
    EXPECT_EQ(sequential[j].bits, 16);
    EXPECT_TRUE(parallel[j] == sequential[j]);
  }
}

}  // namespace
