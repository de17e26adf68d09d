#include "tools/payload_verify/verifier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/worker_threads.h"
#include "crypto/manifest_signature.h"
#include "files/tree_walk.h"
#include "json/json_renderer.h"
#include "logging/log.h"
#include "manifest/manifest_reader.h"
#include "manifest/manifest_writer.h"
#include "tools/payload_verify/check_state.h"
#include "tools/payload_verify/progress_display.h"
#include "treehash/in_order_emitter.h"

namespace payload {
namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

bool IsAtOrBelow(std::string_view path, std::string_view top) {
  return top == "." ||
         (path.size() >= top.size() && path.compare(0, top.size(), top) == 0 &&
          (path.size() == top.size() || path[top.size()] == '/'));
}

bool InSubset(std::string_view path, const std::vector<FsPath>& subset) {
  if (subset.empty()) return true;
  for (const FsPath& top : subset) {
    if (IsAtOrBelow(path, top.bytes())) return true;
  }
  return false;
}

void WriteError(std::FILE* err, const std::string& message) {
  std::fprintf(err, "payload-verify: %s\n", message.c_str());
  std::fflush(err);
}

// Why a file could not be opened, from the errno ReadableFile left.
std::string OpenFailureText(int error) {
  // ReadableFile reports a file that is not regular as EINVAL.
  if (error == EINVAL) return "not a regular file";
  return std::strerror(error);
}

std::string RootHashText(const RootHash& hash) {
  return EncodeRootHash(std::string_view(
      reinterpret_cast<const char*>(hash.data()), hash.size()));
}

// Opens a file the user named, parent steps and all ("-" is standard
// input, read from its start); the walk's own files never have parent
// steps.
std::optional<ReadableFile> OpenNamedFile(const FsPath& path) {
  if (path == FsPath("-")) return ReadableFile::Duplicate(STDIN_FILENO);
  return ReadableFile::OpenNamed(path);
}

// The manifest of a signed check, read once: its signature is checked over
// the bytes in memory, and the entries are parsed from those same bytes as
// they were read, so that no file swapped in after the check can be what is
// parsed; a text no manifest can be is refused as soon as it shows. manifest
// is null for a manifest on standard input. Fills *entries, sets
// *signing_key to the key that matched and *signature_status to the fstat of
// the signature as it was read. Returns false with one line in *error
// (beginning with the name of the file at fault) otherwise.
bool ReadSignedManifest(const VerifyOptions& options, ReadableFile* manifest,
                        const std::string& shown, const FsPath& signature,
                        ManifestEntries* entries, FsPath* signing_key,
                        struct stat* signature_status, std::string* error) {
  // A file refused by its size is not read at all.
  if (manifest != nullptr && manifest->size() > kMaxManifestBytes) {
    *error = shown + ": larger than " + std::to_string(kMaxManifestBytes) +
             " bytes (1 GiB), the most a manifest may hold";
    return false;
  }
  std::string text;
  std::string reason;
  if (!ReadManifestStream(manifest != nullptr ? manifest->fd() : STDIN_FILENO,
                          &text, entries, &reason)) {
    *error = shown + ": " + reason;
    return false;
  }
  std::string matched;
  if (!CheckManifestSignature(text, signature, options.keys, &matched, error,
                              signature_status)) {
    return false;
  }
  for (const FsPath& key : options.keys) {
    if (MessageText(key) == matched) {
      *signing_key = key;
      break;
    }
  }
  return true;
}

// Report text going to out: the progress line is erased first, and a
// failed write ends the report.
class Output {
 public:
  Output(std::FILE* out, bool silent) : out_(out), silent_(silent) {}

  void set_progress(ProgressDisplay* progress) { progress_ = progress; }

  // Writes and flushes text. Returns false once a write failed. Called by
  // one thread at a time.
  bool Write(const std::string& text) {
    if (silent_ || text.empty() || !ok_) return ok_;
    const auto write = [&] {
      if (std::fwrite(text.data(), 1, text.size(), out_) != text.size() ||
          std::fflush(out_) != 0) {
        error_ = errno;
        ok_ = false;
      }
    };
    if (progress_ != nullptr) {
      progress_->WhilePaused(write);
    } else {
      write();
    }
    return ok_;
  }

  int error() const { return error_; }

 private:
  std::FILE* const out_;
  const bool silent_;
  ProgressDisplay* progress_ = nullptr;
  bool ok_ = true;
  int error_ = 0;
};

constexpr uint32_t kNoEntry = UINT32_MAX;

// The state of one check: the walk's files, the manifest's entries, and
// what became of each, compared as soon as a file is hashed (or, for the
// few hashed before the manifest is read, once it is); the report is
// written from them as each line is decided. Only the hashes of unlisted
// files that a gone entry also records are kept, to find moves.
class Checker final : public TreeHashListener {
 public:
  // own_files: the manifest and its signature, as fstat saw them, to know
  // them under any name in the tree.
  Checker(const VerifyOptions& options, int root_fd,
          std::vector<struct stat> own_files)
      : options_(options),
        root_fd_(root_fd),
        own_files_(std::move(own_files)),
        max_early_hashes_(options.max_early_hashes) {}

  void set_progress(ProgressDisplay* progress) { progress_ = progress; }
  void set_signing_key(const FsPath& key) { signing_key_ = key; }
  // The signature checked, one of own_files: an entry for it records a
  // signature older than the one that holds the manifest, and is not
  // checked.
  void set_signature(const struct stat& status) { signature_ = status; }
  // The flag the hashing run stops on; Stop sets it.
  void set_stop(std::atomic<bool>* stop) { stop_ = stop; }

