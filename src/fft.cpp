// FFT plan layer over one of two engines chosen at build time: the builtin
// split-array Stockham FFT (src/internal/fft_engine.h) or FFTW 3 in double
// precision (KALVO_USE_FFTW).
//
// Builtin engine, fields 8 to 10 of a plan of length N:
//   work         scratch of the complex transform: two stage buffers of split
//                arrays, 4N + 400 doubles (complex plans) or 2N + 400 doubles
//                (real plans), the 400 spreading the arrays over cache sets;
//   trig_table   stage twiddles, and for real plans the cosine and sine
//                table of the split step behind them; at least floor(5N/4);
//   index_table  N ints: entry 0 the number of twiddle doubles, entry 1 the
//                number of split-step doubles (0 for complex plans).
//
// FFTW engine: work is an FFTW-aligned buffer the transform runs in place on
// (2N doubles complex, N + 2 doubles real); the data are copied in and out on
// every execution, so the caller's arrays are neither aligned nor modified,
// and a plan copy with redirected pointers works. trig_table (floor(5N/4)
// doubles) holds the FFTW plan handle in its first bytes; index_table (N ints)
// entry 0 holds 1 as the mark of a live FFTW plan.
#include "fft.h"

#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "internal/fft_engine.h"
#include "internal/fft_plans.h"

#if defined(KALVO_USE_FFTW)
#include <fftw3.h>

#include <mutex>
#endif

