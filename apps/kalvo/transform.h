// Transformations of the parameter streams between analysis and synthesis.
#ifndef KALVO_APPS_KALVO_TRANSFORM_H_
#define KALVO_APPS_KALVO_TRANSFORM_H_

#include <vector>

#include "parameters.h"

namespace kalvo_cli {

// Frames on a grid of frame_period ms that cover `samples` samples at fs:
// trunc(1000 * samples / fs / frame_period) + 1, as the F0 estimators count.
// Throws Failure when that is more than 2^31 - 1 frames.
int FramesForSamples(int fs, long long samples, double frame_period);

// Speaking rate: a new grid of `frames` frames, frame j taking the streams at
// source position j * speed (in frames, held at the last frame). Envelope and
// aperiodicity are interpolated linearly between the two source frames; F0
// too when both are voiced, otherwise the nearer frame's value is taken, so
// that no F0 glides in from 0 Hz at voicing boundaries.
Parameters ChangeSpeed(const Parameters &in, double speed, int frames);

// The steps of ChangeSpeed one frame at a time, so that streams of frames
// are resampled with the same bits. Output frame j of a source with
// `source_frames` frames reads source frames *i0 and *i1 with weight *u on
// the later one.
void SpeedSource(int j, double speed, int source_frames, int *i0, int *i1, double *u);
// The F0 of output frame j from the source contour.
double ResampledF0(const std::vector<double> &f0, int j, double speed);
// out[k] = (1 - u) a[k] + u b[k] for k < n.
void ResampleRow(const double *a, const double *b, double u, int n, double *out);

// Multiplies every voiced F0 by ratio.
void ScalePitch(std::vector<double> *f0, double ratio);

// Formant shift: warps the frequency axis of every envelope row by ratio
// (ratio > 1 moves formants up): new[k] = old at bin k / ratio, interpolated
// linearly on the log power and held at the last bin beyond fs / 2.
void WarpFormants(Matrix *spectrogram, double ratio);
// The same on one row of `bins` values; log_row holds bins doubles of
// scratch.
void WarpFormantRow(double *row, int bins, double ratio, double *log_row);

// Sets to 0 (unvoiced) the F0 of frames below the lowest F0 a synthesizer of
// this FFT size renders as voiced, fs / fft_size (integer division) + 1 Hz.
// The offline synthesizer applies the same rule itself; the streaming one
// does not, so both paths are given the same contour.
void UnvoiceBelowLowestF0(Parameters *p);
void UnvoiceBelowLowestF0(std::vector<double> *f0, int fs, int fft_size);

}  // namespace kalvo_cli

#endif  // KALVO_APPS_KALVO_TRANSFORM_H_
