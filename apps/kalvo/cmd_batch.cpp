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
#include "inputs.h"
#include "npz.h"
#include "outputs.h"
#include "progress.h"
#include "records.h"

namespace fs = std::filesystem;

namespace kalvo_cli {

namespace {

// A printf format filled by RunBatch with kExtensionText, the core count and the analysis options'
// help, in that order. The first %s follows WAV directly, which is why the extension text starts
// with a comma or is empty.
const char kHelp[] =
    "usage: kalvo batch INDIR OUTDIR [options]\n"
    "\n"
    "Analyses every audio file under INDIR (WAV%s) into the same tree under\n"
    "OUTDIR: INDIR/a/b.wav gives OUTDIR/a/b.f0, OUTDIR/a/b.sp and OUTDIR/a/b.ap\n"
    "(or OUTDIR/a/b.npz with --format npz).\n"
    "Each input's outputs get a record, OUTDIR/a/b.kalvo.json, of the input's\n"
    "size and time, the options and the outputs' sizes: an input is skipped when\n"
    "its record is what this run would write, and done again when anything\n"
    "differs, so an interrupted batch resumes where it stopped and changed\n"
    "options redo what they change. A file that fails does not stop the others.\n"
    "Temporary files left in OUTDIR by runs that were killed are removed. A\n"
    "summary ends the run; the exit status is 1 when a file failed.\n"
    "\n"
    "options:\n"
    "  -j, --jobs N         worker processes (default: all cores, here %d)\n"
    "  --force              analyse every file again, even when up to date\n"
    "%s"
    "  --threads N          threads of each worker inside an analysis step\n"
    "                       (default 1; the outputs are the same for every N)\n"
    "  --coded-envelope N   as in kalvo analyze\n"
    "  --coded-aperiodicity as in kalvo analyze\n"
    "  --format kalvo|npz   parameter files (default), or one NumPy archive per\n"
    "                       input holding f0, t, sp, ap, fs, frame_period,\n"
    "                       fft_size, coded_envelope, coded_aperiodicity,\n"
    "                       options and version, as kalvo.corpus writes it\n"
    "  --dtype float32|float64  array type in the archives (default float32)\n"
    "  -q, --quiet          no progress bar\n"
    "\n"
    "example:\n"
    "  kalvo batch corpus/ features/ -j 8 --f0 dio\n";

#if KALVO_CLI_WITH_SNDFILE
// Lower case with the dot, as IsAudioName folds a name's extension before comparing it with these.
const char *const kExtensions[] = {".wav", ".flac", ".aif", ".aiff", ".ogg", ".oga"};
const char kExtensionText[] = ", FLAC, AIFF, Ogg";
#else
const char *const kExtensions[] = {".wav"};
const char kExtensionText[] = "";
#endif

// Prefers the affinity mask, so a process confined to 4 of 16 cores reports 4; the count of online
// processors serves when the mask cannot be read. The result is at least 1, which keeps it valid
// as the default for --jobs.
int AvailableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

bool IsAudioName(const fs::path &path) {
  std::string extension = path.extension().string();
  // Makes Take.WAV match .wav. The cast to unsigned char is needed because tolower is undefined
  // for most negative values, and bytes outside ASCII can be negative as char.
  for (char &c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char *known : kExtensions)
    if (extension == known) return true;
  return false;
}

struct Settings {
  fs::path in_dir;
  fs::path out_dir;
  int jobs = 1;
  bool force = false;
  AnalysisOptions analysis;
  CodingOptions coding;
  int threads = 0;   // inside each worker's analysis; 0: one
  bool npz = false;  // --format npz: one archive per input
  ArchiveOptions archive;
};

// CollectJobs settles the skipped and the clashing jobs, the Scheduler the ones it starts. A job
// still at kNotStarted after the run was held back by a stop signal.
enum class Outcome { kNotStarted, kDone, kSkipped, kFailed, kInterrupted };

struct Job {
  std::string input;     // path as found under INDIR
  std::string relative;  // relative to INDIR, for messages
  std::string prefix;    // OUTDIR/relative without extension
  Outcome outcome = Outcome::kNotStarted;
  std::string reason;  // why it failed
};

std::string FolderOf(const Job &job) { return fs::path(job.prefix).parent_path().string(); }
std::string RecordPath(const Job &job) { return job.prefix + kRecordSuffix; }

// The record of a job's outputs, without the sizes and the input's state.
OutputRecord RecordFor(const Job &job, const Settings &settings) {
  // UpToDate and WorkerMain both start from this record, and its text is compared as a whole, so
  // every setting that changes the outputs has to appear here. Thread and job counts stay out
  // because they do not change them.
  OutputRecord record;
  record.input = job.relative;
  record.format = settings.npz ? "npz archive" : "kalvo parameter files";
  const AnalysisOptions &a = settings.analysis;
  // The bias is recorded as 0 while voicing is off, so changing it then does not cause the file to
  // be done again.
  record.options = {{"f0", JsonString(a.f0_method)},
                    {"frame_period", JsonNumber(a.frame_period)},
                    {"f0_floor", JsonNumber(a.f0_floor)},
                    {"f0_ceil", JsonNumber(a.f0_ceil)},
                    {"voicing", a.voicing ? "true" : "false"},
                    {"voicing_bias", JsonNumber(a.voicing ? a.voicing_bias : 0.0)},
                    {"coded_envelope", std::to_string(settings.coding.envelope_dimensions)},
                    {"coded_aperiodicity", settings.coding.code_aperiodicity ? "true" : "false"}};
  if (settings.npz) {
    // As kalvo.corpus records its archives.
    record.options.push_back(
        {"dtype", settings.archive.single_precision ? "\"float32\"" : "\"float64\""});
    record.options.push_back({"compress", "false"});
    record.options.push_back({"streams", "[\"f0\", \"sp\", \"ap\"]"});
    // The size -1 stands for not known yet; StatOutputs fills it in, and UpToDate takes a value
    // still negative as a missing output.
    record.outputs.push_back({fs::path(job.prefix).filename().string() + ".npz", -1});
    return record;
  }
  for (const std::string &name : ParameterFileNames(job.prefix))
    record.outputs.push_back({fs::path(name).filename().string(), -1});
  return record;
}

// A file that cannot be opened reads as empty text, which matches no record, so the job is done
// again. Reading ends at 65536 bytes, so a huge file under the record's name costs little.
std::string ReadSmallFile(const std::string &path) {
  std::string text;
  FILE *file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return text;
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0 && text.size() < (1 << 16))
    text.append(buffer, got);
  std::fclose(file);
  return text;
}

// Up to date: the stored record is the one this run would write.
bool UpToDate(const Job &job, const Settings &settings) {
  OutputRecord record = RecordFor(job, settings);
  if (!StatInput(job.input, &record)) return false;
  // Sizes come from the files now on disk, so an output cut short or replaced by one of another
  // length makes the text differ from the stored one.
  StatOutputs(FolderOf(job), &record);
  for (const auto &output : record.outputs)
    if (output.second < 0) return false;
  return ReadSmallFile(RecordPath(job)) == RecordText(record);
}

// Signals that stop the batch: the handler only records them; the main loop
// then stops the workers, which remove their temporary files.
volatile sig_atomic_t g_stop_signal = 0;
// The handler writes a byte here so that poll in Reap returns at once. Both ends are -1 while no
// pipe exists, and the handler then only sets the flag.
int g_wake_pipe[2] = {-1, -1};

void OnStopSignal(int signal_number) {
  g_stop_signal = signal_number;
  // write may change errno under the code that was interrupted, so its value is put back before
  // returning.
  const int saved = errno;
  if (g_wake_pipe[1] >= 0) {
    const char byte = 1;
    ssize_t ignored = write(g_wake_pipe[1], &byte, 1);
    (void)ignored;
  }
  errno = saved;
}

const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Runs in the forked worker (its cleanup handlers already installed): the
// analysis of one file and then its record, messages on fd 2.
[[noreturn]] void WorkerMain(const Job &job, const Settings &settings) {
  int status = kExitOk;
  try {
    // The workers share the cores: one thread each unless --threads says
    // otherwise (the outputs are the same either way).
    KalvoSetNumberOfThreads(settings.threads > 0 ? settings.threads : 1);
    std::error_code error;
    fs::create_directories(FolderOf(job), error);
    if (error)
      throw Failure(Format("cannot create %s: %s", FolderOf(job).c_str(), error.message().c_str()));
    OutputRecord record = RecordFor(job, settings);
    // The input's state before reading it: a change during the work shows.
    if (!StatInput(job.input, &record)) throw Failure(Format("%s: gone", job.input.c_str()));
    if (settings.npz)
      AnalyzeToArchive(job.input, job.prefix + ".npz", settings.analysis, settings.coding,
                       settings.archive);
    else
      AnalyzeToFiles(job.input, job.prefix, settings.analysis, settings.coding, false);
    StatOutputs(FolderOf(job), &record);
    // The record goes last, after the outputs are committed and measured: a worker stopped earlier
    // leaves no new record, and the next run does the file again.
    OutputFile file(RecordPath(job));
    const std::string text = RecordText(record);
    FILE *out = std::fopen(file.temporary_path().c_str(), "wb");
    const bool written =
        out != nullptr && std::fwrite(text.data(), 1, text.size(), out) == text.size();
    // fclose runs even after a short write, and its own result counts too, since buffered bytes
    // may fail only there.
    if (out == nullptr || std::fclose(out) != 0 || !written)
      throw Failure(Format("cannot write %s", RecordPath(job).c_str()));
    file.Commit();
  } catch (const std::exception &e) {
    std::fprintf(stderr, "%s\n", ShowNames(e.what()).c_str());
    status = kExitFailure;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // _exit skips the exit handlers and stream flushes inherited from the batch process, which must
  // run only there; stdout and stderr were flushed just above.
  _exit(status);
}

// Picks the reason of a failure: WorkerMain prints the exception's text last, so from a note line
// followed by an error line only the error is kept.
std::string LastLine(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const size_t newline = text.rfind('\n');
  return newline == std::string::npos ? text : text.substr(newline + 1);
}

// Collect: every audio file under INDIR (OUTDIR left out when it lies
// inside), sorted, with the outcome of those that need no worker: skipped
// when up to date, failed when two inputs would share their outputs.
std::vector<Job> CollectJobs(const Settings &settings) {
  std::error_code error;
  const fs::path out_canonical = fs::canonical(settings.out_dir, error);
  std::vector<Job> jobs;
  fs::recursive_directory_iterator walk(settings.in_dir,
                                        fs::directory_options::skip_permission_denied, error);
  if (error)
    throw Failure(Format("cannot read %s: %s", settings.in_dir.c_str(), error.message().c_str()));
  for (auto it = walk; it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) break;
    const fs::directory_entry &entry = *it;
    if (entry.is_directory(error)) {
      // Compared as files and not as text, so another spelling of the path is recognised. With
      // OUTDIR equal to INDIR nothing is left out, because the root is not an entry of its own
      // walk.
      if (fs::equivalent(entry.path(), out_canonical, error)) it.disable_recursion_pending();
      continue;
    }
    if (IsTemporaryName(entry.path().filename().string()) || !IsAudioName(entry.path())) continue;
    if (!entry.is_regular_file(error)) continue;
    Job job;
    job.input = entry.path().string();
    // With corpus and features as the two folders, corpus/a/b.wav gives the relative path a/b.wav
    // and the prefix features/a/b.
    const fs::path relative = entry.path().lexically_relative(settings.in_dir);
    job.relative = relative.string();
    job.prefix = (settings.out_dir / relative).replace_extension().string();
    jobs.push_back(job);
  }
  if (error)
    throw Failure(Format("cannot read %s: %s", settings.in_dir.c_str(), error.message().c_str()));
  // Directory order is unspecified; sorting makes the order of work, and which of two clashing
  // inputs wins, the same on each run.
  std::sort(jobs.begin(), jobs.end(),
            [](const Job &a, const Job &b) { return a.relative < b.relative; });
  std::map<std::string, size_t> prefixes;
  for (size_t i = 0; i < jobs.size(); ++i) {
    const auto clash = prefixes.find(jobs[i].prefix);
    // a/b.flac and a/b.wav share the prefix a/b: the first in order keeps it and the other fails
    // without being started, as two workers would otherwise overwrite each other's outputs.
    if (clash != prefixes.end()) {
      jobs[i].outcome = Outcome::kFailed;
      jobs[i].reason = Format("same output names as %s", jobs[clash->second].relative.c_str());
      continue;
    }
    prefixes[jobs[i].prefix] = i;
    if (!settings.force && UpToDate(jobs[i], settings)) jobs[i].outcome = Outcome::kSkipped;
  }
  return jobs;
}

// Removes the temporary files of stopped runs from the whole output tree.
int SweepTree(const fs::path &root) {
  // The walk yields only what lies below the root, so the root's own files are swept here. An
  // error during the walk just ends the sweep.
  int removed = SweepStaleTemporaries(root.string());
  std::error_code error;
  fs::recursive_directory_iterator walk(root, fs::directory_options::skip_permission_denied, error);
  for (auto it = walk; !error && it != fs::recursive_directory_iterator(); it.increment(error))
    if (it->is_directory(error) && !it->is_symlink(error))
      removed += SweepStaleTemporaries(it->path().string());
  return removed;
}

struct Worker {
  pid_t pid = -1;
  int pipe_fd = -1;  // the worker's standard error
  size_t job = 0;
  std::string messages;
};

// The worker processes: one forked process per file, at most `jobs` at a time.
class Scheduler {
 public:
  Scheduler(std::vector<Job> *jobs, const Settings &settings, BatchProgress *bar)
      : jobs_(*jobs), settings_(settings), bar_(*bar) {
    // Only the indices are kept, and the job list is held by reference, so it must outlive the
    // scheduler and keep its order.
    for (size_t i = 0; i < jobs_.size(); ++i)
      if (jobs_[i].outcome == Outcome::kNotStarted) pending_.push_back(i);
  }

