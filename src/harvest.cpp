// Harvest F0 estimator.
//
// Candidate generation: the decimated waveform is band-pass filtered around
// 40 centre frequencies per octave; the event rates of each channel give one
// raw candidate per channel and 1 ms frame. Runs of at least 10 neighbouring
// channels that all have a raw candidate are averaged into one candidate of
// the frame; each frame also takes the candidates of the three frames on
// either side, and every candidate is refined by instantaneous frequency and
// scored.
//
// Contour fixing: candidates without a close counterpart on a neighbouring
// frame are removed; the best-scoring candidate of each frame forms a base
// contour, which loses its abrupt jumps and short sections, has its sections
// extended by tracking, selected by length and merged by score, and has its
// short gaps bridged. Each voiced section is finally smoothed by a zero-phase
// low-pass filter.
#include "harvest.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "common.h"
#include "fft.h"
#include "internal/fft_bins.h"
#include "internal/fft_plans.h"
#include "internal/refinement_kernels.h"
#include "internal/zerocrossings.h"
#include "matlabfunctions.h"

namespace {

using kalvo_internal::AllocateZeroCrossings;
using kalvo_internal::CheckEvent;
using kalvo_internal::DestroyZeroCrossings;
using kalvo_internal::GetFourZeroCrossingIntervalsInto;
using kalvo_internal::ZeroCrossings;

const double kPi = 3.141592653589793;
const double kLog2 = 0.6931471805599453;
const double kSafeGuardMinimum = 1e-12;

// Fixed settings of the analysis.
const double kInternalFramePeriod = 1.0;  // ms
const double kChannelsInOctave = 40.0;
const double kTargetFs = 8000.0;
const int kMaximumDecimationRatio = 12;
const int kOverlapFrames = 3;                       // neighbours on either side
const int kOverlapFactor = 2 * kOverlapFrames + 1;  // own frame plus neighbours
const int kMinimumRun = 10;                         // channels per candidate
const double kMinimumScore = 2.5;

// Contour fixing constants.
const double kNeighbourAgreement = 0.05;
const double kJumpTolerance = 0.008;
const int kShortestSection = 6;  // end - start of a kept section
const double kTrackingTolerance = 0.18;
const int kExtensionReach = 100;
const int kMissesBeforeStopping = 4;
const double kLengthRuleConstant = 2200.0;
const int kGapLimit = 9;
const int kSmoothingLag = 300;

// Second-order Butterworth low-pass, cut-off 30 Hz at the 1 kHz frame rate.
const double kSmoothingB0 = 0.007820208033497172;
const double kSmoothingB1 = 0.015640416066994345;
const double kSmoothingA1 = 1.7347257688092754;
const double kSmoothingA2 = -0.7660066009432641;

// Limits that keep every size derived from the arguments inside an int.
const double kMaximumFsOverFloor = 16777216.0;
const double kMaximumFFTRequest = 1073741823.0;  // GetSuitableFFTSize <= 2^30

// A matrix as an array of row pointers over one contiguous block, every
// entry 0.0 unless `cleared` is false (for a matrix whose every entry is
// written before it is read, which saves clearing megabytes).
class Matrix {
 public:
  Matrix(int rows, int columns, bool cleared = true)
      : data_(new double[static_cast<size_t>(rows) * static_cast<size_t>(columns)]), rows_(rows) {
    const size_t size = static_cast<size_t>(rows) * static_cast<size_t>(columns);
    if (cleared) std::fill(data_.get(), data_.get() + size, 0.0);
    for (int i = 0; i < rows; ++i) rows_[i] = data_.get() + static_cast<size_t>(i) * columns;
  }
  double **rows() { return rows_.data(); }

 private:
  std::unique_ptr<double[]> data_;
  std::vector<double *> rows_;
};

// =========================================================================
// Candidate generation
// =========================================================================

// Number of channels covering 0.9 * f0_floor .. 1.1 * f0_ceil at 40 per
// octave.
int GetNumberOfChannels(double f0_floor, double f0_ceil) {
  const double adjusted_f0_floor = f0_floor * 0.9;
  const double adjusted_f0_ceil = f0_ceil * 1.1;
  return 1 + static_cast<int>(std::log(adjusted_f0_ceil / adjusted_f0_floor) / kLog2 *
                              kChannelsInOctave);
}

// Centre frequency of every channel, the first one step above 0.9 * f0_floor.
void GetChannelList(double f0_floor, int number_of_channels, double *boundary_f0_list) {
  const double adjusted_f0_floor = f0_floor * 0.9;
  for (int i = 0; i < number_of_channels; ++i)
    boundary_f0_list[i] = std::exp2((i + 1.0) / kChannelsInOctave) * adjusted_f0_floor;
}

// Columns of the candidate matrix: room for one official candidate per 10
// channels on the frame and on its six neighbours.
int GetMaxCandidates(int number_of_channels) {
  return matlab_round(number_of_channels / 10.0) * kOverlapFactor;
}

// The decimation ratio used for a request (fs / 8000, rounded).
int GetDecimationRatio(int decimation_request) {
  return MyMaxInt(MyMinInt(decimation_request, kMaximumDecimationRatio), 1);
}

// Edge padding before decimation: at least 140 samples and a whole number of
// decimated samples.
int GetDecimationLag(int decimation_ratio) {
  return static_cast<int>(std::ceil(140.0 / decimation_ratio) * decimation_ratio);
}

// Decimated copy of the waveform. For a ratio above 1 the waveform is padded
// with `lag` copies of its first and last samples before decimation, so that
// the start-up transients of the decimation filter fall outside the signal.
void GetWaveformAndSpectrumSub(const double *x, int x_length, int y_length, int decimation_ratio,
                               double *y) {
  if (decimation_ratio == 1) {
    for (int i = 0; i < x_length; ++i) y[i] = x[i];
    return;
  }

  const int lag = GetDecimationLag(decimation_ratio);
  const int new_x_length = x_length + lag * 2;
  std::vector<double> new_y(new_x_length, 0.0);
  std::vector<double> new_x(new_x_length);
  double *padded = new_x.data();
  for (int i = 0; i < lag; ++i) padded[i] = x[0];
  for (int i = 0; i < x_length; ++i) padded[lag + i] = x[i];
  for (int i = lag + x_length; i < new_x_length; ++i) padded[i] = x[x_length - 1];

  decimate(new_x.data(), new_x_length, decimation_ratio, new_y.data());
  for (int i = 0; i < y_length; ++i) y[i] = new_y[lag / decimation_ratio + i];
}

// Decimated signal without its mean (y, y_length + 1 doubles, the last one
// 0.0) and the bins 0 .. fft_size / 2 of the spectrum of y padded with zeros
// to the FFT size, through the real-to-complex plan `forward` of that size
// (used on y and y_spectrum instead of its own arrays), which leaves out the
// butterflies of the padding.
void GetWaveformAndSpectrum(const double *x, int x_length, int y_length, int decimation_ratio,
                            const fft_plan &forward, double *y, fft_complex *y_spectrum) {
  GetWaveformAndSpectrumSub(x, x_length, y_length, decimation_ratio, y);

  double mean_y = 0.0;
  for (int i = 0; i < y_length; ++i) mean_y += y[i];
  mean_y /= y_length;
  for (int i = 0; i < y_length; ++i) y[i] -= mean_y;
  y[y_length] = 0.0;  // read by the transform of an odd length

  fft_plan plan = forward;
  plan.real_in = y;
  plan.complex_out = y_spectrum;
  kalvo_internal::ExecuteRealForwardOfPrefix(plan, y_length);
}

// Transforms shared by all channels: every channel uses the same FFT size,
// so one buffer and the two plans between it and `spectrum` serve them all
// (the inverse plan borrows the forward plan's tables and scratch).
// `spectrum` holds the spectrum of the decimated signal, which the filtering
// reads without writing the plans' complex arrays. The buffer holds a
// channel's window and then its filtered signal; the window is transformed
// as a prefix followed by zeros, which never reads the rest of the buffer,
// so nothing needs clearing between the channels.
struct ChannelWork {
  // Left uninitialised: every user writes what it reads. The forward
  // transform writes bins 0 .. fft_size / 2 only.
  ChannelWork(int fft_size, int y_length, int f0_length)
      : buffer(new double[fft_size]),
        spectrum(new fft_complex[fft_size / 2 + 1]),
        interpolated(4 * f0_length) {
    forward = fft_plan_dft_r2c_1d(fft_size, buffer.get(), spectrum.get(), FFT_ESTIMATE);
    inverse = kalvo_internal::CompanionInversePlan(forward, spectrum.get(), buffer.get());
    AllocateZeroCrossings(y_length, &events);
  }
  ~ChannelWork() {
    DestroyZeroCrossings(&events);
    kalvo_internal::ReleaseCompanionPlan(inverse);
    fft_destroy_plan(forward);
  }
  ChannelWork(const ChannelWork &) = delete;
  ChannelWork &operator=(const ChannelWork &) = delete;

