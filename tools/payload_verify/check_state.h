#ifndef PAYLOAD_TOOLS_PAYLOAD_VERIFY_CHECK_STATE_H_
#define PAYLOAD_TOOLS_PAYLOAD_VERIFY_CHECK_STATE_H_

#include <atomic>
#include <cstdint>

namespace payload {

// How one file of the walk takes part in the check.
enum class FileRole : uint8_t {
  kHashed,     // hashed and compared, or reported as unlisted or skipped
  kManifest,   // dir/payload.json: never read, never reported as unlisted
  kOutside,    // not below a PATH asked for
  kUnnamable,  // a name that is not UTF-8 cannot be listed: never read
};

// What may become of one file of the walk; combined with |.
enum class FileFlag : uint8_t {
  kListed = 0x04,      // a manifest entry names it
  kDone = 0x08,        // its hash (or the lack of one) was told
  kReadOk = 0x10,      // ... with a root hash
  kIsManifest = 0x20,  // the manifest read, or its signature
  kMovedHere = 0x40,   // a gone entry moved to it
  kClaimed = 0x80,     // handed out to be hashed
};

constexpr FileFlag operator|(FileFlag a, FileFlag b) {
  return static_cast<FileFlag>(static_cast<uint8_t>(a) |
                               static_cast<uint8_t>(b));
}

// One file's role and flags, as read at one moment.
class FileState {
 public:
  constexpr FileState() = default;
  constexpr FileRole role() const {
    return static_cast<FileRole>(bits_ & kRoleBits);
  }
  constexpr bool listed() const { return Has(FileFlag::kListed); }
  constexpr bool done() const { return Has(FileFlag::kDone); }
  constexpr bool read_ok() const { return Has(FileFlag::kReadOk); }
  constexpr bool is_manifest() const { return Has(FileFlag::kIsManifest); }
  constexpr bool moved_here() const { return Has(FileFlag::kMovedHere); }
  constexpr bool claimed() const { return Has(FileFlag::kClaimed); }

 private:
  friend class AtomicFileState;
  // The role in the low bits, below every flag.
  static constexpr uint8_t kRoleBits = 0x03;

  constexpr explicit FileState(uint8_t bits) : bits_(bits) {}
  constexpr bool Has(FileFlag flag) const {
    return (bits_ & static_cast<uint8_t>(flag)) != 0;
  }

  uint8_t bits_ = 0;
};

// A file's state as one byte that workers read and add flags to at once,
// for there may be millions of files. Its role is set once, before the
// state is shared.
class AtomicFileState {
 public:
  // Role kHashed, no flags.
  AtomicFileState() = default;
  AtomicFileState(const AtomicFileState&) = delete;
  AtomicFileState& operator=(const AtomicFileState&) = delete;

  // Sets the role and clears every flag.
  void Init(FileRole role,
            std::memory_order order = std::memory_order_seq_cst) {
    bits_.store(static_cast<uint8_t>(role), order);
  }
  FileState Load(std::memory_order order = std::memory_order_seq_cst) const {
    return FileState(bits_.load(order));
  }
  // Adds the flags at once; returns the state just before.
  FileState Add(FileFlag flags,
                std::memory_order order = std::memory_order_seq_cst) {
    return FileState(bits_.fetch_or(static_cast<uint8_t>(flags), order));
  }

 private:
  std::atomic<uint8_t> bits_{0};
};
static_assert(sizeof(AtomicFileState) == 1);

// What became of one manifest entry.
enum class Verdict : uint8_t {
  kPending,   // its file is not hashed yet
  kGone,      // no file of the walk has its path
  kOutside,   // not below a PATH asked for
  kSelf,      // its file is the manifest, which cannot hold its own hash
  kMatch,     // its file has the root hash it records
  kMismatch,  // its file has another root hash
  kUnread,    // its file could not be read
};

// An entry's verdict as one byte, set by a worker and read by the report.
class AtomicVerdict {
 public:
  // kPending.
  AtomicVerdict() = default;
  AtomicVerdict(const AtomicVerdict&) = delete;
  AtomicVerdict& operator=(const AtomicVerdict&) = delete;

  Verdict Load(std::memory_order order = std::memory_order_seq_cst) const {
    return static_cast<Verdict>(bits_.load(order));
  }
  void Store(Verdict verdict,
             std::memory_order order = std::memory_order_seq_cst) {
    bits_.store(static_cast<uint8_t>(verdict), order);
  }

 private:
  std::atomic<uint8_t> bits_{static_cast<uint8_t>(Verdict::kPending)};
};
static_assert(sizeof(AtomicVerdict) == 1);

}  // namespace payload

#endif  // PAYLOAD_TOOLS_PAYLOAD_VERIFY_CHECK_STATE_H_
