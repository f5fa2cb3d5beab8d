// Processor features behind the kernels that have a second build for them.
// Internal to the library.
#ifndef KALVO_SRC_INTERNAL_CPU_FEATURES_H_
#define KALVO_SRC_INTERNAL_CPU_FEATURES_H_

// x86 builds with GCC or Clang also compile the kernels of every module that
// has them (the FFT engine, the random stream, the event scan, the spectral
// helpers, Harvest's refinement) for AVX2, without fused multiply-add so that
// both builds give the same numbers, each in a file <module>_avx2.cpp under
// this one macro. Every entry point chooses its build the same way:
//
//   #if defined(KALVO_HAVE_AVX2_BUILD)
//     if (CpuHasAvx2()) return <module>_avx2::Kernel(...);
//   #endif
//     return <module>_portable::Kernel(...);
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define KALVO_HAVE_AVX2_BUILD 1
#endif

namespace kalvo_internal {

// Whether the AVX2 builds of the kernels can run here (false without them).
// The check runs once; later calls read a cached answer.
bool CpuHasAvx2();

}  // namespace kalvo_internal

#endif  // KALVO_SRC_INTERNAL_CPU_FEATURES_H_
