// kalvo synth PREFIX -o OUT: synthesis from parameter files.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "analysis.h"
#include "audio.h"
#include "cli.h"
#include "commands.h"
#include "f0file.h"
#include "inputs.h"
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
    "writes them) and synthesizes OUT.wav. The sampling rate and FFT\n"
    "size come from the PREFIX.sp header. The waveform ends at the last frame.\n"
    "\n"
    "options:\n"
    "  -o, --output FILE    the audio file to write (required); missing folders are\n"
    "                       made; \"-\" is standard output\n"
    "  --f0 FILE            synthesize with this F0 contour instead of PREFIX.f0: the\n"
    "                       text, CSV or JSON kalvo f0 prints (edited as you like),\n"
    "                       \"time f0\" lines, or a binary .f0 file. It is taken\n"
    "                       onto PREFIX's frames: equal times give their value,\n"
    "                       others the linear interpolation between two voiced\n"
    "                       neighbours, else the nearer one's; it must span them\n"
    "                       (also --f0-file FILE)\n"
    "%s"
    "%s"
    "%s"
    "  -q, --quiet          no notes and no progress display\n"
    "\n"
    "example:\n"
    "  kalvo analyze speech.wav -o speech\n"
    "  kalvo synth speech -o slower.wav --speed 0.8\n";

// The frames span (frames - 1) frame periods; the waveform ends at the last.
double SourceSamples(int frames, double frame_period, int fs) {
  return std::trunc((frames - 1) * frame_period / 1000.0 * fs) + 1.0;
}

// Decodes count coded envelope rows and checks that every power is positive
// and finite (coefficients far out of range decode to 0 or infinity).
void DecodeEnvelopeRows(const double *const *coded, int count, int first, int fs, int fft_size,
                        int dimensions, double *const *rows, const std::string &name) {
  DecodeSpectralEnvelope(coded, count, fs, fft_size, dimensions, const_cast<double **>(rows));
  const int bins = fft_size / 2 + 1;
  for (int i = 0; i < count; ++i)
    for (int k = 0; k < bins; ++k)
      if (!(rows[i][k] > 0.0) || !std::isfinite(rows[i][k]))
        throw Failure(Format("%s: frame %d decodes to a power that is not a positive finite number",
                             name.c_str(), first + i));
}

// The three files of a prefix, each opened once, with their headers and the
// F0 contour; every value checked (the checks and messages of reading the
// whole files, in their order), though the envelope and aperiodicity are
// only read through, a block of frames at a time.
struct ParameterFiles {
  explicit ParameterFiles(const std::string &prefix)
      : names(ParameterFileNames(prefix)),
        f0_file(names[0]),
        envelope_file(names[1]),
        aperiodicity_file(names[2]) {}
  std::vector<std::string> names;
  InputFile f0_file, envelope_file, aperiodicity_file;
  std::vector<double> f0;
  ParameterHeader f0_header, envelope, aperiodicity;
};

void CheckParameters(const std::string &prefix, ParameterFiles *p) {
  p->f0 = ReadF0File(p->f0_file.path(), &p->f0_header);
  int not_positive;
  {
    ParameterStreamReader envelope(p->envelope_file.path(), ParameterKind::kSpectralEnvelope);
    not_positive = envelope.CheckValues();
    p->envelope = envelope.header();
  }
  {
    ParameterStreamReader aperiodicity(p->aperiodicity_file.path(), ParameterKind::kAperiodicity);
    aperiodicity.CheckValues();
    p->aperiodicity = aperiodicity.header();
  }
  const ParameterHeader &f0 = p->f0_header, &sp = p->envelope, &ap = p->aperiodicity;
  if (f0.frames != sp.frames || f0.frames != ap.frames)
    throw Failure(Format("%s.*: the files disagree on the number of frames (%d, %d, %d)",
                         prefix.c_str(), f0.frames, sp.frames, ap.frames));
  if (std::fabs(f0.frame_period - sp.frame_period) > 1e-9 ||
      std::fabs(f0.frame_period - ap.frame_period) > 1e-9)
    throw Failure(Format("%s.*: the files disagree on the frame period", prefix.c_str()));
  if (sp.fft_size != ap.fft_size || sp.fs != ap.fs)
    throw Failure(
        Format("%s.*: the envelope and aperiodicity files disagree on the sampling rate "
               "or FFT size",
               prefix.c_str()));
  const int bins = sp.fft_size / 2 + 1;
  CheckSynthesisSize(SourceSamples(f0.frames, f0.frame_period, sp.fs), f0.frames, bins, sp.fs,
                     false);
  if (not_positive >= 0)
    throw Failure(Format("%s: frame %d holds a power that is not positive", p->names[1].c_str(),
                         not_positive));
  if (sp.dimensions != 0) {
    // Decoded a block at a time, to check the powers before the synthesis.
    ParameterStreamReader envelope(p->envelope_file.path(), ParameterKind::kSpectralEnvelope);
    const int block = BlockFrames(bins);
    Matrix coded(block, sp.dimensions), rows(block, bins);
    for (int first = 0; first < sp.frames; first += block) {
      const int count = std::min(block, sp.frames - first);
      envelope.Read(count, coded.pointers());
      DecodeEnvelopeRows(coded.const_pointers(), count, first, sp.fs, sp.fft_size, sp.dimensions,
                         rows.pointers(), p->names[1]);
    }
  }
  if (ap.dimensions != 0) {
    const int bands = GetNumberOfAperiodicities(sp.fs);
    if (ap.dimensions != bands)
      throw Failure(Format("%s: %d coded bands, but a sampling rate of %d Hz has %d",
                           p->names[2].c_str(), ap.dimensions, sp.fs, bands));
  }
}