  // Until every job has been run, or a stop signal came and the workers
  // have ended.
  void Run() {
    size_t next = 0;
    while ((next < pending_.size() && !stopping_) || !workers_.empty()) {
      // SIGTERM goes out once, on the first round that sees the signal. The loop then goes on
      // without starting jobs until each worker has ended and been collected.
      if (g_stop_signal != 0 && !stopping_) {
        stopping_ = true;
        for (const Worker &w : workers_) kill(w.pid, SIGTERM);
      }
      while (!stopping_ && next < pending_.size() &&
             static_cast<int>(workers_.size()) < settings_.jobs)
        Start(pending_[next++]);
      // Reached when a stop came with no worker running, or when the last jobs could not be
      // forked; there is nothing left to wait for.
      if (workers_.empty()) break;
      Reap();
      bar_.Update(Count(Outcome::kDone) + Count(Outcome::kSkipped) + Count(Outcome::kFailed),
                  worked_, Count(Outcome::kFailed));
    }
  }

  bool stopping() const { return stopping_; }
  int Count(Outcome outcome) const {
    int n = 0;
    for (const Job &job : jobs_) n += job.outcome == outcome;
    return n;
  }

 private:
  void Start(size_t job) {
    int fds[2];
    if (pipe(fds) != 0) throw Failure("cannot create a pipe");
    // Text still buffered at fork would be copied into the worker and could be written a second
    // time.
    std::fflush(stdout);
    std::fflush(Results());
    std::fflush(stderr);
    // Stop signals wait until the worker has its own handlers in place.
    sigset_t stop_signals, saved_mask;
    sigemptyset(&stop_signals);
    for (int s : kStopSignals) sigaddset(&stop_signals, s);
    // Between fork and the worker's own handlers a signal would run the inherited OnStopSignal,
    // which only records it, and the worker would carry on. Blocked, it stays pending until the
    // mask is restored.
    sigprocmask(SIG_BLOCK, &stop_signals, &saved_mask);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) BecomeWorker(job, fds, parent, saved_mask);
    sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
    // The worker must hold the last write end: with this copy open, read would never report the
    // end of its output and Finish would not be called.
    close(fds[1]);
    if (pid < 0) {
      close(fds[0]);
      jobs_[job].outcome = Outcome::kFailed;
      jobs_[job].reason = "cannot start a worker process";
      return;
    }
    Worker worker;
    worker.pid = pid;
    worker.pipe_fd = fds[0];
    worker.job = job;
    workers_.push_back(worker);
  }