  // Stops the hashing run, and ends a wait for the manifest.
  void Stop() EXCLUDES(early_mutex_) {
    MutexLock lock(&early_mutex_);
    stop_->store(true);
    early_changed_.SignalAll();
  }

  size_t Walked(std::shared_ptr<const WalkedTree> tree) override
      EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    CHECK(!walked_);
    tree_ = std::move(tree);
    count_ = tree_->file_count();
    states_ = std::make_unique<AtomicFileState[]>(count_);
    WalkedTree::PathCursor cursor(*tree_);
    for (size_t f = 0; f < count_; ++f) {
      FileRole role = FileRole::kHashed;
      if (tree_->file_directory(f) == WalkedTree::kRoot &&
          tree_->file_name(f) == kManifestName) {
        role = FileRole::kManifest;
      } else if (!options_.paths.empty() &&
                 !InSubset(cursor.FilePath(f), options_.paths)) {
        role = FileRole::kOutside;
      } else if (!tree_->HasUtf8Path(f)) {
        role = FileRole::kUnnamable;
      } else {
        ++scheduled_;
      }
      states_[f].Init(role, std::memory_order_relaxed);
    }
    if (progress_ != nullptr) progress_->SetFiles(scheduled_);
    walked_ = true;
    if (entries_given_) {
      MatchLocked();
    } else {
      // Reserved, not touched: room that grows by doubling would cost twice.
      MutexLock early_lock(&early_mutex_);
      early_.reserve(std::min(scheduled_, max_early_hashes_));
    }
    changed_.SignalAll();
    return scheduled_;
  }

  size_t Claim() override EXCLUDES(early_mutex_) {
    if (!matched_.load(std::memory_order_acquire)) {
      // Until the manifest is read, only so many files are hashed; the wait
      // ends once it is matched (MatchLocked) or the run stopped (Stop).
      MutexLock lock(&early_mutex_);
      while (!matched_.load() && early_claims_ >= max_early_hashes_ &&
             (stop_ == nullptr || !stop_->load())) {
        early_changed_.Wait();
      }
      ++early_claims_;
    }
    // When an entry is gone, its line waits for the hashes of the unlisted
    // files, so those go first; then the rest in the walk's order. Each
    // file goes to the first to claim it.
    if (matched_.load(std::memory_order_acquire) && any_gone_) {
      for (size_t f = first_scan_.fetch_add(1); f < count_;
           f = first_scan_.fetch_add(1)) {
        const FileState state = states_[f].Load(std::memory_order_relaxed);
        if (state.role() == FileRole::kHashed && !state.listed() &&
            !states_[f].Add(FileFlag::kClaimed).claimed()) {
          return f;
        }
      }
    }
    for (;;) {
      // Exactly as many claims as files to hash are made, so one is always
      // left here.
      const size_t f = scan_.fetch_add(1);
      CHECK_LT(f, count_);
      if (states_[f].Load(std::memory_order_relaxed).role() ==
              FileRole::kHashed &&
          !states_[f].Add(FileFlag::kClaimed).claimed()) {
        return f;
      }
    }
  }

  HashRunProgress* run_progress() override {
    return progress_ != nullptr ? progress_->run_progress() : nullptr;
  }

  bool Opened(size_t f, ReadableFile* file, int error) override {
    if (file == nullptr) {
      // Few files fail to open: their errors are kept apart.
      MutexLock lock(&open_errors_mutex_);
      open_errors_.emplace_back(static_cast<uint32_t>(f), error);
      return true;
    }
    // A manifest (or its signature) read from inside the tree, under any
    // name, is not part of it; only a file the walk could not tell apart
    // from them, and of the same size, can be it. One that is no regular
    // file is left to fail as it is read.
    if (own_files_.empty() || !tree_->file_may_be_marked(f) ||
        !file->TakeStatus()) {
      return true;
    }
    for (const struct stat& own : own_files_) {
      if (file->size() != static_cast<uint64_t>(own.st_size)) continue;
      struct stat status;
      if (::fstat(file->fd(), &status) == 0 && status.st_dev == own.st_dev &&
          status.st_ino == own.st_ino) {
        if (signature_ && signature_->st_dev == own.st_dev &&
            signature_->st_ino == own.st_ino) {
          MutexLock lock(&signature_mutex_);
          signature_files_.push_back(f);
        }
        states_[f].Add(FileFlag::kIsManifest);
        return false;
      }
    }
    return true;
  }

  void Hashed(size_t f, const std::optional<RootHash>& hash) override
      EXCLUDES(early_mutex_) {
    if (!matched_.load(std::memory_order_acquire)) {
      MutexLock lock(&early_mutex_);
      if (!matched_.load()) {
        early_.push_back({static_cast<uint32_t>(f), hash});
        // Claims past the bound wait for the manifest, or for the stop.
        CHECK(early_.size() <= max_early_hashes_ || stop_->load());
        if (options_.early_hashed) options_.early_hashed(early_.size());
        if (progress_ != nullptr) progress_->FileDone();
        return;
      }
    }
    Decide(f, hash);
    if (progress_ != nullptr) progress_->FileDone();
  }

