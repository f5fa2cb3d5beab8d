// The layouts the library's file writers produce: the 44-byte header of a
// 16-bit PCM mono WAV file with its sample encoding, and the headers of the
// binary parameter files. Internal to the library: wavwrite, WriteF0,
// WriteSpectralEnvelope and WriteAperiodicity are built on these, and the
// command-line tool writes the same bytes block by block with them (the
// header first, then the samples or rows as they are computed). Re-entrant;
// a FILE is used by one thread at a time. Write errors are left for the
// caller to see in the file's size or ferror().
#ifndef KALVO_SRC_INTERNAL_FILE_WRITERS_H_
#define KALVO_SRC_INTERNAL_FILE_WRITERS_H_

#include <cstdio>

#include "internal/file_headers.h"

namespace kalvo_internal {

// Largest sample count whose RIFF size, 2 * n + 36, fits 32 bits as wavwrite
// writes it.
constexpr int kMaxWavWriteLength = 1073741805;

// "RIFF", size, "WAVE", the 16-byte format chunk (PCM, one channel, fs Hz,
// 16 bits) and the "data" chunk header announcing sample_count samples.
void WriteWavHeader(FILE *fp, int fs, int sample_count);

// The 16-bit little-endian code of each of x[0 .. count - 1] into
// out[0 .. 2 count - 1]: trunc(x * 32767) clamped to -32768 ... 32767, 0 for
// NaN.
void EncodeWavSamples(const double *x, int count, unsigned char *out);

// The header of a parameter file of `kind` (kF0: the kind tag, "NOF " and
// "FP  "; the matrices also "FFT ", "NOD " and "FS  "), the integers
// truncated to 32 bits. The values follow it, frame after frame.
void WriteParameterHeader(FILE *fp, ParameterKind kind, int frames, double frame_period,
                          int fft_size, int number_of_dimensions, int fs);

}  // namespace kalvo_internal

#endif  // KALVO_SRC_INTERNAL_FILE_WRITERS_H_
