/* Numeric helpers: rounding, differences, interpolation, decimation,
 * FFT-based filtering, the sample standard deviation and the process-wide
 * Gaussian random generator.
 *
 * All routines work on caller-owned arrays and validate no argument; the
 * limits stated with each routine are the caller's to respect. Every routine
 * except randn and randn_reseed is re-entrant on distinct arrays. */
#ifndef KALVO_MATLABFUNCTIONS_H_
#define KALVO_MATLABFUNCTIONS_H_

#include "common.h"
#include "export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Rounds halves away from zero: 2.5 -> 3, -2.5 -> -3. Results beyond the
 * int range saturate to INT_MAX or INT_MIN (infinities included); NaN gives
 * 0. */
KALVO_API int matlab_round(double x);

/* y[i] = x[i + 1] - x[i] for i = 0..x_length - 2; nothing for x_length < 2. */
KALVO_API void diff(const double *x, int x_length, double *y);

/* Swaps the two halves of x (even x_length) into y. */
KALVO_API void fftshift(const double *x, int x_length, double *y);

/* Interval search of non-decreasing queries edges[0..edges_length-1] in the
 * ascending grid x[0..x_length-1] (x_length >= 2): index[i] is the 1-based
 * interval k in 1..x_length-1 that holds edges[i] (from x[k-1] to x[k]);
 * queries below x[1] give 1, queries at or above x[x_length-1] give
 * x_length - 1. */
KALVO_API void histc(const double *x, int x_length, const double *edges, int edges_length,
                     int *index);

/* Piecewise-linear interpolation of (x, y) (x ascending, x_length >= 2) at
 * the non-decreasing queries xi, with linear extrapolation at both ends. */
KALVO_API void interp1(const double *x, const double *y, int x_length, const double *xi,
                       int xi_length, double *yi);

/* Linear interpolation on the uniform grid origin + j * step, j = 0..y_length-1.
 * Every query must satisfy -1 < (xi - origin) / step < y_length; in the last
 * interval the value is held at y[y_length - 1]. */
KALVO_API void interp1Q(double origin, double step, const double *y, int y_length, const double *xi,
                        int xi_length, double *yi);

/* Zero-phase low-pass filtering (a fixed third-order filter run forward and
 * backward over a point-reflected extension) and decimation by r. Writes
 * (x_length - 1) / r + 1 + 8 / r values, the ((x_length - 1) / r + 1)-th on
 * the last input sample. Ratios above 12 and r = 1 give zeros, and so does
 * an x_length of 1 .. 9 (too short for the extension); nothing is written
 * when x_length <= 0 or r <= 0. Works a block at a time on the calling
 * thread and up to KalvoGetNumberOfThreads() - 1 helpers (the same bits on
 * any number), in memory that does not grow with x_length. */
KALVO_API void decimate(const double *x, int x_length, int r, double *y);

/* Circular convolution of x (x_length) and h (h_length), both no longer than
 * fft_size, through the caller's work records of length fft_size, divided by
 * fft_size; writes fft_size values into y. */
KALVO_API void fast_fftfilt(const double *x, int x_length, const double *h, int h_length,
                            int fft_size, const ForwardRealFFT *forward_real_fft,
                            const InverseRealFFT *inverse_real_fft, double *y);

/* Sample standard deviation (normalised by x_length - 1); NaN for one value. */
KALVO_API double matlab_std(const double *x, int x_length);

/* Restores the process-wide generator to its seed. Not thread-safe. */
KALVO_API void randn_reseed(void);

/* Approximately standard-normal value in [-6, 6): the sum of twelve uniform
 * xorshift128 draws minus 6. Advances the process-wide generator; not
 * thread-safe. */
KALVO_API double randn(void);

#ifdef __cplusplus
}
#endif

#endif /* KALVO_MATLABFUNCTIONS_H_ */
