#include "check/reconciler.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "files/readable_file.h"
#include "logging/log.h"

namespace payload {
Reconciler::Reconciler(const ManifestEntries& entries, ReconcileOptions options,
                       ReportSink* sink)
    : entries_(entries),
      options_(std::move(options)),
      selection_(options_.paths),
      sink_(sink),
      order_(PathOrder(entries)),
      verdicts_(entries.size(), Verdict::kPending),
      part_of_(options_.subset) {
  const size_t n = entries_.size();
  PathSelection::Cursor selected(selection_);
  if (!options_.subset.whole()) {
    elsewhere_.resize(n);
    part_known_.resize(n, !options_.in_part.empty());
    found_elsewhere_ = std::make_unique<std::atomic<uint8_t>[]>(n);
  }
  // Named even when one part is the whole tree, as asked.
  counts_.part = options_.subset.part;
  counts_.parts = options_.subset.parts;
  for (size_t k = 0; k < n; ++k) {
    const uint32_t entry = EntryAt(k);
    if (!selected.Selects(entries_.path(entry))) {
      verdicts_[entry] = Verdict::kOutside;
    } else if (options_.exclude.ExcludesFileOrAbove(entries_.path(entry))) {
      // Passed over as one outside the paths is, and counted apart.
      verdicts_[entry] = Verdict::kOutside;
      ++counts_.excluded;
      ++excluded_entries_;
    } else {
      ++checked_in_all_parts_;
      // Without the parts given, each entry's is found, and counted, once
      // it is met (InPart).
      if (options_.subset.whole() ||
          (!options_.in_part.empty() && options_.in_part[entry] != 0)) {
        ++counts_.checked;
      } else if (!options_.in_part.empty()) {
        elsewhere_[entry] = true;
      }
    }
  }
}

bool Reconciler::Lists(std::string_view path) const {
  size_t low = 0, high = entries_.size();
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    if (entries_.path(EntryAt(middle)) < path) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low < entries_.size() && entries_.path(EntryAt(low)) == path;
}

// Steps from the entry last found, in path order, by doubling strides and
// then halving them: paths shown close together cost a few comparisons.
class Reconciler::Finder final : public ListedPaths {
 public:
  explicit Finder(Reconciler& reconciler) : reconciler_(reconciler) {}

