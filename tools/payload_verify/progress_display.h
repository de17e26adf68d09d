#ifndef PAYLOAD_TOOLS_PAYLOAD_VERIFY_PROGRESS_DISPLAY_H_
#define PAYLOAD_TOOLS_PAYLOAD_VERIFY_PROGRESS_DISPLAY_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "treehash/hash_engine.h"

namespace payload {

// The figures a progress line is drawn from.
struct ProgressFigures {
  size_t files_done = 0;
  size_t files_total = 0;
  uint64_t bytes_done = 0;
  // Files whose size is known, and the sum of those sizes.
  size_t files_sized = 0;
  uint64_t bytes_sized = 0;
  // Since the reading started.
  double seconds = 0;
};

// A one-line progress display on a terminal: files and bytes done of the
// total, rate and time left, redrawn in place at most four times a second
// as its owner asks, and erased when the display ends. Its figures come
// from the hashing run's counters; it looks at no file itself. Starts no
// thread.
class ProgressDisplay {
 public:
  // Draws on stream.
  explicit ProgressDisplay(std::FILE* stream);
  // Erases the line.
  ~ProgressDisplay();
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  // The number of files to be read, once the walk is over; the reading
  // starts now, and the rate is taken from here on.
  void SetFiles(size_t count) EXCLUDES(mutex_);

  // The counters the hashing run is to add to, alive as long as the display.
  HashRunProgress* run_progress() { return &run_progress_; }

  // Redraws the line, unless it was drawn less than a quarter of a second
  // ago. Called from any thread.
  void Draw() EXCLUDES(mutex_);

  // How often Draw is worth calling.
  static constexpr std::chrono::milliseconds kRedrawInterval{250};

  // Counts one file done.
  void FileDone() { files_done_.fetch_add(1, std::memory_order_relaxed); }

  // Erases the line and runs write, keeping the line erased until write
  // returns, so that other text can go to the same terminal; write must not
  // call back into the display.
  template <typename Write>
  void WhilePaused(Write&& write) EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    EraseLocked();
    write();
  }

  // The bytes to read in all: the sizes known, exact once every file's is,
  // else those plus the mean of them for each file not yet sized; nullopt
  // while no size is known. Never below the bytes done.
  struct Total {
    uint64_t bytes = 0;
    bool exact = false;
  };
  static std::optional<Total> TotalBytes(const ProgressFigures& figures);

  // The display text for figures: "N/M files, X of Y, R/s, T left", the
  // total marked "about" when estimated, left out while unknown, and the
  // time left once there is a total and a rate.
  static std::string Text(const ProgressFigures& figures);

  // text (of ASCII characters) cut to fit a line of a terminal `columns`
  // wide, the last column left free; empty when nothing fits, unchanged
  // when columns is 0 (width unknown).
  static std::string FitToColumns(std::string text, unsigned columns);

 private:
  void EraseLocked() REQUIRES(mutex_);

  std::FILE* const stream_;
  Mutex mutex_;  // the stream's line and the fields below
  bool drawn_ GUARDED_BY(mutex_) = false;
  bool walked_ GUARDED_BY(mutex_) = false;
  size_t files_total_ GUARDED_BY(mutex_) = 0;
  std::chrono::steady_clock::time_point reading_since_ GUARDED_BY(mutex_);
  HashRunProgress run_progress_;
  std::atomic<size_t> files_done_{0};
  std::chrono::steady_clock::time_point next_draw_ GUARDED_BY(mutex_);
};

}  // namespace payload

#endif  // PAYLOAD_TOOLS_PAYLOAD_VERIFY_PROGRESS_DISPLAY_H_
