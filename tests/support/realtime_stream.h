// Helpers for the real-time synthesizer tests: parameter streams that own
// their rows, and a driver that feeds a stream block by block and collects
// every delivered buffer.
#ifndef KALVO_TESTS_SUPPORT_REALTIME_STREAM_H_
#define KALVO_TESTS_SUPPORT_REALTIME_STREAM_H_

#include <kalvo/synthesisrealtime.h>

#include <functional>
#include <vector>

namespace kalvo_test {

// F0 contour, spectrogram and aperiodicity of a stream, with the row-pointer
// arrays the synthesizers take.
struct ParameterStream {
  int fs = 16000;
  double frame_period = 5.0;  // ms
  int fft_size = 1024;
  std::vector<double> f0;
  std::vector<std::vector<double>> spectrogram, aperiodicity;
  std::vector<double *> spectrogram_rows, aperiodicity_rows;

  int frames() const { return static_cast<int>(f0.size()); }
  // Refreshes the row-pointer arrays after the rows have been filled.
  void BindRows();
};

// A stream of `frames` frames whose F0 is f0_of_frame(i), whose spectrogram
// row i is envelope(i, frequency in Hz) and aperiodicity row i is
// aperiodicity(i, frequency in Hz).
ParameterStream MakeStream(int fs, double frame_period, int fft_size, int frames,
                           const std::function<double(int)> &f0_of_frame,
                           const std::function<double(int, double)> &envelope,
                           const std::function<double(int, double)> &aperiodicity);

// First output sample of the block whose first frame is `frame` (the
// documented block boundary rule).
int BlockFirstSample(int fs, double frame_period_ms, int frame);

// What a streamed run produced.
struct StreamRun {
  std::vector<double> output;                  // every delivered buffer, in order
  std::vector<std::vector<int>> block_pulses;  // pulse samples of each block
  std::vector<double> voicing;                 // per-sample voicing, all blocks
  int refusals = 0;                            // AddParameters refusals met
  bool locked = false;                         // the run ended locked
};

// Feeds `stream` in blocks of the given sizes (cycled until every frame is
// fed) to a fresh synthesizer, calling Synthesis2 until it refuses after every
// accepted block (and after every refusal of AddParameters), and collects
// what was delivered. The random generator is not touched. `after_call`, when
// given, is called after every AddParameters and Synthesis2 call.
StreamRun RunStream(const ParameterStream &stream, const std::vector<int> &block_sizes,
                    int buffer_size, int number_of_slots,
                    const std::function<void(const KalvoSynthesizer &)> &after_call = nullptr);

}  // namespace kalvo_test

#endif  // KALVO_TESTS_SUPPORT_REALTIME_STREAM_H_
