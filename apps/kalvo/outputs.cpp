/*
 * Prepares each output out of sight and puts it in place on Commit. The OutputFile constructor
 * follows links, picks a kind from what the target is at that moment, and opens a locked temporary
 * file beside it or a file in memory; callers write through temporary_path(), then Commit renames
 * or streams. Live temporaries are listed in a fixed registry shared with the signal handler, and
 * entries change only while the stop signals are blocked. The file lock tells
 * SweepStaleTemporaries which leftovers still have a writer.
 */
#include "outputs.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "cli.h"

namespace kalvo_cli {

const char kTemporaryPrefix[] = ".kalvo-tmp-";

namespace {

// Registry of live temporary files, read by the signal handler. Plain arrays
// and sig_atomic_t flags: the handler may only use async-signal-safe calls.
constexpr int kSlots = 16;
// An entry counts only while its g_live flag is set. CreateTemporary refuses patterns of PATH_MAX
// characters or more, so a path and its final NUL fit.
char g_paths[kSlots][PATH_MAX];
volatile sig_atomic_t g_live[kSlots];

// The same list is handled, blocked by SignalBlock and masked inside the handler. A signal that is
// handled but not blocked could interrupt a registry update.
const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void RemoveTemporariesAndDie(int signal_number) {
  for (int i = 0; i < kSlots; ++i)
    if (g_live[i]) unlink(g_paths[i]);
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  // Restoring the default action first makes the raised signal end the process, so the parent sees
  // a death by that signal. The signal is blocked while its handler runs and takes effect when the
  // handler returns.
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
    // The previous mask is saved and put back, not cleared, so blocks nest: the one in Commit
    // leaves the one in CommitAll in force.
    sigprocmask(SIG_BLOCK, &set, &saved_);
  }
  ~SignalBlock() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

 private:
  sigset_t saved_;
};

// "out/a.wav" gives "out", "/a.wav" gives "/" and a bare "a.wav" gives ".".
std::string DirectoryOf(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string NameOf(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The mask can only be read by setting another, so it is set to 0 and put back at once.
mode_t CurrentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// Links are followed by hand because rename would replace the link itself. The walk stops at the
// first name that is not a link or does not exist, which lets a dangling link name a file still to
// be created.
std::string ResolveLinks(const std::string &path) {
  std::string current = path;
  // The limit ends loops such as a -> b -> a.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info;
    if (lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
    std::vector<char> buffer(PATH_MAX + 1);
    const ssize_t length = readlink(current.c_str(), buffer.data(), buffer.size() - 1);
    if (length <= 0) return current;
    const std::string target(buffer.data(), static_cast<size_t>(length));
    if (target[0] == '/') {
      current = target;
    } else {
      // A relative target counts from the link's own folder: out/last.wav -> ../take.wav becomes
      // out/../take.wav.
      std::string relative = DirectoryOf(current);
      relative.append("/").append(target);
      current = relative;
    }
  }
  throw Failure(Format("%s: too many levels of symbolic links", path.c_str()));
}

bool g_sweep_before_writing = true;

// write may accept only part of the data, as pipes do, so the loop continues from `done`. A result
// of 0 is reported as a full device, since retrying it could loop forever.
void WriteAll(int fd, const char *data, size_t size, const std::string &name) {
  for (size_t done = 0; done < size;) {
    const ssize_t put = write(fd, data + done, size - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      const int error = put < 0 ? errno : ENOSPC;
      throw Failure(Format("cannot write %s: %s", name.c_str(), ErrnoText(error).c_str()));
    }
    done += static_cast<size_t>(put);
  }
}

// Returns a descriptor, or -1 with errno set, the same convention as open, so Stream handles both
// in one loop.
int ConnectToSocket(const std::string &path) {
  struct sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size());
  // connect answers EPROTOTYPE when the listening socket has another type; only then is the second
  // type tried.
  for (int type : {SOCK_STREAM, SOCK_SEQPACKET}) {
    const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const struct sockaddr *>(&address), sizeof address) == 0)
      return fd;
    // close may change errno, so the connect error is kept across it.
    const int error = errno;
    close(fd);
    errno = error;
    if (error != EPROTOTYPE) return -1;
  }
  return -1;
}

}  // namespace

void InstallCleanupHandlers() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = RemoveTemporariesAndDie;
  sigemptyset(&action.sa_mask);
  // Masks the whole list during the handler, so a second stop signal cannot interrupt the cleanup.
  for (int s : kSignals) sigaddset(&action.sa_mask, s);
  for (int s : kSignals) sigaction(s, &action, nullptr);
}

// At least one character must stand between the prefix and the last seven: ".kalvo-tmp-a-AbC123"
// has 11 + 1 + 7 characters and passes.
bool IsTemporaryName(const std::string &name) {
  const size_t prefix = sizeof kTemporaryPrefix - 1;
  return name.size() > prefix + 7 && name.compare(0, prefix, kTemporaryPrefix) == 0 &&
         name[name.size() - 7] == '-';
}

