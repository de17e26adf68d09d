#include "tools/payload_verify/progress_display.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <system_error>

#include "base/unique_fd.h"
#include "files/file_io.h"

namespace payload {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRedrawInterval = std::chrono::milliseconds(250);
// Files sized between two looks at the clock.
constexpr size_t kSizingRun = 256;

// The bytes this process has read so far, all files together: the engine
// tells of whole files only, and a single large file takes long.
uint64_t BytesReadSoFar() {
  const UniqueFd fd(::open("/proc/self/io", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return 0;
  char text[512];
  const ssize_t n = ::read(fd.get(), text, sizeof(text) - 1);
  if (n <= 0) return 0;
  text[n] = '\0';
  uint64_t value = 0;
  if (std::sscanf(text, "rchar: %" SCNu64, &value) != 1) return 0;
  return value;
}

std::string Bytes(uint64_t bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof(text), unit == 0 ? "%.0f %s" : "%.1f %s", value,
                kUnits[unit]);
  return text;
}

std::string Duration(double seconds) {
  const uint64_t s = static_cast<uint64_t>(seconds + 0.5);
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof(text), "%" PRIu64 ":%02" PRIu64 ":%02" PRIu64,
                  s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(text, sizeof(text), "%" PRIu64 ":%02" PRIu64, s / 60, s % 60);
  }
  return text;
}

}  // namespace

ProgressDisplay::ProgressDisplay(std::FILE* stream)
    : stream_(stream), start_read_(BytesReadSoFar()) {
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    // Progress is a courtesy; the check goes on without it.
  }
}

ProgressDisplay::~ProgressDisplay() {
  {
    MutexLock lock(&mutex_);
    stopping_ = true;
    wake_.SignalAll();
  }
  if (thread_.joinable()) thread_.join();
  MutexLock lock(&mutex_);
  EraseLocked();
}

void ProgressDisplay::SetFiles(
    size_t count, std::function<uint64_t(size_t begin, size_t end)> bytes) {
  MutexLock lock(&mutex_);
  files_total_ = count;
  bytes_ = std::move(bytes);
  walked_ = true;
}

void ProgressDisplay::EraseLocked() {
  if (!drawn_) return;
  std::fputs("\r\033[K", stream_);
  std::fflush(stream_);
  drawn_ = false;
}

std::string ProgressDisplay::Text(size_t files_done, size_t files_total,
                                  uint64_t bytes_done, uint64_t total_bytes,
                                  double seconds) {
  std::string text = std::to_string(files_done) + "/" +
                     std::to_string(files_total) + " files, " +
                     Bytes(bytes_done);
  if (total_bytes > 0) text += " of " + Bytes(total_bytes);
  const double rate =
      seconds > 0 ? static_cast<double>(bytes_done) / seconds : 0;
  text += ", " + Bytes(static_cast<uint64_t>(rate)) + "/s";
  if (total_bytes > 0 && rate > 0 && bytes_done <= total_bytes) {
    text += ", " +
            Duration(static_cast<double>(total_bytes - bytes_done) / rate) +
            " left";
  }
  return text;
}

std::string ProgressDisplay::FitToColumns(std::string text, unsigned columns) {
  if (columns == 0) return text;
  // The last column stays free: a line that reaches it wraps on some
  // terminals and could not be redrawn in place.
  text.resize(std::min<size_t>(text.size(), columns - 1));
  return text;
}

void ProgressDisplay::Run() {
  const Clock::time_point start = Clock::now();
  Clock::time_point next_draw = start + kRedrawInterval;
  // Held but while the sizes of a run are taken.
  mutex_.Lock();
  while (!stopping_) {
    // Sizes are taken a run at a time between redraws; once all are known
    // the thread only sleeps between them.
    if (sized_ < files_total_) {
      const size_t begin = sized_;
      const size_t end = std::min(files_total_, sized_ + kSizingRun);
      mutex_.Unlock();
      const uint64_t bytes = bytes_(begin, end);
      mutex_.Lock();
      sized_ = end;
      total_bytes_ += bytes;
      if (Clock::now() < next_draw) continue;
    } else {
      wake_.WaitUntil(next_draw);
      if (stopping_) break;
      if (Clock::now() < next_draw) continue;
    }
    next_draw = Clock::now() + kRedrawInterval;
    const double seconds =
        std::chrono::duration<double>(Clock::now() - start).count();
    const uint64_t read = BytesReadSoFar() - start_read_;
    const bool all_sized = walked_ && sized_ == files_total_;
    std::string text =
        files_total_ == 0
            ? std::string("reading the tree...")
            : Text(files_done_.load(std::memory_order_relaxed), files_total_,
                   read, all_sized ? total_bytes_ : 0, seconds);
    struct winsize size;
    if (::ioctl(::fileno(stream_), TIOCGWINSZ, &size) == 0) {
      text = FitToColumns(std::move(text), size.ws_col);
      if (text.empty()) {
        EraseLocked();
        continue;
      }
    }
    std::fprintf(stream_, "\r%s\033[K", text.c_str());
    std::fflush(stream_);
    drawn_ = true;
  }
  mutex_.Unlock();
}

}  // namespace payload
