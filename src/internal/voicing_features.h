// The frame features and the two-state smoothing behind DecideVoicing, kept
// apart so that the fitting tool (through the Python module's private entry
// points) computes exactly the features and decisions the library does.
// Internal to the library.
#ifndef KALVO_SRC_INTERNAL_VOICING_FEATURES_H_
#define KALVO_SRC_INTERNAL_VOICING_FEATURES_H_

#include <cstdint>

namespace kalvo_internal {

// Features per frame, in this order. The energies have the local noise
// floor's power taken out before they are put in dB (see
// ComputeVoicingFeatures).
enum VoicingFeature {
  kForwardEnergy = 0,   // dB, 10 ms after the frame, relative to the reference level
  kBackwardEnergy,      // dB, 10 ms before the frame, relative
  kCentredEnergy,       // dB, 20 ms around the frame, relative
  kBandRatio,           // dB, below / above 1 kHz over 25 ms
  kForwardPeriodicity,  // atanh of the normalised correlation at the estimator's period
  kBackwardPeriodicity,
  kCentredPeriodicity,
  kVoicingFeatureCount
};

constexpr int kVoicingKnotCount = 4;

// The knots (feature units) of the piecewise-linear term of every feature.
extern const double kVoicingKnots[kVoicingFeatureCount][kVoicingKnotCount];

// The score z = intercept + sum over features of the linear interpolation of
// `values` at the feature's knots (held constant outside the outer knots).
// values[f][0] is 0 in a fitted model; it is kept for a uniform table.
struct VoicingModel {
  double intercept;
  double values[kVoicingFeatureCount][kVoicingKnotCount];
  double switch_cost;  // log-likelihood units per voicing change
};

// The model DecideVoicing uses.
extern const VoicingModel kDefaultVoicingModel;

// How the reference level and the noise floor follow the recording (see
// ReferenceLevels and NoiseFloors in voicing_features.cpp).
struct VoicingFeatureSettings {
  double local_span = 1.0;        // s on either side of a frame
  double minimum_voiced = 0.5;    // s of voiced frames a local window needs
  double level_drop = 30.0;       // dB the local level may lie below the global one
  double floor_percentile = 0.1;  // of the centred energy over all frames: the noise floor
  double floor_margin = 10.0;     // dB the floor stays below the (uncompensated) reference
};

// How ComputeVoicingFeatures lays out its work; no setting changes a result.
struct VoicingWorkLayout {
  int64_t block_length = 0;     // analysis samples per block; 0 for the default
  int64_t wide_span = 1 << 18;  // analysis samples; see ComputeVoicingFeatures
};

// Writes kVoicingFeatureCount doubles per frame (row-major, f0_length rows)
// into features. The three energies are mean squares less the power of the
// local noise floor (a low percentile of the centred energy within
// local_span, held floor_margin dB below the voiced level), in dB relative
// to the reference level of those compensated energies. Frames whose f0 is
// not a positive finite number get periodicity 0; a frame whose time is not
// finite gets NaN. Returns false, leaving features unwritten, when the
// waveform cannot be analysed (fs <= 0, x_length <= 0, or too short for the
// decimation); the contour must then stay as it is.
//
// Working memory: a few values per frame, the blocks in flight (one per
// thread) and a window of the signal a few blocks long, besides which the
// periodicity of a frame whose windows span more than layout.wide_span
// samples (an F0 far below any voice) reads the blocks it needs again,
// taking longer instead of holding them. The work is split over the threads
// (internal/thread_pool.h); the features are the same bits whatever the
// thread count and the layout.
bool ComputeVoicingFeatures(const double *x, int x_length, int fs, const double *temporal_positions,
                            const double *f0, int f0_length, double frame_period,
                            const VoicingFeatureSettings &settings, double *features,
                            const VoicingWorkLayout &layout = VoicingWorkLayout());

// The score of one frame's features.
double VoicingScore(const VoicingModel &model, const double *frame_features);

// Two-state smoothing of the scores: writes f0 where the best path is voiced
// and 0.0 elsewhere. Frames whose f0 is not a positive finite number, or
// whose score is NaN (a frame time that is not finite), are held unvoiced.
// evidence_scale weighs each frame's log-likelihood (frame_period / 5 ms).
// voiced_f0 may alias f0.
void SmoothVoicing(const double *scores, const double *f0, int f0_length, double evidence_scale,
                   double switch_cost, double bias, double *voiced_f0);

// Features, scores and smoothing in one call with the given model; false as
// for ComputeVoicingFeatures, in which case voiced_f0 receives f0 unchanged.
bool DecideVoicingWithModel(const double *x, int x_length, int fs, const double *temporal_positions,
                            const double *f0, int f0_length, double frame_period,
                            const VoicingModel &model, double bias, double *voiced_f0);

}  // namespace kalvo_internal

#endif  // KALVO_SRC_INTERNAL_VOICING_FEATURES_H_
