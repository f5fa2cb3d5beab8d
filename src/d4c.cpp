// Aperiodicity from the group delay. A frame's group delay is estimated as
// the ratio of the spectral centroid (the spectrum times the conjugate of the
// spectrum of the time-weighted segment, averaged over two positions half a
// period apart) to the smoothed power spectrum. Its fine structure, with the
// slow trend removed, is flat for a periodic signal and rough for noise; the
// roughness per 3000 Hz band, measured as the share of the band's power that
// lies outside its few largest components, gives one value in dB per band.
#include "d4c.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "common.h"
#include "fft.h"
#include "internal/fft_plans.h"
#include "internal/randn_stream.h"
#include "internal/spectral_frames.h"
#include "internal/spectral_helpers.h"
#include "internal/thread_pool.h"
#include "internal/work_records.h"
#include "matlabfunctions.h"

using kalvo_internal::GetHighestF0;
using kalvo_internal::IsAboveHighestF0;
using kalvo_internal::RoundToInt64;

namespace {

// Default voicing threshold of InitializeD4COption (also for a NULL option).
const double kDefaultThreshold = 0.85;

const double kPi = 3.141592653589793;
const double kLog2 = 0.6931471805599453;
const double kNotAnalysed = 0.999999999999;
const double kFloorF0 = 47.0;
const double kFloorF0LoveTrain = 40.0;
const double kBandWidth = 3000.0;
const double kUpperLimit = 15000.0;
const double kLowestCoarseValue = -60.0;
const double kHighestCoarseValue = -1e-12;
const int kHanning = 1;
const int kBlackman = 2;

// A window of one type, length ratio and F0, kept while consecutive segments
// use the same one (its weights do not depend on the position). Sized for
// the longest window the transform holds.
struct Window {
  explicit Window(int fft_size) : base_index(fft_size), weight(fft_size), cosine(fft_size) {}

  int type = 0;
  double ratio = 0.0;
  double f0 = std::numeric_limits<double>::quiet_NaN();
  int half_length = -1;
  std::vector<int> base_index;
  std::vector<double> weight;
  // The sum of the weights, valid when weight_sum_ready (it is taken
  // beside the first segment cut with the window).
  double weight_sum = 0.0;
  bool weight_sum_ready = false;
  // cos(a) at offsets -h .. 0, where both window types need it.
  std::vector<double> cosine;
  // Another window whose cos(a) values this one may take over when it has
  // the same length ratio, F0 and half length (the Hann and Blackman windows
  // of four periods), or nullptr.
  const Window *share = nullptr;
};

// Per-call scratch for the analysis of one frame (transform length N).
struct Workspace {
  Window blackman;
  Window hanning;
  std::vector<int> safe_index;
  std::vector<double> static_centroid;
  std::vector<double> centroid;
  std::vector<double> smoothed_power_spectrum;
  std::vector<double> static_group_delay;
  std::vector<double> smoothed_group_delay;
  std::vector<double> power;
  std::vector<uint64_t> sort_keys;
  std::vector<uint64_t> sort_scratch;
  std::vector<int> sort_counts;
  kalvo_internal::SpectralScratch spectral;
  // The draws of randn() of the call, in call order.
  kalvo_internal::RandnStream *random = nullptr;
  // Samples of the transform buffer from here on are zero (see ZeroFrom).
  int dirty;
  // The time-weighted segment of GetCentroid and its spectrum, beside the
  // spectrum of the segment itself; samples from weighted_dirty on are zero.
  ForwardRealFFT weighted = {0, nullptr, nullptr, fft_plan()};
  int weighted_dirty;

