/*
 * Provides message formatting, notes on standard error and the redirection of standard output
 * around library calls. The quiet flag and the command name are plain globals, so both should be
 * set before the first Note. StdoutCapture swaps descriptor 1 in its constructor, and Finish or
 * the destructor swaps it back.
 */
#include "cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kalvo_cli {

namespace {
bool g_quiet = false;
std::string g_command_name = "kalvo";
}  // namespace

std::string Format(const char *format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // Measuring uses up the argument list, so it works on a copy and args stays fresh for the real
  // pass.
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text;
  if (length > 0) {
    std::vector<char> buffer(static_cast<size_t>(length) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    text.assign(buffer.data(), static_cast<size_t>(length));
  }
  va_end(args);
  return text;
}

std::string ErrnoText(int error_number) { return std::strerror(error_number); }

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

StdoutCapture::StdoutCapture() {
  // Text buffered earlier must reach the real output before the switch.
  std::fflush(stdout);
  FILE *capture = std::tmpfile();
  if (capture == nullptr) return;  // nothing to redirect to: leave stdout alone
  // The duplicate keeps the temporary file alive after fclose.
  capture_fd_ = dup(fileno(capture));
  std::fclose(capture);
  saved_fd_ = dup(STDOUT_FILENO);
  if (capture_fd_ < 0 || saved_fd_ < 0 || dup2(capture_fd_, STDOUT_FILENO) < 0) {
    if (capture_fd_ >= 0) close(capture_fd_);
    if (saved_fd_ >= 0) close(saved_fd_);
    capture_fd_ = saved_fd_ = -1;
  }
}

StdoutCapture::~StdoutCapture() { Finish(); }

std::string StdoutCapture::Finish() {
  // Makes a second call harmless, including the destructor's after an explicit Finish.
  if (saved_fd_ < 0) return std::string();
  // Flushed while descriptor 1 still points at the capture, or the library's text would land on
  // the real output.
  std::fflush(stdout);
  dup2(saved_fd_, STDOUT_FILENO);
  close(saved_fd_);
  saved_fd_ = -1;
  std::string text;
  if (lseek(capture_fd_, 0, SEEK_SET) == 0) {
    char buffer[512];
    ssize_t got;
    while ((got = read(capture_fd_, buffer, sizeof buffer)) > 0 && text.size() < 4096)
      text.append(buffer, static_cast<size_t>(got));
  }
  close(capture_fd_);
  capture_fd_ = -1;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  for (char &c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

void SetQuiet(bool quiet) { g_quiet = quiet; }
bool Quiet() { return g_quiet; }

void Note(const std::string &message) {
  if (g_quiet) return;
  std::fprintf(stderr, "%s: note: %s\n", g_command_name.c_str(), message.c_str());
}

void SetCommandName(const std::string &name) { g_command_name = name; }
const std::string &CommandName() { return g_command_name; }

}  // namespace kalvo_cli