  bool Lists(std::string_view path) override {
    const size_t n = reconciler_.entries_.size();
    const auto before = [&](size_t k) {
      return reconciler_.entries_.path(reconciler_.EntryAt(k)) < path;
    };
    // Every entry before next_ lies before path.
    size_t low = next_;
    size_t high = low;
    for (size_t stride = 1; high < n && before(high); stride *= 2) {
      low = high + 1;
      high = std::min(n, high + stride);
    }
    // The first entry not before path lies in [low, high].
    while (low < high) {
      const size_t middle = low + (high - low) / 2;
      if (before(middle)) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    next_ = low;
    if (low == n) return false;
    const uint32_t entry = reconciler_.EntryAt(low);
    if (reconciler_.entries_.path(entry) != path) return false;
    reconciler_.found_elsewhere_[entry].store(1, std::memory_order_relaxed);
    next_ = low + 1;
    return true;
  }

 private:
  Reconciler& reconciler_;
  size_t next_ = 0;
};

std::unique_ptr<ListedPaths> Reconciler::ElsewhereFinder() {
  CHECK(found_elsewhere_ != nullptr) << "a finder without a subset";
  return std::make_unique<Finder>(*this);
}

void Reconciler::SetIncompleteDirectories(
    std::vector<std::string> directories) {
  incomplete_directories_ = std::move(directories);
  for (const std::string& directory : incomplete_directories_) {
    if (directory == ".") {
      root_incomplete_ = true;
    } else {
      unseen_below_.insert(directory);
    }
  }
}

const char* Reconciler::MayBeThere(std::string_view path) const {
  static constexpr char kBelowDirectory[] =
      "below a directory that cannot be listed";
  if (root_incomplete_) return kBelowDirectory;
  if (unseen_below_.empty()) return nullptr;
  for (size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    const std::string_view above = path.substr(0, slash);
    if (unseen_below_.count(above) == 0) continue;
    return std::binary_search(incomplete_directories_.begin(),
                              incomplete_directories_.end(), above)
               ? kBelowDirectory
               : "below a file that cannot be read";
  }
  return nullptr;
}

void Reconciler::CountExcluded(std::string_view path, bool is_directory) {
  PathSelection::Cursor selected(selection_);
  if (!selected.Selects(path) &&
      !(is_directory && selection_.HasAtOrBelow(path))) {
    return;
  }
  // An entry of that path was excluded by the same rules, and counted.
  if (!is_directory && Lists(path)) return;
  ++counts_.excluded;
}

void Reconciler::Take(const TreeFileResult& result) {
  const size_t n = entries_.size();
  for (; next_ < n; ++next_) {
    const uint32_t entry = EntryAt(next_);
    // One found elsewhere is passed over wherever it lies: no file taken
    // has its path.
    if (!FoundElsewhere(entry) && !(entries_.path(entry) < result.path)) {
      break;
    }
    Gone(entry);
  }
  if (next_ < n && entries_.path(EntryAt(next_)) == result.path) {
    Decide(EntryAt(next_++), result);
  } else {
    NotListed(result);
  }
  // A file that is gone, no directory (not regular) or read is no
  // directory either; any other failure may hide one, and entries below
  // it.
  if (result.outcome == FileOutcome::kUnreadable && result.error != 0 &&
      result.error != ENOENT && result.error != ENOTDIR &&
      result.error != EINVAL && HasEntryBelow(result.path)) {
    unseen_below_.emplace(result.path);
  }
  TellDecided();
}

bool Reconciler::InPart(uint32_t entry) {
  if (elsewhere_.empty()) return true;
  if (!part_known_[entry]) {
    part_known_[entry] = true;
    elsewhere_[entry] = !part_of_.Holds(entries_.path(entry));
    if (!elsewhere_[entry]) ++counts_.checked;
  }
  return !elsewhere_[entry];
}

void Reconciler::Decide(uint32_t entry, const TreeFileResult& result) {
  if (verdicts_[entry] == Verdict::kOutside) return;
  // Its file is there, and another part's run reads it.
  if (!InPart(entry)) {
    verdicts_[entry] = Verdict::kOutside;
    return;
  }
  ++entries_met_;
  Verdict verdict = Verdict::kUnread;
  switch (result.outcome) {
    case FileOutcome::kHashed:
      verdict = result.hash == entries_.root_hash(entry) ? Verdict::kMatch
                                                         : Verdict::kMismatch;
      if (verdict == Verdict::kMismatch) actual_hashes_[entry] = result.hash;
      break;
    case FileOutcome::kUnreadable:
      verdict = Verdict::kUnread;
      unread_reasons_.emplace(entry, UnreadReason(result.error));
      break;
    case FileOutcome::kOwn:
      // The manifest cannot hold its own root hash.
      verdict = options_.signature && result.own == *options_.signature
                    ? Verdict::kMatch
                    : Verdict::kSelf;
      break;
    case FileOutcome::kUnnamable:
    case FileOutcome::kOutside:
    case FileOutcome::kElsewhere:
      // A file outside the paths has an entry outside them, one of another
      // part an entry of that part; no entry names a path that is not
      // UTF-8.
      verdict = Verdict::kOutside;
      break;
  }
  verdicts_[entry] = verdict;
}

void Reconciler::Gone(uint32_t entry) {
  if (verdicts_[entry] == Verdict::kOutside) return;
  // Its file is there, and another part's run reads it, as for a kElsewhere
  // file.
  if (FoundElsewhere(entry)) {
    verdicts_[entry] = Verdict::kOutside;
    return;
  }
  // Told in every part's run, as no file needs reading to know it; counted
  // among the checked ones in its own part's only.
  const bool in_part = InPart(entry);
  // Below what the walk could not see into, the file may be there: a
  // problem, not a file gone, nor one that moved.
  if (const char* reason = MayBeThere(entries_.path(entry))) {
    if (in_part) ++entries_met_;
    verdicts_[entry] = Verdict::kUnread;
    unread_reasons_.emplace(entry, reason);
    return;
  }
  if (options_.ignore_missing) {
    verdicts_[entry] = Verdict::kIgnored;
    if (in_part) --counts_.checked;
    --checked_in_all_parts_;
    ++ignored_;
    return;
  }
  if (in_part) ++entries_met_;
  verdicts_[entry] = Verdict::kGone;
  gone_.push_back({entry, entries_.root_hash(entry)});
}

void Reconciler::NotListed(const TreeFileResult& result) {
  if (!options_.unreported.empty() && result.path == options_.unreported) {
    return;
  }
  switch (result.outcome) {
    case FileOutcome::kHashed:
      unlisted_.push_back({result.file, result.hash});
      break;
    case FileOutcome::kUnreadable:
      skipped_.push_back({result.file, false, result.error});
      break;
    case FileOutcome::kUnnamable:
      skipped_.push_back({result.file, true, 0});
      break;
    case FileOutcome::kOwn:
    case FileOutcome::kOutside:
    case FileOutcome::kElsewhere:
      break;
  }
}

void Reconciler::TellDecided() {
  for (; cursor_ < verdicts_.size(); ++cursor_) {
    const uint32_t entry = static_cast<uint32_t>(cursor_);
    const std::string_view path = entries_.path(entry);
    switch (verdicts_[entry]) {
      case Verdict::kPending:
        return;
      case Verdict::kOutside:
      case Verdict::kIgnored:
        break;
      case Verdict::kMatch:
        if (options_.ok_lines) {
          LineFacts facts;
          facts.expected = &entries_.root_hash(entry);
          sink_->Detailed(LineKind::kOk, path, facts);
        }
        break;
      case Verdict::kMismatch:
      case Verdict::kSelf: {
        ++counts_.failed;
        LineFacts facts;
        facts.expected = &entries_.root_hash(entry);
        // The manifest's own file is never hashed.
        const auto actual = actual_hashes_.find(entry);
        if (actual != actual_hashes_.end()) facts.actual = &actual->second;
        sink_->Detailed(LineKind::kFailed, path, facts);
        if (actual != actual_hashes_.end()) actual_hashes_.erase(actual);
        break;
      }
      case Verdict::kUnread: {
        ++counts_.missing;
        const auto reason = unread_reasons_.find(entry);
        sink_->Line(LineKind::kMissing, path, "",
                    reason != unread_reasons_.end() ? reason->second : "");
        if (reason != unread_reasons_.end()) unread_reasons_.erase(reason);
        break;
      }
      case Verdict::kGone: {
        // Gone, or moved to a file not yet seen: known once every file is.
        if (!moves_known_) return;
        const auto move =
            std::lower_bound(moves_.begin(), moves_.end(),
                             std::pair<uint32_t, uint32_t>(entry, 0));
        if (move != moves_.end() && move->first == entry) {
          ++counts_.moved;
          const std::string to = (*path_of_)(move->second);
          LineFacts facts;
          facts.to = to;
          facts.expected = &entries_.root_hash(entry);
          sink_->Detailed(LineKind::kMoved, path, facts);
        } else {
          ++counts_.missing;
          sink_->Line(LineKind::kMissing, path, "", "gone");
        }
        break;
      }
    }
  }
}

bool Reconciler::HasEntryBelow(std::string_view path) const {
  // Entries after path in path order; those below it begin with path + "/".
  const std::string below = std::string(path) + '/';
  size_t low = next_, high = entries_.size();
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    if (entries_.path(EntryAt(middle)) < below) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low < entries_.size() &&
         entries_.path(EntryAt(low)).substr(0, below.size()) == below;
}

void Reconciler::Finish(const std::function<std::string(uint32_t)>& path_of) {
  for (; next_ < entries_.size(); ++next_) Gone(EntryAt(next_));
  // Entries never met by a file, because the run was stopped, count as
  // gone too: Take was not told of their files.
  moves_ = FindMoves(std::move(gone_), unlisted_);
  moves_known_ = true;
  path_of_ = &path_of;
  TellDecided();
  path_of_ = nullptr;

  std::vector<uint32_t> moved_to;
  for (const auto& move : moves_) moved_to.push_back(move.second);
  std::sort(moved_to.begin(), moved_to.end());
  for (const HashedItem& file : unlisted_) {
    if (std::binary_search(moved_to.begin(), moved_to.end(), file.id)) {
      continue;
    }
    ++counts_.unlisted;
    sink_->Line(LineKind::kUnlisted, path_of(file.id), "", "");
  }

  // The directories that hold checked paths, or lie below one.
  std::vector<const std::string*> directories;
  PathSelection::Cursor selected(selection_);
  for (const std::string& directory : incomplete_directories_) {
    if (selected.Selects(directory) || selection_.HasAtOrBelow(directory)) {
      directories.push_back(&directory);
    }
  }
  size_t next_directory = 0;
  const auto skip = [&](std::string_view path, std::string_view reason) {
    ++counts_.skipped;
    sink_->Line(LineKind::kSkipped, path, "", reason);
  };
  for (const Skipped& file : skipped_) {
    const std::string reason = file.unnamable ? std::string(kUnnamableReason)
                                              : UnreadReason(file.error);
    const std::string path = path_of(file.file);
    // A directory of the same path comes after the file.
    for (; next_directory < directories.size() &&
           *directories[next_directory] < path;
         ++next_directory) {
      skip(*directories[next_directory], kUnlistableReason);
    }
    skip(path, reason);
  }
  for (; next_directory < directories.size(); ++next_directory) {
    skip(*directories[next_directory], kUnlistableReason);
  }
}

bool Reconciler::CheckedNothing() const {
  // A part that holds no listed file is no narrowing by mistake: others do.
  return checked_in_all_parts_ == 0 &&
         (!options_.paths.empty() || ignored_ > 0 || excluded_entries_ > 0);
}

}  // namespace payload