// The rows of the envelope and aperiodicity files in frame order, decoded
// from coded forms a block at a time.
class FileRows : public RowSource {
 public:
  explicit FileRows(const ParameterFiles &files)
      : envelope_(files.envelope_file.path(), ParameterKind::kSpectralEnvelope),
        aperiodicity_(files.aperiodicity_file.path(), ParameterKind::kAperiodicity),
        name_(files.names[1]),
        fs_(files.envelope.fs),
        fft_size_(files.envelope.fft_size) {}

  void Envelope(int first, int count, double *const *rows) override {
    const int dimensions = envelope_.header().dimensions;
    if (dimensions == 0) {
      envelope_.Read(count, rows);
      return;
    }
    Matrix coded(count, dimensions);
    envelope_.Read(count, coded.pointers());
    DecodeEnvelopeRows(coded.const_pointers(), count, first, fs_, fft_size_, dimensions, rows,
                       name_);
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
  std::string name_;
  int fs_;
  int fft_size_;
};

}  // namespace

int RunSynth(const Args &raw) {
  std::vector<OptionDef> options = {
      {"output", 'o', true}, {"f0", 0, true}, {"f0-file", 0, true}, {"quiet", 'q', false}};
  AddRenderOptions(&options);
  AddOutputFormatOptions(&options);
  AddThreadsOption(&options);
  const ParsedArgs args = ParseOptions(options, raw);
  if (args.help) {
    std::fprintf(Results(), kHelp, kRenderOptionsHelp, kOutputFormatHelp, kThreadsOptionHelp);
    return kExitOk;
  }
  SetQuiet(args.Has("quiet"));
  ExpectPositionals(args, {"PREFIX"});
  if (!args.Has("output")) throw UsageError("missing -o OUT.wav");
  const std::string prefix = args.positionals[0];
  const std::string output_path = args.Text("output", "");
  if (args.Has("f0") && args.Has("f0-file")) throw UsageError("--f0 and --f0-file are the same");
  const std::string f0_path = args.Text("f0", args.Text("f0-file", ""));
  const RenderOptions render = GetRenderOptions(args);
  CheckOutputsAgainstInputs({output_path}, ParameterFileNames(prefix));
  const AudioFormat format = GetOutputFormat(args, output_path);

  ApplyThreads(GetThreadsOption(args));

  // Read first: a contour that does not fit fails before the synthesis.
  F0Contour contour;
  if (!f0_path.empty()) contour = ReadF0Contour(InputFile(f0_path));
  ParameterFiles files(prefix);
  CheckParameters(prefix, &files);
  const int frames = files.f0_header.frames;
  const double frame_period = files.f0_header.frame_period;
  const int fs = files.envelope.fs;
  const int fft_size = files.envelope.fft_size;
  std::vector<double> f0 = files.f0;
  if (!f0_path.empty()) f0 = F0OnGrid(contour, frames, frame_period, fs);
  CheckOutputFormat(format, fs, output_path);
  if (frames < 2)
    throw Failure(Format("%s.f0: too few frames to synthesize (%d)", prefix.c_str(), frames));
  if (output_path != "-") CreateParentFolders(output_path);
  OutputFile output(output_path);
  const double samples = SourceSamples(frames, frame_period, fs);
  const RenderPlan plan = PlanRender(fs, frame_period, fft_size, f0, render,
                                     static_cast<long long>(samples), output.streamed());
  StageProgress progress(StderrIsTerminal() && !Quiet(), 1);
  progress.Begin(render.streaming ? "streaming synthesis" : "synthesis");
  FileRows rows(files);
  TransformedRows transformed(&rows, frames, fft_size / 2 + 1, render);
  AudioStreamWriter writer(output, fs, plan.y_length, format);
  Synthesize(plan, &transformed, render, &progress, &writer);
  progress.Finish();
  writer.Finish();
  output.Commit();
  return kExitOk;
}

}  // namespace kalvo_cli
