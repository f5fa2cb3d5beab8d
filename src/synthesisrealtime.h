/* Real-time synthesis: the waveform of Synthesis, produced incrementally.
 *
 * The caller feeds the F0 contour, the spectrogram and the aperiodicity in
 * blocks of consecutive frames with AddParameters and pulls the output in
 * buffers of buffer_size samples with Synthesis2. Each block's excitation
 * (per-sample voicing and pulse positions) is computed when the block is
 * added, continuing the phase and F0 of the previous block; Synthesis2 walks
 * those pulses, builds each pulse's segment from the frames held in a ring of
 * number_of_slots blocks and overlap-adds it into the output. A buffer is
 * delivered only once a pulse beyond its end is known.
 *
 * Typical loop:
 *
 *   KalvoSynthesizer s;
 *   InitializeSynthesizer(fs, frame_period_ms, fft_size, buffer_size, slots, &s);
 *   for each block:
 *     while (AddParameters(f0, n, spectrogram, aperiodicity, &s) == 0) {
 *       if (IsLocked(&s)) RefreshSynthesizer(&s);   (or give up)
 *       else while (Synthesis2(&s)) consume(s.output_buffer, buffer_size);
 *     }
 *     while (Synthesis2(&s)) consume(s.output_buffer, buffer_size);
 *   DestroySynthesizer(&s);
 *
 * Numbering: blocks are counted 0, 1, 2, ... and frames 0, 1, 2, ... over all
 * blocks since the last refresh; output samples are numbered from 0 at the
 * last refresh. With fp the frame period in seconds, the block whose first
 * frame is f and which has n frames covers the output samples s(f) up to but
 * not including s(f + n), where
 *     s(g) = MyMaxInt(0, ceil(fs * ((g - 1) * fp))),
 * so a block ends at the last sample before the time of its last frame, and
 * the first block of a single frame covers no sample at all.
 *
 * Noise: Synthesis2 draws from the process-wide Gaussian generator (randn)
 * and never reseeds it, so the output is reproducible only when the
 * generator is in the same state (for example just after randn_reseed) when
 * synthesis starts. Nothing here is re-entrant with another user of that
 * generator (Synthesis, D4C, CheapTrick, another synthesizer); a record is
 * used by one thread at a time. */
#ifndef KALVO_SYNTHESISREALTIME_H_
#define KALVO_SYNTHESISREALTIME_H_

#include "common.h"
#include "export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The synthesizer record. The caller provides its storage; every field is
 * filled by InitializeSynthesizer and maintained by the functions below.
 * Callers read fields but never write them. "Owned" arrays are allocated and
 * released by the synthesizer; the caller's arrays are referenced, never
 * copied or freed. */
typedef struct {
  int fs;              /* sampling rate in Hz */
  double frame_period; /* frame period in seconds */
  int buffer_size;     /* samples delivered by each successful Synthesis2 */
  int number_of_slots; /* ring capacity in blocks */
  int fft_size;        /* length of every per-pulse segment and transform */
  /* Owned, 2 * buffer_size + fft_size doubles. After a successful Synthesis2
   * entry j holds output sample synthesized_samples - buffer_size + j:
   * entries 0 .. buffer_size - 1 the buffer just delivered, the rest partial
   * sums for later samples. */
  double *output_buffer;
  int pulse_block;        /* block counter of the next pulse to synthesize */
  int pulse_in_block;     /* index of that pulse within its block */
  double *dc_remover;     /* owned, fft_size / 2 doubles */
  int *block_frame_count; /* owned, per slot: frames of the block */
  int *block_first_frame; /* owned, per slot: frame number of its first frame */
  /* Owned tables of number_of_slots entries: per slot, the caller's
   * spectrogram and aperiodicity row arrays of the block (referenced). */
  double ***block_spectrogram;
  double ***block_aperiodicity;
  int oldest_block;        /* counter of the oldest block still held */
  int blocks_added;        /* blocks accepted since the last refresh */
  int synthesized_samples; /* output samples delivered so far */
  int has_previous_block;  /* 0 until a block has been accepted, then 1 */
  double previous_phase;   /* unwrapped excitation phase at the last sample */
  double previous_f0;      /* F0 (Hz) of the newest frame, as given */
  int last_pulse_sample;   /* sample of the latest pulse found (0: none) */
  int last_frame;          /* number of the newest frame accepted (-1: none) */
  /* Owned, per slot (NULL when the slot holds none): per-sample voicing (0.0
   * or 1.0) of the block's samples, and the time in seconds and the output
   * sample index of each of the block's pulses, in increasing order. */
  double **block_voicing;
  double **block_pulse_times;
  int **block_pulse_samples;
  int *block_pulse_count; /* owned, per slot: pulses of the block (0 if released) */
  /* Owned. Entries 0 .. fft_size - 1 hold the segment of the pulse being
   * synthesized. The same allocation carries the per-pulse scratch after
   * it, so that Synthesis2 allocates nothing: 5 * fft_size doubles in all
   * (segment, envelope, aperiodic ratio, periodic response, aperiodic
   * response, fft_size each). */
  double *segment;
  MinimumPhaseAnalysis *minimum_phase_work; /* owned, length fft_size */
  InverseRealFFT *inverse_fft_work;         /* owned, length fft_size */
  ForwardRealFFT *forward_fft_work;         /* owned, length fft_size */
} KalvoSynthesizer;

