// Shared pieces of the kalvo command-line tool: error kinds, message helpers
// and the capture of what the library prints on standard output.
#ifndef KALVO_APPS_KALVO_CLI_H_
#define KALVO_APPS_KALVO_CLI_H_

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

// The library's file functions report failures by printing a line on standard
// output. While one of these objects lives, file descriptor 1 points at a
// private temporary file instead, so that standard output stays clean (kalvo
// f0 prints its table there); Finish() restores it and returns what was
// printed, without the trailing newline.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  std::string Finish();
  StdoutCapture(const StdoutCapture &) = delete;
  StdoutCapture &operator=(const StdoutCapture &) = delete;

 private:
  int saved_fd_ = -1;
  int capture_fd_ = -1;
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
