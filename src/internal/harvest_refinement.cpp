// Harvest's refinement of F0 candidates by instantaneous frequency.
#include "internal/harvest_refinement.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "fft.h"
#include "internal/fft_bins.h"
#include "matlabfunctions.h"

namespace kalvo_internal {
namespace harvest_refinement {

namespace {

const double kSafeGuardMinimum = 1e-12;
const double kMinimumScore = 2.5;

// Sample index (1-based, as the window formula expects) of the first window
// position around the frame; position i has index GetBaseIndex(...) + i.
int GetBaseIndex(double current_position, double first_base_time, double fs) {
  return matlab_round((current_position + first_base_time) * fs + 0.001);
}

// Blackman window centred on the frame time: at relative time
// tau = (index - 1) / fs - t, 0.42 + 0.5 cos(2 pi tau / L) + 0.08 cos(4 pi tau / L),
// looked up in the window cache. sample_times[i] is
// (base_index[i] - 1) / fs.
void GetMainWindow(double current_position, const double *sample_times, int base_time_length,
                   double *main_window, RefinementWork *work) {
  work->window_cache().Fill(sample_times, current_position, base_time_length, main_window);
}

inline int ClampIndex(int index, int x_length) {
  // MyMaxInt(0, MyMinInt(x_length - 1, index)), without the calls.
  const int upper = index <= x_length - 1 ? index : x_length - 1;
  return 0 >= upper ? 0 : upper;
}

// Bins with rows in BinRows: the harmonic bins of a candidate stay below
// 80 (six harmonics, some 12 bins apart at most).
const int kRowBins = 96;
// Sizes with rows: up to 2048 points (windows of up to 1023 samples).
const int kMaxRowExponent = 11;
// Frames with more bins than this (several candidates of one window length)
// take the whole transform, whose cost does not grow with the bins.
const int kMaxDirectBins = 24;

// The rows cos(2 pi b t / n) and sin(2 pi b t / n), t < n / 2, of the bins
// b <= min(kRowBins, n / 2) for one transform size n: a harmonic bin of a
// window (shorter than n / 2) is a sum over them. Built once per size for
// the process and then only read, by any thread.
class BinRows {
 public:
  // The rows of size 2^exponent, or nullptr beyond kMaxRowExponent.
  static const BinRows *Of(int exponent) {
    static std::once_flag once[kMaxRowExponent + 1];
    static std::unique_ptr<BinRows> rows[kMaxRowExponent + 1];
    if (exponent < 3 || exponent > kMaxRowExponent) return nullptr;
    std::call_once(once[exponent],
                   [exponent] { rows[exponent].reset(new BinRows(1 << exponent)); });
    return rows[exponent].get();
  }
  int bins() const { return bins_; }
  int length() const { return half_; }
  const double *cosine(int bin) const {
    return values_.data() + 2 * static_cast<size_t>(bin) * half_;
  }
  const double *sine(int bin) const { return cosine(bin) + half_; }

