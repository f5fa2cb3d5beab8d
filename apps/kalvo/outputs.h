// Output files that appear complete or not at all.
//
// An OutputFile creates its temporary file in the target folder as soon as it
// is constructed (so that an unwritable target fails before any long work),
// the data are written into the temporary file, and Commit() renames it onto
// the target. The temporary file is removed when the object goes away
// uncommitted, and also when the process is stopped by SIGINT, SIGTERM,
// SIGHUP or SIGQUIT (see InstallCleanupHandlers).
#ifndef KALVO_APPS_KALVO_OUTPUTS_H_
#define KALVO_APPS_KALVO_OUTPUTS_H_

#include <string>
#include <vector>

namespace kalvo_cli {

// Installs the signal handlers that remove live temporary files and then end
// the process with the same signal. Call once at start (and again in a forked
// worker whose parent installed other handlers).
void InstallCleanupHandlers();

// Prefix of every temporary file name (the rest is the target's name and a
// random suffix): ".kalvo-tmp-".
extern const char kTemporaryPrefix[];

class OutputFile {
 public:
  explicit OutputFile(const std::string &path);
  ~OutputFile();
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  const std::string &path() const { return path_; }
  const std::string &temporary_path() const { return temporary_path_; }

  // Flushes the temporary file to disk, gives it the usual permissions
  // (0666 less the umask) and renames it onto the target.
  void Commit();

 private:
  std::string path_;
  std::string temporary_path_;
  int slot_ = -1;
  bool committed_ = false;
};

// Commits several outputs after all of them have been written.
void CommitAll(const std::vector<OutputFile *> &outputs);

// Refuses (UsageError) when `output` names an existing file that is one of
// `inputs` (same device and inode, so links and other spellings count), and
// when two outputs name the same file.
void CheckOutputsAgainstInputs(const std::vector<std::string> &outputs,
                               const std::vector<std::string> &inputs);

// Size of a file in bytes, or -1 when it cannot be examined.
long long FileSize(const std::string &path);

}  // namespace kalvo_cli

#endif  // KALVO_APPS_KALVO_OUTPUTS_H_
