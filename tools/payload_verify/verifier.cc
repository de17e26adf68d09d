#include "tools/payload_verify/verifier.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "crypto/manifest_signature.h"
#include "files/tree_walk.h"
#include "json/json_renderer.h"
#include "manifest/manifest_reader.h"
#include "manifest/manifest_writer.h"
#include "tools/payload_verify/progress_display.h"

namespace payload {
namespace {

constexpr size_t kNone = static_cast<size_t>(-1);
// Opened's error for a file that is the manifest being read.
constexpr int kIsManifest = -1;

// The number of leading bytes the walk puts before every path below root:
// the root without trailing "/", then one "/" (none for ".").
size_t WalkPrefixLength(const FsPath& walk_root) {
  return AppendComponent(TrimTrailingSeparators(walk_root), "x").size() - 1;
}

// The path below the root of a path the walk gave; "." for the root.
std::string_view Tail(const FsPath& full, size_t prefix_length) {
  if (full.size() <= prefix_length) return ".";
  return std::string_view(full.bytes()).substr(prefix_length);
}

FsPath ManifestPathBelow(const FsPath& walk_root) {
  return AppendComponent(TrimTrailingSeparators(walk_root), kManifestName);
}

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

// The bytes of a root hash, as a key.
std::string_view HashBytes(const RootHash& hash) {
  return std::string_view(reinterpret_cast<const char*>(hash.data()),
                          hash.size());
}

std::string RootHashText(const RootHash& hash) {
  return EncodeRootHash(std::string_view(
      reinterpret_cast<const char*>(hash.data()), hash.size()));
}

// Reopens a descriptor as a ReadableFile of its own, at offset 0.
std::optional<ReadableFile> ReopenDescriptor(int fd) {
  return ReadableFile::Open(FsPath("/proc/self/fd/" + std::to_string(fd)));
}

// Opens a file the user named, parent steps and all ("-" is standard
// input); the walk's own files never have parent steps.
std::optional<ReadableFile> OpenNamedFile(const FsPath& path) {
  if (path == FsPath("-")) return ReopenDescriptor(STDIN_FILENO);
  if (!ContainsParentStep(path)) return ReadableFile::Open(path);
  const UniqueFd fd = OpenPath(path, O_PATH | O_CLOEXEC);
  if (!fd.valid()) return std::nullopt;
  return ReopenDescriptor(fd.get());
}

// Standard input as a regular file the manifest reader can take: itself
// when it is one, else a copy in memory of at most one byte more than a
// manifest may hold (so the reader refuses a larger one by its size).
// Returns nullopt with errno set when it cannot be read.
std::optional<ReadableFile> OpenStandardInput() {
  struct stat status;
  if (::fstat(STDIN_FILENO, &status) == 0 && S_ISREG(status.st_mode)) {
    return ReopenDescriptor(STDIN_FILENO);
  }
  const UniqueFd copy(::memfd_create("manifest", MFD_CLOEXEC));
  if (!copy.valid()) return std::nullopt;
  std::string buffer(size_t{1} << 16, '\0');
  uint64_t total = 0;
  while (total <= kMaxManifestBytes) {
    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(copy.get(), buffer.data() + done,
                                static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return std::nullopt;
      done += w;
    }
    total += static_cast<uint64_t>(n);
  }
  return ReopenDescriptor(copy.get());
}

// Reads fd to its end into *text, but no more than one byte past what a
// manifest may hold, so that a larger one shows by its size. Returns false
// with errno set when a read fails.
bool ReadManifestText(int fd, uint64_t size_hint, std::string* text) {
  text->clear();
  text->reserve(static_cast<size_t>(
      std::min<uint64_t>(size_hint, kMaxManifestBytes) + 1));
  char buffer[1 << 16];
  while (text->size() <= kMaxManifestBytes) {
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(
        sizeof buffer, kMaxManifestBytes + 1 - text->size()));
    const ssize_t n = ::read(fd, buffer, wanted);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    text->append(buffer, static_cast<size_t>(n));
  }
  return true;
}

// The manifest of a signed check, read once: its signature is checked over
// the bytes in memory, and those same bytes are parsed, so that no file
// swapped in after the check can be what is parsed. manifest is null for a
// manifest on standard input. Fills *entries and sets *signing_key to the
// key that matched. Returns false with one line in *error (beginning with
// the name of the file at fault) otherwise.
bool ReadSignedManifest(const VerifyOptions& options, ReadableFile* manifest,
                        const std::string& shown, const FsPath& signature,
                        ManifestEntries* entries, FsPath* signing_key,
                        std::string* error) {
  const std::string too_large = shown + ": larger than " +
                                std::to_string(kMaxManifestBytes) +
                                " bytes (1 GiB), the most a manifest may hold";
  // A file refused by its size is not read at all.
  if (manifest != nullptr && manifest->size() > kMaxManifestBytes) {
    *error = too_large;
    return false;
  }
  std::string text;
  const bool read =
      manifest != nullptr
          ? ReadManifestText(manifest->fd(), manifest->size(), &text)
          : ReadManifestText(STDIN_FILENO, 0, &text);
  if (!read) {
    *error = shown +
             (manifest != nullptr ? ": read error: " : ": cannot read: ") +
             std::strerror(errno);
    return false;
  }
  if (text.size() > kMaxManifestBytes) {
    *error = too_large;
    return false;
  }
  std::string matched;
  if (!CheckManifestSignature(text, signature, options.keys, &matched, error)) {
    return false;
  }
  for (const FsPath& key : options.keys) {
    if (MessageText(key) == matched) {
      *signing_key = key;
      break;
    }
  }
  // The parser would take a NUL for the end of the text: the bytes after it
  // would be signed but never read.
  const size_t nul = text.find('\0');
  if (nul != std::string::npos) {
    *error =
        shown + ": not valid JSON: a NUL byte at offset " + std::to_string(nul);
    return false;
  }
  std::string reason;
  if (!ParseManifest(text, entries, &reason)) {
    *error = shown + ": " + reason;
    return false;
  }
  return true;
}

// Report text going to out: the progress line is erased first, and a
// failed write ends the report.
class Output {
 public:
  Output(std::FILE* out, bool silent) : out_(out), silent_(silent) {}