  // Called instead of HashingOver when memory ran out in the hashing run:
  // the waits end, and nothing more is reported.
  void HashingFailed() EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    over_ = true;
    failed_ = true;
    changed_.SignalAll();
  }

  // Called once the hashing run is over.
  void HashingOver() EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    over_ = true;
    changed_.SignalAll();
  }

  // Hands over the manifest's entries, to be paired with the files found
  // once the walk is over.
  void TakeEntries(ManifestEntries entries) EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    CHECK(!entries_given_);
    entries_ = std::move(entries);
    entries_given_ = true;
    if (walked_) MatchLocked();
    changed_.SignalAll();
  }

  // Waits until the entries are paired with the files found. A PATH that
  // neither names an entry nor exists in the tree gets a line on err.
  void Match(std::FILE* err) EXCLUDES(mutex_) {
    {
      MutexLock lock(&mutex_);
      while (!matched_.load() && !failed_) changed_.Wait();
      if (failed_) return;
    }
    ReportUnknownPaths(err);
  }

  // Writes the report to out: the lines of the entries as each is decided,
  // then, once the hashing is over, those of the unlisted and skipped files
  // and the summary. Returns false when out could not be written.
  bool Report(Output* out) EXCLUDES(mutex_) {
    size_t cursor = 0;
    std::vector<Decision> ready;
    std::string text;
    while (cursor < entries_.size()) {
      ready.clear();
      {
        MutexLock lock(&mutex_);
        for (;;) {
          // Entries that failed_ left undecided are not the files' fault.
          if (failed_) return true;
          CollectDecided(&cursor, &ready);
          if (!ready.empty() || cursor == entries_.size()) break;
          changed_.Wait();
        }
        waiting_entry_.store(kNoEntry);
        waiting_file_.store(kNone);
      }
      text.clear();
      for (const Decision& decision : ready) AppendEntryLine(decision, &text);
      if (!out->Write(text)) return false;
    }
    {
      MutexLock lock(&mutex_);
      while (!over_) changed_.Wait();
      if (failed_) return true;
    }
    text.clear();
    AppendTreeLines(&text);
    if (!options_.quiet) {
      text += SummaryLine(counts_, signing_key_, options_.json);
    }
    return out->Write(text);
  }

  int Status() const {
    const bool problems = counts_.failed + counts_.missing + counts_.moved > 0;
    const bool extras = counts_.unlisted + counts_.skipped > 0;
    return problems || unknown_path_ || (options_.strict && extras)
               ? kVerifyExitProblems
               : kVerifyExitClean;
  }

 private:
  // Entries decided per batch, so that workers are not held up long.
  static constexpr size_t kBatch = 4096;

  struct Decision {
    uint32_t entry;
    Verdict verdict;
  };
  struct EarlyHash {
    uint32_t file;
    std::optional<RootHash> hash;
  };

  bool IsSignature(size_t f) EXCLUDES(signature_mutex_) {
    MutexLock lock(&signature_mutex_);
    return std::find(signature_files_.begin(), signature_files_.end(), f) !=
           signature_files_.end();
  }

  // Compares file f, once matched, with its entry, or keeps its hash when
  // a gone entry may have moved to it, and wakes the report when it waits
  // for f.
  void Decide(size_t f, const std::optional<RootHash>& hash) EXCLUDES(mutex_) {
    if (Record(f, hash)) {
      MutexLock lock(&mutex_);
      changed_.Signal();
    }
  }

  // Decide's work, without the wake-up: true when the report waits for f
  // (under mutex_, which CollectDecided holds while it looks).
  bool Record(size_t f, const std::optional<RootHash>& hash) {
    const uint32_t entry = entry_of_[f];
    const FileFlag done =
        hash ? FileFlag::kDone | FileFlag::kReadOk : FileFlag::kDone;
    FileState before;
    if (entry != kNoEntry) {
      const bool self = states_[f].Load().is_manifest();
      verdicts_[entry].Store(self && IsSignature(f) ? Verdict::kMatch
                             : self                 ? Verdict::kSelf
                             : !hash                ? Verdict::kUnread
                             : *hash == entries_.root_hash(entry)
                                 ? Verdict::kMatch
                                 : Verdict::kMismatch);
      before = states_[f].Add(done);
    } else {
      if (hash) NoteMoveCandidate(f, *hash);
      before = states_[f].Add(done);
    }
    // Told once for every claimed file.
    CHECK(before.claimed() && !before.done());
    // The report waits for one entry or file at a time, under the lock.
    return (entry != kNoEntry && waiting_entry_.load() == entry) ||
           waiting_file_.load() == f;
  }

  // Once the walk is over and the entries are given: pairs each entry with
  // the file of its path, walking both in byte order.
  void MatchLocked() REQUIRES(mutex_) EXCLUDES(early_mutex_) {
    const size_t n = entries_.size();
    entry_of_ = std::make_unique_for_overwrite<uint32_t[]>(count_);
    std::fill_n(entry_of_.get(), count_, kNoEntry);
    verdicts_ = std::make_unique<AtomicVerdict[]>(n);
    const auto entry_less = [&](uint32_t a, uint32_t b) {
      return entries_.path(a) < entries_.path(b);
    };
    bool sorted = true;
    for (size_t i = 1; i < n && sorted; ++i) {
      sorted = entries_.path(i - 1) < entries_.path(i);
    }
    // payload's manifests are in byte order already.
    std::vector<uint32_t> order;
    if (!sorted) {
      order.resize(n);
      for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
      std::sort(order.begin(), order.end(), entry_less);
    }
    for (size_t i = 0; i < n; ++i) {
      verdicts_[i].Store(Verdict::kGone, std::memory_order_relaxed);
    }
    WalkedTree::PathCursor cursor(*tree_);
    for (size_t k = 0, f = 0; k < n && f < count_;) {
      const uint32_t entry = sorted ? static_cast<uint32_t>(k) : order[k];
      const std::string_view path = entries_.path(entry);
      const std::string_view tail = cursor.FilePath(f);
      if (tail < path) {
        ++f;
      } else if (path < tail) {
        ++k;
      } else {
        entry_of_[f] = entry;
        const FileState state = states_[f].Add(FileFlag::kListed);
        verdicts_[entry].Store(state.role() == FileRole::kManifest
                                   ? Verdict::kSelf
                                   : Verdict::kPending,
                               std::memory_order_relaxed);
        ++k;
        ++f;
      }
    }
    std::vector<uint32_t>().swap(order);
    for (size_t i = 0; i < n; ++i) {
      if (!InSubset(entries_.path(i), options_.paths)) {
        verdicts_[i].Store(Verdict::kOutside, std::memory_order_relaxed);
        continue;
      }
      ++counts_.checked;
      if (verdicts_[i].Load(std::memory_order_relaxed) == Verdict::kGone) {
        gone_.push_back(static_cast<uint32_t>(i));
      }
    }
    any_gone_ = !gone_.empty();
    // By root hash, to find the gone entries an unlisted file may be.
    std::sort(gone_.begin(), gone_.end(), [&](uint32_t a, uint32_t b) {
      return entries_.root_hash(a) < entries_.root_hash(b);
    });
    std::vector<EarlyHash> early;
    {
      MutexLock lock(&early_mutex_);
      matched_.store(true, std::memory_order_release);
      early.swap(early_);
      early_changed_.SignalAll();
    }
    // The report waits for nothing yet: it starts once this is over.
    for (const EarlyHash& done : early) (void)Record(done.file, done.hash);
    changed_.SignalAll();
  }

  // From a worker, for an unlisted file and its root hash: notes it when a
  // gone entry records that hash.
  void NoteMoveCandidate(size_t f, const RootHash& hash) {
    if (!any_gone_) return;
    const auto found = std::lower_bound(gone_.begin(), gone_.end(), hash,
                                        [&](uint32_t entry, const RootHash& h) {
                                          return entries_.root_hash(entry) < h;
                                        });
    if (found == gone_.end() || entries_.root_hash(*found) != hash) return;
    MutexLock lock(&candidates_mutex_);
    candidates_.push_back({static_cast<uint32_t>(found - gone_.begin()),
                           static_cast<uint32_t>(f)});
  }

  // Moves the decided entries from *cursor on to *ready, up to the first
  // that is not decided yet, which is noted as awaited.
  void CollectDecided(size_t* cursor, std::vector<Decision>* ready)
      REQUIRES(mutex_) {
    while (*cursor < entries_.size() && ready->size() < kBatch) {
      const uint32_t entry = static_cast<uint32_t>(*cursor);
      Verdict verdict = verdicts_[entry].Load();
      if (verdict == Verdict::kGone && !moves_known_) {
        for (; unlisted_scan_ < count_; ++unlisted_scan_) {
          const size_t f = unlisted_scan_;
          const FileState state = states_[f].Load();
          if (state.role() != FileRole::kHashed || state.listed()) continue;
          if (!state.done() && !AwaitedFileDone(f)) return;
        }
        FindMoves();
      } else if (verdict == Verdict::kPending) {
        if (!AwaitedEntryDone(entry)) return;
        verdict = verdicts_[entry].Load();
        // Not hashed before the run was stopped.
        if (verdict == Verdict::kPending) verdict = Verdict::kUnread;
      }
      if (verdict != Verdict::kOutside) ready->push_back({entry, verdict});
      ++*cursor;
    }
  }

  // For an entry not decided yet: notes it as awaited and tells whether it
  // is decided now, or the hashing over.
  bool AwaitedEntryDone(uint32_t entry) REQUIRES(mutex_) {
    waiting_entry_.store(entry);
    return verdicts_[entry].Load() != Verdict::kPending || over_;
  }

  // The same for a file not hashed yet.
  bool AwaitedFileDone(size_t f) REQUIRES(mutex_) {
    waiting_file_.store(f);
    return states_[f].Load().done() || over_;
  }

  // With every unlisted file hashed: pairs each gone entry with the one
  // unlisted file holding its contents, when exactly one gone entry and
  // exactly one unlisted file have that root hash.
  void FindMoves() REQUIRES(mutex_) EXCLUDES(candidates_mutex_) {
    moves_known_ = true;
    MutexLock lock(&candidates_mutex_);
    std::sort(candidates_.begin(), candidates_.end());
    for (size_t c = 0; c < candidates_.size();) {
      const uint32_t first = candidates_[c].first;
      size_t files = 0;
      for (; c < candidates_.size() && candidates_[c].first == first; ++c) {
        ++files;
      }
      const RootHash& hash = entries_.root_hash(gone_[first]);
      const bool one_gone = (first + 1 == gone_.size() ||
                             entries_.root_hash(gone_[first + 1]) != hash);
      if (files != 1 || !one_gone) continue;
      const uint32_t f = candidates_[c - 1].second;
      moves_.push_back({gone_[first], f});
      states_[f].Add(FileFlag::kMovedHere);
    }
    std::vector<std::pair<uint32_t, uint32_t>>().swap(candidates_);
    std::sort(moves_.begin(), moves_.end());
  }

  void AppendEntryLine(const Decision& decision, std::string* text) {
    LineKind kind;
    FsPath to;
    switch (decision.verdict) {
      case Verdict::kGone: {
        const auto move =
            std::lower_bound(moves_.begin(), moves_.end(),
                             std::pair<uint32_t, uint32_t>(decision.entry, 0));
        if (move == moves_.end() || move->first != decision.entry) {
          kind = LineKind::kMissing;
        } else {
          kind = LineKind::kMoved;
          to = tree_->FilePath(move->second);
        }
        break;
      }
      case Verdict::kSelf:  // the manifest cannot hold its own root hash
      case Verdict::kMismatch:
        kind = LineKind::kFailed;
        break;
      case Verdict::kUnread:
        kind = LineKind::kMissing;
        break;
      default:
        return;
    }
    ++(kind == LineKind::kFailed    ? counts_.failed
       : kind == LineKind::kMissing ? counts_.missing
                                    : counts_.moved);
    *text += ReportLine(kind, FsPath(entries_.path(decision.entry)), to, "",
                        options_.json);
  }

  // The path below the root of an incomplete directory; "." for the root.
  std::string DirectoryTail(uint32_t d) const {
    if (d == WalkedTree::kRoot) return ".";
    std::string path;
    tree_->AppendDirectoryPath(d, &path);
    return path;
  }

  // The unlisted files in byte order, then the skipped ones and the
  // directories not listed fully, merged in byte order.
  void AppendTreeLines(std::string* text) EXCLUDES(open_errors_mutex_) {
    MutexLock open_errors_lock(&open_errors_mutex_);
    std::sort(open_errors_.begin(), open_errors_.end());
    WalkedTree::PathCursor cursor(*tree_);
    const auto unlisted = [&](FileState state) {
      return state.role() == FileRole::kHashed && !state.listed() &&
             !state.moved_here() && !state.is_manifest() && state.done();
    };
    for (size_t f = 0; f < count_; ++f) {
      const FileState state = states_[f].Load();
      if (!unlisted(state) || !state.read_ok()) continue;
      ++counts_.unlisted;
      *text += ReportLine(LineKind::kUnlisted, FsPath(cursor.FilePath(f)),
                          FsPath(), "", options_.json);
    }
    std::vector<std::pair<std::string, std::string>> directories;
    for (const uint32_t d : tree_->incomplete_directories()) {
      std::string tail = DirectoryTail(d);
      bool relevant = InSubset(tail, options_.paths);
      for (const FsPath& top : options_.paths) {
        relevant = relevant || IsAtOrBelow(top.bytes(), tail);
      }
      if (relevant) {
        directories.emplace_back(std::move(tail), "directory cannot be listed");
      }
    }
    std::stable_sort(
        directories.begin(), directories.end(),
        [](const auto& a, const auto& b) { return a.first < b.first; });
    size_t next_directory = 0;
    const auto skip = [&](std::string_view path, const std::string& reason) {
      ++counts_.skipped;
      *text += ReportLine(LineKind::kSkipped, FsPath(path), FsPath(), reason,
                          options_.json);
    };
    for (size_t f = 0; f < count_; ++f) {
      const FileState state = states_[f].Load();
      std::string reason;
      if (state.role() == FileRole::kUnnamable) {
        reason = "name is not UTF-8";
      } else if (unlisted(state) && !state.read_ok()) {
        const auto found = std::lower_bound(
            open_errors_.begin(), open_errors_.end(),
            std::pair<uint32_t, int>(static_cast<uint32_t>(f), 0));
        const int error = found != open_errors_.end() && found->first == f
                              ? found->second
                              : 0;
        reason = error == EINVAL ? std::string("not a regular file")
                 : error != 0    ? "cannot be read: " + OpenFailureText(error)
                                 : std::string("cannot be read");
      } else {
        continue;
      }
      const std::string& path = cursor.FilePath(f);
      // A directory of the same path comes after the file.
      for (; next_directory < directories.size() &&
             directories[next_directory].first < path;
           ++next_directory) {
        skip(directories[next_directory].first,
             directories[next_directory].second);
      }
      skip(path, reason);
    }
    for (; next_directory < directories.size(); ++next_directory) {
      skip(directories[next_directory].first,
           directories[next_directory].second);
    }
  }

  // A PATH asked for that names no entry, no file found and nothing in the
  // tree is a mistyped name, not a clean result.
  void ReportUnknownPaths(std::FILE* err) {
    for (const FsPath& top : options_.paths) {
      bool known = false;
      for (size_t i = 0; i < entries_.size() && !known; ++i) {
        known =
            verdicts_[i].Load(std::memory_order_relaxed) != Verdict::kOutside &&
            IsAtOrBelow(entries_.path(i), top.bytes());
      }
      WalkedTree::PathCursor cursor(*tree_);
      for (size_t f = 0; f < count_ && !known; ++f) {
        known = IsAtOrBelow(cursor.FilePath(f), top.bytes());
      }
      for (const uint32_t d : tree_->incomplete_directories()) {
        known = known || IsAtOrBelow(top.bytes(), DirectoryTail(d));
      }
      // Looked up from inside dir, whatever links or parent steps it holds.
      struct stat status;
      if (known || ::fstatat(root_fd_, top.bytes().c_str(), &status, 0) == 0) {
        continue;
      }
      unknown_path_ = true;
      const std::string line =
          MessageText(top) + ": not in the manifest or the tree";
      if (progress_ != nullptr) {
        progress_->WhilePaused([&] { WriteError(err, line); });
      } else {
        WriteError(err, line);
      }
    }
  }

  const VerifyOptions& options_;
  const int root_fd_;
  const std::vector<struct stat> own_files_;
  std::optional<FsPath> signing_key_;
  std::optional<struct stat> signature_;
  // The files found to be the signature, under any name.
  Mutex signature_mutex_;
  std::vector<size_t> signature_files_ GUARDED_BY(signature_mutex_);
  ProgressDisplay* progress_ = nullptr;
  std::atomic<bool>* stop_ = nullptr;
  const size_t max_early_hashes_;

  Mutex mutex_;
  CondVar changed_{&mutex_};
  // Set by Walked under mutex_, then fixed but for the flags; read without
  // the lock once matched_ is seen set.
  bool walked_ GUARDED_BY(mutex_) = false;
  std::shared_ptr<const WalkedTree> tree_;
  size_t count_ = 0;
  size_t scheduled_ = 0;
  // Per file: the role and what became of it.
  std::unique_ptr<AtomicFileState[]> states_;
  // The files that could not be opened, with the errno of the attempt.
  Mutex open_errors_mutex_;
  std::vector<std::pair<uint32_t, int>> open_errors_
      GUARDED_BY(open_errors_mutex_);
  // Claim's places in the files, unlisted ones first when any_gone_.
  std::atomic<size_t> first_scan_{0};
  std::atomic<size_t> scan_{0};
  // The hashing run is over; it ran out of memory.
  bool over_ GUARDED_BY(mutex_) = false;
  bool failed_ GUARDED_BY(mutex_) = false;
  // The one entry or file the report waits for, if any.
  std::atomic<uint32_t> waiting_entry_{kNoEntry};
  std::atomic<size_t> waiting_file_{kNone};

  // Given under mutex_ by TakeEntries, then fixed; read without the lock
  // once matched_ is seen set.
  bool entries_given_ GUARDED_BY(mutex_) = false;
  ManifestEntries entries_;
  // Set by MatchLocked (under mutex_ and early_mutex_) before any file is
  // claimed but those hashed early, then fixed: per file its entry, per
  // entry what became of it, and the gone entries in the order of their
  // root hashes.
  std::atomic<bool> matched_{false};
  // Before matched_: the files claimed and those hashed.
  Mutex early_mutex_;
  CondVar early_changed_{&early_mutex_};
  size_t early_claims_ GUARDED_BY(early_mutex_) = 0;
  std::vector<EarlyHash> early_ GUARDED_BY(early_mutex_);
  std::unique_ptr<uint32_t[]> entry_of_;
  std::unique_ptr<AtomicVerdict[]> verdicts_;
  std::vector<uint32_t> gone_;
  bool any_gone_ = false;
  // Unlisted files whose root hash a gone entry records: (the first of
  // those entries in gone_, the file).
  Mutex candidates_mutex_;
  std::vector<std::pair<uint32_t, uint32_t>> candidates_
      GUARDED_BY(candidates_mutex_);
  // The unlisted files before unlisted_scan_ are hashed; once moves_known_,
  // moves_ pairs gone entries with files, by entry (the report's own).
  size_t unlisted_scan_ GUARDED_BY(mutex_) = 0;
  bool moves_known_ GUARDED_BY(mutex_) = false;
  std::vector<std::pair<uint32_t, uint32_t>> moves_;
  // The report's own.
  bool unknown_path_ = false;
  VerifyCounts counts_;
};