  explicit Workspace(int fft_size)
      : blackman(fft_size),
        hanning(fft_size),
        safe_index(fft_size),
        static_centroid(fft_size / 2 + 1),
        centroid(fft_size / 2 + 1),
        smoothed_power_spectrum(fft_size / 2 + 1),
        static_group_delay(fft_size / 2 + 1),
        smoothed_group_delay(fft_size / 2 + 1),
        power(fft_size / 2 + 1),
        sort_keys(fft_size / 2 + 1),
        sort_scratch(fft_size / 2 + 1),
        sort_counts(3 * (fft_size / 2 + 1)),
        dirty(fft_size),
        weighted_dirty(fft_size) {
    blackman.share = &hanning;
    hanning.share = &blackman;
    InitializeForwardRealFFT(fft_size, &weighted);
  }
  ~Workspace() { DestroyForwardRealFFT(&weighted); }
  Workspace(const Workspace &) = delete;
  Workspace &operator=(const Workspace &) = delete;
};

// 2 to the power (1 + trunc(log2(samples + 1))): a transform that holds a
// window of `samples` samples.
int GetTransformLength(double samples) {
  return static_cast<int>(std::pow(2.0, 1.0 + static_cast<int>(std::log(samples + 1) / kLog2)));
}

int GetNumberOfBands(int fs) {
  return static_cast<int>(MyMinDouble(kUpperLimit, fs / 2.0 - kBandWidth) / kBandWidth);
}

// Sorts n non-negative, non-NaN doubles ascending (the power values of a
// spectrum). Their bit patterns, read as unsigned integers, are in the same
// order as the values, so an LSD radix sort on the patterns gives exactly the
// sorted array, faster than a comparison sort. keys and scratch hold n each.
void RadixSortNonNegative(double *values, int n, uint64_t *keys, uint64_t *scratch) {
  const int kDigits = 8;
  static_assert(sizeof(double) == sizeof(uint64_t), "doubles are 64-bit");
  int histogram[kDigits][256] = {};
  for (int i = 0; i < n; ++i) {
    uint64_t key;
    std::memcpy(&key, &values[i], sizeof key);
    keys[i] = key;
    for (int d = 0; d < kDigits; ++d) ++histogram[d][(key >> (8 * d)) & 0xff];
  }
  for (int d = 0; d < kDigits; ++d) {
    int *count = histogram[d];
    if (count[(keys[0] >> (8 * d)) & 0xff] == n) continue;  // every key has this digit
    int offset = 0;
    for (int b = 0; b < 256; ++b) {
      const int c = count[b];
      count[b] = offset;
      offset += c;
    }
    for (int i = 0; i < n; ++i) scratch[count[(keys[i] >> (8 * d)) & 0xff]++] = keys[i];
    std::swap(keys, scratch);
  }
  for (int i = 0; i < n; ++i) std::memcpy(&values[i], &keys[i], sizeof keys[i]);
}

// An ascending sort of non-negative, non-NaN doubles (the power values of a
// spectrum) on their bit patterns, which as unsigned integers are in the
// same order as the values.
//
// BucketSortKeys is faster on spectra than RadixSortNonNegative: one
// counting pass puts the patterns keys[0..n) (n >= 2; lowest is the smallest
// non-zero one, highest the largest, not zero) into 2n buckets of equal width
// between lowest and highest (zeros into a bucket of their own), and an
// insertion sort finishes the order inside the buckets, in sorted. Returns
// false when a bucket holds more than 64 values, where the insertion sort
// could grow quadratic. counts holds 3n (the bucket counts, then the bucket
// of every key).
bool BucketSortKeys(const uint64_t *keys, int n, uint64_t lowest, uint64_t highest,
                    uint64_t *sorted, int *counts) {
  const int kMostPerBucket = 64;
  const int buckets = 2 * n;
  int shift = 0;
  while ((highest >> shift) - (lowest >> shift) > static_cast<uint64_t>(buckets - 2)) ++shift;
  const uint64_t base = lowest >> shift;
  auto bucket = [&](uint64_t key) {
    return key == 0 ? 0 : static_cast<int>((key >> shift) - base) + 1;
  };
  for (int b = 0; b < buckets; ++b) counts[b] = 0;
  // Each key's bucket, kept for the scatter below.
  int *key_bucket = counts + buckets;
  for (int i = 0; i < n; ++i) {
    key_bucket[i] = bucket(keys[i]);
    ++counts[key_bucket[i]];
  }
  int offset = 0;
  for (int b = 0; b < buckets; ++b) {
    const int c = counts[b];
    if (c > kMostPerBucket) return false;
    counts[b] = offset;
    offset += c;
  }
  for (int i = 0; i < n; ++i) sorted[counts[key_bucket[i]]++] = keys[i];
  for (int i = 1; i < n; ++i) {
    const uint64_t key = sorted[i];
    int j = i;
    for (; j > 0 && sorted[j - 1] > key; --j) sorted[j] = sorted[j - 1];
    sorted[j] = key;
  }
  return true;
}

// The patterns keys[0..n) in ascending order, found as for BucketSortKeys
// (lowest and highest as there; any values when all are zero), or by the
// radix sort where a bucket overflows. Returns the sorted patterns: keys
// itself, or scratch. scratch holds n, counts 3n, spare n doubles.
const uint64_t *SortPatterns(uint64_t *keys, int n, uint64_t lowest, uint64_t highest,
                             uint64_t *scratch, int *counts, double *spare) {
  if (n < 2 || highest == 0) return keys;  // nothing to order
  if (BucketSortKeys(keys, n, lowest, highest, scratch, counts)) return scratch;
  for (int i = 0; i < n; ++i) std::memcpy(&spare[i], &keys[i], sizeof keys[i]);
  RadixSortNonNegative(spare, n, keys, scratch);
  for (int i = 0; i < n; ++i) std::memcpy(&keys[i], &spare[i], sizeof keys[i]);
  return keys;
}

void InitializeAperiodicity(int f0_length, int fft_size, double *const *aperiodicity) {
  for (int i = 0; i < f0_length; ++i)
    for (int j = 0; j < fft_size / 2 + 1; ++j) aperiodicity[i][j] = kNotAnalysed;
}

// Base offsets and weights of a window (recomputed only when it changes) and
// the sample indices at current_position: returns the first index when all
// of them lie inside the signal (they are consecutive), else -1 with the
// clamped indices in safe_index.
int SetParametersForGetWindowedWaveform(int half_length, int x_length, double current_position,
                                        int fs, double current_f0, int window_type,
                                        double window_length_ratio, Window *window,
                                        int *safe_index) {
  const int length = half_length * 2 + 1;
  if (window->type != window_type || window->ratio != window_length_ratio ||
      !(window->f0 == current_f0) || window->half_length != half_length) {
    window->type = window_type;
    window->ratio = window_length_ratio;
    window->f0 = current_f0;
    window->half_length = half_length;
    for (int i = 0; i < length; ++i) window->base_index[i] = i - half_length;
    // The argument of the cosines is odd in the offset (negation is exact in
    // every step) and the cosines are even, so the second half mirrors the
    // first.
    const Window *share = window->share;
    double *cosine = window->cosine.data();
    if (share != nullptr && share->ratio == window_length_ratio && share->f0 == current_f0 &&
        share->half_length == half_length) {
      for (int i = 0; i <= half_length; ++i) cosine[i] = share->cosine[i];
    } else {
      for (int i = 0; i <= half_length; ++i)
        cosine[i] =
            std::cos(2.0 * window->base_index[i] / window_length_ratio / fs * kPi * current_f0);
    }
    if (window_type == kHanning) {
      for (int i = 0; i <= half_length; ++i) window->weight[i] = 0.5 * cosine[i] + 0.5;
    } else {
      // The argument at offset b, doubled, is exactly the argument at offset
      // 2b (every step is a product or quotient, and doubling commutes with
      // rounding), so cos(2a) is read from the table where 2b lies in it.
      for (int i = 0; i <= half_length; ++i) {
        double cosine2;
        if (2 * i - half_length >= 0) {
          cosine2 = cosine[2 * i - half_length];
        } else {
          const double position =
              2.0 * window->base_index[i] / window_length_ratio / fs * kPi * current_f0;
          cosine2 = std::cos(position * 2);
        }
        window->weight[i] = 0.42 + 0.5 * cosine[i] + 0.08 * cosine2;
      }
    }
    for (int i = half_length + 1; i < length; ++i)
      window->weight[i] = window->weight[length - 1 - i];
    window->weight_sum_ready = false;
  }

  // A centre far outside the signal is pulled in to where every index is
  // clamped to the same edge anyway, which keeps the arithmetic in range.
  double centre = current_position * fs + 0.001;
  const double lowest = -half_length - 1.0;
  const double highest = static_cast<double>(x_length) + half_length;
  if (!(centre > lowest)) centre = lowest;
  if (centre > highest) centre = highest;
  const int64_t origin = RoundToInt64(centre);
  const int64_t first = origin - half_length;
  if (first >= 0 && origin + half_length <= x_length - 1) return static_cast<int>(first);
  for (int i = 0; i < length; ++i) {
    int64_t index = origin + window->base_index[i];
    if (index < 0) index = 0;
    if (index > x_length - 1) index = x_length - 1;
    safe_index[i] = static_cast<int>(index);
  }
  return -1;
}

// Windowed segment of window_length_ratio periods at current_position, with
// tiny noise and the window-weighted mean removed, written at the start of
// waveform. Returns the half length h (the segment has 2h + 1 samples). When
// energy is given, it receives the sum of the squared samples of the
// finished segment.
int GetWindowedWaveform(const double *x, int x_length, int fs, double current_f0,
                        double current_position, int window_type, double window_length_ratio,
                        Window *window, int *safe_index, kalvo_internal::RandnStream *random,
                        double *waveform, double *energy = nullptr) {
  const int half_length = matlab_round(fs * window_length_ratio / current_f0 * 0.5);
  const int length = half_length * 2 + 1;
  const int first =
      SetParametersForGetWindowedWaveform(half_length, x_length, current_position, fs, current_f0,
                                          window_type, window_length_ratio, window, safe_index);
  const double *weight = window->weight.data();
  const double *noise = random->Take(length);
  const double tmp_weight1 = kalvo_internal::WindowSegmentWithNoise(
      x, first, safe_index, weight, noise, length, waveform,
      window->weight_sum_ready ? nullptr : &window->weight_sum);
  window->weight_sum_ready = true;
  const double weighting_coefficient = tmp_weight1 / window->weight_sum;
  if (energy == nullptr) {
    for (int i = 0; i < length; ++i) waveform[i] -= weight[i] * weighting_coefficient;
  } else {
    double sum = 0.0;
    for (int i = 0; i < length; ++i) {
      waveform[i] -= weight[i] * weighting_coefficient;
      sum += waveform[i] * waveform[i];
    }
    *energy = sum;
  }
  return half_length;
}

// Zeroes waveform[from .. ) up to *dirty, the end of the part that may hold
// non-zero samples, and records that everything from `from` on is zero; the
// caller then writes below `from` only.
void ZeroFrom(double *waveform, int from, int *dirty) {
  for (int i = from; i < *dirty; ++i) waveform[i] = 0.0;
  *dirty = from;
}

// The forward transform of the record's waveform, whose samples from `dirty`
// on are zero: a prefix transform, which leaves out the butterflies of the
// zero tail (the bins are those of the full transform; a zero bin may differ
// in sign, which the squares and products below do not see).
void TransformPrefix(const ForwardRealFFT *forward, int dirty) {
  kalvo_internal::ExecuteRealForwardOfPrefix(forward->plan, dirty);
}

// Voicing ratio of one frame: the power of bins b0 + 1 ... b1 (100 ... 4000 Hz)
// over that of bins b0 + 1 ... b2 (100 ... 7900 Hz). Bins above M/2 count as
// zero power, so below a 15.8 kHz sampling rate the running sums hold their
// Nyquist total there.
double D4CLoveTrainSub(const double *x, int fs, int x_length, double current_f0,
                       double current_position, int fft_size, int boundary0, int boundary1,
                       int boundary2, const ForwardRealFFT *forward, Window *window,
                       int *safe_index, kalvo_internal::RandnStream *random, int *dirty) {
  double *waveform = forward->waveform;
  const int half_length = GetWindowedWaveform(x, x_length, fs, current_f0, current_position,
                                              kBlackman, 3.0, window, safe_index, random, waveform);
  ZeroFrom(waveform, half_length * 2 + 1, dirty);
  TransformPrefix(forward, *dirty);

  // The running sums of the power from bin b0 + 1 on (the bins up to b0
  // count as zero, and their sum is +0), taken at b1 and b2 as the powers are
  // formed.
  const fft_complex *spectrum = forward->spectrum;
  const int last_power_bin = std::min(fft_size / 2, boundary2);
  double sum = 0.0, sum1 = 0.0;
  auto add_bins = [&](int from, int to) {
    int i = from;
    for (; i <= std::min(to, last_power_bin); ++i)
      sum = (spectrum[i][0] * spectrum[i][0] + spectrum[i][1] * spectrum[i][1]) + sum;
    for (; i <= to; ++i) sum = 0.0 + sum;
  };
  if (boundary1 > boundary0) {
    add_bins(boundary0 + 1, boundary1);
    sum1 = sum;
  }
  add_bins(std::max(boundary0, boundary1) + 1, boundary2);
  return sum1 / sum;
}

// The voicing check's transform (length M), its boundary bins and scratch.
struct VoicingScratch {
  explicit VoicingScratch(int fs)
      : fft_size(GetTransformLength(3.0 * fs / kFloorF0LoveTrain)),
        boundary0(static_cast<int>(std::ceil(100.0 * fft_size / fs))),
        boundary1(static_cast<int>(std::ceil(4000.0 * fft_size / fs))),
        boundary2(static_cast<int>(std::ceil(7900.0 * fft_size / fs))),
        forward(fft_size),
        safe_index(fft_size),
        window(fft_size),
        dirty(fft_size) {}
  int fft_size;
  int boundary0, boundary1, boundary2;
  kalvo_internal::ScopedForwardRealFFT forward;
  std::vector<int> safe_index;
  Window window;
  int dirty;
};

// The draws of the voicing check of a frame: one segment of three periods
// of max(F0, 40 Hz), none for an unvoiced frame.
int VoicingDraws(double f0, int fs) {
  if (f0 == 0.0 || std::isnan(f0)) return 0;
  return matlab_round(fs * 3.0 / MyMaxDouble(f0, kFloorF0LoveTrain) * 0.5) * 2 + 1;
}

void D4CLoveTrain(const double *x, int fs, int x_length, const double *f0, int f0_length,
                  const double *temporal_positions, kalvo_internal::RandnStream *random,
                  double *aperiodicity0, VoicingScratch *scratch) {
  for (int i = 0; i < f0_length; ++i) {
    if (f0[i] == 0.0 || std::isnan(f0[i])) {
      aperiodicity0[i] = 0.0;
      continue;
    }
    aperiodicity0[i] =
        D4CLoveTrainSub(x, fs, x_length, MyMaxDouble(f0[i], kFloorF0LoveTrain),
                        temporal_positions[i], scratch->fft_size, scratch->boundary0,
                        scratch->boundary1, scratch->boundary2, scratch->forward.get(),
                        &scratch->window, scratch->safe_index.data(), random, &scratch->dirty);
  }
}

// Spectral centroid at one position: re1 re2 + im1 im2 of the spectra of the
// unit-energy four-period Blackman segment and of the same segment weighted
// by time (j + 1); added to centroid when `accumulate`, else written.
void GetCentroid(const double *x, int x_length, int fs, double current_f0, int fft_size,
                 double current_position, const ForwardRealFFT *forward, Workspace *workspace,
                 double *centroid, bool accumulate = false) {
  double *waveform = forward->waveform;
  const int length = matlab_round(2.0 * fs / current_f0) * 2 + 1;
  ZeroFrom(waveform, length, &workspace->dirty);
  double power = 0.0;
  const int half_length = GetWindowedWaveform(
      x, x_length, fs, current_f0, current_position, kBlackman, 4.0, &workspace->blackman,
      workspace->safe_index.data(), workspace->random, waveform, &power);
  if (half_length * 2 + 1 != length) {
    // Not reached (both halves round 2 fs / F0); keeps the literal rule.
    if (half_length * 2 + 1 > workspace->dirty) workspace->dirty = half_length * 2 + 1;
    power = 0.0;
    for (int i = 0; i < length; ++i) power += waveform[i] * waveform[i];
  }
  // The unit-energy segment and its time-weighted copy, the latter in a
  // record of its own so that both spectra stay available.
  const double norm = std::sqrt(power);
  const int extent = workspace->dirty;
  double *weighted = workspace->weighted.waveform;
  ZeroFrom(weighted, extent, &workspace->weighted_dirty);
  for (int i = 0; i < length; ++i) {
    waveform[i] /= norm;
    weighted[i] = waveform[i] * (i + 1.0);
  }
  for (int i = length; i < extent; ++i) weighted[i] = waveform[i];

  TransformPrefix(forward, extent);
  TransformPrefix(&workspace->weighted, extent);
  const fft_complex *first = forward->spectrum;
  const fft_complex *spectrum = workspace->weighted.spectrum;
  if (accumulate) {
    for (int i = 0; i <= fft_size / 2; ++i)
      centroid[i] += first[i][0] * spectrum[i][0] + first[i][1] * spectrum[i][1];
  } else {
    for (int i = 0; i <= fft_size / 2; ++i)
      centroid[i] = first[i][0] * spectrum[i][0] + first[i][1] * spectrum[i][1];
  }
}

// Sum of the centroids a quarter period before and after the frame, folded
// below F0.
void GetStaticCentroid(const double *x, int x_length, int fs, double current_f0, int fft_size,
                       double current_position, const ForwardRealFFT *forward, Workspace *workspace,
                       double *static_centroid) {
  GetCentroid(x, x_length, fs, current_f0, fft_size, current_position - 0.25 / current_f0, forward,
              workspace, static_centroid);
  GetCentroid(x, x_length, fs, current_f0, fft_size, current_position + 0.25 / current_f0, forward,
              workspace, static_centroid, true);
  kalvo_internal::DCCorrection(static_centroid, current_f0, fs, fft_size, static_centroid,
                               &workspace->spectral);
}

// Power spectrum of the four-period Hann segment, folded below F0 and
// smoothed over F0.
void GetSmoothedPowerSpectrum(const double *x, int x_length, int fs, double current_f0,
                              int fft_size, double current_position, const ForwardRealFFT *forward,
                              Workspace *workspace, double *smoothed_power_spectrum) {
  double *waveform = forward->waveform;
  const int half_length = matlab_round(fs * 4.0 / current_f0 * 0.5);
  ZeroFrom(waveform, half_length * 2 + 1, &workspace->dirty);
  GetWindowedWaveform(x, x_length, fs, current_f0, current_position, kHanning, 4.0,
                      &workspace->hanning, workspace->safe_index.data(), workspace->random,
                      waveform);
  TransformPrefix(forward, workspace->dirty);
  const fft_complex *spectrum = forward->spectrum;
  for (int i = 0; i <= fft_size / 2; ++i)
    smoothed_power_spectrum[i] = spectrum[i][0] * spectrum[i][0] + spectrum[i][1] * spectrum[i][1];
  kalvo_internal::DCCorrection(smoothed_power_spectrum, current_f0, fs, fft_size,
                               smoothed_power_spectrum, &workspace->spectral);
  kalvo_internal::LinearSmoothing(smoothed_power_spectrum, current_f0, fs, fft_size,
                                  smoothed_power_spectrum, &workspace->spectral);
}

// Fine structure of the group delay: centroid over smoothed power, smoothed
// over F0 / 2, minus its own smoothing over F0. Where the smoothed power is
// exactly zero (its running integral lost powers below its rounding step) the
// group delay cannot be computed: the bin is marked NaN, and the running
// integrals of the smoothing carry the mark to the bins above it.
void GetStaticGroupDelay(const double *static_centroid, const double *smoothed_power_spectrum,
                         int fs, double current_f0, int fft_size, double *static_group_delay,
                         double *smoothed_group_delay, kalvo_internal::SpectralScratch *scratch) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  int i = 0;
#if defined(__SSE2__)
  // Two bins at a time: the quotient of every lane, with a divisor of 1 in
  // the lanes where the power is zero (+0 or -0), which then take the mark.
  // The other lanes hold the same quotient as the scalar division.
  const __m128d zero = _mm_setzero_pd(), one = _mm_set1_pd(1.0), mark = _mm_set1_pd(nan);
  for (; i + 1 <= fft_size / 2; i += 2) {
    const __m128d power = _mm_loadu_pd(smoothed_power_spectrum + i);
    const __m128d is_zero = _mm_cmpeq_pd(power, zero);
    const __m128d divisor = _mm_or_pd(_mm_and_pd(is_zero, one), _mm_andnot_pd(is_zero, power));
    const __m128d quotient = _mm_div_pd(_mm_loadu_pd(static_centroid + i), divisor);
    _mm_storeu_pd(static_group_delay + i,
                  _mm_or_pd(_mm_and_pd(is_zero, mark), _mm_andnot_pd(is_zero, quotient)));
  }
#endif
  for (; i <= fft_size / 2; ++i)
    static_group_delay[i] =
        smoothed_power_spectrum[i] != 0.0 ? static_centroid[i] / smoothed_power_spectrum[i] : nan;
  kalvo_internal::LinearSmoothing(static_group_delay, current_f0 / 2.0, fs, fft_size,
                                  static_group_delay, scratch);
  kalvo_internal::LinearSmoothing(static_group_delay, current_f0, fs, fft_size,
                                  smoothed_group_delay, scratch);
  for (int i = 0; i <= fft_size / 2; ++i) static_group_delay[i] -= smoothed_group_delay[i];
}

