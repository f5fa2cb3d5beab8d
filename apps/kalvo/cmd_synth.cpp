// kalvo synth PREFIX -o OUT: synthesis from parameter files.
#include <cmath>
#include <cstdio>

#include "audio.h"
#include "cli.h"
#include "commands.h"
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
    "writes them) and synthesizes OUT.wav (16-bit PCM). The sampling rate and FFT\n"
    "size come from the PREFIX.sp header. The waveform ends at the last frame.\n"
    "\n"
    "options:\n"
    "  -o, --output FILE    the WAV file to write (required)\n"
    "%s"
    "  -q, --quiet          no notes and no progress display\n"
    "\n"
    "example:\n"
    "  kalvo analyze speech.wav -o speech\n"
    "  kalvo synth speech -o slower.wav --speed 0.8\n";

// Reads and checks the three files of a prefix, decoding coded forms.
Parameters ReadParameters(const std::string &prefix) {
  const std::vector<std::string> names = ParameterFileNames(prefix);
  ParameterHeader f0_header, sp_header, ap_header;
  Parameters p;
  p.f0 = ReadF0File(names[0], &f0_header);
  Matrix envelope = ReadMatrixFile(names[1], ParameterKind::kSpectralEnvelope, &sp_header);
  Matrix aperiodicity = ReadMatrixFile(names[2], ParameterKind::kAperiodicity, &ap_header);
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
  std::vector<OptionSpec> specs = {{"output", 'o', true}, {"quiet", 'q', false}};
  AddRenderOptions(&specs);
  const ParsedArgs args = ParseOptions(specs, raw);
  if (args.help) {
    std::printf(kHelp, kRenderOptionsHelp);
    return kExitOk;
  }
  SetQuiet(args.Has("quiet"));
  ExpectPositionals(args, {"PREFIX"});
  if (!args.Has("output")) throw UsageError("missing -o OUT.wav");
  const std::string prefix = args.positionals[0];
  const std::string output_path = args.Text("output", "");
  const RenderOptions render = GetRenderOptions(args);
  CheckOutputsAgainstInputs({output_path}, ParameterFileNames(prefix));

  const Parameters p = ReadParameters(prefix);
  if (p.frames() < 2)
    throw Failure(Format("%s.f0: too few frames to synthesize (%d)", prefix.c_str(), p.frames()));
  OutputFile output(output_path);
  // The frames span (frames - 1) frame periods; the waveform ends at the last.
  const long long source_samples =
      static_cast<long long>((p.frames() - 1) * p.frame_period / 1000.0 * p.fs) + 1;
  long long y_length = 0;
  const Parameters transformed = Transform(p, render, source_samples, &y_length);
  StageProgress progress(StderrIsTerminal() && !Quiet(), 1);
  const std::vector<double> y = Synthesize(transformed, y_length, render, &progress);
  progress.Finish();
  WriteWav(y, p.fs, output);
  output.Commit();
  return kExitOk;
}

}  // namespace kalvo_cli