void AppendJsonName(std::string_view key, const FsPath& path,
                    std::string* out) {
  *out += ",\"";
  *out += key;
  *out += "\":";
  AppendEscapedString(path.bytes(), out);
  if (!IsValidUtf8(path.bytes())) {
    *out += ",\"";
    *out += key;
    *out += "_base64\":\"" + ToBase64Text(path.bytes()) + "\"";
  }
}

// The sha256sum form of a name: "\\", "\n" and "\r" escaped; true when one
// was, and the line then begins with "\\".
bool Sha256sumName(const FsPath& path, std::string* out) {
  bool escaped = false;
  for (const char c : path.bytes()) {
    if (c == '\\' || c == '\n' || c == '\r') {
      *out += '\\';
      *out += c == '\\' ? '\\' : c == '\n' ? 'n' : 'r';
      escaped = true;
    } else {
      *out += c;
    }
  }
  return escaped;
}

}  // namespace

void HashTree(int root_fd, const WorkerBudget& budget,
              const std::atomic<bool>* stop, TreeHashListener* listener,
              std::vector<FileIdentity> marked) {
  WalkOptions walk_options;
  walk_options.workers = budget.workers;
  walk_options.stop = stop;
  walk_options.marked = std::move(marked);
  auto walk = std::make_shared<WalkedTree>(WalkTree(root_fd, walk_options));
  // payload never lists the files it stages its manifest in; a look-alike
  // is checked like any other file.
  walk->RemoveFilesIf([&](size_t i) {
    return walk->file_directory(i) == WalkedTree::kRoot &&
           IsStagingFile(root_fd, walk->file_name(i), kManifestName);
  });
  const size_t count = listener->Walked(walk);
  WalkedFileOpener opener(
      *walk, root_fd, std::max(1u, budget.workers) + budget.waiting_workers);
  // The engine counts files in the order it starts them; the listener
  // decides which file that is, as late as possible.
  std::vector<uint32_t> file_of(count);
  const FileOpener open = [&](size_t k, unsigned worker) {
    const size_t f = listener->Claim();
    file_of[k] = static_cast<uint32_t>(f);
    std::optional<ReadableFile> file = opener.Open(f, worker);
    const int error = file ? 0 : errno;
    if (!listener->Opened(f, file ? &*file : nullptr, error)) file.reset();
    return file;
  };
  const HashResultSink sink = [&](size_t k,
                                  const std::optional<RootHash>& hash) {
    listener->Hashed(file_of[k], hash);
  };
  // Nothing opened here outlives the run or crosses to another worker, so
  // each worker may open and close in a descriptor table of its own.
  HashRunOptions hashing;
  hashing.budget = budget;
  hashing.stop = stop;
  hashing.descriptors = WorkerDescriptors::kPerWorker;
  hashing.progress = listener->run_progress();
  HashOpenedFilesTo(count, open, hashing, sink);
}