// One value in dB per band: the power of the Nuttall-windowed group delay
// slice outside its B + 1 largest bins, as a share of the whole. A band whose
// value cannot be computed (a slice or share that is not finite) is marked
// NaN.
void GetCoarseAperiodicity(const double *static_group_delay, int fs, int fft_size,
                           int number_of_aperiodicities, const double *window, int window_length,
                           const ForwardRealFFT *forward, Workspace *workspace,
                           double *coarse_aperiodicity) {
  double *power = workspace->power.data();
  const int boundary = matlab_round(8.0 * fft_size / window_length);
  const int half_window_length = window_length / 2;
  double *waveform = forward->waveform;
  ZeroFrom(waveform, window_length, &workspace->dirty);

  const fft_complex *spectrum = forward->spectrum;
  for (int i = 0; i < number_of_aperiodicities; ++i) {
    const int center = static_cast<int>(kBandWidth * (i + 1) * fft_size / fs);
    for (int j = 0; j < window_length; ++j)
      waveform[j] = static_group_delay[center - half_window_length + j] * window[j];
    TransformPrefix(forward, workspace->dirty);

    // The powers as bit patterns for the sort, their extremes and whether
    // all are finite, in one pass.
    const int n = fft_size / 2 + 1;
    uint64_t *keys = workspace->sort_keys.data();
    uint64_t lowest = ~static_cast<uint64_t>(0);
    uint64_t highest = 0;
    bool finite = true;
    for (int j = 0; j < n; ++j) {
      const double p = spectrum[j][0] * spectrum[j][0] + spectrum[j][1] * spectrum[j][1];
      finite = finite && std::isfinite(p);
      uint64_t key;
      std::memcpy(&key, &p, sizeof key);
      keys[j] = key;
      if (key != 0 && key < lowest) lowest = key;
      if (key > highest) highest = key;
    }
    if (!finite) {
      coarse_aperiodicity[i] = std::numeric_limits<double>::quiet_NaN();
      continue;
    }
    const uint64_t *sorted = SortPatterns(keys, n, lowest, highest, workspace->sort_scratch.data(),
                                          workspace->sort_counts.data(), power);
    // The running sum of the sorted powers, at the two bins the share needs.
    const int part = fft_size / 2 - boundary - 1;
    double sum, part_sum = 0.0;
    std::memcpy(&sum, &sorted[0], sizeof sum);
    if (part == 0) part_sum = sum;
    for (int j = 1; j < n; ++j) {
      double p;
      std::memcpy(&p, &sorted[j], sizeof p);
      sum = p + sum;
      if (j == part) part_sum = sum;
    }
    const double value = 10.0 * std::log10(part_sum / sum);
    coarse_aperiodicity[i] =
        std::isfinite(value) ? value : std::numeric_limits<double>::quiet_NaN();
  }
}

