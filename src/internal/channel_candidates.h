// The event rates of one filtered channel, found block by block and
// interpolated at the frame times as soon as the events around a frame are
// known: the machinery both F0 estimators share between their channel
// filters and their candidates. Internal to the library.
//
// A channel's output is read one filter-bank block at a time; the four event
// series (negative-going and positive-going zero crossings, peaks, dips) are
// those the whole-signal engine finds (zerocrossings.h), with the same
// positions and rates, and the rate of a series at a frame is that of interp1
// over the whole series: the segment of the first location after the frame
// (the first segment before the first location, the last after the last).
// Only the rates not yet passed by the frames are kept.
#ifndef KALVO_SRC_INTERNAL_CHANNEL_CANDIDATES_H_
#define KALVO_SRC_INTERNAL_CHANNEL_CANDIDATES_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "internal/block_filter.h"

namespace kalvo_internal {

// The rate series of one kind of event, interpolated at ascending times.
class RateTrack {
 public:
  void Add(double location, double rate);
  void End() { ended_ = true; }
  // Rates seen so far (all of them once ended).
  int64_t count() const { return total_; }
  bool ended() const { return ended_; }
  // Whether the series holds at least two rates and its first location is
  // at or before q (or rates have been forgotten, which only At and Fill
  // do, and only for queries after q).
  bool StartsBy(double q) const { return total_ >= 2 && (base_ > 0 || locations_[0] <= q); }
  // Whether the rate at time q is known: a location after q has been seen,
  // or the series has ended (with at least two rates).
  bool CanAnswer(double q) const;
  // The interpolated rate at q (CanAnswer(q) true, q not below any earlier
  // query); forgets the rates no later query needs.
  double At(double q);
  // At(q[i]) for i = 0 .. count - 1 (q ascending, CanAnswer(q[count - 1])),
  // the queries of one segment taken as a run.
  void Fill(const double *q, int count, double *out);

 private:
  void Forget(int64_t k);
  std::vector<double> locations_;
  std::vector<double> rates_;
  int64_t base_ = 0;   // series index of locations_[0]
  int64_t total_ = 0;  // rates added
  int64_t k_ = 1;      // current segment: rates k_ - 1 and k_
  bool ended_ = false;
};

// The four event series of one channel, scanned block after block. Aligned
// to a cache line: neighbouring channels advance on different threads at
// once, and their counters must not share a line.
class alignas(64) ChannelEvents {
 public:
  // signal_length samples at fs Hz.
  ChannelEvents(int64_t signal_length, double fs);

  // Scans the filter-bank block j (block_length >= 2 samples from sample
  // j * block_length on; the blocks come in order from 0). After the block
  // holding the last sample every series has ended.
  void Scan(int64_t j, const double *block, int block_length);
  int64_t next_block() const { return next_block_; }
  // Makes a fresh record continue the scan at block j > 0 instead of block
  // 0. The two steps that would read block j - 1 are skipped, so each
  // series starts with the events found from step j * block_length + 1 on:
  // a suffix of the whole signal's series, with the same positions and
  // rates. Its rates at a frame time q are those of the whole series when
  // Covers(q) holds once q is resolved.
  void StartAt(int64_t j);
  // Every series has at least two rates and its first location is at or
  // before q (see StartAt).
  bool Covers(double q) const;
  bool ended() const { return tracks_[0].ended(); }

  // The four rates at frame time q are known, or will never be (a series
  // with fewer than three rates rejects the whole channel).
  bool Resolved(double q) const;
  // Whether every series has more than two rates (meaningful once Resolved).
  bool Valid() const;
  // The four rates at q (negative, positive, peak, dip), Valid() and
  // Resolved(q), q ascending.
  void RatesAt(double q, double *rates);
  // The rates of each series at q[0 .. count - 1] (ascending, Resolved at
  // the last) into rates[0 .. 3][0 .. count - 1].
  void FillRates(const double *q, int count, double *const *rates);

 private:
  struct Series {
    double previous_position;
    int64_t events;
  };
  void AddEvent(int series, double position);
  void Step(const double *f, int64_t i);

  int64_t signal_length_;
  double fs_;
  int64_t next_block_ = 0;
  bool resumed_ = false;          // the next block starts the scan (StartAt)
  double carry_[2] = {0.0, 0.0};  // the last two samples scanned
  std::vector<int> marked_;
  Series series_[4] = {};
  RateTrack tracks_[4];
};

// Advances a channel's events until frame time q is resolved, taking its
// filter-bank outputs block by block: from `spectra` (blocks first_spectrum
// .. first_spectrum + number_of_spectra - 1, each bank.spectrum_size()
// complex values) when there, else computed from `source` in `scratch`.
void AdvanceChannel(const FilterBank &bank, int channel, const SampleSource &source,
                    const fft_complex *spectra, int64_t first_spectrum, int64_t number_of_spectra,
                    double q, FilterScratch *scratch, std::vector<double> *spectrum,
                    ChannelEvents *events);

// The channels of a filter bank advanced together over a signal, a step at
// a time: each step computes the spectra of a run of bank blocks once, for
// all channels, then advances every channel (spread over the threads, with
// per-thread transforms) until a frame time is resolved.
class ChannelPass {
 public:
  ChannelPass(const FilterBank &bank, double fs);
  ChannelPass(const ChannelPass &) = delete;
  ChannelPass &operator=(const ChannelPass &) = delete;

  // Spectra of blocks first_block .. first_block + count - 1 from `signal`,
  // then evaluate(c, events of c) for every channel c once its events
  // resolve time q, with the slot of the thread running it (below
  // slots()). Channels run in any order and on any thread; each evaluation
  // must write only its own channel's outputs.
  // `alongside`, when given, runs once as one more task of the channels'
  // hand-out (on any thread), for work that needs no channel.
  void Run(const SampleSource &signal, int64_t first_block, int64_t count, double q,
           const std::function<void(int, int, ChannelEvents *)> &evaluate,
           const std::function<void()> &alongside = nullptr);
  int slots() const { return static_cast<int>(slots_.size()); }

 private:
  struct Slot {
    explicit Slot(const FilterBank &bank);
    FilterScratch scratch;
    std::vector<double> spectrum;
  };
  const FilterBank &bank_;
  std::vector<ChannelEvents> events_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<double> spectra_;
};

// A stretch of a signal held in memory, other reads passed to the signal.
class SignalWindow : public SampleSource {
 public:
  SignalWindow(const SampleSource &signal, int64_t first, int64_t count);
  void Read(int64_t first, int count, double *out) const override;
  int64_t length() const override { return signal_.length(); }
  // Samples first .. first + count - 1 of the window (inside it).
  const double *At(int64_t first) const { return values_.data() + (first - first_); }
  int64_t first() const { return first_; }
  int64_t end() const { return first_ + static_cast<int64_t>(values_.size()); }

 private:
  const SampleSource &signal_;
  int64_t first_;
  std::vector<double> values_;
};

}  // namespace kalvo_internal

#endif  // KALVO_SRC_INTERNAL_CHANNEL_CANDIDATES_H_
