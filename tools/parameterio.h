/* Parameter files: F0 contours, spectrograms (or coded envelopes) and
 * aperiodicity matrices (or their coded form) in the library's own binary
 * format, and F0 as two-column text.
 *
 * Binary layout (numbers in the byte order of the writing machine, 32-bit
 * ints, IEEE 754 doubles; every tag four bytes, space-padded, without a
 * terminator; a header entry is a tag followed directly by its value):
 *
 *   F0 file, 24 + 8 n bytes:
 *     0 "F0  " | 4 "NOF " | 8 int n | 12 "FP  " | 16 double frame period (ms)
 *     | 24 n doubles, F0 in Hz
 *
 *   spectral envelope ("SPEC") and aperiodicity ("AP  ") files,
 *   48 + 8 n d bytes:
 *     0 kind | 4 "NOF " | 8 int n | 12 "FP  " | 16 double frame period
 *     | 24 "FFT " | 28 int FFT length | 32 "NOD " | 36 int dimensions
 *     | 40 "FS  " | 44 int fs | 48 n rows of d doubles
 *   where d is the stored number of dimensions, or FFT length / 2 + 1 when
 *   that is 0 (full rows). A coded aperiodicity without bands (sampling
 *   rates below 12 kHz) therefore cannot be stored in coded form.
 *
 * To read, ask GetHeaderInformation for "NOF " (and for matrices "FFT " and
 * "NOD ", applying the 0 rule) to size the arrays, allocate them, then call
 * the reader.
 *
 * Failures are reported by one line on standard output (the message and a
 * newline) and, for the readers, by result 0:
 *   "File cannot be opened."      the file cannot be opened (all functions)
 *   "Header error."               the kind tag is not the expected one, or
 *                                 the file is shorter than the tag; or a
 *                                 tag the arrays are sized with ("NOF ",
 *                                 and for matrices "FFT " and "NOD ") is
 *                                 not at its offset above, or an earlier
 *                                 header word equals it (GetHeaderInformation
 *                                 would then report another value than the
 *                                 reader would use)
 *   "Header is incomplete."       the file ends inside its header
 *   "Header announces a negative size."
 *                                 a frame count, FFT length or number of
 *                                 dimensions below 0 in the header
 *   "File holds fewer values than its header announces."
 *   "Size cannot be negative."    a writer was given a negative f0_length,
 *                                 fft_size or number_of_dimensions; no file
 *                                 is created or changed
 * A reader that refuses a file writes nothing to its outputs; a reader never
 * writes more rows or values than the header it checked announces. Values
 * after the announced ones are ignored. Failed writes are not detected.
 *
 * filename is a path, passed unchanged to the system; nothing in it is
 * interpreted. A NULL filename counts as a file that cannot be opened.
 * All functions are re-entrant on distinct files; they keep no state. */
#ifndef KALVO_PARAMETERIO_H_
#define KALVO_PARAMETERIO_H_

#include "export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Writes f0 (f0_length >= 0 values, Hz). With text_flag equal to 1 the file
 * is text, one "%.5f %.5f\r\n" line of temporal position (s) and F0 (Hz)
 * per frame, without header (frame_period unused). With any other text_flag
 * it is the binary F0 file (temporal_positions unused). f0_length 0 writes a
 * header-only (or empty text) file. */
KALVO_API void WriteF0(const char *filename, int f0_length, double frame_period,
                       const double *temporal_positions, const double *f0, int text_flag);

/* Reads a binary F0 file into f0 and fills temporal_positions with
 * i / 1000 * frame period seconds; each array must hold the "NOF " count.
 * Returns 1 on success, 0 on failure (outputs untouched). A text F0 file is
 * refused with "Header error.". */
KALVO_API int ReadF0(const char *filename, double *temporal_positions, double *f0);

/* Value of the header entry tagged parameter (four characters, spaces
 * included, e.g. "NOF ", "FP  ", "FFT ", "NOD ", "FS  "): the first of the
 * file's first 13 four-byte words (offsets 0..48) that equals the tag is
 * taken; "FP  " is followed by a double, any other tag by an int. Only the
 * first four characters of parameter are compared. Returns 0 when the tag is
 * absent, when the file ends before the value, when parameter is NULL or
 * shorter than four characters, or (with "File cannot be opened.") when the
 * file cannot be opened. */
KALVO_API double GetHeaderInformation(const char *filename, const char *parameter);

/* Writes a spectral envelope file: f0_length rows (>= 0) of d doubles, where
 * d = number_of_dimensions, or fft_size / 2 + 1 when number_of_dimensions is
 * 0 (a full spectrogram); fft_size, number_of_dimensions >= 0. */
KALVO_API void WriteSpectralEnvelope(const char *filename, int fs, int f0_length,
                                     double frame_period, int fft_size, int number_of_dimensions,
                                     const double *const *spectrogram);

/* Reads a spectral envelope file into spectrogram: as many rows as "NOF "
 * announces, each of d doubles (as for the writer), allocated by the caller.
 * Returns 1 on success, 0 on failure (outputs untouched). */
KALVO_API int ReadSpectralEnvelope(const char *filename, double **spectrogram);

/* As WriteSpectralEnvelope, with the kind tag "AP  ". */
KALVO_API void WriteAperiodicity(const char *filename, int fs, int f0_length, double frame_period,
                                 int fft_size, int number_of_dimensions,
                                 const double *const *aperiodicity);

/* As ReadSpectralEnvelope, for a file with the kind tag "AP  ". */
KALVO_API int ReadAperiodicity(const char *filename, double **aperiodicity);

#ifdef __cplusplus
}
#endif

#endif /* KALVO_PARAMETERIO_H_ */