// The n band values of one frame in dB, raised by 1 dB per 50 Hz of F0 above
// 100 Hz and capped at 0 dB. A band that could not be computed gets 0 dB.
void D4CGeneralBody(const double *x, int x_length, int fs, double current_f0, int fft_size,
                    double current_position, int number_of_aperiodicities, const double *window,
                    int window_length, const ForwardRealFFT *forward, Workspace *workspace,
                    double *coarse_aperiodicity) {
  double *static_centroid = workspace->static_centroid.data();
  double *smoothed_power_spectrum = workspace->smoothed_power_spectrum.data();
  double *static_group_delay = workspace->static_group_delay.data();
  GetStaticCentroid(x, x_length, fs, current_f0, fft_size, current_position, forward, workspace,
                    static_centroid);
  GetSmoothedPowerSpectrum(x, x_length, fs, current_f0, fft_size, current_position, forward,
                           workspace, smoothed_power_spectrum);
  GetStaticGroupDelay(static_centroid, smoothed_power_spectrum, fs, current_f0, fft_size,
                      static_group_delay, workspace->smoothed_group_delay.data(),
                      &workspace->spectral);
  GetCoarseAperiodicity(static_group_delay, fs, fft_size, number_of_aperiodicities, window,
                        window_length, forward, workspace, coarse_aperiodicity);

  for (int i = 0; i < number_of_aperiodicities; ++i) {
    if (std::isnan(coarse_aperiodicity[i]))
      coarse_aperiodicity[i] = 0.0;
    else
      coarse_aperiodicity[i] = MyMinDouble(0.0, coarse_aperiodicity[i] + (current_f0 - 100) / 50.0);
  }
}