namespace {

// Allocation whose size saturates instead of overflowing, so that an
// impossible request fails with the standard out-of-memory error.
template <typename T>
T *AllocateArray(std::size_t count) {
  if (count < 1) count = 1;
  if (count > std::numeric_limits<std::size_t>::max() / sizeof(T) / 2) throw std::bad_alloc();
  return new T[count];
}

std::size_t TrigTableSize(int n) { return 5 * static_cast<std::size_t>(n) / 4; }

fft_plan NewPlan(int n, int direction, unsigned int flags) {
  fft_plan p;
  std::memset(&p, 0, sizeof(p));
  p.size = n;
  p.direction = direction;
  p.flags = flags;
  return p;
}

#if defined(KALVO_USE_FFTW)

// The FFTW planner keeps global state and is not thread-safe; creating and
// destroying FFTW plans is serialised so that creating a kalvo plan stays
// re-entrant. fftw_execute on distinct plans is thread-safe.
std::mutex &PlannerMutex() {
  static std::mutex mutex;
  return mutex;
}

enum class Kind { kComplex, kRealForward, kRealBackward };

void AttachFftwPlan(fft_plan *p, Kind kind) {
  const int n = p->size;
  const std::size_t work_size =
      kind == Kind::kComplex ? 2 * static_cast<std::size_t>(n) : static_cast<std::size_t>(n) + 2;
  std::unique_ptr<int[]> index_table(AllocateArray<int>(static_cast<std::size_t>(n)));
  std::unique_ptr<double[]> trig_table(AllocateArray<double>(TrigTableSize(n)));
  p->index_table = index_table.release();
  p->trig_table = trig_table.release();
  std::memset(p->index_table, 0, sizeof(int) * static_cast<std::size_t>(n));
  double *work = static_cast<double *>(fftw_malloc(sizeof(double) * work_size));
  if (work == nullptr) {
    delete[] p->trig_table;
    delete[] p->index_table;
    throw std::bad_alloc();
  }
  std::memset(work, 0, sizeof(double) * work_size);
  p->work = work;
  fftw_complex *cwork = reinterpret_cast<fftw_complex *>(work);
  fftw_plan handle;
  {
    std::lock_guard<std::mutex> lock(PlannerMutex());
    switch (kind) {
      case Kind::kComplex:
        handle = fftw_plan_dft_1d(n, cwork, cwork,
                                  p->direction == FFT_FORWARD ? FFTW_FORWARD : FFTW_BACKWARD,
                                  FFTW_ESTIMATE);
        break;
      case Kind::kRealForward:
        handle = fftw_plan_dft_r2c_1d(n, work, cwork, FFTW_ESTIMATE);
        break;
      default:
        handle = fftw_plan_dft_c2r_1d(n, cwork, work, FFTW_ESTIMATE);
        break;
    }
  }
  if (handle == nullptr) {
    fftw_free(work);
    delete[] p->trig_table;
    delete[] p->index_table;
    throw std::bad_alloc();
  }
  std::memcpy(p->trig_table, &handle, sizeof(handle));
  p->index_table[0] = 1;
}

fftw_plan FftwHandle(const fft_plan &p) {
  fftw_plan handle;
  std::memcpy(&handle, p.trig_table, sizeof(handle));
  return handle;
}

// sum_j conj(x[j]) e^(-+2 pi i jk/N): the input conjugated into the buffer,
// then FFTW's transform of the plan's sign.
void ExecuteComplex(const fft_plan &p) {
  const int n = p.size;
  double *w = p.work;
  const double *in = &p.complex_in[0][0];
  for (int j = 0; j < n; ++j) {
    w[2 * j] = in[2 * j];
    w[2 * j + 1] = -in[2 * j + 1];
  }
  fftw_execute(FftwHandle(p));
  std::memcpy(p.complex_out, w, sizeof(double) * 2 * static_cast<std::size_t>(n));
}

void ExecuteRealForward(const fft_plan &p) {
  const int n = p.size;
  double *w = p.work;
  std::memcpy(w, p.real_in, sizeof(double) * static_cast<std::size_t>(n));
  fftw_execute(FftwHandle(p));
  std::memcpy(p.complex_out, w, sizeof(double) * (static_cast<std::size_t>(n) + 2));
  p.complex_out[0][1] = 0.0;
  p.complex_out[n / 2][1] = 0.0;
}

void ExecuteRealBackward(const fft_plan &p) {
  const int n = p.size;
  double *w = p.work;
  std::memcpy(w, p.complex_in, sizeof(double) * (static_cast<std::size_t>(n) + 2));
  // Only the real parts of the DC and Nyquist bins take part.
  w[1] = 0.0;
  w[n + 1] = 0.0;
  fftw_execute(FftwHandle(p));
  std::memcpy(p.real_out, w, sizeof(double) * static_cast<std::size_t>(n));
}

#else  // builtin engine

void AttachBuiltinTables(fft_plan *p, bool real) {
  const int n = p->size;
  const std::size_t table_size =
      real ? kalvo_internal::RealTableSize(n) : kalvo_internal::ComplexTableSize(n);
  const std::size_t trig_size = table_size > TrigTableSize(n) ? table_size : TrigTableSize(n);
  // Nothing is kept (or leaked) when an allocation fails.
  std::unique_ptr<double[]> work(AllocateArray<double>(real ? kalvo_internal::RealWorkSize(n)
                                                            : kalvo_internal::ComplexWorkSize(n)));
  std::unique_ptr<int[]> index_table(AllocateArray<int>(static_cast<std::size_t>(n)));
  p->trig_table = AllocateArray<double>(trig_size);
  p->work = work.release();
  p->index_table = index_table.release();
  // The builders write the first table_size entries of the trigonometric
  // table and only the first two entries of the integer table are used;
  // clearing just the rest keeps the large tables from being written twice.
  std::memset(p->index_table, 0, sizeof(int) * (n < 2 ? 1 : 2));
  std::memset(p->trig_table + table_size, 0, sizeof(double) * (trig_size - table_size));
  // The one-time processor check behind the kernel choice happens here, so
  // that execution does no first-time work.
  (void)kalvo_internal::CpuHasAvx2();
  if (real) {
    const std::size_t twiddles = kalvo_internal::ComplexTableSize(n / 2);
    p->index_table[0] = static_cast<int>(twiddles);
    p->index_table[1] = static_cast<int>(table_size - twiddles);
    kalvo_internal::BuildRealTable(n, p->trig_table);
  } else {
    p->index_table[0] = static_cast<int>(table_size);
    kalvo_internal::BuildComplexTable(n, p->trig_table);
  }
}

#endif

}  // namespace

