#include "treehash/in_order_emitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace payload {
namespace {

constexpr size_t kChunk =
    InOrderEmitter<int, void (*)(size_t, const int&)>::kChunkSize;

// The value recorded for index k: a string, so that a value torn or freed
// too early shows.
std::string ValueOf(size_t k) { return "value " + std::to_string(k * 7919); }

// What the emit callback saw, and whether two of its calls overlapped.
struct Seen {
  std::vector<size_t> indices;
  std::vector<std::string> values;
  std::atomic<bool> inside{false};
  std::atomic<bool> overlapped{false};
};

struct Emitted {
  void operator()(size_t k, const std::string& value) const {
    if (seen->inside.exchange(true)) seen->overlapped = true;
    seen->indices.push_back(k);
    seen->values.push_back(value);
    // Leaves room for another thread to emit at the same time, were it let.
    if (k % 16 == 0) std::this_thread::yield();
    seen->inside = false;
  }
  Seen* seen;
};

using Emitter = InOrderEmitter<std::string, Emitted>;

struct Arrival {
  const char* name;
  size_t count;
  // The indices in the order their values come.
  std::function<std::vector<size_t>(size_t)> order;
};

std::vector<size_t> InOrder(size_t count) {
  std::vector<size_t> order(count);
  std::iota(order.begin(), order.end(), size_t{0});
  return order;
}

std::vector<size_t> Reversed(size_t count) {
  std::vector<size_t> order = InOrder(count);
  std::reverse(order.begin(), order.end());
  return order;
}

std::function<std::vector<size_t>(size_t)> Shuffled(unsigned seed) {
  return [seed](size_t count) {
    std::vector<size_t> order = InOrder(count);
    std::shuffle(order.begin(), order.end(), std::mt19937(seed));
    return order;
  };
}

// Index 0 last, every other in order before it.
std::vector<size_t> StragglerFirst(size_t count) {
  std::vector<size_t> order = InOrder(count);
  std::rotate(order.begin(), order.begin() + 1, order.end());
  return order;
}

// Each index swapped with its neighbour, as workers that finish close
// together do.
std::vector<size_t> Pairs(size_t count) {
  std::vector<size_t> order = InOrder(count);
  for (size_t i = 0; i + 1 < count; i += 2) std::swap(order[i], order[i + 1]);
  return order;
}

const Arrival kArrivals[] = {
    {"none", 0, InOrder},
    {"one", 1, InOrder},
    {"in order", 3 * kChunk + 5, InOrder},
    {"reversed", 3 * kChunk + 5, Reversed},
    {"pairs across chunk ends", 4 * kChunk, Pairs},
    {"one chunk exactly, shuffled", kChunk, Shuffled(1)},
    {"one past a chunk, shuffled", kChunk + 1, Shuffled(2)},
    {"shuffled", 5 * kChunk + 17, Shuffled(3)},
    {"shuffled again", 2 * kChunk - 1, Shuffled(4)},
    {"straggler holds the prefix", 3 * kChunk + 2, StragglerFirst},
    {"few, shuffled", 9, Shuffled(5)},
};

// Records the values in `order` on `threads` threads, each taking the next
// arrival in turn; returns once every Record has returned.
void RecordAll(Emitter& emitter, const std::vector<size_t>& order,
               unsigned threads) {
  std::atomic<size_t> next{0};
  const auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < order.size();) {
      emitter.Record(order[i], ValueOf(order[i]));
    }
  };
  std::vector<std::thread> others;
  for (unsigned t = 1; t < threads; ++t) others.emplace_back(work);
  work();
  for (std::thread& thread : others) thread.join();
}

void ExpectAllInOrder(const Seen& seen, size_t count) {
  ASSERT_EQ(seen.indices.size(), count);
  for (size_t k = 0; k < count; ++k) {
    ASSERT_EQ(seen.indices[k], k);
    ASSERT_EQ(seen.values[k], ValueOf(k));
  }
}

