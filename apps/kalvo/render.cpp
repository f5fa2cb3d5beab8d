#include "render.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "cli.h"
#include "internal/synthesis_stream.h"
#include "library.h"
#include "progress.h"
#include "transform.h"

namespace kalvo_cli {

// The ranges shown here are repeated as limits in GetRenderOptions, and the buffer default in
// RenderOptions, so they have to change together.
const char kRenderOptionsHelp[] =
    "  --pitch RATIO        multiply F0 by RATIO (0.25 ... 4)\n"
    "  --semitones N        transpose F0 by N semitones (-24 ... 24)\n"
    "  --formant RATIO      shift the formants: warp the envelope's frequency axis\n"
    "                       by RATIO (0.5 ... 2; above 1 sounds smaller)\n"
    "  --speed RATIO        speaking rate: 2 is twice as fast (0.1 ... 10)\n"
    "  --streaming          synthesize through the streaming synthesizer\n"
    "  --buffer N           its buffer size in samples (default 512)\n";

void AddRenderOptions(std::vector<OptionDef> *options) {
  options->push_back({"pitch", 0, true});
  options->push_back({"semitones", 0, true});
  options->push_back({"formant", 0, true});
  options->push_back({"speed", 0, true});
  options->push_back({"streaming", 0, false});
  options->push_back({"buffer", 0, true});
}

RenderOptions GetRenderOptions(const ParsedArgs &args) {
  RenderOptions options;
  if (args.Has("pitch") && args.Has("semitones"))
    throw UsageError("--pitch and --semitones exclude each other");
  options.pitch = args.Number("pitch", 1.0, 0.25, 4.0);
  // Semitones become a ratio of 2^(N/12): 12 gives 2 and -24 gives 0.25, so both options span the
  // same range.
  if (args.Has("semitones"))
    options.pitch = std::exp2(args.Number("semitones", 0.0, -24.0, 24.0) / 12.0);
  options.formant = args.Number("formant", 1.0, 0.5, 2.0);
  options.speed = args.Number("speed", 1.0, 0.1, 10.0);
  options.streaming = args.Has("streaming");
  if (args.Has("buffer") && !options.streaming) throw UsageError("--buffer needs --streaming");
  options.buffer = args.Integer("buffer", options.buffer, 1, 1 << 20);
  return options;
}

void CheckSynthesisSize(double y_length, double frames, int bins, int fs, bool held_output) {
  if (!(y_length <= static_cast<double>(kMaxOutputSamples)))
    throw Failure(
        Format("the output would be %.4g samples (%.4g s at %d Hz), more than the %lld "
               "samples kalvo writes",
               y_length, y_length / fs, fs, kMaxOutputSamples));
  // The F0 contours (as read and as transformed), the rows of a block of
  // frames (as read, transformed and held by the synthesis, for both
  // streams), and the output when it is held whole.
  const double block = std::min(frames, static_cast<double>(BlockFrames(bins)));
  const double bytes =
      2.0 * 8.0 * frames + 3.0 * 2.0 * 8.0 * block * bins + (held_output ? 8.0 * y_length : 0.0);
  if (!(bytes <= static_cast<double>(kMaxSynthesisBytes)))
    throw Failure(
        Format("the synthesis would need %.1f GiB (%.4g samples at %d Hz from %.4g "
               "frames of %d bins), more than kalvo's bound of %lld GiB",
               bytes / (1 << 30), y_length, fs, frames, bins, kMaxSynthesisBytes >> 30));
}

RenderPlan PlanRender(int fs, double frame_period, int fft_size, const std::vector<double> &f0,
                      const RenderOptions &options, long long source_samples, bool held_output) {
  const int bins = fft_size / 2 + 1;
  const double source_frames = static_cast<double>(f0.size());
  RenderPlan p;
  p.fs = fs;
  p.frame_period = frame_period;
  p.fft_size = fft_size;
  if (options.speed != 1.0) {
    const double length =
        std::max(1.0, std::round(static_cast<double>(source_samples) / options.speed));
    CheckSynthesisSize(length, source_frames, bins, fs, held_output);
    p.y_length = static_cast<long long>(length);
    const int frames = std::max(2, FramesForSamples(fs, p.y_length, frame_period));
    CheckSynthesisSize(length, frames, bins, fs, held_output);
    p.f0.resize(static_cast<size_t>(frames));
    for (int j = 0; j < frames; ++j) p.f0[j] = ResampledF0(f0, j, options.speed);
  } else {
    CheckSynthesisSize(static_cast<double>(source_samples), source_frames, bins, fs, held_output);
    p.y_length = source_samples;
    p.f0 = f0;
  }
  if (options.pitch != 1.0) ScalePitch(&p.f0, options.pitch);
  UnvoiceBelowLowestF0(&p.f0, fs, fft_size);
  return p;
}

TransformedRows::TransformedRows(RowSource *source, int source_frames, int bins,
                                 const RenderOptions &options)
    : source_(source),
      source_frames_(source_frames),
      bins_(bins),
      options_(options),
      envelope_(source, true, source_frames, bins),
      aperiodicity_(source, false, source_frames, bins),
      scratch_(static_cast<size_t>(bins)) {}

void TransformedRows::Resample(RowWindow *window, int first, int count, double *const *rows) {
  int i0, i1, last0, last1;
  double u;
  SpeedSource(first, options_.speed, source_frames_, &i0, &i1, &u);
  SpeedSource(first + count - 1, options_.speed, source_frames_, &last0, &last1, &u);
  window->Cover(i0, last1 + 1);
  for (int j = 0; j < count; ++j) {
    SpeedSource(first + j, options_.speed, source_frames_, &i0, &i1, &u);
    ResampleRow(window->Row(i0), window->Row(i1), u, bins_, rows[j]);
  }
}

void TransformedRows::Envelope(int first, int count, double *const *rows) {
  if (options_.speed != 1.0)
    Resample(&envelope_, first, count, rows);
  else
    source_->Envelope(first, count, rows);
  if (options_.formant != 1.0)
    for (int j = 0; j < count; ++j)
      WarpFormantRow(rows[j], bins_, options_.formant, scratch_.data());
}

void TransformedRows::Aperiodicity(int first, int count, double *const *rows) {
  if (options_.speed != 1.0)
    Resample(&aperiodicity_, first, count, rows);
  else
    source_->Aperiodicity(first, count, rows);
}

namespace {

// Fetches the rows of the plan's frames a block at a time, in order.
class BlockReader {
 public:
  BlockReader(RowSource *rows, int frames, int bins)
      : rows_(rows),
        frames_(frames),
        block_(BlockFrames(bins)),
        envelope_(block_, bins),
        aperiodicity_(block_, bins) {}
  // Rows of the next block; returns its frame count (0 at the end).
  int Next() {
    first_ += count_;
    count_ = std::min(block_, frames_ - first_);
    if (count_ <= 0) return 0;
    rows_->Envelope(first_, count_, envelope_.pointers());
    rows_->Aperiodicity(first_, count_, aperiodicity_.pointers());
    return count_;
  }
  Matrix &envelope() { return envelope_; }
  Matrix &aperiodicity() { return aperiodicity_; }

