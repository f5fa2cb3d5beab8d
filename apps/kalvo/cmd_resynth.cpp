// kalvo resynth IN OUT: analysis, optional transformation, synthesis.
#include <cstdio>

#include "analysis.h"
#include "audio.h"
#include "cli.h"
#include "commands.h"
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
    "other:\n"
    "  -q, --quiet          no notes and no progress display\n"
    "\n"
    "example:\n"
    "  kalvo resynth speech.wav higher.wav --semitones 4\n";
}  // namespace

int RunResynth(const Args &raw) {
  std::vector<OptionDef> options = {{"quiet", 'q', false}};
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
  const Audio audio = ReadAudio(input_file.path());
  CheckAnalysisInput(audio, analysis, input);
  CheckOutputFormat(format, audio.fs, output_path);
  OutputFile output(output_path);  // before the long work: an unwritable target fails now
  StageProgress progress(StderrIsTerminal() && !Quiet(), kAnalysisStages + 1);
  const Parameters parameters = Analyze(audio, analysis, &progress);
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