fft_plan fft_plan_dft_1d(int n, fft_complex *in, fft_complex *out, int direction,
                         unsigned int flags) {
  fft_plan p = NewPlan(n, direction, flags);
  p.complex_in = in;
  p.complex_out = out;
#if defined(KALVO_USE_FFTW)
  AttachFftwPlan(&p, Kind::kComplex);
#else
  AttachBuiltinTables(&p, false);
#endif
  return p;
}

fft_plan fft_plan_dft_r2c_1d(int n, double *in, fft_complex *out, unsigned int flags) {
  fft_plan p = NewPlan(n, FFT_FORWARD, flags);
  p.real_in = in;
  p.complex_out = out;
#if defined(KALVO_USE_FFTW)
  AttachFftwPlan(&p, Kind::kRealForward);
#else
  AttachBuiltinTables(&p, true);
#endif
  return p;
}

fft_plan fft_plan_dft_c2r_1d(int n, fft_complex *in, double *out, unsigned int flags) {
  fft_plan p = NewPlan(n, FFT_BACKWARD, flags);
  p.complex_in = in;
  p.real_out = out;
#if defined(KALVO_USE_FFTW)
  AttachFftwPlan(&p, Kind::kRealBackward);
#else
  AttachBuiltinTables(&p, true);
#endif
  return p;
}

void fft_execute(fft_plan p) {
  const bool forward = p.direction == FFT_FORWARD;
  const bool complex = forward ? p.complex_in != nullptr : p.complex_out != nullptr;
#if defined(KALVO_USE_FFTW)
  if (complex)
    ExecuteComplex(p);
  else if (forward)
    ExecuteRealForward(p);
  else
    ExecuteRealBackward(p);
#else
  if (complex)
    kalvo_internal::ConjugateComplexTransform(p.size, forward, &p.complex_in[0][0],
                                              &p.complex_out[0][0], p.trig_table, p.work);
  else if (forward)
    kalvo_internal::RealForwardTransform(p.size, p.real_in, &p.complex_out[0][0], p.trig_table,
                                         p.work);
  else
    kalvo_internal::RealInverseTransform(p.size, &p.complex_in[0][0], p.real_out, p.trig_table,
                                         p.work);
#endif
}

void fft_destroy_plan(fft_plan p) {
#if defined(KALVO_USE_FFTW)
  if (p.trig_table != nullptr && p.index_table != nullptr && p.index_table[0] == 1) {
    std::lock_guard<std::mutex> lock(PlannerMutex());
    fftw_destroy_plan(FftwHandle(p));
  }
  if (p.work != nullptr) fftw_free(p.work);
#else
  delete[] p.work;
#endif
  delete[] p.index_table;
  delete[] p.trig_table;
}

