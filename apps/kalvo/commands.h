// The subcommands. Each takes its arguments (without the command name),
// prints its help for -h/--help, and returns the exit status; errors are
// thrown as UsageError or Failure.
#ifndef KALVO_APPS_KALVO_COMMANDS_H_
#define KALVO_APPS_KALVO_COMMANDS_H_

#include <string>
#include <vector>

#include "analysis.h"

namespace kalvo_cli {

using Args = std::vector<std::string>;

int RunResynth(const Args &args);
int RunAnalyze(const Args &args);
int RunSynth(const Args &args);
int RunF0(const Args &args);
int RunInfo(const Args &args);
int RunBatch(const Args &args);

// What analyze writes besides the analysis itself.
struct CodingOptions {
  int envelope_dimensions = 0;  // 0: full envelope rows
  bool code_aperiodicity = false;
};

// The work of `kalvo analyze`: reads `input`, writes prefix.f0, prefix.sp and
// prefix.ap (each complete or not at all). Also run by the batch workers.
void AnalyzeToFiles(const std::string &input, const std::string &prefix,
                    const AnalysisOptions &analysis, const CodingOptions &coding,
                    bool show_progress);

// The three output names of a prefix.
std::vector<std::string> ParameterFileNames(const std::string &prefix);

}  // namespace kalvo_cli

#endif  // KALVO_APPS_KALVO_COMMANDS_H_
