// Input files, each opened once.
//
// Readers that take a path are given path(), the opened file by its
// descriptor ("/proc/self/fd/N"): every later open reaches the same file,
// also when its name is replaced meanwhile. What can be read only once (a
// named pipe, a terminal, a socket, a character device, and "-", standard
// input, unless it is a regular file) is read to its end into memory first,
// up to kMaxStreamedInputBytes.
#ifndef KALVO_APPS_KALVO_INPUTS_H_
#define KALVO_APPS_KALVO_INPUTS_H_

#include <sys/types.h>

#include <string>

namespace kalvo_cli {

// 4 GiB: the most a piped input may hold.
constexpr long long kMaxStreamedInputBytes = 4LL << 30;

class InputFile {
 public:
  // Opens `name` ("-": standard input); throws Failure naming it.
  explicit InputFile(const std::string &name);
  ~InputFile();
  InputFile(const InputFile &) = delete;
  InputFile &operator=(const InputFile &) = delete;

  const std::string &name() const { return name_; }  // as the user gave it
  const std::string &path() const { return path_; }  // for the readers
  dev_t device() const { return device_; }
  ino_t inode() const { return inode_; }

 private:
  std::string name_;
  std::string path_;
  int fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// Messages name inputs by path(); this puts the user's names back.
std::string ShowNames(const std::string &message);

}  // namespace kalvo_cli

#endif  // KALVO_APPS_KALVO_INPUTS_H_
