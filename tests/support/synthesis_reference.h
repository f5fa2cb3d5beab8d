// Slow, step-by-step versions of the offline synthesizer and of the
// real-time synthesizer, written for clarity rather than speed: the time base
// is built sample by sample, every pulse's envelope, ratio, responses and DC
// correction are recomputed from scratch, and the real-time ring is plain
// bookkeeping over vectors. The library supplies only its FFT and
// minimum-phase work records, randn, interp1, matlab_round, fftshift and
// GetSafeAperiodicity.
//
// The noise bursts are drawn from the library's generator in pulse order, so
// both reproduce the library bit for bit and leave the generator in the same
// state, provided they start from the same generator state (the offline
// version reseeds it, the real-time one does not).
#ifndef KALVO_TESTS_SUPPORT_SYNTHESIS_REFERENCE_H_
#define KALVO_TESTS_SUPPORT_SYNTHESIS_REFERENCE_H_

#include <vector>

namespace kalvo_test {

// What a reference synthesis met, so that a test can check that its inputs
// reach the paths it is meant to exercise.
struct SynthesisCoverage {
  int pulses = 0;
  int voicing_edge_pulses = 0;       // the pulse's voicing differs from the next sample's
  int limited_bursts = 0;            // pulse period longer than fft_size
  int noise_only_voiced_pulses = 0;  // voiced, but the bin-0 ratio exceeds 0.999
};

// Per-sample voicing (0 or 1) and the pulses of the offline synthesizer's
// excitation: the sample of each pulse and its delay (seconds, in (0, 1/fs]).
struct ReferenceTimeBase {
  std::vector<double> voicing;
  std::vector<int> pulses;
  std::vector<double> delays;
};
ReferenceTimeBase MakeReferenceTimeBase(const double *f0, int f0_length, int fft_size,
                                        double frame_period, int fs, int y_length);

// y_length samples into y from f0_length frames frame_period ms apart.
void ReferenceSynthesis(const double *f0, int f0_length, const double *const *spectrogram,
                        const double *const *aperiodicity, int fft_size, double frame_period,
                        int fs, int y_length, double *y, SynthesisCoverage *coverage = nullptr);

// The real-time synthesizer: blocks of frames in, buffers of buffer_size
// samples out, with the same refusals and lock as the library's.
class ReferenceSynthesizer {
 public:
  struct Coverage {
    int pulses = 0;
    int boundary_pulses = 0;       // wrap between a block's first sample and the previous one
    int rows_from_next_block = 0;  // a pulse interpolating into the next block's first frame
    int limited_bursts = 0;        // pulse period longer than fft_size
    int cut_segments = 0;          // segment starting before the current buffer
    int skipped_blocks = 0;        // blocks without pulses passed by the cursor
    int refusals = 0;              // AddParameters on a full ring
  };

  ReferenceSynthesizer(int fs, double frame_period_ms, int fft_size, int buffer_size,
                       int number_of_slots);
  ~ReferenceSynthesizer();
  ReferenceSynthesizer(const ReferenceSynthesizer &) = delete;
  ReferenceSynthesizer &operator=(const ReferenceSynthesizer &) = delete;

  // The rows are referenced, not copied, until the block is released.
  int AddParameters(const double *f0, int f0_length, const double *const *spectrogram,
                    const double *const *aperiodicity);
  int Synthesis2();
  int IsLocked() const;
  void Refresh();
  // buffer_size samples: the buffer delivered by the last successful Synthesis2.
  const double *output() const { return output_.data(); }
  const Coverage &coverage() const { return coverage_; }

  struct Work;  // the per-pulse FFT and minimum-phase records

 private:
  struct Block {
    int first_frame = 0;
    int frame_count = 0;
    const double *const *spectrogram = nullptr;
    const double *const *aperiodicity = nullptr;
    std::vector<double> voicing;  // per sample, from the block's first sample
    std::vector<int> pulses;      // output sample of every pulse
  };

  int FirstSample(int frame) const;
  Block &BlockAt(int counter) { return blocks_[counter % number_of_slots_]; }
  void BuildTimeBase(const double *f0, int f0_length, Block *block);
  void Release(int from, int to);
  void Seek(double time);
  int NextPulse(bool advance);
  void Rows(int frame, bool aperiodicity, const double **first, const double **second);
  void Segment(int noise_length, int pulse);

  int fs_;
  double frame_period_;  // seconds
  int fft_size_, buffer_size_, number_of_slots_;
  std::vector<Block> blocks_;
  std::vector<double> output_, dc_remover_, segment_;
  int pulse_block_ = 0, pulse_in_block_ = 0, oldest_block_ = 0, blocks_added_ = 0;
  int synthesized_ = 0, has_previous_ = 0, last_pulse_ = 0, last_frame_ = -1;
  double previous_phase_ = 0.0, previous_f0_ = 0.0;
  Work *work_;
  Coverage coverage_;
};

}  // namespace kalvo_test

#endif  // KALVO_TESTS_SUPPORT_SYNTHESIS_REFERENCE_H_
