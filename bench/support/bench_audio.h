// The recordings the benchmarks run on.
#ifndef KALVO_BENCH_SUPPORT_BENCH_AUDIO_H_
#define KALVO_BENCH_SUPPORT_BENCH_AUDIO_H_

#include <string>
#include <vector>

namespace kalvo_bench {

struct Audio {
  std::vector<double> x;
  int fs = 0;
};

// The samples of a WAV file as wavread gives them; empty (fs 0) when the
// file cannot be read.
Audio ReadAudio(const std::string &path);

// The shared recording speech/<file>, or `seconds` of a gliding harmonic
// signal at fs when the data set is absent.
Audio LoadOrSynthesize(const char *file, int fs, double seconds);

}  // namespace kalvo_bench

#endif  // KALVO_BENCH_SUPPORT_BENCH_AUDIO_H_
