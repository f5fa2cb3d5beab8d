// Digests of the outputs of CheapTrick, D4C, Synthesis and of the shared
// helpers they use (LinearSmoothing, DCCorrection, GetMinimumPhaseSpectrum,
// interp1, interp1Q) on a fixed set of inputs: the bundled and shared speech
// recordings at several sampling rates, synthetic signals, unusual F0
// contours, options and frame grids. Two builds compute the same numbers
// exactly when they print the same lines; see scripts/spectral-identity/run.
//
// usage: identity_digest SOURCE_DIR SHARED_DATA_DIR CACHE_DIR
// The F0 contours estimated from the recordings are kept in CACHE_DIR, so
// that a change of the F0 estimators between two builds does not show up
// here.
#include <audioio.h>
#include <cheaptrick.h>
#include <common.h>
#include <d4c.h>
#include <dio.h>
#include <harvest.h>
#include <matlabfunctions.h>
#include <stonemask.h>
#include <synthesis.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

const double kPi = 3.141592653589793;

// Byte-wise xor-and-multiply hash with 64-bit wraparound. It works on the bit patterns of doubles,
// so 0.0 and -0.0, or two NaNs with different payloads, give different digests. Digests are
// comparable only between builds that use the same start value and multiplier.
struct Digest {
  uint64_t h = 1469598103934665603ull;
  void Add(const void *data, size_t bytes) {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < bytes; ++i) {
      h ^= p[i];
      h *= 1099511628211ull;
    }
  }
  // Neither length nor boundaries enter the hash: adding {a} and then {b} gives the same digest as
  // adding {a, b}. The order of the calls does matter.
  void Add(const std::vector<double> &v) { Add(v.data(), v.size() * sizeof(double)); }
  void Add(double v) { Add(&v, sizeof v); }
};

void Print(const std::string &name, const Digest &d) {
  std::printf("%-60s %016llx\n", name.c_str(), static_cast<unsigned long long>(d.h));
}

// Three draws after a call: the generator state it leaves.
void AddGeneratorState(Digest *d) {
  // The draws advance the generator that the analysis functions share. A build that writes the
  // same output but uses up a different number of random values therefore still gets another
  // digest.
  for (int i = 0; i < 3; ++i) d->Add(randn());
}

// Deterministic uniform numbers in [0, 1).
struct Lcg {
  // The state wraps modulo 2^64, and each seed gives one fixed sequence on every platform.
  uint64_t s;
  explicit Lcg(uint64_t seed) : s(seed) {}
  double Next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    // Keeps the top 53 bits, which a double holds exactly, and divides by 2^53. The largest result
    // is (2^53 - 1) / 2^53, so 1.0 is not reached through rounding.
    return static_cast<double>(s >> 11) / 9007199254740992.0;
  }
};

// Rows in separate vectors, plus the pointer arrays that the double ** interfaces expect. The
// pointers refer to the row buffers, so rows must not be resized, and a copied Matrix would still
// point into the rows of the original.
struct Matrix {
  Matrix(int rows, int columns) : data(rows, std::vector<double>(columns)) {
    for (auto &r : data) {
      pointers.push_back(r.data());
      const_pointers.push_back(r.data());
    }
  }
  std::vector<std::vector<double>> data;
  std::vector<double *> pointers;
  std::vector<const double *> const_pointers;
  void AddTo(Digest *d) const {
    for (const auto &r : data) d->Add(r);
  }
};

