// Synthesis2 allocates nothing: every buffer, work record and per-pulse
// scratch array is made by InitializeSynthesizer. The allocations made
// while Synthesis2 runs are counted.
#include <gtest/gtest.h>
#include <kalvo/matlabfunctions.h>
#include <kalvo/synthesisrealtime.h>

#include "alloc/allocation_hook.h"
#include "realtime_stream.h"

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
      int made = 0;
      allocations += kalvo_test::CountAllocations([&] { made = Synthesis2(&synth); });
      if (made == 0) break;
      ++buffers;
    }
  }
  EXPECT_GT(buffers, 50);
  EXPECT_EQ(allocations, 0);
  DestroySynthesizer(&synth);
}

}  // namespace