  std::unique_ptr<double[]> buffer;
  std::unique_ptr<fft_complex[]> spectrum;
  fft_plan forward;
  fft_plan inverse;
  std::vector<double> interpolated;
  // The event series of the current channel, in arrays kept for all
  // channels (y_length entries each).
  ZeroCrossings events = {};
};

// Impulse response of a channel's band-pass filter, 2 * half_length + 1
// taps: the Nuttall window modulated by cos(i * (2 pi f) / fs) for
// i = -half_length .. half_length. The phase of -i is the exact negation of
// that of i (a negated factor or dividend negates a correctly rounded
// product or quotient) and the cosine is even, so one cosine serves both
// taps.
void GetBandPassFilter(double boundary_f0, double fs, int half_length, double *filter) {
  NuttallWindow(half_length * 2 + 1, filter);
  const double angular_frequency = 2.0 * kPi * boundary_f0;
  filter[half_length] *= std::cos(0 * angular_frequency / fs);
  for (int i = 1; i <= half_length; ++i) {
    const double modulation = std::cos(i * angular_frequency / fs);
    filter[half_length + i] *= modulation;
    filter[half_length - i] *= modulation;
  }
}

// Band-pass filtered signal of one channel: a Nuttall window of about two
// channel periods, modulated to the centre frequency, applied through the
// spectrum. Returns the delay-compensated result inside work->buffer (valid
// for the decimated length; the caller may modify it).
double *GetFilteredSignal(double boundary_f0, int fft_size, double fs,
                          const fft_complex *y_spectrum, ChannelWork *work) {
  const int filter_length_half = matlab_round(fs / boundary_f0 * 2.0);
  const int filter_length = filter_length_half * 2 + 1;
  double *band_pass_filter = work->buffer.get();
  GetBandPassFilter(boundary_f0, fs, filter_length_half, band_pass_filter);
  // The prefix transform reads an odd length rounded up to even; that
  // sample is a zero of the padding.
  if (filter_length < fft_size) band_pass_filter[filter_length] = 0.0;

  // Transform of the window, product with the signal spectrum and inverse
  // transform, the product formed inside the transforms' split steps; the
  // filtered signal replaces the window.
  kalvo_internal::ExecuteFilter(work->forward, work->inverse, filter_length, y_spectrum);

  // Compensation of the filter delay (one sample more than the window centre).
  return work->buffer.get() + filter_length_half + 1;
}

// Per-frame mean of the four event rates, kept when it lies within 10 % of
// the centre frequency and inside the search range.
void GetF0CandidateContourSub(const double *const *interpolated_f0_set, int f0_length,
                              double f0_floor, double f0_ceil, double boundary_f0,
                              double *f0_candidate) {
  const double upper = boundary_f0 * 1.1;
  const double lower = boundary_f0 * 0.9;
  // Without branches, so that the loop runs on vectors (a NaN mean fails
  // every comparison and is kept).
  for (int i = 0; i < f0_length; ++i) {
    const double mean = (interpolated_f0_set[0][i] + interpolated_f0_set[1][i] +
                         interpolated_f0_set[2][i] + interpolated_f0_set[3][i]) *
                        0.25;
    const bool rejected = (mean > upper) | (mean < lower) | (mean > f0_ceil) | (mean < f0_floor);
    f0_candidate[i] = rejected ? 0.0 : mean;
  }
}

// interp1 of (x, y), x_length >= 2 points, at the ascending queries xi,
// without its scratch arrays: the same bracketing (the merged scan of histc,
// which holds the first segment below x[0] and the last from x[x_length - 1]
// on) and the same arithmetic, so the same bits. The queries of one segment
// form a run, interpolated with the segment's end points and differences
// held in registers.
void InterpolateRates(const double *x, const double *y, int x_length, const double *xi,
                      int xi_length, double *yi) {
  struct Segment {
    double x0, dx, y0, dy;
    double At(double q) const { return dy * ((q - x0) / dx) + y0; }
  };
  const auto segment = [&](int k) {
    return Segment{x[k - 1], x[k] - x[k - 1], y[k - 1], y[k] - y[k - 1]};
  };
  // The first segment takes every query before the first one at or above
  // x[0] (a NaN query included), and then those below x[1].
  int i = 0;
  const Segment first = segment(1);
  for (; i < xi_length && !(xi[i] >= x[0]); ++i) yi[i] = first.At(xi[i]);
  for (int k = 1; k < x_length - 1 && i < xi_length; ++k) {
    const Segment s = segment(k);
    const double limit = x[k];
    if (!(xi[xi_length - 1] < limit)) {
      // The last query ends the run at the latest: no bound check needed.
      for (; xi[i] < limit; ++i) yi[i] = s.At(xi[i]);
    } else {
      for (; i < xi_length && xi[i] < limit; ++i) yi[i] = s.At(xi[i]);
    }
  }
  // The last segment holds everything left.
  const Segment last = segment(x_length - 1);
  for (; i < xi_length; ++i) yi[i] = last.At(xi[i]);
}

// Candidate contour of one channel; 0.0 on every frame when any event series
// has 2 rates or fewer. `scratch` holds 4 * f0_length doubles.
void GetF0CandidateContour(const ZeroCrossings *zero_crossings, double boundary_f0, double f0_floor,
                           double f0_ceil, const double *temporal_positions, int f0_length,
                           double *f0_candidate, double *scratch) {
  if (!(CheckEvent(zero_crossings->number_of_negatives - 2) &&
        CheckEvent(zero_crossings->number_of_positives - 2) &&
        CheckEvent(zero_crossings->number_of_peaks - 2) &&
        CheckEvent(zero_crossings->number_of_dips - 2))) {
    for (int i = 0; i < f0_length; ++i) f0_candidate[i] = 0.0;
    return;
  }

  double *interpolated_f0_set[4] = {scratch, scratch + f0_length, scratch + 2 * f0_length,
                                    scratch + 3 * f0_length};
  InterpolateRates(zero_crossings->negative_locations, zero_crossings->negative_rates,
                   zero_crossings->number_of_negatives, temporal_positions, f0_length,
                   interpolated_f0_set[0]);
  InterpolateRates(zero_crossings->positive_locations, zero_crossings->positive_rates,
                   zero_crossings->number_of_positives, temporal_positions, f0_length,
                   interpolated_f0_set[1]);
  InterpolateRates(zero_crossings->peak_locations, zero_crossings->peak_rates,
                   zero_crossings->number_of_peaks, temporal_positions, f0_length,
                   interpolated_f0_set[2]);
  InterpolateRates(zero_crossings->dip_locations, zero_crossings->dip_rates,
                   zero_crossings->number_of_dips, temporal_positions, f0_length,
                   interpolated_f0_set[3]);

  GetF0CandidateContourSub(interpolated_f0_set, f0_length, f0_floor, f0_ceil, boundary_f0,
                           f0_candidate);
}

// Raw candidates of the channel centred on boundary_f0.
void GetF0CandidateFromRawEvent(double boundary_f0, double fs, const fft_complex *y_spectrum,
                                int y_length, int fft_size, double f0_floor, double f0_ceil,
                                const double *temporal_positions, int f0_length,
                                double *f0_candidate, ChannelWork *work) {
  const double *filtered_signal = GetFilteredSignal(boundary_f0, fft_size, fs, y_spectrum, work);
  GetFourZeroCrossingIntervalsInto(filtered_signal, y_length, fs, &work->events);
  GetF0CandidateContour(&work->events, boundary_f0, f0_floor, f0_ceil, temporal_positions,
                        f0_length, f0_candidate, work->interpolated.data());
}

// Raw candidate matrix: one row per channel, one column per frame. The
// spectrum of the decimated signal is in work->spectrum.
void GetRawF0Candidates(const double *boundary_f0_list, int number_of_bands, double actual_fs,
                        int y_length, const double *temporal_positions, int f0_length, int fft_size,
                        double f0_floor, double f0_ceil, double **raw_f0_candidates,
                        ChannelWork *work) {
  for (int i = 0; i < number_of_bands; ++i)
    GetF0CandidateFromRawEvent(boundary_f0_list[i], actual_fs, work->spectrum.get(), y_length,
                               fft_size, f0_floor, f0_ceil, temporal_positions, f0_length,
                               raw_f0_candidates[i], work);
}

// Runs of channels with a raw candidate on the frame (frame_raw[j] > 0.0),
// the first and last channel never counted: run k covers channels
// st[k] .. ed[k] - 1.
int DetectOfficialF0CandidatesSub1(const double *frame_raw, int number_of_channels, int *st,
                                   int *ed) {
  int number_of_voiced_sections = 0;
  int previous = 0;  // flag of channel i - 1
  for (int i = 1; i < number_of_channels; ++i) {
    const int flag = i < number_of_channels - 1 && frame_raw[i] > 0.0 ? 1 : 0;
    const int tmp = flag - previous;
    if (tmp == 1) st[number_of_voiced_sections] = i;
    if (tmp == -1) ed[number_of_voiced_sections++] = i;
    previous = flag;
  }
  return number_of_voiced_sections;
}

// Official candidates of one frame: the mean raw candidate of every run of at
// least 10 channels, in channel order; the other columns are cleared.
// frame_raw[j] is the raw candidate of channel j on the frame.
int DetectOfficialF0CandidatesSub2(const double *frame_raw, int number_of_voiced_sections,
                                   const int *st, const int *ed, int max_candidates,
                                   double *f0_list) {
  int number_of_candidates = 0;
  for (int i = 0; i < number_of_voiced_sections && number_of_candidates < max_candidates; ++i) {
    if (ed[i] - st[i] < kMinimumRun) continue;
    double tmp_f0 = 0.0;
    for (int j = st[i]; j < ed[i]; ++j) tmp_f0 += frame_raw[j];
    tmp_f0 /= (ed[i] - st[i]);
    f0_list[number_of_candidates++] = tmp_f0;
  }
  for (int i = number_of_candidates; i < max_candidates; ++i) f0_list[i] = 0.0;
  return number_of_candidates;
}

// Fills f0_candidates (f0_length rows of max_candidates) with the official
// candidates of every frame; returns the largest count on any frame. The raw
// matrix has a row per channel; blocks of frames are first copied frame by
// frame into a small tile, so that each frame reads its channels in a row.
int DetectOfficialF0Candidates(const double *const *raw_f0_candidates, int number_of_channels,
                               int f0_length, int max_candidates, double **f0_candidates) {
  const int kBlock = 16;
  int number_of_candidates = 0;
  std::vector<double> tile(static_cast<size_t>(kBlock) * number_of_channels);
  std::vector<int> st(number_of_channels);
  std::vector<int> ed(number_of_channels);
  for (int first = 0; first < f0_length; first += kBlock) {
    const int block = MyMinInt(kBlock, f0_length - first);
    for (int j = 0; j < number_of_channels; ++j)
      for (int b = 0; b < block; ++b)
        tile[static_cast<size_t>(b) * number_of_channels + j] = raw_f0_candidates[j][first + b];
    for (int b = 0; b < block; ++b) {
      const double *frame_raw = tile.data() + static_cast<size_t>(b) * number_of_channels;
      const int number_of_voiced_sections =
          DetectOfficialF0CandidatesSub1(frame_raw, number_of_channels, st.data(), ed.data());
      number_of_candidates = MyMaxInt(
          number_of_candidates,
          DetectOfficialF0CandidatesSub2(frame_raw, number_of_voiced_sections, st.data(), ed.data(),
                                         max_candidates, f0_candidates[first + b]));
    }
  }
  return number_of_candidates;
}

// Columns n .. 4n - 1 take the official candidates of 1, 2 and 3 frames
// earlier, columns 4n .. 7n - 1 those of 1, 2 and 3 frames later.
void OverlapF0Candidates(int f0_length, int number_of_candidates, double **f0_candidates) {
  const int n = number_of_candidates;
  for (int i = 1; i <= kOverlapFrames; ++i) {
    for (int k = 0; k < n; ++k) {
      for (int j = i; j < f0_length; ++j) f0_candidates[j][k + n * i] = f0_candidates[j - i][k];
      for (int j = 0; j < f0_length - i; ++j)
        f0_candidates[j][k + n * (i + kOverlapFrames)] = f0_candidates[j + i][k];
    }
  }
}

// Official candidates of every frame into official_f0_candidates (f0_length
// rows of max_official columns, the rest of each row cleared); returns the
// largest number on any frame.
int HarvestGeneralBodySub(const double *boundary_f0_list, int number_of_channels, int f0_length,
                          double actual_fs, int y_length, const double *temporal_positions,
                          int fft_size, double f0_floor, double f0_ceil, int max_official,
                          double **official_f0_candidates, ChannelWork *work) {
  // Every row is written whole by its channel.
  Matrix raw_f0_candidates(number_of_channels, f0_length, false);
  GetRawF0Candidates(boundary_f0_list, number_of_channels, actual_fs, y_length, temporal_positions,
                     f0_length, fft_size, f0_floor, f0_ceil, raw_f0_candidates.rows(), work);
  return DetectOfficialF0Candidates(raw_f0_candidates.rows(), number_of_channels, f0_length,
                                    max_official, official_f0_candidates);
}

// -------------------------------------------------------------------------
// Refinement by instantaneous frequency
// -------------------------------------------------------------------------

// The Blackman window of length L (seconds) at relative time tau.
inline double BlackmanWindowValue(double tau, double window_length_in_time) {
  return 0.42 + 0.5 * std::cos(2.0 * kPi * tau / window_length_in_time) +
         0.08 * std::cos(4.0 * kPi * tau / window_length_in_time);
}

// The last window values computed at each position of a window of one
// length. The relative time of position i on a frame at t is
// fl(n / fs) - fl(t) for the sample n = first + i; while n / fs and t stay
// within one binade, that difference takes one of two neighbouring values
// for a given i, whatever the frame. Two entries per position, each keyed by
// its relative time, therefore answer almost every lookup with a comparison;
// a miss evaluates the formula and replaces the older entry. An entry is
// used only when its time equals the one asked for, so the values are those
// of the formula bit for bit (equal times of opposite zero sign have the
// same cosines).
class WindowCache {
 public:
  // Forgets every entry; positions 0 .. window_length - 1 of the window of
  // length window_length_in_time (seconds) will be asked for.
  void Use(int window_length, double window_length_in_time) {
    window_length_in_time_ = window_length_in_time;
    if (static_cast<int>(times_[0].size()) < window_length) {
      for (int way = 0; way < 2; ++way) {
        times_[way] = std::vector<double>(window_length);
        values_[way] = std::vector<double>(window_length);
      }
      next_ = std::vector<unsigned char>(window_length);
      misses_ = std::vector<int>(window_length);
    }
    const double never = std::numeric_limits<double>::quiet_NaN();  // equal to nothing
    for (int way = 0; way < 2; ++way)
      for (int i = 0; i < window_length; ++i) times_[way][i] = never;
    for (int i = 0; i < window_length; ++i) next_[i] = 0;
  }

