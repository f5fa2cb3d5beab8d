// The resident-set figures the benchmarks report, from /proc/self.
#ifndef KALVO_BENCH_SUPPORT_BENCH_MEMORY_H_
#define KALVO_BENCH_SUPPORT_BENCH_MEMORY_H_

namespace kalvo_bench {

// A field of /proc/self/status in kB ("VmRSS", "VmHWM"), or -1.
long StatusKilobytes(const char *field);

// Resets the high-water mark (VmHWM) to the current resident size; false
// when the kernel refuses.
bool ResetPeak();

}  // namespace kalvo_bench

#endif  // KALVO_BENCH_SUPPORT_BENCH_MEMORY_H_
