// Time and working memory of one F0 estimation on a WAV file, for the long
// recordings (minutes to an hour) that Google Benchmark's repetitions would
// make too slow; bench/f0_scale.sh runs it next to SPTK's RAPT and SWIPE'.
//
//   f0_scale_bench harvest|dio|dio+stonemask FILE.wav [THREADS]
//
// Prints one line: seconds of audio, threads, CPU seconds, wall seconds,
// CPU seconds per second of audio, and the estimator's own working memory
// in MiB: the peak resident size during the call (the kernel's high-water
// mark, reset just before it) minus the resident size before it, so that
// the caller's waveform and output arrays do not count.
#include <kalvo/audioio.h>
#include <kalvo/dio.h>
#include <kalvo/harvest.h>
#include <kalvo/stonemask.h>
#include <kalvo/threads.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// A field of /proc/self/status in kB ("VmRSS", "VmHWM"), or -1.
long StatusKilobytes(const char *field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t length = std::strlen(field);
  while (std::getline(status, line))
    if (line.compare(0, length, field) == 0 && line[length] == ':')
      return std::strtol(line.c_str() + length + 1, nullptr, 10);
  return -1;
}

// Resets the high-water mark to the current resident size.
void ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

double CpuSeconds() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         1e-6 * (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s harvest|dio|dio+stonemask FILE.wav [THREADS]\n", argv[0]);
    return 2;
  }
  const std::string estimator = argv[1];
  if (estimator != "harvest" && estimator != "dio" && estimator != "dio+stonemask") {
    std::fprintf(stderr, "unknown estimator %s\n", argv[1]);
    return 2;
  }
  const int x_length = GetAudioLength(argv[2]);
  if (x_length <= 0) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 1;
  }
  std::vector<double> x(x_length);
  int fs = 0, bits = 0;
  wavread(argv[2], &fs, &bits, x.data());
  if (argc > 3) KalvoSetNumberOfThreads(std::atoi(argv[3]));

  HarvestOption harvest;
  InitializeHarvestOption(&harvest);
  DioOption dio;
  InitializeDioOption(&dio);
  const int frames = estimator == "harvest" ? GetSamplesForHarvest(fs, x_length, 5.0)
                                            : GetSamplesForDIO(fs, x_length, 5.0);
  // The caller's arrays, touched so that they are resident before the call.
  std::vector<double> times(frames, 0.0), f0(frames, 0.0), refined(frames, 0.0);

  ResetPeak();
  const long before = StatusKilobytes("VmRSS");
  const double cpu_start = CpuSeconds();
  const auto wall_start = std::chrono::steady_clock::now();
  if (estimator == "harvest") {
    Harvest(x.data(), x_length, fs, &harvest, times.data(), f0.data());
  } else {
    Dio(x.data(), x_length, fs, &dio, times.data(), f0.data());
    if (estimator == "dio+stonemask")
      StoneMask(x.data(), x_length, fs, times.data(), f0.data(), frames, refined.data());
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  const double cpu = CpuSeconds() - cpu_start;
  const long peak = StatusKilobytes("VmHWM");

  const double seconds = static_cast<double>(x_length) / fs;
  int voiced = 0;
  for (double v : f0) voiced += v > 0.0;
  std::printf(
      "%s %.1f s audio, %d threads: cpu %.3f s, wall %.3f s, %.4f cpu s per s, "
      "working memory %.1f MiB (%d of %d frames voiced)\n",
      estimator.c_str(), seconds, KalvoGetNumberOfThreads(), cpu, wall, cpu / seconds,
      (peak - before) / 1024.0, voiced, frames);
  return 0;
}