  void set_progress(ProgressDisplay* progress) { progress_ = progress; }

  // Writes and flushes text. Returns false once a write failed.
  bool Write(const std::string& text) {
    if (silent_ || text.empty() || !ok_) return ok_;
    std::unique_lock<std::mutex> paused;
    if (progress_ != nullptr) paused = progress_->Pause();
    if (std::fwrite(text.data(), 1, text.size(), out_) != text.size() ||
        std::fflush(out_) != 0) {
      error_ = errno;
      ok_ = false;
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

// How one file of the walk takes part in the check.
enum class FileRole : uint8_t {
  kHashed,     // hashed and compared, or reported as unlisted or skipped
  kManifest,   // dir/payload.json: never read, never reported as unlisted
  kOutside,    // not below a PATH asked for
  kUnnamable,  // a name that is not UTF-8 cannot be listed: never read
};

// The state of one check: the walk's files and their hashes as workers
// find them, the manifest's entries, and the report written from them as
// each line is decided.
class Checker final : public TreeHashListener {
 public:
  // own_files: the manifest and its signature, as fstat saw them, to know
  // them under any name in the tree.
  Checker(const VerifyOptions& options, const FsPath& walk_root,
          std::vector<struct stat> own_files)
      : options_(options),
        walk_root_(walk_root),
        prefix_(WalkPrefixLength(walk_root)),
        own_files_(std::move(own_files)) {}

  void set_progress(ProgressDisplay* progress) { progress_ = progress; }
  void set_signing_key(const FsPath& key) { signing_key_ = key; }

  size_t Walked(std::vector<FsPath> files,
                std::vector<FsPath> incomplete_directories) override {
    std::lock_guard<std::mutex> lock(mutex_);
    files_ = std::move(files);
    incomplete_ = std::move(incomplete_directories);
    const size_t count = files_.size();
    roles_.assign(count, FileRole::kHashed);
    hashes_.resize(count);
    errors_.assign(count, 0);
    done_ = std::make_unique<std::atomic<uint8_t>[]>(count);
    claimed_ = std::make_unique<std::atomic<uint8_t>[]>(count);
    listed_.assign(count, 0);
    moved_here_.assign(count, 0);
    const FsPath own_manifest = ManifestPathBelow(walk_root_);
    for (size_t f = 0; f < count; ++f) {
      const std::string_view tail = Tail(files_[f], prefix_);
      if (files_[f] == own_manifest) {
        roles_[f] = FileRole::kManifest;
      } else if (!InSubset(tail, options_.paths)) {
        roles_[f] = FileRole::kOutside;
      } else if (!IsValidUtf8(tail)) {
        roles_[f] = FileRole::kUnnamable;
      } else {
        schedule_.push_back(f);
      }
    }
    if (progress_ != nullptr) {
      std::vector<const FsPath*> paths;
      paths.reserve(schedule_.size());
      for (const size_t f : schedule_) paths.push_back(&files_[f]);
      progress_->SetFiles(std::move(paths));
    }
    walked_ = true;
    changed_.notify_all();
    return schedule_.size();
  }

  size_t Claim() override {
    // The unlisted files, once known to be wanted first; then the rest in
    // the walk's order. Each file goes to the first to claim it.
    if (first_ready_.load(std::memory_order_acquire)) {
      for (size_t k = next_first_.fetch_add(1); k < first_.size();
           k = next_first_.fetch_add(1)) {
        if (claimed_[first_[k]].exchange(1) == 0) return first_[k];
      }
    }
    for (;;) {
      // Fewer claims than files are made, so one is always left here.
      const size_t f = schedule_[next_claim_.fetch_add(1)];
      if (claimed_[f].exchange(1) == 0) return f;
    }
  }

  const FsPath& PathOf(size_t f) const override { return files_[f]; }

  bool Opened(size_t f, const ReadableFile* file, int error) override {
    // Slot f is this worker's alone until Hashed publishes it.
    if (file == nullptr) {
      errors_[f] = error;
      return true;
    }
    // A manifest (or its signature) read from inside the tree, under any
    // name, is not part of it; only a file of the same size can be it.
    for (const struct stat& own : own_files_) {
      if (file->size() != static_cast<uint64_t>(own.st_size)) continue;
      struct stat status;
      if (::fstat(file->fd(), &status) == 0 && status.st_dev == own.st_dev &&
          status.st_ino == own.st_ino) {
        errors_[f] = kIsManifest;
        return false;
      }
    }
    return true;
  }

  void Hashed(size_t f, const std::optional<RootHash>& hash) override {
    hashes_[f] = hash;
    done_[f].store(1);
    if (progress_ != nullptr) progress_->FileDone();
    // The report waits for one file at a time, under the lock.
    if (waiting_for_.load() == f) {
      { std::lock_guard<std::mutex> lock(mutex_); }
      changed_.notify_one();
    }
  }

  // Called once the hashing run is over.
  void HashingOver() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      over_ = true;
    }
    changed_.notify_all();
  }

  // Takes the manifest's entries once the walk is over (waiting for it) and
  // pairs them with the files found. A PATH that neither names an entry
  // nor exists in the tree gets a line on err.
  void Match(ManifestEntries entries, std::FILE* err) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return walked_; });
    }
    // From here on files_ and roles_ no longer change.
    entries_ = std::move(entries);
    std::vector<size_t> order(entries_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    const auto entry_less = [&](size_t a, size_t b) {
      return entries_.path(a) < entries_.path(b);
    };
    // payload's manifests are in byte order already.
    if (!std::is_sorted(order.begin(), order.end(), entry_less)) {
      std::sort(order.begin(), order.end(), entry_less);
    }
    file_of_.assign(entries_.size(), kNone);
    for (size_t k = 0, f = 0; k < order.size() && f < files_.size();) {
      const std::string_view path = entries_.path(order[k]);
      const std::string_view tail = Tail(files_[f], prefix_);
      if (tail < path) {
        ++f;
      } else if (path < tail) {
        ++k;
      } else {
        file_of_[order[k++]] = f;
        listed_[f++] = 1;
      }
    }
    bool any_gone = false;
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (!InSubset(entries_.path(i), options_.paths)) continue;
      checked_.push_back(i);
      any_gone = any_gone || file_of_[i] == kNone;
    }
    ReportUnknownPaths(err);

    for (const size_t f : schedule_) {
      if (!listed_[f]) unlisted_.push_back(f);
    }
    // A gone file may have moved: its line waits for the hashes of the
    // unlisted files, so those go first.
    if (any_gone) {
      for (const size_t f : unlisted_) {
        if (claimed_[f].load(std::memory_order_relaxed) == 0) {
          first_.push_back(f);
        }
      }
      first_ready_.store(true, std::memory_order_release);
    }
  }

  // Writes the report to out: the lines of the entries as each is decided,
  // then, once the hashing is over, those of the unlisted and skipped files
  // and the summary. Returns false when out could not be written.
  bool Report(Output* out) {
    size_t cursor = 0;
    std::vector<Decision> ready;
    std::string text;
    while (cursor < checked_.size()) {
      ready.clear();
      {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
          CollectDecided(&cursor, &ready);
          if (!ready.empty() || cursor == checked_.size()) break;
          changed_.wait(lock);
        }
        waiting_for_.store(kNone);
      }
      text.clear();
      for (const Decision& decision : ready) AppendEntryLine(decision, &text);
      if (!out->Write(text)) return false;
    }
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return over_; });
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

  enum class Fate : uint8_t { kGone, kSelf, kHashed };
  struct Decision {
    size_t entry;
    Fate fate;
    std::optional<RootHash> hash;
  };

  // With mutex_ held: moves the decided entries from *cursor on to *ready,
  // up to the first that is not decided yet, which is noted as awaited.
  void CollectDecided(size_t* cursor, std::vector<Decision>* ready) {
    while (*cursor < checked_.size() && ready->size() < kBatch) {
      const size_t i = checked_[*cursor];
      const size_t f = file_of_[i];
      if (f == kNone) {
        if (!moves_known_) {
          for (; unlisted_hashed_ < unlisted_.size(); ++unlisted_hashed_) {
            const size_t u = unlisted_[unlisted_hashed_];
            if (!done_[u].load() && !AwaitedDone(u)) return;
          }
          FindMoves();
        }
        ready->push_back({i, Fate::kGone, std::nullopt});
      } else if (roles_[f] == FileRole::kManifest) {
        ready->push_back({i, Fate::kSelf, std::nullopt});
      } else if (done_[f].load() || AwaitedDone(f)) {
        if (errors_[f] == kIsManifest) {
          ready->push_back({i, Fate::kSelf, std::nullopt});
        } else {
          ready->push_back({i, Fate::kHashed, hashes_[f]});
        }
      } else {
        return;
      }
      ++*cursor;
    }
  }

  // With mutex_ held, for a file not done yet: notes it as awaited and
  // tells whether it is done now, or the hashing over.
  bool AwaitedDone(size_t f) {
    waiting_for_.store(f);
    return done_[f].load() || over_;
  }

  // With mutex_ held and every unlisted file hashed: pairs each gone entry
  // with the one unlisted file holding its contents, when exactly one gone
  // entry and exactly one unlisted file have that root hash.
  void FindMoves() {
    moves_known_ = true;
    std::unordered_map<std::string_view, size_t> gone_per_hash;
    for (const size_t i : checked_) {
      if (file_of_[i] == kNone)
        ++gone_per_hash[HashBytes(entries_.root_hash(i))];
    }
    // Per root hash: how many unlisted files have it, and the last.
    std::unordered_map<std::string_view, std::pair<size_t, size_t>> unlisted;
    for (const size_t f : unlisted_) {
      if (!hashes_[f]) continue;
      const std::string_view bytes = HashBytes(*hashes_[f]);
      if (gone_per_hash.count(bytes) == 0) continue;
      auto& found = unlisted[bytes];
      ++found.first;
      found.second = f;
    }
    for (const size_t i : checked_) {
      if (file_of_[i] != kNone) continue;
      const std::string_view text = HashBytes(entries_.root_hash(i));
      const auto found = unlisted.find(text);
      if (gone_per_hash[text] != 1 || found == unlisted.end() ||
          found->second.first != 1) {
        continue;
      }
      move_to_[i] = found->second.second;
      moved_here_[found->second.second] = 1;
    }
  }

  void AppendEntryLine(const Decision& decision, std::string* text) {
    const FsPath path(entries_.path(decision.entry));
    LineKind kind;
    FsPath to;
    if (decision.fate == Fate::kGone) {
      const auto move = move_to_.find(decision.entry);
      if (move == move_to_.end()) {
        kind = LineKind::kMissing;
      } else {
        kind = LineKind::kMoved;
        to = FsPath(Tail(files_[move->second], prefix_));
      }
    } else if (decision.fate == Fate::kSelf) {
      // The manifest cannot hold its own root hash.
      kind = LineKind::kFailed;
    } else if (!decision.hash) {
      kind = LineKind::kMissing;
    } else if (*decision.hash != entries_.root_hash(decision.entry)) {
      kind = LineKind::kFailed;
    } else {
      return;
    }
    ++(kind == LineKind::kFailed    ? counts_.failed
       : kind == LineKind::kMissing ? counts_.missing
                                    : counts_.moved);
    *text += ReportLine(kind, path, to, "", options_.json);
  }

  // The unlisted files in byte order, then the skipped ones and the
  // directories not listed fully, merged in byte order.
  void AppendTreeLines(std::string* text) {
    counts_.checked = checked_.size();
    std::vector<std::pair<std::string_view, std::string>> skipped;
    for (size_t f = 0; f < files_.size(); ++f) {
      if (roles_[f] == FileRole::kUnnamable) {
        skipped.emplace_back(Tail(files_[f], prefix_), "name is not UTF-8");
        continue;
      }
      if (roles_[f] != FileRole::kHashed || listed_[f] || moved_here_[f] ||
          errors_[f] == kIsManifest || !done_[f].load()) {
        continue;
      }
      if (hashes_[f]) {
        ++counts_.unlisted;
        *text +=
            ReportLine(LineKind::kUnlisted, FsPath(Tail(files_[f], prefix_)),
                       FsPath(), "", options_.json);
      } else {
        skipped.emplace_back(
            Tail(files_[f], prefix_),
            errors_[f] == EINVAL ? std::string("not a regular file")
            : errors_[f] != 0 ? "cannot be read: " + OpenFailureText(errors_[f])
                              : std::string("cannot be read"));
      }
    }
    for (const FsPath& directory : incomplete_) {
      const std::string_view tail = Tail(directory, prefix_);
      bool relevant = InSubset(tail, options_.paths);
      for (const FsPath& top : options_.paths) {
        relevant = relevant || IsAtOrBelow(top.bytes(), tail);
      }
      if (relevant) skipped.emplace_back(tail, "directory cannot be listed");
    }
    std::stable_sort(skipped.begin(), skipped.end(),
                     [](const auto& a, const auto& b) {
                       return FsPath(a.first) < FsPath(b.first);
                     });
    for (const auto& [path, reason] : skipped) {
      ++counts_.skipped;
      *text += ReportLine(LineKind::kSkipped, FsPath(path), FsPath(), reason,
                          options_.json);
    }
  }

  // A PATH asked for that names no entry, no file found and nothing in the
  // tree is a mistyped name, not a clean result.
  void ReportUnknownPaths(std::FILE* err) {
    for (const FsPath& top : options_.paths) {
      bool known = false;
      for (const size_t i : checked_) {
        known = known || IsAtOrBelow(entries_.path(i), top.bytes());
      }
      for (size_t f = 0; f < files_.size() && !known; ++f) {
        known = IsAtOrBelow(Tail(files_[f], prefix_), top.bytes());
      }
      for (const FsPath& directory : incomplete_) {
        known = known || IsAtOrBelow(top.bytes(), Tail(directory, prefix_));
      }
      struct stat status;
      if (known || ::stat(top.bytes().c_str(), &status) == 0) continue;
      unknown_path_ = true;
      std::unique_lock<std::mutex> paused;
      if (progress_ != nullptr) paused = progress_->Pause();
      WriteError(err, MessageText(top) + ": not in the manifest or the tree");
    }
  }

  const VerifyOptions& options_;
  const FsPath walk_root_;
  const size_t prefix_;
  const std::vector<struct stat> own_files_;
  std::optional<FsPath> signing_key_;
  ProgressDisplay* progress_ = nullptr;

  std::mutex mutex_;
  std::condition_variable changed_;
  // Set by Walked under mutex_, then fixed.
  bool walked_ = false;
  std::vector<FsPath> files_;
  std::vector<FsPath> incomplete_;
  std::vector<FileRole> roles_;
  // The files to hash in the walk's order; next_claim_ is the next one to
  // look at. Once first_ready_, first_ holds files to hash before them.
  std::vector<size_t> schedule_;
  std::atomic<size_t> next_claim_{0};
  std::vector<size_t> first_;
  std::atomic<size_t> next_first_{0};
  std::atomic<bool> first_ready_{false};
  std::unique_ptr<std::atomic<uint8_t>[]> claimed_;
  // Per file: written by the worker that hashed it, published by done_.
  std::vector<std::optional<RootHash>> hashes_;
  std::vector<int> errors_;
  std::unique_ptr<std::atomic<uint8_t>[]> done_;
  // Under mutex_: the hashing run is over.
  bool over_ = false;
  // The one file the report waits for, if any.
  std::atomic<size_t> waiting_for_{kNone};

  // Set by Match; listed_ and moved_here_ are per file.
  ManifestEntries entries_;
  std::vector<size_t> file_of_;
  std::vector<uint8_t> listed_;
  std::vector<size_t> checked_;  // the entries to check, in manifest order
  // The unlisted files to hash; the first unlisted_hashed_ are done.
  std::vector<size_t> unlisted_;
  size_t unlisted_hashed_ = 0;
  bool moves_known_ = false;
  std::unordered_map<size_t, size_t> move_to_;  // entry to file
  std::vector<uint8_t> moved_here_;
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

