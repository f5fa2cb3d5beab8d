// The codec and the parameter files keep no state: calls from several
// threads on distinct data and distinct files give the sequential results.
#include <gtest/gtest.h>
#include <kalvo/codec.h>
#include <kalvo/parameterio.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "matrix.h"

namespace {

using kalvo_test::RowMatrix;

// RunJob builds every input from these four fields alone, so a repeated job differs from its first
// run only in the path prefix. The test runs each job once in sequence, then several times on a
// thread of its own, and compares the results.
struct Job {
  int fs;
  int fft_size;
  int number_of_dimensions;
  int frames;
};

// Member order matters: RunJob fills this struct by position.
struct Result {
  RowMatrix coded_sp, decoded_sp, coded_ap, decoded_ap, read_sp, read_ap;
  std::vector<double> f0, positions;
  int status;

  // The matrices compare by bits, but the vectors and status by value, so a NaN in f0 would never
  // match itself.
  bool BitwiseEquals(const Result &other) const {
    return coded_sp.BitwiseEquals(other.coded_sp) && decoded_sp.BitwiseEquals(other.decoded_sp) &&
           coded_ap.BitwiseEquals(other.coded_ap) && decoded_ap.BitwiseEquals(other.decoded_ap) &&
           read_sp.BitwiseEquals(other.read_sp) && read_ap.BitwiseEquals(other.read_ap) &&
           f0 == other.f0 && positions == other.positions && status == other.status;
  }
};

Result RunJob(const Job &job, const std::string &prefix) {
  const int bins = job.fft_size / 2 + 1, n = GetNumberOfAperiodicities(job.fs);
  RowMatrix spectrogram(job.frames, bins), aperiodicity(job.frames, bins);
  std::vector<double> f0(job.frames);
  for (int i = 0; i < job.frames; ++i) {
    // Frames 0, 5 and 10 are unvoiced; frame 7, for example, gets 107 Hz.
    f0[i] = i % 5 == 0 ? 0.0 : 100.0 + i;
    for (int k = 0; k < bins; ++k) {
      const double f = static_cast<double>(k) * job.fs / job.fft_size;
      // The sine factor stays at or above 0.2, which keeps the envelope positive for the logarithm
      // in the coder.
      spectrogram[i][k] = std::exp(-f / (1500.0 + 50.0 * i)) * (1.2 + std::sin(f / 300.0));
      // Rises from -50 dB at 0 Hz to -5 dB at fs / 2, plus 0.2 dB per frame. With at most 12
      // frames the highest value is -2.8 dB, so the ratio stays below 1.
      aperiodicity[i][k] = std::pow(10.0, (-50.0 + 45.0 * f / (job.fs / 2.0) + 0.2 * i) / 20.0);
    }
  }

  // The read matrices have the coded widths, because the files hold coded rows.
  Result r{RowMatrix(job.frames, job.number_of_dimensions),
           RowMatrix(job.frames, bins),
           RowMatrix(job.frames, n),
           RowMatrix(job.frames, bins),
           RowMatrix(job.frames, job.number_of_dimensions),
           RowMatrix(job.frames, n),
           std::vector<double>(job.frames),
           std::vector<double>(job.frames),
           0};
  CodeSpectralEnvelope(spectrogram.in(), job.frames, job.fs, job.fft_size, job.number_of_dimensions,
                       r.coded_sp.out());
  DecodeSpectralEnvelope(r.coded_sp.in(), job.frames, job.fs, job.fft_size,
                         job.number_of_dimensions, r.decoded_sp.out());
  CodeAperiodicity(aperiodicity.in(), job.frames, job.fs, job.fft_size, r.coded_ap.out());
  DecodeAperiodicity(r.coded_ap.in(), job.frames, job.fs, job.fft_size, r.decoded_ap.out());

  const std::string sp_path = prefix + ".sp", ap_path = prefix + ".ap", f0_path = prefix + ".f0";
  WriteSpectralEnvelope(sp_path.c_str(), job.fs, job.frames, 5.0, job.fft_size,
                        job.number_of_dimensions, r.coded_sp.in());
  WriteAperiodicity(ap_path.c_str(), job.fs, job.frames, 5.0, job.fft_size, n, r.coded_ap.in());
  WriteF0(f0_path.c_str(), job.frames, 5.0, nullptr, f0.data(), 0);
  // The frame count from the header plus 1 for each successful read: 12 frames give 15.
  r.status = static_cast<int>(GetHeaderInformation(sp_path.c_str(), "NOF ")) +
             ReadSpectralEnvelope(sp_path.c_str(), r.read_sp.out()) +
             ReadAperiodicity(ap_path.c_str(), r.read_ap.out()) +
             ReadF0(f0_path.c_str(), r.positions.data(), r.f0.data());
  std::remove(sp_path.c_str());
  std::remove(ap_path.c_str());
  std::remove(f0_path.c_str());
  return r;
}

TEST(CodecConcurrency, ThreadsReproduceTheSequentialResults) {
  // The last job keeps all 512 / 2 = 256 coefficients.
  const Job jobs[] = {{16000, 1024, 40, 12}, {22050, 1024, 30, 9},  {44100, 2048, 50, 7},
                      {48000, 2048, 60, 8},  {48000, 4096, 600, 3}, {12000, 512, 256, 10}};
  const int count = static_cast<int>(sizeof(jobs) / sizeof(jobs[0]));
  // The process id keeps concurrent runs of this test apart; the suffixes below separate the jobs.
  const std::string base =
      ::testing::TempDir() + "kalvo_codec_concurrency_" + std::to_string(getpid()) + "_";

  std::vector<Result> sequential;
  for (int i = 0; i < count; ++i)
    sequential.push_back(RunJob(jobs[i], base + "seq" + std::to_string(i)));
  // Stops before any thread starts, since two equally failed runs would still compare equal.
  for (int i = 0; i < count; ++i) ASSERT_EQ(sequential[i].status, jobs[i].frames + 3) << i;

  const int kRounds = 3;
  // Sized up front, and each thread increments only its own element, so no lock is needed.
  std::vector<int> matches(count, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i)
    threads.emplace_back([&, i] {
      for (int round = 0; round < kRounds; ++round) {
        const Result r = RunJob(jobs[i], base + "thread" + std::to_string(i));
        if (r.BitwiseEquals(sequential[i])) ++matches[i];
      }
    });
  // The threads hold references to these locals, and matches may be read only after the joins.
  for (std::thread &t : threads) t.join();
  for (int i = 0; i < count; ++i) EXPECT_EQ(matches[i], kRounds) << "job " << i;
}

}  // namespace