  // main_window[i] = the window value at sample_times[i] - current_position.
  void Fill(const double *sample_times, double current_position, int window_length,
            double *main_window) {
    // A pass over the entries, then the formula at the positions missed.
    const int number_of_misses = kernels_->cached_window_values(
        sample_times, current_position, window_length, times_[0].data(), times_[1].data(),
        values_[0].data(), values_[1].data(), main_window, misses_.data());
    // Each position is listed once, and no entry changed since the pass.
    for (int k = 0; k < number_of_misses; ++k) {
      const int i = misses_[k];
      main_window[i] = Replace(i, sample_times[i] - current_position);
    }
  }

 private:
  // The value at position i and relative time tau, which neither entry
  // holds: evaluated, and replacing the older entry.
  double Replace(int i, double tau) {
    const double value = BlackmanWindowValue(tau, window_length_in_time_);
    const int way = next_[i];
    times_[way][i] = tau;
    values_[way][i] = value;
    next_[i] = static_cast<unsigned char>(1 - way);
    return value;
  }

  std::vector<double> times_[2];
  std::vector<double> values_[2];
  std::vector<unsigned char> next_;  // the way a miss replaces
  std::vector<int> misses_;
  double window_length_in_time_ = 0.0;
  const kalvo_internal::RefinementKernels *kernels_ = &kalvo_internal::SelectedRefinementKernels();
};

// Scratch shared by every candidate of one call: per FFT length one record
// for the main window and one for the derivative window, window arrays that
// grow to the longest window, the sample times of the signal, the window
// values and the list of bins.
//
// The two spectra of a frame depend on the frame time and the half window
// length only, not on the candidate, and a candidate reads them at its
// harmonic bins only. RefineF0Candidates takes the candidates in order of
// half length and frame, forms the spectra of each (half length, frame) once
// at the bins its candidates need, and looks up the window values of one
// length in a row.
class RefinementWork {
 public:
  RefinementWork(int x_length, double fs) : fs_(fs) {
    // Times (n / fs) of the samples n = -kTimeMargin .. x_length + kTimeMargin.
    sample_times_ = std::vector<double>(x_length + 2 * kTimeMargin + 1);
    for (int i = 0; i < static_cast<int>(sample_times_.size()); ++i)
      sample_times_[i] = static_cast<double>(i - kTimeMargin) / fs;
    for (int i = 0; i < kMaximumExponent; ++i) {
      ready_[i] = false;
      extent_[i] = 0;
    }
  }
  ~RefinementWork() {
    for (int i = 0; i < kMaximumExponent; ++i) {
      if (!ready_[i]) continue;
      DestroyForwardRealFFT(&main_records_[i]);
      DestroyForwardRealFFT(&diff_records_[i]);
    }
  }
  RefinementWork(const RefinementWork &) = delete;
  RefinementWork &operator=(const RefinementWork &) = delete;

