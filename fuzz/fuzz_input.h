// Turning fuzz bytes into arguments: numbers in stated ranges, a short test
// signal, temporary files. Shared by the targets under fuzz/.
//
// Numbers are taken from the front of the input, the signal's raw samples
// from what is left, so that a mutation of the first bytes changes the
// arguments and one of the later bytes changes the waveform. Reads past the
// end give zeros: every input, even an empty one, decodes to valid
// arguments.
#ifndef KALVO_FUZZ_FUZZ_INPUT_H_
#define KALVO_FUZZ_FUZZ_INPUT_H_

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// A broken promise of the library: print what and where, then abort so that
// the fuzzing engine records the input.
#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

namespace kalvo_fuzz {

class FuzzInput {
 public:
  FuzzInput(const uint8_t *data, size_t size) : data_(data), size_(size) {}

  // Next n bytes (n <= 4) as an unsigned number, little-endian.
  uint32_t Bits(int n) {
    uint32_t value = 0;
    for (int i = 0; i < n; ++i) value |= static_cast<uint32_t>(Byte()) << (8 * i);
    return value;
  }

  bool Bool() { return (Byte() & 1) != 0; }

  // True with probability about 1 / n; false once the input is used up, so
  // that a short input takes the ordinary branches.
  bool OneIn(int n) { return Byte() % n == n - 1; }

  // Uniform integer in [lo, hi].
  int IntInRange(int lo, int hi) {
    if (hi <= lo) return lo;
    const uint64_t span = static_cast<uint64_t>(static_cast<int64_t>(hi) - lo) + 1;
    return static_cast<int>(lo + static_cast<int64_t>(Bits(4) % span));
  }

  // Uniform in [lo, hi], 16 bits of resolution.
  double DoubleInRange(double lo, double hi) { return lo + (hi - lo) * (Bits(2) / 65535.0); }

  // Log-uniform in [lo, hi], both positive.
  double LogInRange(double lo, double hi) {
    return std::exp(DoubleInRange(std::log(lo), std::log(hi)));
  }

  // One entry of a table.
  template <typename T, size_t N>
  T Pick(const T (&table)[N]) {
    return table[Byte() % N];
  }

  // A signal or array length in [1, longest], log-uniform so that short
  // (cheap) inputs are common and the longest still occur.
  int Length(int longest) {
    if (longest <= 1) return 1;
    const int n = static_cast<int>(std::lround(LogInRange(1.0, longest)));
    return n < 1 ? 1 : (n > longest ? longest : n);
  }

  // A power of two 2^k with k in [lo_exponent, hi_exponent].
  int PowerOfTwo(int lo_exponent, int hi_exponent) {
    return 1 << IntInRange(lo_exponent, hi_exponent);
  }

  // A sampling rate between 1 kHz and 192 kHz: usually a common one,
  // sometimes any integer in the range.
  int SamplingRate() {
    static const int kCommon[] = {1000,  8000,  11025, 16000, 22050, 24000,
                                  32000, 44100, 48000, 96000, 192000};
    if (OneIn(4)) return IntInRange(1000, 192000);
    return Pick(kCommon);
  }

  // A double that breaks a documented limit: zero, negative, not finite or
  // absurdly large.
  double HostileDouble() {
    static const double kValues[] = {0.0,      -0.0,      -1.0,         -1e300, 1e300,
                                     HUGE_VAL, -HUGE_VAL, std::nan(""), 1e-300, 4.9e-324};
    return Pick(kValues);
  }

  // A test waveform of `length` samples at fs Hz, peak about `gain`: raw
  // 16-bit samples from the remaining bytes, a harmonic tone (of constant
  // or gliding F0) with the bytes added as noise, clicks, or a constant.
  std::vector<double> Signal(int length, int fs) {
    const int kind = Byte() % 5;
    const double gain = LogInRange(1e-4, 4.0);
    const double f0 = LogInRange(20.0, 1200.0);
    const double glide = DoubleInRange(-2.0, 2.0);  // octaves over the signal
    const int harmonics = IntInRange(1, 30);
    const double noise = kind == 0 ? 1.0 : DoubleInRange(0.0, 0.5);
    std::vector<double> x(length, 0.0);
    double phase = 0.0;
    for (int i = 0; i < length; ++i) {
      double v = 0.0;
      if (kind == 1 || kind == 2) {
        const double f = kind == 1 ? f0 : f0 * std::exp2(glide * i / length);
        phase += 2.0 * 3.141592653589793 * f / fs;
        for (int h = 1; h <= harmonics; ++h) v += std::sin(h * phase) / h;
        v *= 0.5;
      } else if (kind == 3) {
        v = (static_cast<int>(i * f0 / fs) != static_cast<int>((i + 1) * f0 / fs)) ? 1.0 : 0.0;
      } else if (kind == 4) {
        v = 0.5;
      }
      const int16_t raw = static_cast<int16_t>(Bits(2));
      x[i] = gain * (v + noise * raw / 32768.0);
    }
    return x;
  }

  size_t remaining() const { return size_ - position_; }

 private:
  uint8_t Byte() { return position_ < size_ ? data_[position_++] : 0; }

  const uint8_t *data_;
  size_t size_;
  size_t position_ = 0;
};

// A file of this process that holds the bytes of the current input, for the
// readers that take a file name. Removed at exit.
class ScratchFile {
 public:
  explicit ScratchFile(const char *suffix);
  ~ScratchFile();
  ScratchFile(const ScratchFile &) = delete;
  ScratchFile &operator=(const ScratchFile &) = delete;

  // Replaces the file's contents; the path stays the same.
  void Write(const uint8_t *data, size_t size);
  const char *path() const { return path_.c_str(); }

 private:
  std::string path_;
};

// Rows of a matrix, each allocated on its own so that the sanitizer sees a
// write past the end of any row.
class Rows {
 public:
  Rows(int rows, int columns);
  ~Rows();
  Rows(const Rows &) = delete;
  Rows &operator=(const Rows &) = delete;

  double **out() { return pointers_.data(); }
  const double *const *in() const { return pointers_.data(); }
  double *operator[](int i) { return pointers_[i]; }
  int rows() const { return static_cast<int>(pointers_.size()); }
  int columns() const { return columns_; }

 private:
  std::vector<double *> pointers_;
  int columns_;
};

}  // namespace kalvo_fuzz

#endif  // KALVO_FUZZ_FUZZ_INPUT_H_