// A folder that cannot be opened counts as having nothing to remove. Temporaries this process is
// still writing are skipped too, because flock conflicts between separate opens even within one
// process.
int SweepStaleTemporaries(const std::string &directory) {
  DIR *folder = opendir(directory.c_str());
  if (folder == nullptr) return 0;
  const int folder_fd = dirfd(folder);
  int removed = 0;
  while (const struct dirent *entry = readdir(folder)) {
    const std::string name = entry->d_name;
    if (!IsTemporaryName(name)) continue;
    // O_NOFOLLOW refuses a symbolic link of that name, and O_NONBLOCK keeps the open from waiting
    // on a named pipe.
    const int fd =
        openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    struct stat opened, named;
    // The lock is free only when its writer is gone; and the name must still
    // be that file (a writer may have renamed it into place meanwhile).
    if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        fstatat(folder_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == opened.st_dev && named.st_ino == opened.st_ino &&
        unlinkat(folder_fd, name.c_str(), 0) == 0)
      ++removed;
    // Closing also drops the lock. A writer waiting for it in CreateTemporary then finds a link
    // count of 0 and makes another file.
    close(fd);
  }
  closedir(folder);
  return removed;
}

void SetSweepBeforeWriting(bool sweep) { g_sweep_before_writing = sweep; }

void CreateParentFolders(const std::string &path) {
  const std::string directory = DirectoryOf(path);
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error)
    throw Failure(Format("cannot create %s: %s", directory.c_str(), error.message().c_str()));
}

OutputFile::OutputFile(const std::string &path) : path_(path) {
  if (path == "-") {
    kind_ = Kind::kStandardOutput;
    PrepareInMemory();
    return;
  }
  if (path.empty() || path.back() == '/')
    throw UsageError(Format("'%s' is not a file name", path.c_str()));
  target_ = ResolveLinks(path);
  struct stat info;
  // When stat fails, usually because nothing is there yet, the target is treated as a new file,
  // and CreateTemporary reports a folder that is missing or not writable.
  if (stat(target_.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) throw Failure(Format("%s: is a directory", path.c_str()));
    if (S_ISBLK(info.st_mode))
      throw Failure(Format("%s: is a block device; refusing to write audio onto it", path.c_str()));
    if (S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) {
      // The target itself is opened only in Stream, so permission is tested here to fail before
      // the long work.
      if (access(target_.c_str(), W_OK) != 0) {
        const int error = errno;
        throw Failure(Format("cannot write %s: %s", path.c_str(), ErrnoText(error).c_str()));
      }
      kind_ = Kind::kStream;
      socket_ = S_ISSOCK(info.st_mode);
      PrepareInMemory();
      return;
    }
    if (!S_ISREG(info.st_mode)) throw Failure(Format("%s: is not a regular file", path.c_str()));
  }
  CreateTemporary();
}

void OutputFile::PrepareInMemory() {
  fd_ = memfd_create("kalvo-output", MFD_CLOEXEC);
  if (fd_ < 0) {
    const int error = errno;
    throw Failure(Format("cannot write %s: %s", path_.c_str(), ErrnoText(error).c_str()));
  }
  // Gives writers an ordinary path to the memory file. It works only inside this process and while
  // fd_ stays open.
  temporary_path_ = "/proc/self/fd/" + std::to_string(fd_);
}

