#include "pipeline/tree_pipeline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/unique_fd.h"
#include "files/file_system.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/early_files.h"
#include "testing/file_fault_cases.h"
#include "testing/memory_source.h"
#include "testing/test_tree.h"
#include "testing/thread_limit.h"

namespace payload {
namespace {

using testing::ElementsAre;
using testing::Pair;

// Root hash of "hello\n", a one-block file: its SHA-256 from sha256sum.
constexpr uint8_t kHello[32] = {0x58, 0x91, 0xb5, 0xb5, 0x22, 0xd5, 0xdf, 0x08,
                                0x6d, 0x0f, 0xf0, 0xb1, 0x10, 0xfb, 0xd9, 0xd2,
                                0x1b, 0xb4, 0xfc, 0x71, 0x63, 0xaf, 0x34, 0xd0,
                                0x82, 0x86, 0xa2, 0xe8, 0x46, 0xf6, 0xbe, 0x03};

const char* OutcomeName(FileOutcome outcome) {
  switch (outcome) {
    case FileOutcome::kHashed:
      return "hashed";
    case FileOutcome::kUnreadable:
      return "unreadable";
    case FileOutcome::kUnnamable:
      return "unnamable";
    case FileOutcome::kOwn:
      return "own";
    case FileOutcome::kOutside:
      return "outside";
    case FileOutcome::kElsewhere:
      return "elsewhere";
  }
  return "?";
}

// Keeps what the stream tells, as "outcome" strings by path, checking
// that paths come in byte order, each once, and from one thread at a time.
class RecordingConsumer final : public TreeResultConsumer {
 public:
  void Walked(std::shared_ptr<const WalkedTree> tree, size_t to_read) override {
    walked_files = tree->file_count();
    files_to_read = to_read;
  }
  void Take(const TreeFileResult& result) override {
    ASSERT_FALSE(busy_.exchange(true)) << "two calls at once";
    const std::string path(result.path);
    if (!results.empty()) {
      EXPECT_LT(results.back().first, path) << "out of order";
    }
    std::string text = OutcomeName(result.outcome);
    if (result.outcome == FileOutcome::kHashed) {
      text += std::equal(result.hash.begin(), result.hash.end(), kHello)
                  ? " hello"
                  : " other";
    }
    if (result.outcome == FileOutcome::kUnreadable && result.error != 0) {
      text += " errno ";
      text += std::to_string(result.error);
    }
    if (result.outcome == FileOutcome::kOwn) {
      text += ' ';
      text += result.own == kOwnByName ? std::string("by name")
                                       : std::to_string(result.own);
    }
    results.emplace_back(path, text);
    if (result.outcome == FileOutcome::kHashed) hashes[path] = result.hash;
    busy_.store(false);
    if (after_take) after_take();
  }

  size_t walked_files = 0;
  size_t files_to_read = 0;
  std::vector<std::pair<std::string, std::string>> results;
  std::map<std::string, RootHash> hashes;
  // When given, called at the end of each Take.
  std::function<void()> after_take;