  [[noreturn]] void BecomeWorker(size_t job, const int fds[2], pid_t parent,
                                 const sigset_t &saved_mask) {
    InstallCleanupHandlers();
    // A worker whose batch is gone (even by SIGKILL) stops too.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers only a parent that dies after prctl. A changed parent number shows
    // that it died before; the raised SIGTERM stays pending until the saved mask is restored
    // below.
    if (getppid() != parent) raise(SIGTERM);
    sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
    close(fds[0]);
    close(g_wake_pipe[0]);
    close(g_wake_pipe[1]);
    for (const Worker &w : workers_) close(w.pipe_fd);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    RenewLibraryOutputSink();
    SetSweepBeforeWriting(false);  // the batch swept the tree
    SetCommandName("kalvo batch");
    WorkerMain(jobs_[job], settings_);
  }

  // Waits a little for messages and ends of workers, and collects them.
  void Reap() {
    std::vector<pollfd> polls;
    // Entry 0 is the wake pipe and entry i + 1 belongs to workers_[i]; the loop below relies on
    // it. The 250 ms limit returns to Run even when nothing happens.
    polls.push_back({g_wake_pipe[0], POLLIN, 0});
    for (const Worker &w : workers_) polls.push_back({w.pipe_fd, POLLIN, 0});
    const int ready = poll(polls.data(), polls.size(), 250);
    // A signal during the wait gives EINTR with the revents fields still 0, so nothing is read in
    // this round and Run looks at g_stop_signal next.
    if (ready < 0 && errno != EINTR) throw Failure("poll failed");
    if (polls[0].revents & POLLIN) {
      char drain[64];
      while (read(g_wake_pipe[0], drain, sizeof drain) > 0) {
      }
    }
    // Backwards, because erase shifts only the later workers: removing number 1 of 0 to 2 moves
    // number 2, which has been handled, and number 0 still matches its poll entry.
    for (size_t i = workers_.size(); i-- > 0;) {
      if (!(polls[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (ReadMessages(&workers_[i])) continue;
      Finish(workers_[i]);
      workers_.erase(workers_.begin() + static_cast<long>(i));
    }
  }

  // False at the end of the worker's output.
  bool ReadMessages(Worker *w) {
    char buffer[4096];
    const ssize_t got = read(w->pipe_fd, buffer, sizeof buffer);
    if (got > 0) {
      // Past about 64 KB the text is dropped but still read, since a worker would block on a full
      // pipe.
      if (w->messages.size() < 65536) w->messages.append(buffer, static_cast<size_t>(got));
      return true;
    }
    return got < 0 && errno == EINTR;
  }

  void Finish(const Worker &w) {
    close(w.pipe_fd);
    int status = 0;
    while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
    }
    Job &job = jobs_[w.job];
    ++worked_;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      job.outcome = Outcome::kDone;
      if (!w.messages.empty() && !Quiet()) {
        bar_.Clear();
        std::fputs(w.messages.c_str(), stderr);
      }
      return;
    }
    // A stop signal sent to the whole process group (Ctrl-C) may end a
    // worker before the batch has seen it itself.
    if (WIFSIGNALED(status) && (stopping_ || g_stop_signal != 0)) {
      job.outcome = Outcome::kInterrupted;
      return;
    }
    job.outcome = Outcome::kFailed;
    job.reason = WIFSIGNALED(status) ? Format("the worker was killed by signal %d (%s)",
                                              WTERMSIG(status), strsignal(WTERMSIG(status)))
                                     : LastLine(w.messages);
    if (job.reason.empty()) job.reason = "failed";
  }

  std::vector<Job> &jobs_;
  const Settings &settings_;
  BatchProgress &bar_;
  std::vector<size_t> pending_;
  std::vector<Worker> workers_;
  // Jobs that a worker took up and ended, failed and interrupted ones included; skipped files and
  // failed forks are not in it.
  int worked_ = 0;
  bool stopping_ = false;
};

// Summarise: one line counting every outcome (they add up to the files
// found), then the reason of each failure.
int Summarise(const std::vector<Job> &jobs, const Scheduler &scheduler, int swept, double seconds) {
  std::string summary =
      Format("%s: %zu files: %d done, %d skipped, %d failed", CommandName().c_str(), jobs.size(),
             scheduler.Count(Outcome::kDone), scheduler.Count(Outcome::kSkipped),
             scheduler.Count(Outcome::kFailed));
  if (scheduler.stopping())
    summary += Format(", %d interrupted, %d not started", scheduler.Count(Outcome::kInterrupted),
                      scheduler.Count(Outcome::kNotStarted));
  summary += Format(" (%.1f s)", seconds);
  if (swept > 0)
    summary +=
        Format("; removed %d stale temporary file%s of stopped runs", swept, swept == 1 ? "" : "s");
  std::fprintf(stderr, "%s\n", summary.c_str());
  for (const Job &job : jobs)
    if (job.outcome == Outcome::kFailed)
      std::fprintf(stderr, "  failed: %s: %s\n", job.relative.c_str(), job.reason.c_str());
  // The shell's convention for an end by signal: SIGINT, number 2, gives 130 and SIGTERM, number
  // 15, gives 143.
  if (scheduler.stopping()) return 128 + g_stop_signal;
  return scheduler.Count(Outcome::kFailed) == 0 ? kExitOk : kExitFailure;
}

Settings GetSettings(const ParsedArgs &args, int cores) {
  Settings settings;
  settings.jobs = args.Integer("jobs", cores, 1, 4096);
  settings.force = args.Has("force");
  settings.analysis = GetAnalysisOptions(args);
  settings.coding.envelope_dimensions = args.Integer("coded-envelope", 0, 1, 1 << 16);
  settings.coding.code_aperiodicity = args.Has("coded-aperiodicity");
  settings.threads = GetThreadsOption(args);
  settings.npz = args.Choice("format", "kalvo", {"kalvo", "npz"}) == "npz";
  if (args.Has("dtype") && !settings.npz)
    throw UsageError("--dtype: the parameter files hold float64; it applies to --format npz");
  settings.archive.single_precision =
      args.Choice("dtype", "float32", {"float32", "float64"}) == "float32";
  settings.in_dir = args.positionals[0];
  settings.out_dir = args.positionals[1];
  return settings;
}

}  // namespace

