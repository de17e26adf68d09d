#include "treehash/read_width.h"

#include <algorithm>

namespace payload {

ReadWidthTuner::ReadWidthTuner(const ReadWidthOptions& options, Time now)
    : options_(options),
      width_(
          std::clamp(options.start_width, 1u, std::max(1u, options.max_width))),
      period_start_(now),
      settled_periods_(options.settled_periods) {
  if (options_.max_width <= 1) Settle(1, 0);
}

void ReadWidthTuner::Completed(uint64_t bytes, Time now) {
  bytes_ += bytes;
  ++reads_;
  const Time took = now - period_start_;
  const bool enough =
      took >= options_.shortest &&
      reads_ >= uint64_t{options_.reads_per_width} * width_ + options_.reads;
  if (!enough && (took < options_.period || reads_ < width_)) return;
  const double rate = static_cast<double>(bytes_) * 1e9 /
                      static_cast<double>(std::max<int64_t>(took.count(), 1));
  period_start_ = now;
  bytes_ = 0;
  reads_ = 0;
  EndPeriod(rate, took);
}

void ReadWidthTuner::Restart(Time now) {
  period_start_ = now;
  bytes_ = 0;
  reads_ = 0;
}

void ReadWidthTuner::EndPeriod(double rate, Time took) {
  switch (phase_) {
    case Phase::kClimbing:
      if (climbed_rate_ < 0) {
        // Narrower first: on a device that seeks, more in flight costs more
        // than fewer costs on one that does not.
        if (width_ > 1) {
          Descend(width_, rate);
        } else {
          Climb(width_, rate);
        }
      } else if (rate >= climbed_rate_ * options_.gain) {
        // Nearly twice as fast for twice as many: a device that serves
        // reads side by side, on which a step of four costs less than two
        // steps.
        const bool twice = width_ == climbed_width_ * 2 &&
                           rate >= climbed_rate_ * 1.8 &&
                           width_ * 4 <= options_.max_width;
        Climb(width_, rate);
        if (twice && phase_ == Phase::kClimbing) {
          width_ = std::min(climbed_width_ * 4, options_.max_width);
        }
      } else {
        Settle(climbed_width_, climbed_rate_);
      }
      return;
    case Phase::kDescending:
      if (rate >= climbed_rate_) {
        started_ = false;
        Descend(width_, rate);
      } else if (started_ && climbed_width_ < options_.max_width) {
        // Narrower than the start lost: wider may gain.
        started_ = false;
        Climb(climbed_width_, climbed_rate_);
      } else {
        Settle(climbed_width_, climbed_rate_);
      }
      return;
    case Phase::kSettled:
      // Two in a row far faster than the best width's rate so far: the
      // page cache warmed, or another reader of the device left, and what
      // was best may be no longer. One alone may be a run of larger files.
      faster_ = settled_time_ > 0 && rate > best_rate_ * 3 ? faster_ + 1 : 0;
      if (faster_ >= 2) {
        faster_ = 0;
        settled_periods_ = options_.settled_periods;
        settled_ = std::max(settled_, settled_periods_ - 1);
        try_wider_next_ = true;
        settled_bytes_ = 0;
        settled_time_ = 0;
      }
      // The best width's rate is that of all its measurements since it
      // was found: one alone varies with the sizes of the files it saw.
      settled_bytes_ += rate * static_cast<double>(took.count());
      settled_time_ += static_cast<double>(took.count());
      best_rate_ = settled_bytes_ / settled_time_;
      if (options_.max_width <= 1 || ++settled_ < settled_periods_) {
        return;
      }
      {
        const bool wider =
            best_width_ == 1 ||
            (try_wider_next_ && best_width_ < options_.max_width);
        try_wider_next_ = !wider;
        phase_ = Phase::kTrying;
        width_ = wider ? std::min(best_width_ * 2, options_.max_width)
                       : best_width_ / 2;
      }
      return;
    case Phase::kTrying:
      if (width_ > best_width_) {
        if (rate >= best_rate_ * options_.gain) {
          settled_periods_ = options_.settled_periods;
          Climb(width_, rate);
        } else {
          Keep();
        }
      } else if (rate >= best_rate_) {
        // As fast with fewer in flight: fewer seeks, less memory.
        settled_periods_ = options_.settled_periods;
        Settle(width_, rate);
      } else {
        Keep();
      }
      return;
  }
}

void ReadWidthTuner::Climb(unsigned width, double rate) {
  climbed_width_ = width;
  climbed_rate_ = rate;
  if (width >= options_.max_width) {
    Settle(width, rate);
    return;
  }
  phase_ = Phase::kClimbing;
  width_ = std::min(width * 2, options_.max_width);
}

void ReadWidthTuner::Keep() {
  settled_periods_ = std::min(
      settled_periods_ * 2,
      std::max(options_.most_settled_periods, options_.settled_periods));
  Settle(best_width_, best_rate_);
}

void ReadWidthTuner::Descend(unsigned width, double rate) {
  climbed_width_ = width;
  climbed_rate_ = rate;
  if (width <= 1) {
    Settle(width, rate);
    return;
  }
  phase_ = Phase::kDescending;
  width_ = width / 2;
}

void ReadWidthTuner::Settle(unsigned width, double rate) {
  phase_ = Phase::kSettled;
  started_ = false;
  settled_bytes_ = 0;
  settled_time_ = 0;
  width_ = best_width_ = std::max(1u, width);
  best_rate_ = rate;
  settled_ = 0;
}

}  // namespace payload