 private:
  RowSource *rows_;
  int frames_;
  int block_;
  int first_ = 0;
  int count_ = 0;
  Matrix envelope_;
  Matrix aperiodicity_;
};

void ShowShare(StageProgress *progress, long long done, long long total) {
  if (progress != nullptr && total > 0) progress->Advance(static_cast<double>(done) / total);
}

// Synthesis on the library's offline synthesizer, fed a block of frames at a
// time: the samples of Synthesis on the whole streams.
void OfflineSynthesis(const RenderPlan &p, RowSource *rows, StageProgress *progress,
                      AudioStreamWriter *output) {
  const int y_length = static_cast<int>(p.y_length);
  kalvo_internal::SynthesisStream stream(p.f0.data(), p.frames(), p.fft_size, p.frame_period, p.fs,
                                         y_length);
  BlockReader blocks(rows, p.frames(), p.fft_size / 2 + 1);
  std::vector<double> y(static_cast<size_t>(std::min(kBlockSamples, y_length)));
  int done = 0;
  while (done < y_length) {
    const int got = stream.Read(y.data(), std::min(kBlockSamples, y_length - done));
    if (got > 0) {
      output->Write(y.data(), got);
      done += got;
      ShowShare(progress, done, y_length);
      continue;
    }
    const int count = blocks.Next();
    if (count == 0) throw Failure("the synthesis stopped before the end of its output");
    stream.AddFrames(blocks.envelope().const_pointers(), blocks.aperiodicity().const_pointers(),
                     count);
  }
}

// The streaming synthesizer releases its blocks when it is done with them.
class SynthesizerRecord {
 public:
  SynthesizerRecord(int fs, double frame_period, int fft_size, int buffer_size, int slots) {
    InitializeSynthesizer(fs, frame_period, fft_size, buffer_size, slots, &record_);
  }
  ~SynthesizerRecord() { DestroySynthesizer(&record_); }
  SynthesizerRecord(const SynthesizerRecord &) = delete;
  SynthesizerRecord &operator=(const SynthesizerRecord &) = delete;
  KalvoSynthesizer *get() { return &record_; }

