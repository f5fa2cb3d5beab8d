// kalvo synth PREFIX -o OUT: synthesis from parameter files.
#include <cmath>
#include <cstdio>

#include "analysis.h"
#include "audio.h"
#include "cli.h"
#include "commands.h"
#include "library.h"
#include "outputs.h"
#include "parameters.h"
#include "progress.h"
#include "render.h"
#include "streams.h"

namespace kalvo_cli {

namespace {
const char kHelp[] =
    "usage: kalvo synth PREFIX -o OUT.wav [options]\n"
    "\n"
    "Reads PREFIX.f0, PREFIX.sp and PREFIX.ap (full or coded, as kalvo analyze\n"
    "writes them) and synthesizes OUT.wav (16-bit PCM). The sampling rate and FFT\n"
    "size come from the PREFIX.sp header. The waveform ends at the last frame.\n"
    "\n"
    "options:\n"
    "  -o, --output FILE    the WAV file to write (required)\n"
    "%s"
    "%s"
    "  -q, --quiet          no notes and no progress display\n"
    "\n"
    "example:\n"
    "  kalvo analyze speech.wav -o speech\n"
    "  kalvo synth speech -o slower.wav --speed 0.8\n";

// The headers and the F0 contour of a prefix's three files, with every
// value checked: the checks and messages of reading the whole files, in
// their order, though the envelope and aperiodicity are only read through.
struct ParameterFiles {
  std::vector<std::string> names;
  std::vector<double> f0;
  ParameterHeader f0_header, envelope, aperiodicity;
};

ParameterFiles CheckParameters(const std::string &prefix) {
  ParameterFiles p;
  p.names = ParameterFileNames(prefix);
  p.f0 = ReadF0File(p.names[0], &p.f0_header);
  int not_positive;
  {
    ParameterStreamReader envelope(p.names[1], ParameterKind::kSpectralEnvelope);
    not_positive = envelope.CheckValues();
    p.envelope = envelope.header();
  }
  {
    ParameterStreamReader aperiodicity(p.names[2], ParameterKind::kAperiodicity);
    aperiodicity.CheckValues();
    p.aperiodicity = aperiodicity.header();
  }
  if (p.f0_header.frames != p.envelope.frames || p.f0_header.frames != p.aperiodicity.frames)
    throw Failure(Format("%s.*: the files disagree on the number of frames (%d, %d, %d)",
                         prefix.c_str(), p.f0_header.frames, p.envelope.frames,
                         p.aperiodicity.frames));
  if (std::fabs(p.f0_header.frame_period - p.envelope.frame_period) > 1e-9 ||
      std::fabs(p.f0_header.frame_period - p.aperiodicity.frame_period) > 1e-9)
    throw Failure(Format("%s.*: the files disagree on the frame period", prefix.c_str()));
  if (p.envelope.fft_size != p.aperiodicity.fft_size || p.envelope.fs != p.aperiodicity.fs)
    throw Failure(
        Format("%s.*: the envelope and aperiodicity files disagree on the sampling rate "
               "or FFT size",
               prefix.c_str()));
  if (not_positive >= 0)
    throw Failure(Format("%s: frame %d holds a power that is not positive", p.names[1].c_str(),
                         not_positive));
  if (p.aperiodicity.dimensions != 0) {
    const int bands = GetNumberOfAperiodicities(p.envelope.fs);
    if (p.aperiodicity.dimensions != bands)
      throw Failure(Format("%s: %d coded bands, but a sampling rate of %d Hz has %d",
                           p.names[2].c_str(), p.aperiodicity.dimensions, p.envelope.fs, bands));
  }
  return p;
}

// The rows of the envelope and aperiodicity files in frame order, decoded
// from coded forms a block at a time.
class FileRows : public RowSource {
 public:
  explicit FileRows(const ParameterFiles &files)
      : envelope_(files.names[1], ParameterKind::kSpectralEnvelope),
        aperiodicity_(files.names[2], ParameterKind::kAperiodicity),
        fs_(files.envelope.fs),
        fft_size_(files.envelope.fft_size) {}

  void Envelope(int, int count, double *const *rows) override {
    const int dimensions = envelope_.header().dimensions;
    if (dimensions == 0) {
      envelope_.Read(count, rows);
      return;
    }
    Matrix coded(count, dimensions);
    envelope_.Read(count, coded.pointers());
    DecodeSpectralEnvelope(coded.const_pointers(), count, fs_, fft_size_, dimensions,
                           const_cast<double **>(rows));
  }

  void Aperiodicity(int, int count, double *const *rows) override {
    const int dimensions = aperiodicity_.header().dimensions;
    if (dimensions == 0) {
      aperiodicity_.Read(count, rows);
      return;
    }
    Matrix coded(count, dimensions);
    aperiodicity_.Read(count, coded.pointers());
    DecodeAperiodicity(coded.const_pointers(), count, fs_, fft_size_, const_cast<double **>(rows));
  }

 private:
  ParameterStreamReader envelope_;
  ParameterStreamReader aperiodicity_;
  int fs_;
  int fft_size_;
};

}  // namespace

int RunSynth(const Args &raw) {
  std::vector<OptionSpec> specs = {{"output", 'o', true}, {"quiet", 'q', false}};
  AddRenderOptions(&specs);
  AddThreadsOption(&specs);
  const ParsedArgs args = ParseOptions(specs, raw);
  if (args.help) {
    std::printf(kHelp, kRenderOptionsHelp, kThreadsOptionHelp);
    return kExitOk;
  }
  SetQuiet(args.Has("quiet"));
  ExpectPositionals(args, {"PREFIX"});
  if (!args.Has("output")) throw UsageError("missing -o OUT.wav");
  const std::string prefix = args.positionals[0];
  const std::string output_path = args.Text("output", "");
  const RenderOptions render = GetRenderOptions(args);
  CheckOutputsAgainstInputs({output_path}, ParameterFileNames(prefix));

  ApplyThreads(GetThreadsOption(args));

  const ParameterFiles files = CheckParameters(prefix);
  const int frames = files.f0_header.frames;
  const double frame_period = files.f0_header.frame_period;
  if (frames < 2)
    throw Failure(Format("%s.f0: too few frames to synthesize (%d)", prefix.c_str(), frames));
  OutputFile output(output_path);
  // The frames span (frames - 1) frame periods; the waveform ends at the last.
  const long long source_samples =
      static_cast<long long>((frames - 1) * frame_period / 1000.0 * files.envelope.fs) + 1;
  const RenderPlan plan = PlanRender(files.envelope.fs, frame_period, files.envelope.fft_size,
                                     files.f0, render, source_samples);
  StageProgress progress(StderrIsTerminal() && !Quiet(), 1);
  progress.Begin(render.streaming ? "streaming synthesis" : "synthesis");
  FileRows rows(files);
  TransformedRows transformed(&rows, frames, files.envelope.fft_size / 2 + 1, render);
  WavStreamWriter writer(output, files.envelope.fs, plan.y_length);
  Synthesize(plan, &transformed, render, &progress, &writer);
  progress.Finish();
  writer.Finish();
  output.Commit();
  return kExitOk;
}

}  // namespace kalvo_cli
