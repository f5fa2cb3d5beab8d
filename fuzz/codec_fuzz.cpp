// Aperiodicity and envelope coding, then decoding, of a few fuzzed rows at
// 1 kHz ... 192 kHz, with fft_size and number_of_dimensions over their whole
// documented ranges; now and then an argument outside them, where every
// function promises to write nothing at all.
#include <kalvo/codec.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "fuzz_input.h"
#include "synthesis_support.h"

namespace {

// The negated equality makes a NaN count as a write. Rows without columns pass as untouched.
bool Untouched(kalvo_fuzz::Rows &rows, double sentinel) {
  for (int i = 0; i < rows.rows(); ++i)
    for (int k = 0; k < rows.columns(); ++k)
      if (!(rows[i][k] == sentinel)) return false;
  return true;
}

void Fill(kalvo_fuzz::Rows &rows, double value) {
  for (int i = 0; i < rows.rows(); ++i)
    for (int k = 0; k < rows.columns(); ++k) rows[i][k] = value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kalvo_fuzz::FuzzInput in(data, size);
  int fs = in.OneIn(8) ? in.IntInRange(1, 999) : in.SamplingRate();
  const bool power_of_two = !in.OneIn(6);
  int fft_size = power_of_two ? in.PowerOfTwo(2, 12) : in.IntInRange(1, 3000);
  // Taken before any argument is spoiled, so the out-of-range dimensions chosen below are measured
  // against the original fft_size.
  const int half = fft_size / 2;
  // An fft_size of 1 gives a half of 0, hence the fallback that keeps the range from being empty.
  int dimensions = in.IntInRange(1, half > 0 ? half : 1);
  int f0_length = in.IntInRange(1, 6);
  const int bins = fft_size / 2 + 1;
  const bool extreme = in.OneIn(6);
  // Keeps the allocated row count, because f0_length may be replaced by a value that is zero or
  // negative.
  const int rows = f0_length;

  kalvo_fuzz::Rows spectrogram(rows, bins), aperiodicity(rows, bins);
  for (int i = 0; i < rows; ++i)
    kalvo_fuzz::FrameSpectra(&in, bins, extreme, spectrogram[i], aperiodicity[i]);

  // At most one argument is spoiled, and only after the input rows were sized and filled from the
  // usable values.
  if (in.OneIn(8)) {
    switch (in.IntInRange(0, 3)) {
      case 0:
        f0_length = in.IntInRange(-3, 0);
        break;
      case 1:
        fs = in.IntInRange(-48000, 0);
        break;
      case 2:
        fft_size = in.IntInRange(-8, 0);
        break;
      default:
        // Too few or too many: with fft_size 1024 the upper choice starts at 513. This affects the
        // envelope coder only, so the aperiodicity checks still expect output.
        dimensions = in.OneIn(2) ? in.IntInRange(-3, 0) : half + in.IntInRange(1, 4);
        break;
    }
  }
  const bool aperiodicity_valid = f0_length >= 1 && fs >= 1 && fft_size >= 1;
  // The bit test clears the lowest set bit, leaving zero only for a power of two: 1024 & 1023 is
  // 0, while 1000 & 999 is 992. The aperiodicity coder has no such condition.
  const bool envelope_valid = aperiodicity_valid && fft_size >= 4 &&
                              (fft_size & (fft_size - 1)) == 0 && dimensions >= 1 &&
                              dimensions <= fft_size / 2;

  const double kSentinel = -7.25;
  const int bands = GetNumberOfAperiodicities(fs);
  // Checked before the count is used as a row width, and also for an fs that is zero or negative.
  FUZZ_CHECK(bands >= 0 && bands <= 5);
  kalvo_fuzz::Rows coded_ap(rows, bands), decoded_ap(rows, bins);
  Fill(coded_ap, kSentinel);
  Fill(decoded_ap, kSentinel);
  CodeAperiodicity(aperiodicity.in(), f0_length, fs, fft_size, coded_ap.out());
  // Decoding gets the same arguments as coding, so when they are invalid both calls must leave the
  // sentinels in place.
  DecodeAperiodicity(coded_ap.in(), f0_length, fs, fft_size, decoded_ap.out());
  if (!aperiodicity_valid) {
    FUZZ_CHECK(Untouched(coded_ap, kSentinel));
    FUZZ_CHECK(Untouched(decoded_ap, kSentinel));
  } else if (!extreme && fs >= 1000) {
    // A valid f0_length is still equal to rows, so every decoded row must have been written; a
    // leftover sentinel is negative and fails.
    for (int i = 0; i < rows; ++i)
      for (int k = 0; k < bins; ++k) FUZZ_CHECK(decoded_ap[i][k] > 0.0 && decoded_ap[i][k] <= 1.0);
  }

  // Leaves at least one column to hold a sentinel when dimensions is zero or negative.
  const int columns = dimensions > 0 ? dimensions : 1;
  kalvo_fuzz::Rows coded_sp(rows, columns), decoded_sp(rows, bins);
  Fill(coded_sp, kSentinel);
  Fill(decoded_sp, kSentinel);
  CodeSpectralEnvelope(spectrogram.in(), f0_length, fs, fft_size, dimensions, coded_sp.out());
  DecodeSpectralEnvelope(coded_sp.in(), f0_length, fs, fft_size, dimensions, decoded_sp.out());
  if (!envelope_valid) {
    FUZZ_CHECK(Untouched(coded_sp, kSentinel));
    FUZZ_CHECK(Untouched(decoded_sp, kSentinel));
  } else if (!extreme && fs >= 1000) {
    // The finiteness test is needed beside the sign test, since infinity is greater than zero.
    for (int i = 0; i < rows; ++i)
      for (int k = 0; k < bins; ++k)
        FUZZ_CHECK(std::isfinite(decoded_sp[i][k]) && decoded_sp[i][k] > 0.0);
  }
  return 0;
}
