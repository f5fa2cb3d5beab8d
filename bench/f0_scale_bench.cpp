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
//
//   f0_scale_bench harvest|dio|dio+stonemask hum:SECONDS [THREADS]
//
// The same on a synthetic hum of that length at 16 kHz instead of a file:
// continuous voicing with no unvoiced frame, the case where the contour
// fixing has the longest stretch to hold (a few harmonics of an F0 of
// 100 .. 160 Hz gliding slowly, with a 5 Hz vibrato).
//
//   f0_scale_bench agree harvest|dio FILE.wav
//
// Compares the contour with the straightforward whole-signal computation
// of tests/support/f0_reference (one transform of the whole signal per
// channel; slow and memory-hungry on long files): prints the frames with
// the same bits, and those equal in effect (same voicing, F0 within 1e-9
// relative).
#include <kalvo/audioio.h>
#include <kalvo/dio.h>
#include <kalvo/harvest.h>
#include <kalvo/stonemask.h>
#include <kalvo/threads.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench_memory.h"
#include "f0_reference.h"

namespace {

using kalvo_bench::ResetPeak;
using kalvo_bench::StatusKilobytes;

double CpuSeconds() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         1e-6 * (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// A hum of `seconds` at fs: the phase of an F0 gliding between 100 and
// 160 Hz over 20 s with a 5 Hz, 2 % vibrato, and five harmonics.
std::vector<double> Hum(double seconds, int fs) {
  const double pi = 3.14159265358979323846;
  std::vector<double> x(static_cast<size_t>(seconds * fs));
  double phase = 0.0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / fs;
    const double f0 = (130.0 + 30.0 * std::sin(2.0 * pi * t / 20.0)) *
                      (1.0 + 0.02 * std::sin(2.0 * pi * 5.0 * t));
    phase += 2.0 * pi * f0 / fs;
    if (phase > 2.0 * pi) phase -= 2.0 * pi;
    double v = 0.0;
    for (int h = 1; h <= 5; ++h) v += std::sin(h * phase) / h;
    x[i] = 0.2 * v;
  }
  return x;
}

// Reads FILE.wav, or makes the hum of "hum:SECONDS"; false when neither.
bool Input(const std::string &name, std::vector<double> *x, int *fs) {
  if (name.compare(0, 4, "hum:") == 0) {
    const double seconds = std::atof(name.c_str() + 4);
    if (!(seconds > 0.0) || seconds > 7200.0) return false;
    *fs = 16000;
    *x = Hum(seconds, *fs);
    return true;
  }
  const int length = GetAudioLength(name.c_str());
  if (length <= 0) return false;
  x->assign(length, 0.0);
  int bits = 0;
  wavread(name.c_str(), fs, &bits, x->data());
  return true;
}

// The agreement of the library's contour with the whole-signal reference.
int Agree(const std::string &estimator, const std::vector<double> &x, int fs) {
  const int n = static_cast<int>(x.size());
  std::vector<double> got, want;
  if (estimator == "harvest") {
    HarvestOption option;
    InitializeHarvestOption(&option);
    const int frames = GetSamplesForHarvest(fs, n, option.frame_period);
    std::vector<double> t(frames);
    got.resize(frames);
    Harvest(x.data(), n, fs, &option, t.data(), got.data());
    want = kalvo_reference::ReferenceHarvest(x, fs, option).f0;
  } else if (estimator == "dio") {
    DioOption option;
    InitializeDioOption(&option);
    const int frames = GetSamplesForDIO(fs, n, option.frame_period);
    std::vector<double> t(frames);
    got.resize(frames);
    Dio(x.data(), n, fs, &option, t.data(), got.data());
    want = kalvo_reference::ReferenceDio(x, fs, option).f0;
  } else {
    std::fprintf(stderr, "agree: harvest or dio\n");
    return 2;
  }
  long identical = 0, equal = 0, voiced = 0;
  double largest = 0.0;
  for (size_t i = 0; i < got.size() && i < want.size(); ++i) {
    identical += std::memcmp(&got[i], &want[i], sizeof(double)) == 0;
    const bool same = (got[i] == 0.0) == (want[i] == 0.0) &&
                      std::fabs(got[i] - want[i]) <= 1e-9 * std::fabs(want[i]);
    equal += same;
    voiced += want[i] > 0.0;
    if (want[i] > 0.0 && got[i] > 0.0)
      largest = std::max(largest, std::fabs(got[i] - want[i]) / want[i]);
  }
  std::printf(
      "%s %.1f s audio: %ld frames (%ld voiced), %ld equal in effect (%.4f %%), "
      "%ld identical, largest relative difference on frames voiced in both %.3g\n",
      estimator.c_str(), static_cast<double>(n) / fs, static_cast<long>(got.size()), voiced, equal,
      100.0 * equal / got.size(), identical, largest);
  return equal >= 0.999 * got.size() ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 4 && std::string(argv[1]) == "agree") {
    std::vector<double> x;
    int fs = 0;
    if (!Input(argv[3], &x, &fs)) {
      std::fprintf(stderr, "cannot read %s\n", argv[3]);
      return 1;
    }
    return Agree(argv[2], x, fs);
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s harvest|dio|dio+stonemask FILE.wav|hum:SECONDS [THREADS]\n",
                 argv[0]);
    return 2;
  }
  const std::string estimator = argv[1];
  if (estimator != "harvest" && estimator != "dio" && estimator != "dio+stonemask") {
    std::fprintf(stderr, "unknown estimator %s\n", argv[1]);
    return 2;
  }
  std::vector<double> x;
  int fs = 0;
  if (!Input(argv[2], &x, &fs)) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 1;
  }
  const int x_length = static_cast<int>(x.size());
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
  // FNV-1a over the bits of the contour (the refined one for StoneMask), to
  // compare builds and thread counts.
  uint64_t digest = 1469598103934665603ULL;
  for (double v : estimator == "dio+stonemask" ? refined : f0) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int b = 0; b < 64; b += 8) digest = (digest ^ ((bits >> b) & 0xff)) * 1099511628211ULL;
  }
  std::printf(
      "%s %.1f s audio, %d threads: cpu %.3f s, wall %.3f s, %.4f cpu s per s, "
      "working memory %.1f MiB (%d of %d frames voiced, digest %016llx)\n",
      estimator.c_str(), seconds, KalvoGetNumberOfThreads(), cpu, wall, cpu / seconds,
      (peak - before) / 1024.0, voiced, frames, static_cast<unsigned long long>(digest));
  return 0;
}