  // Sets up the quantities of half window length hw (unless it is the
  // current one): the window length in samples and in time, the first
  // relative time and the FFT size.
  void UseHalfWindowLength(int half_window_length) {
    if (half_window_length == half_window_length_) return;
    half_window_length_ = half_window_length;
    window_length_in_time_ = (2.0 * half_window_length + 1.0) / fs_;
    base_time_length_ = half_window_length * 2 + 1;
    first_base_time_ = -half_window_length / fs_;
    fft_size_ = static_cast<int>(
        std::pow(2.0, 2.0 + static_cast<int>(std::log(half_window_length * 2.0 + 1.0) / kLog2)));
    exponent_ = 0;
    while ((1 << exponent_) < fft_size_) ++exponent_;
    Reserve(base_time_length_);
    window_cache.Use(base_time_length_, window_length_in_time_);
  }

  int fft_size() const { return fft_size_; }
  int base_time_length() const { return base_time_length_; }
  double window_length_in_time() const { return window_length_in_time_; }
  double first_base_time() const { return first_base_time_; }

  // The records of the current FFT size, their waveforms zero from
  // `window_length` on.
  void Records(int window_length, ForwardRealFFT **main, ForwardRealFFT **diff) {
    const int exponent = exponent_;
    if (!ready_[exponent]) {
      InitializeForwardRealFFT(fft_size_, &main_records_[exponent]);
      InitializeForwardRealFFT(fft_size_, &diff_records_[exponent]);
      for (int i = 0; i < fft_size_; ++i) {
        main_records_[exponent].waveform[i] = 0.0;
        diff_records_[exponent].waveform[i] = 0.0;
      }
      ready_[exponent] = true;
    }
    *main = &main_records_[exponent];
    *diff = &diff_records_[exponent];
    for (int i = window_length; i < extent_[exponent]; ++i) {
      (*main)->waveform[i] = 0.0;
      (*diff)->waveform[i] = 0.0;
    }
    extent_[exponent] = window_length;
  }

  // Times n / fs of the samples first .. first + count - 1 (count entries of
  // `times` or of the precomputed table).
  const double *SampleTimes(int first, int count) {
    const int offset = first + kTimeMargin;
    if (offset >= 0 && offset + count <= static_cast<int>(sample_times_.size()))
      return sample_times_.data() + offset;
    for (int i = 0; i < count; ++i) times[i] = static_cast<double>(first + i) / fs_;
    return times.data();
  }

  std::vector<double> main_window;
  std::vector<double> segment;
  std::vector<double> times;
  std::vector<int> bins;           // bins of the spectra in use, grown as needed
  std::vector<int> harmonic_bins;  // the harmonics' bins of each candidate of a frame
  WindowCache window_cache;

  // The bins of a frame's list are marked with the list's number, so that
  // a bin shared by several candidates is found listed in one lookup.
  void StartBinList() {
    if (++list_number_ == 0) {  // wrapped: forget every mark
      for (unsigned &mark : bin_marks_) mark = 0;
      list_number_ = 1;
    }
  }
  // Marks bin (non-negative) as listed; true when it was not yet.
  bool ListBin(int bin) {
    if (bin >= static_cast<int>(bin_marks_.size())) {
      std::vector<unsigned> grown(2 * static_cast<size_t>(bin) + 2, 0);
      std::copy(bin_marks_.begin(), bin_marks_.end(), grown.begin());
      bin_marks_ = std::move(grown);
    }
    if (bin_marks_[bin] == list_number_) return false;
    bin_marks_[bin] = list_number_;
    return true;
  }

 private:
  // Window scratch of at least window_length entries. Grown by replacement
  // rather than resize(), whose out-of-line helpers would otherwise be
  // exported from the shared library.
  void Reserve(int window_length) {
    if (static_cast<int>(main_window.size()) < window_length) {
      main_window = std::vector<double>(window_length);
      segment = std::vector<double>(window_length);
      times = std::vector<double>(window_length);
    }
  }

  static const int kMaximumExponent = 31;
  static const int kTimeMargin = 1024;
  double fs_;
  std::vector<double> sample_times_;
  std::vector<unsigned> bin_marks_;
  unsigned list_number_ = 0;
  ForwardRealFFT main_records_[kMaximumExponent] = {};
  ForwardRealFFT diff_records_[kMaximumExponent] = {};
  bool ready_[kMaximumExponent];
  int extent_[kMaximumExponent];
  int half_window_length_ = -1;
  double window_length_in_time_ = 0.0;
  int base_time_length_ = 0;
  double first_base_time_ = 0.0;
  int fft_size_ = 0;
  int exponent_ = 0;  // fft_size_ = 2^exponent_
};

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
  work->window_cache.Fill(sample_times, current_position, base_time_length, main_window);
}

inline int ClampIndex(int index, int x_length) {
  // MyMaxInt(0, MyMinInt(x_length - 1, index)), without the calls.
  const int upper = index <= x_length - 1 ? index : x_length - 1;
  return 0 >= upper ? 0 : upper;
}

