#ifndef PAYLOAD_TOOLS_PAYLOAD_VERIFY_PROGRESS_DISPLAY_H_
#define PAYLOAD_TOOLS_PAYLOAD_VERIFY_PROGRESS_DISPLAY_H_

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "base/ending_signals.h"
#include "check/tree_check.h"

namespace payload {

// The figures a progress line is drawn from.
struct ProgressFigures {
  // The listed files checked so far, of those to check: the count the
  // summary gives at the end.
  size_t files_done = 0;
  size_t files_total = 0;
  // The files to read, listed or not.
  size_t files_to_read = 0;
  uint64_t bytes_done = 0;
  // Files read whose size is known, and the sum of those sizes.
  size_t files_sized = 0;
  uint64_t bytes_sized = 0;
  // Since the reading started.
  double seconds = 0;
};

// A one-line progress display on a terminal: listed files checked of
// those to check, bytes read of the total, rate and time left, redrawn in
// place at most four times a second as its owner asks, and erased when the
// display ends, or when SIGINT or SIGTERM ends the process while it lives.
// Its figures come from the check it is given to; it looks at no file
// itself. Starts no thread and takes no lock: one call at a time (a
// TreeHashRun's consumer calls and its Join's tick come in turn). One
// display at a time per process.
class ProgressDisplay final : public CheckProgress {
 public:
  // Draws on stream. Until destroyed, SIGINT and SIGTERM (unless ignored)
  // erase a line drawn and then end the process by the same signal.
  explicit ProgressDisplay(std::FILE* stream);
  // Erases the line and gives the two signals their actions back.
  ~ProgressDisplay();
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  // The number of files to be read, listed or not, once the walk is over;
  // the reading starts now, and the rate is taken from here on.
  void SetFilesToRead(size_t count) override;

  // The number of listed files to check, before the first Draw.
  void SetFilesToCheck(size_t count) override { files_to_check_ = count; }

  // Redraws the line, unless it was drawn less than a quarter of a second
  // ago.
  void Draw(const ReadFigures& read) override;

  // The listed files checked so far.
  void SetFilesChecked(size_t count) override { files_checked_ = count; }

  // Erases the line; nothing is drawn from then on.
  void End() override;

  // Erases the line and runs write, keeping the line erased until write
  // returns, so that other text can go to the same terminal; write must not
  // call back into the display.
  void WhilePaused(const std::function<void()>& write) override {
    Erase();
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

  // text (of ASCII characters, fields separated by ", ") cut to fit a line
  // of a terminal `columns` wide, the last column left free: the longest
  // run of whole fields from the first that fits; empty when not even the
  // first does, unchanged when columns is 0 (width unknown).
  static std::string FitToColumns(std::string text, unsigned columns);

 private:
  void Erase();

  std::FILE* const stream_;
  bool drawn_ = false;
  bool ended_ = false;
  bool walked_ = false;
  size_t files_to_read_ = 0;
  size_t files_to_check_ = 0;
  std::chrono::steady_clock::time_point reading_since_;
  size_t files_checked_ = 0;
  std::chrono::steady_clock::time_point next_draw_;
  // Erases a line drawn when SIGINT or SIGTERM ends the process.
  EndingSignalHook ending_signals_;
};

}  // namespace payload

#endif  // PAYLOAD_TOOLS_PAYLOAD_VERIFY_PROGRESS_DISPLAY_H_
