#include "treehash/read_width.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace payload {
namespace {

using Time = ReadWidthTuner::Time;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A device's bytes per second with `width` reads in flight, `at` into the
// run.
using ThroughputCurve = std::function<double(unsigned width, Time at)>;

constexpr double kMiB = 1 << 20;

// Measured on the modelled disk: a few reads in flight let its queue pick
// the nearest, more make the head jump between files.
double Seeking(unsigned width) {
  static const double rates[] = {100, 118, 124, 95, 60, 42, 33};
  unsigned step = 0;
  while ((2u << step) <= width && step < 6) ++step;
  return rates[step] * kMiB;
}

// Every read in flight adds as much, up to the device's (or the cores')
// limit.
double Scaling(unsigned width, unsigned limit, double per_read) {
  return std::min(width, limit) * per_read;
}

struct FakeDevice {
  const char* name;
  ThroughputCurve curve;
  Time length;
  // No read ends in [stall_from, stall_from + stall_for).
  Time stall_from{};
  Time stall_for{};
  // What the width must end at.
  unsigned lowest;
  unsigned highest;
  // The run's bytes against those of the best fixed width's run over the
  // same time, stalls left out.
  double efficiency;
};

// The run's bytes over the best fixed width's, as the device gives them
// read by read of 256 KiB.
struct Outcome {
  unsigned width;
  double efficiency;
};

Outcome RunOn(const FakeDevice& device, unsigned max_width,
              unsigned start_width = 1) {
  ReadWidthOptions options;
  options.max_width = max_width;
  options.start_width = start_width;
  ReadWidthTuner tuner(options, Time(0));
  constexpr double kRead = 256 * 1024;
  Time now(0);
  double bytes = 0;
  double best_bytes = 0;
  while (now < device.length) {
    if (device.stall_for > Time(0) && now >= device.stall_from &&
        now < device.stall_from + device.stall_for) {
      now = device.stall_from + device.stall_for;
    }
    const double rate = device.curve(tuner.width(), now);
    const Time step(static_cast<int64_t>(kRead / rate * 1e9));
    double best = 0;
    for (unsigned w = 1; w <= max_width; ++w) {
      best = std::max(best, device.curve(w, now));
    }
    best_bytes += best * static_cast<double>(step.count()) / 1e9;
    now += step;
    bytes += kRead;
    tuner.Completed(static_cast<uint64_t>(kRead), now);
  }
  return {tuner.best_width(), bytes / best_bytes};
}

TEST(ReadWidthTunerTest, FindsTheWidthOfFakeDevices) {
  const std::vector<FakeDevice> devices = {
      {"a disk that seeks",
       [](unsigned w, Time) { return Seeking(w); },
       seconds(10),
       {},
       {},
       2,
       4,
       0.93},
      {"a device without seeks, up to 32 reads",
       [](unsigned w, Time) { return Scaling(w, 32, 40 * kMiB); },
       seconds(10),
       {},
       {},
       32,
       64,
       0.85},
      {"a network share: every read in flight adds its round trip's worth",
       [](unsigned w, Time) { return Scaling(w, 64, 8 * kMiB); },
       seconds(10),
       {},
       {},
       64,
       64,
       0.85},
      {"one reader at a time, as behind a bridge without queueing",
       [](unsigned w, Time) { return 30 * kMiB / (1 + 0.3 * (w - 1)); },
       seconds(10),
       {},
       {},
       1,
       1,
       0.90},
      {"the page cache warms half way",
       [](unsigned w, Time at) {
         return at < seconds(5) ? Seeking(w) : Scaling(w, 15, 1500 * kMiB);
       },
       seconds(10),
       {},
       {},
       16,
       64,
       0.80},
      {"a disk that stalls for two seconds",
       [](unsigned w, Time) { return Seeking(w); }, seconds(12), seconds(3),
       seconds(2), 2, 4, 0.90},
  };
  for (const FakeDevice& device : devices) {
    // From one read in flight, and from as many as there are cores.
    for (unsigned start : {1u, 16u}) {
      const Outcome outcome = RunOn(device, 64, start);
      EXPECT_GE(outcome.width, device.lowest) << device.name << ", " << start;
      EXPECT_LE(outcome.width, device.highest) << device.name << ", " << start;
      EXPECT_GE(outcome.efficiency, device.efficiency)
          << device.name << ", " << start;
    }
  }
}

TEST(ReadWidthTunerTest, KeepsToItsWidest) {
  for (unsigned max_width : {1u, 3u, 5u}) {
    const Outcome outcome =
        RunOn({"scaling",
               [](unsigned w, Time) { return Scaling(w, 64, 50 * kMiB); },
               seconds(5),
               {},
               {},
               0,
               0,
               0},
              max_width);
    EXPECT_EQ(outcome.width, max_width);
  }
}

TEST(ReadWidthTunerTest, MeasuresEnoughReadsOverEnoughTime) {
  ReadWidthOptions options;
  options.period = milliseconds(10);
  options.shortest = milliseconds(1);
  options.reads_per_width = 4;
  options.reads = 8;
  using std::chrono::microseconds;
  {
    // Slow: a read per read in flight, over a period.
    ReadWidthTuner tuner(options, Time(0));
    tuner.Completed(4096, milliseconds(9));
    EXPECT_EQ(tuner.width(), 1u);
    tuner.Completed(4096, milliseconds(10));
    EXPECT_EQ(tuner.width(), 2u);
    // Two in flight: one read, however late, is not a measurement.
    tuner.Completed(1 << 20, seconds(5));
    EXPECT_EQ(tuner.width(), 2u);
  }
  {
    // Fast: 4 reads per read in flight and 8 more, over the shortest time.
    ReadWidthTuner tuner(options, Time(0));
    for (int i = 1; i <= 12; ++i) tuner.Completed(4096, microseconds(10 * i));
    EXPECT_EQ(tuner.width(), 1u);
    tuner.Completed(4096, microseconds(999));
    EXPECT_EQ(tuner.width(), 1u);
    tuner.Completed(4096, milliseconds(1));
    EXPECT_EQ(tuner.width(), 2u);
  }
}

}  // namespace
}  // namespace payload
