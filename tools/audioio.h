/* WAV audio files: monaural RIFF/WAVE with integer PCM samples.
 *
 * A caller asks GetAudioLength for the sample count, allocates that many
 * doubles, and reads them with wavread; wavwrite stores a waveform as a 16-bit
 * file. Failures are reported by one fixed line on standard output (the
 * message and a newline) and, for GetAudioLength, by the result. All three
 * functions are re-entrant on distinct files. */
#ifndef KALVO_AUDIOIO_H_
#define KALVO_AUDIOIO_H_

#include "export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Number of samples in the WAV file `filename`: the size of its data chunk in
 * bytes divided by the sample width (bits per sample / 8).
 * Returns 0 when the file cannot be opened (no message), and -1 when the header
 * is refused (printing the message wavread would print for it), when the bits
 * per sample are not 8, 16, 24 or 32 (printing "This function supports only 8,
 * 16, 24 or 32 bits per sample"), or when no "data" tag with a non-negative
 * 32-bit size follows (no message). */
KALVO_API int GetAudioLength(const char *filename);

/* Reads the WAV file `filename`: sets *fs to its sampling rate in Hz,
 * *bits_per_sample to its sample width, and x[0 .. n - 1] to its samples
 * scaled to -1 ... 1 (value / 2^(bits - 1); 8-bit samples are unsigned with
 * their zero at 128), where n = GetAudioLength(filename) and x is allocated by
 * the caller with at least n doubles. Samples that the file declares but does
 * not hold (a data chunk cut short) are set to 0.0. Never writes more than n
 * values into x.
 *
 * The file must be RIFF/WAVE with a 16-byte format chunk of integer PCM, one
 * channel, 8, 16, 24 or 32 bits per sample. The data chunk is found by a plain
 * byte scan for the tag "data" after the format chunk, so other chunks may
 * precede it unless they contain those four bytes.
 * Refusals print one line and return:
 *   "File not found."  the file cannot be opened; outputs untouched.
 *   "RIFF error.", "WAVE error.", "fmt error.", "fmt (2) error." (format chunk
 *   size not 16), "Format ID error." (not integer PCM), "This function cannot
 *   support stereo file": the header check failed (also when the file ends
 *   within the field checked); outputs untouched.
 *   "data error."  the sampling rate or bits field is cut short (outputs
 *   untouched), or no "data" tag with a non-negative 32-bit size follows
 *   (*fs and *bits_per_sample set, x untouched).
 *   "This function supports only 8, 16, 24 or 32 bits per sample": *fs and
 *   *bits_per_sample set, x untouched. */
KALVO_API void wavread(const char *filename, int *fs, int *bits_per_sample, double *x);

/* Writes x[0 .. x_length - 1] as a 16-bit monaural WAV file at fs Hz,
 * replacing any existing file. Each sample is stored as trunc(x * 32767)
 * clamped to -32768 ... 32767 (a NaN is stored as 0), so a round trip through
 * wavread scales by 32767 / 32768. `reserved` is not used: the file is always
 * 16-bit. Prints "File cannot be opened." when the file cannot be created, and
 * "Data length error." (writing nothing) when x_length is negative or above
 * 1073741805, the largest count whose sizes fit the 32-bit header fields.
 * Write errors after a successful open are not detected. */
KALVO_API void wavwrite(const double *x, int x_length, int fs, int reserved, const char *filename);

#ifdef __cplusplus
}
#endif

#endif /* KALVO_AUDIOIO_H_ */
