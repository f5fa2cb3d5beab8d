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
#include "streams.h"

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
    "%s"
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
  AddThreadsOption(&options);
  const ParsedArgs args = ParseOptions(options, raw);
  if (args.help) {
    std::fprintf(Results(), kHelp, kAnalysisOptionsHelp, kRenderOptionsHelp, kOutputFormatHelp,
                 kThreadsOptionHelp);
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
  ApplyThreads(GetThreadsOption(args));
  StageProgress progress(StderrIsTerminal() && !Quiet(), 2);
  const std::vector<double> f0 = EstimateF0(audio, analysis, &progress);
  // The estimated contour guides the envelope and aperiodicity analysis; a
  // contour from a file replaces it for the synthesis.
  AnalysisRows rows(audio, f0, analysis);
  std::vector<double> synthesis_f0 = f0;
  if (args.Has("f0-file"))
    synthesis_f0 = F0OnGrid(contour, static_cast<int>(f0.size()), analysis.frame_period, audio.fs);
  const RenderPlan plan =
      PlanRender(audio.fs, analysis.frame_period, rows.fft_size(), synthesis_f0, render,
                 static_cast<long long>(audio.samples.size()), output.streamed());
  // Envelope and aperiodicity go from the analysis through the
  // transformations into the synthesis a block of frames at a time, and the
  // samples into the file as they come.
  progress.Begin(render.streaming ? "spectral envelope, aperiodicity and streaming synthesis"
                                  : "spectral envelope, aperiodicity and synthesis");
  TransformedRows transformed(&rows, static_cast<int>(f0.size()), rows.fft_size() / 2 + 1, render);
  AudioStreamWriter writer(output, audio.fs, plan.y_length, format);
  Synthesize(plan, &transformed, render, &progress, &writer);
  progress.Finish();
  writer.Finish();
  output.Commit();
  return kExitOk;
}

}  // namespace kalvo_cli
