// The zero-phase decimation of decimate() (matlabfunctions.h), a block of
// outputs at a time, in memory that does not grow with the signal. Internal
// to the library.
//
// decimate() extends the input by 9 point-reflected samples at either end,
// runs a third-order recursive low-pass forward over it, runs the same filter
// backward over the result and keeps every r-th sample. Here the input is cut
// into stretches, one per block of outputs. A forward pass records the
// forward recursion's state where each stretch begins; a backward pass, over
// each stretch's forward output recomputed from that state (last stretch
// first), records the backward recursion's state where each stretch ends. A
// block is then both recursions over its own stretch, started from those
// states: every output is the double the passes over the whole signal give,
// whatever the block length and whichever thread computes it.
#ifndef KALVO_SRC_INTERNAL_ZERO_PHASE_DECIMATOR_H_
#define KALVO_SRC_INTERNAL_ZERO_PHASE_DECIMATOR_H_

#include <cstdint>
#include <functional>
#include <vector>

namespace kalvo_internal {

class ZeroPhaseDecimator {
 public:
  // Fills out[k] = x[first + k] for k = 0 .. count - 1, with 0 <= first and
  // first + count <= x_length. Called from several threads at once.
  using Reader = std::function<void(int64_t first, int count, double *out)>;

  // x_length >= 1 input samples read through `read` (which must outlive the
  // decimator), ratio >= 1 (outside 2 .. 12 the filter is zero, and so is
  // every output, as in decimate()). block_length: outputs per block, or 0
  // for the default (a block spans about 16384 input samples, and there are
  // at most 4096 blocks). Runs the two passes that record the states, the
  // stretches of the backward pass side by side on the threads. Below 10
  // samples (where decimate() itself writes zeros) the edge extension
  // reflects the signal as if its end samples went on.
  ZeroPhaseDecimator(int64_t x_length, int ratio, Reader read, int64_t block_length = 0);

  // The outputs decimate() writes: (x_length - 1) / ratio + 1 + 8 / ratio.
  int64_t length() const { return length_; }
  int64_t block_length() const { return block_length_; }
  int64_t number_of_blocks() const { return static_cast<int64_t>(forward_.size()); }

  // Outputs k * block_length() .. min(length(), (k + 1) * block_length()) - 1
  // of block k into out. scratch is the caller's and grows to one stretch of
  // input. Safe to call from several threads at once with distinct scratch.
  void Block(int64_t k, std::vector<double> *scratch, double *out) const;

  // Outputs first .. first + count - 1 (within 0 .. length() - 1), the
  // blocks they lie in computed side by side on the threads.
  void Read(int64_t first, int64_t count, double *out) const;

 private:
  struct State {
    double w0 = 0.0, w1 = 0.0, w2 = 0.0;
  };

  void ReadEnds();                        // head_ and tail_
  int64_t StretchBegin(int64_t k) const;  // padded index where block k's stretch starts
  void PaddedRead(int64_t first, int64_t count, double *out) const;
  // The forward recursion's output over block k's stretch into *stretch.
  void ForwardStretch(int64_t k, std::vector<double> *stretch) const;

  Reader read_;
  int64_t x_length_;
  int ratio_;
  int64_t padded_length_;
  int64_t first_output_;  // padded index of output 0
  int64_t length_;
  int64_t block_length_;
  double head_[10];  // x[0 .. 9], x[x_length - 1] past the end
  double tail_[10];  // x[x_length - 10 .. x_length - 1], x[0] before the start
  double a0_, a1_, a2_, b0_, b1_;
  std::vector<State> forward_;   // k: before stretch k, K entries
  std::vector<State> backward_;  // k: after stretches K - 1 .. k, K + 1 entries (K: at rest)
};

// The coefficients decimate() uses for ratio r (2 .. 12; zeros otherwise):
// feedback a0, a1, a2 and feed-forward b0, b1 (numerator b0, b1, b1, b0).
void DecimationFilterCoefficients(int r, double *a0, double *a1, double *a2, double *b0,
                                  double *b1);

}  // namespace kalvo_internal

#endif  // KALVO_SRC_INTERNAL_ZERO_PHASE_DECIMATOR_H_