// The temporary file goes in the target's own folder because rename cannot cross file systems.
void OutputFile::CreateTemporary() {
  const std::string directory = DirectoryOf(target_);
  if (g_sweep_before_writing) {
    const int removed = SweepStaleTemporaries(directory);
    if (removed > 0)
      Note(Format("removed %d stale temporary file%s of stopped runs in %s", removed,
                  removed == 1 ? "" : "s", directory.c_str()));
  }
  std::string name = NameOf(target_);
  // Keeps the name within the usual limit of 255 bytes: 11 for the prefix, up to 200 here, 7 for
  // the dash and random part.
  if (name.size() > 200) name.resize(200);
  const std::string pattern = directory + "/" + kTemporaryPrefix + name + "-XXXXXX";
  if (pattern.size() >= PATH_MAX) throw Failure(Format("%s: file name too long", path_.c_str()));
  // Held from here to the end, so no stop signal can arrive between creating the file and
  // registering it, which would leave the file behind.
  SignalBlock block;
  for (int i = 0; i < kSlots; ++i) {
    if (!g_live[i]) {
      slot_ = i;
      break;
    }
  }
  if (slot_ < 0) throw Failure("too many output files at once");
  std::vector<char> buffer;
  for (int attempt = 0; attempt < 8 && fd_ < 0; ++attempt) {
    // mkostemp overwrites the X characters, so each attempt needs a fresh copy of the pattern.
    buffer.assign(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const int fd = mkostemp(buffer.data(), O_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      slot_ = -1;
      throw Failure(Format("cannot write %s: %s", path_.c_str(), ErrnoText(error).c_str()));
    }
    // Locked for as long as this writer lives. A sweep that found the file
    // before the lock was taken may have removed it: then make another.
    struct stat info;
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    if (fstat(fd, &info) == 0 && info.st_nlink > 0)
      fd_ = fd;
    else
      close(fd);
  }
  if (fd_ < 0) {
    slot_ = -1;
    throw Failure(Format("cannot write %s: its temporary file keeps vanishing", path_.c_str()));
  }
  temporary_path_ = buffer.data();
  std::memcpy(g_paths[slot_], buffer.data(), buffer.size());
  g_live[slot_] = 1;
}

// Only an uncommitted temporary has a name to remove; a memory file disappears once its last
// descriptor is closed. After a successful rename fd_ is -1 and nothing is left to do.
OutputFile::~OutputFile() {
  if (kind_ == Kind::kReplace && !committed_ && slot_ >= 0) {
    SignalBlock block;
    unlink(temporary_path_.c_str());
    g_live[slot_] = 0;
  }
  if (fd_ >= 0) close(fd_);
}

void OutputFile::Stream() {
  const std::string shown = kind_ == Kind::kStandardOutput ? "to standard output" : path_;
  int out = -1;
  if (kind_ == Kind::kStandardOutput) {
    FlushResults();
    out = ResultsDescriptor();
    if (out < 0) throw Failure("cannot write to standard output: " + ErrnoText(EBADF));
  } else {
    // Opening a named pipe can wait for a reader, and a signal may interrupt that wait.
    do {
      out = socket_ ? ConnectToSocket(target_)
                    : open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    } while (out < 0 && errno == EINTR);
    if (out < 0) {
      const int error = errno;
      throw Failure(Format("cannot write %s: %s", shown.c_str(), ErrnoText(error).c_str()));
    }
  }
  try {
    char buffer[1 << 16];
    off_t at = 0;
    for (;;) {
      // Reads at an explicit offset from 0, independent of the position of fd_.
      const ssize_t got = pread(fd_, buffer, sizeof buffer, at);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        const int error = errno;
        throw Failure(Format("cannot write %s: %s", shown.c_str(), ErrnoText(error).c_str()));
      }
      if (got == 0) break;
      WriteAll(out, buffer, static_cast<size_t>(got), shown);
      at += got;
    }
  } catch (...) {
    // The standard output descriptor is borrowed and stays open; the others were opened here and
    // must be closed on the way out.
    if (kind_ != Kind::kStandardOutput) close(out);
    throw;
  }
  // close can report a write error that was held back. EINTR is not counted, since Linux has
  // released the descriptor by then.
  if (kind_ != Kind::kStandardOutput && close(out) != 0 && errno != EINTR) {
    const int error = errno;
    throw Failure(Format("cannot write %s: %s", shown.c_str(), ErrnoText(error).c_str()));
  }
}

// A repeated call after success does nothing. If it throws, committed_ stays false and the
// destructor removes the temporary file.
void OutputFile::Commit() {
  if (committed_) return;
  if (kind_ != Kind::kReplace) {
    Stream();
    committed_ = true;
    return;
  }
  // The data must reach the disk before the rename, or a crash could leave the target name on an
  // incomplete file. EINVAL and EROFS mean that the file does not support syncing and are let
  // through.
  const bool synced = fsync(fd_) == 0 || errno == EINVAL || errno == EROFS;
  const int sync_error = errno;
  if (!synced)
    throw Failure(Format("cannot write %s: %s", path_.c_str(), ErrnoText(sync_error).c_str()));
  // mkostemp creates the file with mode 0600; a umask of 022 makes this 0644. Done before the
  // rename, so the target never shows the private mode.
  chmod(temporary_path_.c_str(), 0666 & ~CurrentUmask());
  SignalBlock block;
  if (rename(temporary_path_.c_str(), target_.c_str()) != 0) {
    const int error = errno;
    throw Failure(Format("cannot write %s: %s", path_.c_str(), ErrnoText(error).c_str()));
  }
  g_live[slot_] = 0;
  committed_ = true;
  // Closed any earlier, the free lock would let a sweep delete the file before it is renamed.
  close(fd_);  // releases the lock, after the rename
  fd_ = -1;
}

// Outputs go into place in list order. When one fails, those before it stay committed and those
// after it are not attempted.
void CommitAll(const std::vector<OutputFile *> &outputs) {
  // A stop signal waits until all of them are in place.
  SignalBlock block;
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
    // An inode number is unique only within its device, so both are kept. Inputs that cannot be
    // examined are left out of the comparison.
    if (stat(input.c_str(), &info) == 0) input_ids.push_back({info.st_dev, info.st_ino, input});
  }
  std::vector<Identity> output_ids;
  for (size_t i = 0; i < outputs.size(); ++i) {
    // Names are compared as text first, because two outputs that do not exist yet have no inode to
    // compare.
    for (size_t j = 0; j < i; ++j)
      if (outputs[i] == outputs[j])
        throw UsageError(Format("output %s is named twice", outputs[i].c_str()));
    struct stat info;
    // Devices, pipes and sockets are written in place, never replaced: one
    // may take several outputs (and be an input's source, as a terminal is).
    if (stat(outputs[i].c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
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

// stat follows links, which CheckWritten-style callers need: the path of an output in memory is a
// link under /proc/self/fd.
long long FileSize(const std::string &path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return -1;
  return static_cast<long long>(info.st_size);
}

}  // namespace kalvo_cli