// Spectra of the signal under the main window and under the derivative
// window (the negated central difference of the main window, zeros assumed
// outside it) at bins[0 .. count - 1], each left in its record; samples
// outside the signal repeat its first or last sample (gathered into
// `segment`, base_time_length doubles). base_index - 1 is the first sample.
// The bins equal those of the whole transform bit for bit.
void GetSpectra(const double *x, int x_length, int base_index, const double *main_window,
                int base_time_length, const int *bins, int count, double *segment,
                ForwardRealFFT *main_record, ForwardRealFFT *diff_record) {
  const int first = base_index - 1;
  const double *samples = x + first;
  if (!(first >= 0 && first + base_time_length <= x_length)) {
    for (int i = 0; i < base_time_length; ++i) segment[i] = x[ClampIndex(first + i, x_length)];
    samples = segment;
  }
  kalvo_internal::SelectedRefinementKernels().windowed_products(
      samples, main_window, base_time_length, main_record->waveform, diff_record->waveform);
  kalvo_internal::ExecuteRealForwardBins(main_record->plan, bins, count);
  kalvo_internal::ExecuteRealForwardBins(diff_record->plan, bins, count);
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
  kalvo_internal::SelectedRefinementKernels().harmonic_terms(
      &main_spectrum[0][0], &diff_spectrum[0][0], bins, number_of_harmonics, fs, fft_size,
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
void GetFrameSpectra(const double *x, int x_length, double fs, double current_position,
                     const int *bins, int number_of_bins, RefinementWork *work,
                     ForwardRealFFT **main_record, ForwardRealFFT **diff_record) {
  const int base_time_length = work->base_time_length();
  work->Records(base_time_length, main_record, diff_record);
  const int base_index = GetBaseIndex(current_position, work->first_base_time(), fs);
  GetMainWindow(current_position, work->SampleTimes(base_index - 1, base_time_length),
                base_time_length, work->main_window.data(), work);
  GetSpectra(x, x_length, base_index, work->main_window.data(), base_time_length, bins,
             number_of_bins, work->segment.data(), *main_record, *diff_record);
}

// Refined F0 and score of candidate current_f0 from the spectra of its frame
// (which hold at least its harmonic bins, listed by AddHarmonicBins).
void GetMeanF0(double fs, double current_f0, const int *harmonic_bins,
               const ForwardRealFFT *main_record, const ForwardRealFFT *diff_record,
               double *refined_f0, double *refined_score) {
  FixF0(main_record->spectrum, diff_record->spectrum, main_record->fft_size, fs, current_f0,
        GetNumberOfHarmonics(fs, current_f0), harmonic_bins, refined_f0, refined_score);
}

// A refined candidate survives inside the search range (limits included)
// with a score of at least 2.5; a NaN in either value does not.
bool KeepRefinedCandidate(double refined_f0, double refined_score, double f0_floor,
                          double f0_ceil) {
  return refined_f0 >= f0_floor && refined_f0 <= f0_ceil && refined_score >= kMinimumScore;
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
void RefineCandidatesOfFrame(const double *x, int x_length, double fs, double current_position,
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
  GetFrameSpectra(x, x_length, fs, current_position, bins, number_of_bins, work, &main_record,
                  &diff_record);
  for (int k = 0; k < count; ++k) {
    GetMeanF0(fs, f0[k], harmonic_bins + static_cast<size_t>(kMaximumHarmonics) * k, main_record,
              diff_record, &refined_f0[k], &refined_score[k]);
    if (!KeepRefinedCandidate(refined_f0[k], refined_score[k], f0_floor, f0_ceil))
      refined_f0[k] = refined_score[k] = 0.0;
  }
}

// Refines one candidate; both outputs are 0.0 when the candidate is 0.0 or
// when the refined value leaves the search range or scores below 2.5.
void GetRefinedF0(const double *x, int x_length, double fs, double current_position,
                  double current_f0, double f0_floor, double f0_ceil, double *refined_f0,
                  double *refined_score, RefinementWork *work) {
  if (current_f0 <= 0.0) {
    *refined_f0 = 0.0;
    *refined_score = 0.0;
    return;
  }
  work->UseHalfWindowLength(GetHalfWindowLength(fs, current_f0));
  RefineCandidatesOfFrame(x, x_length, fs, current_position, &current_f0, 1, f0_floor, f0_ceil,
                          refined_f0, refined_score, work);
}

// Refines every used column of every frame in place and writes the scores.
// Each candidate depends on its own value and frame only, so the order of
// work is free: candidates are taken grouped by half window length, and
// within a group by frame, which lets a group share its window values and a
// frame share its spectra.
void RefineF0Candidates(const double *x, int x_length, double fs, const double *temporal_positions,
                        int f0_length, int number_of_candidates, double f0_floor, double f0_ceil,
                        double **refined_f0_candidates, double **f0_scores) {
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
    sorted = entries;
    std::stable_sort(sorted.begin(), sorted.end(), [](const Entry &a, const Entry &b) {
      return a.half_window_length < b.half_window_length;
    });
  }

  // Each run of candidates with the same half length and frame shares one
  // pair of spectra.
  RefinementWork work(x_length, fs);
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
      GetRefinedF0(x, x_length, fs, temporal_positions[frame], e.f0, f0_floor, f0_ceil,
                   &refined_f0_candidates[e.frame][e.column], &f0_scores[e.frame][e.column], &work);
      first = last;
      continue;
    }
    run_refined.resize(run_f0.size());
    run_scores.resize(run_f0.size());
    work.UseHalfWindowLength(half_window_length);
    RefineCandidatesOfFrame(x, x_length, fs, temporal_positions[frame], run_f0.data(), count,
                            f0_floor, f0_ceil, run_refined.data(), run_scores.data(), &work);
    for (int k = 0; k < count; ++k) {
      const Entry &e = sorted[first + k];
      refined_f0_candidates[e.frame][e.column] = run_refined[k];
      f0_scores[e.frame][e.column] = run_scores[k];
    }
    first = last;
  }
}

// =========================================================================
// Contour fixing
// =========================================================================

// The candidate of the row closest (relatively) to reference_f0, if within
// allowed_range; equal distances go to the later column. *best_error is the
// smallest distance found, or allowed_range.
double SelectBestF0(double reference_f0, const double *f0_candidates, int number_of_candidates,
                    double allowed_range, double *best_error) {
  double best_f0 = 0.0;
  *best_error = allowed_range;
  for (int i = 0; i < number_of_candidates; ++i) {
    const double tmp = std::fabs(reference_f0 - f0_candidates[i]) / reference_f0;
    if (tmp <= *best_error) {
      best_f0 = f0_candidates[i];
      *best_error = tmp;
    }
  }
  return best_f0;
}

// True when some candidate of the row lies within allowed_range of
// reference_f0 (relative distance |r - c| / r). This is the test "the best
// error of SelectBestF0(r, row, tolerance 1.0) is at most allowed_range" for
// allowed_range below 1, stopping at the first candidate that passes.
bool HasCandidateWithin(double reference_f0, const double *f0_candidates, int number_of_candidates,
                        double allowed_range) {
  for (int i = 0; i < number_of_candidates; ++i)
    if (std::fabs(reference_f0 - f0_candidates[i]) / reference_f0 <= allowed_range) return true;
  return false;
}

// Clears candidate (i, j) when no candidate of the snapshot rows i - 1 and
// i + 1 lies within 5 % of it.
void RemoveUnreliableCandidatesSub(int i, int j, const double *const *tmp_f0_candidates,
                                   int number_of_candidates, double **f0_candidates,
                                   double **f0_scores) {
  const double reference_f0 = f0_candidates[i][j];
  if (reference_f0 == 0.0) return;
  if (HasCandidateWithin(reference_f0, tmp_f0_candidates[i + 1], number_of_candidates,
                         kNeighbourAgreement) ||
      HasCandidateWithin(reference_f0, tmp_f0_candidates[i - 1], number_of_candidates,
                         kNeighbourAgreement))
    return;
  f0_candidates[i][j] = 0.0;
  f0_scores[i][j] = 0.0;
}

// Every decision reads the rows as they were before any removal. Frame i
// changes only row i, after row i + 1 is read and before rows i + 2 on are,
// so the snapshot needs only the unchanged copy of the previous row: the
// rows i - 1, i, i + 1 it presents are that copy, the current row (copied
// before it changes) and the untouched next row.
void RemoveUnreliableCandidates(int f0_length, int number_of_candidates, double **f0_candidates,
                                double **f0_scores) {
  if (number_of_candidates <= 0 || f0_length < 3) return;
  std::vector<double> previous(f0_candidates[0], f0_candidates[0] + number_of_candidates);
  std::vector<double> current(number_of_candidates);
  std::vector<const double *> snapshot(f0_length);
  for (int i = 1; i < f0_length - 1; ++i) {
    std::copy(f0_candidates[i], f0_candidates[i] + number_of_candidates, current.begin());
    snapshot[i - 1] = previous.data();
    snapshot[i] = current.data();
    snapshot[i + 1] = f0_candidates[i + 1];
    for (int j = 0; j < number_of_candidates; ++j)
      RemoveUnreliableCandidatesSub(i, j, snapshot.data(), number_of_candidates, f0_candidates,
                                    f0_scores);
    std::swap(previous, current);
  }
}