// Consumes the random draws of the three segments D4CGeneralBody would cut.
void SkipGeneralBodyDraws(int fs, double current_f0, kalvo_internal::RandnStream *random) {
  const int length = matlab_round(fs * 4.0 / current_f0 * 0.5) * 2 + 1;
  for (int i = 0; i < 3; ++i) random->Take(length);
}

// Linear interpolation from the coarse band axis to the output bins, the
// rule of interp1: for bin i with bracketing knot k = k[i] (histc) and
// fraction s[i] = (f_i - x[k - 1]) / (x[k] - x[k - 1]), the value is
// (y[k] - y[k - 1]) s[i] + y[k - 1]. The brackets and fractions depend on the
// two axes alone, so they are found once per call.
struct BandInterpolation {
  BandInterpolation(const double *coarse_frequency_axis, int coarse_length,
                    const double *frequency_axis, int bins)
      : knot(bins), fraction(bins) {
    std::vector<double> h(coarse_length > 1 ? coarse_length - 1 : 1);
    diff(coarse_frequency_axis, coarse_length, h.data());
    histc(coarse_frequency_axis, coarse_length, frequency_axis, bins, knot.data());
    for (int i = 0; i < bins; ++i)
      fraction[i] = (frequency_axis[i] - coarse_frequency_axis[knot[i] - 1]) / h[knot[i] - 1];
  }
  std::vector<int> knot;
  std::vector<double> fraction;
};

