/*
 * Loads a WAV file as samples, with a generated signal as the fallback when that load comes back
 * empty.
 */
#include "bench_audio.h"

#include <kalvo/audioio.h>

#include <cmath>

namespace kalvo_bench {

Audio ReadAudio(const std::string &path) {
  Audio a;
  const int length = GetAudioLength(path.c_str());
  if (length <= 0) return a;
  a.x.resize(length);
  int bits = 0;
  wavread(path.c_str(), &a.fs, &bits, a.x.data());
  // Dropping the samples too means a non-empty x implies a positive fs.
  if (a.fs <= 0) a = Audio();
  return a;
}

Audio LoadOrSynthesize(const char *file, int fs, double seconds) {
  Audio a = ReadAudio(std::string(KALVO_SHARED_DATA_DIR) + "/speech/" + file);
  if (!a.x.empty()) return a;
  const double pi = 3.141592653589793;
  a.fs = fs;
  a.x.resize(static_cast<size_t>(seconds * fs));
  double phase = 0.0;
  for (size_t n = 0; n < a.x.size(); ++n) {
    const double f0 = 110.0 + 60.0 * std::sin(2.0 * pi * n / fs);
    double v = 0.0;
    // Harmonics at or above fs / 2 would alias; at 16 kHz all ten fit, the highest peaking at 1700
    // Hz.
    for (int h = 1; h <= 10 && h * f0 < fs / 2.0; ++h) v += std::sin(h * phase) / h;
    a.x[n] = 0.3 * v;
    phase += 2.0 * pi * f0 / fs;
  }
  return a;
}

}  // namespace kalvo_bench
