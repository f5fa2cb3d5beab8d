// kalvo: the command-line face of the library.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "audio.h"
#include "cli.h"
#include "commands.h"
#include "inputs.h"
#include "library.h"
#include "outputs.h"

namespace {

// Goes to stderr with exit status 2 when no command is given, and to the results stream with
// status 0 when the user asks for it.
const char kHelp[] =
    "usage: kalvo COMMAND [ARGUMENTS]\n"
    "\n"
    "Speech analysis and synthesis: F0 contour, spectral envelope and aperiodicity,\n"
    "and synthesis back from them.\n"
    "\n"
    "commands:\n"
    "  resynth IN.wav OUT.wav   analyse and synthesize back, optionally transposed,\n"
    "                           formant-shifted or faster or slower\n"
    "  analyze IN.wav -o PREFIX write PREFIX.f0, PREFIX.sp and PREFIX.ap\n"
    "  synth PREFIX -o OUT.wav  synthesize from those files\n"
    "  f0 IN.wav                print the F0 contour\n"
    "  info FILE...             tell what an audio or parameter file holds\n"
    "  batch INDIR OUTDIR       analyse every audio file under INDIR, in parallel\n"
    "\n"
    "Run 'kalvo COMMAND --help' for the options of a command, 'kalvo --version'\n"
    "for the version. Exit status: 0 success, 1 failure, 2 wrong usage.\n"
    "\n"
    "example:\n"
    "  kalvo resynth speech.wav higher.wav --semitones 4\n";

// The name has to equal the command word exactly, case included. What run returns becomes the exit
// status, unless writing the results fails.
struct Command {
  const char *name;
  int (*run)(const kalvo_cli::Args &);
};

// Both "kalvo NAME" and "kalvo help NAME" search this table. kHelp lists the commands on its own,
// so a new command needs an entry here and a line there.
const Command kCommands[] = {
    {"resynth", kalvo_cli::RunResynth}, {"analyze", kalvo_cli::RunAnalyze},
    {"synth", kalvo_cli::RunSynth},     {"f0", kalvo_cli::RunF0},
    {"info", kalvo_cli::RunInfo},       {"batch", kalvo_cli::RunBatch},
};

}  // namespace

namespace {

// Turns a standard exception from the command into one line on stderr and an exit status. The
// handlers are tried in order, so bad_alloc has to stand before its base std::exception to get its
// own text. ShowNames runs on the messages because they may hold descriptor paths.
int RunCommand(const Command &command, const kalvo_cli::Args &args) {
  using namespace kalvo_cli;
  try {
    return command.run(args);
  } catch (const UsageError &error) {
    std::fprintf(stderr, "%s: %s (see 'kalvo %s --help')\n", CommandName().c_str(),
                 ShowNames(error.what()).c_str(), command.name);
    return kExitUsage;
  } catch (const std::bad_alloc &) {
    std::fprintf(stderr, "%s: out of memory\n", CommandName().c_str());
    return kExitFailure;
  } catch (const std::exception &error) {
    std::fprintf(stderr, "%s: %s\n", CommandName().c_str(), ShowNames(error.what()).c_str());
    return kExitFailure;
  }
}

// Chooses by the first argument alone. The command name is set before RunCommand, whose messages
// start with it.
int Dispatch(int argc, char **argv) {
  using namespace kalvo_cli;
  if (argc < 2) {
    std::fputs(kHelp, stderr);
    return kExitUsage;
  }
  const std::string first = argv[1];
  if (first == "-h" || first == "--help" || first == "help") {
    // With a word that is not in the table, "help" falls through to the general text and status 0.
    if (first == "help" && argc > 2) {
      // "kalvo help resynth" is "kalvo resynth --help".
      for (const Command &command : kCommands)
        if (std::strcmp(argv[2], command.name) == 0) {
          SetCommandName(std::string("kalvo ") + command.name);
          return RunCommand(command, {"--help"});
        }
    }
    std::fputs(kHelp, Results());
    return kExitOk;
  }
  if (first == "--version" || first == "-V") {
    std::fprintf(Results(), "kalvo %s (audio input: %s)\n", getKalvoLibraryInfo(),
                 AudioReaderName().c_str());
    return kExitOk;
  }
  for (const Command &command : kCommands) {
    if (first != command.name) continue;
    SetCommandName(std::string("kalvo ") + command.name);
    // Skips the program and the command word: "kalvo f0 a.wav" passes on just "a.wav".
    return RunCommand(command, Args(argv + 2, argv + argc));
  }
  std::fprintf(stderr, "kalvo: unknown command '%s' (see 'kalvo --help')\n", first.c_str());
  return kExitUsage;
}

}  // namespace

int main(int argc, char **argv) {
  using namespace kalvo_cli;
  InstallCleanupHandlers();
  SeparateResultsFromLibraryOutput();
  int status = Dispatch(argc, argv);
  // A result that did not reach standard output is a failure, whatever the
  // command thought of it.
  std::string message;
  if (!CloseResults(&message)) {
    std::fprintf(stderr, "%s: %s\n", CommandName().c_str(), message.c_str());
    // Only success is overridden: 0 becomes 1, while a 2 for wrong usage stays 2.
    if (status == kExitOk) status = kExitFailure;
  }
  return status;
}
