// kalvo synth PREFIX -o OUT: synthesis from parameter files.
#include <cmath>
#include <cstdio>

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
    "  -q, --quiet          no notes and no progress display\n"
    "\n"
    "example:\n"
    "  kalvo analyze speech.wav -o speech\n"
    "  kalvo synth speech -o slower.wav --speed 0.8\n";

// The frames span (frames - 1) frame periods; the waveform ends at the last.
double SourceSamples(int frames, double frame_period, int fs) {
  return std::trunc((frames - 1) * frame_period / 1000.0 * fs) + 1.0;
}

// Reads and checks the three files of a prefix, decoding coded forms.
Parameters ReadParameters(const std::string &prefix) {
  const std::vector<std::string> names = ParameterFileNames(prefix);
  ParameterHeader f0_header, sp_header, ap_header;
  Parameters p;
  p.f0 = ReadF0File(InputFile(names[0]).path(), &f0_header);
  Matrix envelope =
      ReadMatrixFile(InputFile(names[1]).path(), ParameterKind::kSpectralEnvelope, &sp_header);
  Matrix aperiodicity =
      ReadMatrixFile(InputFile(names[2]).path(), ParameterKind::kAperiodicity, &ap_header);
  if (f0_header.frames != sp_header.frames || f0_header.frames != ap_header.frames)
    throw Failure(Format("%s.*: the files disagree on the number of frames (%d, %d, %d)",
                         prefix.c_str(), f0_header.frames, sp_header.frames, ap_header.frames));
  if (std::fabs(f0_header.frame_period - sp_header.frame_period) > 1e-9 ||
      std::fabs(f0_header.frame_period - ap_header.frame_period) > 1e-9)
    throw Failure(Format("%s.*: the files disagree on the frame period", prefix.c_str()));
  if (sp_header.fft_size != ap_header.fft_size || sp_header.fs != ap_header.fs)
    throw Failure(
        Format("%s.*: the envelope and aperiodicity files disagree on the sampling rate "
               "or FFT size",
               prefix.c_str()));
  p.fs = sp_header.fs;
  p.fft_size = sp_header.fft_size;
  p.frame_period = f0_header.frame_period;
  const int frames = f0_header.frames;
  const int bins = p.fft_size / 2 + 1;
  // Before the decoded rows are made: coded files are far smaller than them.
  CheckSynthesisSize(SourceSamples(p.frames(), p.frame_period, p.fs), frames, bins, p.fs);
  for (int i = 0; i < envelope.rows(); ++i)
    for (int k = 0; k < envelope.columns(); ++k)
      if (sp_header.dimensions == 0 && !(envelope[i][k] > 0.0))
        throw Failure(
            Format("%s: frame %d holds a power that is not positive", names[1].c_str(), i));
  if (sp_header.dimensions == 0) {
    p.spectrogram = std::move(envelope);
  } else {
    p.spectrogram = Matrix(frames, bins);
    DecodeSpectralEnvelope(envelope.const_pointers(), frames, p.fs, p.fft_size,
                           sp_header.dimensions, p.spectrogram.pointers());
    // Coefficients far out of range decode to powers of 0 or infinity.
    for (int i = 0; i < frames; ++i)
      for (int k = 0; k < bins; ++k)
        if (!(p.spectrogram[i][k] > 0.0) || !std::isfinite(p.spectrogram[i][k]))
          throw Failure(
              Format("%s: frame %d decodes to a power that is not a positive finite "
                     "number",
                     names[1].c_str(), i));
  }
  if (ap_header.dimensions == 0) {
    p.aperiodicity = std::move(aperiodicity);
  } else {
    const int bands = GetNumberOfAperiodicities(p.fs);
    if (ap_header.dimensions != bands)
      throw Failure(Format("%s: %d coded bands, but a sampling rate of %d Hz has %d",
                           names[2].c_str(), ap_header.dimensions, p.fs, bands));
    p.aperiodicity = Matrix(frames, bins);
    DecodeAperiodicity(aperiodicity.const_pointers(), frames, p.fs, p.fft_size,
                       p.aperiodicity.pointers());
  }
  return p;
}

}  // namespace

int RunSynth(const Args &raw) {
  std::vector<OptionDef> options = {
      {"output", 'o', true}, {"f0", 0, true}, {"f0-file", 0, true}, {"quiet", 'q', false}};
  AddRenderOptions(&options);
  AddOutputFormatOptions(&options);
  const ParsedArgs args = ParseOptions(options, raw);
  if (args.help) {
    std::fprintf(Results(), kHelp, kRenderOptionsHelp, kOutputFormatHelp);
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

  // Read first: a contour that does not fit fails before the synthesis.
  F0Contour contour;
  if (!f0_path.empty()) contour = ReadF0Contour(InputFile(f0_path));
  Parameters p = ReadParameters(prefix);
  if (!f0_path.empty()) p.f0 = F0OnGrid(contour, p.frames(), p.frame_period, p.fs);
  CheckOutputFormat(format, p.fs, output_path);
  if (p.frames() < 2)
    throw Failure(Format("%s.f0: too few frames to synthesize (%d)", prefix.c_str(), p.frames()));
  if (output_path != "-") CreateParentFolders(output_path);
  OutputFile output(output_path);
  const double samples = SourceSamples(p.frames(), p.frame_period, p.fs);
  CheckSynthesisSize(samples, p.frames(), p.fft_size / 2 + 1, p.fs);
  const long long source_samples = static_cast<long long>(samples);
  long long y_length = 0;
  const Parameters transformed = Transform(p, render, source_samples, &y_length);
  StageProgress progress(StderrIsTerminal() && !Quiet(), 1);
  const std::vector<double> y = Synthesize(transformed, y_length, render, &progress);
  progress.Finish();
  WriteAudio(y, p.fs, format, output);
  output.Commit();
  return kExitOk;
}

}  // namespace kalvo_cli
