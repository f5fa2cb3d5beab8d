// The largest inputs Dio accepts: its filter buffer is the next power of two
// above the signal plus the filter lengths, and that power must fit the int
// sizes of the FFT layer.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "dio.cpp"

namespace {

// The transform length Dio uses, from the sample count it rounds up.
double TransformLength(int x_length, int fs, const DioOption &option) {
  const int ratio = MyMaxInt(MyMinInt(option.speed, 12), 1);
  const double rate = static_cast<double>(fs) / ratio;
  const double boundary = option.f0_floor * std::exp2(1.0 / option.channels_in_octave);
  const double samples = (x_length / ratio + 1) + 2 * matlab_round(rate / 50.0) + 1 +
                         4 * std::trunc(rate / boundary * 0.5 + 1.0);
  return std::exp2(std::trunc(std::log(samples) / 0.6931471805599453) + 1);
}

TEST(DioLimits, AcceptsExactlyTheInputsWhoseTransformFitsAnInt) {
  DioOption option;
  InitializeDioOption(&option);
  // Only undecimated input can come near the limit: with any decimation the
  // sample count would exceed the int range first.
  for (int fs : {16000, 192000}) {
    // Around the length at which the transform would reach 2^31.
    const int start = (1 << 30) - 12000;
    bool saw_accepted = false, saw_refused = false;
    for (int x_length = start; x_length < start + 12000; ++x_length) {
      const bool fits = TransformLength(x_length, fs, option) <= 1073741824.0;
      ASSERT_EQ(DioArgumentsAreValid(x_length, fs, &option), fits)
          << "fs " << fs << " x_length " << x_length;
      saw_accepted |= fits;
      saw_refused |= !fits;
    }
    EXPECT_TRUE(saw_accepted && saw_refused) << "fs " << fs;
  }
}

}  // namespace