// Interpolates the coarse values (dB) at every output bin, then converts to
// an amplitude ratio.
void GetAperiodicity(const int *knot, const double *fraction, const double *coarse_aperiodicity,
                     int fft_size, double *aperiodicity) {
  const double *y = coarse_aperiodicity;
  for (int i = 0; i <= fft_size / 2; ++i) {
    const int k = knot[i];
    const double value = (y[k] - y[k - 1]) * fraction[i] + y[k - 1];
    aperiodicity[i] = std::pow(10.0, value / 20.0);
  }
}

// The F0 an analysed frame is analysed with: at least 47 Hz and, where
// there are bands, at most the highest F0 the fold-back allows.
double AnalysisF0(double f0, int number_of_aperiodicities, int fs, int fft_size,
                  double highest_f0) {
  double current_f0 = MyMaxDouble(kFloorF0, f0);
  if (number_of_aperiodicities > 0 && IsAboveHighestF0(current_f0, fs, fft_size))
    current_f0 = highest_f0;
  return current_f0;
}

// The draws of an analysed frame: three segments of four periods.
int AnalysisDraws(double current_f0, int fs) {
  return 3 * (matlab_round(fs * 4.0 / current_f0 * 0.5) * 2 + 1);
}

// A thread takes at least this many frames, handed out in runs of at least
// this many (each run starts with a generator jump).
const int kFramesPerThread = 4;
const int kFramesPerRun = 8;

