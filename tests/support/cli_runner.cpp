#include "cli_runner.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/file_headers.h"

namespace kalvo_test {

namespace {

// The pointers borrow the strings' own buffers, so argv must stay alive and unchanged until execv
// has run. The closing null is how execv finds the end of the list.
std::vector<char *> ArgvPointers(const std::vector<std::string> &argv) {
  std::vector<char *> pointers;
  for (const std::string &a : argv) pointers.push_back(const_cast<char *>(a.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// Decodes a waitpid status: a child that exits with 3 gives status 3 and signal 0, while one
// killed by SIGKILL gives status -1 and signal 9.
void FillStatus(int status, ProcessResult *result) {
  if (WIFEXITED(status)) {
    result->status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result->status = -1;
    result->signal = WTERMSIG(status);
  }
}

// Appends the low bytes of value, least significant first: 16000 (0x3E80) in 4 bytes becomes 80 3E
// 00 00.
void PutLe(std::string *out, unsigned long value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string> &argv) {
  return RunProcess(argv, ProcessIo());
}

namespace {

pid_t Spawn(const std::vector<std::string> &argv, const ProcessIo &io, const std::string &out_file,
            const std::string &err_file) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    const int in = open(io.stdin_path.empty() ? "/dev/null" : io.stdin_path.c_str(), O_RDONLY);
    const int out = io.stdout_read_only
                        ? open(out_file.c_str(), O_RDONLY)
                        : open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char *> pointers = ArgvPointers(argv);
    execv(pointers[0], pointers.data());
    std::fprintf(stderr, "cannot run %s: %s\n", pointers[0], std::strerror(errno));
    _exit(127);
  }
  if (pid > 0) setpgid(pid, pid);  // also here, so the group exists when we signal it
  return pid;
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string> &argv, const ProcessIo &io) {
  ScratchDir scratch;
  const std::string out = io.stdout_path.empty() ? scratch / "stdout" : io.stdout_path;
  const std::string err = scratch / "stderr";
  if (io.stdout_read_only && !FileExists(out)) WriteFileBytes(out, "");
  const pid_t pid = Spawn(argv, io, out, err);
  if (io.timeout_seconds > 0 && pid > 0) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(io.timeout_seconds);
    for (;;) {
      siginfo_t info;
      std::memset(&info, 0, sizeof info);
      const int waited = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
      if (waited != 0 || info.si_pid != 0 || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(-pid, SIGKILL);  // the group: nothing of it outlives the test
  }
  ProcessResult result;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  FillStatus(status, &result);
  if (io.stdout_path.empty()) result.out = ReadFileBytes(out);  // else the caller's file holds it
  result.err = ReadFileBytes(err);
  return result;
}

pid_t StartProcess(const std::vector<std::string> &argv, const std::string &out_file,
                   const std::string &err_file) {
  return Spawn(argv, ProcessIo(), out_file, err_file);
}

ProcessResult WaitProcess(pid_t pid, const std::string &out_file, const std::string &err_file) {
  ProcessResult result;
  int status = 0;
  // A signal arriving in this process can interrupt the wait, which is then simply repeated.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  FillStatus(status, &result);
  result.out = ReadFileBytes(out_file);
  result.err = ReadFileBytes(err_file);
  return result;
}

ProcessResult RunOnTerminal(const std::vector<std::string> &argv) {
  ProcessResult result;
  int master = -1;
  struct winsize size;
  std::memset(&size, 0, sizeof size);
  size.ws_col = 100;
  size.ws_row = 30;
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) {
    std::vector<char *> pointers = ArgvPointers(argv);
    execv(pointers[0], pointers.data());
    _exit(127);
  }
  // With no child to wait for, the result keeps its defaults: status -1 and signal 0.
  if (pid < 0) return result;
  char buffer[4096];
  // The terminal is drained before waitpid, because a child blocked on a full terminal buffer
  // would never exit.
  for (;;) {
    const ssize_t got = read(master, buffer, sizeof buffer);
    if (got > 0) {
      result.out.append(buffer, static_cast<size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    break;  // EIO once the child has closed the terminal
  }
  close(master);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  FillStatus(status, &result);
  return result;
}

ScratchDir::ScratchDir() {
  const char *base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kalvo-cli-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy. If
  // it fails, path_ stays empty and the destructor removes nothing.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  std::error_code error;
  std::filesystem::remove_all(path_, error);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFileBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFileBytes(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool FileExists(const std::string &path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

std::vector<std::string> ListDir(const std::string &path) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto &entry : std::filesystem::directory_iterator(path, error))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> ListTree(const std::string &path) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(path, error))
    if (entry.is_regular_file()) names.push_back(entry.path().lexically_relative(path).string());
  std::sort(names.begin(), names.end());
  return names;
}

// The size field leaves out the pad byte: a 3-byte body is stored with size 3 but makes a 12-byte
// chunk.
std::string Chunk(const std::string &id, const std::string &body) {
  std::string out = id.substr(0, 4);
  PutLe(&out, body.size(), 4);
  out += body;
  if (body.size() % 2 == 1) out.push_back('\0');
  return out;
}

std::string BuildWav(const WavFormat &format) {
  std::string fmt;
  PutLe(&fmt, static_cast<unsigned long>(format.format_tag), 2);
  PutLe(&fmt, static_cast<unsigned long>(format.channels), 2);
  PutLe(&fmt, static_cast<unsigned long>(format.fs), 4);
  const int block = format.channels * format.bits / 8;
  PutLe(&fmt, static_cast<unsigned long>(format.fs * block), 4);
  PutLe(&fmt, static_cast<unsigned long>(block), 2);
  PutLe(&fmt, static_cast<unsigned long>(format.bits), 2);
  fmt.resize(static_cast<size_t>(format.fmt_size), '\0');
  std::string body = "WAVE" + format.before_fmt + Chunk("fmt ", fmt) + format.before_data + "data";
  PutLe(&body,
        format.declared_data >= 0 ? static_cast<unsigned long>(format.declared_data)
                                  : format.payload.size(),
        4);
  body += format.payload;
  std::string file = "RIFF";
  PutLe(&file, body.size(), 4);
  return file + body;
}

// 0.5 becomes 16383 and 1.5 is clamped to 32767. The mask keeps the low 16 bits of a negative
// value, so -1 is stored as FF FF.
std::string Pcm16(const std::vector<double> &x) {
  std::string out;
  for (double v : x) {
    long s = static_cast<long>(v * 32767.0);
    s = std::max(-32768L, std::min(32767L, s));
    PutLe(&out, static_cast<unsigned long>(s) & 0xFFFF, 2);
  }
  return out;
}

std::string Float32(const std::vector<double> &x) {
  std::string out;
  for (double v : x) {
    const float f = static_cast<float>(v);
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    PutLe(&out, bits, 4);
  }
  return out;
}

void WriteWav16(const std::string &path, const std::vector<double> &x, int fs) {
  WavFormat format;
  format.fs = fs;
  format.payload = Pcm16(x);
  WriteFileBytes(path, BuildWav(format));
}

WavContents ReadWav16(const std::string &path) {
  WavContents w;
  int error_number;
  kalvo_internal::UniqueFile file = kalvo_internal::OpenForReading(path.c_str(), &error_number);
  if (!file || error_number != 0) {
    w.error = "cannot open";
    return w;
  }
  const kalvo_internal::WavChunks chunks = kalvo_internal::WalkWavChunks(file.get());
  if (!chunks.riff_wave) {
    w.error = "no RIFF/WAVE header";
    return w;
  }
  if (chunks.format_size < 16) {
    w.error = "no data chunk";
    return w;
  }
  if (chunks.format_tag != 1) {
    w.error = "not PCM";
    return w;
  }
  w.channels = chunks.channels;
  w.fs = static_cast<int>(chunks.fs);
  w.bits = chunks.bits_per_sample;
  if (chunks.data_offset < 0) {
    w.error = "no data chunk";
    return w;
  }
  if (w.bits != 16) {
    w.error = "not 16-bit PCM";
    return w;
  }
  if (chunks.data_offset + chunks.data_size > chunks.file_size) {
    w.error = "data chunk cut short";
    return w;
  }
  // The data chunk as the library's decoder reads it.
  kalvo_internal::WavHeader header;
  header.bits_per_sample = 16;
  header.sample_count = static_cast<int>(chunks.data_size / 2);
  w.samples.resize(static_cast<size_t>(header.sample_count));
  fseeko(file.get(), static_cast<off_t>(chunks.data_offset), SEEK_SET);
  kalvo_internal::ReadWavSamples(file.get(), header, w.samples.data());
  w.ok = true;
  return w;
}

}  // namespace kalvo_test
