// Helpers for the tests that drive the kalvo command-line tool: running a
// program and collecting its output, scratch folders, and crafted WAV files.
#ifndef KALVO_TESTS_SUPPORT_CLI_RUNNER_H_
#define KALVO_TESTS_SUPPORT_CLI_RUNNER_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace kalvo_test {

struct ProcessResult {
  int status = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;   // the signal that ended it, or 0
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs argv[0] with the arguments, standard input from /dev/null, and waits.
ProcessResult RunProcess(const std::vector<std::string> &argv);

// Where a process's standard input and output come from and go to.
struct ProcessIo {
  std::string stdin_path;         // "": the null device
  std::string stdout_path;        // "": collected into `out`
  bool stdout_read_only = false;  // stdout_path opened for reading: every write fails
  int timeout_seconds = 0;        // > 0: killed (SIGKILL) if it runs longer; a guard
                                  // against hanging, not a measurement
};
ProcessResult RunProcess(const std::vector<std::string> &argv, const ProcessIo &io);

// Runs it on a pseudo-terminal (standard input, output and error), so that it
// sees a terminal; everything it writes comes back in `out`.
ProcessResult RunOnTerminal(const std::vector<std::string> &argv);

// Starts it in its own process group with standard output and error going to
// the given files; returns its pid. WaitProcess collects the result (the
// output files are read into the result).
pid_t StartProcess(const std::vector<std::string> &argv, const std::string &out_file,
                   const std::string &err_file);
ProcessResult WaitProcess(pid_t pid, const std::string &out_file, const std::string &err_file);

// A fresh folder, removed with its contents by the destructor.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFileBytes(const std::string &path);
void WriteFileBytes(const std::string &path, const std::string &bytes);
bool FileExists(const std::string &path);
// Names in a folder (not recursive), sorted; "." and ".." left out.
std::vector<std::string> ListDir(const std::string &path);
// Every file below a folder, as paths relative to it, sorted.
std::vector<std::string> ListTree(const std::string &path);

// A RIFF/WAVE file assembled field by field, so that tests can craft the
// variants readers must refuse.
struct WavFormat {
  int format_tag = 1;
  int channels = 1;
  int fs = 16000;
  int bits = 16;
  int fmt_size = 16;             // format chunk size; bytes past 16 are zeros
  std::string before_fmt;        // whole chunks placed before the format chunk
  std::string before_data;       // whole chunks between the format and data chunks
  std::string payload;           // the data chunk's bytes
  long long declared_data = -1;  // data chunk size field; -1: payload size
};
std::string BuildWav(const WavFormat &format);
// Little-endian 16-bit PCM, trunc(x * 32767) clamped, interleaved as given.
std::string Pcm16(const std::vector<double> &x);
// Little-endian 32-bit float.
std::string Float32(const std::vector<double> &x);
// A chunk: four-character id, size, body, pad byte.
std::string Chunk(const std::string &id, const std::string &body);

// Mono 16-bit WAV of x.
void WriteWav16(const std::string &path, const std::vector<double> &x, int fs);

// Reads a 16-bit PCM WAV file (chunks walked properly). ok is false, with a
// reason, for anything else.
struct WavContents {
  bool ok = false;
  std::string error;
  int fs = 0;
  int channels = 0;
  int bits = 0;
  std::vector<double> samples;  // value / 32768, interleaved
};
WavContents ReadWav16(const std::string &path);

#ifdef KALVO_CLI_PATH
// Runs the kalvo tool built beside the tests with the arguments.
inline ProcessResult RunKalvo(std::vector<std::string> args) {
  args.insert(args.begin(), KALVO_CLI_PATH);
  return RunProcess(args);
}
#endif

}  // namespace kalvo_test

#endif  // KALVO_TESTS_SUPPORT_CLI_RUNNER_H_