// The best-scoring candidate of every frame (ties keep the earlier column).
void SearchF0Base(const double *const *f0_candidates, const double *const *f0_scores, int f0_length,
                  int number_of_candidates, double *base_f0_contour) {
  for (int i = 0; i < f0_length; ++i) {
    base_f0_contour[i] = 0.0;
    double tmp_best_score = 0.0;
    for (int j = 0; j < number_of_candidates; ++j) {
      if (f0_scores[i][j] > tmp_best_score) {
        base_f0_contour[i] = f0_candidates[i][j];
        tmp_best_score = f0_scores[i][j];
      }
    }
  }
}

// Removes every frame that departs both from the linear prediction of the
// two previous frames and from the previous frame by more than allowed_range.
void FixStep1(const double *f0_base, int f0_length, double allowed_range, double *f0_step1) {
  for (int i = 0; i < f0_length && i < 2; ++i) f0_step1[i] = 0.0;
  for (int i = 2; i < f0_length; ++i) {
    if (f0_base[i] == 0.0) {
      f0_step1[i] = 0.0;
      continue;
    }
    const double reference_f0 = f0_base[i - 1] * 2.0 - f0_base[i - 2];
    f0_step1[i] = (std::fabs((f0_base[i] - reference_f0) / reference_f0) > allowed_range &&
                   std::fabs(f0_base[i] - f0_base[i - 1]) / f0_base[i - 1] > allowed_range)
                      ? 0.0
                      : f0_base[i];
  }
}

// Voiced sections of a contour, the first and last frame treated as
// unvoiced: entry 2k is the first frame of section k, entry 2k + 1 its last.
// boundary_list holds f0_length entries; returns the number written.
int GetBoundaryList(const double *f0, int f0_length, int *boundary_list) {
  if (f0_length < 2) return 0;
  int number_of_boundaries = 0;
  int previous = 0;  // frame 0 counts as unvoiced
  for (int i = 1; i < f0_length; ++i) {
    const int current = (i == f0_length - 1) ? 0 : (f0[i] > 0.0 ? 1 : 0);
    if (current != previous) {
      boundary_list[number_of_boundaries] = i - number_of_boundaries % 2;
      number_of_boundaries++;
    }
    previous = current;
  }
  return number_of_boundaries;
}

// Removes the sections of fewer than voice_range_minimum + 1 frames.
void FixStep2(const double *f0_step1, int f0_length, int voice_range_minimum, double *f0_step2) {
  for (int i = 0; i < f0_length; ++i) f0_step2[i] = f0_step1[i];
  std::vector<int> boundary_list(f0_length);
  const int number_of_boundaries = GetBoundaryList(f0_step1, f0_length, boundary_list.data());
  for (int i = 0; i < number_of_boundaries / 2; ++i) {
    if (boundary_list[i * 2 + 1] - boundary_list[i * 2] >= voice_range_minimum) continue;
    for (int j = boundary_list[i * 2]; j <= boundary_list[(i * 2) + 1]; ++j) f0_step2[j] = 0.0;
  }
}

// The contour of one section: its values over the frames it may reach and
// 0.0 everywhere else. Only frames first .. first + values.size() - 1 are
// stored; the rest of the (conceptually full-length) contour is 0.0.
struct SectionContour {
  int first;
  std::vector<double> values;

  double At(int frame) const {
    const int k = frame - first;
    return (k >= 0 && k < static_cast<int>(values.size())) ? values[k] : 0.0;
  }
  double &Ref(int frame) { return values[frame - first]; }
};

// One contour per section, covering the frames that extension can reach
// (`margin` frames beyond each edge).
void GetMultiChannelF0(const double *f0, int f0_length, const int *boundary_list,
                       int number_of_boundaries, int margin,
                       std::vector<SectionContour> *multi_channel_f0) {
  multi_channel_f0->resize(number_of_boundaries / 2);
  for (int i = 0; i < number_of_boundaries / 2; ++i) {
    const int st = boundary_list[i * 2];
    const int ed = boundary_list[i * 2 + 1];
    SectionContour &contour = (*multi_channel_f0)[i];
    contour.first = MyMaxInt(0, st - margin);
    const int last = MyMinInt(f0_length - 1, ed + margin);
    contour.values = std::vector<double>(last - contour.first + 1, 0.0);
    for (int j = st; j <= ed; ++j) contour.Ref(j) = f0[j];
  }
}

int MyAbsInt(int x) { return x > 0 ? x : -x; }

// Tracks candidates from frame `origin` towards `last_point` (direction
// shift = +1 or -1), writing each frame's choice (0.0 when none is within
// allowed_range of the tracked F0) into the section contour; stops after 4
// consecutive misses. Returns the last frame that received a value.
int ExtendF0(int origin, int last_point, int shift, const double *const *f0_candidates,
             int number_of_candidates, double allowed_range, SectionContour *extended_f0) {
  const int threshold = kMissesBeforeStopping;
  double tmp_f0 = extended_f0->At(origin);
  int shifted_origin = origin;

  const int distance = MyAbsInt(last_point - origin);
  int count = 0;
  double dammy;
  for (int i = 0; i <= distance; ++i) {
    const int target = origin + shift * (i + 1);
    extended_f0->Ref(target) =
        SelectBestF0(tmp_f0, f0_candidates[target], number_of_candidates, allowed_range, &dammy);
    if (extended_f0->At(target) == 0.0) {
      count++;
    } else {
      tmp_f0 = extended_f0->At(target);
      count = 0;
      shifted_origin = target;
    }
    if (count == threshold) break;
  }
  return shifted_origin;
}

// Exchanges sections index1 and index2 (contours and boundary pairs).
void Swap(int index1, int index2, std::vector<SectionContour> *f0, int *boundary) {
  std::swap((*f0)[index1], (*f0)[index2]);
  std::swap(boundary[index1 * 2], boundary[index2 * 2]);
  std::swap(boundary[index1 * 2 + 1], boundary[index2 * 2 + 1]);
}

// Keeps the sections that are long enough for their mean F0 (more frames
// than 2200 / mean), moving them to the front in their previous order.
int ExtendSub(std::vector<SectionContour> *extended_f0, int *boundary_list,
              int number_of_sections) {
  int count = 0;
  for (int i = 0; i < number_of_sections; ++i) {
    const int st = boundary_list[i * 2];
    const int ed = boundary_list[i * 2 + 1];
    double mean_f0 = 0.0;
    for (int j = st; j < ed; ++j) mean_f0 += (*extended_f0)[i].At(j);
    mean_f0 /= (ed - st);
    if (kLengthRuleConstant / mean_f0 < (ed - st)) Swap(count++, i, extended_f0, boundary_list);
  }
  return count;
}

// Extends every section forwards and backwards by tracking (in place), then
// selects them by length. Returns the number kept.
int Extend(std::vector<SectionContour> *extended_f0, int number_of_sections, int f0_length,
           int *boundary_list, const double *const *f0_candidates, int number_of_candidates,
           double allowed_range) {
  for (int i = 0; i < number_of_sections; ++i) {
    boundary_list[i * 2 + 1] =
        ExtendF0(boundary_list[i * 2 + 1],
                 MyMinInt(f0_length - 2, boundary_list[i * 2 + 1] + kExtensionReach), 1,
                 f0_candidates, number_of_candidates, allowed_range, &(*extended_f0)[i]);
    boundary_list[i * 2] =
        ExtendF0(boundary_list[i * 2], MyMaxInt(1, boundary_list[i * 2] - kExtensionReach), -1,
                 f0_candidates, number_of_candidates, allowed_range, &(*extended_f0)[i]);
  }
  return ExtendSub(extended_f0, boundary_list, number_of_sections);
}