/* Allocates everything the record points to and leaves it empty (as after
 * RefreshSynthesizer).
 * fs:              sampling rate in Hz, >= 1.
 * frame_period:    milliseconds, long enough for at least one output sample
 *                  per frame (frame_period * fs >= 1000).
 * fft_size:        a power of two >= 4, the size the spectra were made with.
 * buffer_size:     samples per delivered buffer, >= 1.
 * number_of_slots: ring capacity in blocks, >= 1.
 * Memory: the per-slot tables, 2 * buffer_size + fft_size doubles of output,
 * 5 * fft_size doubles of segment and scratch, and three FFT work records.
 * Arguments outside these ranges are not checked; the behaviour is then
 * undefined. Touches no global state. */
KALVO_API void InitializeSynthesizer(int fs, double frame_period, int fft_size, int buffer_size,
                                     int number_of_slots, KalvoSynthesizer *synth);

/* Queues the next f0_length frames: f0 (Hz, 0.0 = unvoiced; read during the
 * call only), spectrogram and aperiodicity (f0_length rows of fft_size / 2 + 1
 * values each, as made by the analysis; absolute envelope values are used,
 * and every finite envelope, zeros and subnormals included, gives a finite
 * output, as for Synthesis). The row arrays and their rows are
 * referenced, not copied: the caller keeps them valid and unchanged until
 * the block is released, that is until oldest_block has passed the block's
 * counter, or until RefreshSynthesizer or DestroySynthesizer.
 * The block's voicing track and pulse positions are computed here; the
 * synthesizer allocates its voicing, pulse-time and pulse-sample arrays (one
 * entry per output sample of the block) and keeps them until the block is
 * released.
 * Returns 1 when the block is accepted, 0 when it is refused; a refusal
 * changes nothing. A block is refused when
 *   - the ring is full (blocks_added - oldest_block == number_of_slots):
 *     call Synthesis2 to release blocks, then try again;
 *   - f0_length < 1 (a block of no frames);
 *   - it would carry the stream past the sample counters' range: the block's
 *     last sample s(f + f0_length) - 1 plus buffer_size must stay below
 *     2^31 (about 12.4 hours at 48 kHz, 37 hours at 16 kHz since the last
 *     refresh); only RefreshSynthesizer lifts this. */
KALVO_API int AddParameters(double *f0, int f0_length, double **spectrogram, double **aperiodicity,
                            KalvoSynthesizer *synth);

/* Discards every block, pulse, partial output and carried phase and returns
 * every counter to its value right after InitializeSynthesizer; frames and
 * samples are numbered from 0 again. Does not reseed the random generator. */
KALVO_API void RefreshSynthesizer(KalvoSynthesizer *synth);

/* Releases everything the record owns. The record is not used again until
 * it is initialised anew. */
KALVO_API void DestroySynthesizer(KalvoSynthesizer *synth);

/* 1 when neither AddParameters nor Synthesis2 can make progress, else 0:
 * Synthesis2 refuses (buffer_size + synthesized_samples >= last_pulse_sample)
 * and AddParameters refuses every block, because the ring is full or because
 * the stream has reached the end of the sample counters' range. Only
 * RefreshSynthesizer (or DestroySynthesizer) leaves that state. The lock is
 * avoided when number_of_slots blocks always span more than buffer_size
 * samples plus the longest pulse period (fs / the lowest voiced F0, or fs /
 * 500 when unvoiced) past the last delivered sample. */
KALVO_API int IsLocked(const KalvoSynthesizer *synth);

/* Makes the next buffer_size output samples. Returns 1 when they are in
 * output_buffer[0 .. buffer_size - 1] (take them before the next call); 0
 * when no pulse beyond the buffer's end is known yet, in which case nothing
 * has changed. Successive successes deliver samples 0 .. buffer_size - 1,
 * buffer_size .. 2 * buffer_size - 1, and so on, without gap. Releases the
 * blocks whose frames are no longer needed. Allocates nothing; draws from
 * the process-wide random generator without reseeding it.
 * The segment of the pulse at sample c has its time 0 on sample c + 1 and
 * takes its voicing from that sample; the parts of segments that would fall
 * on samples already delivered are dropped. Where two pulses lie more than
 * fft_size samples apart (a voiced F0 below fs / fft_size), the noise burst
 * of the first is limited to fft_size samples. */
KALVO_API int Synthesis2(KalvoSynthesizer *synth);

#ifdef __cplusplus
}
#endif

#endif /* KALVO_SYNTHESISREALTIME_H_ */
