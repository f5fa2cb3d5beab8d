// One table of real-time factors and peak memory for every stage of the
// library, at 16 kHz and 48 kHz, on the bundled speech recording
// (examples/arctic_jmk_a0001_16k.wav; the 48 kHz signal is that recording
// up-sampled by 3 with a windowed-sinc interpolator, so both rates carry the
// same speech). Run by bench/run or the CMake target bench-report.
//
// Real-time factor: the shortest of several runs of the stage over the whole
// recording, divided by the recording's duration (below 1 is faster than
// real time).
// Peak memory: each stage runs in a child process forked after the inputs are
// prepared; the child resets its resident-set high-water mark
// (/proc/self/clear_refs), runs the stage, and reports the high-water mark
// (VmHWM) minus its resident size before the stage: the memory the stage
// itself touched, in MiB. Where the reset is not available the figure is the
// child's whole peak (getrusage ru_maxrss) and is marked with '*'.
//
// usage: kalvo_bench_report [--repeat N] [--wav PATH]
#include <kalvo/audioio.h>
#include <kalvo/codec.h>
#include <kalvo/dio.h>
#include <kalvo/harvest.h>
#include <kalvo/matlabfunctions.h>
#include <kalvo/stonemask.h>
#include <kalvo/synthesis.h>
#include <kalvo/synthesisrealtime.h>
#include <kalvo/threads.h>
#include <kalvo/version.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_memory.h"

#if __has_include(<kalvo/cheaptrick.h>) && __has_include(<kalvo/d4c.h>)
#include <kalvo/cheaptrick.h>
#include <kalvo/d4c.h>
#define KALVO_REPORT_HAS_SPECTRAL 1
#else
#define KALVO_REPORT_HAS_SPECTRAL 0
#endif