// Runs over the frames first .. first + count - 1 balanced by the frames
// `selected` picks (the ones that cost work): run r starts at the frame of
// selected entry runs.Begin(r), except that run 0 starts at `first`, and
// ends where the next run starts. Calls task(begin, end, slot) for every run
// on the thread pool, after sizing `scratch` to one (empty) entry per slot.
template <typename Scratch, typename Selected, typename Task>
void ForRunsOfSelectedFrames(int first, int count, Selected selected,
                             std::vector<std::unique_ptr<Scratch>> *scratch, const Task &task) {
  std::vector<int> picked;
  for (int i = first; i < first + count; ++i)
    if (selected(i)) picked.push_back(i);
  const int slots =
      kalvo_internal::PlanSlots(static_cast<int64_t>(picked.size()), kFramesPerThread);
  scratch->resize(static_cast<size_t>(slots));
  const kalvo_internal::Runs runs(static_cast<int64_t>(picked.size()), slots, kFramesPerRun);
  if (runs.count() == 0) {
    task(first, first + count, 0);
    return;
  }
  auto start = [&](int64_t run) {
    if (run == 0) return first;
    if (run >= runs.count()) return first + count;
    return picked[static_cast<size_t>(runs.Begin(run))];
  };
  kalvo_internal::ParallelFor(
      runs.count(), slots, [&](int64_t run, int slot) { task(start(run), start(run + 1), slot); });
}

// One thread's transform and scratch for the analysis of frames.
struct FrameScratch {
  FrameScratch(int fft_size, int number_of_aperiodicities)
      : forward(fft_size),
        workspace(fft_size),
        coarse_aperiodicity(static_cast<size_t>(number_of_aperiodicities) + 2) {
    coarse_aperiodicity.front() = kLowestCoarseValue;
    coarse_aperiodicity.back() = kHighestCoarseValue;
  }
  kalvo_internal::ScopedForwardRealFFT forward;
  Workspace workspace;
  std::vector<double> coarse_aperiodicity;
  std::vector<double> previous_coarse;
};

}  // namespace

void InitializeD4COption(D4COption *option) {
  if (option == nullptr) return;
  option->threshold = kDefaultThreshold;
}

void D4C(const double *x, int x_length, int fs, const double *temporal_positions, const double *f0,
         int f0_length, int fft_size, const D4COption *option, double **aperiodicity) {
  randn_reseed();
  D4COption defaults = {kDefaultThreshold};
  if (option == nullptr) option = &defaults;
  const kalvo_internal::D4CFrames frames(x, x_length, fs, temporal_positions, f0, f0_length,
                                         fft_size, option);
  if (!frames.writes_rows()) return;
  frames.Rows(0, f0_length, aperiodicity);
  kalvo_internal::SetRandnState(frames.EndState());
}