// Windowed-sinc resampling (Hann window, 16 zero crossings of the lower
// Nyquist frequency on each side).
std::vector<double> Resample(const std::vector<double> &x, int fs_in, int fs_out) {
  if (fs_in == fs_out) return x;
  // Cutoff relative to the input's Nyquist frequency. Going from 48000 to 16000 gives c = 1/3 and
  // half = 48 input samples on each side; when the rate rises, c stays 1 and half is 16.
  const double c = fs_out < fs_in ? static_cast<double>(fs_out) / fs_in : 1.0;
  const double half = 16.0 / c;
  const int n = static_cast<int>(static_cast<double>(x.size()) * fs_out / fs_in);
  std::vector<double> y(n);
  for (int i = 0; i < n; ++i) {
    // Position of output sample i in units of input samples, computed afresh from i so that no
    // rounding error builds up along the signal.
    const double t = static_cast<double>(i) * fs_in / fs_out;
    const int lo = static_cast<int>(std::ceil(t - half)),
              hi = static_cast<int>(std::floor(t + half));
    double sum = 0.0;
    for (int k = lo; k <= hi; ++k) {
      // Samples outside the recording count as zero, so the output fades at both ends instead of
      // repeating the edge value.
      if (k < 0 || k >= static_cast<int>(x.size())) continue;
      const double u = t - k;
      const double sinc = u == 0.0 ? 1.0 : std::sin(kPi * c * u) / (kPi * c * u);
      // The factor c makes up for the wider sinc when the rate is lowered: three times as many
      // samples contribute at c = 1/3, and without it the result would be about three times too
      // loud.
      sum += x[k] * c * sinc * (0.5 + 0.5 * std::cos(kPi * u / half));
    }
    y[i] = sum;
  }
  return y;
}

// Returns false and leaves x and fs untouched when the length is not positive. The buffer has to
// be sized before wavread, which fills it through a bare pointer.
bool ReadWav(const std::string &path, std::vector<double> *x, int *fs) {
  const int length = GetAudioLength(path.c_str());
  if (length <= 0) return false;
  x->assign(length, 0.0);
  int bits = 0;
  wavread(path.c_str(), fs, &bits, x->data());
  return true;
}

// The vector takes its size from the file, rounded down to whole doubles. A file that cannot be
// opened leaves v unchanged; an empty file counts as success with an empty vector.
bool LoadDoubles(const std::string &path, std::vector<double> *v) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::fseek(f, 0, SEEK_END);
  const long bytes = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  v->resize(bytes / sizeof(double));
  const size_t got = std::fread(v->data(), sizeof(double), v->size(), f);
  std::fclose(f);
  return got == v->size();
}

// Writes raw doubles in the machine's own byte order. If the file cannot be opened the result is
// simply not cached, and the next run estimates the contour again.
void SaveDoubles(const std::string &path, const std::vector<double> &v) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(v.data(), sizeof(double), v.size(), f);
  std::fclose(f);
}

// Frame times in seconds and F0 in Hz. Both vectors have the same length, and entry i of each
// describes the same frame.
struct Contour {
  std::vector<double> t, f0;
};

// Dio + StoneMask (or Harvest), cached by name.
Contour EstimatedContour(const std::string &cache, const std::string &name,
                         const std::vector<double> &x, int fs, bool harvest) {
  Contour c;
  const std::string tp = cache + "/" + name + ".t", fp = cache + "/" + name + ".f0";
  // A hit needs both files with equal lengths; otherwise both vectors are resized and computed
  // anew. The name is the only key, so after a change to a recording or to Resample the cache
  // directory must be emptied by hand.
  if (LoadDoubles(tp, &c.t) && LoadDoubles(fp, &c.f0) && c.t.size() == c.f0.size()) return c;
  const int x_length = static_cast<int>(x.size());
  if (harvest) {
    HarvestOption option;
    InitializeHarvestOption(&option);
    const int n = GetSamplesForHarvest(fs, x_length, option.frame_period);
    c.t.resize(n);
    c.f0.resize(n);
    Harvest(x.data(), x_length, fs, &option, c.t.data(), c.f0.data());
  } else {
    DioOption option;
    InitializeDioOption(&option);
    const int n = GetSamplesForDIO(fs, x_length, option.frame_period);
    c.t.resize(n);
    std::vector<double> raw(n);
    // Dio supplies the frame times and a raw contour; StoneMask then refines the raw values at
    // those same times, so it has to run second.
    Dio(x.data(), x_length, fs, &option, c.t.data(), raw.data());
    c.f0.resize(n);
    StoneMask(x.data(), x_length, fs, c.t.data(), raw.data(), n, c.f0.data());
  }
  SaveDoubles(tp, c.t);
  SaveDoubles(fp, c.f0);
  return c;
}

