// Output files that appear complete or not at all.
//
// An OutputFile prepares its output as soon as it is constructed (so that an
// unwritable target fails before any long work); writers write into
// temporary_path(), and Commit() puts the result in place:
// - a regular file, or a name that does not exist yet: a hidden temporary file
//   in the target's folder, renamed onto the target. A symbolic link is
//   followed (also several, also a dangling one) and its final target is
//   replaced, in that target's folder; the link stays. The temporary file is
//   removed when the object goes away uncommitted, and also when the process
//   is stopped by SIGINT, SIGTERM, SIGHUP or SIGQUIT (see
//   InstallCleanupHandlers). While it lives its writer holds a lock on it, so
//   that a later run can tell the files of writers that are gone (SIGKILL,
//   the OOM killer) and remove them (see SweepStaleTemporaries).
// - a character device, a named pipe or a socket, and "-" (standard output):
//   written in place, never replaced. The output is prepared in memory and
//   streamed to it by Commit(); an error while streaming cannot be undone.
// - a block device or a folder: refused.
#ifndef KALVO_APPS_KALVO_OUTPUTS_H_
#define KALVO_APPS_KALVO_OUTPUTS_H_

#include <string>
#include <vector>

namespace kalvo_cli {

// Installs the signal handlers that remove live temporary files and then end
// the process with the same signal. Call once at start (and again in a forked
// worker whose parent installed other handlers).
void InstallCleanupHandlers();

// Prefix of every temporary file name (the rest is the target's name, a dash
// and six random characters): ".kalvo-tmp-".
extern const char kTemporaryPrefix[];

// True for names of that pattern.
bool IsTemporaryName(const std::string &name);

// Removes, from one folder, the temporary files of that pattern whose writer
// is gone (no process holds their lock); returns how many it removed.
int SweepStaleTemporaries(const std::string &directory);

// Whether a new OutputFile first sweeps its folder (on by default; the batch
// workers leave it to the batch, which sweeps the whole tree once).
void SetSweepBeforeWriting(bool sweep);

// Creates the missing folders above a file name; throws Failure.
void CreateParentFolders(const std::string &path);

class OutputFile {
 public:
  explicit OutputFile(const std::string &path);
  ~OutputFile();
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  const std::string &path() const { return path_; }
  const std::string &temporary_path() const { return temporary_path_; }
  // True when the output is streamed in place (device, pipe, socket, "-").
  bool streamed() const { return kind_ != Kind::kReplace; }

  // Regular targets: flushes the temporary file to disk, gives it the usual
  // permissions (0666 less the umask) and renames it onto the target.
  // Streamed ones: writes the prepared bytes to the target.
  void Commit();

 private:
  enum class Kind { kReplace, kStream, kStandardOutput };
  void PrepareInMemory();
  void CreateTemporary();
  void Stream();

  Kind kind_ = Kind::kReplace;
  std::string path_;
  std::string target_;  // path_ with its symbolic links followed
  std::string temporary_path_;
  int fd_ = -1;  // the locked temporary file, or the memory file
  bool socket_ = false;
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
