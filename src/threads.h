/* The number of threads the library's functions may use inside one call.
 *
 * Dio, Harvest, StoneMask, CheapTrick, D4C and Synthesis split their work
 * (channels, blocks, frames) over up to this many threads, the calling thread
 * among them. The results never depend on the number: every output bit, and
 * the state the process-wide random generator is left in, are those of the
 * computation on the calling thread alone.
 *
 * The default is the number of processors the process may run on (its
 * affinity mask), or the environment variable KALVO_THREADS when that holds
 * a whole number of at least 1 (surrounding blanks allowed), read at the
 * first call that needs it. KALVO_THREADS=1 keeps all work on the calling
 * thread. A value of 0, a negative one or text that is not a whole number is
 * ignored (the processor count stays the default); values above
 * KALVO_MAX_THREADS count as KALVO_MAX_THREADS.
 *
 * The helper threads are started when first needed and kept for later calls;
 * a child process made by fork() starts its own when it needs them. Calls
 * from several of the caller's threads at once share them and stay correct.
 * Both functions are thread-safe. */
#ifndef KALVO_THREADS_H_
#define KALVO_THREADS_H_

#include "export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The largest thread count the library uses. */
#define KALVO_MAX_THREADS 256

/* Sets the process-wide thread count: n >= 1 uses up to n threads per call
 * (at most KALVO_MAX_THREADS), n <= 0 restores the default. */
KALVO_API void KalvoSetNumberOfThreads(int n);

/* The thread count in effect, 1 .. KALVO_MAX_THREADS. */
KALVO_API int KalvoGetNumberOfThreads(void);

#ifdef __cplusplus
}
#endif

#endif /* KALVO_THREADS_H_ */