std::string ReportLine(LineKind kind, const FsPath& path, const FsPath& to,
                       std::string_view reason, bool json) {
  static const char* const kWords[] = {"FAILED", "MISSING", "MOVED", "UNLISTED",
                                       "SKIPPED"};
  static const char* const kJsonKinds[] = {"failed", "missing", "moved",
                                           "unlisted", "skipped"};
  const size_t k = static_cast<size_t>(kind);
  std::string line;
  if (!json) {
    line = std::string(kWords[k]) + " " + MessageText(path);
    if (kind == LineKind::kMoved) line += "\t" + MessageText(to);
    return line + "\n";
  }
  line = std::string("{\"kind\":\"") + kJsonKinds[k] + "\"";
  AppendJsonName("path", path, &line);
  if (kind == LineKind::kMoved) AppendJsonName("to", to, &line);
  if (kind == LineKind::kSkipped) {
    line += ",\"reason\":";
    AppendEscapedString(reason, &line);
  }
  return line + "}\n";
}

std::string SummaryLine(const VerifyCounts& counts,
                        const std::optional<FsPath>& signing_key, bool json) {
  const auto n = [](size_t v) { return std::to_string(v); };
  if (json) {
    std::string line =
        "{\"kind\":\"summary\",\"checked\":" + n(counts.checked) +
        ",\"failed\":" + n(counts.failed) +
        ",\"missing\":" + n(counts.missing) + ",\"moved\":" + n(counts.moved) +
        ",\"unlisted\":" + n(counts.unlisted) +
        ",\"skipped\":" + n(counts.skipped);
    if (signing_key) AppendJsonName("signature_key", *signing_key, &line);
    return line + "}\n";
  }
  std::string line =
      n(counts.checked) + (counts.checked == 1 ? " file" : " files") +
      " checked: " + n(counts.failed) + " failed, " + n(counts.missing) +
      " missing, " + n(counts.moved) + " moved, " + n(counts.unlisted) +
      " unlisted, " + n(counts.skipped) + " skipped";
  if (signing_key) {
    line += "; signature matches the key in " + MessageText(*signing_key);
  }
  return line + "\n";
}

