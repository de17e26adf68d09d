#ifndef PAYLOAD_CHECK_RECONCILER_H_
#define PAYLOAD_CHECK_RECONCILER_H_

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "check/move_finder.h"
#include "check/report.h"
#include "files/exclusions.h"
#include "files/fs_path.h"
#include "manifest/manifest_entries.h"
#include "pipeline/path_selection.h"
#include "pipeline/tree_pipeline.h"

namespace payload {

// What a Reconciler is to compare.
struct ReconcileOptions {
  // Only entries and files at or below one of these paths are checked;
  // empty: all.
  std::vector<FsPath> paths;
  // Which of the run's own files by identity (OwnFiles::identities) is the
  // manifest's signature: an entry for it records an older signature and
  // passes. Every other own file is the manifest, which an entry can never
  // match.
  std::optional<uint32_t> signature;
  // Entries whose file is gone from the tree are neither told nor
  // counted, not even as checked; no move is looked for, so that a file
  // renamed since is unlisted. One the walk could not see (MayBeThere) is
  // still missing.
  bool ignore_missing = false;
  // Entries these rules match, as files or by a directory above them, are
  // not checked but counted as excluded.
  Exclusions exclude;
  // A file of this path below the root that no entry lists is not told:
  // the tree's payload.json, in a check against a manifest kept elsewhere.
  // Empty: none.
  std::string unreported;
  // Only the entries of this part are checked and counted; one of another
  // part is still told when its file is gone (missing or moved), or may be
  // there below what could not be listed, and its file, told as
  // kElsewhere or found by an ElsewhereFinder, is passed over.
  Subset subset;
  // With a subset, when known already: by entry, 1 for those of the part
  // (as SubsetMembers tells), 0 for the others. When empty, each entry's
  // part is found once it is met, and counts().checked is whole only once
  // Finish returns.
  std::vector<uint8_t> in_part;
  // Each entry checked that matches is told as a kOk line.
  bool ok_lines = false;
};

// Shows finder the paths of entries (as for PathOrder) in path order, until
// every PATH is met: those left name no entry.
template <typename Entries>
void ShowEntries(const Entries& entries, PathSelection::Finder* finder) {
  if (finder->AllMet()) return;
  const std::vector<uint32_t> order = PathOrder(entries);
  finder->Restart();
  for (size_t k = 0; k < entries.size() && !finder->AllMet(); ++k) {
    finder->See(entries.path(order.empty() ? k : order[k]));
  }
}

// Merges a manifest's entries with a tree's files, both taken in the byte
// order of their paths (entries in another order are sorted first), into
// the report's lines, told to the sink in the report's order: each FAILED,
// MISSING or MOVED once it and every entry before it are decided, the rest
// at Finish, once the moves are known. Single-threaded: no locks, no I/O.
class Reconciler {
 public:
  // entries and sink must outlive the reconciler.
  Reconciler(const ManifestEntries& entries, ReconcileOptions options,
             ReportSink* sink);

  // Before the first Take, when the tree has them: the paths below the
  // root ("." for the root) of the directories that could not be listed,
  // in byte order. An entry below one, with no file, may still be there:
  // it is missing, never gone.
  void SetIncompleteDirectories(std::vector<std::string> directories);

  // A file or directory of the tree that an exclusion left out: counted
  // unless an entry of its path was, or it lies outside the paths.
  void CountExcluded(std::string_view path, bool is_directory);

  // The next file of the tree, after every file before it in path order.
  void Take(const TreeFileResult& result);

  // Once every file was taken: decides the entries left, finds the moves
  // and tells the remaining lines. path_of gives the path of a file by the
  // index the results gave it.
  void Finish(const std::function<std::string(uint32_t)>& path_of);

  // The counts so far; with a subset whose parts were not given
  // (ReconcileOptions::in_part), checked is whole only once Finish returns.
  const VerifyCounts& counts() const { return counts_; }
  // True when an entry has path. Reads only the entries, so that it may be
  // called from any thread, alongside the other calls.
  bool Lists(std::string_view path) const;
  // With a subset: tells which paths of other parts are listed, and takes
  // the file of each listed one as there, as a kElsewhere result of it
  // would be, so that such files need not be taken. Several may be made
  // and used at once, from any thread, alongside the other calls, each on
  // paths of its own; a path found listed must be shown before a file of a
  // later path is taken.
  std::unique_ptr<ListedPaths> ElsewhereFinder();
  // True when the check was narrowed, by paths, by excluded entries or by
  // gone entries left out, and no listed file is left to check (a mistyped
  // PATH, say).
  bool CheckedNothing() const;
  // The entries to check (those counts().checked counts) met so far, by a
  // file taken or found gone: all of them once Finish returns.
  size_t entries_met() const { return entries_met_; }