// Departures from the usual options for one run of the chain. The default q1 equals the one
// InitializeCheapTrickOption sets, so a default object leaves CheapTrick's behaviour as it is.
struct AnalysisSettings {
  int cheaptrick_fft_size = 0;  // 0: the default of the sampling rate
  double q1 = -0.15;
  int d4c_fft_size = 0;  // 0: the envelope's fft_size
  double threshold = 0.85;
  double frame_period = 5.0;  // for Synthesis
  int y_length = -1;          // -1: the input length
};

// CheapTrick, D4C and Synthesis on one input; prints one line per function.
void RunChain(const std::string &name, const std::vector<double> &x, int fs, const Contour &c,
              const AnalysisSettings &s = AnalysisSettings()) {
  const int x_length = static_cast<int>(x.size());
  const int frames = static_cast<int>(c.f0.size());
  CheapTrickOption ct;
  InitializeCheapTrickOption(fs, &ct);
  ct.q1 = s.q1;
  // Only fft_size needs replacing: CheapTrick derives its F0 floor from this size and does not
  // read f0_floor.
  if (s.cheaptrick_fft_size > 0) ct.fft_size = s.cheaptrick_fft_size;
  Matrix sp(frames, ct.fft_size / 2 + 1);
  // Garbage first, so that unwritten entries would show.
  for (auto &r : sp.data)
    for (double &v : r) v = -7.25;
  // Moves the generator on before the call. CheapTrick reseeds on entry, so its digest must not
  // depend on this draw.
  randn();
  CheapTrick(x.data(), x_length, fs, c.t.data(), c.f0.data(), frames, &ct, sp.pointers.data());
  Digest dsp;
  sp.AddTo(&dsp);
  AddGeneratorState(&dsp);
  Print(name + " CheapTrick", dsp);

  // D4C may run with another transform size than the envelope. Its rows then have ap_fft_size / 2
  // + 1 entries, which is why Synthesis is skipped for such settings.
  const int ap_fft_size = s.d4c_fft_size > 0 ? s.d4c_fft_size : ct.fft_size;
  D4COption d4;
  InitializeD4COption(&d4);
  d4.threshold = s.threshold;
  Matrix ap(frames, ap_fft_size / 2 + 1);
  for (auto &r : ap.data)
    for (double &v : r) v = -7.25;
  randn();
  D4C(x.data(), x_length, fs, c.t.data(), c.f0.data(), frames, ap_fft_size, &d4,
      ap.pointers.data());
  Digest dap;
  ap.AddTo(&dap);
  AddGeneratorState(&dap);
  Print(name + " D4C", dap);

  // Synthesis needs matching row lengths and finite, non-negative F0.
  if (ap_fft_size != ct.fft_size || frames < 2) return;
  std::vector<double> f0 = c.f0;
  // The negated comparison catches NaN as well as negative values, and isfinite catches infinity.
  // A NaN or -50 from the nonfinite contour thus reaches CheapTrick and D4C as it is but becomes
  // an unvoiced 0 for Synthesis.
  for (double &v : f0)
    if (!(v >= 0.0) || !std::isfinite(v)) v = 0.0;
  const int y_length = s.y_length >= 0 ? s.y_length : x_length;
  // At least one element, so that there is a valid pointer to pass even for a requested length of
  // 0.
  std::vector<double> y(y_length > 0 ? y_length : 1, -7.25);
  randn();
  Synthesis(f0.data(), frames, sp.const_pointers.data(), ap.const_pointers.data(), ct.fft_size,
            s.frame_period, fs, y_length, y.data());
  Digest dy;
  dy.Add(y);
  AddGeneratorState(&dy);
  Print(name + " Synthesis", dy);
}

// Evenly spaced frames, all unvoiced; callers fill in f0 afterwards. At 5 ms, frame 3 lies at
// 0.015 s.
Contour GridContour(int frames, double frame_period_ms) {
  Contour c;
  for (int i = 0; i < frames; ++i) {
    c.t.push_back(i * frame_period_ms / 1000.0);
    c.f0.push_back(0.0);
  }
  return c;
}