namespace {

// VerifyDirectory's work; throws std::bad_alloc when memory runs out on the
// calling thread.
int CheckDirectory(const VerifyOptions& options, std::FILE* out,
                   std::FILE* err) {
  // A manifest named on the command line is opened from where the user
  // named it, before entering dir.
  std::optional<ReadableFile> manifest;
  std::string shown;
  const bool from_stdin =
      options.manifest.has_value() && *options.manifest == FsPath("-");
  if (options.manifest && !from_stdin) {
    shown = MessageText(*options.manifest);
    manifest = OpenNamedFile(*options.manifest);
    if (!manifest) {
      WriteError(err, shown + ": cannot open: " + OpenFailureText(errno));
      return kVerifyExitUnusable;
    }
  } else if (from_stdin) {
    shown = "-";
  }
  // dir is resolved once: the manifest in it is opened from it, and the
  // walk starts in it.
  const auto cannot_enter = [&](int error) {
    WriteError(err, MessageText(options.dir) +
                        ": cannot enter directory: " + std::strerror(error));
    return kVerifyExitUnusable;
  };
  const UniqueFd dir_fd =
      OpenPath(options.dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (!dir_fd.valid()) return cannot_enter(errno);
  if (!options.manifest) {
    shown = MessageText(AppendComponent(options.dir, kManifestName));
    // Relative: the directories above dir are no business of the check.
    manifest = ReadableFile::OpenAt(dir_fd.get(), FsPath(kManifestName));
    if (!manifest) {
      const int error = errno;
      WriteError(err, shown + ": cannot open: " + OpenFailureText(error));
      if (error == ENOENT) {
        std::fputs(
            "To make a manifest, run 'payload' in that directory; or name "
            "one with --manifest.\n",
            err);
        std::fflush(err);
      }
      return kVerifyExitUnusable;
    }
  }
  // The manifest's identity, to know it under other names in the tree.
  std::vector<struct stat> own_files;
  struct stat status;
  const bool regular_stdin = from_stdin &&
                             ::fstat(STDIN_FILENO, &status) == 0 &&
                             S_ISREG(status.st_mode);
  if (manifest ? ::fstat(manifest->fd(), &status) == 0 : regular_stdin) {
    own_files.push_back(status);
  }
  // A signed manifest is checked before anything else is done, with the
  // key and signature names as the user gave them: from outside dir.
  ManifestEntries entries;
  std::optional<FsPath> signing_key;
  std::optional<struct stat> signature_status;
  if (!options.keys.empty()) {
    const FsPath signature =
        options.signature
            ? *options.signature
            : FsPath((options.manifest
                          ? *options.manifest
                          : AppendComponent(options.dir, kManifestName))
                         .bytes() +
                     ".sig");
    std::string error;
    signing_key.emplace();
    if (!ReadSignedManifest(options, manifest ? &*manifest : nullptr, shown,
                            signature, &entries, &*signing_key, &status,
                            &error)) {
      WriteError(err, error);
      return kVerifyExitUnusable;
    }
    manifest.reset();
    // The signature, made after the manifest, is no file of the tree it
    // describes: the file whose bytes were checked, whatever its name holds
    // by now.
    own_files.push_back(status);
    signature_status = status;
  }

  std::vector<FileIdentity> own_identities;
  for (const struct stat& own : own_files) {
    own_identities.push_back({own.st_dev, own.st_ino});
  }
  Checker checker(options, dir_fd.get(), std::move(own_files));
  if (signing_key) checker.set_signing_key(*signing_key);
  if (signature_status) checker.set_signature(*signature_status);
  Output output(out, options.status_only);
  std::optional<ProgressDisplay> progress;
  if (options.progress) {
    progress.emplace(err);
    checker.set_progress(&*progress);
    output.set_progress(&*progress);
  }
  const auto fail = [&](const std::string& message) {
    progress.reset();
    WriteError(err, message);
    return kVerifyExitUnusable;
  };

  // The tree is walked and hashed while the manifest is read: what is read
  // depends on the tree alone, and a refused manifest stops both early.
  std::atomic<bool> stop{false};
  std::atomic<bool> out_of_memory{false};
  checker.set_stop(&stop);
  const auto hash_tree = [&] {
    try {
      // Everything below is reached from dir's descriptor, so the check
      // follows the directory even if it is moved or its name reused.
      HashTree(dir_fd.get(), options.budget, &stop, &checker, own_identities);
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
      checker.HashingFailed();
      return;
    }
    checker.HashingOver();
  };
  // Without a thread of its own the hashing follows the reading.
  std::optional<WorkerThreads> hasher(std::in_place, 2,
                                      [&](unsigned) { hash_tree(); });
  const bool hashing_apart = hasher->started() != 0;
  // However the check ends, memory running out included, the hashing is
  // told to stop before it is joined: it may wait for the manifest.
  struct StopFirst {
    Checker& checker;
    ~StopFirst() { checker.Stop(); }
  } stop_first{checker};
  const auto stop_hashing = [&] {
    checker.Stop();
    hasher.reset();
  };
  if (regular_stdin && !signing_key) {
    // Read as a file named, from its start; anything else but a regular
    // file is read as it comes, once.
    manifest = ReadableFile::Duplicate(STDIN_FILENO);
    if (!manifest) {
      const int error = errno;
      stop_hashing();
      return fail("-: cannot read: " + OpenFailureText(error));
    }
  }
  if (!signing_key) {
    std::string error;
    const bool read =
        manifest ? ReadManifest(*manifest, &entries, &error)
                 : ReadManifestStream(STDIN_FILENO, nullptr, &entries, &error);
    if (!read) {
      stop_hashing();
      return fail(shown + ": " + error);
    }
    manifest.reset();
  }
  checker.TakeEntries(std::move(entries));
  if (!hashing_apart) hash_tree();

  checker.Match(err);
  const bool written = checker.Report(&output);
  if (!written) stop_hashing();
  hasher.reset();
  // Memory that ran out on the hashing thread ends the check as it would
  // here.
  if (out_of_memory) throw std::bad_alloc();
  progress.reset();
  if (!written) {
    // A reader that went away needs no message.
    if (output.error() == EPIPE) return kVerifyExitUnusable;
    return fail(std::string("write error: ") + std::strerror(output.error()));
  }
  return checker.Status();
}

// PrintRootHashes' work; throws std::bad_alloc when memory runs out.
int PrintHashes(const std::vector<FsPath>& files, unsigned workers,
                bool status_only, std::FILE* out, std::FILE* err) {
  // Each written by the worker that opens the file, before it is hashed.
  std::vector<int> errors(files.size(), 0);
  Output output(out, status_only);
  std::atomic<bool> stop{false};
  // Touched by one emitting worker at a time, then read once all are done.
  int status = kVerifyExitClean;
  const FileOpener open = [&](size_t k, unsigned) {
    std::optional<ReadableFile> file = OpenNamedFile(files[k]);
    if (!file) errors[k] = errno;
    return file;
  };
  // Lines go out in the order of the names, each as soon as it and those
  // before it are known; nothing more once a write failed.
  const auto write_line = [&](size_t i, const std::optional<RootHash>& hash) {
    if (!hash) {
      status = kVerifyExitProblems;
      if (stop) return;
      WriteError(err, MessageText(files[i]) + ": " +
                          (errors[i] != 0 ? OpenFailureText(errors[i])
                                          : std::string("read error")));
      return;
    }
    std::string name;
    std::string text;
    if (Sha256sumName(files[i], &name)) text += '\\';
    text += RootHashText(*hash) + "  " + name + "\n";
    if (!output.Write(text)) stop = true;
  };
  InOrderEmitter<std::optional<RootHash>, decltype(write_line)> lines(
      files.size(), write_line);
  const HashResultSink sink = [&](size_t k,
                                  const std::optional<RootHash>& hash) {
    lines.Record(k, hash);
  };
  HashRunOptions hashing;
  hashing.budget.workers = workers;
  hashing.stop = &stop;
  HashOpenedFilesTo(files.size(), open, hashing, sink);
  if (stop) {
    if (output.error() == EPIPE) return kVerifyExitUnusable;
    WriteError(err,
               std::string("write error: ") + std::strerror(output.error()));
    return kVerifyExitUnusable;
  }
  lines.Finish();
  return status;
}

constexpr char kOutOfMemory[] = "out of memory";

}  // namespace

int VerifyDirectory(const VerifyOptions& options, std::FILE* out,
                    std::FILE* err) {
  try {
    return CheckDirectory(options, out, err);
  } catch (const std::bad_alloc&) {
    // The hashing, the progress line and the buffers are gone by now.
    WriteError(err, kOutOfMemory);
    return kVerifyExitUnusable;
  }
}

int PrintRootHashes(const std::vector<FsPath>& files, unsigned workers,
                    bool status_only, std::FILE* out, std::FILE* err) {
  try {
    return PrintHashes(files, workers, status_only, out, err);
  } catch (const std::bad_alloc&) {
    WriteError(err, kOutOfMemory);
    return kVerifyExitUnusable;
  }
}

}  // namespace payload
