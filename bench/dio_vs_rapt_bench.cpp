// Dio against RAPT (the F0 estimator of SPTK 3.9, `pitch -a 0`) on the same
// audio: examples/arctic_jmk_a0001_16k.wav, 4.13 s of speech at 16 kHz.
//
//   BM_Dio            Dio with the default options (speed 1) in-process, per
//                     call on the whole utterance.
//   BM_RaptPerFile    the RAPT binary with the matching settings (5 ms frames,
//                     71 .. 800 Hz) on a raw float file holding the
//                     utterance once and on one holding it ten times; the
//                     iteration time is (t10 - t1) / 9, the cost of one
//                     utterance with the process start-up and file set-up
//                     taken out. The counter cpu_ms is the same difference of
//                     the child's user + system time.
//
// Both run on one core when the benchmark is pinned, since the child inherits
// the affinity. The comparison used for the project's speed target:
//
//   taskset -c 3 build/release/bench/dio_vs_rapt_bench
//       --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
//
// (one command line).
//
// Where Dio's time goes (builtin FFT engine, this utterance, one 131072-point
// real transform per signal, low-cut filter and channel window plus one
// inverse per channel): about half in the transforms, a quarter in the
// kernel's first touch of the call's fresh scratch (about 4 MB: the
// transform buffers and tables, the signal buffer, the shared spectrum), a
// tenth in the cos and sin of the twiddle tables, 7 % in the event series.
//
// The RAPT binary is /usr/libexec/sptk/bin/pitch (Debian package sptk) or
// the path in KALVO_RAPT_PITCH; without it BM_RaptPerFile is skipped. The
// samples go to RAPT as float32 in the 16-bit range, which is the scale it
// expects, and to Dio as the doubles wavread gives.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <kalvo/audioio.h>
#include <kalvo/dio.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_audio.h"

extern char **environ;

namespace {

using kalvo_bench::Audio;

const Audio &Utterance() {
  static const Audio audio =
      kalvo_bench::ReadAudio(std::string(KALVO_SOURCE_DIR) + "/examples/arctic_jmk_a0001_16k.wav");
  return audio;
}

void BM_Dio(benchmark::State &state) {
  const Audio &a = Utterance();
  if (a.x.empty()) {
    state.SkipWithError("examples/arctic_jmk_a0001_16k.wav not found");
    return;
  }
  DioOption option;
  InitializeDioOption(&option);
  const int x_length = static_cast<int>(a.x.size());
  const int n = GetSamplesForDIO(a.fs, x_length, option.frame_period);
  std::vector<double> t(n), f0(n);
  for (auto _ : state) {
    Dio(a.x.data(), x_length, a.fs, &option, t.data(), f0.data());
    benchmark::DoNotOptimize(f0.data());
  }
  state.counters["audio_s"] = static_cast<double>(x_length) / a.fs;
}
BENCHMARK(BM_Dio)->Unit(benchmark::kMillisecond);

// A raw float32 file of the utterance repeated `copies` times, removed at
// exit.
struct RawFile {
  std::string path;
  ~RawFile() {
    if (!path.empty()) std::remove(path.c_str());
  }
};

bool WriteRaw(const Audio &a, int copies, RawFile *file) {
  const char *dir = std::getenv("TMPDIR");
  std::string pattern =
      std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/kalvo_rapt_XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) return false;
  file->path = name.data();
  std::vector<float> samples(a.x.size());
  for (size_t i = 0; i < a.x.size(); ++i) samples[i] = static_cast<float>(a.x[i] * 32768.0);
  FILE *out = fdopen(fd, "wb");
  if (out == nullptr) {
    close(fd);
    return false;
  }
  bool ok = true;
  for (int c = 0; c < copies && ok; ++c)
    ok = std::fwrite(samples.data(), sizeof(float), samples.size(), out) == samples.size();
  return std::fclose(out) == 0 && ok;
}

// Runs the command with its output discarded; wall seconds and the child's
// CPU seconds, or a negative wall time on failure.
void RunDiscardingOutput(const std::vector<std::string> &command, double *wall, double *cpu) {
  std::vector<char *> argv;
  for (const std::string &s : command) argv.push_back(const_cast<char *>(s.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  struct rusage usage = {};
  if (spawned != 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    *wall = -1.0;
    return;
  }
  *wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  *cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec * 1e-6;
}

void BM_RaptPerFile(benchmark::State &state) {
  const Audio &a = Utterance();
  const char *configured = std::getenv("KALVO_RAPT_PITCH");
  const std::string pitch =
      configured != nullptr && *configured != '\0' ? configured : "/usr/libexec/sptk/bin/pitch";
  if (a.x.empty() || access(pitch.c_str(), X_OK) != 0) {
    state.SkipWithError("RAPT binary or example audio not found");
    return;
  }
  RawFile once, ten_times;
  if (!WriteRaw(a, 1, &once) || !WriteRaw(a, 10, &ten_times)) {
    state.SkipWithError("cannot write the raw input files");
    return;
  }
  const auto command = [&](const std::string &file) {
    return std::vector<std::string>{pitch,
                                    "-a",
                                    "0",
                                    "-s",
                                    std::to_string(a.fs / 1000.0),
                                    "-p",
                                    std::to_string(a.fs / 200),
                                    "-L",
                                    "71",
                                    "-H",
                                    "800",
                                    "-o",
                                    "1",
                                    file};
  };
  double cpu_total = 0.0;
  for (auto _ : state) {
    double wall1 = 0.0, cpu1 = 0.0, wall10 = 0.0, cpu10 = 0.0;
    RunDiscardingOutput(command(once.path), &wall1, &cpu1);
    RunDiscardingOutput(command(ten_times.path), &wall10, &cpu10);
    if (wall1 < 0.0 || wall10 < 0.0) {
      state.SkipWithError("the RAPT binary failed");
      return;
    }
    state.SetIterationTime((wall10 - wall1) / 9.0);
    cpu_total += (cpu10 - cpu1) / 9.0;
  }
  state.counters["cpu_ms"] = 1e3 * cpu_total / static_cast<double>(state.iterations());
  state.counters["audio_s"] = static_cast<double>(a.x.size()) / a.fs;
}
BENCHMARK(BM_RaptPerFile)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
