// kalvo info FILE: what an audio or parameter file holds.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "audio.h"
#include "cli.h"
#include "commands.h"
#include "inputs.h"
#include "parameters.h"

namespace kalvo_cli {

namespace {
// Describes each named file in turn, choosing the parameter or the audio description by looking at
// the file itself. A Failure is reported and remembered in the exit status while the remaining
// files are still handled; other exceptions leave the command.
const char kHelp[] =
    "usage: kalvo info FILE...\n"
    "\n"
    "Tells what each FILE holds: for audio the format, sampling rate, channels,\n"
    "length and whether this kalvo can read it; for kalvo parameter files (.f0,\n"
    ".sp, .ap) the frames, frame period, FFT size, dimensions and sampling rate.\n"
    "\n"
    "example:\n"
    "  kalvo info speech.wav speech.sp\n";
}  // namespace

int RunInfo(const Args &raw) {
  const ParsedArgs args = ParseOptions({}, raw);
  if (args.help) {
    std::fprintf(Results(), "%s", kHelp);
    return kExitOk;
  }
  if (args.positionals.empty()) throw UsageError("missing FILE");
  int status = kExitOk;
  for (size_t i = 0; i < args.positionals.size(); ++i) {
    const std::string &path = args.positionals[i];
    try {
      const InputFile input(path);
      std::vector<std::string> lines = SniffParameterKind(input.path()) != ParameterKind::kNone
                                           ? DescribeParameterFile(input.path())
                                           : DescribeAudioFile(input.path());
      if (lines.empty()) {
        const WavDescription d = DescribeWav(input.path());
        throw Failure(Format("%s: %s", path.c_str(), d.problem.c_str()));
      }
      if (i > 0) std::fprintf(Results(), "\n");
      std::fprintf(Results(), "file: %s\n", path.c_str());
      for (const std::string &line : lines) std::fprintf(Results(), "%s\n", line.c_str());
    } catch (const Failure &failure) {
      std::fflush(Results());
      std::fprintf(stderr, "%s: %s\n", CommandName().c_str(), ShowNames(failure.what()).c_str());
      status = kExitFailure;
    }
  }
  return status;
}

}  // namespace kalvo_cli
