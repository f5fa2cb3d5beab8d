// Synthesis2 allocates nothing: every buffer, work record and per-pulse
// scratch array is made by InitializeSynthesizer. This binary replaces the
// global allocation functions (the shared library resolves them here too)
// and counts the calls made while Synthesis2 runs.
#include <gtest/gtest.h>
#include <kalvo/matlabfunctions.h>
#include <kalvo/synthesisrealtime.h>

#include <cstdlib>
#include <new>

#include "realtime_stream.h"

namespace {
bool g_counting = false;
long g_allocations = 0;

void *Allocate(std::size_t size) {
  if (g_counting) ++g_allocations;
  void *p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

void *operator new(std::size_t size) { return Allocate(size); }
void *operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(SynthesisRealtimeAllocationTest, Synthesis2AllocatesNothing) {
  // Voiced and unvoiced stretches and a shaped envelope, so that both
  // responses and the noise run on many pulses.
  const kalvo_test::ParameterStream stream = kalvo_test::MakeStream(
      16000, 5.0, 1024, 200, [](int i) { return (i / 40) % 2 ? 0.0 : 110.0 + i % 30; },
      [](int, double f) { return 1e-4 / (1.0 + f / 500.0); },
      [](int, double f) { return 0.05 + f / 10000.0; });
  double *f0 = const_cast<double *>(stream.f0.data());
  double **sp = const_cast<double **>(stream.spectrogram_rows.data());
  double **ap = const_cast<double **>(stream.aperiodicity_rows.data());

  KalvoSynthesizer synth;
  InitializeSynthesizer(16000, 5.0, 1024, 256, 16, &synth);
  randn_reseed();
  long buffers = 0, allocations = 0;
  for (int frame = 0; frame < stream.frames(); frame += 4) {
    ASSERT_EQ(AddParameters(f0 + frame, 4, sp + frame, ap + frame, &synth), 1);
    for (;;) {
      g_allocations = 0;
      g_counting = true;
      const int made = Synthesis2(&synth);
      g_counting = false;
      allocations += g_allocations;
      if (made == 0) break;
      ++buffers;
    }
  }
  EXPECT_GT(buffers, 50);
  EXPECT_EQ(allocations, 0);
  DestroySynthesizer(&synth);
}

}  // namespace