// The order in which sections are merged: an insertion pass on the section
// starts that always compares with position i, so a section that must move
// two or more places is not fully sorted.
void MakeSortedOrder(const int *boundary_list, int number_of_sections, int *order) {
  for (int i = 0; i < number_of_sections; ++i) order[i] = i;
  for (int i = 1; i < number_of_sections; ++i) {
    for (int j = i - 1; j >= 0; --j) {
      if (boundary_list[order[j] * 2] > boundary_list[order[i] * 2]) {
        const int tmp = order[i];
        order[i] = order[j];
        order[j] = tmp;
      } else {
        break;
      }
    }
  }
}

// The largest score among the frame's candidates equal to f0, or 0.0.
double SearchScore(double f0, const double *f0_candidates, const double *f0_scores,
                   int number_of_candidates) {
  double score = 0.0;
  for (int i = 0; i < number_of_candidates; ++i)
    if (f0 == f0_candidates[i] && score < f0_scores[i]) score = f0_scores[i];
  return score;
}

// Merges section f0_2 (frames st2 .. ed2) into the merged contour, which
// spans st1 .. ed1; where they overlap the higher total score wins. Returns
// the new last frame of the merged span.
int MergeF0Sub(const double *f0_1, int st1, int ed1, const SectionContour &f0_2, int st2, int ed2,
               const double *const *f0_candidates, const double *const *f0_scores,
               int number_of_candidates, double *merged_f0) {
  if (st1 <= st2 && ed1 >= ed2) return ed1;

  if (st2 > ed1) {
    for (int i = st2; i <= ed2; ++i) merged_f0[i] = f0_2.At(i);
    return ed2;
  }

  double score1 = 0.0;
  double score2 = 0.0;
  for (int i = st2; i <= ed1; ++i) {
    score1 += SearchScore(f0_1[i], f0_candidates[i], f0_scores[i], number_of_candidates);
    score2 += SearchScore(f0_2.At(i), f0_candidates[i], f0_scores[i], number_of_candidates);
  }
  if (score1 > score2) {
    for (int i = ed1; i <= ed2; ++i) merged_f0[i] = f0_2.At(i);
  } else {
    for (int i = st2; i <= ed2; ++i) merged_f0[i] = f0_2.At(i);
  }
  return ed2;
}

// Merged contour of the kept sections. The merged span lives in boundary
// entries 0 and 1.
void MergeF0(const std::vector<SectionContour> &multi_channel_f0, int *boundary_list,
             int number_of_channels, int f0_length, const double *const *f0_candidates,
             const double *const *f0_scores, int number_of_candidates, double *merged_f0) {
  std::vector<int> order(number_of_channels);
  MakeSortedOrder(boundary_list, number_of_channels, order.data());

  for (int i = 0; i < f0_length; ++i) merged_f0[i] = multi_channel_f0[0].At(i);

  for (int i = 1; i < number_of_channels; ++i) {
    const int k = order[i];
    if (boundary_list[k * 2] - boundary_list[1] > 0) {
      for (int j = boundary_list[k * 2]; j <= boundary_list[k * 2 + 1]; ++j)
        merged_f0[j] = multi_channel_f0[k].At(j);
      boundary_list[0] = boundary_list[k * 2];
      boundary_list[1] = boundary_list[k * 2 + 1];
    } else {
      boundary_list[1] = MergeF0Sub(
          merged_f0, boundary_list[0], boundary_list[1], multi_channel_f0[k], boundary_list[k * 2],
          boundary_list[k * 2 + 1], f0_candidates, f0_scores, number_of_candidates, merged_f0);
    }
  }
}

// Extends, selects and merges the sections of the step-2 contour.
void FixStep3(const double *f0_step2, int f0_length, int number_of_candidates,
              const double *const *f0_candidates, double allowed_range,
              const double *const *f0_scores, double *f0_step3) {
  for (int i = 0; i < f0_length; ++i) f0_step3[i] = f0_step2[i];
  std::vector<int> boundary_list(f0_length);
  const int number_of_boundaries = GetBoundaryList(f0_step2, f0_length, boundary_list.data());

  std::vector<SectionContour> multi_channel_f0;
  GetMultiChannelF0(f0_step2, f0_length, boundary_list.data(), number_of_boundaries,
                    kExtensionReach + 1, &multi_channel_f0);

  const int number_of_channels =
      Extend(&multi_channel_f0, number_of_boundaries / 2, f0_length, boundary_list.data(),
             f0_candidates, number_of_candidates, allowed_range);

  if (number_of_channels != 0)
    MergeF0(multi_channel_f0, boundary_list.data(), number_of_channels, f0_length, f0_candidates,
            f0_scores, number_of_candidates, f0_step3);
}

// Bridges gaps of fewer than `threshold` frames between consecutive sections
// by a straight line from (left value + 1) to (right value - 1).
void FixStep4(const double *f0_step3, int f0_length, int threshold, double *f0_step4) {
  for (int i = 0; i < f0_length; ++i) f0_step4[i] = f0_step3[i];
  std::vector<int> boundary_list(f0_length);
  const int number_of_boundaries = GetBoundaryList(f0_step3, f0_length, boundary_list.data());

  for (int i = 0; i < number_of_boundaries / 2 - 1; ++i) {
    const int distance = boundary_list[(i + 1) * 2] - boundary_list[i * 2 + 1] - 1;
    if (distance >= threshold || distance <= 0) continue;
    const double tmp0 = f0_step3[boundary_list[i * 2 + 1]] + 1.0;
    const double tmp1 = f0_step3[boundary_list[(i + 1) * 2]] - 1.0;
    const double coefficient = (tmp1 - tmp0) / (distance + 1.0);
    int count = 1;
    for (int j = boundary_list[i * 2 + 1] + 1; j <= boundary_list[(i + 1) * 2] - 1; ++j)
      f0_step4[j] = tmp0 + coefficient * count++;
  }
}

void FixF0Contour(const double *const *f0_candidates, const double *const *f0_scores, int f0_length,
                  int number_of_candidates, double *best_f0_contour) {
  std::vector<double> tmp_f0_contour1(f0_length);
  std::vector<double> tmp_f0_contour2(f0_length);

  SearchF0Base(f0_candidates, f0_scores, f0_length, number_of_candidates, tmp_f0_contour1.data());
  FixStep1(tmp_f0_contour1.data(), f0_length, kJumpTolerance, tmp_f0_contour2.data());
  FixStep2(tmp_f0_contour2.data(), f0_length, kShortestSection, tmp_f0_contour1.data());
  FixStep3(tmp_f0_contour1.data(), f0_length, number_of_candidates, f0_candidates,
           kTrackingTolerance, f0_scores, tmp_f0_contour2.data());
  FixStep4(tmp_f0_contour2.data(), f0_length, kGapLimit, best_f0_contour);
}

// Zero-phase low-pass filtering of one section contour x (x_length frames,
// the section at st .. ed), which is first extended with its end values.
// Only frames st .. ed of y are meaningful afterwards.
void FilteringF0(double *x, int x_length, int st, int ed, double *y, double *tmp_x) {
  for (int i = 0; i < st; ++i) x[i] = x[st];
  for (int i = ed + 1; i < x_length; ++i) x[i] = x[ed];

  double w[3] = {0.0, 0.0, 0.0};
  for (int i = 0; i < x_length; ++i) {
    const double wt = kSmoothingA1 * w[1] + x[i] + kSmoothingA2 * w[2];
    tmp_x[x_length - i - 1] = kSmoothingB1 * w[1] + kSmoothingB0 * wt + kSmoothingB0 * w[2];
    w[2] = w[1];
    w[1] = wt;
  }

  // The backward pass runs from the end; frames before st are not needed.
  w[0] = w[1] = w[2] = 0.0;
  for (int i = 0; i < x_length - st; ++i) {
    const double wt = kSmoothingA1 * w[1] + tmp_x[i] + kSmoothingA2 * w[2];
    y[x_length - i - 1] = kSmoothingB1 * w[1] + kSmoothingB0 * wt + kSmoothingB0 * w[2];
    w[2] = w[1];
    w[1] = wt;
  }
}

