/*
 * Routes the tool's output and holds the process-wide state behind it: the results stream, the
 * sink on descriptor 1, the first write error, the quiet flag and the command name.
 * SeparateResultsFromLibraryOutput has to run before the first result is written; until then
 * Results() hands out plain stdout and a StdoutCapture collects nothing. Captures empty the one
 * sink when they begin and again when they finish, so two of them cannot usefully overlap.
 * FlushResults and CloseResults both report the first write error seen, whichever of them meets
 * it.
 */
#include "cli.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "inputs.h"

namespace kalvo_cli {

namespace {
bool g_quiet = false;
std::string g_command_name = "kalvo";
}  // namespace

// Formats twice: the first vsnprintf only measures and uses up its argument list, hence the copy,
// and the second fills a buffer with room for the final NUL. "%d of %d" with 3 and 12 measures 7,
// so the buffer holds 8. An empty or failed format gives an empty string.
std::string Format(const char *format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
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

namespace {

int g_results_fd = -1;
FILE *g_results = nullptr;
bool g_sink_in_memory = false;  // fd 1 is a sink we can read back
int g_first_write_error = 0;

// A descriptor for fd 1 that collects what the library prints.
int NewSink(bool *in_memory) {
  int sink = memfd_create("kalvo-library-messages", MFD_CLOEXEC);
  if (sink < 0) {
    FILE *file = std::tmpfile();
    if (file != nullptr) {
      // The duplicate keeps the temporary file alive after fclose, and counting from 3 keeps it
      // off the standard descriptors.
      sink = fcntl(fileno(file), F_DUPFD_CLOEXEC, 3);
      std::fclose(file);
    }
  }
  *in_memory = sink >= 0;
  if (sink < 0) sink = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  return sink;
}

void PointStdoutAt(int sink) {
  if (sink < 0) {
    close(STDOUT_FILENO);  // then the library's messages are lost, never mixed in
    return;
  }
  if (sink != STDOUT_FILENO) {
    dup2(sink, STDOUT_FILENO);
    close(sink);
  }
}

}  // namespace

void SeparateResultsFromLibraryOutput() {
  std::fflush(stdout);
  // Taken before NewSink: with descriptor 1 closed, a new sink could land on that number and be
  // mistaken for the caller's output.
  g_results_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  bool in_memory = false;
  const int sink = NewSink(&in_memory);
  if (g_results_fd >= 0) g_results = fdopen(g_results_fd, "w");
  if (g_results == nullptr) {
    // Standard output is closed or not open for writing: a stream that
    // refuses every write, so that results are reported lost.
    static char nothing[1];
    g_results = fmemopen(nothing, sizeof nothing, "r");
    g_first_write_error = EBADF;
  }
  PointStdoutAt(sink);
  g_sink_in_memory = in_memory;
}

void RenewLibraryOutputSink() {
  std::fflush(stdout);
  bool in_memory = false;
  PointStdoutAt(NewSink(&in_memory));
  g_sink_in_memory = in_memory;
}

FILE *Results() { return g_results != nullptr ? g_results : stdout; }
int ResultsDescriptor() { return g_results_fd; }

void FlushResults() {
  FILE *results = Results();
  errno = 0;
  if (std::fflush(results) == 0 && !std::ferror(results)) return;
  if (g_first_write_error == 0) g_first_write_error = errno != 0 ? errno : EIO;
  throw Failure("cannot write to standard output: " + ErrnoText(g_first_write_error));
}

bool CloseResults(std::string *message) {
  FILE *results = Results();
  errno = 0;
  bool ok = std::fflush(results) == 0 && !std::ferror(results);
  if (!ok && g_first_write_error == 0) g_first_write_error = errno != 0 ? errno : EIO;
  if (g_results != nullptr) {
    errno = 0;
    if (std::fclose(g_results) != 0 && ok) {
      ok = false;
      if (g_first_write_error == 0) g_first_write_error = errno != 0 ? errno : EIO;
    }
    g_results = nullptr;
    g_results_fd = -1;
  }
  if (!ok) *message = "cannot write to standard output: " + ErrnoText(g_first_write_error);
  return ok;
}

StdoutCapture::StdoutCapture() {
  std::fflush(stdout);
  if (!g_sink_in_memory) return;
  // Without the seek the next write would land at the old offset and leave a gap of NUL bytes
  // before it.
  active_ = ftruncate(STDOUT_FILENO, 0) == 0 && lseek(STDOUT_FILENO, 0, SEEK_SET) == 0;
}

StdoutCapture::~StdoutCapture() { Finish(); }

std::string StdoutCapture::Finish() {
  std::fflush(stdout);
  if (!active_) return std::string();
  active_ = false;
  std::string text;
  char buffer[512];
  ssize_t got;
  off_t at = 0;
  // Reading stops once 4096 bytes are collected: 10000 bytes in the sink give eight reads of 512,
  // and the rest is dropped by the truncation below.
  while (text.size() < 4096 && (got = pread(STDOUT_FILENO, buffer, sizeof buffer, at)) > 0) {
    text.append(buffer, static_cast<size_t>(got));
    at += got;
  }
  if (ftruncate(STDOUT_FILENO, 0) == 0) lseek(STDOUT_FILENO, 0, SEEK_SET);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  for (char &c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

void SetQuiet(bool quiet) { g_quiet = quiet; }
bool Quiet() { return g_quiet; }

void Note(const std::string &message) {
  if (g_quiet) return;
  std::fprintf(stderr, "%s: note: %s\n", g_command_name.c_str(), ShowNames(message).c_str());
}

void SetCommandName(const std::string &name) { g_command_name = name; }
const std::string &CommandName() { return g_command_name; }

}  // namespace kalvo_cli
