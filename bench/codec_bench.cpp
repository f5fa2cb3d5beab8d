// Speed of the parameter coders and of the parameter files, per frame.
#include <benchmark/benchmark.h>
#include <kalvo/codec.h>
#include <kalvo/parameterio.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Measures encoding, decoding and a file round trip on a fixed block of synthetic frames, and
// reports throughput in frames per second. Each benchmark allocates Matrix tables and lets Fill
// compute the input before the timed loop; the decoders also encode once beforehand, so that they
// start from real coded data. The library calls receive arrays of row pointers, while the
// benchmarks inspect results through the vectors that own the rows.
const int kFrames = 200;

struct Matrix {
  Matrix(int rows, int columns) : data(rows, std::vector<double>(columns)) {
    // The pointers are taken once all rows exist and stay valid as long as no row is resized. A
    // copied Matrix would still point into the source's rows, so Fill takes its matrices by
    // address.
    for (auto &row : data) pointers.push_back(row.data());
  }
  std::vector<std::vector<double>> data;
  std::vector<double *> pointers;
};

// A smooth envelope and a D4C-like aperiodicity, kFrames frames.
void Fill(int fs, int fft_size, Matrix *spectrogram, Matrix *aperiodicity) {
  for (int i = 0; i < kFrames; ++i)
    for (int k = 0; k <= fft_size / 2; ++k) {
      // Bin k lies at k * fs / fft_size Hz; with 16000 and 1024, the last bin, 512, is at 8000 Hz.
      const double f = static_cast<double>(k) * fs / fft_size;
      // The ripple factor stays between 0.2 and 2.2, so the envelope is above zero at every bin.
      // The decay constant grows from 1500 to 1699 Hz over the block, so the frames differ.
      spectrogram->data[i][k] = std::exp(-f / (1500.0 + i)) * (1.2 + std::sin(f / 400.0));
      // Rises linearly in decibels from -50 at 0 Hz to -1 at half the sampling rate, which as
      // amplitude is about 0.003 to 0.89, strictly between 0 and 1.
      aperiodicity->data[i][k] = std::pow(10.0, (-50.0 + 49.0 * f / (fs / 2.0)) / 20.0);
    }
}