void HashTree(int root_fd, const FsPath& walk_root, unsigned workers,
              const std::atomic<bool>* stop, TreeHashListener* listener) {
  WalkedTree walk = WalkTree(root_fd, workers, std::nullopt, stop);
  // payload never lists the files it stages its manifest in.
  walk.RemoveFilesIf([&](size_t i) {
    return walk.file_directory(i) == WalkedTree::kRoot &&
           IsStagingFileName(walk.file_name(i), kManifestName);
  });
  // Full paths as payload names them: the walk root, "/", the path below.
  const std::string prefix =
      AppendComponent(TrimTrailingSeparators(walk_root), "x")
          .bytes()
          .substr(0, WalkPrefixLength(walk_root));
  std::vector<FsPath> files;
  files.reserve(walk.file_count());
  WalkedTree::PathCursor cursor(walk);
  for (size_t i = 0; i < walk.file_count(); ++i) {
    files.emplace_back(prefix + cursor.FilePath(i));
  }
  std::vector<FsPath> incomplete;
  for (const uint32_t d : walk.incomplete_directories()) {
    if (d == WalkedTree::kRoot) {
      incomplete.push_back(TrimTrailingSeparators(walk_root));
      continue;
    }
    std::string path = prefix;
    walk.AppendDirectoryPath(d, &path);
    incomplete.emplace_back(path);
  }
  const size_t count =
      listener->Walked(std::move(files), std::move(incomplete));
  WalkedFileOpener opener(walk, root_fd, std::max(1u, workers));
  // The engine counts files in the order it starts them; the listener
  // decides which file that is, as late as possible.
  std::vector<size_t> file_of(count);
  const FileOpener open = [&](size_t k, unsigned worker) {
    const size_t f = listener->Claim();
    file_of[k] = f;
    std::optional<ReadableFile> file = opener.Open(f, worker);
    const int error = file ? 0 : errno;
    if (!listener->Opened(f, file ? &*file : nullptr, error)) file.reset();
    return file;
  };
  const HashResultSink sink = [&](size_t k,
                                  const std::optional<RootHash>& hash) {
    listener->Hashed(file_of[k], hash);
  };
  (void)HashOpenedFiles(count, open, workers, stop, &sink);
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

int VerifyDirectory(const VerifyOptions& options, std::FILE* out,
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
  if (manifest
          ? ::fstat(manifest->fd(), &status) == 0
          : ::fstat(STDIN_FILENO, &status) == 0 && S_ISREG(status.st_mode)) {
    own_files.push_back(status);
  }
  // A signed manifest is checked before anything else is done, with the
  // key and signature names as the user gave them: from outside dir.
  ManifestEntries entries;
  std::optional<FsPath> signing_key;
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
                            signature, &entries, &*signing_key, &error)) {
      WriteError(err, error);
      return kVerifyExitUnusable;
    }
    manifest.reset();
    // The signature, made after the manifest, is no file of the tree it
    // describes.
    if (::stat(signature.bytes().c_str(), &status) == 0) {
      own_files.push_back(status);
    }
  }
  // From inside dir, the walk starts where payload's started and names the
  // files as it named them, whatever links or parent steps dir holds.
  if (::fchdir(dir_fd.get()) != 0) return cannot_enter(errno);
  const FsPath walk_root = AbsoluteWalkRoot(FsPath("."));

  Checker checker(options, walk_root, std::move(own_files));
  if (signing_key) checker.set_signing_key(*signing_key);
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
  const auto hash_tree = [&] {
    // Everything below is reached from dir's descriptor, so the check
    // follows the directory even if it is moved or its name reused.
    HashTree(dir_fd.get(), walk_root, options.workers, &stop, &checker);
    checker.HashingOver();
  };
  std::thread hasher;
  try {
    hasher = std::thread(hash_tree);
  } catch (const std::system_error&) {
    // Without a thread of its own the hashing follows the reading.
  }
  const auto stop_hashing = [&] {
    stop = true;
    if (hasher.joinable()) hasher.join();
  };
  if (from_stdin && !signing_key) {
    manifest = OpenStandardInput();
    if (!manifest) {
      const int error = errno;
      stop_hashing();
      return fail("-: cannot read: " + OpenFailureText(error));
    }
  }
  if (!signing_key) {
    std::string error;
    if (!ReadManifest(*manifest, &entries, &error)) {
      stop_hashing();
      return fail(shown + ": " + error);
    }
    manifest.reset();
  }
  if (!hasher.joinable()) hash_tree();

  checker.Match(std::move(entries), err);
  const bool written = checker.Report(&output);
  if (!written) stop_hashing();
  if (hasher.joinable()) hasher.join();
  progress.reset();
  if (!written) {
    // A reader that went away needs no message.
    if (output.error() == EPIPE) return kVerifyExitUnusable;
    return fail(std::string("write error: ") + std::strerror(output.error()));
  }
  return checker.Status();
}