TEST(InOrderEmitterTest, EmitsInIndexOrderWhateverTheArrivalOrder) {
  for (const Arrival& arrival : kArrivals) {
    for (const unsigned threads : {1u, 2u, 8u}) {
      SCOPED_TRACE(std::string(arrival.name) + " on " +
                   std::to_string(threads) + " threads");
      const std::vector<size_t> order = arrival.order(arrival.count);
      // Repeated, for an overlap on many threads may take a few runs.
      for (int run = 0; run < (threads > 1 ? 20 : 1); ++run) {
        Seen seen;
        Emitter emitter(arrival.count, Emitted{&seen});
        RecordAll(emitter, order, threads);
        EXPECT_FALSE(seen.overlapped);
        // Every value is out by the time the last Record returns.
        ExpectAllInOrder(seen, arrival.count);
        emitter.Finish();
        ExpectAllInOrder(seen, arrival.count);
      }
    }
  }
}

TEST(InOrderEmitterTest, EmitsAsSoonAsThePrefixIsRecorded) {
  for (const Arrival& arrival : kArrivals) {
    SCOPED_TRACE(arrival.name);
    const std::vector<size_t> order = arrival.order(arrival.count);
    Seen seen;
    Emitter emitter(arrival.count, Emitted{&seen});
    std::vector<bool> recorded(arrival.count, false);
    size_t prefix = 0;
    for (const size_t k : order) {
      emitter.Record(k, ValueOf(k));
      recorded[k] = true;
      while (prefix < arrival.count && recorded[prefix]) ++prefix;
      ASSERT_EQ(seen.indices.size(), prefix) << "after index " << k;
    }
    emitter.Finish();
    ExpectAllInOrder(seen, arrival.count);
  }
}

TEST(InOrderEmitterTest, StragglerOnAnotherThreadReleasesEveryValue) {
  const size_t count = 4 * kChunk + 3;
  Seen seen;
  Emitter emitter(count, Emitted{&seen});
  std::vector<size_t> rest = InOrder(count);
  rest.erase(rest.begin());
  std::shuffle(rest.begin(), rest.end(), std::mt19937(6));
  RecordAll(emitter, rest, 8);
  EXPECT_TRUE(seen.indices.empty());
  std::thread([&] { emitter.Record(0, ValueOf(0)); }).join();
  ExpectAllInOrder(seen, count);
  emitter.Finish();
}

// Values of indices never emitted, as after a stopped run, are freed with
// the emitter; the sanitizer builds tell of a leak.
TEST(InOrderEmitterTest, FreesWhatWasNeverEmitted) {
  Seen seen;
  {
    Emitter emitter(3 * kChunk, Emitted{&seen});
    emitter.Record(0, ValueOf(0));
    emitter.Record(2, ValueOf(2));
    emitter.Record(2 * kChunk + 1, ValueOf(2 * kChunk + 1));
  }
  EXPECT_EQ(seen.indices, std::vector<size_t>{0});
}

TEST(InOrderEmitterTest, ThrowFromEmitPassesThroughAndEndsEmitting) {
  std::vector<size_t> emitted;
  const auto emit = [&](size_t k, const int&) {
    if (k == 2) throw std::runtime_error("full");
    emitted.push_back(k);
  };
  InOrderEmitter<int, decltype(emit)> emitter(5, emit);
  emitter.Record(1, 1);
  emitter.Record(2, 2);
  emitter.Record(3, 3);
  EXPECT_THROW(emitter.Record(0, 0), std::runtime_error);
  emitter.Record(4, 4);
  EXPECT_EQ(emitted, (std::vector<size_t>{0, 1}));
}

TEST(InOrderEmitterDeathTest, MisuseIsChecked) {
  const auto emit = [](size_t, const int&) {};
  using Ints = InOrderEmitter<int, decltype(emit)>;
  EXPECT_DEATH(
      {
        Ints emitter(3, emit);
        emitter.Record(1, 1);
        emitter.Record(1, 1);
      },
      "Check failed");
  EXPECT_DEATH(
      {
        Ints emitter(3, emit);
        emitter.Record(3, 3);
      },
      "Check failed");
  EXPECT_DEATH(
      {
        Ints emitter(3, emit);
        emitter.Record(0, 0);
        emitter.Record(2, 2);
        emitter.Finish();
      },
      "Check failed");
}

}  // namespace
}  // namespace payload