namespace kalvo_internal {

// What the analysis of every frame shares, set up once.
struct D4CFrames::Setup {
  Setup(int fs, int fft_size)
      : fft_size_d4c(GetTransformLength(4.0 * fs / kFloorF0)),
        number_of_aperiodicities(GetNumberOfBands(fs)),
        window_length(static_cast<int>(fft_size_d4c * kBandWidth / fs) * 2 + 1),
        window(static_cast<size_t>(window_length)),
        // With at least one band fs >= 12 kHz, so the transform is long
        // enough for the ceiling to exist.
        highest_f0(number_of_aperiodicities > 0 ? GetHighestF0(fs, fft_size_d4c) : 0.0) {
    if (number_of_aperiodicities > 0) NuttallWindow(window_length, window.data());
    std::vector<double> coarse_frequency_axis(static_cast<size_t>(number_of_aperiodicities) + 2);
    for (int i = 0; i <= number_of_aperiodicities; ++i) coarse_frequency_axis[i] = i * kBandWidth;
    coarse_frequency_axis[number_of_aperiodicities + 1] = fs / 2.0;
    std::vector<double> frequency_axis(static_cast<size_t>(fft_size / 2) + 1);
    for (int i = 0; i <= fft_size / 2; ++i)
      frequency_axis[i] = static_cast<double>(i) * fs / fft_size;
    BandInterpolation interpolation(coarse_frequency_axis.data(), number_of_aperiodicities + 2,
                                    frequency_axis.data(), fft_size / 2 + 1);
    knot.swap(interpolation.knot);
    fraction.swap(interpolation.fraction);
  }
  int fft_size_d4c;
  int number_of_aperiodicities;
  int window_length;
  std::vector<double> window;
  double highest_f0;
  // The bracket and fraction of every output bin (see BandInterpolation).
  std::vector<int> knot;
  std::vector<double> fraction;
};

D4CFrames::D4CFrames(const double *x, int x_length, int fs, const double *temporal_positions,
                     const double *f0, int f0_length, int fft_size, const D4COption *option)
    : x_(x),
      x_length_(x_length),
      fs_(fs),
      temporal_positions_(temporal_positions),
      f0_(f0),
      f0_length_(f0_length),
      fft_size_(fft_size),
      threshold_(option->threshold),
      writes_rows_(f0_length >= 1 && fft_size >= 1),
      analyses_(writes_rows_ && x_length >= 1 && fs >= 1) {
  if (!analyses_) return;
  setup_.reset(new Setup(fs, fft_size));

  // The voicing check of every frame, each from its own draw position.
  std::vector<int64_t> voicing_position(static_cast<size_t>(f0_length) + 1, 0);
  for (int i = 0; i < f0_length; ++i)
    voicing_position[i + 1] = voicing_position[i] + VoicingDraws(f0[i], fs);
  voicing_.assign(static_cast<size_t>(f0_length), 0.0);
  std::vector<std::unique_ptr<VoicingScratch>> scratch;
  ForRunsOfSelectedFrames(
      0, f0_length, [&](int i) { return VoicingDraws(f0[i], fs) > 0; }, &scratch,
      [&](int begin, int end, int slot) {
        if (!scratch[slot]) scratch[slot].reset(new VoicingScratch(fs));
        RandnStream random(SkipRandnDraws(RandnSeedState(), voicing_position[begin]));
        D4CLoveTrain(x, fs, x_length, f0 + begin, end - begin, temporal_positions + begin, &random,
                     voicing_.data() + begin, scratch[slot].get());
      });

  // The analyses draw after the whole voicing check, in frame order.
  analysis_position_.resize(static_cast<size_t>(f0_length) + 1);
  analysis_position_[0] = voicing_position[f0_length];
  for (int i = 0; i < f0_length; ++i) {
    int draws = 0;
    if (Analysed(i))
      draws = AnalysisDraws(AnalysisF0(f0[i], setup_->number_of_aperiodicities, fs,
                                       setup_->fft_size_d4c, setup_->highest_f0),
                            fs);
    analysis_position_[i + 1] = analysis_position_[i] + draws;
  }
}

D4CFrames::~D4CFrames() = default;

bool D4CFrames::Analysed(int frame) const {
  const double f0 = f0_[frame];
  return !(f0 == 0.0 || std::isnan(f0) || threshold_ >= voicing_[frame]);
}

void D4CFrames::Rows(int first, int count, double *const *rows) const {
  if (!writes_rows_ || first < 0 || count <= 0 || first > f0_length_ - count) return;
  const int bins = fft_size_ / 2 + 1;
  if (!analyses_) {
    InitializeAperiodicity(count, fft_size_, rows);
    return;
  }
  const Setup &setup = *setup_;
  const int bands = setup.number_of_aperiodicities;
  std::vector<std::unique_ptr<FrameScratch>> scratch;
  ForRunsOfSelectedFrames(
      first, count, [this](int i) { return Analysed(i); }, &scratch,
      [&](int begin, int end, int slot) {
        RandnStream random(SkipRandnDraws(RandnSeedState(), analysis_position_[begin]));
        FrameScratch *s = nullptr;
        const double *previous_row = nullptr;
        for (int i = begin; i < end; ++i) {
          double *row = rows[i - first];
          if (!Analysed(i)) {
            for (int k = 0; k < bins; ++k) row[k] = kNotAnalysed;
            continue;
          }
          if (s == nullptr) {
            if (!scratch[slot]) scratch[slot].reset(new FrameScratch(setup.fft_size_d4c, bands));
            s = scratch[slot].get();
            s->workspace.random = &random;
          }
          const double current_f0 =
              AnalysisF0(f0_[i], bands, fs_, setup.fft_size_d4c, setup.highest_f0);
          // Without bands the row does not depend on the signal; the
          // analysis is skipped, its random draws are not.
          if (bands > 0) {
            D4CGeneralBody(x_, x_length_, fs_, current_f0, setup.fft_size_d4c,
                           temporal_positions_[i], bands, setup.window.data(), setup.window_length,
                           s->forward.get(), &s->workspace, &s->coarse_aperiodicity[1]);
          } else {
            SkipGeneralBodyDraws(fs_, current_f0, &random);
          }
          // A row depends on the coarse values alone: when they repeat those
          // of the last analysed frame bit for bit (always without bands),
          // so does the row.
          if (previous_row != nullptr &&
              std::memcmp(s->previous_coarse.data(), s->coarse_aperiodicity.data(),
                          sizeof(double) * s->coarse_aperiodicity.size()) == 0) {
            std::memmove(row, previous_row, sizeof(double) * bins);
          } else {
            GetAperiodicity(setup.knot.data(), setup.fraction.data(), s->coarse_aperiodicity.data(),
                            fft_size_, row);
            s->previous_coarse = s->coarse_aperiodicity;
          }
          previous_row = row;
        }
        if (s != nullptr) s->workspace.random = nullptr;
      });
}

RandnState D4CFrames::EndState() const {
  if (!analyses_) return RandnSeedState();
  return SkipRandnDraws(RandnSeedState(), analysis_position_[f0_length_]);
}

}  // namespace kalvo_internal
