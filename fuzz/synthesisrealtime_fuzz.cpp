// The real-time synthesizer driven by a fuzzed sequence of calls: blocks of
// a few frames added (refusals when the ring is full must change nothing),
// buffers pulled, refreshes, and the lock left by a refresh. The record's
// arguments stay inside their documented limits (fs 1 kHz ... 192 kHz,
// frame_period * fs >= 1000, fft_size a power of two >= 4, buffer_size and
// number_of_slots >= 1); every block's rows stay valid until the end.
#include <kalvo/synthesisrealtime.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz_input.h"
#include "synthesis_support.h"

namespace {

struct Block {
  std::vector<double> f0;
  std::unique_ptr<kalvo_fuzz::Rows> spectrogram, aperiodicity;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kalvo_fuzz::FuzzInput in(data, size);
  const int fs = in.SamplingRate();
  const double frame_period = in.LogInRange(1000.0 / fs, 30.0);
  const int fft_size = in.PowerOfTwo(2, 11);
  const int buffer_size = in.IntInRange(1, 1024);
  const int slots = in.IntInRange(1, 12);
  const bool extreme = in.OneIn(6);
  const int bins = fft_size / 2 + 1;

  KalvoSynthesizer synth;
  InitializeSynthesizer(fs, frame_period, fft_size, buffer_size, slots, &synth);

  std::vector<Block> blocks;
  // Bounded work: frames added, and samples delivered.
  int frames = 0;
  long long delivered = 0;
  const long long kMaximumSamples = fs / 4;
  for (int step = 0; step < 64 && delivered < kMaximumSamples; ++step) {
    switch (in.IntInRange(0, 7)) {
      case 0:
      case 1:
      case 2: {
        const int n = in.IntInRange(1, 8);
        if (frames + n > 200) break;
        Block block;
        block.f0.resize(n);
        block.spectrogram.reset(new kalvo_fuzz::Rows(n, bins));
        block.aperiodicity.reset(new kalvo_fuzz::Rows(n, bins));
        for (int i = 0; i < n; ++i) {
          block.f0[i] = kalvo_fuzz::FrameF0(&in, fs);
          kalvo_fuzz::FrameSpectra(&in, bins, extreme, (*block.spectrogram)[i],
                                   (*block.aperiodicity)[i]);
        }
        const int blocks_before = synth.blocks_added, last_frame = synth.last_frame;
        if (in.OneIn(16)) {
          // A block of no frames is refused and changes nothing.
          FUZZ_CHECK(AddParameters(block.f0.data(), 0, block.spectrogram->out(),
                                   block.aperiodicity->out(), &synth) == 0);
          FUZZ_CHECK(synth.blocks_added == blocks_before && synth.last_frame == last_frame);
        }
        const int accepted = AddParameters(block.f0.data(), n, block.spectrogram->out(),
                                           block.aperiodicity->out(), &synth);
        FUZZ_CHECK(accepted == 0 || accepted == 1);
        if (accepted) {
          FUZZ_CHECK(synth.blocks_added == blocks_before + 1);
          FUZZ_CHECK(synth.last_frame == last_frame + n);
          frames += n;
        } else {
          FUZZ_CHECK(synth.blocks_added == blocks_before && synth.last_frame == last_frame);
        }
        blocks.push_back(std::move(block));
        break;
      }
      case 3:
      case 4:
      case 5:
        while (delivered < kMaximumSamples) {
          const int before = synth.synthesized_samples;
          if (Synthesis2(&synth) != 1) {
            FUZZ_CHECK(synth.synthesized_samples == before);
            break;
          }
          FUZZ_CHECK(synth.synthesized_samples == before + buffer_size);
          delivered += buffer_size;
          // Finite parameters, however extreme, give a finite output.
          for (int j = 0; j < buffer_size; ++j) FUZZ_CHECK(std::isfinite(synth.output_buffer[j]));
        }
        break;
      case 6:
        if (IsLocked(&synth)) {
          FUZZ_CHECK(Synthesis2(&synth) == 0);
          RefreshSynthesizer(&synth);
          frames = 0;
        }
        break;
      default:
        if (in.OneIn(4)) {
          RefreshSynthesizer(&synth);
          FUZZ_CHECK(synth.blocks_added == 0 && synth.synthesized_samples == 0);
          frames = 0;
        }
        break;
    }
    if (in.remaining() == 0 && step > 8) break;
  }
  DestroySynthesizer(&synth);
  return 0;
}
