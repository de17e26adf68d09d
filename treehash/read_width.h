#ifndef PAYLOAD_TREEHASH_READ_WIDTH_H_
#define PAYLOAD_TREEHASH_READ_WIDTH_H_

#include <chrono>
#include <cstdint>

namespace payload {

// How a ReadWidthTuner measures and decides.
struct ReadWidthOptions {
  // The most reads in flight it allows, and the number it starts at.
  unsigned max_width = 64;
  unsigned start_width = 1;
  // A measurement lasts until this many reads per read in flight, and this
  // many more, have ended, and at least `shortest`; or, with at least one
  // read per read in flight, `period`. A fast device is measured often, a
  // slow one over enough time to even out the sizes of its files.
  std::chrono::nanoseconds period = std::chrono::milliseconds(50);
  std::chrono::nanoseconds shortest = std::chrono::milliseconds(5);
  unsigned reads_per_width = 4;
  unsigned reads = 32;
  // A wider width is kept only when it gives this many times the bytes per
  // second.
  double gain = 1.1;
  // Measurements at the width found between two tries of a width beside
  // it: at first, and at most, for each try that finds nothing better
  // doubles the wait.
  unsigned settled_periods = 6;
  unsigned most_settled_periods = 48;
};

// Learns, from the bytes one device gives over time, how many reads in
// flight give it the most bytes per second: from the width it starts at,
// halves while halving loses nothing, else doubles while a doubling gains;
// from then on tries twice and half the width found, in turn, from time to
// time, for the best width moves as the page cache warms or the device's
// load changes. Only measures: nothing waits on it. Not thread-safe.
class ReadWidthTuner {
 public:
  // A time since any fixed point.
  using Time = std::chrono::nanoseconds;

  ReadWidthTuner(const ReadWidthOptions& options, Time now);

  // The reads that may be in flight now, 1 to options.max_width.
  unsigned width() const { return width_; }
  // The width found best so far, which width() leaves while it measures
  // another.
  unsigned best_width() const { return best_width_; }

  // Counts a read of bytes that ended at now, no earlier than the one told
  // before.
  void Completed(uint64_t bytes, Time now);

  // Starts the measurement under way afresh at now, leaving out what was
  // counted: reads of another kind shared the device until then.
  void Restart(Time now);

 private:
  enum class Phase {
    // Doubling while each doubling gains.
    kClimbing,
    // Halving while each halving loses nothing.
    kDescending,
    // At the best width found.
    kSettled,
    // Measuring half or twice the best width.
    kTrying,
  };

  void EndPeriod(double rate, Time took);
  void Settle(unsigned width, double rate);
  // Back at the best width after a try that found nothing better.
  void Keep();
  void Climb(unsigned width, double rate);
  void Descend(unsigned width, double rate);

  const ReadWidthOptions options_;
  unsigned width_ = 1;
  Phase phase_ = Phase::kClimbing;
  // The measurement under way.
  Time period_start_;
  uint64_t bytes_ = 0;
  uint64_t reads_ = 0;
  // The width climbed or descended from and its rate (bytes per second),
  // below 0 before the first measurement.
  unsigned climbed_width_ = 1;
  double climbed_rate_ = -1;
  // The width settled on and its rate: that measured when it was found,
  // then that of its measurements since, summed here.
  unsigned best_width_ = 1;
  double best_rate_ = 0;
  double settled_bytes_ = 0;
  double settled_time_ = 0;
  // Still at the first step from the width started at.
  bool started_ = true;
  unsigned settled_ = 0;
  // Measurements in a row far faster than the best width's before them.
  unsigned faster_ = 0;
  unsigned settled_periods_;
  bool try_wider_next_ = true;
};

}  // namespace payload

#endif  // PAYLOAD_TREEHASH_READ_WIDTH_H_
