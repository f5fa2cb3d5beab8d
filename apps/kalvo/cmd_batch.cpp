// kalvo batch INDIR OUTDIR: analysis of a whole tree with worker processes.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "analysis.h"
#include "cli.h"
#include "commands.h"
#include "library.h"
#include "outputs.h"
#include "progress.h"

namespace fs = std::filesystem;

namespace kalvo_cli {

namespace {

const char kHelp[] =
    "usage: kalvo batch INDIR OUTDIR [options]\n"
    "\n"
    "Analyses every audio file under INDIR (WAV%s) into the same tree under\n"
    "OUTDIR: INDIR/a/b.wav gives OUTDIR/a/b.f0, OUTDIR/a/b.sp and OUTDIR/a/b.ap.\n"
    "Files whose three outputs are at least as new as the input are skipped, so\n"
    "an interrupted batch resumes where it stopped; a file that fails does not\n"
    "stop the others. A summary ends the run; the exit status is 1 when a file\n"
    "failed.\n"
    "\n"
    "options:\n"
    "  -j, --jobs N         worker processes (default: all cores, here %d)\n"
    "  --force              analyse every file again, even when up to date\n"
    "%s"
    "  --threads N          threads of each worker inside an analysis step\n"
    "                       (default 1)\n"
    "  --coded-envelope N   as in kalvo analyze\n"
    "  --coded-aperiodicity as in kalvo analyze\n"
    "  -q, --quiet          no progress bar\n"
    "\n"
    "example:\n"
    "  kalvo batch corpus/ features/ -j 8 --f0 dio\n";

#if KALVO_CLI_WITH_SNDFILE
const char *const kExtensions[] = {".wav", ".flac", ".aif", ".aiff", ".ogg", ".oga"};
const char kExtensionText[] = ", FLAC, AIFF, Ogg";
#else
const char *const kExtensions[] = {".wav"};
const char kExtensionText[] = "";
#endif

int AvailableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

bool IsAudioName(const fs::path &path) {
  std::string extension = path.extension().string();
  for (char &c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char *known : kExtensions)
    if (extension == known) return true;
  return false;
}

bool StartsWith(const std::string &text, const std::string &prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

struct Job {
  std::string input;     // path as found under INDIR
  std::string relative;  // relative to INDIR, for messages
  std::string prefix;    // OUTDIR/relative without extension
};

enum class Outcome { kDone, kSkipped, kFailed };

struct Result {
  Outcome outcome = Outcome::kDone;
  std::string reason;
};

bool UpToDate(const Job &job) {
  struct stat input;
  if (stat(job.input.c_str(), &input) != 0) return false;
  for (const std::string &name : ParameterFileNames(job.prefix)) {
    struct stat output;
    if (stat(name.c_str(), &output) != 0) return false;
    if (output.st_mtim.tv_sec < input.st_mtim.tv_sec ||
        (output.st_mtim.tv_sec == input.st_mtim.tv_sec &&
         output.st_mtim.tv_nsec < input.st_mtim.tv_nsec))
      return false;
  }
  return true;
}

// Signals that stop the batch: the handler only records them; the main loop
// then stops the workers, which remove their temporary files.
volatile sig_atomic_t g_stop_signal = 0;
int g_wake_pipe[2] = {-1, -1};

void OnStopSignal(int signal_number) {
  g_stop_signal = signal_number;
  const int saved = errno;
  if (g_wake_pipe[1] >= 0) {
    const char byte = 1;
    ssize_t ignored = write(g_wake_pipe[1], &byte, 1);
    (void)ignored;
  }
  errno = saved;
}

struct Worker {
  pid_t pid = -1;
  int pipe_fd = -1;  // the worker's standard error
  size_t job = 0;
  std::string messages;
};

// Runs in the forked worker (its cleanup handlers already installed): the
// analysis of one file, messages on fd 2.
[[noreturn]] void WorkerMain(const Job &job, const AnalysisOptions &analysis,
                             const CodingOptions &coding, int threads) {
  int status = kExitOk;
  try {
    // The workers share the cores: one thread each unless --threads says
    // otherwise.
    KalvoSetNumberOfThreads(threads > 0 ? threads : 1);
    std::error_code error;
    fs::create_directories(fs::path(job.prefix).parent_path(), error);
    if (error)
      throw Failure(Format("cannot create %s: %s", fs::path(job.prefix).parent_path().c_str(),
                           error.message().c_str()));
    AnalyzeToFiles(job.input, job.prefix, analysis, coding, false);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = kExitFailure;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

std::string LastLine(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const size_t newline = text.rfind('\n');
  return newline == std::string::npos ? text : text.substr(newline + 1);
}

}  // namespace

int RunBatch(const Args &raw) {
  std::vector<OptionSpec> specs = {{"jobs", 'j', true},
                                   {"force", 0, false},
                                   {"coded-envelope", 0, true},
                                   {"coded-aperiodicity", 0, false},
                                   {"quiet", 'q', false}};
  AddAnalysisOptions(&specs);
  AddThreadsOption(&specs);
  const ParsedArgs args = ParseOptions(specs, raw);
  const int cores = AvailableCores();
  if (args.help) {
    std::printf(kHelp, kExtensionText, cores, kAnalysisOptionsHelp);
    return kExitOk;
  }
  SetQuiet(args.Has("quiet"));
  ExpectPositionals(args, {"INDIR", "OUTDIR"});
  const int jobs = args.Integer("jobs", cores, 1, 4096);
  const bool force = args.Has("force");
  const AnalysisOptions analysis = GetAnalysisOptions(args);
  const int threads = GetThreadsOption(args);
  CodingOptions coding;
  coding.envelope_dimensions = args.Integer("coded-envelope", 0, 1, 1 << 16);
  coding.code_aperiodicity = args.Has("coded-aperiodicity");

  const fs::path in_dir = args.positionals[0];
  const fs::path out_dir = args.positionals[1];
  std::error_code error;
  if (!fs::is_directory(in_dir, error)) throw Failure(Format("%s: not a folder", in_dir.c_str()));
  fs::create_directories(out_dir, error);
  if (error || !fs::is_directory(out_dir))
    throw Failure(Format("cannot create %s: %s", out_dir.c_str(),
                         error ? error.message().c_str() : "not a folder"));
  const fs::path out_canonical = fs::canonical(out_dir, error);

  // Collect the inputs, leaving out OUTDIR when it lies inside INDIR.
  std::vector<Job> all;
  fs::recursive_directory_iterator walk(in_dir, fs::directory_options::skip_permission_denied,
                                        error);
  if (error) throw Failure(Format("cannot read %s: %s", in_dir.c_str(), error.message().c_str()));
  for (auto it = walk; it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) break;
    const fs::directory_entry &entry = *it;
    if (entry.is_directory(error)) {
      if (fs::equivalent(entry.path(), out_canonical, error)) it.disable_recursion_pending();
      continue;
    }
    const std::string name = entry.path().filename().string();
    if (StartsWith(name, kTemporaryPrefix) || !IsAudioName(entry.path())) continue;
    if (!entry.is_regular_file(error)) continue;
    Job job;
    job.input = entry.path().string();
    const fs::path relative = entry.path().lexically_relative(in_dir);
    job.relative = relative.string();
    job.prefix = (out_dir / relative).replace_extension().string();
    all.push_back(job);
  }
  if (error) throw Failure(Format("cannot read %s: %s", in_dir.c_str(), error.message().c_str()));
  std::sort(all.begin(), all.end(),
            [](const Job &a, const Job &b) { return a.relative < b.relative; });

  std::vector<Result> results(all.size());
  std::vector<size_t> pending;
  std::map<std::string, size_t> prefixes;
  for (size_t i = 0; i < all.size(); ++i) {
    const auto clash = prefixes.find(all[i].prefix);
    if (clash != prefixes.end()) {
      results[i] = {Outcome::kFailed,
                    Format("same output names as %s", all[clash->second].relative.c_str())};
      continue;
    }
    prefixes[all[i].prefix] = i;
    if (!force && UpToDate(all[i]))
      results[i].outcome = Outcome::kSkipped;
    else
      pending.push_back(i);
  }

  // The workers: one forked process per file, at most `jobs` at a time.
  if (pipe(g_wake_pipe) != 0) throw Failure("cannot create a pipe");
  fcntl(g_wake_pipe[0], F_SETFL, O_NONBLOCK);
  fcntl(g_wake_pipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(s, &action, nullptr);

  const auto started = std::chrono::steady_clock::now();
  const int total = static_cast<int>(all.size());
  int finished = total - static_cast<int>(pending.size());
  int worked = 0;
  int failed = 0;
  for (const Result &r : results)
    if (r.outcome == Outcome::kFailed) ++failed;
  BatchProgress bar(StderrIsTerminal() && !Quiet(), total);
  bar.Update(finished, worked, failed);

  std::vector<Worker> workers;
  size_t next = 0;
  bool stopping = false;
  while ((next < pending.size() && !stopping) || !workers.empty()) {
    if (g_stop_signal != 0 && !stopping) {
      stopping = true;
      for (const Worker &w : workers) kill(w.pid, SIGTERM);
    }
    while (!stopping && next < pending.size() && static_cast<int>(workers.size()) < jobs) {
      const size_t job = pending[next++];
      int fds[2];
      if (pipe(fds) != 0) throw Failure("cannot create a pipe");
      std::fflush(stdout);
      std::fflush(stderr);
      // Stop signals wait until the worker has its own handlers in place.
      sigset_t stop_signals, saved_mask;
      sigemptyset(&stop_signals);
      for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&stop_signals, s);
      sigprocmask(SIG_BLOCK, &stop_signals, &saved_mask);
      const pid_t parent = getpid();
      const pid_t pid = fork();
      if (pid == 0) {
        InstallCleanupHandlers();
        // A worker whose batch is gone (even by SIGKILL) stops too.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) raise(SIGTERM);
        sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
      } else {
        sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
      }
      if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        results[job] = {Outcome::kFailed, "cannot start a worker process"};
        ++finished;
        ++failed;
        continue;
      }
      if (pid == 0) {
        close(fds[0]);
        close(g_wake_pipe[0]);
        close(g_wake_pipe[1]);
        for (const Worker &w : workers) close(w.pipe_fd);
        dup2(fds[1], STDERR_FILENO);
        close(fds[1]);
        SetCommandName("kalvo batch");
        WorkerMain(all[job], analysis, coding, threads);
      }
      close(fds[1]);
      Worker worker;
      worker.pid = pid;
      worker.pipe_fd = fds[0];
      worker.job = job;
      workers.push_back(worker);
    }
    if (workers.empty()) break;

    std::vector<pollfd> polls;
    polls.push_back({g_wake_pipe[0], POLLIN, 0});
    for (const Worker &w : workers) polls.push_back({w.pipe_fd, POLLIN, 0});
    const int ready = poll(polls.data(), polls.size(), 250);
    if (ready < 0 && errno != EINTR) throw Failure("poll failed");
    if (polls[0].revents & POLLIN) {
      char drain[64];
      while (read(g_wake_pipe[0], drain, sizeof drain) > 0) {
      }
    }
    for (size_t i = workers.size(); i-- > 0;) {
      if (!(polls[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Worker &w = workers[i];
      char buffer[4096];
      const ssize_t got = read(w.pipe_fd, buffer, sizeof buffer);
      if (got > 0) {
        if (w.messages.size() < 65536) w.messages.append(buffer, static_cast<size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      // End of the worker's output: it has exited or is exiting.
      close(w.pipe_fd);
      int status = 0;
      while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
      }
      Result &r = results[w.job];
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        r.outcome = Outcome::kDone;
        if (!w.messages.empty() && !Quiet()) {
          bar.Clear();
          std::fputs(w.messages.c_str(), stderr);
        }
      } else {
        r.outcome = Outcome::kFailed;
        if (WIFSIGNALED(status))
          r.reason = stopping ? std::string("interrupted")
                              : Format("the worker was killed by signal %d (%s)", WTERMSIG(status),
                                       strsignal(WTERMSIG(status)));
        else
          r.reason = LastLine(w.messages);
        if (r.reason.empty()) r.reason = "failed";
        ++failed;
      }
      ++finished;
      ++worked;
      workers.erase(workers.begin() + static_cast<long>(i));
    }
    bar.Update(finished, worked, failed);
  }
  bar.Finish();
  close(g_wake_pipe[0]);
  close(g_wake_pipe[1]);
  g_wake_pipe[0] = g_wake_pipe[1] = -1;

  int done = 0, skipped = 0, interrupted = 0;
  std::vector<size_t> failures;
  for (size_t i = 0; i < results.size(); ++i) {
    if (results[i].outcome == Outcome::kDone) ++done;
    if (results[i].outcome == Outcome::kSkipped) ++skipped;
    if (results[i].outcome == Outcome::kFailed) {
      if (results[i].reason == "interrupted")
        ++interrupted;
      else
        failures.push_back(i);
    }
  }
  // Jobs never started because of the interruption.
  const int not_started = static_cast<int>(pending.size() - std::min(next, pending.size()));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::string summary = Format("%s: %d files: %d done, %d skipped, %zu failed",
                               CommandName().c_str(), total, done, skipped, failures.size());
  if (stopping) summary += Format(", %d not finished (interrupted)", interrupted + not_started);
  summary += Format(" (%.1f s)", seconds);
  std::fprintf(stderr, "%s\n", summary.c_str());
  for (size_t i : failures)
    std::fprintf(stderr, "  failed: %s: %s\n", all[i].relative.c_str(), results[i].reason.c_str());
  if (stopping) return 128 + g_stop_signal;
  return failures.empty() ? kExitOk : kExitFailure;
}

}  // namespace kalvo_cli