// Unusual contours on a signal of x_length samples at fs.
void OddContours(const std::string &name, const std::vector<double> &x, int fs,
                 const Contour &estimated) {
  const int frames = static_cast<int>(estimated.f0.size());
  // The floor that belongs to the default transform size. At 16000 that size is 1024 and the floor
  // is 3 * 16000 / 1021, about 47.01 Hz.
  const double ct_floor = GetF0FloorForCheapTrick(fs, [&] {
    CheapTrickOption o;
    InitializeCheapTrickOption(fs, &o);
    return o.fft_size;
  }());
  // The generators are plain function pointers, so the lambdas cannot capture anything; all they
  // need comes in through the parameters.
  struct Case {
    const char *tag;
    double (*f)(int i, double est, double floor, Lcg *r);
  };
  // The values sit around decisions in CheapTrick. It accepts only F0 strictly above the floor, so
  // "floor" gets the 500 Hz substitute, and at 16000 so do all three values of "low", 46.9
  // narrowly. "steps" alternates seven voiced frames with seven zeros; frame 14 gets 100 + 5 * 2 =
  // 110 Hz.
  const Case cases[] = {
      {"zero", [](int, double, double, Lcg *) { return 0.0; }},
      {"const150", [](int, double, double, Lcg *) { return 150.0; }},
      {"const500", [](int, double, double, Lcg *) { return 500.0; }},
      {"floor", [](int, double, double floor, Lcg *) { return floor; }},
      {"low",
       [](int i, double, double, Lcg *) { return i % 3 == 0 ? 30.0 : (i % 3 == 1 ? 41.5 : 46.9); }},
      {"high", [](int i, double, double, Lcg *) { return 700.0 + 400.0 * (i % 5); }},
      {"random", [](int, double, double,
                    Lcg *r) { return r->Next() < 0.2 ? 0.0 : 30.0 + 900.0 * r->Next(); }},
      {"steps", [](int i, double, double,
                   Lcg *) { return (i / 7) % 2 ? 0.0 : 100.0 + 5.0 * ((i / 7) % 9); }},
      {"rounded", [](int, double est, double, Lcg *) { return std::round(est); }},
      {"nonfinite",
       [](int i, double est, double, Lcg *) {
         // Multiples of 11, frame 0 included, become NaN, and the remaining multiples of 13 become
         // -50. Frame 143 is a multiple of both and gets NaN.
         return i % 11 == 0 ? std::numeric_limits<double>::quiet_NaN()
                            : (i % 13 == 0 ? -50.0 : est);
       }},
  };
  for (const Case &k : cases) {
    Contour c = estimated;
    // A new generator for every case, so that adding or reordering cases leaves the random contour
    // unchanged.
    Lcg r(frames * 31 + 7);
    for (int i = 0; i < frames; ++i) c.f0[i] = k.f(i, estimated.f0[i], ct_floor, &r);
    RunChain(name + " f0=" + k.tag, x, fs, c);
  }
  // Frame positions before the start and after the end of the signal.
  Contour shifted = estimated;
  const double duration = static_cast<double>(x.size()) / fs;
  // The positions start at -0.05 s and approach 1.1 * duration - 0.05. A signal of 3 s is thus
  // sampled up to nearly 3.25 s, which makes the window code clamp indices at both ends.
  for (int i = 0; i < frames; ++i) shifted.t[i] = -0.05 + 1.1 * duration * i / frames;
  RunChain(name + " shifted", x, fs, shifted);
}

