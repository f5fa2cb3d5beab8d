#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "cli.h"

namespace kalvo_cli {

namespace {
const char kEraseLine[] = "\r\033[K";

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

std::string Clock(double seconds) {
  // Rounded before splitting, so 59.6 gives "1:00"; 3725 gives "1:02:05".
  const long s = std::lround(seconds);
  if (s >= 3600) return Format("%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
  return Format("%ld:%02ld", s / 60, s % 60);
}
}  // namespace

int TerminalWidth() {
  struct winsize size;
  // Falls back to 80 when stderr is no terminal or reports under 20 columns, so the result is at
  // least 20.
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col >= 20) return size.ws_col;
  return 80;
}

StageProgress::StageProgress(bool enabled, int stages) : enabled_(enabled), stages_(stages) {
  if (enabled_) ticker_ = std::thread(&StageProgress::Tick, this);
}

StageProgress::~StageProgress() { Finish(); }

void StageProgress::Begin(const std::string &stage) {
  if (!enabled_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  ++current_;
  stage_ = stage;
  percent_ = -1;
  started_ = std::chrono::steady_clock::now();
  Draw();
}

void StageProgress::Advance(double fraction) {
  if (!enabled_) return;
  const int percent = static_cast<int>(std::floor(std::min(1.0, std::max(0.0, fraction)) * 100.0));
  std::lock_guard<std::mutex> lock(mutex_);
  if (percent == percent_) return;
  percent_ = percent;
  Draw();
}

// The lock is released before join, because Tick needs the mutex to see stop_ and leave. Clearing
// enabled_ turns a second call into a no-op.
void StageProgress::Finish() {
  if (!enabled_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (ticker_.joinable()) ticker_.join();
  std::fputs(kEraseLine, stderr);
  std::fflush(stderr);
  enabled_ = false;
}

void StageProgress::Draw() {
  if (current_ == 0) return;
  const std::string share = percent_ >= 0 ? Format(" %d%%", percent_) : std::string();
  std::string line = Format("[%d/%d] %s%s %.1f s", current_, stages_, stage_.c_str(), share.c_str(),
                            Seconds(std::chrono::steady_clock::now() - started_));
  const size_t width = static_cast<size_t>(TerminalWidth() - 1);
  if (line.size() > width) line.resize(width);
  std::fprintf(stderr, "%s%s", kEraseLine, line.c_str());
  std::fflush(stderr);
}

void StageProgress::Tick() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    wake_.wait_for(lock, std::chrono::milliseconds(200));
    // Tested again because Finish may have ended the wait.
    if (!stop_) Draw();
  }
}

// last_draw_ starts a second in the past so that the first Update is not held back.
BatchProgress::BatchProgress(bool enabled, int total)
    : enabled_(enabled),
      total_(total),
      started_(std::chrono::steady_clock::now()),
      last_draw_(started_ - std::chrono::seconds(1)) {}

BatchProgress::~BatchProgress() { Finish(); }

void BatchProgress::Update(int finished, int worked, int failed) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  // Redraw at most ten times a second, and always on the last file.
  if (finished < total_ && Seconds(now - last_draw_) < 0.1) return;
  last_draw_ = now;
  const double elapsed = Seconds(now - started_);
  std::string tail = Format(" %d/%d files", finished, total_);
  if (worked > 0 && elapsed > 0.0) {
    // Speed counts worked files, the remainder all unfinished ones: 20 worked in 10 s with 60 to
    // go gives 2.0 files/s and "0:30 left".
    const double rate = worked / elapsed;
    tail += Format("  %.1f files/s  %s left", rate, Clock((total_ - finished) / rate).c_str());
  }
  if (failed > 0) tail += Format("  %d failed", failed);
  const int width = TerminalWidth() - 1;
  const int bar = std::max(10, std::min(40, width - static_cast<int>(tail.size()) - 2));
  // An empty batch shows a full bar and avoids dividing by zero.
  const int filled = total_ > 0 ? bar * finished / total_ : bar;
  std::string line = "[" + std::string(filled, '#') + std::string(bar - filled, '.') + "]" + tail;
  if (static_cast<int>(line.size()) > width) line.resize(static_cast<size_t>(width));
  std::fprintf(stderr, "%s%s", kEraseLine, line.c_str());
  std::fflush(stderr);
  drawn_ = true;
}

void BatchProgress::Clear() {
  if (!enabled_ || !drawn_) return;
  std::fputs(kEraseLine, stderr);
  drawn_ = false;
  // Lifts the redraw limit, so the bar can return soon after other text is printed.
  last_draw_ = started_;
}

void BatchProgress::Finish() {
  if (!enabled_) return;
  if (drawn_) std::fputs(kEraseLine, stderr);
  std::fflush(stderr);
  enabled_ = false;
}

}  // namespace kalvo_cli
