// Where the kalvo tool reads and writes: named pipes, sockets, character
// devices, symbolic links and "-" (standard input and output), write errors
// on standard output, and the temporary files of runs that were killed.
// Every special file is made inside a fresh scratch folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cli_runner.h"

namespace {

using kalvo_test::ProcessIo;
using kalvo_test::ProcessResult;
using kalvo_test::ScratchDir;

const std::string kKalvo = KALVO_CLI_PATH;

ProcessResult Kalvo(std::vector<std::string> args, const ProcessIo &io = ProcessIo()) {
  args.insert(args.begin(), kKalvo);
  return kalvo_test::RunProcess(args, io);
}

// Half a second of a 150 Hz harmonic tone: a 16044-byte WAV file.
std::vector<double> Tone(int fs = 16000, double seconds = 0.5) {
  std::vector<double> x(static_cast<size_t>(fs * seconds));
  for (size_t n = 0; n < x.size(); ++n)
    for (int h = 1; h <= 5; ++h) x[n] += 0.1 / h * std::sin(2.0 * M_PI * 150.0 * h * n / fs);
  return x;
}

// Byte-for-byte equality, reported by size instead of dumping audio.
testing::AssertionResult SameBytes(const std::string &got, const std::string &expected) {
  if (got == expected) return testing::AssertionSuccess();
  size_t first = 0;
  while (first < got.size() && first < expected.size() && got[first] == expected[first]) ++first;
  return testing::AssertionFailure() << got.size() << " bytes instead of " << expected.size()
                                     << ", first difference at byte " << first;
}

mode_t TypeOf(const std::string &path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 ? (info.st_mode & S_IFMT) : 0;
}

int CountTemporaryFiles(const std::string &dir) {
  int count = 0;
  for (const std::string &name : kalvo_test::ListDir(dir))
    if (name.find(".kalvo-tmp-") != std::string::npos) ++count;
  return count;
}

bool HasTemporaryFiles(const std::string &dir) { return CountTemporaryFiles(dir) > 0; }

// Reads whatever is buffered on a non-blocking descriptor.
std::string Drain(int fd) {
  std::string bytes;
  char buffer[1 << 16];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0)
    bytes.append(buffer, static_cast<size_t>(got));
  return bytes;
}

// The output of `kalvo resynth tone.wav <target>` written to a plain file,
// to compare the special targets with.
struct Reference {
  ScratchDir dir;
  std::string input = dir / "tone.wav";
  std::string bytes;
  Reference() {
    kalvo_test::WriteWav16(input, Tone(), 16000);
    const ProcessResult r = Kalvo({"resynth", input, dir / "plain.wav", "-q"});
    EXPECT_EQ(r.status, 0) << r.err;
    bytes = kalvo_test::ReadFileBytes(dir / "plain.wav");
  }
};

// Writes into a named pipe from a thread, as a producer on the other end of
// `mkfifo p; producer > p & kalvo f0 p` would.
class PipeProducer {
 public:
  PipeProducer(const std::string &path, const std::string &bytes)
      : path_(path), thread_([path, bytes] {
          const int fd = open(path.c_str(), O_WRONLY);
          if (fd < 0) return;
          for (size_t done = 0; done < bytes.size();) {
            const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
            if (put <= 0) break;  // the reader went away
            done += static_cast<size_t>(put);
          }
          close(fd);
        }) {}
  ~PipeProducer() {
    // A producer still waiting for a reader is let go.
    const int fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    thread_.join();
    if (fd >= 0) close(fd);
  }

 private:
  std::string path_;
  std::thread thread_;
};

