#include "render.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "cli.h"
#include "library.h"
#include "progress.h"
#include "transform.h"

namespace kalvo_cli {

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
  if (args.Has("semitones"))
    options.pitch = std::exp2(args.Number("semitones", 0.0, -24.0, 24.0) / 12.0);
  options.formant = args.Number("formant", 1.0, 0.5, 2.0);
  options.speed = args.Number("speed", 1.0, 0.1, 10.0);
  options.streaming = args.Has("streaming");
  if (args.Has("buffer") && !options.streaming) throw UsageError("--buffer needs --streaming");
  options.buffer = args.Integer("buffer", options.buffer, 1, 1 << 20);
  return options;
}

void CheckSynthesisSize(double y_length, double frames, int bins, int fs) {
  if (!(y_length <= static_cast<double>(kMaxOutputSamples)))
    throw Failure(
        Format("the output would be %.4g samples (%.4g s at %d Hz), more than the %lld "
               "samples kalvo writes",
               y_length, y_length / fs, fs, kMaxOutputSamples));
  // The waveform, and the envelope and aperiodicity it is made from (twice:
  // as read and as transformed).
  const double bytes = 8.0 * y_length + 4.0 * 8.0 * frames * bins;
  if (!(bytes <= static_cast<double>(kMaxSynthesisBytes)))
    throw Failure(
        Format("the synthesis would need %.1f GiB (%.4g samples at %d Hz from %.4g "
               "frames of %d bins), more than kalvo's bound of %lld GiB",
               bytes / (1 << 30), y_length, fs, frames, bins, kMaxSynthesisBytes >> 30));
}

Parameters Transform(const Parameters &in, const RenderOptions &options, long long source_samples,
                     long long *y_length) {
  const int bins = in.spectrogram.columns();
  Parameters p;
  if (options.speed != 1.0) {
    const double length =
        std::max(1.0, std::round(static_cast<double>(source_samples) / options.speed));
    CheckSynthesisSize(length, in.frames(), bins, in.fs);
    *y_length = static_cast<long long>(length);
    const int frames = std::max(2, FramesForSamples(in.fs, *y_length, in.frame_period));
    CheckSynthesisSize(length, frames, bins, in.fs);
    p = ChangeSpeed(in, options.speed, frames);
  } else {
    CheckSynthesisSize(static_cast<double>(source_samples), in.frames(), bins, in.fs);
    *y_length = source_samples;
    p = in;
  }
  if (options.pitch != 1.0) ScalePitch(&p.f0, options.pitch);
  if (options.formant != 1.0) WarpFormants(&p.spectrogram, options.formant);
  UnvoiceBelowLowestF0(&p);
  return p;
}

namespace {

std::vector<double> StreamingSynthesis(const Parameters &p, int y_length, int buffer_size) {
  const int frames = p.frames();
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
  std::vector<double *> spectrogram_rows(static_cast<size_t>(frames) +
                                         static_cast<size_t>(padding));
  std::vector<double *> aperiodicity_rows(static_cast<size_t>(frames) +
                                          static_cast<size_t>(padding));
  Matrix spectrogram = p.spectrogram;  // the synthesizer takes non-const rows
  Matrix aperiodicity = p.aperiodicity;
  for (int i = 0; i < frames + padding; ++i) {
    spectrogram_rows[i] = spectrogram[std::min(i, frames - 1)];
    aperiodicity_rows[i] = aperiodicity[std::min(i, frames - 1)];
  }

  KalvoSynthesizer synthesizer;
  InitializeSynthesizer(p.fs, p.frame_period, p.fft_size, buffer_size, slots, &synthesizer);
  randn_reseed();  // the same noise on every run
  std::vector<double> y;
  y.reserve(static_cast<size_t>(y_length) + buffer_size);
  bool locked = false;
  auto drain = [&]() {
    while (static_cast<long long>(y.size()) < y_length && Synthesis2(&synthesizer) == 1)
      y.insert(y.end(), synthesizer.output_buffer, synthesizer.output_buffer + buffer_size);
  };
  for (int i = 0; i < frames + padding && static_cast<long long>(y.size()) < y_length; ++i) {
    while (AddParameters(&f0[i], 1, &spectrogram_rows[i], &aperiodicity_rows[i], &synthesizer) ==
           0) {
      const size_t before = y.size();
      drain();
      if (y.size() == before && IsLocked(&synthesizer) == 1) {
        locked = true;
        break;
      }
      if (static_cast<long long>(y.size()) >= y_length) break;
    }
    if (locked) break;
    drain();
  }
  DestroySynthesizer(&synthesizer);
  if (locked) throw Failure("the streaming synthesizer locked up");
  if (static_cast<long long>(y.size()) < y_length)
    throw Failure(
        Format("the streaming synthesizer delivered %zu of %d samples", y.size(), y_length));
  y.resize(static_cast<size_t>(y_length));
  return y;
}

}  // namespace

std::vector<double> Synthesize(const Parameters &p, long long y_length,
                               const RenderOptions &options, StageProgress *progress) {
  if (p.frames() < 2) throw Failure("too few frames to synthesize (at least 2 are needed)");
  if (options.streaming) {
    if (progress != nullptr) progress->Begin("streaming synthesis");
    if (p.fs * p.frame_period / 1000.0 < 1.0)
      throw Failure("the frame period is shorter than one sample");
    return StreamingSynthesis(p, static_cast<int>(y_length), options.buffer);
  }
  if (progress != nullptr) progress->Begin("synthesis");
  std::vector<double> y(static_cast<size_t>(y_length), 0.0);
  Synthesis(p.f0.data(), p.frames(), p.spectrogram.const_pointers(),
            p.aperiodicity.const_pointers(), p.fft_size, p.frame_period, p.fs,
            static_cast<int>(y_length), y.data());
  return y;
}

}  // namespace kalvo_cli
