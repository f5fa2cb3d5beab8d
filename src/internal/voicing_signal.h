// The signal the voicing features are measured on, produced a block at a
// time: the input's finite samples normalised to its peak magnitude (the
// others 0), decimated by D = min(12, fs div 8000) when D >= 2; and its
// running sums of squares, whole and in two bands, carried across blocks in
// sample order, so that every sum is the double one pass over the whole
// signal gives. Internal to the library.
#ifndef KALVO_SRC_INTERNAL_VOICING_SIGNAL_H_
#define KALVO_SRC_INTERNAL_VOICING_SIGNAL_H_

#include <cstdint>
#include <memory>
#include <vector>

namespace kalvo_internal {

class ZeroPhaseDecimator;

// The analysis signal y of n samples at `rate` Hz: y[j] lies at input sample
// origin() + j * factor().
class VoicingSignal {
 public:
  // x must outlive the object. block_length: samples of y per block, 0 for
  // the default (about 65536 input samples, at most 4096 blocks). Needs
  // fs > 0, x_length > 0, and x_length >= 10 where it decimates (see
  // Analysable); reads x once for its peak and, when decimating, twice more
  // for the decimation's states (see zero_phase_decimator.h).
  VoicingSignal(const double *x, int x_length, int fs, int64_t block_length = 0);
  ~VoicingSignal();
  VoicingSignal(const VoicingSignal &) = delete;
  VoicingSignal &operator=(const VoicingSignal &) = delete;

  static bool Analysable(int x_length, int fs);

  double rate() const { return rate_; }
  double origin() const { return origin_; }
  int factor() const { return factor_; }
  int64_t length() const { return length_; }
  int64_t block_length() const { return block_length_; }
  int64_t number_of_blocks() const { return (length_ + block_length_ - 1) / block_length_; }

  // y[k * B .. min(n, (k + 1) * B) - 1] (B = block_length()) into out, which
  // holds B doubles; returns the count. scratch is the caller's. Safe to call
  // from several threads at once with distinct scratch.
  int64_t Block(int64_t k, std::vector<double> *scratch, double *out) const;

 private:
  const double *x_;
  double gain_ = 1.0;
  int factor_ = 1;
  double rate_ = 0.0;
  double origin_ = 0.0;
  int64_t length_ = 0;
  int64_t block_length_ = 1;
  std::unique_ptr<ZeroPhaseDecimator> decimator_;
};

// Second-order Butterworth section at 1 kHz (bilinear, pre-warped, at most
// 0.45 of the rate), run causally from rest; high_pass selects the
// complementary response. Transposed direct form II.
class BandFilter {
 public:
  BandFilter(double rate, bool high_pass);
  double Next(double y) {
    const double v = b0_ * y + s1_;
    s1_ = b1_ * y - a1_ * v + s2_;
    s2_ = b0_ * y - a2_ * v;
    return v;
  }

 private:
  double b0_, b1_, a1_, a2_;
  double s1_ = 0.0, s2_ = 0.0;
};

// A stretch of the analysis signal and of its running sums: y[j] for
// base() <= j < end(), and for base() <= j <= end() the sums of the squares
// of y[0 .. j - 1], of its low band and of its high band (BandFilter).
// Samples are appended in order; the front is dropped once no longer needed
// (the storage is compacted only when it runs out at the end, so that each
// sample moves a bounded number of times).
class SignalWindow {
 public:
  explicit SignalWindow(double rate);
  void Append(const double *y, int64_t count);
  // Appending in steps: Grow(count) makes room for count samples without
  // moving the stored ones; then Fill(part, y) for parts 0 (the samples and
  // their sums), 1 (the low band's) and 2 (the high band's), which may run
  // at the same time on distinct threads, fills them in. Until every part is
  // filled, only the samples before the growth may be read.
  void Grow(int64_t count);
  void Fill(int part, const double *y);
  void DropBefore(int64_t j);  // keeps j .. end()
  int64_t base() const { return base_; }
  int64_t end() const { return base_ + size_; }
  // The sum of squares of y[0 .. end() - 1], once filled.
  double total() const { return sums()[size_]; }

  // Pointers indexed by j - base().
  const double *y() const { return Array(kSamples); }
  const double *sums() const { return Array(kSums); }
  const double *low_sums() const { return Array(kLowSums); }
  const double *high_sums() const { return Array(kHighSums); }

 private:
  enum { kSamples, kSums, kLowSums, kHighSums, kArrays };
  double *Array(int a) const { return storage_[a].get() + start_; }

  BandFilter low_, high_;
  int64_t base_ = 0;
  int64_t start_ = 0;     // storage index of base()
  int64_t size_ = 0;      // samples held
  int64_t filled_ = 0;    // samples held before the last Grow
  int64_t capacity_ = 0;  // storage per array
  std::unique_ptr<double[]> storage_[kArrays];
};

// Reads y and its running sum of squares forward from any sample, a block
// at a time, from the sums at the block starts (as SignalWindow::total()
// gave them): the same doubles as the window.
class SignalCursor {
 public:
  SignalCursor(const VoicingSignal &signal, const std::vector<double> &block_sums);
  void Seek(int64_t j);  // 0 <= j < length()
  double value() const { return block_[static_cast<size_t>(position_ - first_)]; }
  double sum() const { return sum_; }  // of the squares of y[0 .. position - 1]
  void Advance();

 private:
  void Load(int64_t k);

  const VoicingSignal &signal_;
  const std::vector<double> &block_sums_;
  std::vector<double> scratch_, block_;
  int64_t loaded_ = -1;
  int64_t first_ = 0;
  int64_t count_ = 0;
  int64_t position_ = 0;
  double sum_ = 0.0;
};

}  // namespace kalvo_internal

#endif  // KALVO_SRC_INTERNAL_VOICING_SIGNAL_H_
