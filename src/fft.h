/* FFT plan layer: one-dimensional power-of-two discrete Fourier transforms.
 *
 * A plan binds the caller's input and output arrays and owns the engine's
 * scratch buffer and tables. All tables are built and all memory is allocated
 * when the plan is created; fft_execute allocates nothing. Transforms are
 * unnormalised in both directions.
 *
 *   real-to-complex:  X[k] = sum_j x[j] e^(-2 pi i jk/N), bins 0..N/2 written,
 *                     imaginary parts of bins 0 and N/2 exactly 0.
 *   complex-to-real:  y[j] = sum_k X[k] e^(+2 pi i jk/N), reading bins 0..N/2
 *                     only (Hermitian symmetry assumed; the imaginary parts of
 *                     bins 0 and N/2 are ignored).
 *   complex, direction 1:     Y[k] = sum_j conj(x[j]) e^(-2 pi i jk/N)
 *   complex, other direction: Y[k] = sum_j conj(x[j]) e^(+2 pi i jk/N)
 *
 * The complex plans transform the complex conjugate of their input; for real
 * input they equal the textbook forward and backward transforms.
 * No execution modifies its input array.
 *
 * Lengths must be powers of two of at least 2. A plan (or any copy of it, the
 * record is passed by value) is used by one thread at a time; distinct plans
 * are independent. Creating and destroying plans is re-entrant. */
#ifndef KALVO_FFT_H_
#define KALVO_FFT_H_

#include "export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Direction values and the planning flags every caller in the library uses. */
#define FFT_FORWARD 1
#define FFT_BACKWARD 2
#define FFT_ESTIMATE 3

/* One complex number: element 0 the real part, element 1 the imaginary part. */
typedef double fft_complex[2];

typedef struct {
  int size;                 /* transform length N */
  int direction;            /* 1 forward; r2c plans store 1, c2r plans 2 */
  unsigned int flags;       /* planning flags, stored and never read */
  fft_complex *complex_in;  /* input of complex and c2r plans, else NULL */
  double *real_in;          /* input of r2c plans, else NULL */
  fft_complex *complex_out; /* output of r2c and complex plans, else NULL */
  double *real_out;         /* output of c2r plans, else NULL */
  double *work;             /* engine buffer, owned */
  int *index_table;         /* engine integer table, owned */
  double *trig_table;       /* engine trigonometric table, owned */
} fft_plan;

/* Complex plan of length n from in to out (n elements each). */
KALVO_API fft_plan fft_plan_dft_1d(int n, fft_complex *in, fft_complex *out,
                                   int direction, unsigned int flags);
/* Real-to-complex plan: n doubles in, bins 0..n/2 of out written. */
KALVO_API fft_plan fft_plan_dft_r2c_1d(int n, double *in, fft_complex *out,
                                       unsigned int flags);
/* Complex-to-real plan: bins 0..n/2 of in read, n doubles out written. */
KALVO_API fft_plan fft_plan_dft_c2r_1d(int n, fft_complex *in, double *out,
                                       unsigned int flags);
/* Runs the transform the plan describes on the current array contents. */
KALVO_API void fft_execute(fft_plan p);
/* Releases the plan's own buffers; the caller's arrays are not touched.
 * A destroyed plan (or any copy of it) is neither executed nor destroyed
 * again. */
KALVO_API void fft_destroy_plan(fft_plan p);

#ifdef __cplusplus
}
#endif

#endif /* KALVO_FFT_H_ */