int RunBatch(const Args &raw) {
  std::vector<OptionDef> options = {{"jobs", 'j', true},         {"force", 0, false},
                                    {"coded-envelope", 0, true}, {"coded-aperiodicity", 0, false},
                                    {"format", 0, true},         {"dtype", 0, true},
                                    {"quiet", 'q', false}};
  AddAnalysisOptions(&options);
  AddThreadsOption(&options);
  const ParsedArgs args = ParseOptions(options, raw);
  const int cores = AvailableCores();
  if (args.help) {
    std::fprintf(Results(), kHelp, kExtensionText, cores, kAnalysisOptionsHelp);
    return kExitOk;
  }
  SetQuiet(args.Has("quiet"));
  ExpectPositionals(args, {"INDIR", "OUTDIR"});
  const Settings settings = GetSettings(args, cores);
  std::error_code error;
  if (!fs::is_directory(settings.in_dir, error))
    throw Failure(Format("%s: not a folder", settings.in_dir.c_str()));
  fs::create_directories(settings.out_dir, error);
  if (error || !fs::is_directory(settings.out_dir))
    throw Failure(Format("cannot create %s: %s", settings.out_dir.c_str(),
                         error ? error.message().c_str() : "not a folder"));

  const auto started = std::chrono::steady_clock::now();
  // Runs before any worker exists, which is why BecomeWorker can turn off the sweep before
  // writing.
  const int swept = SweepTree(settings.out_dir);
  std::vector<Job> jobs = CollectJobs(settings);

  if (pipe(g_wake_pipe) != 0) throw Failure("cannot create a pipe");
  // The read end must not block, or the draining loop in Reap would hang once the pipe is empty; a
  // write end that could block might hang the handler.
  fcntl(g_wake_pipe[0], F_SETFL, O_NONBLOCK);
  fcntl(g_wake_pipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // Installed once the pipe is ready and before the first worker starts, so no worker runs without
  // them.
  for (int s : kStopSignals) sigaction(s, &action, nullptr);

  BatchProgress bar(StderrIsTerminal() && !Quiet(), static_cast<int>(jobs.size()));
  Scheduler scheduler(&jobs, settings, &bar);
  bar.Update(scheduler.Count(Outcome::kSkipped) + scheduler.Count(Outcome::kFailed), 0,
             scheduler.Count(Outcome::kFailed));
  scheduler.Run();
  bar.Finish();
  close(g_wake_pipe[0]);
  close(g_wake_pipe[1]);
  // The handlers stay installed; from here a late signal sets only the flag.
  g_wake_pipe[0] = g_wake_pipe[1] = -1;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return Summarise(jobs, scheduler, swept, seconds);
}

}  // namespace kalvo_cli