// A kind that matches no branch, such as "silence", stays all zero.
std::vector<double> Synthetic(const std::string &kind, int fs, double seconds) {
  const int n = static_cast<int>(fs * seconds);
  std::vector<double> x(n, 0.0);
  // The kind enters the seed only through the length of its name, so two random kinds with equally
  // long names would share their draws.
  Lcg r(static_cast<uint64_t>(fs) * 1000003 + kind.size());
  double phase = 0.0;
  for (int i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / fs;
    if (kind == "noise") {
      x[i] = r.Next() - 0.5;
    } else if (kind == "harmonic") {
      const double f0 = 110.0 + 40.0 * std::sin(2.0 * kPi * 1.3 * t);
      double v = 0.0;
      // Harmonics with amplitudes 1 / h, stopping below the Nyquist frequency to avoid aliasing.
      // At fs = 8000 and f0 = 110 the last one is h = 36, at 3960 Hz.
      for (int h = 1; h * f0 < fs / 2.0; ++h) v += std::sin(h * phase) / h;
      // The phase is accumulated rather than computed as f0 * t, which keeps the waveform
      // continuous while f0 glides between 70 and 150 Hz.
      phase += 2.0 * kPi * f0 / fs;
      x[i] = 0.3 * v + 1e-4 * (r.Next() - 0.5);
    } else if (kind == "clicks") {
      // The period is a whole number of samples: 8000 / 97 gives 82, or about 97.6 Hz. A rate
      // below 97 would make the divisor zero.
      x[i] = i % (fs / 97) == 0 ? 0.9 : 0.0;
    } else if (kind == "dc") {
      x[i] = 0.25 + 1e-3 * std::sin(2.0 * kPi * 200.0 * t);
    }
  }
  return x;
}

void SpeechCases(const std::string &source_dir, const std::string &data_dir,
                 const std::string &cache) {
  struct File {
    std::string path, tag;
  };
  const File files[] = {
      {source_dir + "/examples/arctic_jmk_a0001_16k.wav", "jmk"},
      {source_dir + "/examples/vctk_p225_001_16k.wav", "p225"},
      {data_dir + "/speech/arctic_bdl_a0001_32k.wav", "bdl"},
      {data_dir + "/speech/alsa_front_center_48k.wav", "alsa"},
  };
  const int rates[] = {8000, 16000, 22050, 32000, 44100, 48000};
  for (const File &file : files) {
    std::vector<double> original;
    int fs0 = 0;
    // A missing recording prints a line of its own and the run goes on, so a file that only one of
    // two runs found shows up when their outputs are compared.
    if (!ReadWav(file.path, &original, &fs0)) {
      std::printf("%-60s missing\n", file.tag.c_str());
      continue;
    }
    for (int fs : rates) {
      // 32000 is used only for a recording that already has this rate; Resample then returns it
      // unchanged.
      if (fs == 32000 && fs0 != 32000) continue;
      const std::vector<double> x = Resample(original, fs0, fs);
      // This name labels the output lines and is also the cache key of the contour, so it must
      // stay unique for each recording and rate.
      const std::string name = file.tag + "@" + std::to_string(fs);
      const Contour c = EstimatedContour(cache, name, x, fs, false);
      RunChain(name, x, fs, c);
      if (file.tag == "jmk" && (fs == 8000 || fs == 16000 || fs == 44100))
        OddContours(name, x, fs, c);
      if (file.tag == "jmk" && fs == 16000) {
        // The suffix "h" keeps the Harvest contour apart from the Dio contour of the same signal
        // in the cache.
        RunChain(name + " harvest", x, fs, EstimatedContour(cache, name + "h", x, fs, true));
        AnalysisSettings s;
        s.cheaptrick_fft_size = 2048;
        s.q1 = 0.0;
        s.threshold = 0.0;
        s.frame_period = 5.0;
        RunChain(name + " N2048 q0 thr0", x, fs, c, s);
        // Starting again from the defaults keeps the settings of one variant from leaking into the
        // next.
        s = AnalysisSettings();
        // The envelope's default size at 16000 is 1024, so 512 gives rows of different length and
        // RunChain stops after D4C.
        s.d4c_fft_size = 512;
        s.threshold = -1.0;
        RunChain(name + " d4cN512", x, fs, c, s);
        s = AnalysisSettings();
        s.y_length = static_cast<int>(x.size()) / 2;
        RunChain(name + " half y", x, fs, c, s);
        // Reuses s, in which only y_length was set, and asks for one second more than the input
        // holds.
        s.y_length = static_cast<int>(x.size()) + fs;
        RunChain(name + " long y", x, fs, c, s);
        s = AnalysisSettings();
        // Only Synthesis reads this period. The analysis keeps the times in c.t, so the same
        // frames are laid out further apart in the output.
        s.frame_period = 7.3;
        RunChain(name + " period7.3", x, fs, c, s);
      }
      if (file.tag == "alsa" && fs == 44100) {
        AnalysisSettings s;
        s.d4c_fft_size = 1024;
        RunChain(name + " d4cN1024", x, fs, c, s);
        s = AnalysisSettings();
        s.cheaptrick_fft_size = 4096;
        // Both sizes are raised together, so the rows match and Synthesis runs too.
        s.d4c_fft_size = 4096;
        RunChain(name + " N4096", x, fs, c, s);
      }
    }
  }
}