 private:
  std::atomic<bool> busy_{false};
};

FileIdentity IdentityOfPath(const std::string& path) {
  struct stat status;
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return IdentityOf(status);
}

// Every file of the tree comes once, in path order, with what became of
// it: the output under its own name, hard links and links to it, and the
// other own file by identity; the output's staging file left out, a
// look-alike and a copy hashed; names that are not UTF-8 and files outside
// the paths asked for not read.
TEST(HashTreeInOrderTest, TellsEveryFileInPathOrder) {
  fstest::TempDir tmp;
  const std::string root = tmp / "root";
  fstest::MakeDirectory(root);
  fstest::MakeDirectory(root + "/sub");
  fstest::MakeDirectory(root + "/other");
  fstest::MakeFile(root + "/payload.json", "manifest");
  fstest::MakeFile(root + "/copy.json", "manifest");
  fstest::MakeFile(root + "/sig", "signature");
  fstest::MakeFile(root + "/.payload.json.tmp0123456789abcdef", "staged");
  fstest::MakeFile(root + "/.tmp0123456789abcdef", "hello\n");
  fstest::MakeFile(root + "/sub/a", "hello\n");
  fstest::MakeFile(root + "/sub/\xff", "hello\n");
  fstest::MakeFile(root + "/other/b", "hello\n");
  ASSERT_EQ(
      ::link((root + "/payload.json").c_str(), (root + "/sub/hard").c_str()),
      0);
  fstest::MakeSymlink("../payload.json", root + "/sub/m");
  fstest::MakeSymlink("nowhere", root + "/sub/dangling");
  const UniqueFd fd =
      fstest::ValueOrDefault(OpenPath(FsPath(root), O_PATH | O_DIRECTORY));
  std::string dangling_outcome("unreadable errno ");
  dangling_outcome += std::to_string(ENOENT);
  for (unsigned workers : {1u, 4u}) {
    TreePipelineOptions options;
    options.budget.workers = workers;
    options.own.output = FsPath("payload.json");
    options.own.identities = {IdentityOfPath(root + "/payload.json"),
                              IdentityOfPath(root + "/sig")};
    options.paths = {FsPath("."),         FsPath("sub"),
                     FsPath("copy.json"), FsPath(".tmp0123456789abcdef"),
                     FsPath("sig"),       FsPath("payload.json")};
    options.paths.erase(options.paths.begin());
    RecordingConsumer consumer;
    EXPECT_TRUE(HashTreeInOrder(fd.get(), options, &consumer).ok());
    EXPECT_THAT(consumer.results,
                ElementsAre(Pair(".tmp0123456789abcdef", "hashed hello"),
                            Pair("copy.json", "hashed other"),
                            Pair("other/b", "outside"),
                            Pair("payload.json", "own by name"),
                            Pair("sig", "own 1"), Pair("sub/a", "hashed hello"),
                            Pair("sub/dangling", dangling_outcome),
                            Pair("sub/hard", "own 0"), Pair("sub/m", "own 0"),
                            Pair("sub/\xff", "unnamable")))
        << workers << " workers";
    EXPECT_EQ(consumer.walked_files, 10u);
    EXPECT_EQ(consumer.files_to_read, 7u);
  }
}

// With read_output, the output's file is hashed as any other, while its
// staging files are still left out (and never removed).
TEST(HashTreeInOrderTest, ReadOutputLeavesOutOnlyStagingFiles) {
  fstest::TempDir tmp;
  const std::string root = tmp / "root";
  fstest::MakeDirectory(root);
  fstest::MakeFile(root + "/payload.json", "hello\n");
  fstest::MakeFile(root + "/.payload.json.tmp0123456789abcdef", "staged");
  fstest::MakeFile(root + "/a", "other");
  const UniqueFd fd =
      fstest::ValueOrDefault(OpenPath(FsPath(root), O_PATH | O_DIRECTORY));
  TreePipelineOptions options;
  options.own.output = FsPath("payload.json");
  options.own.read_output = true;
  RecordingConsumer consumer;
  EXPECT_TRUE(HashTreeInOrder(fd.get(), options, &consumer).ok());
  EXPECT_THAT(consumer.results,
              ElementsAre(Pair("a", "hashed other"),
                          Pair("payload.json", "hashed hello")));
  EXPECT_EQ(fstest::DirectoryNames(root).size(), 3u);
}

// Until the gate opens, no result is told and only so many files are
// started; once it opens, every file comes. A gate stopped instead ends
// the run with nothing told.
TEST(HashTreeInOrderTest, GateHoldsResultsBack) {
  fstest::TempDir tmp;
  for (int i = 0; i < 20; ++i) {
    std::string name(1, 'f');
    name += std::to_string(10 + i);
    fstest::MakeFile(tmp / name, "hello\n");
  }
  const UniqueFd fd = fstest::ValueOrDefault(
      OpenPath(FsPath(tmp.path()), O_PATH | O_DIRECTORY));
  for (const bool open : {true, false}) {
    ResultGate gate(3);
    std::atomic<bool> stop{false};
    std::atomic<size_t> done{0};
    RecordingConsumer consumer;
    TreePipelineOptions options;
    options.budget.workers = 4;
    options.gate = &gate;
    options.stop = &stop;
    options.file_done = [&] { done.fetch_add(1); };
    BackgroundTreeHash run(fd.get(), options, &consumer);
    if (run.running_apart()) {
      // Three files are done before the gate opens, and no fourth.
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (done.load() < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(done.load(), 3u);
    }
    if (open) {
      gate.Open();
    } else {
      stop.store(true);
      gate.Stop();
    }
    ASSERT_TRUE(run.Join().ok());
    EXPECT_EQ(consumer.results.size(), open ? 20u : 0u);
  }
}

// A directory of count files "f10", "f11" and so on, each "hello\n".
UniqueFd HelloFiles(const fstest::TempDir& tmp, int count) {
  for (int i = 0; i < count; ++i) {
    std::string name(1, 'f');
    name += std::to_string(10 + i);
    fstest::MakeFile(tmp / name, "hello\n");
  }
  return fstest::ValueOrDefault(
      OpenPath(FsPath(tmp.path()), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// Opened, the run tells every file, and the files done before the opening
// are counted one by one, never more than the bound.
TEST(TreeHashRunTest, OpenedTellsEveryFile) {
  fstest::TempDir tmp;
  const UniqueFd fd = HelloFiles(tmp, 20);
  std::atomic<size_t> early_calls{0};
  std::atomic<size_t> last_early{0};
  RecordingConsumer consumer;
  TreePipelineOptions options;
  options.budget.workers = 4;
  fstest::EarlyFiles observer(3, [&](size_t early) {
    early_calls.fetch_add(1);
    last_early.store(std::max(last_early.load(), early));
  });
  TreeHashRun run(fd.get(), options, &consumer, &observer);
  run.Start();
  run.Open();
  ASSERT_TRUE(run.Join().ok());
  EXPECT_FALSE(run.stopped());
  EXPECT_EQ(consumer.results.size(), 20u);
  EXPECT_LE(last_early.load(), 3u);
  EXPECT_EQ(early_calls.load(), last_early.load());
}

// A run never opened ends when the object does: stopped before it is
// joined, it tells nothing and does not wait for the gate.
TEST(TreeHashRunTest, EndsUnopenedByStoppingFirst) {
  fstest::TempDir tmp;
  const UniqueFd fd = HelloFiles(tmp, 20);
  RecordingConsumer consumer;
  std::atomic<size_t> early{0};
  {
    TreePipelineOptions options;
    options.budget.workers = 4;
    fstest::EarlyFiles observer(3, [&](size_t) { early.fetch_add(1); });
    TreeHashRun run(fd.get(), options, &consumer, &observer);
    run.Start();
  }
  EXPECT_TRUE(consumer.results.empty());
  EXPECT_LE(early.load(), 3u);
}

// The consumer stops the run from its own call: nothing more is told, and
// the run reports it was stopped.
TEST(TreeHashRunTest, StopFromTheConsumer) {
  fstest::TempDir tmp;
  const UniqueFd fd = HelloFiles(tmp, 20);
  RecordingConsumer consumer;
  TreePipelineOptions options;
  options.budget.workers = 4;
  fstest::EarlyFiles observer(3, nullptr);
  TreeHashRun run(fd.get(), options, &consumer, &observer);
  consumer.after_take = [&] { run.Stop(); };
  run.Start();
  run.Open();
  ASSERT_TRUE(run.Join().ok());
  EXPECT_TRUE(run.stopped());
  ASSERT_EQ(consumer.results.size(), 1u);
  EXPECT_EQ(consumer.results[0].first, "f10");
}

// A listing of some paths, shown them in byte order by every cursor, which
// keeps every path it was shown.
class FakeListing {
 public:
  explicit FakeListing(std::set<std::string> listed)
      : listed_(std::move(listed)) {}

  std::unique_ptr<ListedPaths> NewCursor() {
    return std::make_unique<Cursor>(*this);
  }
  std::vector<std::string> shown() EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    std::vector<std::string> sorted = shown_;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }

 private:
  class Cursor final : public ListedPaths {
   public:
    explicit Cursor(FakeListing& listing) : listing_(listing) {}
    bool Lists(std::string_view path) override {
      EXPECT_LT(last_, path) << "out of order";
      last_ = std::string(path);
      MutexLock lock(&listing_.mutex_);
      listing_.shown_.push_back(last_);
      return listing_.listed_.count(last_) > 0;
    }

   private:
    FakeListing& listing_;
    std::string last_;
  };

  const std::set<std::string> listed_;
  Mutex mutex_;
  std::vector<std::string> shown_ GUARDED_BY(mutex_);
};

// With a subset, the part's files are all read before the run is opened,
// however low the bound on early files, and no other file is; once open,
// the others are shown to the listing in path order, each once: those
// listed are told to no one, the rest read and told with the part's, all
// in path order.
TEST(TreeHashRunTest, SubsetReadsItsPartBeforeOpen) {
  fstest::TempDir tmp;
  const UniqueFd fd = HelloFiles(tmp, 60);
  const Subset subset{2, 3};
  std::vector<std::string> part, others;
  SubsetCursor in_part(subset);
  for (int i = 0; i < 60; ++i) {
    std::string name(1, 'f');
    name += std::to_string(10 + i);
    (in_part.Holds(name) ? part : others).push_back(name);
  }
  ASSERT_GE(part.size(), 5u);
  ASSERT_GE(others.size(), 5u);
  // Two of the others are not listed, the first and one in the middle.
  std::set<std::string> listed(others.begin(), others.end());
  const std::set<std::string> unlisted = {others[0], others[others.size() / 2]};
  for (const std::string& name : unlisted) listed.erase(name);
  for (const unsigned workers : {1u, 4u}) {
    FakeListing listing(listed);
    Mutex mutex;
    CondVar changed(&mutex);
    size_t early = 0;
    RecordingConsumer consumer;
    TreePipelineOptions options;
    options.budget.workers = workers;
    options.subset = subset;
    options.listed = [&] { return listing.NewCursor(); };
    fstest::EarlyFiles observer(1, [&](size_t count) {
      MutexLock lock(&mutex);
      early = std::max(early, count);
      changed.SignalAll();
    });
    TreeHashRun run(fd.get(), options, &consumer, &observer);
    run.Start();
    {
      MutexLock lock(&mutex);
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (early < part.size() && changed.WaitUntil(deadline)) {
      }
    }
    // Given time, no file of another part is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
      MutexLock lock(&mutex);
      EXPECT_EQ(early, part.size()) << workers;
    }
    EXPECT_TRUE(listing.shown().empty());
    run.Open();
    ASSERT_TRUE(run.Join().ok());
    std::vector<std::string> told(part);
    told.insert(told.end(), unlisted.begin(), unlisted.end());
    std::sort(told.begin(), told.end());
    std::vector<std::pair<std::string, std::string>> expected;
    for (const std::string& name : told)
      expected.emplace_back(name, "hashed hello");
    EXPECT_EQ(consumer.results, expected) << workers;
    EXPECT_EQ(listing.shown(), others) << workers;
    EXPECT_EQ(consumer.files_to_read, part.size());
  }
}

// Never started, the run joins at once with nothing told.
TEST(TreeHashRunTest, NeverStarted) {
  fstest::TempDir tmp;
  const UniqueFd fd = HelloFiles(tmp, 2);
  RecordingConsumer consumer;
  TreeHashRun run(fd.get(), TreePipelineOptions(), &consumer);
  EXPECT_TRUE(run.Join().ok());
  EXPECT_EQ(consumer.walked_files, 0u);
}

// A stop before the start reads nothing, not even the tree; one during a
// large file shared between workers gives it up instead of waiting for it.
TEST(HashTreeInOrderTest, StopEndsWalkAndHashing) {
  fstest::TempDir dir;
  fstest::MakeFile(dir / "a", "hello\n");
  fstest::MakeFile(dir / "big", "");
  ASSERT_EQ(::truncate((dir / "big").c_str(), off_t{8} << 30), 0);
  const UniqueFd root = fstest::ValueOrDefault(
      OpenPath(FsPath(dir.path()), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root.valid());
  std::atomic<bool> stop{true};
  TreePipelineOptions options;
  options.budget.workers = 4;
  options.stop = &stop;
  RecordingConsumer before;
  EXPECT_TRUE(HashTreeInOrder(root.get(), options, &before).ok());
  EXPECT_EQ(before.walked_files, 0u);
  EXPECT_TRUE(before.results.empty());

  stop = false;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
  });
  RecordingConsumer during;
  EXPECT_TRUE(HashTreeInOrder(root.get(), options, &during).ok());
  stopper.join();
  // Returning at all is the point: 8 GiB take far longer than the stop.
  EXPECT_EQ(during.walked_files, 2u);
  for (const auto& [path, outcome] : during.results) {
    EXPECT_NE(path, "big") << "told after the stop";
  }
}

std::string Hex(const RootHash& hash) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t byte : hash) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

// Files made up in memory, one per fault, hashed in one run: each is told
// once, in order, with Python's root of what a run reads or with none.
TEST(HashFilesInOrderTest, FaultsOfFilesMadeUpInMemory) {
  fstest::TempDir tmp;
  std::string varied(kFaultPatternSize, '\0');
  for (size_t i = 0; i < varied.size(); ++i) {
    varied[i] = static_cast<char>((i * 131 + i / 4096 * 7) & 0xff);
  }
  const std::string pattern_path = tmp / "pattern";
  fstest::MakeFile(pattern_path, varied);
  const size_t count = std::size(kFileFaultCases);
  std::vector<std::string> expected;
  for (const FileFaultCase& c : kFileFaultCases) {
    expected.push_back(
        c.hashed < 0 ? "none" : PatternRootInPython(pattern_path, c.hashed));
    ASSERT_NE(expected.back(), "") << "Python did not run";
  }
  for (unsigned workers : {1u, 4u}) {
    const FileOpener open = [&](size_t index, unsigned) {
      const FileFaultCase& c = kFileFaultCases[index];
      return Result<std::unique_ptr<ByteSource>>(
          std::make_unique<MemorySource>(varied, c.length, c.faults));
    };
    HashRunOptions options;
    options.budget.workers = workers;
    // Resized after so many reads, as read in pieces of one size.
    options.never_pace = true;
    std::vector<size_t> order;
    std::vector<std::string> told;
    HashFilesInOrder(count, open, options,
                     [&](size_t index, const std::optional<RootHash>& hash) {
                       order.push_back(index);
                       told.push_back(hash ? Hex(*hash) : "none");
                     });
    ASSERT_EQ(order.size(), count) << workers << " workers";
    for (size_t i = 0; i < count; ++i) {
      EXPECT_EQ(order[i], i) << workers << " workers";
      EXPECT_EQ(told[i], expected[i])
          << kFileFaultCases[i].label << ", " << workers << " workers";
    }
  }
}

// With no thread to be had, a whole run (the background run, the walk,
// the engine with a large file shared between workers, the results in
// order) happens on the caller alone, and tells every file as a run with
// threads does, the large one with Python's root.
TEST(TreeHashRunTest, NoThreadCanStart) {
  fstest::TempDir tmp;
  std::string pattern(kFaultPatternSize, '\0');
  for (size_t i = 0; i < pattern.size(); ++i) {
    pattern[i] = static_cast<char>((i * 131 + i / 4096 * 7) & 0xff);
  }
  fstest::MakeFile(tmp / "pattern", pattern);
  const std::string expected =
      PatternRootInPython(tmp / "pattern", kSharedLength);
  ASSERT_NE(expected, "") << "Python did not run";
  const std::string root = tmp / "root";
  fstest::MakeDirectory(root);
  std::string big;
  while (big.size() < kSharedLength) big += pattern;
  big.resize(kSharedLength);
  fstest::MakeFile(root + "/big", big);
  std::vector<std::pair<std::string, std::string>> want = {
      {"big", "hashed other"}};
  for (const char* dir : {"a", "b", "c"}) {
    fstest::MakeDirectory(root + "/" + dir);
    for (int i = 0; i < 40; ++i) {
      const std::string path = std::string(dir) + "/f" + std::to_string(10 + i);
      fstest::MakeFile(root + "/" + path, "hello\n");
      want.emplace_back(path, "hashed hello");
    }
  }
  std::sort(want.begin(), want.end());
  const UniqueFd fd = fstest::ValueOrDefault(
      OpenPath(FsPath(root), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (const int allowed : {-1, 0}) {
    const std::string run = allowed < 0 ? "threads" : "no thread";
    fstest::thread_starts_refused = 0;
    fstest::thread_starts_left = allowed;
    RecordingConsumer consumer;
    TreePipelineOptions options;
    options.budget.workers = 4;
    bool joined = false;
    {
      TreeHashRun hash_run(fd.get(), options, &consumer);
      hash_run.Start();
      hash_run.Open();
      joined = hash_run.Join().ok();
    }
    fstest::thread_starts_left = -1;
    EXPECT_TRUE(joined) << run;
    EXPECT_EQ(fstest::thread_starts_refused > 0, allowed == 0) << run;
    EXPECT_EQ(consumer.walked_files, want.size()) << run;
    EXPECT_EQ(consumer.results, want) << run;
    EXPECT_EQ(Hex(consumer.hashes["big"]), expected) << run;
  }
}

// An emit that fails stops the run: nothing after it is told, and the run
// returns its Error; one that never does is told every file.
TEST(HashFilesInOrderTest, UntilEmitSaysNo) {
  const std::string hello("hello\n");
  const FileOpener open = [&](size_t, unsigned) {
    return Result<std::unique_ptr<ByteSource>>(std::make_unique<MemorySource>(
        hello, hello.size(), MemorySource::Faults()));
  };
  for (unsigned workers : {1u, 4u}) {
    for (const size_t last : {size_t{1}, size_t{40}}) {
      HashRunOptions options;
      options.budget.workers = workers;
      std::vector<size_t> order;
      const Status done = HashFilesInOrderUntil(
          40, open, options,
          [&](size_t index, const std::optional<RootHash>& hash) -> Status {
            EXPECT_TRUE(hash.has_value());
            order.push_back(index);
            if (index == last) return Error{"told enough", EPIPE};
            return {};
          });
      EXPECT_EQ(done.ok(), last == 40) << workers << " workers";
      if (!done.ok()) {
        EXPECT_EQ(done.error().message, "told enough");
        EXPECT_EQ(done.error().code, EPIPE);
      }
      ASSERT_EQ(order.size(), std::min<size_t>(last + 1, 40))
          << workers << " workers";
      for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
    }
  }
}

}  // namespace
}  // namespace payload
