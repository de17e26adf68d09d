#ifndef PAYLOAD_TOOLS_PAYLOAD_VERIFY_PROGRESS_DISPLAY_H_
#define PAYLOAD_TOOLS_PAYLOAD_VERIFY_PROGRESS_DISPLAY_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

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
                std::function<uint64_t(size_t begin, size_t end)> bytes);

  // Counts one file done.
  void FileDone() { files_done_.fetch_add(1, std::memory_order_relaxed); }

  // Erases the line and keeps it erased while the returned lock is held, so
  // that other text can go to the same terminal.
  std::unique_lock<std::mutex> Pause();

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
  void Run();
  void EraseLocked();

  std::FILE* const stream_;
  std::mutex mutex_;  // the stream's line and the fields below
  std::condition_variable wake_;
  bool stopping_ = false;
  bool drawn_ = false;
  bool walked_ = false;
  size_t files_total_ = 0;
  std::function<uint64_t(size_t, size_t)> bytes_;
  size_t sized_ = 0;
  uint64_t total_bytes_ = 0;
  uint64_t start_read_ = 0;
  std::atomic<size_t> files_done_{0};
  std::thread thread_;
};

}  // namespace payload

#endif  // PAYLOAD_TOOLS_PAYLOAD_VERIFY_PROGRESS_DISPLAY_H_
