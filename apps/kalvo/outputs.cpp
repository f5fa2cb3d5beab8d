/*
 * Writes each output under a temporary name beside its target and renames it into place on commit.
 * The state shared by all OutputFile objects is a small slot table: the constructor claims a slot,
 * Commit or the destructor frees it, and the signal handler unlinks whatever is still live. Each
 * change to the table is made with the cleanup signals blocked, together with the matching change
 * on disk. Separate helpers compare outputs with inputs and report file sizes.
 */
#include "outputs.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli.h"

namespace kalvo_cli {

const char kTemporaryPrefix[] = ".kalvo-tmp-";

namespace {

// Registry of live temporary files, read by the signal handler. Plain arrays
// and sig_atomic_t flags: the handler may only use async-signal-safe calls.
constexpr int kSlots = 16;
// PATH_MAX counts the terminating null, which matches the length limit in the OutputFile
// constructor.
char g_paths[kSlots][PATH_MAX];
volatile sig_atomic_t g_live[kSlots];

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void RemoveTemporariesAndDie(int signal_number) {
  for (int i = 0; i < kSlots; ++i)
    if (g_live[i]) unlink(g_paths[i]);
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  // With the default action restored, the raised signal ends the process, so the parent sees death
  // by that signal. It is blocked while its own handler runs and takes effect on return.
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
  raise(signal_number);
}

// Blocks the cleanup signals for the lifetime of the object, so that the
// registry and the file system never disagree when a signal arrives.
class SignalBlock {
 public:
  SignalBlock() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kSignals) sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, &saved_);
  }
  // Restores the earlier mask instead of unblocking, so blocks can nest: the one inside Commit
  // leaves the signals blocked for CommitAll.
  ~SignalBlock() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

 private:
  sigset_t saved_;
};

std::string DirectoryOf(const std::string &path) {
  const size_t slash = path.rfind('/');
  // "out.wav" gives ".", "/out.wav" gives "/" and "a/b.wav" gives "a".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string NameOf(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

mode_t CurrentUmask() {
  // The mask can be read only by setting it, so it is put back at once.
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

}  // namespace

void InstallCleanupHandlers() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = RemoveTemporariesAndDie;
  sigemptyset(&action.sa_mask);
  // All four are held back during the handler, so a second stop signal cannot interrupt the
  // removal.
  for (int s : kSignals) sigaddset(&action.sa_mask, s);
  for (int s : kSignals) sigaction(s, &action, nullptr);
}

OutputFile::OutputFile(const std::string &path) : path_(path) {
  if (path.empty() || path.back() == '/')
    throw UsageError(Format("'%s' is not a file name", path.c_str()));
  struct stat info;
  if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
    throw Failure(Format("%s: is a directory", path.c_str()));
  const std::string directory = DirectoryOf(path);
  std::string name = NameOf(path);
  // Prefix (11), name (200) and suffix (7) come to 218 bytes, below the usual limit of 255 for one
  // name.
  if (name.size() > 200) name.resize(200);
  std::string pattern = directory + "/" + kTemporaryPrefix + name + "-XXXXXX";
  if (pattern.size() >= PATH_MAX) throw Failure(Format("%s: file name too long", path.c_str()));
  // mkstemp overwrites the X characters in place and needs a writable, null-terminated buffer.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // Held until the slot is live; otherwise a signal just after mkstemp would leave a file the
  // handler does not know.
  SignalBlock block;
  for (int i = 0; i < kSlots; ++i) {
    if (!g_live[i]) {
      slot_ = i;
      break;
    }
  }
  if (slot_ < 0) throw Failure("too many output files at once");
  const int fd = mkstemp(buffer.data());
  if (fd < 0) {
    const int error = errno;
    slot_ = -1;
    throw Failure(Format("cannot write %s: %s", path.c_str(), ErrnoText(error).c_str()));
  }
  close(fd);
  temporary_path_ = buffer.data();
  std::memcpy(g_paths[slot_], buffer.data(), buffer.size());
  g_live[slot_] = 1;
}

// Also cleans up after a failed Commit, since committed_ is then still false.
OutputFile::~OutputFile() {
  if (committed_ || slot_ < 0) return;
  SignalBlock block;
  unlink(temporary_path_.c_str());
  g_live[slot_] = 0;
}

void OutputFile::Commit() {
  if (committed_) return;
  const int fd = open(temporary_path_.c_str(), O_RDONLY);
  if (fd < 0) {
    const int error = errno;
    throw Failure(Format("cannot write %s: %s", path_.c_str(), ErrnoText(error).c_str()));
  }
  // EINVAL and EROFS mean that this file cannot be synced at all, so they do not count as failed
  // writes.
  const bool synced = fsync(fd) == 0 || errno == EINVAL || errno == EROFS;
  const int sync_error = errno;
  close(fd);
  if (!synced)
    throw Failure(Format("cannot write %s: %s", path_.c_str(), ErrnoText(sync_error).c_str()));
  // mkstemp creates the file with mode 0600; a umask of 022 turns that into 0644 here.
  chmod(temporary_path_.c_str(), 0666 & ~CurrentUmask());
  SignalBlock block;
  // Source and target share a directory, so the rename replaces an existing target in one step.
  if (rename(temporary_path_.c_str(), path_.c_str()) != 0) {
    const int error = errno;
    throw Failure(Format("cannot write %s: %s", path_.c_str(), ErrnoText(error).c_str()));
  }
  g_live[slot_] = 0;
  committed_ = true;
}

void CommitAll(const std::vector<OutputFile *> &outputs) {
  // A stop signal waits until all of them are in place.
  SignalBlock block;
  // If one Commit throws, the outputs before it are already in place and those after it stay
  // uncommitted.
  for (OutputFile *output : outputs) output->Commit();
}

void CheckOutputsAgainstInputs(const std::vector<std::string> &outputs,
                               const std::vector<std::string> &inputs) {
  struct Identity {
    dev_t device;
    ino_t inode;
    std::string name;
  };
  std::vector<Identity> input_ids;
  for (const std::string &input : inputs) {
    struct stat info;
    // An input that cannot be examined is skipped here, not reported.
    if (stat(input.c_str(), &info) == 0) input_ids.push_back({info.st_dev, info.st_ino, input});
  }
  std::vector<Identity> output_ids;
  for (size_t i = 0; i < outputs.size(); ++i) {
    // Names are compared as text first, because files that do not exist yet have no inode to
    // compare.
    for (size_t j = 0; j < i; ++j)
      if (outputs[i] == outputs[j])
        throw UsageError(Format("output %s is named twice", outputs[i].c_str()));
    struct stat info;
    if (stat(outputs[i].c_str(), &info) != 0) continue;
    for (const Identity &input : input_ids)
      if (input.device == info.st_dev && input.inode == info.st_ino)
        throw UsageError(Format("output %s is the input %s; refusing to overwrite an input",
                                outputs[i].c_str(), input.name.c_str()));
    for (const Identity &other : output_ids)
      if (other.device == info.st_dev && other.inode == info.st_ino)
        throw UsageError(Format("output %s is named twice", outputs[i].c_str()));
    output_ids.push_back({info.st_dev, info.st_ino, outputs[i]});
  }
}

long long FileSize(const std::string &path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return -1;
  return static_cast<long long>(info.st_size);
}

}  // namespace kalvo_cli
