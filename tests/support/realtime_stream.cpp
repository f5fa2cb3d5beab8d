/*
 * Builds synthetic parameter streams and plays them through the real-time synthesizer, checking
 * its sample count on the way. RunStream offers a block, drains the synthesizer if the block is
 * refused and offers it again; once it is accepted, the block's pulses and voicing are recorded
 * and the synthesizer is drained once more. Drain is where samples reach the run's output. The run
 * ends when the frames are used up or when a drain after a refusal yields nothing.
 */
#include "realtime_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace kalvo_test {

// The pointers aim into the row vectors' own buffers, so this must run again after a row is
// resized or the stream is copied; a copy still points at the source's rows.
void ParameterStream::BindRows() {
  spectrogram_rows.clear();
  aperiodicity_rows.clear();
  for (auto &row : spectrogram) spectrogram_rows.push_back(row.data());
  for (auto &row : aperiodicity) aperiodicity_rows.push_back(row.data());
}

ParameterStream MakeStream(int fs, double frame_period, int fft_size, int frames,
                           const std::function<double(int)> &f0_of_frame,
                           const std::function<double(int, double)> &envelope,
                           const std::function<double(int, double)> &aperiodicity) {
  ParameterStream s;
  s.fs = fs;
  s.frame_period = frame_period;
  s.fft_size = fft_size;
  const int bins = fft_size / 2 + 1;
  for (int i = 0; i < frames; ++i) {
    s.f0.push_back(f0_of_frame(i));
    std::vector<double> e(bins), a(bins);
    for (int k = 0; k < bins; ++k) {
      const double frequency = static_cast<double>(k) * fs / fft_size;
      e[k] = envelope(i, frequency);
      a[k] = aperiodicity(i, frequency);
    }
    s.spectrogram.push_back(e);
    s.aperiodicity.push_back(a);
  }
  s.BindRows();
  return s;
}

int BlockFirstSample(int fs, double frame_period_ms, int frame) {
  const double frame_period = frame_period_ms / 1000.0;
  // At 16000 Hz and 5 ms, frames 0, 1 and 2 give 0, 0 and 80. Frame 0 would come out at -80 and is
  // clamped, so a block holding just frame 0 covers no samples.
  return std::max(0, static_cast<int>(std::ceil(fs * ((frame - 1) * frame_period))));
}

namespace {

// Calls Synthesis2 until it refuses; appends every buffer.
void Drain(KalvoSynthesizer *synth, StreamRun *run,
           const std::function<void(const KalvoSynthesizer &)> &after_call) {
  for (;;) {
    const int before = synth->synthesized_samples;
    const int made = Synthesis2(synth);
    if (after_call) after_call(*synth);
    if (made == 0) {
      EXPECT_EQ(synth->synthesized_samples, before) << "a refused Synthesis2 moved the stream";
      return;
    }
    EXPECT_EQ(synth->synthesized_samples, before + synth->buffer_size)
        << "buffers do not follow each other";
    // Holds only if the stream advances nowhere but in this loop; samples made elsewhere would
    // leave output shorter than the position.
    EXPECT_EQ(static_cast<int>(run->output.size()), before) << "a gap in the delivered stream";
    run->output.insert(run->output.end(), synth->output_buffer,
                       synth->output_buffer + synth->buffer_size);
  }
}

}  // namespace

StreamRun RunStream(const ParameterStream &stream, const std::vector<int> &block_sizes,
                    int buffer_size, int number_of_slots,
                    const std::function<void(const KalvoSynthesizer &)> &after_call) {
  StreamRun run;
  KalvoSynthesizer synth;
  InitializeSynthesizer(stream.fs, stream.frame_period, stream.fft_size, buffer_size,
                        number_of_slots, &synth);
  // The synthesizer only reads the caller's arrays.
  double *f0 = const_cast<double *>(stream.f0.data());
  double **spectrogram = const_cast<double **>(stream.spectrogram_rows.data());
  double **aperiodicity = const_cast<double **>(stream.aperiodicity_rows.data());

  int frame = 0;
  size_t which = 0;
  while (frame < stream.frames() && !run.locked) {
    // The modulo needs a non-empty block_sizes. Sizes {3, 5} over 10 frames give blocks of 3, 5
    // and 2.
    const int length = std::min(block_sizes[which % block_sizes.size()], stream.frames() - frame);
    ++which;
    for (;;) {
      const int accepted =
          AddParameters(f0 + frame, length, spectrogram + frame, aperiodicity + frame, &synth);
      if (after_call) after_call(synth);
      if (accepted == 1) break;
      ++run.refusals;
      const int before = synth.synthesized_samples;
      Drain(&synth, &run, after_call);
      // Without this exit, a block that keeps being refused would be retried forever.
      if (synth.synthesized_samples == before) {
        run.locked = true;
        EXPECT_EQ(IsLocked(&synth), 1) << "no progress possible but IsLocked says 0";
        break;
      }
    }
    if (run.locked) break;
    // Slots are reused as a ring: with 4 slots and blocks_added at 6, the newest block sits in
    // slot 1.
    const int slot = (synth.blocks_added - 1) % synth.number_of_slots;
    std::vector<int> pulses(synth.block_pulse_samples[slot],
                            synth.block_pulse_samples[slot] + synth.block_pulse_count[slot]);
    run.block_pulses.push_back(pulses);
    const int first = BlockFirstSample(stream.fs, stream.frame_period, frame);
    const int end = BlockFirstSample(stream.fs, stream.frame_period, frame + length);
    if (end > first) {
      EXPECT_NE(synth.block_voicing[slot], nullptr);
      // EXPECT_NE records a failure and carries on, so the null case still needs this guard.
      if (synth.block_voicing[slot] != nullptr)
        run.voicing.insert(run.voicing.end(), synth.block_voicing[slot],
                           synth.block_voicing[slot] + (end - first));
    }
    frame += length;
    Drain(&synth, &run, after_call);
  }
  DestroySynthesizer(&synth);
  return run;
}

}  // namespace kalvo_test