// Smooths every voiced section; frames outside the sections are not written.
void SmoothF0Contour(const double *f0, int f0_length, double *smoothed_f0) {
  const int lag = kSmoothingLag;
  const int new_f0_length = f0_length + lag * 2;
  std::vector<double> f0_contour(new_f0_length, 0.0);
  for (int i = 0; i < f0_length; ++i) f0_contour[i + lag] = f0[i];

  std::vector<int> boundary_list(new_f0_length);
  const int number_of_boundaries =
      GetBoundaryList(f0_contour.data(), new_f0_length, boundary_list.data());
  if (number_of_boundaries == 0) return;

  std::vector<double> section(new_f0_length);
  std::vector<double> filtered(new_f0_length);
  std::vector<double> scratch(new_f0_length);
  for (int i = 0; i < number_of_boundaries / 2; ++i) {
    const int st = boundary_list[i * 2];
    const int ed = boundary_list[i * 2 + 1];
    for (int j = st; j <= ed; ++j) section[j] = f0_contour[j];
    FilteringF0(section.data(), new_f0_length, st, ed, filtered.data(), scratch.data());
    for (int j = st; j <= ed; ++j) smoothed_f0[j - lag] = filtered[j];
  }
}

// =========================================================================
// Drivers
// =========================================================================

void HarvestGeneralBody(const double *x, int x_length, int fs, int decimation_request,
                        double f0_floor, double f0_ceil, double *temporal_positions, double *f0) {
  const int number_of_channels = GetNumberOfChannels(f0_floor, f0_ceil);
  std::vector<double> boundary_f0_list(number_of_channels);
  GetChannelList(f0_floor, number_of_channels, boundary_f0_list.data());

  const int decimation_ratio = GetDecimationRatio(decimation_request);
  const int y_length =
      static_cast<int>(std::ceil(static_cast<double>(x_length) / decimation_ratio));
  const double actual_fs = static_cast<double>(fs) / decimation_ratio;
  const int fft_size = GetSuitableFFTSize(
      y_length + 5 + 2 * static_cast<int>(2.0 * actual_fs / boundary_f0_list[0]));

  const int f0_length = GetSamplesForHarvest(fs, x_length, kInternalFramePeriod);
  for (int i = 0; i < f0_length; ++i) {
    temporal_positions[i] = i / 1000.0;
    f0[i] = 0.0;
  }

  // The decimated signal (read by the refinement) and, while the channels
  // are filtered, its spectrum and the channels' transforms. A frame has
  // fewer runs of 10 channels than max_candidates / 7, so that bound never
  // cuts the official candidates short.
  std::vector<double> y(y_length + 1);
  const int max_official = GetMaxCandidates(number_of_channels) / kOverlapFactor;
  // Every row is written whole (the candidates, then zeros).
  Matrix official_f0_candidates(f0_length, max_official, false);
  int number_of_official;
  {
    ChannelWork work(fft_size, y_length, f0_length);
    GetWaveformAndSpectrum(x, x_length, y_length, decimation_ratio, work.forward, y.data(),
                           work.spectrum.get());
    number_of_official =
        HarvestGeneralBodySub(boundary_f0_list.data(), number_of_channels, f0_length, actual_fs,
                              y_length, temporal_positions, fft_size, f0_floor, f0_ceil,
                              max_official, official_f0_candidates.rows(), &work);
  }

  // Only the first number_of_candidates columns of the candidate matrix are
  // ever read, and only those are kept.
  const int number_of_candidates = number_of_official * kOverlapFactor;
  Matrix f0_candidates(f0_length, number_of_candidates);
  Matrix f0_scores(f0_length, number_of_candidates);
  for (int i = 0; i < f0_length; ++i)
    for (int j = 0; j < number_of_official; ++j)
      f0_candidates.rows()[i][j] = official_f0_candidates.rows()[i][j];
  official_f0_candidates = Matrix(0, 0);
  OverlapF0Candidates(f0_length, number_of_official, f0_candidates.rows());

  RefineF0Candidates(y.data(), y_length, actual_fs, temporal_positions, f0_length,
                     number_of_candidates, f0_floor, f0_ceil, f0_candidates.rows(),
                     f0_scores.rows());
  RemoveUnreliableCandidates(f0_length, number_of_candidates, f0_candidates.rows(),
                             f0_scores.rows());

  std::vector<double> best_f0_contour(f0_length);
  FixF0Contour(f0_candidates.rows(), f0_scores.rows(), f0_length, number_of_candidates,
               best_f0_contour.data());
  SmoothF0Contour(best_f0_contour.data(), f0_length, f0);
}

// True when the arguments lie inside the documented limits, so that every
// size derived from them fits in an int.
bool HarvestArgumentsAreValid(const double *x, int x_length, int fs, const HarvestOption *option) {
  if (x == nullptr || x_length < 1 || fs < 1) return false;
  const double f0_floor = option->f0_floor;
  const double f0_ceil = option->f0_ceil;
  if (!(f0_floor > 0.0 && f0_floor < f0_ceil && f0_ceil <= fs)) return false;
  if (!(fs / f0_floor <= kMaximumFsOverFloor)) return false;
  if (GetSamplesForHarvest(fs, x_length, kInternalFramePeriod) <= 0) return false;

  // The FFT length of the decimated signal and its filters.
  const int decimation_ratio = GetDecimationRatio(matlab_round(fs / kTargetFs));
  const double y_length = std::ceil(static_cast<double>(x_length) / decimation_ratio);
  const double lowest_channel = std::exp2(1.0 / kChannelsInOctave) * (f0_floor * 0.9);
  const double request =
      y_length + 5.0 +
      2.0 * std::floor(2.0 * (static_cast<double>(fs) / decimation_ratio) / lowest_channel);
  return request <= kMaximumFFTRequest;
}

}  // namespace

void InitializeHarvestOption(HarvestOption *option) {
  if (option == nullptr) return;
  option->f0_floor = 71.0;
  option->f0_ceil = 800.0;
  option->frame_period = 5.0;
}

int GetSamplesForHarvest(int fs, int x_length, double frame_period) {
  if (fs <= 0 || x_length < 0 || !(frame_period > 0.0) || !std::isfinite(frame_period)) return 0;
  const double frames = 1000.0 * x_length / fs / frame_period;
  if (!(frames < static_cast<double>(INT_MAX))) return 0;
  return static_cast<int>(frames) + 1;
}

void Harvest(const double *x, int x_length, int fs, const HarvestOption *option,
             double *temporal_positions, double *f0) {
  if (temporal_positions == nullptr || f0 == nullptr) return;
  HarvestOption defaults;
  if (option == nullptr) {
    InitializeHarvestOption(&defaults);
    option = &defaults;
  }
  const double frame_period = option->frame_period;
  const int f0_length = GetSamplesForHarvest(fs, x_length, frame_period);
  if (f0_length <= 0) return;
  for (int i = 0; i < f0_length; ++i) {
    temporal_positions[i] = i * frame_period / 1000.0;
    f0[i] = 0.0;
  }
  if (!HarvestArgumentsAreValid(x, x_length, fs, option)) return;

  const int decimation_request = matlab_round(fs / kTargetFs);

  if (frame_period == 1.0) {
    HarvestGeneralBody(x, x_length, fs, decimation_request, option->f0_floor, option->f0_ceil,
                       temporal_positions, f0);
    return;
  }

  const int basic_frame_period_length = GetSamplesForHarvest(fs, x_length, kInternalFramePeriod);
  std::vector<double> basic_temporal_positions(basic_frame_period_length);
  std::vector<double> basic_f0(basic_frame_period_length);
  HarvestGeneralBody(x, x_length, fs, decimation_request, option->f0_floor, option->f0_ceil,
                     basic_temporal_positions.data(), basic_f0.data());

  for (int i = 0; i < f0_length; ++i) {
    temporal_positions[i] = i * frame_period / 1000.0;
    f0[i] = basic_f0[MyMinInt(basic_frame_period_length - 1,
                              matlab_round(temporal_positions[i] * 1000.0))];
  }
}