namespace {

using kalvo_bench::ResetPeak;
using kalvo_bench::StatusKilobytes;

const double kPi = 3.141592653589793;
const double kFramePeriod = 5.0;

struct Signal {
  std::vector<double> x;
  int fs = 0;
  double seconds() const { return static_cast<double>(x.size()) / fs; }
  int length() const { return static_cast<int>(x.size()); }
};

// Up-sampling by 3: zeros between the samples, then a Hann-windowed sinc
// low-pass at the old Nyquist frequency (32 input samples on each side).
Signal UpsampleBy3(const Signal &s) {
  const int factor = 3, half = 32 * factor;
  std::vector<double> kernel(2 * half + 1);
  for (int k = -half; k <= half; ++k) {
    const double t = static_cast<double>(k) / factor;
    const double sinc = k == 0 ? 1.0 : std::sin(kPi * t) / (kPi * t);
    kernel[k + half] = sinc * (0.5 + 0.5 * std::cos(kPi * k / (half + 1.0)));
  }
  Signal y;
  y.fs = s.fs * factor;
  const int n = s.length() * factor;
  y.x.assign(n, 0.0);
  for (int i = 0; i < n; ++i)
    for (int k = -half; k <= half; ++k) {
      const int j = i - k;
      if (j >= 0 && j < n && j % factor == 0) y.x[i] += s.x[j / factor] * kernel[k + half];
    }
  return y;
}

// A matrix as separate rows with the row-pointer arrays the library takes.
struct Rows {
  std::vector<std::vector<double>> data;
  std::vector<double *> out;
  std::vector<const double *> in;
  void Resize(int rows, int columns) {
    data.assign(rows, std::vector<double>(columns, 0.0));
    out.clear();
    in.clear();
    for (auto &row : data) {
      out.push_back(row.data());
      in.push_back(row.data());
    }
  }
};

// The parameter streams every later stage starts from, computed once per
// rate before the stages are measured.
struct Streams {
  std::vector<double> t, f0;
  int fft_size = 0;
  Rows sp, ap;
  int dimensions = 0;
  bool spectral = false;  // sp and ap come from CheapTrick and D4C
};

void RunDio(const Signal &s, std::vector<double> *t, std::vector<double> *f0) {
  DioOption option;
  InitializeDioOption(&option);
  option.frame_period = kFramePeriod;
  const int n = GetSamplesForDIO(s.fs, s.length(), option.frame_period);
  t->assign(n, 0.0);
  f0->assign(n, 0.0);
  Dio(s.x.data(), s.length(), s.fs, &option, t->data(), f0->data());
}

void RunHarvest(const Signal &s, Streams *p) {
  HarvestOption option;
  InitializeHarvestOption(&option);
  option.frame_period = kFramePeriod;
  const int n = GetSamplesForHarvest(s.fs, s.length(), option.frame_period);
  p->t.assign(n, 0.0);
  p->f0.assign(n, 0.0);
  Harvest(s.x.data(), s.length(), s.fs, &option, p->t.data(), p->f0.data());
}

#if KALVO_REPORT_HAS_SPECTRAL
void RunCheapTrick(const Signal &s, Streams *p) {
  CheapTrickOption option;
  InitializeCheapTrickOption(s.fs, &option);
  CheapTrick(s.x.data(), s.length(), s.fs, p->t.data(), p->f0.data(),
             static_cast<int>(p->f0.size()), &option, p->sp.out.data());
}

void RunD4C(const Signal &s, Streams *p) {
  D4COption option;
  InitializeD4COption(&option);
  D4C(s.x.data(), s.length(), s.fs, p->t.data(), p->f0.data(), static_cast<int>(p->f0.size()),
      p->fft_size, &option, p->ap.out.data());
}
#endif

#if !KALVO_REPORT_HAS_SPECTRAL
// Without the spectral estimators: a smooth speech-like envelope and a dB
// ramp of aperiodicity, so that the synthesis stages still have inputs.
void FillSubstituteSpectra(int fs, Streams *p) {
  const int bins = p->fft_size / 2 + 1;
  for (size_t i = 0; i < p->f0.size(); ++i)
    for (int k = 0; k < bins; ++k) {
      const double f = static_cast<double>(k) * fs / p->fft_size;
      p->sp.data[i][k] = 1e-4 * std::exp(-f / 1500.0) * (1.2 + std::sin(f / 400.0 + 0.01 * i));
      p->ap.data[i][k] = std::pow(10.0, (-50.0 + 49.0 * f / (fs / 2.0)) / 20.0);
    }
}
#endif

Streams Prepare(const Signal &s) {
  Streams p;
  RunHarvest(s, &p);
  const int frames = static_cast<int>(p.f0.size());
#if KALVO_REPORT_HAS_SPECTRAL
  CheapTrickOption option;
  InitializeCheapTrickOption(s.fs, &option);
  p.fft_size = option.fft_size;
  p.sp.Resize(frames, p.fft_size / 2 + 1);
  p.ap.Resize(frames, p.fft_size / 2 + 1);
  RunCheapTrick(s, &p);
  RunD4C(s, &p);
  p.spectral = true;
#else
  // The length CheapTrick chooses for the default 71 Hz floor.
  p.fft_size = 1 << static_cast<int>(std::ceil(std::log2(3.0 * s.fs / 71.0 + 1.0)));
  p.sp.Resize(frames, p.fft_size / 2 + 1);
  p.ap.Resize(frames, p.fft_size / 2 + 1);
  FillSubstituteSpectra(s.fs, &p);
#endif
  p.dimensions = s.fs >= 48000 ? 60 : 40;
  return p;
}

void RunSynthesis(const Signal &s, const Streams &p, std::vector<double> *y) {
  y->assign(s.x.size(), 0.0);
  Synthesis(p.f0.data(), static_cast<int>(p.f0.size()), p.sp.in.data(), p.ap.in.data(), p.fft_size,
            kFramePeriod, s.fs, s.length(), y->data());
}

// The streaming synthesizer fed one frame per call and drained in buffers
// of 256 samples, until the recording's length is delivered.
void RunStreaming(const Signal &s, Streams *p, std::vector<double> *y) {
  const int buffer_size = 256;
  KalvoSynthesizer synth;
  InitializeSynthesizer(s.fs, kFramePeriod, p->fft_size, buffer_size, 64, &synth);
  randn_reseed();
  y->assign(s.x.size(), 0.0);
  const int frames = static_cast<int>(p->f0.size());
  int delivered = 0;
  for (int i = 0; delivered < s.length(); ++i) {
    const int frame = std::min(i, frames - 1);  // the last frame repeated pushes the tail out
    while (AddParameters(&p->f0[frame], 1, &p->sp.out[frame], &p->ap.out[frame], &synth) == 0) {
      if (IsLocked(&synth)) {
        std::fprintf(stderr, "streaming synthesis locked\n");
        std::exit(1);
      }
      while (Synthesis2(&synth) != 0 && delivered < s.length()) {
        const int count = std::min(buffer_size, s.length() - delivered);
        std::copy(synth.output_buffer, synth.output_buffer + count, y->begin() + delivered);
        delivered += count;
      }
    }
    while (delivered < s.length() && Synthesis2(&synth) != 0) {
      const int count = std::min(buffer_size, s.length() - delivered);
      std::copy(synth.output_buffer, synth.output_buffer + count, y->begin() + delivered);
      delivered += count;
    }
  }
  DestroySynthesizer(&synth);
}

// Envelope and aperiodicity coded and decoded again.
void RunCodec(const Signal &s, const Streams &p, Rows *coded_sp, Rows *coded_ap, Rows *sp,
              Rows *ap) {
  const int frames = static_cast<int>(p.f0.size());
  CodeSpectralEnvelope(p.sp.in.data(), frames, s.fs, p.fft_size, p.dimensions,
                       coded_sp->out.data());
  DecodeSpectralEnvelope(coded_sp->in.data(), frames, s.fs, p.fft_size, p.dimensions,
                         sp->out.data());
  CodeAperiodicity(p.ap.in.data(), frames, s.fs, p.fft_size, coded_ap->out.data());
  DecodeAperiodicity(coded_ap->in.data(), frames, s.fs, p.fft_size, ap->out.data());
}

struct Measure {
  double seconds = -1.0;    // shortest run
  double mebibytes = -1.0;  // memory the stage touched
  bool whole_peak = false;  // mebibytes is the child's whole peak
};

// Runs `stage` `repeat` times in a child process; the child reports the
// shortest time and the peak memory over the runs through a pipe.
Measure MeasureInChild(const std::function<void()> &stage, int repeat) {
  int fds[2];
  Measure m;
  if (pipe(fds) != 0) return m;
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Measure r;
    r.whole_peak = !ResetPeak();
    const long before = StatusKilobytes("VmRSS");
    for (int i = 0; i < repeat; ++i) {
      const auto start = std::chrono::steady_clock::now();
      stage();
      const double elapsed =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (r.seconds < 0.0 || elapsed < r.seconds) r.seconds = elapsed;
    }
    if (r.whole_peak) {
      struct rusage usage;
      getrusage(RUSAGE_SELF, &usage);
      r.mebibytes = usage.ru_maxrss / 1024.0;
    } else {
      r.mebibytes = (StatusKilobytes("VmHWM") - before) / 1024.0;
    }
    const ssize_t written = write(fds[1], &r, sizeof r);
    _exit(written == static_cast<ssize_t>(sizeof r) ? 0 : 1);
  }
  close(fds[1]);
  if (pid > 0) {
    if (read(fds[0], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) m = Measure();
    int status = 0;
    waitpid(pid, &status, 0);
  }
  close(fds[0]);
  return m;
}

std::string CpuModel() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line))
    if (line.compare(0, 10, "model name") == 0) {
      const size_t colon = line.find(':');
      if (colon != std::string::npos) return line.substr(colon + 2);
    }
  return "unknown CPU";
}

}  // namespace