 private:
  KalvoSynthesizer record_;
};

// The streaming synthesizer, one frame per block. It references the rows of
// the blocks it holds (at most `slots`, released oldest first), so each
// frame's rows are copied into a ring of slots + 2 rows that outlives them.
void StreamingSynthesis(const RenderPlan &p, RowSource *rows, int buffer_size,
                        StageProgress *progress, AudioStreamWriter *output) {
  const int frames = p.frames();
  const long long y_length = p.y_length;
  const int bins = p.fft_size / 2 + 1;
  const int samples_per_frame = std::max(1, static_cast<int>(p.fs * p.frame_period / 1000.0));
  // A buffer is delivered once a pulse beyond it is known, and blocks are
  // released as the output passes them: the ring must span a buffer, a
  // pulse period (under fft_size samples) and a few frames of margin.
  const int span = (buffer_size + p.fft_size) / samples_per_frame + 1;
  const int slots = 2 * span + 8;
  // Copies of the last frame after the end push the final buffers out.
  const int padding = span + 4;
  std::vector<double> f0(p.f0);
  f0.resize(static_cast<size_t>(frames) + static_cast<size_t>(padding), f0.back());

  const int ring = slots + 2;
  Matrix envelope_ring(ring, bins), aperiodicity_ring(ring, bins);
  std::vector<double *> envelope_cells(static_cast<size_t>(ring));
  std::vector<double *> aperiodicity_cells(static_cast<size_t>(ring));
  BlockReader blocks(rows, frames, bins);
  int block_first = 0, block_count = 0;

  SynthesizerRecord record(p.fs, p.frame_period, p.fft_size, buffer_size, slots);
  KalvoSynthesizer *synthesizer = record.get();
  randn_reseed();          // the same noise on every run
  long long produced = 0;  // samples delivered by the synthesizer, some beyond y_length
  bool locked = false;
  auto drain = [&]() {
    while (produced < y_length && Synthesis2(synthesizer) == 1) {
      output->Write(synthesizer->output_buffer,
                    static_cast<int>(std::min<long long>(buffer_size, y_length - produced)));
      produced += buffer_size;
      ShowShare(progress, std::min(produced, y_length), y_length);
    }
  };
  for (int i = 0; i < frames + padding && produced < y_length; ++i) {
    // Frame i's rows (the last frame's for the padding) into its ring slot,
    // whose previous frame the synthesizer has released.
    const int frame = std::min(i, frames - 1);
    if (frame >= block_first + block_count) {
      block_first += block_count;
      block_count = blocks.Next();
    }
    const int slot = i % ring;
    if (i >= ring && synthesizer->oldest_block <= i - ring)
      throw Failure("the streaming synthesizer still holds a frame it should have released");
    std::copy(blocks.envelope()[frame - block_first], blocks.envelope()[frame - block_first] + bins,
              envelope_ring[slot]);
    std::copy(blocks.aperiodicity()[frame - block_first],
              blocks.aperiodicity()[frame - block_first] + bins, aperiodicity_ring[slot]);
    envelope_cells[slot] = envelope_ring[slot];
    aperiodicity_cells[slot] = aperiodicity_ring[slot];
    while (AddParameters(&f0[i], 1, &envelope_cells[slot], &aperiodicity_cells[slot],
                         synthesizer) == 0) {
      const long long before = produced;
      drain();
      if (produced == before && IsLocked(synthesizer) == 1) {
        locked = true;
        break;
      }
      if (produced >= y_length) break;
    }
    if (locked) break;
    drain();
  }
  if (locked) throw Failure("the streaming synthesizer locked up");
  if (produced < y_length)
    throw Failure(
        Format("the streaming synthesizer delivered %lld of %lld samples", produced, y_length));
}

}  // namespace

void Synthesize(const RenderPlan &p, RowSource *rows, const RenderOptions &options,
                StageProgress *progress, AudioStreamWriter *output) {
  if (p.frames() < 2) throw Failure("too few frames to synthesize (at least 2 are needed)");
  if (options.streaming) {
    if (p.fs * p.frame_period / 1000.0 < 1.0)
      throw Failure("the frame period is shorter than one sample");
    StreamingSynthesis(p, rows, options.buffer, progress, output);
    return;
  }
  OfflineSynthesis(p, rows, progress, output);
}

}  // namespace kalvo_cli