void SyntheticCases() {
  for (int fs : {8000, 16000, 44100}) {
    for (const char *kind : {"noise", "harmonic", "clicks", "dc", "silence"}) {
      const std::vector<double> x = Synthetic(kind, fs, 0.6);
      // Enough frames to reach the end of the signal: 4800 samples at 8000 are 0.6 s, giving 120
      // steps of 5 ms and 121 frames.
      const int frames = static_cast<int>(1000.0 * x.size() / fs / 5.0) + 1;
      Contour c = GridContour(frames, 5.0);
      // Of every 30 frames the last 10 are unvoiced. The voiced ones follow the same glide as the
      // "harmonic" signal, so for that kind the contour is the true F0.
      for (int i = 0; i < frames; ++i)
        c.f0[i] = (i / 10) % 3 == 2 ? 0.0 : 110.0 + 40.0 * std::sin(2.0 * kPi * 1.3 * c.t[i]);
      RunChain(std::string(kind) + "@" + std::to_string(fs), x, fs, c);
    }
  }
  // Very short inputs.
  for (int length : {1, 2, 10, 300}) {
    // The four frames lie at 0, 5, 10 and 15 ms. Ten samples at 16000 last only 0.6 ms, so all but
    // the first frame are centred beyond the end of the signal.
    std::vector<double> x(length);
    for (int i = 0; i < length; ++i) x[i] = std::sin(0.3 * i) + 0.1;
    Contour c = GridContour(4, 5.0);
    c.f0 = {0.0, 120.0, 240.0, 0.0};
    RunChain("short" + std::to_string(length), x, 16000, c);
  }
}

// Synthesis on constructed parameters: clamped aperiodicity, envelopes with
// tiny and huge values, very low F0 next to unvoiced frames (pulses further
// apart than the transform), negative spectrogram entries (absolute values).
void SynthesisCases() {
  for (int fs : {8000, 16000, 22050, 48000}) {
    const int fft_size = fs <= 24000 ? 1024 : 2048;
    const int frames = 240;
    const int bins = fft_size / 2 + 1;
    Matrix sp(frames, bins), ap(frames, bins);
    std::vector<double> f0(frames);
    Lcg r(fs);
    for (int i = 0; i < frames; ++i) {
      // Blocks of 12 frames run through five F0 ranges, repeating every 60 frames. In block 2, 20
      // Hz at fs = 48000 means 2400 samples between pulses, more than the 2048 of the transform.
      const int block = (i / 12) % 5;
      f0[i] = block == 0   ? 0.0
              : block == 1 ? 100.0 + 60.0 * r.Next()
              : block == 2 ? 18.0 + 10.0 * r.Next()
              : block == 3 ? 300.0 + 400.0 * r.Next()
                           : 150.0;
      for (int b = 0; b < bins; ++b) {
        const double f = static_cast<double>(b) * fs / fft_size;
        // Every 17th frame, starting at frame 3, is negative throughout. The small constant keeps
        // each entry away from zero even where the exponential has decayed.
        sp.data[i][b] =
            (i % 17 == 3 ? -1.0 : 1.0) * (1e-8 + std::exp(-f / 2000.0) * (0.5 + r.Next()));
        // Spans -0.2 up to 1.2, so values fall on both sides of the range from 0 to 1.
        ap.data[i][b] = -0.2 + 1.4 * r.Next();
      }
    }
    for (double period : {5.0, 1.0, 12.5}) {
      // The output runs 777 samples past the span of the frames. With 5 ms at 8000 that is 9600 +
      // 777 = 10377 samples.
      const int y_length = static_cast<int>(frames * period / 1000.0 * fs) + 777;
      std::vector<double> y(y_length, -7.25);
      randn();
      Synthesis(f0.data(), frames, sp.const_pointers.data(), ap.const_pointers.data(), fft_size,
                period, fs, y_length, y.data());
      Digest d;
      d.Add(y);
      AddGeneratorState(&d);
      char name[96];
      std::snprintf(name, sizeof name, "synthesis@%d period %.1f", fs, period);
      Print(name, d);
    }
  }
  // Two frames, short output.
  for (int y_length : {1, 2, 100}) {
    const int fft_size = 64;
    Matrix sp(2, fft_size / 2 + 1), ap(2, fft_size / 2 + 1);
    for (int i = 0; i < 2; ++i)
      for (int b = 0; b <= fft_size / 2; ++b) {
        sp.data[i][b] = 1.0 + b;
        ap.data[i][b] = 0.3;
      }
    // At 8000 a period of 200 Hz is 40 samples, so lengths 1 and 2 end well inside the first
    // period while 100 has room for more than two.
    const double f0[2] = {200.0, 210.0};
    std::vector<double> y(y_length, -7.25);
    Synthesis(f0, 2, sp.const_pointers.data(), ap.const_pointers.data(), fft_size, 5.0, 8000,
              y_length, y.data());
    Digest d;
    d.Add(y);
    AddGeneratorState(&d);
    Print("synthesis tiny y=" + std::to_string(y_length), d);
  }
}