int main(int argc, char **argv) {
  int repeat = 3;
  int threads = 1;
  std::string wav = KALVO_SOURCE_DIR "/examples/arctic_jmk_a0001_16k.wav";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--wav") == 0 && i + 1 < argc) {
      wav = argv[++i];
    } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      threads = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--repeat N] [--wav PATH] [--threads N]\n", argv[0]);
      return 2;
    }
  }
  // The table is of one thread per stage unless asked otherwise;
  // bench/threads_bench and bench/f0_scale.py give the figures on more.
  KalvoSetNumberOfThreads(threads);

  Signal base;
  const int length = GetAudioLength(wav.c_str());
  if (length <= 0) {
    std::fprintf(stderr, "cannot read %s\n", wav.c_str());
    return 1;
  }
  base.x.assign(length, 0.0);
  int bits = 0;
  wavread(wav.c_str(), &base.fs, &bits, base.x.data());
  const Signal signals[2] = {base, UpsampleBy3(base)};

  struct Stage {
    const char *name;
    std::function<void(const Signal &, Streams *)> run;
    bool spectral;
  };
  std::vector<double> t, f0, refined, y;
  Rows coded_sp, coded_ap, decoded_sp, decoded_ap;
  const Stage stages[] = {
    {"Dio", [&](const Signal &s, Streams *) { RunDio(s, &t, &f0); }, false},
    {"Dio + StoneMask",
     [&](const Signal &s, Streams *) {
       RunDio(s, &t, &f0);
       refined.assign(f0.size(), 0.0);
       StoneMask(s.x.data(), s.length(), s.fs, t.data(), f0.data(), static_cast<int>(f0.size()),
                 refined.data());
     },
     false},
    {"Harvest", [&](const Signal &s, Streams *p) { RunHarvest(s, p); }, false},
#if KALVO_REPORT_HAS_SPECTRAL
    {"CheapTrick", [&](const Signal &s, Streams *p) { RunCheapTrick(s, p); }, true},
    {"D4C", [&](const Signal &s, Streams *p) { RunD4C(s, p); }, true},
#else
    {"CheapTrick", nullptr, true},
    {"D4C", nullptr, true},
#endif
    {"Synthesis", [&](const Signal &s, Streams *p) { RunSynthesis(s, *p, &y); }, false},
    {"Streaming synthesis", [&](const Signal &s, Streams *p) { RunStreaming(s, p, &y); }, false},
    {"Codec (code + decode)",
     [&](const Signal &s, Streams *p) {
       RunCodec(s, *p, &coded_sp, &coded_ap, &decoded_sp, &decoded_ap);
     },
     false},
  };

  Streams streams[2];
  for (int r = 0; r < 2; ++r) streams[r] = Prepare(signals[r]);
  Measure results[sizeof stages / sizeof stages[0]][2];
  for (int r = 0; r < 2; ++r) {
    const Signal &s = signals[r];
    Streams &p = streams[r];
    const int frames = static_cast<int>(p.f0.size());
    coded_sp.Resize(frames, p.dimensions);
    coded_ap.Resize(frames, std::max(1, GetNumberOfAperiodicities(s.fs)));
    decoded_sp.Resize(frames, p.fft_size / 2 + 1);
    decoded_ap.Resize(frames, p.fft_size / 2 + 1);
    for (size_t i = 0; i < sizeof stages / sizeof stages[0]; ++i) {
      if (!stages[i].run) continue;
      Streams copy = p;  // stages that write streams work on a copy
      results[i][r] = MeasureInChild([&] { stages[i].run(s, &copy); }, repeat);
    }
  }

  std::printf("Kalvo %s: real-time factor (processing time / audio duration, best of %d) and\n",
              getKalvoLibraryInfo(), repeat);
  std::printf("memory touched by each stage (peak resident set above the start, MiB)\n");
  std::printf("input: %s, %.2f s; 48 kHz: the same recording up-sampled by 3\n", wav.c_str(),
              base.seconds());
  std::printf("machine: %s, %u hardware threads (each stage runs on %d)\n", CpuModel().c_str(),
              std::thread::hardware_concurrency(), threads);
  std::printf(
      "settings: frame period %.0f ms; F0 for the spectral stages from Harvest; "
      "fft_size %d / %d; codec %d / %d dimensions\n",
      kFramePeriod, streams[0].fft_size, streams[1].fft_size, streams[0].dimensions,
      streams[1].dimensions);
  if (!streams[0].spectral)
    std::printf(
        "CheapTrick and D4C are not built: synthesis and codec use a substitute "
        "envelope and aperiodicity\n");
  std::printf("\n%-24s %12s %10s %12s %10s\n", "stage", "RTF 16 kHz", "MiB", "RTF 48 kHz", "MiB");
  for (size_t i = 0; i < sizeof stages / sizeof stages[0]; ++i) {
    std::printf("%-24s", stages[i].name);
    for (int r = 0; r < 2; ++r) {
      const Measure &m = results[i][r];
      if (!stages[i].run || m.seconds < 0.0) {
        std::printf(" %12s %10s", "n/a", "n/a");
      } else {
        std::printf(" %12.4f %9.1f%s", m.seconds / signals[r].seconds(), m.mebibytes,
                    m.whole_peak ? "*" : " ");
      }
    }
    std::printf("\n");
  }
  return 0;
}
