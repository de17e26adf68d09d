#ifndef PAYLOAD_MANIFEST_MANIFEST_ENTRIES_H_
#define PAYLOAD_MANIFEST_MANIFEST_ENTRIES_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/byte_buffer.h"
#include "treehash/root_hash.h"

namespace payload {

class ManifestEntries;

// Where a manifest's entries are held: the reader adds them in the
// manifest's order and reads the paths back to find one listed twice.
// ManifestEntries holds them compactly; a caller may hold them its own way.
// Used by one thread at a time.
class ManifestEntryStore {
 public:
  virtual ~ManifestEntryStore() = default;
  // The entries added since the last Clear.
  virtual size_t size() const = 0;
  // The path of entry index (below size()), as added.
  virtual std::string_view path(size_t index) const = 0;
  // The root hash that entry index (below size()) records.
  virtual const RootHash& root_hash(size_t index) const = 0;
  // Appends an entry; throws std::bad_alloc when memory runs out.
  virtual void Add(std::string_view path, const RootHash& root_hash) = 0;
  // Removes every entry.
  virtual void Clear() = 0;
  // Gives back the room that growing left unused.
  virtual void ShrinkToFit() = 0;
  // Replaces the entries with those of entries, which are left unspecified;
  // throws std::bad_alloc when memory runs out.
  virtual void Take(ManifestEntries&& entries) = 0;

 protected:
  ManifestEntryStore() = default;
  ManifestEntryStore(const ManifestEntryStore&) = default;
  ManifestEntryStore& operator=(const ManifestEntryStore&) = default;
};

// The files a manifest lists, in its order, held compactly: per run of
// entries, the bytes of their paths side by side in one buffer and, per
// entry, where its path ends and its root hash as raw bytes. Runs are
// filled one after another, so growing never copies what is held, and a
// run's buffer grows as ByteBuffer does, so that a path of any length costs
// little more than its length.
class ManifestEntries final : public ManifestEntryStore {
 public:
  size_t size() const override { return size_; }
  bool empty() const { return size_ == 0; }

  // The path of entry index (below size()). As ReadManifest gives it:
  // relative, "/"-separated, never empty, absolute, or holding a NUL, an
  // empty, "." or ".." component.
  std::string_view path(size_t index) const override {
    const Run& run = runs_[index / kRunEntries];
    const size_t k = index % kRunEntries;
    const uint32_t begin = k == 0 ? 0 : run.slots[k - 1].path_end;
    return run.paths.view().substr(begin, run.slots[k].path_end - begin);
  }
  // The root hash that entry index (below size()) records.
  const RootHash& root_hash(size_t index) const override {
    return runs_[index / kRunEntries].slots[index % kRunEntries].root_hash;
  }

  // Appends an entry; throws std::bad_alloc when memory runs out and
  // std::length_error when its run cannot hold the path.
  void Add(std::string_view path, const RootHash& root_hash) override;
  void Clear() override;
  void ShrinkToFit() override;
  void Take(ManifestEntries&& entries) override { *this = std::move(entries); }

 private:
  static constexpr size_t kRunEntries = 4096;
  struct Slot {
    uint32_t path_end;
    RootHash root_hash;
  };
  struct Run {
    std::unique_ptr<Slot[]> slots;
    ByteBuffer paths;
  };
  std::vector<Run> runs_;
  size_t size_ = 0;
};

// NEW's entries, read after OLD's: one with the path and root hash of an
// entry of OLD is held as that entry's index, so that two manifests that
// differ little take little more room than one. In byte order of paths, as
// payload writes them, every such entry is found; in another order, fewer
// are, with the same results. Used by one thread.
class NewEntries final : public ManifestEntryStore {
 public:
  // old_entries must outlive this and stay as they are.
  explicit NewEntries(const ManifestEntries& old_entries);

  size_t size() const override { return where_.size(); }
  std::string_view path(size_t index) const override;
  const RootHash& root_hash(size_t index) const override;
  // How many entries are held as OLD's.
  size_t shared() const { return shared_; }

  void Add(std::string_view path, const RootHash& root_hash) override;
  void Clear() override;
  void ShrinkToFit() override { own_.ShrinkToFit(); }
  // Adds each of entries, as read after OLD's.
  void Take(ManifestEntries&& entries) override;

 private:
  // Marks an index of where_ as one of OLD's entries.
  static constexpr uint32_t kInOld = uint32_t{1} << 31;

  const ManifestEntries& old_;
  // OLD's entries in path order (PathOrder), and the next one of them that
  // an entry may be.
  const std::vector<uint32_t> old_order_;
  size_t cursor_ = 0;
  // The entries that are not OLD's.
  ManifestEntries own_;
  // Per entry: its index in own_, or kInOld and its index in OLD.
  std::vector<uint32_t> where_;
  size_t shared_ = 0;
};

// The indices of entries in the byte order of their paths; empty when the
// entries are in that order already, as payload writes them.
// Entries is a ManifestEntryStore or a concrete one, whose calls then need
// not go through the interface.
template <typename Entries>
std::vector<uint32_t> PathOrder(const Entries& entries) {
  const size_t n = entries.size();
  bool sorted = true;
  for (size_t i = 1; i < n && sorted; ++i) {
    sorted = entries.path(i - 1) < entries.path(i);
  }
  std::vector<uint32_t> order;
  // payload's manifests are in byte order already.
  if (sorted) return order;
  order.resize(n);
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return entries.path(a) < entries.path(b);
  });
  return order;
}

}  // namespace payload

#endif  // PAYLOAD_MANIFEST_MANIFEST_ENTRIES_H_
