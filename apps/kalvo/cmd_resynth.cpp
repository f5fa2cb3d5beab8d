// kalvo resynth IN OUT: analysis, optional transformation, synthesis.
#include <cstdio>

#include "analysis.h"
#include "audio.h"
#include "cli.h"
#include "commands.h"
#include "f0file.h"
#include "inputs.h"
#include "outputs.h"
#include "progress.h"
#include "render.h"

namespace kalvo_cli {

namespace {
const char kHelp[] =
    "usage: kalvo resynth IN.wav OUT.wav [options]\n"
    "\n"
    "Analyses IN.wav (F0, spectral envelope, aperiodicity) and synthesizes it back\n"
    "into OUT.wav, optionally transposed, formant-shifted or faster or slower.\n"
    "IN.wav or OUT.wav may be \"-\": standard input or output.\n"
    "\n"
    "analysis:\n"
    "%s"
    "transformation and synthesis:\n"
    "%s"
    "output:\n"
    "%s"
    "  --f0-file FILE       synthesize with this F0 contour instead of the one\n"
    "                       estimated (which still guides the envelope and\n"
    "                       aperiodicity analysis): the text, CSV or JSON kalvo f0\n"
    "                       prints (edited as you like), \"time f0\" lines, or a\n"
    "                       binary .f0 file. It is taken onto the analysis frames:\n"
    "                       equal times give their value, others the linear\n"
    "                       interpolation between two voiced neighbours, else the\n"
    "                       nearer one's; it must span the input\n"
    "other:\n"
    "  -q, --quiet          no notes and no progress display\n"
    "\n"
    "example:\n"
    "  kalvo resynth speech.wav higher.wav --semitones 4\n";
}  // namespace

int RunResynth(const Args &raw) {
  std::vector<OptionDef> options = {{"f0-file", 0, true}, {"quiet", 'q', false}};
  AddAnalysisOptions(&options);
  AddRenderOptions(&options);
  AddOutputFormatOptions(&options);
  const ParsedArgs args = ParseOptions(options, raw);
  if (args.help) {
    std::fprintf(Results(), kHelp, kAnalysisOptionsHelp, kRenderOptionsHelp, kOutputFormatHelp);
    return kExitOk;
  }
  SetQuiet(args.Has("quiet"));
  ExpectPositionals(args, {"IN.wav", "OUT.wav"});
  const std::string &input = args.positionals[0];
  const std::string &output_path = args.positionals[1];
  const AnalysisOptions analysis = GetAnalysisOptions(args);
  const RenderOptions render = GetRenderOptions(args);
  CheckOutputsAgainstInputs({output_path}, {input});
  const AudioFormat format = GetOutputFormat(args, output_path);

  const InputFile input_file(input);
  F0Contour contour;
  if (args.Has("f0-file")) contour = ReadF0Contour(InputFile(args.Text("f0-file", "")));
  const Audio audio = ReadAudio(input_file.path());
  CheckAnalysisInput(audio, analysis, input);
  CheckOutputFormat(format, audio.fs, output_path);
  OutputFile output(output_path);  // before the long work: an unwritable target fails now
  StageProgress progress(StderrIsTerminal() && !Quiet(), kAnalysisStages + 1);
  Parameters parameters = Analyze(audio, analysis, &progress);
  if (args.Has("f0-file"))
    parameters.f0 = F0OnGrid(contour, parameters.frames(), parameters.frame_period, audio.fs);
  long long y_length = 0;
  const Parameters transformed =
      Transform(parameters, render, static_cast<long long>(audio.samples.size()), &y_length);
  const std::vector<double> y = Synthesize(transformed, y_length, render, &progress);
  progress.Finish();
  WriteAudio(y, audio.fs, format, output);
  output.Commit();
  return kExitOk;
}

}  // namespace kalvo_cli
