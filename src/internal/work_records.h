// FFT work records (common.h) that release themselves, for per-thread
// scratch that may be abandoned by an allocation failure. Internal to the
// library.
#ifndef KALVO_SRC_INTERNAL_WORK_RECORDS_H_
#define KALVO_SRC_INTERNAL_WORK_RECORDS_H_

#include "common.h"

namespace kalvo_internal {

template <typename Record, void (*Initialize)(int, Record *), void (*Destroy)(Record *)>
class ScopedRecord {
 public:
  explicit ScopedRecord(int fft_size) : record_() { Initialize(fft_size, &record_); }
  ~ScopedRecord() { Destroy(&record_); }
  ScopedRecord(const ScopedRecord &) = delete;
  ScopedRecord &operator=(const ScopedRecord &) = delete;
  Record *get() { return &record_; }
  const Record *get() const { return &record_; }
  Record *operator->() { return &record_; }

 private:
  Record record_;
};

using ScopedForwardRealFFT =
    ScopedRecord<ForwardRealFFT, InitializeForwardRealFFT, DestroyForwardRealFFT>;
using ScopedInverseRealFFT =
    ScopedRecord<InverseRealFFT, InitializeInverseRealFFT, DestroyInverseRealFFT>;
using ScopedMinimumPhaseAnalysis =
    ScopedRecord<MinimumPhaseAnalysis, InitializeMinimumPhaseAnalysis, DestroyMinimumPhaseAnalysis>;

}  // namespace kalvo_internal

#endif  // KALVO_SRC_INTERNAL_WORK_RECORDS_H_
