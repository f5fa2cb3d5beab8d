// Distance between two waveforms' short-time spectra, for checking that an
// analysis and resynthesis chain gives back the same sound.
#ifndef KALVO_TESTS_SUPPORT_SPECTRAL_DISTANCE_H_
#define KALVO_TESTS_SUPPORT_SPECTRAL_DISTANCE_H_

#include <vector>

namespace kalvo_test {

// Mel-band log-spectral distance in dB between a reference x and a test
// signal y at fs Hz, frame by frame (Hann windows of about 32 ms, 5 ms hop,
// frames aligned in time): for each frame the RMS over 40 mel bands from
// 50 Hz to min(fs / 2, 8 kHz) of the difference of the band energies in dB,
// averaged over the frames whose reference energy lies within 40 dB of the
// loudest reference frame (silence is left out). Band energies are floored
// at 80 dB below the loudest reference band, so silence in y against speech
// in x counts as a large distance rather than an infinite one. The phase and
// the fine time structure within a frame do not matter; level, spectral
// shape and timing do. y is compared over the length of x (zero-padded when
// shorter).
double MelSpectralDistance(const std::vector<double> &x, const std::vector<double> &y, int fs);

}  // namespace kalvo_test

#endif  // KALVO_TESTS_SUPPORT_SPECTRAL_DISTANCE_H_