namespace kalvo_internal {

fft_plan CompanionInversePlan(const fft_plan &forward, fft_complex *in, double *out) {
#if defined(KALVO_USE_FFTW)
  return fft_plan_dft_c2r_1d(forward.size, in, out, forward.flags);
#else
  fft_plan p = NewPlan(forward.size, FFT_BACKWARD, forward.flags);
  p.complex_in = in;
  p.real_out = out;
  p.work = forward.work;
  p.index_table = forward.index_table;
  p.trig_table = forward.trig_table;
  return p;
#endif
}

void ReleaseCompanionPlan(const fft_plan &companion) {
#if defined(KALVO_USE_FFTW)
  fft_destroy_plan(companion);
#else
  (void)companion;
#endif
}

void ExecuteRealForwardOfPrefix(const fft_plan &p, int length) {
  const int n = p.size;
  if (length > n) length = n;
  if (length < 0) length = 0;
#if defined(KALVO_USE_FFTW)
  double *w = p.work;
  std::memcpy(w, p.real_in, sizeof(double) * static_cast<std::size_t>(length));
  std::memset(w + length, 0, sizeof(double) * static_cast<std::size_t>(n - length));
  fftw_execute(FftwHandle(p));
  std::memcpy(p.complex_out, w, sizeof(double) * (static_cast<std::size_t>(n) + 2));
  p.complex_out[0][1] = 0.0;
  p.complex_out[n / 2][1] = 0.0;
#else
  RealForwardTransform(n, p.real_in, &p.complex_out[0][0], p.trig_table, p.work, length);
#endif
}

#if defined(KALVO_USE_FFTW)
namespace {

// The FFTW transform of the prefix, left in the forward plan's buffer as
// n/2 + 1 interleaved bins with zero imaginary parts at 0 and n/2.
const double *FftwPrefixBins(const fft_plan &p, int length) {
  const int n = p.size;
  if (length > n) length = n;
  if (length < 0) length = 0;
  double *w = p.work;
  std::memcpy(w, p.real_in, sizeof(double) * static_cast<std::size_t>(length));
  std::memset(w + length, 0, sizeof(double) * static_cast<std::size_t>(n - length));
  fftw_execute(FftwHandle(p));
  w[1] = 0.0;
  w[n + 1] = 0.0;
  return w;
}

}  // namespace
#endif

void ExecuteRealForwardTimes(const fft_plan &forward, int length, fft_complex *spectrum) {
  const int n = forward.size;
#if defined(KALVO_USE_FFTW)
  const double *x = FftwPrefixBins(forward, length);
  for (int k = 0; k <= n / 2; ++k) {
    const double re = spectrum[k][0] * x[2 * k] - spectrum[k][1] * x[2 * k + 1];
    const double im = spectrum[k][0] * x[2 * k + 1] + spectrum[k][1] * x[2 * k];
    spectrum[k][0] = re;
    spectrum[k][1] = im;
  }
#else
  if (length > n) length = n;
  if (length < 0) length = 0;
  RealForwardTransformTimes(n, forward.real_in, length, &spectrum[0][0], forward.trig_table,
                            forward.work);
#endif
}

void ExecuteFilter(const fft_plan &forward, const fft_plan &inverse, int length,
                   const fft_complex *spectrum) {
  const int n = forward.size;
#if defined(KALVO_USE_FFTW)
  const double *x = FftwPrefixBins(forward, length);
  double *w = inverse.work;
  for (int k = 0; k <= n / 2; ++k) {
    w[2 * k] = spectrum[k][0] * x[2 * k] - spectrum[k][1] * x[2 * k + 1];
    w[2 * k + 1] = spectrum[k][0] * x[2 * k + 1] + spectrum[k][1] * x[2 * k];
  }
  // Only the real parts of the DC and Nyquist bins take part.
  w[1] = 0.0;
  w[n + 1] = 0.0;
  fftw_execute(FftwHandle(inverse));
  std::memcpy(inverse.real_out, w, sizeof(double) * static_cast<std::size_t>(n));
#else
  if (length > n) length = n;
  if (length < 0) length = 0;
  RealFilterTransform(n, forward.real_in, length, &spectrum[0][0], inverse.real_out,
                      forward.trig_table, forward.work);
#endif
}

void ExecuteInverseOfProduct(const fft_plan &inverse, const double *a, const double *b) {
  const int n = inverse.size;
#if defined(KALVO_USE_FFTW)
  for (int k = 0; k <= n / 2; ++k) {
    const double re = a[2 * k] * b[2 * k] - a[2 * k + 1] * b[2 * k + 1];
    const double im = a[2 * k] * b[2 * k + 1] + a[2 * k + 1] * b[2 * k];
    inverse.complex_in[k][0] = re;
    inverse.complex_in[k][1] = im;
  }
  fft_execute(inverse);
#else
  RealInverseTransformOfProduct(n, a, b, inverse.real_out, inverse.trig_table, inverse.work);
#endif
}

}  // namespace kalvo_internal
