// Helpers shared by the tests: locating data files and generating
// known-answer signals.
#ifndef KALVO_TESTS_SUPPORT_TEST_SUPPORT_H_
#define KALVO_TESTS_SUPPORT_TEST_SUPPORT_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kalvo_test {

// Path of a file inside the project tree (relative to the source root).
std::string ProjectPath(const std::string &relative);

// Path of a file under ../shared/data, or "" when it does not exist; tests
// that need it call GTEST_SKIP() on "".
std::string SharedDataPath(const std::string &relative);

// Seed for randomised tests: KALVO_TEST_SEED from the environment, else the
// given default. Tests print it on failure.
uint32_t TestSeed(uint32_t default_seed);

// Harmonic signal whose F0 follows f0_of_time(t) in Hz (0 means silence),
// with `harmonics` harmonics of amplitude 1/h, scaled to peak `amplitude`.
// The phase is integrated sample by sample, so the F0 is exact at every
// sample.
std::vector<double> HarmonicSignal(int fs, double duration_seconds,
                                   const std::function<double(double)> &f0_of_time,
                                   int harmonics = 10, double amplitude = 0.5);

}  // namespace kalvo_test

#endif  // KALVO_TESTS_SUPPORT_TEST_SUPPORT_H_
