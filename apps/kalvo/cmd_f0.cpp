// kalvo f0 IN: the F0 contour on standard output.
#include <cstdio>

#include "analysis.h"
#include "audio.h"
#include "cli.h"
#include "commands.h"
#include "inputs.h"
#include "progress.h"

namespace kalvo_cli {

namespace {
const char kHelp[] =
    "usage: kalvo f0 IN.wav [options]\n"
    "\n"
    "Estimates the F0 contour of IN.wav and prints one line per frame on standard\n"
    "output: the frame time in seconds, the F0 in Hz (0 when unvoiced) and the\n"
    "voiced flag (1 or 0). The contour goes through the voicing decision unless\n"
    "--voicing off asks for the estimator's own.\n"
    "\n"
    "options:\n"
    "%s"
    "%s"
    "  --format FORMAT      text (default: space-separated columns), csv (with a\n"
    "                       header line) or json (an object with a \"frames\" array)\n"
    "  -q, --quiet          no notes and no progress display\n"
    "\n"
    "example:\n"
    "  kalvo f0 speech.wav --f0 dio --format csv > speech_f0.csv\n";
}  // namespace

int RunF0(const Args &raw) {
  std::vector<OptionDef> options = {{"format", 0, true}, {"quiet", 'q', false}};
  AddAnalysisOptions(&options);
  AddThreadsOption(&options);
  const ParsedArgs args = ParseOptions(options, raw);
  if (args.help) {
    std::fprintf(Results(), kHelp, kAnalysisOptionsHelp, kThreadsOptionHelp);
    return kExitOk;
  }
  SetQuiet(args.Has("quiet"));
  ExpectPositionals(args, {"IN.wav"});
  const std::string format = args.Choice("format", "text", {"text", "csv", "json"});
  const AnalysisOptions analysis = GetAnalysisOptions(args, true);
  ApplyThreads(GetThreadsOption(args));
  const std::string &input = args.positionals[0];
  const InputFile input_file(input);
  const Audio audio = ReadAudio(input_file.path());
  CheckAnalysisInput(audio, analysis, input);
  std::vector<double> f0;
  {
    StageProgress progress(StderrIsTerminal() && !Quiet(), 1);
    f0 = EstimateF0(audio, analysis, &progress);
  }
  const double period = analysis.frame_period / 1000.0;
  if (format == "csv") std::fprintf(Results(), "time,f0,voiced\n");
  if (format == "json")
    std::fprintf(Results(),
                 "{\"fs\": %d, \"frame_period\": %.17g, \"estimator\": \"%s\", \"frames\": [",
                 audio.fs, analysis.frame_period, analysis.f0_method.c_str());
  for (size_t i = 0; i < f0.size(); ++i) {
    const double t = i * period;
    const int voiced = f0[i] > 0.0 ? 1 : 0;
    if (format == "text")
      std::fprintf(Results(), "%.5f %.3f %d\n", t, f0[i], voiced);
    else if (format == "csv")
      std::fprintf(Results(), "%.5f,%.3f,%d\n", t, f0[i], voiced);
    else
      std::fprintf(Results(), "%s\n  {\"time\": %.5f, \"f0\": %.3f, \"voiced\": %s}",
                   i == 0 ? "" : ",", t, f0[i], voiced ? "true" : "false");
  }
  if (format == "json") std::fprintf(Results(), "\n]}\n");
  FlushResults();
  return kExitOk;
}

}  // namespace kalvo_cli