TEST(CliPaths, PipesSocketsAndLinksAreWrittenInPlace) {
  Reference reference;
  ASSERT_EQ(reference.bytes.size(), 44u + 2u * 8000u);
  ScratchDir dir;
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);

  {
    SCOPED_TRACE("named pipe");
    const std::string fifo = dir / "pipe.wav";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // Read and write ends held here, so neither side blocks; the whole file
    // fits the pipe's buffer.
    const int ends = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(ends, 0);
    fcntl(ends, F_SETPIPE_SZ, 1 << 20);
    const ProcessResult r = Kalvo({"resynth", reference.input, fifo, "-q"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(TypeOf(fifo), static_cast<mode_t>(S_IFIFO)) << "the pipe was replaced";
    EXPECT_TRUE(SameBytes(Drain(ends), reference.bytes));
    close(ends);
  }
  {
    SCOPED_TRACE("socket");
    const std::string path = dir / "sock";
    const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    struct sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size());
    ASSERT_EQ(bind(server, reinterpret_cast<struct sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(server, 1), 0);
    // The whole file fits the socket's buffer: the connection waits in the
    // backlog with its bytes until it is accepted below.
    const ProcessResult r = Kalvo({"resynth", reference.input, path, "-q"});
    std::string received;
    const int client = accept4(server, nullptr, nullptr, SOCK_NONBLOCK);
    if (client >= 0) {
      received = Drain(client);
      close(client);
    }
    close(server);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(TypeOf(path), static_cast<mode_t>(S_IFSOCK)) << "the socket was replaced";
    EXPECT_TRUE(SameBytes(received, reference.bytes));
  }
  // Links: the link stays, its final target is replaced (or created) in the
  // target's own folder, and no temporary file is left anywhere.
  struct LinkRow {
    const char *name;
    std::vector<std::pair<std::string, std::string>> links;  // link -> target, made in order
    std::string target;                                      // where the audio must land
  };
  const LinkRow rows[] = {
      {"to an existing file", {{"a.wav", "sub/a-target.wav"}}, "sub/a-target.wav"},
      {"dangling", {{"b.wav", "sub/b-new.wav"}}, "sub/b-new.wav"},
      {"a chain, absolute then relative",
       {{"c.wav", dir / "sub/c-step.wav"}, {"sub/c-step.wav", "c-final.wav"}},
       "sub/c-final.wav"},
  };
  kalvo_test::WriteFileBytes(dir / "sub/a-target.wav", "old contents");
  for (const LinkRow &row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto &link : row.links)
      ASSERT_EQ(symlink(link.second.c_str(), (dir / link.first).c_str()), 0);
    const ProcessResult r = Kalvo({"resynth", reference.input, dir / row.links[0].first, "-q"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto &link : row.links)
      EXPECT_EQ(TypeOf(dir / link.first), static_cast<mode_t>(S_IFLNK)) << link.first;
    EXPECT_TRUE(SameBytes(kalvo_test::ReadFileBytes(dir / row.target), reference.bytes));
    EXPECT_FALSE(HasTemporaryFiles(dir.path()) || HasTemporaryFiles(dir / "sub"));
  }
  // A link that loops is refused, and nothing is created.
  ASSERT_EQ(symlink("loop2.wav", (dir / "loop1.wav").c_str()), 0);
  ASSERT_EQ(symlink("loop1.wav", (dir / "loop2.wav").c_str()), 0);
  const ProcessResult loop = Kalvo({"resynth", reference.input, dir / "loop1.wav", "-q"});
  EXPECT_EQ(loop.status, 1);
  EXPECT_NE(loop.err.find("symbolic links"), std::string::npos) << loop.err;
  EXPECT_EQ(TypeOf(dir / "loop1.wav"), static_cast<mode_t>(S_IFLNK));
}

TEST(CliPaths, ACharacterDeviceIsWrittenNotReplaced) {
  if (geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
  Reference reference;
  ScratchDir dir;
  const std::string null_device = dir / "null";  // a copy of the null device, made here
  ASSERT_EQ(mknod(null_device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  const ProcessResult audio = Kalvo({"resynth", reference.input, null_device, "-q"});
  EXPECT_EQ(audio.status, 0) << audio.err;
  // Parameter files through the device too: analyze's outputs named as links
  // to it.
  for (const char *extension : {".f0", ".sp", ".ap"})
    ASSERT_EQ(symlink(null_device.c_str(), (dir / (std::string("q") + extension)).c_str()), 0);
  const ProcessResult r = Kalvo({"analyze", reference.input, "-o", dir / "q", "-q"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(TypeOf(null_device), static_cast<mode_t>(S_IFCHR)) << "the device was replaced";
  EXPECT_FALSE(HasTemporaryFiles(dir.path()));
}

TEST(CliPaths, DashIsStandardInputAndOutput) {
  Reference reference;
  ScratchDir dir;
  {
    SCOPED_TRACE("resynth IN -");
    ProcessIo io;
    io.stdout_path = dir / "out.wav";
    const ProcessResult r = Kalvo({"resynth", reference.input, "-", "-q"}, io);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(SameBytes(kalvo_test::ReadFileBytes(dir / "out.wav"), reference.bytes));
    EXPECT_FALSE(kalvo_test::FileExists("-"));
  }
  {
    SCOPED_TRACE("resynth - OUT, standard input a file");
    ProcessIo io;
    io.stdin_path = reference.input;
    const ProcessResult r = Kalvo({"resynth", "-", dir / "from-file.wav", "-q"}, io);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(SameBytes(kalvo_test::ReadFileBytes(dir / "from-file.wav"), reference.bytes));
  }
  {
    SCOPED_TRACE("f0 - and info -, standard input a pipe");
    const ProcessResult expected = Kalvo({"f0", reference.input, "-q"});
    for (const char *command : {"f0", "info"}) {
      const std::string fifo = dir / (std::string(command) + ".fifo");
      ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
      ProcessResult r;
      {
        PipeProducer producer(fifo, kalvo_test::ReadFileBytes(reference.input));
        ProcessIo io;
        io.stdin_path = fifo;
        io.timeout_seconds = 60;
        r = Kalvo({command, "-"}, io);
      }
      EXPECT_EQ(r.status, 0) << command << ": " << r.err;
      if (std::string(command) == "f0") {
        EXPECT_EQ(r.out, expected.out);
      } else {
        EXPECT_NE(r.out.find("samples: 8000"), std::string::npos) << r.out;
      }
    }
  }
}

TEST(CliPaths, NamedPipesAsInputsAreReadOnce) {
  signal(SIGPIPE, SIG_IGN);  // a producer whose reader left gets an error instead
  Reference reference;
  ScratchDir dir;
  const std::string bytes = kalvo_test::ReadFileBytes(reference.input);
  const ProcessResult expected_f0 = Kalvo({"f0", reference.input, "-q"});
  const ProcessResult expected_info = Kalvo({"info", reference.input});
  struct Row {
    std::vector<std::string> args;  // "PIPE" stands for the pipe
    std::string expected_out;
  };
  const Row rows[] = {
      {{"info", "PIPE"}, expected_info.out.substr(expected_info.out.find('\n'))},
      {{"f0", "PIPE", "-q"}, expected_f0.out},
      {{"resynth", "PIPE", dir / "out.wav", "-q"}, ""},
  };
  int n = 0;
  for (const Row &row : rows) {
    const std::string fifo = dir / ("in" + std::to_string(n++) + ".wav");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    std::vector<std::string> args = row.args;
    for (std::string &a : args)
      if (a == "PIPE") a = fifo;
    SCOPED_TRACE(args[0]);
    ProcessResult r;
    {
      PipeProducer producer(fifo, bytes);
      ProcessIo io;
      io.timeout_seconds = 60;  // a reader that opens the pipe twice waits for ever
      r = Kalvo(args, io);
    }
    EXPECT_EQ(r.signal, 0) << "killed: it hung";
    EXPECT_EQ(r.status, 0) << r.err;
    if (args[0] == "info") {
      // The same description, under the pipe's name.
      EXPECT_EQ(r.out, "file: " + fifo + row.expected_out);
    } else if (args[0] == "f0") {
      EXPECT_EQ(r.out, row.expected_out);
    } else {
      EXPECT_TRUE(SameBytes(kalvo_test::ReadFileBytes(dir / "out.wav"), reference.bytes));
    }
  }
  // A message about a pipe names the pipe, not where its contents were kept.
  const std::string fifo = dir / "bad.wav";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  ProcessResult r;
  {
    PipeProducer producer(fifo, "RIFF....WAVEnot a wav file at all");
    ProcessIo io;
    io.timeout_seconds = 60;
    r = Kalvo({"f0", fifo}, io);
  }
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(fifo), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("/proc/"), std::string::npos) << r.err;
}

TEST(CliPaths, WriteErrorsOnStandardOutputExitWith1) {
  Reference reference;
  ScratchDir dir;
  const std::vector<std::vector<std::string>> commands = {
      {"info", reference.input},
      {"f0", reference.input, "-q"},
      {"resynth", reference.input, "-", "-q"},
      {"--help"},
      {"--version"},
      {"info", "--help"},
  };
  std::vector<std::string> sinks = {dir / "read-only"};
  // A copy of the full device (every write: no space left) when root.
  if (geteuid() == 0 && mknod((dir / "full").c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0)
    sinks.push_back(dir / "full");
  for (const std::string &sink : sinks) {
    for (const std::vector<std::string> &args : commands) {
      ProcessIo io;
      io.stdout_path = sink;
      io.stdout_read_only = sink.find("read-only") != std::string::npos;
      const ProcessResult r = Kalvo(args, io);
      EXPECT_EQ(r.status, 1) << sink << ": " << args[0] << " " << r.err;
      EXPECT_NE(r.err.find("cannot write to standard output"), std::string::npos)
          << sink << ": " << args[0] << " " << r.err;
    }
  }
}

TEST(CliPaths, TemporaryFilesOfKilledRunsAreRemovedByTheNextWriter) {
  ScratchDir dir;
  const std::string out = dir / "out";
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  kalvo_test::WriteWav16(dir / "long.wav", Tone(16000, 20.0), 16000);
  kalvo_test::WriteWav16(dir / "short.wav", Tone(), 16000);

  // A run killed outright (as by the OOM killer) cannot clean up. It is
  // killed once its three outputs (F0, envelope, aperiodicity) are open.
  const pid_t pid = kalvo_test::StartProcess(
      {kKalvo, "analyze", dir / "long.wav", "-o", out + "/long"}, dir / "o.txt", dir / "e.txt");
  bool saw_temporary = false;
  for (int i = 0; i < 4000 && !saw_temporary; ++i) {
    saw_temporary = CountTemporaryFiles(out) >= 3;
    if (!saw_temporary) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  kill(pid, SIGKILL);
  kalvo_test::WaitProcess(pid, dir / "o.txt", dir / "e.txt");
  ASSERT_TRUE(saw_temporary);
  ASSERT_EQ(CountTemporaryFiles(out), 3) << "a killed run should leave its temporary files";

  // A temporary file whose writer still runs (here: this test, holding its
  // lock) and a file of another pattern stay.
  const std::string live = out + "/.kalvo-tmp-busy.wav-Ab12Cd";
  const int live_fd = open(live.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_EQ(flock(live_fd, LOCK_EX), 0);
  kalvo_test::WriteFileBytes(out + "/.kalvo-tmp-notes.txt", "mine");

  const ProcessResult r = Kalvo({"resynth", dir / "short.wav", out + "/short.wav"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("removed 3 stale temporary files"), std::string::npos) << r.err;
  EXPECT_EQ(kalvo_test::ListDir(out),
            (std::vector<std::string>{".kalvo-tmp-busy.wav-Ab12Cd", ".kalvo-tmp-notes.txt",
                                      "short.wav"}));
  close(live_fd);
}

}  // namespace
