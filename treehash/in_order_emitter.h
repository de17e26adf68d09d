#ifndef PAYLOAD_TREEHASH_IN_ORDER_EMITTER_H_
#define PAYLOAD_TREEHASH_IN_ORDER_EMITTER_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "logging/log.h"

namespace payload {

// Hands values recorded in any order, from any thread, without a lock, to
// emit(k, value) in index order 0 to count - 1, once each: the thread whose
// record completes the prefix emits it, one thread at a time, each call
// seeing what the calls before it did. Only values in flight take room.
// Emit takes (size_t, const T&); T is default-constructible and
// copy-assignable.
template <typename T, typename Emit>
class InOrderEmitter {
 public:
  // Values are held in chunks of this many indices.
  static constexpr size_t kChunkSize = 1024;

  InOrderEmitter(size_t count, Emit emit)
      : count_(count),
        emit_(std::move(emit)),
        chunks_(
            std::make_unique<std::atomic<Chunk*>[]>(count / kChunkSize + 1)) {}

  InOrderEmitter(const InOrderEmitter&) = delete;
  InOrderEmitter& operator=(const InOrderEmitter&) = delete;

  // Frees the values never emitted, as after a run that was stopped.
  ~InOrderEmitter() {
    for (size_t c = 0; c <= count_ / kChunkSize; ++c) {
      delete chunks_[c].load();
    }
  }

  size_t count() const { return count_; }

  // Takes the value of index k < count, once per index (CHECKed), from any
  // thread, emitting what it completes: every value is out once every
  // Record has returned. A throw from emit passes through here, and no
  // further value is emitted.
  void Record(size_t k, const T& value) {
    CHECK(k < count_);
    Slot& slot = SlotFor(k);
    slot.value = value;
    const bool was = slot.recorded.exchange(true);
    CHECK(!was);
    // A value behind the first one not yet recorded is emitted by the
    // thread that records that one. The exchange above orders this load
    // after the record on every machine; DrainOwned's publish pairs with it.
    if (emitted_.load() == k) Drain();
  }

  // Called once every Record has returned, on a thread they happen before,
  // and not after a throw from emit. CHECKs that every index was recorded
  // and emitted.
  void Finish() {
    Drain();
    CHECK_EQ(emitted_.load(), count_);
  }

 private:
  // Values wait in chunks made on first use and freed once all of theirs
  // are emitted.
  struct Slot {
    std::atomic<bool> recorded{false};
    T value{};
  };
  using Chunk = std::array<Slot, kChunkSize>;

  Slot& SlotFor(size_t k) {
    std::atomic<Chunk*>& place = chunks_[k / kChunkSize];
    Chunk* chunk = place.load(std::memory_order_acquire);
    if (chunk == nullptr) {
      auto made = std::make_unique<Chunk>();
      if (place.compare_exchange_strong(chunk, made.get())) {
        chunk = made.release();
      }
    }
    return (*chunk)[k % kChunkSize];
  }

  // Emits the recorded values that follow the emitted ones. Whoever asks
  // while another thread emits leaves it to that one, which looks again
  // before it stops, so that no request is lost.
  void Drain() {
    if (drain_requests_.fetch_add(1, std::memory_order_acq_rel) != 0) return;
    for (size_t taken = 1;;) {
      DrainOwned();
      const size_t before =
          drain_requests_.fetch_sub(taken, std::memory_order_acq_rel);
      if (before == taken) return;
      taken = before - taken;
    }
  }

  // Drain's work, on one thread at a time.
  void DrainOwned() {
    size_t k = emitted_.load(std::memory_order_relaxed);
    while (k < count_) {
      std::atomic<Chunk*>& place = chunks_[k / kChunkSize];
      Chunk* const chunk = place.load();
      bool recorded =
          chunk != nullptr && (*chunk)[k % kChunkSize].recorded.load();
      if (!recorded) {
        // Published before the index is looked at again, so that the thread
        // recording it either sees it is first or is seen here: by an
        // exchange, for a store-release and a later load-acquire may pass
        // each other (arm64 as emulated does), and then neither side would
        // see the other's write.
        (void)emitted_.exchange(k);
        if (chunk == nullptr) {
          if (place.load() == nullptr) return;
          continue;
        }
        recorded = (*chunk)[k % kChunkSize].recorded.load();
        if (!recorded) return;
      }
      emit_(k, std::as_const((*chunk)[k % kChunkSize].value));
      ++k;
      if (k % kChunkSize == 0 || k == count_) {
        // Every value of the chunk is emitted: no thread touches it again.
        place.store(nullptr, std::memory_order_relaxed);
        delete chunk;
      }
    }
    emitted_.store(k);
  }

  const size_t count_;
  Emit emit_;
  // Chunk c holds the values of indices c * kChunkSize on, until they are
  // emitted.
  std::unique_ptr<std::atomic<Chunk*>[]> chunks_;
  // The first index not yet emitted; advanced by the emitting thread.
  std::atomic<size_t> emitted_{0};
  // Asks to emit, and how often, while one thread emits.
  std::atomic<size_t> drain_requests_{0};
};

}  // namespace payload

#endif  // PAYLOAD_TREEHASH_IN_ORDER_EMITTER_H_
