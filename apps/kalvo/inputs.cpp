/*
 * Opens each input and hands it on as a /proc/self/fd path, so that readers wanting a file name
 * can also work on pipes and standard input. The constructor keeps the descriptor of a regular
 * file, swaps anything else for an in-memory copy, and records the path with its display name in a
 * table shared by all inputs. ShowNames uses that table to put the names back into messages. A
 * path is good only while its InputFile lives, since the destructor closes the descriptor.
 */
#include "inputs.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "cli.h"

namespace kalvo_cli {

namespace {

// path() of every input opened so far (a descriptor number may be reused;
// the latest name wins, which is the one a pending message is about).
std::map<std::string, std::string> &Names() {
  static std::map<std::string, std::string> names;
  return names;
}

std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Copies everything `from` delivers into a new in-memory file.
int ReadIntoMemory(int from, const std::string &name) {
  const int memory = memfd_create("kalvo-input", MFD_CLOEXEC);
  if (memory < 0) {
    const int error = errno;
    throw Failure(Format("cannot read %s: %s", name.c_str(), ErrnoText(error).c_str()));
  }
  char buffer[1 << 16];
  long long total = 0;
  for (;;) {
    const ssize_t got = read(from, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      const int error = errno;
      close(memory);
      throw Failure(Format("cannot read %s: %s", name.c_str(), ErrnoText(error).c_str()));
    }
    total += got;
    // Tested before the block is written, so the copy never grows beyond the limit.
    if (total > kMaxStreamedInputBytes) {
      close(memory);
      throw Failure(Format("%s: a piped input may hold at most %lld bytes", name.c_str(),
                           kMaxStreamedInputBytes));
    }
    // write may take only part of the block; the loop goes on from the first byte not yet stored.
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = write(memory, buffer + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        const int error = put < 0 ? errno : ENOSPC;
        close(memory);
        throw Failure(Format("cannot read %s: %s", name.c_str(), ErrnoText(error).c_str()));
      }
      done += put;
    }
  }
  return memory;
}

}  // namespace

InputFile::InputFile(const std::string &name) : name_(name) {
  const bool standard_input = name == "-";
  const std::string shown = standard_input ? std::string("standard input") : name;
  if (standard_input) {
    // A duplicate, so that the destructor leaves descriptor 0 open; the 3 keeps it clear of the
    // three standard descriptors.
    fd_ = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  } else {
    do {
      fd_ = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (fd_ < 0 && errno == EINTR);
  }
  if (fd_ < 0) {
    const int error = errno;
    throw Failure(Format("cannot open %s: %s", shown.c_str(), ErrnoText(error).c_str()));
  }
  struct stat info;
  if (fstat(fd_, &info) != 0 || S_ISDIR(info.st_mode)) {
    close(fd_);
    throw Failure(Format("%s: is a directory", shown.c_str()));
  }
  // Taken before the copy below, so that they identify the input itself and not the memory file.
  device_ = info.st_dev;
  inode_ = info.st_ino;
  if (!S_ISREG(info.st_mode)) {
    int memory = -1;
    try {
      memory = ReadIntoMemory(fd_, shown);
    } catch (...) {
      // The destructor does not run when a constructor throws, so the descriptor is closed by
      // hand.
      close(fd_);
      throw;
    }
    close(fd_);
    fd_ = memory;
  }
  path_ = DescriptorPath(fd_);
  Names()[path_] = shown;
}

InputFile::~InputFile() {
  if (fd_ >= 0) close(fd_);
}

std::string ShowNames(const std::string &message) {
  std::string text = message;
  for (const auto &entry : Names()) {
    const std::string &path = entry.first;
    size_t at = 0;
    while ((at = text.find(path, at)) != std::string::npos) {
      const size_t end = at + path.size();
      if (end < text.size() && text[end] >= '0' && text[end] <= '9') {
        at = end;  // /proc/self/fd/1 is not /proc/self/fd/12
        continue;
      }
      text.replace(at, path.size(), entry.second);
      // Goes on after the inserted name: a name that itself contains such a path is not replaced
      // again.
      at += entry.second.size();
    }
  }
  return text;
}

}  // namespace kalvo_cli
