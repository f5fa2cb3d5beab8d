// kalvo f0 IN: the F0 contour on standard output.
#include <cstdio>

#include "analysis.h"
#include "audio.h"
#include "cli.h"
#include "commands.h"
#include "progress.h"

namespace kalvo_cli {

namespace {
const char kHelp[] =
    "usage: kalvo f0 IN.wav [options]\n"
    "\n"
    "Estimates the F0 contour of IN.wav and prints one line per frame on standard\n"
    "output: the frame time in seconds, the F0 in Hz (0 when unvoiced) and the\n"
    "voiced flag (1 or 0).\n"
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
  std::vector<OptionSpec> specs = {{"format", 0, true}, {"quiet", 'q', false}};
  AddAnalysisOptions(&specs);
  AddThreadsOption(&specs);
  const ParsedArgs args = ParseOptions(specs, raw);
  if (args.help) {
    std::printf(kHelp, kAnalysisOptionsHelp, kThreadsOptionHelp);
    return kExitOk;
  }
  SetQuiet(args.Has("quiet"));
  ExpectPositionals(args, {"IN.wav"});
  const std::string format = args.Choice("format", "text", {"text", "csv", "json"});
  const AnalysisOptions analysis = GetAnalysisOptions(args);
  ApplyThreads(GetThreadsOption(args));
  const std::string &input = args.positionals[0];
  const Audio audio = ReadAudio(input);
  CheckAnalysisInput(audio, analysis, input);
  std::vector<double> f0;
  {
    StageProgress progress(StderrIsTerminal() && !Quiet(), 1);
    f0 = EstimateF0(audio, analysis, &progress);
  }
  const double period = analysis.frame_period / 1000.0;
  if (format == "csv") std::printf("time,f0,voiced\n");
  if (format == "json")
    std::printf("{\"fs\": %d, \"frame_period\": %.17g, \"estimator\": \"%s\", \"frames\": [",
                audio.fs, analysis.frame_period, analysis.f0_method.c_str());
  for (size_t i = 0; i < f0.size(); ++i) {
    const double t = i * period;
    const int voiced = f0[i] > 0.0 ? 1 : 0;
    if (format == "text")
      std::printf("%.5f %.3f %d\n", t, f0[i], voiced);
    else if (format == "csv")
      std::printf("%.5f,%.3f,%d\n", t, f0[i], voiced);
    else
      std::printf("%s\n  {\"time\": %.5f, \"f0\": %.3f, \"voiced\": %s}", i == 0 ? "" : ",", t,
                  f0[i], voiced ? "true" : "false");
  }
  if (format == "json") std::printf("\n]}\n");
  if (std::fflush(stdout) != 0 || std::ferror(stdout))
    throw Failure("cannot write to standard output");
  return kExitOk;
}

}  // namespace kalvo_cli