 private:
  enum class Verdict : uint8_t {
    kPending,
    kOutside,
    kMatch,
    kMismatch,
    kSelf,
    kUnread,
    kGone,
    kIgnored,
  };

  uint32_t EntryAt(size_t k) const {
    return order_.empty() ? static_cast<uint32_t>(k) : order_[k];
  }
  void Decide(uint32_t entry, const TreeFileResult& result);
  class Finder;
  // An entry with no file of its path taken: gone, unless MayBeThere or
  // found elsewhere.
  void Gone(uint32_t entry);
  // True when the entry lies in the subset's part (always without one);
  // found the first time when not given, and counted as checked then.
  bool InPart(uint32_t entry);
  // True when a finder took the entry's file as there, in another part.
  bool FoundElsewhere(uint32_t entry) const {
    return found_elsewhere_ != nullptr &&
           found_elsewhere_[entry].load(std::memory_order_relaxed) != 0;
  }
  // Why path may be there: it lies below a directory that could not be
  // listed, or below a file that could not be read for a reason that
  // leaves open whether it is a directory. Null when neither.
  const char* MayBeThere(std::string_view path) const;
  // True when an entry not yet passed in path order lies below path.
  bool HasEntryBelow(std::string_view path) const;
  void NotListed(const TreeFileResult& result);
  // Tells the lines of the decided entries from cursor_ on, up to the
  // first one not decided (or gone, unless moves_known_).
  void TellDecided();

  const ManifestEntries& entries_;
  const ReconcileOptions options_;
  const PathSelection selection_;
  ReportSink* const sink_;
  // The entries in path order, when the manifest's order is another.
  std::vector<uint32_t> order_;
  std::vector<Verdict> verdicts_;
  // By entry, with a subset: true for those of other parts, once
  // part_known_ is.
  std::vector<bool> elsewhere_;
  std::vector<bool> part_known_;
  SubsetCursor part_of_;
  // By entry, with a subset: 1 for those whose file a finder found. Set by
  // the finders, read here; one read before it is set sees 0 or 1.
  std::unique_ptr<std::atomic<uint8_t>[]> found_elsewhere_;
  // The next entry in path order; the next entry in manifest order to
  // tell.
  size_t next_ = 0;
  size_t cursor_ = 0;
  std::vector<HashedItem> gone_;
  // Why each kUnread entry not yet told could not be checked.
  std::unordered_map<uint32_t, std::string> unread_reasons_;
  // The root hash each kMismatch entry's file gave, until told.
  std::unordered_map<uint32_t, RootHash> actual_hashes_;
  std::vector<HashedItem> unlisted_;
  // Files not listed and not read, in path order.
  struct Skipped {
    uint32_t file;
    bool unnamable;
    // The open's errno, 0 for a failed read.
    int error;
  };
  std::vector<Skipped> skipped_;
  // Once Finish found them: (entry, file) by entry.
  bool moves_known_ = false;
  std::vector<std::pair<uint32_t, uint32_t>> moves_;
  // SetIncompleteDirectories' directories.
  std::vector<std::string> incomplete_directories_;
  // Those but the root, and the unread files that may be directories and
  // have entries below them (MayBeThere).
  std::set<std::string, std::less<>> unseen_below_;
  bool root_incomplete_ = false;
  // Set by Finish, for the MOVED lines.
  const std::function<std::string(uint32_t)>* path_of_ = nullptr;
  VerifyCounts counts_;
  // The entries every part checks between them, as counts_.checked counts
  // them.
  size_t checked_in_all_parts_ = 0;
  // Gone entries left out by ignore_missing.
  size_t ignored_ = 0;
  // Entries an exclusion left out.
  size_t excluded_entries_ = 0;
  size_t entries_met_ = 0;
};

}  // namespace payload

#endif  // PAYLOAD_CHECK_RECONCILER_H_
