// The rows of CheapTrick and D4C for any block of frames. Internal to the
// library: CheapTrick and D4C are built on these, and the command-line tool
// streams long inputs through them.
//
// Both estimators add tiny noise from the process-wide generator, frame
// after frame, starting at the seed. How many values a frame draws follows
// from its F0 (in D4C also from the voicing check of every frame), so each
// frame's draws begin at a known position of the one sequence. These
// analysers find the positions up front, jump a private copy of the
// generator state to the first frame of each run of frames they hand to a
// thread, and so give, for any block, on any number of threads, the rows of
// the whole call bit for bit. They never read or change the process-wide
// generator; EndState() is where the whole call leaves it.
//
// The caller's arrays (x, temporal_positions, f0) must stay valid and
// unchanged while an analyser lives. Working memory: a few values per frame
// and per-thread scratch; Rows() writes into the caller's rows only.
// Distinct analysers may run on different threads at once; one analyser runs
// one Rows() at a time.
#ifndef KALVO_SRC_INTERNAL_SPECTRAL_FRAMES_H_
#define KALVO_SRC_INTERNAL_SPECTRAL_FRAMES_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "cheaptrick.h"
#include "d4c.h"
#include "internal/randn_stream.h"

namespace kalvo_internal {

class CheapTrickFrames {
 public:
  CheapTrickFrames(const double *x, int x_length, int fs, const double *temporal_positions,
                   const double *f0, int f0_length, const CheapTrickOption *option);

  // False where CheapTrick writes nothing (see cheaptrick.h); Rows() then
  // writes nothing either.
  bool writes_rows() const { return writes_rows_; }
  int frames() const { return f0_length_; }
  int fft_size() const { return fft_size_; }

  // Rows of frames first .. first + count - 1 into rows[0 .. count - 1],
  // fft_size / 2 + 1 doubles each. Needs 0 <= first, count >= 0 and
  // first + count <= frames(); other blocks write nothing.
  void Rows(int first, int count, double *const *rows) const;

  // The generator state after the whole call.
  RandnState EndState() const;

 private:
  const double *x_;
  int x_length_;
  int fs_;
  const double *temporal_positions_;
  const double *f0_;
  int f0_length_;
  double q1_;
  int fft_size_;
  bool writes_rows_;
  double f0_floor_ = 0.0;
  double highest_f0_ = 0.0;
  // draw_position_[i]: the draws before frame i (f0_length + 1 entries).
  std::vector<int64_t> draw_position_;
};

class D4CFrames {
 public:
  // Runs the voicing check of every frame (on several threads): the rows
  // depend on it, and so do the draw positions of every later frame.
  D4CFrames(const double *x, int x_length, int fs, const double *temporal_positions,
            const double *f0, int f0_length, int fft_size, const D4COption *option);
  ~D4CFrames();
  D4CFrames(const D4CFrames &) = delete;
  D4CFrames &operator=(const D4CFrames &) = delete;

  // False where D4C writes nothing (f0_length < 1 or fft_size < 1).
  bool writes_rows() const { return writes_rows_; }
  int frames() const { return f0_length_; }

  // As CheapTrickFrames::Rows, fft_size / 2 + 1 doubles per row.
  void Rows(int first, int count, double *const *rows) const;

  RandnState EndState() const;

 private:
  struct Setup;  // what every frame's analysis shares (d4c.cpp)

  bool Analysed(int frame) const;

  const double *x_;
  int x_length_;
  int fs_;
  const double *temporal_positions_;
  const double *f0_;
  int f0_length_;
  int fft_size_;
  double threshold_;
  bool writes_rows_;
  bool analyses_;                // x_length >= 1 and fs >= 1
  std::vector<double> voicing_;  // the voicing ratio of every frame
  // analysis_position_[i]: the draws before frame i's analysis (f0_length +
  // 1 entries; the voicing check's draws come first).
  std::vector<int64_t> analysis_position_;
  std::unique_ptr<const Setup> setup_;
};

}  // namespace kalvo_internal

#endif  // KALVO_SRC_INTERNAL_SPECTRAL_FRAMES_H_