 private:
  explicit BinRows(int n) : half_(n / 2), bins_(std::min(kRowBins, n / 2)) {
    const double kPi = 3.141592653589793;
    std::vector<double> c(n), sn(n);
    for (int j = 0; j < n; ++j) {
      c[j] = std::cos(2.0 * kPi * j / n);
      sn[j] = std::sin(2.0 * kPi * j / n);
    }
    values_.resize(2 * static_cast<size_t>(bins_ + 1) * half_);
    for (int b = 0; b <= bins_; ++b) {
      double *row = values_.data() + 2 * static_cast<size_t>(b) * half_;
      for (int t = 0; t < half_; ++t) {
        const int j = static_cast<int>((static_cast<int64_t>(b) * t) % n);
        row[t] = c[j];
        row[half_ + t] = sn[j];
      }
    }
  }
  int half_;
  int bins_;
  std::vector<double> values_;
};

// The bins from sums over the table rows, when there are few of them and
// all have rows; false otherwise. The waveforms are zero from length on.
bool DirectBins(int length, const int *bins, int count, ForwardRealFFT *main_record,
                ForwardRealFFT *diff_record) {
  if (count > kMaxDirectBins) return false;
  int exponent = 0;
  while ((1 << exponent) < main_record->fft_size) ++exponent;
  const BinRows *rows = BinRows::Of(exponent);
  if (rows == nullptr) return false;
  // Four values a turn: the zeros past the window fill the last turn.
  const int padded = (length + 3) / 4 * 4;
  if (padded > rows->length()) return false;
  for (int i = 0; i < count; ++i)
    if (bins[i] < 0 || bins[i] > rows->bins()) return false;
  int i = 0;
  for (; i + 1 < count; i += 2) {
    const int b0 = bins[i], b1 = bins[i + 1];
    const double *const cosine[2] = {rows->cosine(b0), rows->cosine(b1)};
    const double *const sine[2] = {rows->sine(b0), rows->sine(b1)};
    double *const main_bin[2] = {main_record->spectrum[b0], main_record->spectrum[b1]};
    double *const diff_bin[2] = {diff_record->spectrum[b0], diff_record->spectrum[b1]};
    BinTransformsPair(main_record->waveform, diff_record->waveform, padded, cosine, sine, main_bin,
                      diff_bin);
  }
  if (i < count)
    BinTransforms(main_record->waveform, diff_record->waveform, padded, rows->cosine(bins[i]),
                  rows->sine(bins[i]), main_record->spectrum[bins[i]],
                  diff_record->spectrum[bins[i]]);
  return true;
}

// Spectra of the signal under the main window and under the derivative
// window (the negated central difference of the main window, zeros assumed
// outside it) at bins[0 .. count - 1], each left in its record; samples
// outside the signal repeat its first or last sample (gathered into
// `segment`, base_time_length doubles). base_index - 1 is the first sample.
// A few bins are sums over table rows (the transform's values up to
// rounding), more the bins of the whole transform.
void GetSpectra(const SignalView &x, int base_index, const double *main_window,
                int base_time_length, const int *bins, int count, double *segment,
                ForwardRealFFT *main_record, ForwardRealFFT *diff_record) {
  const int first = base_index - 1;
  const double *samples;
  if (first >= 0 && first + base_time_length <= x.length && x.Holds(first, base_time_length)) {
    samples = x.data + (first - x.first);
  } else {
    for (int i = 0; i < base_time_length; ++i)
      segment[i] = x.Sample(ClampIndex(first + i, x.length));
    samples = segment;
  }
  WindowedProducts(samples, main_window, base_time_length, main_record->waveform,
                   diff_record->waveform);
  if (DirectBins(base_time_length, bins, count, main_record, diff_record)) return;
  ExecuteRealForwardBins(main_record->plan, bins, count);
  ExecuteRealForwardBins(diff_record->plan, bins, count);
}

// Number of harmonics a candidate is refined with: all below fs / 2, at
// most 6.
const int kMaximumHarmonics = 6;
inline int GetNumberOfHarmonics(double fs, double current_f0) {
  const int below_nyquist = static_cast<int>(0.5 * fs / current_f0);
  return below_nyquist <= kMaximumHarmonics ? below_nyquist : kMaximumHarmonics;
}

// The bin of harmonic i + 1, bin_step = current_f0 * fft_size / fs, rounded
// as matlab_round rounds (halves away from zero), inline.
inline int HarmonicBin(double bin_step, int i) {
  const double x = bin_step * (i + 1);
  return x > 0.0 ? static_cast<int>(x + 0.5)   // NOLINT(bugprone-incorrect-roundings)
                 : static_cast<int>(x - 0.5);  // NOLINT(bugprone-incorrect-roundings)
}

// Weighted instantaneous frequency over the first harmonics of the candidate
// and its score, the inverse of the mean relative deviation of the harmonics.
// The power spectrum and the instantaneous-frequency numerator are formed at
// the harmonic bins only: bins[i] is the bin of harmonic i + 1 (HarmonicBin
// with the step current_f0 * fft_size / fs).
void FixF0(const fft_complex *main_spectrum, const fft_complex *diff_spectrum, int fft_size,
           double fs, double current_f0, int number_of_harmonics, const int *bins,
           double *refined_f0, double *refined_score) {
  // The terms of each harmonic (kernel), then the sums in harmonic order.
  // (The first number_of_harmonics entries are written and read.)
  double amplitude[kMaximumHarmonics];
  double frequency[kMaximumHarmonics];
  double deviation[kMaximumHarmonics];
  HarmonicTerms(&main_spectrum[0][0], &diff_spectrum[0][0], bins, number_of_harmonics, fs, fft_size,
                current_f0, amplitude, frequency, deviation);
  double numerator = 0.0;
  double denominator = 0.0;
  double score = 0.0;
  for (int i = 0; i < number_of_harmonics; ++i) {
    numerator += amplitude[i] * frequency[i];
    denominator += amplitude[i] * (i + 1.0);
    score += deviation[i];
  }
  *refined_f0 = numerator / (denominator + kSafeGuardMinimum);
  *refined_score = 1.0 / (score / number_of_harmonics + kSafeGuardMinimum);
}

// The bins of the harmonics of candidate current_f0 in order, for an FFT of
// fft_size points, into harmonic_bins (kMaximumHarmonics entries); returns
// their number.
int GetHarmonicBins(double fs, double current_f0, int fft_size, int *harmonic_bins) {
  const int number_of_harmonics = GetNumberOfHarmonics(fs, current_f0);
  const double bin_step = current_f0 * fft_size / fs;
  for (int i = 0; i < number_of_harmonics; ++i) harmonic_bins[i] = HarmonicBin(bin_step, i);
  return number_of_harmonics;
}

// Adds the harmonic bins of candidate current_f0 (FFT size of the current
// half window length) to the work's bin list, which holds `count` bins;
// returns the new count. The bins of the harmonics in order go to
// harmonic_bins (kMaximumHarmonics entries).
int AddHarmonicBins(double fs, double current_f0, int count, RefinementWork *work,
                    int *harmonic_bins) {
  const int number_of_harmonics = GetHarmonicBins(fs, current_f0, work->fft_size(), harmonic_bins);
  if (static_cast<int>(work->bins.size()) < count + number_of_harmonics) {
    std::vector<int> grown(2 * (count + number_of_harmonics));
    std::copy(work->bins.begin(), work->bins.begin() + count, grown.begin());
    work->bins = std::move(grown);
  }
  if (count == 0) work->StartBinList();
  for (int i = 0; i < number_of_harmonics; ++i)
    if (work->ListBin(harmonic_bins[i])) work->bins[count++] = harmonic_bins[i];
  return count;
}

// Spectra of the frame at current_position for the current half window
// length (work->UseHalfWindowLength), at bins[0 .. number_of_bins - 1],
// left in *main_record and *diff_record.
void GetFrameSpectra(const SignalView &x, double fs, double current_position, const int *bins,
                     int number_of_bins, RefinementWork *work, ForwardRealFFT **main_record,
                     ForwardRealFFT **diff_record) {
  const int base_time_length = work->base_time_length();
  work->Records(base_time_length, main_record, diff_record);
  const int base_index = GetBaseIndex(current_position, work->first_base_time(), fs);
  GetMainWindow(current_position, work->SampleTimes(base_index - 1, base_time_length),
                base_time_length, work->main_window.data(), work);
  GetSpectra(x, base_index, work->main_window.data(), base_time_length, bins, number_of_bins,
             work->segment.data(), *main_record, *diff_record);
}

// Refined F0 and score of candidate current_f0 from the spectra of its frame
// (which hold at least its harmonic bins, listed by AddHarmonicBins).
void GetMeanF0(double fs, double current_f0, const int *harmonic_bins,
               const ForwardRealFFT *main_record, const ForwardRealFFT *diff_record,
               double *refined_f0, double *refined_score) {
  FixF0(main_record->spectrum, diff_record->spectrum, main_record->fft_size, fs, current_f0,
        GetNumberOfHarmonics(fs, current_f0), harmonic_bins, refined_f0, refined_score);
}

// Half window length of candidate f0: 1.5 periods plus one sample, truncated.
inline int GetHalfWindowLength(double fs, double current_f0) {
  return static_cast<int>(1.5 * fs / current_f0 + 1.0);
}

// Refines the candidates f0[0 .. count - 1] (all positive, all of the
// current half window length) of the frame at current_position into
// refined_f0 and refined_score; both are 0.0 for a refined value outside the
// search range or scoring below 2.5. The candidates share one pair of
// spectra, formed at the union of their harmonic bins.
void RefineCandidatesOfFrame(const SignalView &x, double fs, double current_position,
                             const double *f0, int count, double f0_floor, double f0_ceil,
                             double *refined_f0, double *refined_score, RefinementWork *work) {
  const size_t harmonic_entries = static_cast<size_t>(kMaximumHarmonics) * count;
  if (work->harmonic_bins.size() < harmonic_entries)
    work->harmonic_bins = std::vector<int>(2 * harmonic_entries);
  int *harmonic_bins = work->harmonic_bins.data();
  const int *bins = harmonic_bins;
  int number_of_bins = 0;
  if (count == 1) {
    // The bins of one candidate are all different (the step between
    // harmonics exceeds 6 bins), so they are the list as they stand.
    number_of_bins = GetHarmonicBins(fs, f0[0], work->fft_size(), harmonic_bins);
  } else {
    for (int k = 0; k < count; ++k)
      number_of_bins = AddHarmonicBins(fs, f0[k], number_of_bins, work,
                                       harmonic_bins + static_cast<size_t>(kMaximumHarmonics) * k);
    bins = work->bins.data();
  }
  ForwardRealFFT *main_record;
  ForwardRealFFT *diff_record;
  GetFrameSpectra(x, fs, current_position, bins, number_of_bins, work, &main_record, &diff_record);
  for (int k = 0; k < count; ++k) {
    GetMeanF0(fs, f0[k], harmonic_bins + static_cast<size_t>(kMaximumHarmonics) * k, main_record,
              diff_record, &refined_f0[k], &refined_score[k]);
    if (!KeepRefinedCandidate(refined_f0[k], refined_score[k], f0_floor, f0_ceil))
      refined_f0[k] = refined_score[k] = 0.0;
  }
}

}  // namespace

bool KeepRefinedCandidate(double refined_f0, double refined_score, double f0_floor,
                          double f0_ceil) {
  return refined_f0 >= f0_floor && refined_f0 <= f0_ceil && refined_score >= kMinimumScore;
}

// Refines one candidate; both outputs are 0.0 when the candidate is 0.0 or
// when the refined value leaves the search range or scores below 2.5.
void GetRefinedF0(const SignalView &x, double fs, double current_position, double current_f0,
                  double f0_floor, double f0_ceil, double *refined_f0, double *refined_score,
                  RefinementWork *work) {
  if (current_f0 <= 0.0) {
    *refined_f0 = 0.0;
    *refined_score = 0.0;
    return;
  }
  work->UseHalfWindowLength(GetHalfWindowLength(fs, current_f0));
  RefineCandidatesOfFrame(x, fs, current_position, &current_f0, 1, f0_floor, f0_ceil, refined_f0,
                          refined_score, work);
}

// Refines every used column of every frame in place and writes the scores.
// Each candidate depends on its own value and frame only, so the order of
// work is free: candidates are taken grouped by half window length, and
// within a group by frame, which lets a group share its window values and a
// frame share its spectra.
void RefineF0Candidates(const SignalView &x, double fs, const double *temporal_positions,
                        int f0_length, int number_of_candidates, double f0_floor, double f0_ceil,
                        double **refined_f0_candidates, double **f0_scores,
                        RefinementWork *shared) {
  struct Entry {
    int half_window_length;
    int frame;
    int column;
    double f0;
  };
  // Every positive candidate becomes an entry: counted first, so that the
  // list is allocated once.
  size_t number_of_entries = 0;
  for (int i = 0; i < f0_length; ++i)
    for (int j = 0; j < number_of_candidates; ++j)
      number_of_entries += refined_f0_candidates[i][j] > 0.0 ? 1 : 0;
  std::vector<Entry> entries;
  entries.reserve(number_of_entries);
  int shortest = INT_MAX, longest = 0;
  for (int i = 0; i < f0_length; ++i) {
    for (int j = 0; j < number_of_candidates; ++j) {
      const double f0 = refined_f0_candidates[i][j];
      if (f0 <= 0.0) {
        refined_f0_candidates[i][j] = 0.0;
        f0_scores[i][j] = 0.0;
        continue;
      }
      const int half_window_length = GetHalfWindowLength(fs, f0);
      if (half_window_length < shortest) shortest = half_window_length;
      if (half_window_length > longest) longest = half_window_length;
      entries.push_back({half_window_length, i, j, f0});
    }
  }
  if (entries.empty()) return;

  // Stable grouping by half length: a counting sort over the range in use,
  // or a merge sort when the range is wide.
  std::vector<Entry> sorted;
  if (static_cast<double>(longest) - shortest < 65536.0) {
    std::vector<int> start(longest - shortest + 2, 0);
    for (const Entry &e : entries) ++start[e.half_window_length - shortest + 1];
    for (size_t k = 1; k < start.size(); ++k) start[k] += start[k - 1];
    sorted = std::vector<Entry>(entries.size());
    for (const Entry &e : entries) sorted[start[e.half_window_length - shortest]++] = e;
  } else {
    sorted = std::move(entries);
    std::stable_sort(sorted.begin(), sorted.end(), [](const Entry &a, const Entry &b) {
      return a.half_window_length < b.half_window_length;
    });
  }

  // Each run of candidates with the same half length and frame shares one
  // pair of spectra.
  RefinementWork own(fs);
  RefinementWork &work = shared != nullptr ? *shared : own;
  work.CoverSamples(
      static_cast<int>(temporal_positions[0] * fs),
      static_cast<int>((temporal_positions[f0_length - 1] - temporal_positions[0]) * fs) + 1);
  std::vector<double> run_f0, run_refined, run_scores;
  for (size_t first = 0; first < sorted.size();) {
    const int half_window_length = sorted[first].half_window_length;
    const int frame = sorted[first].frame;
    size_t last = first;
    run_f0.clear();
    while (last < sorted.size() && sorted[last].half_window_length == half_window_length &&
           sorted[last].frame == frame)
      run_f0.push_back(sorted[last++].f0);
    const int count = static_cast<int>(run_f0.size());
    if (count == 1) {
      const Entry &e = sorted[first];
      GetRefinedF0(x, fs, temporal_positions[frame], e.f0, f0_floor, f0_ceil,
                   &refined_f0_candidates[e.frame][e.column], &f0_scores[e.frame][e.column], &work);
      first = last;
      continue;
    }
    run_refined.resize(run_f0.size());
    run_scores.resize(run_f0.size());
    work.UseHalfWindowLength(half_window_length);
    RefineCandidatesOfFrame(x, fs, temporal_positions[frame], run_f0.data(), count, f0_floor,
                            f0_ceil, run_refined.data(), run_scores.data(), &work);
    for (int k = 0; k < count; ++k) {
      const Entry &e = sorted[first + k];
      refined_f0_candidates[e.frame][e.column] = run_refined[k];
      f0_scores[e.frame][e.column] = run_scores[k];
    }
    first = last;
  }
}

}  // namespace harvest_refinement
}  // namespace kalvo_internal