// Arguments: fs, fft_size, number of dimensions.
void BM_CodeSpectralEnvelope(benchmark::State &state) {
  const int fs = state.range(0), fft_size = state.range(1), nd = state.range(2);
  // Fill writes both matrices, so both must have full size even though only the spectrogram is
  // coded here.
  Matrix spectrogram(kFrames, fft_size / 2 + 1), aperiodicity(kFrames, fft_size / 2 + 1);
  Fill(fs, fft_size, &spectrogram, &aperiodicity);
  Matrix coded(kFrames, nd);
  for (auto _ : state) {
    CodeSpectralEnvelope(spectrogram.pointers.data(), kFrames, fs, fft_size, nd,
                         coded.pointers.data());
    benchmark::DoNotOptimize(coded.data[kFrames - 1][nd - 1]);
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
// The last set asks for 1024 values per frame, one fewer than the 1025 bins of a 2048-point
// spectrum, so it hardly reduces the data.
BENCHMARK(BM_CodeSpectralEnvelope)
    ->Args({16000, 1024, 40})
    ->Args({48000, 2048, 60})
    ->Args({48000, 2048, 1024});

void BM_DecodeSpectralEnvelope(benchmark::State &state) {
  const int fs = state.range(0), fft_size = state.range(1), nd = state.range(2);
  Matrix spectrogram(kFrames, fft_size / 2 + 1), aperiodicity(kFrames, fft_size / 2 + 1);
  Fill(fs, fft_size, &spectrogram, &aperiodicity);
  Matrix coded(kFrames, nd);
  CodeSpectralEnvelope(spectrogram.pointers.data(), kFrames, fs, fft_size, nd,
                       coded.pointers.data());
  for (auto _ : state) {
    // Overwrites the spectrogram that was encoded, which does no harm: the loop reads only coded,
    // so each iteration decodes the same input.
    DecodeSpectralEnvelope(coded.pointers.data(), kFrames, fs, fft_size, nd,
                           spectrogram.pointers.data());
    benchmark::DoNotOptimize(spectrogram.data[kFrames - 1][0]);
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_DecodeSpectralEnvelope)
    ->Args({16000, 1024, 40})
    ->Args({48000, 2048, 60})
    ->Args({48000, 2048, 1024});

void BM_CodeAperiodicity(benchmark::State &state) {
  const int fs = state.range(0), fft_size = state.range(1);
  Matrix spectrogram(kFrames, fft_size / 2 + 1), aperiodicity(kFrames, fft_size / 2 + 1);
  Fill(fs, fft_size, &spectrogram, &aperiodicity);
  // CodeAperiodicity is given no dimension count, so the rows must be wide enough for whatever it
  // writes at the given fs; 5 columns are reserved at both rates.
  Matrix coded(kFrames, 5);
  for (auto _ : state) {
    CodeAperiodicity(aperiodicity.pointers.data(), kFrames, fs, fft_size, coded.pointers.data());
    benchmark::DoNotOptimize(coded.data[kFrames - 1][0]);
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_CodeAperiodicity)->Args({16000, 1024})->Args({48000, 2048});

void BM_DecodeAperiodicity(benchmark::State &state) {
  const int fs = state.range(0), fft_size = state.range(1);
  Matrix spectrogram(kFrames, fft_size / 2 + 1), aperiodicity(kFrames, fft_size / 2 + 1);
  Fill(fs, fft_size, &spectrogram, &aperiodicity);
  Matrix coded(kFrames, 5);
  // Encoding happens once, outside the timing, and must come before the loop because decoding
  // replaces the aperiodicity it was made from.
  CodeAperiodicity(aperiodicity.pointers.data(), kFrames, fs, fft_size, coded.pointers.data());
  for (auto _ : state) {
    DecodeAperiodicity(coded.pointers.data(), kFrames, fs, fft_size, aperiodicity.pointers.data());
    benchmark::DoNotOptimize(aperiodicity.data[kFrames - 1][0]);
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_DecodeAperiodicity)->Args({16000, 1024})->Args({48000, 2048});

// A full 48 kHz spectrogram (1025 values per frame) written and read back.
void BM_SpectralEnvelopeFile(benchmark::State &state) {
  const int fs = 48000, fft_size = 2048;
  Matrix spectrogram(kFrames, fft_size / 2 + 1), aperiodicity(kFrames, fft_size / 2 + 1);
  Fill(fs, fft_size, &spectrogram, &aperiodicity);
  Matrix read(kFrames, fft_size / 2 + 1);
  // The process id keeps two simultaneous runs from writing to the same file.
  const std::string path = "/tmp/kalvo_codec_bench_" + std::to_string(getpid()) + ".sp";
  for (auto _ : state) {
    // Each iteration rewrites the same path and then reads it back, so the time covers both
    // directions.
    WriteSpectralEnvelope(path.c_str(), fs, kFrames, 5.0, fft_size, 0, spectrogram.pointers.data());
    benchmark::DoNotOptimize(ReadSpectralEnvelope(path.c_str(), read.pointers.data()));
  }
  std::remove(path.c_str());
  state.SetItemsProcessed(state.iterations() * kFrames);
  // Counts the file twice, once written and once read. With 200 frames of 1025 doubles plus 48
  // bytes, the file has 1640048 bytes, so an iteration moves 3280096; 8LL keeps the product in 64
  // bits.
  state.SetBytesProcessed(state.iterations() * 2 * (48 + 8LL * kFrames * (fft_size / 2 + 1)));
}
BENCHMARK(BM_SpectralEnvelopeFile);

}  // namespace

BENCHMARK_MAIN();
