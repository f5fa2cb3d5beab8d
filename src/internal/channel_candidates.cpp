// Block-by-block event series of the F0 estimators' channels and their
// rates at the frame times.
#include "internal/channel_candidates.h"

#include <algorithm>
#include <limits>

#include "internal/thread_pool.h"
#include "internal/zerocrossings.h"

namespace kalvo_internal {

namespace {

// Steps marked per call of the scan.
constexpr int kChunk = 256;

// The engine's event test on the pair (a, b) = (s[i - 1], s[i]), and the
// fine position of the event at index i.
inline bool IsEvent(double a, double b) { return 0.0 < a && b <= 0.0; }
inline double FinePosition(double a, double b, int64_t i) {
  return static_cast<double>(i) - a / (b - a);
}

}  // namespace

void RateTrack::Add(double location, double rate) {
  locations_.push_back(location);
  rates_.push_back(rate);
  ++total_;
}

bool RateTrack::CanAnswer(double q) const {
  if (total_ < 2) return false;
  return ended_ || locations_.back() > q;
}

double RateTrack::At(double q) {
  while (k_ < total_ && locations_[k_ - base_] <= q) ++k_;
  const int64_t k = k_ < total_ ? k_ : total_ - 1;
  const double *x = locations_.data() - base_;
  const double *y = rates_.data() - base_;
  // interp1's arithmetic on the segment k - 1 .. k.
  const double value = (y[k] - y[k - 1]) * ((q - x[k - 1]) / (x[k] - x[k - 1])) + y[k - 1];
  Forget(k);
  return value;
}

void RateTrack::Fill(const double *q, int count, double *out) {
  const double *x = locations_.data() - base_;
  const double *y = rates_.data() - base_;
  const int64_t total = total_;
  int64_t next = k_;
  int64_t k = next;
  int i = 0;
  while (i < count) {
    while (next < total && x[next] <= q[i]) ++next;
    k = next < total ? next : total - 1;
    const double x0 = x[k - 1], dx = x[k] - x0;
    const double y0 = y[k - 1], dy = y[k] - y0;
    // The segment serves every query before its end (all that are left for
    // the last segment of an ended series); interp1's arithmetic.
    const double end = next < total ? x[next] : std::numeric_limits<double>::infinity();
    do {
      out[i] = dy * ((q[i] - x0) / dx) + y0;
      ++i;
    } while (i < count && q[i] < end);
  }
  k_ = next;
  Forget(k);
}

void RateTrack::Forget(int64_t k) {
  // Rates before k - 1 are never read again.
  const int64_t unused = k - 1 - base_;
  if (unused >= 1024 && 2 * unused >= static_cast<int64_t>(locations_.size())) {
    locations_.erase(locations_.begin(), locations_.begin() + unused);
    rates_.erase(rates_.begin(), rates_.begin() + unused);
    base_ += unused;
  }
}

ChannelEvents::ChannelEvents(int64_t signal_length, double fs)
    : signal_length_(signal_length), fs_(fs), marked_(kChunk) {
  if (signal_length_ < 2)
    for (RateTrack &track : tracks_) track.End();
}

void ChannelEvents::AddEvent(int series, double position) {
  Series &s = series_[series];
  if (s.events > 0)
    tracks_[series].Add((s.previous_position + position) / 2.0 / fs_,
                        fs_ / (position - s.previous_position));
  s.previous_position = position;
  ++s.events;
}

// Step i of the one-pass scan (zerocrossings.cpp): the pair (f[i], f[i + 1])
// of the signal and its negation, the pair (g[i - 1], g[i]) of the forward
// difference of the negated signal and of its negation. f points at sample i.
void ChannelEvents::Step(const double *f, int64_t i) {
  const double a = f[0];
  const double b = f[1];
  const double g0 = -f[-1] - -a;
  const double g1 = -a - -b;
  if (IsEvent(a, b)) AddEvent(0, FinePosition(a, b, i + 1));
  if (IsEvent(-a, -b)) AddEvent(1, FinePosition(-a, -b, i + 1));
  if (IsEvent(g0, g1)) AddEvent(2, FinePosition(g0, g1, i));
  if (IsEvent(-g0, -g1)) AddEvent(3, FinePosition(-g0, -g1, i));
}

void ChannelEvents::Scan(int64_t j, const double *block, int block_length) {
  next_block_ = j + 1;
  if (ended()) return;
  const int64_t origin = j * block_length;  // sample of block[0]
  const int64_t last_step = std::min<int64_t>(origin + block_length - 2, signal_length_ - 2);
  int64_t first_step;
  if (resumed_) {
    // No samples of the previous block: the scan starts inside this one.
    resumed_ = false;
    first_step = origin + 1;
  } else if (j == 0) {
    // Step 0 has no difference pair.
    const double a = block[0], b = block[1];
    if (IsEvent(a, b)) AddEvent(0, FinePosition(a, b, 1));
    if (IsEvent(-a, -b)) AddEvent(1, FinePosition(-a, -b, 1));
    first_step = 1;
  } else {
    // The two steps that reach back into the previous block read its last
    // two samples.
    const double edge[4] = {carry_[0], carry_[1], block[0], block_length > 1 ? block[1] : 0.0};
    for (int r = -1; r <= 0; ++r)
      if (origin + r <= last_step) Step(edge + 2 + r, origin + r);
    first_step = origin + 1;
  }
  // The rest read the block alone: step origin + r needs block[r - 1 .. r + 1].
  for (int64_t first = first_step; first <= last_step; first += kChunk) {
    const int count = static_cast<int>(std::min<int64_t>(kChunk, last_step - first + 1));
    const int relative = static_cast<int>(first - origin);
    const int number_marked = MarkEventSteps(block, relative, count, marked_.data());
    for (int k = 0; k < number_marked; ++k) Step(block + marked_[k], marked_[k] + origin);
  }
  carry_[0] = block_length >= 2 ? block[block_length - 2] : carry_[1];
  carry_[1] = block[block_length - 1];
  if (origin + block_length >= signal_length_)
    for (RateTrack &track : tracks_) track.End();
}

void ChannelEvents::StartAt(int64_t j) {
  next_block_ = j;
  resumed_ = j > 0;
}

bool ChannelEvents::Covers(double q) const {
  for (const RateTrack &track : tracks_)
    if (!track.StartsBy(q)) return false;
  return true;
}

bool ChannelEvents::Resolved(double q) const {
  if (ended()) return true;
  for (const RateTrack &track : tracks_)
    if (track.count() < 3 || !track.CanAnswer(q)) return false;
  return true;
}

bool ChannelEvents::Valid() const {
  for (const RateTrack &track : tracks_)
    if (track.count() <= 2) return false;
  return true;
}

void ChannelEvents::RatesAt(double q, double *rates) {
  for (int s = 0; s < 4; ++s) rates[s] = tracks_[s].At(q);
}

void ChannelEvents::FillRates(const double *q, int count, double *const *rates) {
  for (int s = 0; s < 4; ++s) tracks_[s].Fill(q, count, rates[s]);
}

void AdvanceChannel(const FilterBank &bank, int channel, const SampleSource &source,
                    const fft_complex *spectra, int64_t first_spectrum, int64_t number_of_spectra,
                    double q, FilterScratch *scratch, std::vector<double> *spectrum,
                    ChannelEvents *events) {
  const int bins = bank.spectrum_size();
  while (!events->Resolved(q)) {
    const int64_t j = events->next_block();
    const fft_complex *s;
    if (j >= first_spectrum && j < first_spectrum + number_of_spectra) {
      s = spectra + (j - first_spectrum) * bins;
    } else {
      if (spectrum->size() < 2 * static_cast<size_t>(bins))
        *spectrum = std::vector<double>(2 * static_cast<size_t>(bins));
      fft_complex *own = reinterpret_cast<fft_complex *>(spectrum->data());
      bank.BlockSpectrum(source, j, scratch, own);
      s = own;
    }
    events->Scan(j, bank.Filter(channel, s, scratch), bank.block_length());
  }
}

ChannelPass::Slot::Slot(const FilterBank &bank) : scratch(bank.fft_size()) {}

ChannelPass::ChannelPass(const FilterBank &bank, double fs) : bank_(bank) {
  const int channels = bank.number_of_channels();
  // The block count bounds the signal length the bank was built for.
  const int64_t length = bank.signal_length();
  for (int c = 0; c < channels; ++c) events_.emplace_back(length, fs);
  const int slots = PlanSlots(channels);
  for (int s = 0; s < slots; ++s) slots_.emplace_back(new Slot(bank));
}

void ChannelPass::Run(const SampleSource &signal, int64_t first_block, int64_t count, double q,
                      const std::function<void(int, int, ChannelEvents *)> &evaluate,
                      const std::function<void()> &alongside) {
  const int bins = bank_.spectrum_size();
  spectra_.resize(2 * static_cast<size_t>(bins) * static_cast<size_t>(count));
  fft_complex *spectra = reinterpret_cast<fft_complex *>(spectra_.data());
  const int slots = static_cast<int>(slots_.size());
  ParallelFor(count, std::min(slots, PlanSlots(count)), [&](int64_t j, int slot) {
    bank_.BlockSpectrum(signal, first_block + j, &slots_[slot]->scratch, spectra + j * bins);
  });
  // The extra task, if any, goes first so that it starts at once.
  const int64_t extra = alongside ? 1 : 0;
  ParallelFor(bank_.number_of_channels() + extra, slots, [&](int64_t index, int slot) {
    if (index < extra) {
      alongside();
      return;
    }
    const int64_t c = index - extra;
    Slot &work = *slots_[slot];
    AdvanceChannel(bank_, static_cast<int>(c), signal, spectra, first_block, count, q,
                   &work.scratch, &work.spectrum, &events_[c]);
    evaluate(static_cast<int>(c), slot, &events_[c]);
  });
}

SignalWindow::SignalWindow(const SampleSource &signal, int64_t first, int64_t count)
    : signal_(signal), first_(first), values_(static_cast<size_t>(count)) {
  signal_.Read(first, static_cast<int>(count), values_.data());
}

void SignalWindow::Read(int64_t first, int count, double *out) const {
  if (first >= first_ && first + count <= end()) {
    std::copy(At(first), At(first) + count, out);
  } else {
    signal_.Read(first, count, out);
  }
}

}  // namespace kalvo_internal