int PrintRootHashes(const std::vector<FsPath>& files, unsigned workers,
                    bool status_only, std::FILE* out, std::FILE* err) {
  std::mutex mutex;
  std::vector<std::optional<RootHash>> hashes(files.size());
  std::vector<int> errors(files.size(), 0);
  std::vector<uint8_t> done(files.size(), 0);
  size_t next_line = 0;
  int status = kVerifyExitClean;
  Output output(out, status_only);
  std::atomic<bool> stop{false};
  const FileOpener open = [&](size_t k, unsigned) {
    std::optional<ReadableFile> file = OpenNamedFile(files[k]);
    if (!file) errors[k] = errno;
    return file;
  };
  // Lines go out in the order of the names, each as soon as it and those
  // before it are known.
  const HashResultSink sink = [&](size_t k,
                                  const std::optional<RootHash>& hash) {
    std::lock_guard<std::mutex> lock(mutex);
    hashes[k] = hash;
    done[k] = 1;
    std::string text;
    for (; next_line < files.size() && done[next_line]; ++next_line) {
      const size_t i = next_line;
      if (!hashes[i]) {
        status = kVerifyExitProblems;
        if (!output.Write(text)) break;
        text.clear();
        WriteError(err, MessageText(files[i]) + ": " +
                            (errors[i] != 0 ? OpenFailureText(errors[i])
                                            : std::string("read error")));
        continue;
      }
      std::string name;
      if (Sha256sumName(files[i], &name)) text += '\\';
      text += RootHashText(*hashes[i]) + "  " + name + "\n";
    }
    if (!output.Write(text)) stop = true;
  };
  (void)HashOpenedFiles(files.size(), open, workers, &stop, &sink);
  if (stop) {
    if (output.error() == EPIPE) return kVerifyExitUnusable;
    WriteError(err,
               std::string("write error: ") + std::strerror(output.error()));
    return kVerifyExitUnusable;
  }
  return status;
}

}  // namespace payload
