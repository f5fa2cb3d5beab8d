// Progress displays on standard error, shown only when it is a terminal.
#ifndef KALVO_APPS_KALVO_PROGRESS_H_
#define KALVO_APPS_KALVO_PROGRESS_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace kalvo_cli {

// One status line for the stages of a long single-file job:
// "[2/3] spectral envelope (CheapTrick) 42% 3.4 s", its clock ticking while
// the stage runs (the share done shown once the stage reports one). The line
// is erased when the job ends.
class StageProgress {
 public:
  StageProgress(bool enabled, int stages);
  ~StageProgress();
  StageProgress(const StageProgress &) = delete;
  StageProgress &operator=(const StageProgress &) = delete;

  void Begin(const std::string &stage);
  // The share of the current stage done, 0 ... 1.
  void Advance(double fraction);
  // Erases the line (also done by the destructor).
  void Finish();

 private:
  void Draw();  // called with mutex_ held
  void Tick();

  bool enabled_;
  int stages_;
  int current_ = 0;
  std::string stage_;
  int percent_ = -1;  // -1: not reported
  std::chrono::steady_clock::time_point started_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread ticker_;
};

// The bar of `kalvo batch`: files done out of the total, the rate and the
// time left.
class BatchProgress {
 public:
  BatchProgress(bool enabled, int total);
  ~BatchProgress();
  // finished counts every file handled (done, skipped or failed); worked
  // those that were analysed (the rate is measured on them).
  void Update(int finished, int worked, int failed);
  // Erases the bar so that a message can be printed; the next Update draws it
  // again.
  void Clear();
  void Finish();

 private:
  bool enabled_;
  int total_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point last_draw_;
};

// Width of the terminal on standard error, 80 when unknown.
int TerminalWidth();

}  // namespace kalvo_cli

#endif  // KALVO_APPS_KALVO_PROGRESS_H_
