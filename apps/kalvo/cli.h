// Shared pieces of the kalvo command-line tool: error kinds, message helpers,
// the results stream and the capture of what the library prints.
#ifndef KALVO_APPS_KALVO_CLI_H_
#define KALVO_APPS_KALVO_CLI_H_

#include <cstdio>
#include <stdexcept>
#include <string>

namespace kalvo_cli {

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // runtime error: unreadable input, failed write, ...
constexpr int kExitUsage = 2;    // the command line itself is wrong

// A wrong command line: reported with a pointer to --help, exit status 2.
class UsageError : public std::runtime_error {
 public:
  explicit UsageError(const std::string &message) : std::runtime_error(message) {}
};

// Anything else that stops a command: exit status 1.
class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string &message) : std::runtime_error(message) {}
};

// printf-style formatting into a std::string.
std::string Format(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Text of errno as a message tail, e.g. "No such file or directory".
std::string ErrnoText(int error_number);

// True when standard error is a terminal (progress displays go there).
bool StderrIsTerminal();

// Standard output carries results only. The library's file functions report
// failures by printing a line on standard output, so at start the tool moves
// its own standard output to a private descriptor (Results()) and points file
// descriptor 1 at a sink in memory that StdoutCapture reads; if no sink can
// be made, fd 1 goes to standard error instead. Never the caller's stdout.
void SeparateResultsFromLibraryOutput();
// A fresh sink for a forked worker, so that it does not share its parent's.
void RenewLibraryOutputSink();
// Where results (tables, descriptions, help texts, audio on "-") go.
FILE *Results();
int ResultsDescriptor();
// Flushes the results; throws Failure when they could not all be written.
void FlushResults();
// Flushes and closes the results at the end; false (with *message set)
// when anything written to them was lost.
bool CloseResults(std::string *message);

// While one of these objects lives, what the library prints is collected;
// Finish() returns it, without the trailing newline.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  std::string Finish();
  StdoutCapture(const StdoutCapture &) = delete;
  StdoutCapture &operator=(const StdoutCapture &) = delete;

 private:
  bool active_ = false;
};

// Notes (not errors) go to standard error unless --quiet was given.
void SetQuiet(bool quiet);
bool Quiet();
void Note(const std::string &message);

// The name of the running subcommand, for messages ("kalvo resynth").
void SetCommandName(const std::string &name);
const std::string &CommandName();

}  // namespace kalvo_cli

#endif  // KALVO_APPS_KALVO_CLI_H_
