#ifndef PAYLOAD_TOOLS_PAYLOAD_VERIFY_PROGRESS_DISPLAY_H_
#define PAYLOAD_TOOLS_PAYLOAD_VERIFY_PROGRESS_DISPLAY_H_

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace payload {

// A one-line progress display on a terminal: files and bytes done of the
// total, rate and time left, redrawn in place four times a second by a
// thread of its own and erased when the display ends.
class ProgressDisplay {
 public:
  // Starts drawing on stream; nothing is drawn when the thread cannot be
  // started.
  explicit ProgressDisplay(std::FILE* stream);
  // Stops drawing and erases the line.
  ~ProgressDisplay();
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  // The number of files to be read, and where their sizes come from:
  // bytes(begin, end) is the sum of those of files [begin, end), asked by
  // the display's thread for consecutive runs in order; the runs together
  // make the total.
  void SetFiles(size_t count,
                std::function<uint64_t(size_t begin, size_t end)> bytes)
      EXCLUDES(mutex_);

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

  // The display text for the figures given; total_bytes 0 when unknown,
  // seconds since the start.
  static std::string Text(size_t files_done, size_t files_total,
                          uint64_t bytes_done, uint64_t total_bytes,
                          double seconds);

  // text (of ASCII characters) cut to fit a line of a terminal `columns`
  // wide, the last column left free; empty when nothing fits, unchanged
  // when columns is 0 (width unknown).
  static std::string FitToColumns(std::string text, unsigned columns);

 private:
  void Run() EXCLUDES(mutex_);
  void EraseLocked() REQUIRES(mutex_);

  std::FILE* const stream_;
  Mutex mutex_;  // the stream's line and the fields below
  CondVar wake_{&mutex_};
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool drawn_ GUARDED_BY(mutex_) = false;
  bool walked_ GUARDED_BY(mutex_) = false;
  size_t files_total_ GUARDED_BY(mutex_) = 0;
  // Set by SetFiles, under mutex_ and before files_total_ tells of any file;
  // called by the display's thread without the lock.
  std::function<uint64_t(size_t, size_t)> bytes_;
  size_t sized_ GUARDED_BY(mutex_) = 0;
  uint64_t total_bytes_ GUARDED_BY(mutex_) = 0;
  uint64_t start_read_ = 0;
  std::atomic<size_t> files_done_{0};
  std::thread thread_;
};

}  // namespace payload

#endif  // PAYLOAD_TOOLS_PAYLOAD_VERIFY_PROGRESS_DISPLAY_H_
