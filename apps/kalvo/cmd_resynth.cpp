// kalvo resynth IN OUT: analysis, optional transformation, synthesis.
#include <cstdio>

#include "analysis.h"
#include "audio.h"
#include "cli.h"
#include "commands.h"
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
    "into OUT.wav (16-bit PCM), optionally transposed, formant-shifted or faster\n"
    "or slower.\n"
    "\n"
    "analysis:\n"
    "%s"
    "transformation and synthesis:\n"
    "%s"
    "other:\n"
    "%s"
    "  -q, --quiet          no notes and no progress display\n"
    "\n"
    "example:\n"
    "  kalvo resynth speech.wav higher.wav --semitones 4\n";
}  // namespace

int RunResynth(const Args &raw) {
  std::vector<OptionSpec> specs = {{"quiet", 'q', false}};
  AddAnalysisOptions(&specs);
  AddRenderOptions(&specs);
  AddThreadsOption(&specs);
  const ParsedArgs args = ParseOptions(specs, raw);
  if (args.help) {
    std::printf(kHelp, kAnalysisOptionsHelp, kRenderOptionsHelp, kThreadsOptionHelp);
    return kExitOk;
  }
  SetQuiet(args.Has("quiet"));
  ExpectPositionals(args, {"IN.wav", "OUT.wav"});
  const std::string &input = args.positionals[0];
  const std::string &output_path = args.positionals[1];
  const AnalysisOptions analysis = GetAnalysisOptions(args);
  const RenderOptions render = GetRenderOptions(args);
  CheckOutputsAgainstInputs({output_path}, {input});

  ApplyThreads(GetThreadsOption(args));

  const Audio audio = ReadAudio(input);
  CheckAnalysisInput(audio, analysis, input);
  OutputFile output(output_path);  // before the long work: an unwritable target fails now
  StageProgress progress(StderrIsTerminal() && !Quiet(), 2);
  const std::vector<double> f0 = EstimateF0(audio, analysis, &progress);
  // Envelope and aperiodicity go from the analysis through the
  // transformations into the synthesis a block of frames at a time, and the
  // samples into the file as they come.
  AnalysisRows rows(audio, f0, analysis);
  const RenderPlan plan = PlanRender(audio.fs, analysis.frame_period, rows.fft_size(), f0, render,
                                     static_cast<long long>(audio.samples.size()));
  progress.Begin(render.streaming ? "spectral envelope, aperiodicity and streaming synthesis"
                                  : "spectral envelope, aperiodicity and synthesis");
  TransformedRows transformed(&rows, static_cast<int>(f0.size()), rows.fft_size() / 2 + 1, render);
  WavStreamWriter writer(output, audio.fs, plan.y_length);
  Synthesize(plan, &transformed, render, &progress, &writer);
  progress.Finish();
  writer.Finish();
  output.Commit();
  return kExitOk;
}

}  // namespace kalvo_cli
