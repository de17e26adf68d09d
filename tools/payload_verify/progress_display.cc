#include "tools/payload_verify/progress_display.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <string_view>
#include <system_error>

namespace payload {
namespace {

using Clock = std::chrono::steady_clock;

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

constexpr char kErase[] = "\r\033[K";

// The descriptor a line may be drawn on right now, -1 while none is: what
// the signal hook erases. Set before a line is written and cleared once it
// is erased, so that a line half written is erased too.
std::atomic<int> line_drawn_on{-1};
static_assert(std::atomic<int>::is_always_lock_free,
              "read by a signal handler");

// Async-signal-safe.
void EraseDrawnLine() {
  const int fd = line_drawn_on.load();
  if (fd >= 0) {
    // Nothing is to be done if the terminal takes none of it.
    [[maybe_unused]] const ssize_t written =
        ::write(fd, kErase, sizeof(kErase) - 1);
  }
}

}  // namespace

ProgressDisplay::ProgressDisplay(std::FILE* stream)
    : stream_(stream),
      next_draw_(Clock::now() + kRedrawInterval),
      ending_signals_({SIGINT, SIGTERM}, EraseDrawnLine) {}

ProgressDisplay::~ProgressDisplay() { Erase(); }

void ProgressDisplay::End() {
  Erase();
  ended_ = true;
}

void ProgressDisplay::SetFilesToRead(size_t count) {
  files_to_read_ = count;
  reading_since_ = Clock::now();
  walked_ = true;
}

void ProgressDisplay::Erase() {
  if (!drawn_) return;
  std::fputs(kErase, stream_);
  std::fflush(stream_);
  drawn_ = false;
  line_drawn_on.store(-1);
}

std::optional<ProgressDisplay::Total> ProgressDisplay::TotalBytes(
    const ProgressFigures& figures) {
  if (figures.files_sized >= figures.files_to_read) {
    return Total{std::max(figures.bytes_sized, figures.bytes_done), true};
  }
  if (figures.files_sized == 0) return std::nullopt;
  // Files are sized about as they are started, in the walk's order, so
  // those sized stand for the rest fairly.
  const double mean = static_cast<double>(figures.bytes_sized) /
                      static_cast<double>(figures.files_sized);
  const double rest =
      mean * static_cast<double>(figures.files_to_read - figures.files_sized);
  const uint64_t bytes = figures.bytes_sized + static_cast<uint64_t>(rest);
  return Total{std::max(bytes, figures.bytes_done), false};
}

std::string ProgressDisplay::Text(const ProgressFigures& figures) {
  std::string text = std::to_string(figures.files_done) + "/" +
                     std::to_string(figures.files_total) + " files, " +
                     Bytes(figures.bytes_done);
  const std::optional<Total> total = TotalBytes(figures);
  if (total) {
    text += total->exact ? " of " : " of about ";
    text += Bytes(total->bytes);
  }
  const double rate =
      figures.seconds > 0
          ? static_cast<double>(figures.bytes_done) / figures.seconds
          : 0;
  text += ", " + Bytes(static_cast<uint64_t>(rate)) + "/s";
  if (total && rate > 0) {
    text += ", " +
            Duration(static_cast<double>(total->bytes - figures.bytes_done) /
                     rate) +
            " left";
  }
  return text;
}

std::string ProgressDisplay::FitToColumns(std::string text, unsigned columns) {
  if (columns == 0) return text;
  // The last column stays free: a line that reaches it wraps on some
  // terminals and could not be redrawn in place.
  const size_t room = columns - 1;
  if (text.size() <= room) return text;
  // The fields whole, the first ones first: a figure cut short would read
  // as another ("1.5 Gi").
  static constexpr std::string_view kSeparator = ", ";
  size_t fits = 0;
  for (size_t end = text.find(kSeparator);
       end != std::string::npos && end <= room;
       end = text.find(kSeparator, end + kSeparator.size())) {
    fits = end;
  }
  text.resize(fits);
  return text;
}

void ProgressDisplay::Draw(const ReadFigures& read) {
  if (ended_ || Clock::now() < next_draw_) return;
  next_draw_ = Clock::now() + kRedrawInterval;
  std::string text("reading the tree...");
  if (walked_) {
    ProgressFigures figures;
    figures.files_done = files_checked_;
    figures.files_total = files_to_check_;
    figures.files_to_read = files_to_read_;
    figures.files_sized = read.files_sized;
    figures.bytes_sized = read.bytes_sized;
    figures.bytes_done = read.bytes_read;
    figures.seconds =
        std::chrono::duration<double>(Clock::now() - reading_since_).count();
    text = Text(figures);
  }
  struct winsize size;
  if (::ioctl(::fileno(stream_), TIOCGWINSZ, &size) == 0) {
    text = FitToColumns(std::move(text), size.ws_col);
    if (text.empty()) {
      Erase();
      return;
    }
  }
  line_drawn_on.store(::fileno(stream_));
  drawn_ = true;
  std::fprintf(stream_, "\r%s\033[K", text.c_str());
  std::fflush(stream_);
}

}  // namespace payload
