// The size and rounding helpers on any argument, which their headers define
// for every input: matlab_round on any double (NaN and values beyond the int
// range included), GetSuitableFFTSize on any int, GetFFTSizeForCheapTrick on
// any sampling rate and floor (and a NULL option). The sanitizers report any
// overflowing conversion.
#include <kalvo/cheaptrick.h>
#include <kalvo/common.h>
#include <kalvo/matlabfunctions.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "fuzz_input.h"

namespace {

// Any double, from eight raw bytes (NaNs and infinities included).
double RawDouble(kalvo_fuzz::FuzzInput *in) {
  const uint64_t bits = in->Bits(4) | (static_cast<uint64_t>(in->Bits(4)) << 32);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

bool IsPowerOfTwo(int n) { return n > 0 && (n & (n - 1)) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kalvo_fuzz::FuzzInput in(data, size);
  const double x = RawDouble(&in);
  const int rounded = matlab_round(x);
  if (std::isnan(x)) {
    FUZZ_CHECK(rounded == 0);
  } else if (x >= 2147483647.5) {
    FUZZ_CHECK(rounded == INT_MAX);
  } else if (x <= -2147483648.5) {
    FUZZ_CHECK(rounded == INT_MIN);
  } else {
    FUZZ_CHECK(std::fabs(rounded - x) <= 0.5 + 1e-9 * std::fabs(x));
  }

  const int sample = static_cast<int>(in.Bits(4));
  const int fft_size = GetSuitableFFTSize(sample);
  if (sample < 1) {
    FUZZ_CHECK(fft_size == 1);
  } else if (sample >= (1 << 30)) {
    FUZZ_CHECK(fft_size == 0);
  } else {
    FUZZ_CHECK(IsPowerOfTwo(fft_size) && fft_size > sample && fft_size / 2 <= sample);
  }

  const int fs = in.OneIn(4) ? static_cast<int>(in.Bits(4)) : in.SamplingRate();
  CheapTrickOption option;
  InitializeCheapTrickOption(fs > 0 ? fs : 1, &option);
  option.f0_floor = in.OneIn(2) ? RawDouble(&in) : in.LogInRange(1e-12, 1e4);
  const int cheaptrick_size = GetFFTSizeForCheapTrick(fs, &option);
  if (fs < 1 || !(option.f0_floor > 0.0)) {
    FUZZ_CHECK(cheaptrick_size == 0);
  } else {
    // Three periods of the floor fit, or the size would not fit in an int.
    const double window = 3.0 * fs / option.f0_floor + 1.0;
    FUZZ_CHECK(cheaptrick_size == 0 || (IsPowerOfTwo(cheaptrick_size) && cheaptrick_size >= 2 &&
                                        cheaptrick_size >= window * (1.0 - 1e-12)));
    FUZZ_CHECK(cheaptrick_size != 0 || window >= 1073741824.0 * (1.0 - 1e-12));
  }
  CheapTrickOption defaults;
  InitializeCheapTrickOption(fs, &defaults);
  FUZZ_CHECK(GetFFTSizeForCheapTrick(fs, nullptr) == defaults.fft_size);
  return 0;
}