void HelperCases() {
  // One generator feeds the sections below in turn, so adding or removing a draw, or a loop value,
  // changes the inputs and digests of what follows.
  Lcg r(99);
  // LinearSmoothing and DCCorrection.
  for (int fs : {8000, 16000, 22050, 44100, 48000}) {
    for (int fft_size : {256, 1024, 2048, 4096}) {
      const int bins = fft_size / 2 + 1;
      std::vector<double> spectrum(bins);
      // About one bin in twenty is exactly zero; the rest spread from e^-5 to e^5.
      for (double &v : spectrum) v = r.Next() < 0.05 ? 0.0 : std::exp(10.0 * (r.Next() - 0.5));
      Digest ls, dc;
      for (double width : {1.0, 33.3, 47.0, 100.0, 333.3333, 500.0, 1234.5, fs / 8.0}) {
        // Limits the width, counted in bins, to half the transform. A width of 1000 Hz at fs =
        // 8000 and N = 256 is 32 bins, and 33 is within the limit of 128.
        if (static_cast<int>(width * fft_size / fs) + 1 > fft_size / 2) continue;
        // The three extra entries keep their filler value, so a write just past the last bin would
        // alter the digest.
        std::vector<double> out(bins + 3, -7.25);
        LinearSmoothing(spectrum.data(), width, fs, fft_size, out.data());
        ls.Add(out);
        // Input and output may be the same array, which is how CheapTrick smooths its waveform, so
        // this form is hashed as well.
        std::vector<double> in_place = spectrum;
        LinearSmoothing(in_place.data(), width, fs, fft_size, in_place.data());
        ls.Add(in_place);
      }
      for (double f0 : {0.0, 1.0, 40.0, 71.0, 123.456, 500.0, 1500.0}) {
        if (static_cast<int>(fft_size * f0 / fs) + 3 > bins) continue;
        std::vector<double> out(bins, -7.25);
        DCCorrection(spectrum.data(), f0, fs, fft_size, out.data());
        dc.Add(out);
        std::vector<double> in_place = spectrum;
        DCCorrection(in_place.data(), f0, fs, fft_size, in_place.data());
        dc.Add(in_place);
      }
      Print("LinearSmoothing fs=" + std::to_string(fs) + " N=" + std::to_string(fft_size), ls);
      Print("DCCorrection fs=" + std::to_string(fs) + " N=" + std::to_string(fft_size), dc);
    }
  }
  // GetMinimumPhaseSpectrum.
  for (int fft_size : {2, 4, 8, 16, 64, 1024, 2048, 4096}) {
    MinimumPhaseAnalysis mp;
    InitializeMinimumPhaseAnalysis(fft_size, &mp);
    Digest d;
    for (int trial = 0; trial < 5; ++trial) {
      for (int i = 0; i < fft_size; ++i) mp.log_spectrum[i] = 99.0;  // overwritten above N/2
      // Trial 0 is a flat log spectrum of zeros, that is, magnitude one. Later trials widen the
      // range to +-10 * trial, reaching +-40 in trial 4.
      for (int i = 0; i <= fft_size / 2; ++i)
        mp.log_spectrum[i] = trial == 0 ? 0.0 : 20.0 * (r.Next() - 0.5) * trial;
      GetMinimumPhaseSpectrum(&mp);
      // N / 2 + 1 complex bins stored as adjacent pairs make N + 2 doubles; for N = 8 that is 5
      // bins and 10 doubles.
      d.Add(&mp.minimum_phase_spectrum[0][0], sizeof(double) * (fft_size + 2));
    }
    DestroyMinimumPhaseAnalysis(&mp);
    Print("GetMinimumPhaseSpectrum N=" + std::to_string(fft_size), d);
  }
  // interp1 and interp1Q.
  Digest di, dq;
  for (int n : {2, 3, 10, 257}) {
    std::vector<double> x(n), y(n);
    double a = -3.0;
    for (int i = 0; i < n; ++i) {
      // Each step is at least 0.01, so the grid is strictly increasing but unevenly spaced.
      a += 0.01 + r.Next();
      x[i] = a;
      y[i] = 10.0 * (r.Next() - 0.5);
    }
    for (int m : {1, 5, 600}) {
      std::vector<double> xi(m), yi(m, -7.25);
      double q = x[0] - 2.0;
      const double step = (x[n - 1] - x[0] + 4.0) / m;
      for (int i = 0; i < m; ++i) {
        xi[i] = q;
        // About one query in five repeats the previous position. The walk starts 2.0 below the
        // first grid point, so queries outside the grid occur too.
        if (r.Next() < 0.8) q += step * r.Next() * 2.0;
        // Replaces the query without touching q, so the walk goes on from where it was and xi is
        // not necessarily sorted. Only m = 600 is long enough to reach this.
        if (i % 50 == 7) xi[i] = x[i % n];  // exactly on a grid point
      }
      interp1(x.data(), y.data(), n, xi.data(), m, yi.data());
      di.Add(yi);
      const double origin = x[0], qstep = (x[n - 1] - x[0]) / (n - 1);
      std::vector<double> ti(m), qi(m, -7.25);
      // Queries run from 0.999 steps before the origin to just short of the last point, at n -
      // 1.001 steps.
      for (int i = 0; i < m; ++i) ti[i] = origin + qstep * (-0.999 + (n - 0.002) * r.Next());
      interp1Q(origin, qstep, y.data(), n, ti.data(), m, qi.data());
      dq.Add(qi);
      // The same queries on a grid that starts at the far end with a negative step. A position p
      // becomes n - 1 - p, so queries before the origin now fall up to 0.999 steps past the last
      // index.
      interp1Q(origin + qstep * (n - 1), -qstep, y.data(), n, ti.data(), m, qi.data());
      dq.Add(qi);
    }
  }
  Print("interp1", di);
  Print("interp1Q", dq);
  // randn itself.
  randn_reseed();
  // With the reseed just before it, this sequence does not depend on how many values the earlier
  // cases drew.
  Digest dr;
  for (int i = 0; i < 100000; ++i) dr.Add(randn());
  Print("randn", dr);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s SOURCE_DIR SHARED_DATA_DIR CACHE_DIR\n", argv[0]);
    return 2;
  }
  // These three groups need no files, so their lines are printed even when the recordings are
  // absent. The exit status stays 0 in that case; the result lies in the printed lines.
  HelperCases();
  SynthesisCases();
  SyntheticCases();
  SpeechCases(argv[1], argv[2], argv[3]);
  return 0;
}
