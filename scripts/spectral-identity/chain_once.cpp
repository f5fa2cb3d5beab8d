// Runs CheapTrick, D4C and Synthesis once each on a recording with a given F0
// contour (raw doubles, as cached by identity_digest), for profilers that
// count instructions, e.g.
//   valgrind --tool=callgrind --toggle-collect=CheapTrick chain_once ...
// usage: chain_once WAV T_FILE F0_FILE [REPEATS]
#include <audioio.h>
#include <cheaptrick.h>
#include <d4c.h>
#include <synthesis.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace {

std::vector<double> Load(const char *path) {
  std::vector<double> v;
  FILE *f = std::fopen(path, "rb");
  if (f == nullptr) return v;
  double d;
  while (std::fread(&d, sizeof d, 1, f) == 1) v.push_back(d);
  std::fclose(f);
  return v;
}

// Processor time of the calling thread, which leaves out the time the thread
// waits while other processes run on its core (the figures are then less
// sensitive to the load of a shared machine; cache and memory contention
// still show).
double ThreadSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + 1e-9 * t.tv_nsec;
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) return 2;
  const int repeats = argc > 4 ? std::atoi(argv[4]) : 1;
  const int x_length = GetAudioLength(argv[1]);
  if (x_length <= 0) return 1;
  std::vector<double> x(x_length);
  int fs = 0, bits = 0;
  wavread(argv[1], &fs, &bits, x.data());
  const std::vector<double> t = Load(argv[2]), f0 = Load(argv[3]);
  const int frames = static_cast<int>(f0.size());
  CheapTrickOption ct;
  InitializeCheapTrickOption(fs, &ct);
  const int bins = ct.fft_size / 2 + 1;
  std::vector<std::vector<double>> sp(frames, std::vector<double>(bins)), ap = sp;
  std::vector<double *> spr, apr;
  for (int i = 0; i < frames; ++i) {
    spr.push_back(sp[i].data());
    apr.push_back(ap[i].data());
  }
  std::vector<const double *> spc(spr.begin(), spr.end()), apc(apr.begin(), apr.end());
  D4COption d4;
  InitializeD4COption(&d4);
  std::vector<double> y(x_length);
  double best[3] = {1e9, 1e9, 1e9}, best_cpu[3] = {1e9, 1e9, 1e9};
  for (int r = 0; r < repeats; ++r) {
    for (int stage = 0; stage < 3; ++stage) {
      const auto start = std::chrono::steady_clock::now();
      const double start_cpu = ThreadSeconds();
      if (stage == 0)
        CheapTrick(x.data(), x_length, fs, t.data(), f0.data(), frames, &ct, spr.data());
      else if (stage == 1)
        D4C(x.data(), x_length, fs, t.data(), f0.data(), frames, ct.fft_size, &d4, apr.data());
      else
        Synthesis(f0.data(), frames, spc.data(), apc.data(), ct.fft_size, 5.0, fs, x_length,
                  y.data());
      const double s = Seconds(start), c = ThreadSeconds() - start_cpu;
      if (s < best[stage]) best[stage] = s;
      if (c < best_cpu[stage]) best_cpu[stage] = c;
    }
  }
  const double duration = static_cast<double>(x_length) / fs;
  std::printf("RTF (best of %d): CheapTrick %.5f D4C %.5f Synthesis %.5f total %.5f\n", repeats,
              best[0] / duration, best[1] / duration, best[2] / duration,
              (best[0] + best[1] + best[2]) / duration);
  std::printf("CPU (best of %d): CheapTrick %.5f D4C %.5f Synthesis %.5f total %.5f\n", repeats,
              best_cpu[0] / duration, best_cpu[1] / duration, best_cpu[2] / duration,
              (best_cpu[0] + best_cpu[1] + best_cpu[2]) / duration);
  return 0;
}
