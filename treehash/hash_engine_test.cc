#include "treehash/hash_engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "files/readable_file.h"
#include "files/worker_budget.h"
#include "testing/file_fault_cases.h"
#include "testing/memory_source.h"
#include "testing/python_oracle.h"
#include "testing/test_tree.h"
#include "testing/thread_limit.h"
#include "treehash/content_hash.h"

namespace payload {
namespace {

constexpr size_t kBlock = kContentBlockSize;
constexpr size_t kGroup = kBlockGroupBytes;
// Files of this many complete groups or more are shared between workers.
constexpr size_t kShared = 9 * kGroup;
constexpr unsigned kWorkerCounts[] = {1, 2, 8};

HashRunOptions Options(
    unsigned workers, const std::atomic<bool>* stop = nullptr,
    WorkerDescriptors descriptors = WorkerDescriptors::kShared,
    unsigned waiting_workers = 0) {
  HashRunOptions options;
  options.budget = {workers, waiting_workers};
  options.stop = stop;
  options.descriptors = descriptors;
  return options;
}

std::string Hex(const RootHash& hash) {
  std::string hex;
  for (uint8_t byte : hash) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", byte);
    hex += pair;
  }
  return hex;
}

// Bytes that differ from block to block and group to group, so that a
// group hashed twice, skipped or out of place changes the root.
std::string PatternBytes(size_t size, uint64_t seed) {
  std::string bytes(size, '\0');
  uint64_t state = 0x9e3779b97f4a7c15u ^ (seed * 0xff51afd7ed558ccdu);
  for (char& c : bytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

uint64_t SizeOf(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0
             ? static_cast<uint64_t>(status.st_size)
             : 0;
}

// The tree hash as Python's hashlib computes it, of each file read whole
// (limit -1) or of its first `limit` bytes; the hex root per file, or ""
// when Python could not be run.
struct OracleQuery {
  std::string path;
  int64_t limit = -1;
};
std::vector<std::string> PythonRoots(const std::vector<OracleQuery>& queries) {
  static constexpr char kProgram[] = R"(
import hashlib, sys
def root(d):
    level = [hashlib.sha256(d[i:i + 4096]).digest()
             for i in range(0, max(len(d), 1), 4096)]
    while len(level) > 1:
        level = [hashlib.sha256(b''.join(level[i:i + 128])).digest()
                 for i in range(0, len(level), 128)]
    return level[0].hex()
for line in sys.stdin.read().splitlines():
    limit, path = line.split(' ', 1)
    with open(path, 'rb') as f:
        d = f.read() if int(limit) < 0 else f.read(int(limit))
    print(root(d))
)";
  std::string input;
  for (const OracleQuery& q : queries) {
    input += std::to_string(q.limit) + " " + q.path + "\n";
  }
  std::vector<std::string> roots;
  const Result<std::string> output = RunPython(kProgram, input);
  if (!output) return std::vector<std::string>(queries.size());
  std::istringstream lines(*output);
  for (std::string line; std::getline(lines, line);) roots.push_back(line);
  roots.resize(queries.size());
  return roots;
}

// What a run told its sink, checked to be each opened file exactly once
// and the same outcome as the run's result.
class Recorder {
 public:
  explicit Recorder(size_t count) : told_(count), opened_(count) {}

  HashResultSink Sink() {
    return [this](size_t index, const std::optional<RootHash>& hash) {
      std::lock_guard<std::mutex> lock(mutex_);
      told_[index].push_back(hash);
    };
  }
  void Opened(size_t index, unsigned worker) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++opened_[index];
    workers_.insert(worker);
  }

  // Fails the test unless every opened file was told once and no other
  // file was told; label names the run.
  void Check(const std::string& label) const {
    for (size_t i = 0; i < told_.size(); ++i) {
      EXPECT_LE(opened_[i], 1) << label << ": file " << i << " opened twice";
      EXPECT_EQ(told_[i].size(), opened_[i] == 0 ? 0u : 1u)
          << label << ": file " << i << " opened " << opened_[i] << " times";
    }
  }

  // What each file was told last, nullopt for one never told.
  std::vector<std::optional<RootHash>> Told() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::optional<RootHash>> results(told_.size());
    for (size_t i = 0; i < told_.size(); ++i) {
      if (!told_[i].empty()) results[i] = told_[i].back();
    }
    return results;
  }

  int Unopened() const {
    int n = 0;
    for (int count : opened_) n += count == 0;
    return n;
  }
  size_t WorkersSeen() const { return workers_.size(); }

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::optional<RootHash>>> told_;
  std::vector<int> opened_;
  std::set<unsigned> workers_;
};

struct SizeCase {
  const char* label;
  size_t size;
};

// Around every edge of the engine: blocks, its reads, groups, the
// threshold above which files are shared, and the tail after the last
// complete group of a shared file.
const SizeCase kSizeCases[] = {
    {"empty", 0},
    {"one byte", 1},
    {"a block less a byte", kBlock - 1},
    {"exactly one block", kBlock},
    {"a block and a byte", kBlock + 1},
    {"one read", 64 * 1024},
    {"one read and a byte", 64 * 1024 + 1},
    {"one group", kGroup},
    {"one group and a byte", kGroup + 1},
    {"eight groups, the most kept whole", 8 * kGroup},
    {"largest file kept whole", kShared - 1},
    {"smallest shared, no tail", kShared},
    {"shared, one-byte tail", kShared + 1},
    {"shared, one-block tail", kShared + kBlock},
    {"shared, tail of a block and a byte", kShared + kBlock + 1},
    {"shared, tail of a group less a byte", kShared + kGroup - 1},
    {"shared, twelve groups and a tail", 12 * kGroup + 3 * kBlock + 5},
};

// The files of kSizeCases, then one that cannot be opened and one whose
// read fails, written once for every test; expected[i] is Python's hex
// root for file i, "" where there is none.
class HashEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fstest::TempDir();
    std::vector<OracleQuery> queries;
    uint64_t seed = 1;
    for (const SizeCase& c : kSizeCases) {
      const std::string path = *dir_ / std::to_string(seed);
      fstest::MakeFile(path, PatternBytes(c.size, seed++));
      paths_.push_back(path);
      labels_.push_back(c.label);
      queries.push_back({path});
    }
    expected_ = PythonRoots(queries);
    paths_.push_back(*dir_ / "missing");
    labels_.push_back("cannot be opened");
    expected_.push_back("");
    // A regular file whose first read fails (EIO: page 0 is not mapped).
    paths_.push_back("/proc/self/mem");
    labels_.push_back("read fails");
    expected_.push_back("");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    paths_.clear();
    labels_.clear();
    expected_.clear();
  }

  // HashOpenedFiles of the suite's files, recorded; opened without a look
  // at their status when listed is true, as files a listing typed regular.
  static std::vector<std::optional<RootHash>> HashAll(
      unsigned workers, Recorder* recorder,
      const std::atomic<bool>* stop = nullptr,
      WorkerDescriptors descriptors = WorkerDescriptors::kShared,
      bool listed = false) {
    const FileOpener open = [&](size_t index, unsigned worker) {
      recorder->Opened(index, worker);
      const FsPath path(paths_[index]);
      return AsByteSource(listed ? ReadableFile::OpenListedAt(AT_FDCWD, path)
                                 : ReadableFile::Open(path));
    };
    const HashResultSink sink = recorder->Sink();
    HashOpenedFilesTo(paths_.size(), open, Options(workers, stop, descriptors),
                      sink);
    return recorder->Told();
  }

  // The descriptors open in the process's table.
  static std::vector<std::string> OpenDescriptors() {
    std::vector<std::string> names;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  static void ExpectOracle(const std::vector<std::optional<RootHash>>& results,
                           const std::string& run) {
    ASSERT_EQ(results.size(), expected_.size());
    for (size_t i = 0; i < results.size(); ++i) {
      EXPECT_EQ(results[i] ? Hex(*results[i]) : "", expected_[i])
          << run << ": " << labels_[i];
    }
  }

  static fstest::TempDir* dir_;
  static std::vector<std::string> paths_;
  static std::vector<std::string> labels_;
  static std::vector<std::string> expected_;
};

fstest::TempDir* HashEngineTest::dir_ = nullptr;
std::vector<std::string> HashEngineTest::paths_;
std::vector<std::string> HashEngineTest::labels_;
std::vector<std::string> HashEngineTest::expected_;

// Workers on descriptor tables of their own share large files as well, and
// leave no descriptor behind in the process's table; files opened without
// their status (sizes unknown until a first read fills the buffer) come out
// the same.
TEST_F(HashEngineTest, MatchesPythonOnEveryWorkerCount) {
  ASSERT_FALSE(expected_[0].empty()) << "Python could not be run";
  const std::pair<WorkerDescriptors, const char*> kTables[] = {
      {WorkerDescriptors::kShared, "shared table"},
      {WorkerDescriptors::kPerWorker, "a table per worker"},
  };
  for (const bool listed : {false, true}) {
    for (const auto& [descriptors, tables] : kTables) {
      for (unsigned workers : kWorkerCounts) {
        const std::string run = std::to_string(workers) + " workers, " +
                                tables + (listed ? ", listed" : "");
        const std::vector<std::string> before = OpenDescriptors();
        Recorder recorder(paths_.size());
        const std::vector<std::optional<RootHash>> results =
            HashAll(workers, &recorder, nullptr, descriptors, listed);
        ExpectOracle(results, run);
        recorder.Check(run);
        EXPECT_EQ(recorder.Unopened(), 0) << run;
        EXPECT_LE(recorder.WorkersSeen(), workers) << run;
        EXPECT_EQ(OpenDescriptors(), before) << run;
      }
    }
  }
}

// A run's progress counters end at the files' sizes as stat tells them:
// every byte read counted once, read whole or by groups across workers,
// and every file sized, those that could not be opened or read with 0.
TEST_F(HashEngineTest, ProgressCountsEveryByteAndFileOnce) {
  uint64_t total = 0;
  for (const std::string& path : paths_) {
    if (path != "/proc/self/mem") total += SizeOf(path);
  }
  for (const bool listed : {false, true}) {
    for (unsigned workers : kWorkerCounts) {
      const std::string run =
          std::to_string(workers) + " workers" + (listed ? ", listed" : "");
      HashRunProgress progress;
      HashRunOptions options = Options(workers);
      options.progress = &progress;
      const FileOpener open = [&](size_t index, unsigned) {
        const FsPath path(paths_[index]);
        return AsByteSource(listed ? ReadableFile::OpenListedAt(AT_FDCWD, path)
                                   : ReadableFile::Open(path));
      };
      (void)HashOpenedFiles(paths_.size(), open, options);
      EXPECT_EQ(progress.bytes_read.load(), total) << run;
      EXPECT_EQ(progress.files_sized.load(), paths_.size()) << run;
      EXPECT_EQ(progress.bytes_sized.load(), total) << run;
    }
  }
}

// Files that are slow to open and read, as from a cold disk, bring the
// waiting workers in, with the same results.
TEST_F(HashEngineTest, SlowFilesBringInTheWaitingWorkers) {
  constexpr unsigned kWaiting = 3;
  constexpr size_t kRounds = 4;
  const size_t count = kRounds * paths_.size();
  Recorder recorder(count);
  std::atomic<unsigned> highest{0};
  const FileOpener open = [&](size_t index, unsigned worker) {
    recorder.Opened(index, worker);
    unsigned seen = highest.load();
    while (worker > seen && !highest.compare_exchange_weak(seen, worker)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return AsByteSource(ReadableFile::OpenListedAt(
        AT_FDCWD, FsPath(paths_[index % paths_.size()])));
  };
  const HashResultSink sink = recorder.Sink();
  HashOpenedFilesTo(
      count, open, Options(1, nullptr, WorkerDescriptors::kPerWorker, kWaiting),
      sink);
  recorder.Check("slow files");
  EXPECT_GT(recorder.WorkersSeen(), 1u);
  EXPECT_LE(highest.load(), kWaiting);
  const std::vector<std::optional<RootHash>> told = recorder.Told();
  for (size_t i = 0; i < count; ++i) {
    const std::optional<RootHash>& result = told[i];
    EXPECT_EQ(result ? Hex(*result) : "", expected_[i % paths_.size()])
        << labels_[i % paths_.size()] << ", round " << i / paths_.size();
  }
}

// A stop before the run opens nothing and tells nothing.
TEST_F(HashEngineTest, StopBeforeTheRunStartsNothing) {
  const std::atomic<bool> stop{true};
  for (unsigned workers : kWorkerCounts) {
    Recorder recorder(paths_.size());
    const std::vector<std::optional<RootHash>> results =
        HashAll(workers, &recorder, &stop);
    for (const std::optional<RootHash>& result : results) {
      EXPECT_FALSE(result) << workers << " workers";
    }
    EXPECT_EQ(recorder.Unopened(), static_cast<int>(paths_.size()));
    recorder.Check(std::to_string(workers) + " workers");
  }
}

// A stop during the run: files started are told once, every hash given is
// right, a shared file still being hashed is given up, and little is
// started after the stop.
TEST_F(HashEngineTest, StopDuringTheRun) {
  // Small files around two large shared ones; the stop comes as one of
  // these is opened, or as the first is told done.
  std::vector<size_t> order;
  const size_t big = std::size(kSizeCases) - 1;
  const size_t small = 5;  // one read
  order.push_back(small);
  order.push_back(big);
  for (int i = 0; i < 30; ++i) order.push_back(i % 2 ? small : big - 1);
  struct StopCase {
    const char* label;
    size_t stop_when_opened;
    size_t stop_when_told;
  };
  constexpr size_t kNever = SIZE_MAX;
  const StopCase cases[] = {
      {"stop as a shared file opens", 1, kNever},
      {"stop as a shared file is told", kNever, 1},
  };
  for (const StopCase& c : cases) {
    for (unsigned workers : kWorkerCounts) {
      const std::string run =
          std::string(c.label) + ", " + std::to_string(workers) + " workers";
      std::atomic<bool> stop{false};
      std::atomic<int> opened_after_stop{0};
      Recorder recorder(order.size());
      const FileOpener open = [&](size_t index, unsigned worker) {
        if (stop) ++opened_after_stop;
        recorder.Opened(index, worker);
        Result<ReadableFile> file =
            ReadableFile::Open(FsPath(paths_[order[index]]));
        if (index == c.stop_when_opened) stop = true;
        return AsByteSource(std::move(file));
      };
      const HashResultSink record = recorder.Sink();
      const HashResultSink sink = [&](size_t index,
                                      const std::optional<RootHash>& hash) {
        record(index, hash);
        if (index == c.stop_when_told) stop = true;
      };
      HashOpenedFilesTo(order.size(), open, Options(workers, &stop), sink);
      const std::vector<std::optional<RootHash>> results = recorder.Told();
      recorder.Check(run);
      for (size_t i = 0; i < results.size(); ++i) {
        if (results[i]) {
          EXPECT_EQ(Hex(*results[i]), expected_[order[i]]) << run << ", " << i;
        }
      }
      if (c.stop_when_opened != kNever) {
        // Twelve groups need more group starts than the workers can make
        // once the stop is set.
        EXPECT_FALSE(results[c.stop_when_opened]) << run;
      } else {
        EXPECT_TRUE(results[c.stop_when_told]) << run;
      }
      // Each worker may have passed its check of the stop, and opens one
      // more file; one worker stops right after file 1.
      EXPECT_LT(opened_after_stop, static_cast<int>(workers)) << run;
      if (workers == 1) {
        EXPECT_EQ(recorder.Unopened(), static_cast<int>(order.size()) - 2)
            << run;
      }
    }
  }
}

// A stop told by the last file's outcome ends the run while the other
// workers wait for that file, which may still be shared: the worker that
// holds it gives its run back, and the waiters see the count balance.
TEST_F(HashEngineTest, StopFromTheLastFileEndsTheWaits) {
  for (unsigned workers : {2u, 8u}) {
    std::atomic<bool> stop{false};
    Recorder recorder(1);
    const FileOpener open = [&](size_t index, unsigned worker) {
      recorder.Opened(index, worker);
      // Gives the other workers time to find no file left and wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return AsByteSource(ReadableFile::Open(FsPath(paths_[0])));
    };
    const HashResultSink record = recorder.Sink();
    const HashResultSink sink = [&](size_t index,
                                    const std::optional<RootHash>& hash) {
      record(index, hash);
      stop = true;
    };
    HashOpenedFilesTo(1, open, Options(workers, &stop), sink);
    const std::string run = std::to_string(workers) + " workers";
    recorder.Check(run);
    const std::vector<std::optional<RootHash>> results = recorder.Told();
    ASSERT_TRUE(results[0]) << run;
    EXPECT_EQ(Hex(*results[0]), expected_[0]) << run;
  }
}

// A file is read until a read returns nothing, but never past the size it
// had at open when that is above 0. Here a writer appends faster than the
// file is hashed: the root is that of the bytes present at open.
TEST_F(HashEngineTest, GrowingFileEndsAtItsSizeAtOpen) {
  constexpr uint64_t kCap = uint64_t{256} << 20;  // if the reader never stops
  constexpr uint64_t kGrowth = 1 << 20;
  const size_t starts[] = {100 * 1024, kShared + 5};
  std::vector<std::string> runs;
  std::vector<OracleQuery> queries;
  std::vector<std::optional<RootHash>> roots;
  for (size_t start : starts) {
    for (unsigned workers : kWorkerCounts) {
      runs.push_back(std::to_string(start) + " bytes at first, " +
                     std::to_string(workers) + " workers");
      const std::string path =
          *dir_ / std::to_string(runs.size()).append(".growing");
      fstest::MakeFile(path, PatternBytes(start, 99));
      std::atomic<bool> done{false};
      std::thread writer([&] {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        const std::string chunk = PatternBytes(64 * 1024, 100);
        for (uint64_t written = 0; !done && written < kCap;
             written += chunk.size()) {
          out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
          out.flush();
        }
      });
      uint64_t size_at_open = 0;
      const FileOpener open = [&](size_t, unsigned) {
        Result<ReadableFile> file = ReadableFile::Open(FsPath(path));
        if (file) size_at_open = file->size();
        // The file has grown past its size at open before the first read.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (SizeOf(path) < size_at_open + kGrowth &&
               std::chrono::steady_clock::now() < deadline) {
          std::this_thread::yield();
        }
        return AsByteSource(std::move(file));
      };
      roots.push_back(HashOpenedFiles(1, open, Options(workers))[0]);
      done = true;
      writer.join();
      ASSERT_GT(SizeOf(path), size_at_open + kGrowth) << runs.back();
      queries.push_back({path, static_cast<int64_t>(size_at_open)});
    }
  }
  const std::vector<std::string> expected = PythonRoots(queries);
  for (size_t i = 0; i < runs.size(); ++i) {
    ASSERT_TRUE(roots[i]) << runs[i];
    EXPECT_EQ(Hex(*roots[i]), expected[i]) << runs[i];
  }
}

// A file whose size at open says nothing of its contents is read to its
// end: most /proc files show size 0 and give a page or so per read; sysfs
// files show 4096 whatever they hold.
TEST_F(HashEngineTest, FilesWhoseSizeIsNotTheirLength) {
  const std::string targets[] = {"/proc/kallsyms",
                                 "/sys/devices/system/cpu/online"};
  std::vector<std::string> links;
  std::vector<OracleQuery> queries;
  for (const std::string& target : targets) {
    struct stat status;
    if (::stat(target.c_str(), &status) != 0) continue;
    links.push_back(*dir_ / std::to_string(links.size()).append(".link"));
    fstest::MakeSymlink(target, links.back());
    queries.push_back({links.back()});
  }
  ASSERT_FALSE(links.empty()) << "neither /proc nor /sys is mounted";
  const std::vector<std::string> expected = PythonRoots(queries);
  for (unsigned workers : kWorkerCounts) {
    const FileOpener open = [&](size_t index, unsigned) {
      return AsByteSource(ReadableFile::Open(FsPath(links[index])));
    };
    const std::vector<std::optional<RootHash>> results =
        HashOpenedFiles(links.size(), open, Options(workers));
    for (size_t i = 0; i < links.size(); ++i) {
      ASSERT_TRUE(results[i]) << links[i];
      EXPECT_EQ(Hex(*results[i]), expected[i])
          << links[i] << ", " << workers << " workers";
    }
  }
}

// A file that turns out shorter than its size at open is hashed as what
// the reads gave, up to the first read that gave nothing, whether it was
// kept whole or shared.
TEST_F(HashEngineTest, FileCutShortWhileOpenIsHashedAsRead) {
  struct CutCase {
    const char* label;
    size_t size;
    size_t cut_to;
  };
  const CutCase cases[] = {
      {"small, to a tail", 200 * 1024, 100 * 1024 + 1},
      {"small, to nothing", 100 * 1024, 0},
      {"shared, inside a group", kShared + 5, 5 * kGroup + 7},
      {"shared, to a group boundary", kShared, 5 * kGroup},
      {"shared, inside the first group", kShared, kBlock + 1},
      {"shared, to nothing", kShared + 5, 0},
  };
  std::vector<std::string> runs;
  std::vector<OracleQuery> queries;
  std::vector<std::optional<RootHash>> roots;
  for (const CutCase& c : cases) {
    for (unsigned workers : kWorkerCounts) {
      runs.push_back(std::string(c.label) + ", " + std::to_string(workers) +
                     " workers");
      const std::string path =
          *dir_ / std::to_string(runs.size()).append(".shrinking");
      fstest::MakeFile(path, PatternBytes(c.size, 7));
      Recorder recorder(1);
      const FileOpener open = [&](size_t index, unsigned worker) {
        recorder.Opened(index, worker);
        Result<ReadableFile> file = ReadableFile::Open(FsPath(path));
        EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.cut_to)), 0);
        return AsByteSource(std::move(file));
      };
      const HashResultSink sink = recorder.Sink();
      HashOpenedFilesTo(1, open, Options(workers), sink);
      const std::vector<std::optional<RootHash>> results = recorder.Told();
      recorder.Check(runs.back());
      roots.push_back(results[0]);
      // Python reads what is left after the cut.
      queries.push_back({path});
    }
  }
  const std::vector<std::string> expected = PythonRoots(queries);
  for (size_t i = 0; i < runs.size(); ++i) {
    ASSERT_TRUE(roots[i]) << runs[i];
    EXPECT_EQ(Hex(*roots[i]), expected[i]) << runs[i];
  }
}

// Reads through a source the test keeps, so that its counts can be looked
// at once the engine has let this one go.
class BorrowedSource final : public ByteSource {
 public:
  explicit BorrowedSource(ByteSource* source) : source_(source) {}
  Result<size_t> Read(void* buffer, size_t size) override {
    return source_->Read(buffer, size);
  }
  Result<size_t> ReadAt(void* buffer, size_t size, uint64_t offset) override {
    return source_->ReadAt(buffer, size, offset);
  }
  uint64_t size() const override { return source_->size(); }
  Status Rewind() override { return source_->Rewind(); }

 private:
  ByteSource* const source_;
};

// The engine fed from memory gives each fault the outcome a real file
// gives it (FaultsInMemoryAsOnARealFile holds the two together), a large
// file read by groups at offsets of their own across workers, whatever
// their descriptor tables, a small one read start to end.
TEST_F(HashEngineTest, FaultsOfAFileMadeUpInMemory) {
  const std::string pattern = PatternBytes(kFaultPatternSize, 41);
  const std::string pattern_path = *dir_ / "pattern";
  fstest::MakeFile(pattern_path, pattern);
  for (const FileFaultCase& c : kFileFaultCases) {
    const std::string expected =
        c.hashed < 0 ? "" : PatternRootInPython(pattern_path, c.hashed);
    ASSERT_TRUE(c.hashed < 0 || !expected.empty()) << "Python did not run";
    for (const auto& [workers, descriptors] :
         {std::pair{1u, WorkerDescriptors::kShared},
          std::pair{2u, WorkerDescriptors::kShared},
          std::pair{8u, WorkerDescriptors::kShared},
          std::pair{8u, WorkerDescriptors::kPerWorker}}) {
      const std::string run =
          std::string(c.label) + ", " + std::to_string(workers) + " workers" +
          (descriptors == WorkerDescriptors::kShared ? ""
                                                     : ", tables of their own");
      Recorder recorder(1);
      std::unique_ptr<MemorySource> source;
      const FileOpener open = [&](size_t index, unsigned worker) {
        recorder.Opened(index, worker);
        source = std::make_unique<MemorySource>(pattern, c.length, c.faults);
        return Result<std::unique_ptr<ByteSource>>(
            std::make_unique<BorrowedSource>(source.get()));
      };
      const HashResultSink sink = recorder.Sink();
      // A file resized after so many reads is resized at another byte when
      // paced reads ask for more at once.
      HashRunOptions options = Options(workers, nullptr, descriptors);
      options.never_pace = true;
      HashOpenedFilesTo(1, open, options, sink);
      recorder.Check(run);
      const std::optional<RootHash> root = recorder.Told()[0];
      ASSERT_NE(source, nullptr) << run;
      if (c.shared) {
        EXPECT_GT(source->positioned_reads(), 0u) << run;
      } else {
        EXPECT_EQ(source->positioned_reads(), 0u) << run;
      }
      if (c.hashed < 0) {
        EXPECT_FALSE(root) << run;
      } else {
        ASSERT_TRUE(root) << run;
        EXPECT_EQ(Hex(*root), expected) << run;
      }
    }
  }
}

// Reads paced as on a slow device, at widths of 1 to more than there are
// workers, give the roots of unpaced ones: real files, read whole, by
// groups (a group at a time per read), opened with and without a status,
// and the faults of files made up in memory.
TEST_F(HashEngineTest, PacedReadsGiveTheSameRoots) {
  const std::string pattern = PatternBytes(kFaultPatternSize, 41);
  const std::string pattern_path = *dir_ / "pattern";
  fstest::MakeFile(pattern_path, pattern);
  for (unsigned width : {1u, 2u, 5u}) {
    ReadWidthOptions pace;
    pace.max_width = width;
    pace.start_width = width;
    for (const bool listed : {false, true}) {
      const std::string run =
          "width " + std::to_string(width) + (listed ? ", listed" : "");
      Recorder recorder(paths_.size());
      const FileOpener open = [&](size_t index, unsigned worker) {
        recorder.Opened(index, worker);
        const FsPath path(paths_[index]);
        return AsByteSource(listed ? ReadableFile::OpenListedAt(AT_FDCWD, path)
                                   : ReadableFile::Open(path));
      };
      HashRunOptions options =
          Options(4, nullptr, WorkerDescriptors::kPerWorker);
      options.pace = pace;
      HashOpenedFilesTo(paths_.size(), open, options, recorder.Sink());
      recorder.Check(run);
      ExpectOracle(recorder.Told(), run);
    }
    for (const FileFaultCase& c : kFileFaultCases) {
      // A file resized after so many reads is resized at another byte when
      // reads ask for more at once.
      if (c.faults.resize_after_reads) continue;
      const std::string run =
          std::string(c.label) + ", width " + std::to_string(width);
      std::unique_ptr<MemorySource> source;
      const FileOpener open = [&](size_t, unsigned) {
        source = std::make_unique<MemorySource>(pattern, c.length, c.faults);
        return Result<std::unique_ptr<ByteSource>>(
            std::make_unique<BorrowedSource>(source.get()));
      };
      HashRunOptions options = Options(4);
      options.pace = pace;
      const std::optional<RootHash> root = HashOpenedFiles(1, open, options)[0];
      if (c.hashed < 0) {
        EXPECT_FALSE(root) << run;
      } else {
        ASSERT_TRUE(root) << run;
        EXPECT_EQ(Hex(*root), PatternRootInPython(pattern_path, c.hashed))
            << run;
      }
    }
  }
}

// Paced, no more reads are in flight than the width; one at a time, files
// are read mostly in their order, each to its end before the next begins,
// and a shared file's groups in theirs, each by one read: a disk's head
// goes front to back.
TEST_F(HashEngineTest, PacedReadsFollowTheFilesOrder) {
  const std::string pattern = PatternBytes(kFaultPatternSize, 43);
  // Small files, files read whole in several reads, and a shared one.
  std::vector<uint64_t> lengths;
  for (size_t i = 0; i < 40; ++i) {
    lengths.push_back(i % 13 == 5 ? kShared + 3 * kGroup + 17
                                  : (i % 3 == 0 ? 3 * kGroup / 2 : 1000 + i));
  }
  struct LoggedRead {
    size_t file;
    uint64_t offset;
    size_t size;
  };
  // Logs every read of the file it wraps.
  class LoggedSource final : public ByteSource {
   public:
    LoggedSource(std::unique_ptr<MemorySource> source, size_t file,
                 std::mutex* mutex, std::vector<LoggedRead>* reads,
                 std::atomic<unsigned>* in_flight,
                 std::atomic<unsigned>* most_in_flight)
        : source_(std::move(source)),
          file_(file),
          mutex_(mutex),
          reads_(reads),
          in_flight_(in_flight),
          most_in_flight_(most_in_flight) {}
    Result<size_t> Read(void* buffer, size_t size) override {
      Log(position_, size);
      Result<size_t> n = source_->Read(buffer, size);
      if (n) position_ += *n;
      --*in_flight_;
      return n;
    }
    Result<size_t> ReadAt(void* buffer, size_t size, uint64_t offset) override {
      Log(offset, size);
      Result<size_t> n = source_->ReadAt(buffer, size, offset);
      --*in_flight_;
      return n;
    }
    uint64_t size() const override { return source_->size(); }
    Status Rewind() override {
      position_ = 0;
      return source_->Rewind();
    }

   private:
    // Counts the read in flight until it returns.
    void Log(uint64_t offset, size_t size) {
      const unsigned now = ++*in_flight_;
      unsigned most = most_in_flight_->load();
      while (now > most && !most_in_flight_->compare_exchange_weak(most, now)) {
      }
      std::lock_guard<std::mutex> lock(*mutex_);
      reads_->push_back({file_, offset, size});
    }
    const std::unique_ptr<MemorySource> source_;
    const size_t file_;
    uint64_t position_ = 0;
    std::mutex* const mutex_;
    std::vector<LoggedRead>* const reads_;
    std::atomic<unsigned>* const in_flight_;
    std::atomic<unsigned>* const most_in_flight_;
  };
  for (unsigned width : {1u, 2u}) {
    std::mutex mutex;
    std::vector<LoggedRead> reads;
    std::atomic<unsigned> in_flight{0};
    std::atomic<unsigned> most_in_flight{0};
    const FileOpener open = [&](size_t index, unsigned) {
      return Result<std::unique_ptr<ByteSource>>(std::make_unique<LoggedSource>(
          std::make_unique<MemorySource>(pattern, lengths[index],
                                         MemorySource::Faults{}),
          index, &mutex, &reads, &in_flight, &most_in_flight));
    };
    HashRunOptions options = Options(8);
    options.pace = ReadWidthOptions{.max_width = width, .start_width = width};
    const std::vector<std::optional<RootHash>> roots =
        HashOpenedFiles(lengths.size(), open, options);
    for (size_t i = 0; i < lengths.size(); ++i) {
      EXPECT_TRUE(roots[i]) << "file " << i << ", width " << width;
    }
    EXPECT_LE(most_in_flight.load(), width);
    // Where each read lies in the run: its file, then its group. Workers
    // that opened their files at once may start them in any order, and a
    // file's group may be taken by a worker that comes to the gate later
    // than another file's, but few files are read in more than one stretch.
    const auto place = [](const LoggedRead& r) {
      return std::pair{r.file, r.offset / kGroup};
    };
    size_t out_of_order = 0;
    size_t resumed = 0;
    std::set<size_t> left;
    for (size_t k = 1; k < reads.size(); ++k) {
      const LoggedRead& read = reads[k];
      const LoggedRead& before = reads[k - 1];
      out_of_order += place(read) < place(before);
      if (width != 1) continue;
      if (read.file != before.file) {
        left.insert(before.file);
        resumed += left.count(read.file);
      }
      // A group at a time: no read smaller than what is left of its group.
      const uint64_t left_in_group = std::min<uint64_t>(
          kGroup - read.offset % kGroup, lengths[read.file] - read.offset);
      EXPECT_GE(read.size, left_in_group)
          << "file " << read.file << " at " << read.offset;
    }
    EXPECT_LE(resumed, lengths.size() / 4) << "width " << width;
    EXPECT_LT(out_of_order, lengths.size() / 2) << "width " << width;
  }
}

#if defined(PAYLOAD_TEST_VERIFY) && defined(PAYLOAD_TEST_FAULT_SHIM)
// The hex of a root hash written in unpadded base64url, as payload-verify
// --hash writes it; "" when it is not one.
std::string HexOfBase64Url(const std::string& text) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  RootHash hash{};
  size_t bytes = 0;
  uint32_t bits = 0;
  int held = 0;
  for (char c : text) {
    const char* at = std::strchr(kAlphabet, c);
    if (c == '\0' || at == nullptr) return "";
    bits = (bits << 6) | static_cast<uint32_t>(at - kAlphabet);
    held += 6;
    if (held >= 8) {
      held -= 8;
      if (bytes == hash.size()) return "";
      hash[bytes++] = static_cast<uint8_t>(bits >> held);
    }
  }
  return bytes == hash.size() ? Hex(hash) : "";
}
#endif

// The cases of FaultsOfAFileMadeUpInMemory on a real file, the fault made
// by the fault shim, hashed end to end by payload-verify --hash: each gives
// the outcome the file made up in memory gives.
TEST_F(HashEngineTest, FaultsInMemoryAsOnARealFile) {
#if !defined(PAYLOAD_TEST_VERIFY) || !defined(PAYLOAD_TEST_FAULT_SHIM)
  GTEST_SKIP() << "no payload-verify or fault shim to run on this machine";
#else
  const std::string pattern = PatternBytes(kFaultPatternSize, 41);
  for (const FileFaultCase& c : kFileFaultCases) {
    std::unique_ptr<MemorySource> source =
        std::make_unique<MemorySource>(pattern, c.length, c.faults);
    const FileOpener open = [&](size_t, unsigned) {
      return Result<std::unique_ptr<ByteSource>>(std::move(source));
    };
    HashRunOptions options = Options(2);
    options.never_pace = true;
    const std::optional<RootHash> in_memory =
        HashOpenedFiles(1, open, options)[0];

    std::error_code error;
    const std::string path =
        std::filesystem::canonical(dir_->path(), error) / "real";
    ASSERT_FALSE(error) << c.label;
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      for (uint64_t written = 0; written < c.length;) {
        const size_t n = static_cast<size_t>(
            std::min<uint64_t>(pattern.size(), c.length - written));
        out.write(pattern.data(), static_cast<std::streamsize>(n));
        written += n;
      }
      ASSERT_TRUE(out.good()) << c.label;
    }
    std::string command = std::string("env ASAN_OPTIONS=") +
                          "verify_asan_link_order=0:detect_leaks=0";
    if (*c.action != '\0') {
      command += std::string(" LD_PRELOAD='") + PAYLOAD_TEST_FAULT_SHIM +
                 "' PAYLOAD_FAULT_ACTION=" + c.action +
                 " PAYLOAD_FAULT_PATH='" + path +
                 "' PAYLOAD_FAULT_SIZE=" + std::to_string(c.action_size);
    }
    // A file resized by the shim while other workers' reads are in flight
    // may give any of the sizes it had to one of them: one worker sees it
    // change between two reads, as the file made up in memory does.
    const bool resized = std::string_view(c.action).ends_with("-after-read");
    command += std::string(" '") + PAYLOAD_TEST_VERIFY + "'" +
               (resized ? " -j 1" : "") + " --hash '" + path + "' 2>/dev/null";
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr) << c.label;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
      output.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    if (!in_memory) {
      EXPECT_NE(status, 0) << c.label;
      EXPECT_EQ(output, "") << c.label;
    } else {
      EXPECT_EQ(status, 0) << c.label;
      EXPECT_EQ(HexOfBase64Url(output.substr(0, output.find(' '))),
                Hex(*in_memory))
          << c.label << ": " << output;
    }
    ::unlink(path.c_str());
  }
#endif
}

// When threads are refused, the threads that started (down to the calling
// thread alone) do all the work, with the same results.
TEST_F(HashEngineTest, RefusedThreadsLeaveTheResultsAlone) {
  for (int allowed : {0, 1, 3}) {
    const std::string run = std::to_string(allowed) + " threads allowed";
    fstest::thread_starts_refused = 0;
    fstest::thread_starts_left = allowed;
    Recorder recorder(paths_.size());
    const std::vector<std::optional<RootHash>> results = HashAll(8, &recorder);

    std::vector<std::atomic<int>> covered(1000);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    ParallelForRuns(covered.size(), 7, 8, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) ++covered[i];
      std::lock_guard<std::mutex> lock(mutex);
      threads.insert(std::this_thread::get_id());
    });
    fstest::thread_starts_left = -1;

    EXPECT_GT(fstest::thread_starts_refused, 0) << run;
    ExpectOracle(results, run);
    recorder.Check(run);
    EXPECT_LE(recorder.WorkersSeen(), static_cast<size_t>(allowed) + 1) << run;
    for (size_t i = 0; i < covered.size(); ++i) {
      ASSERT_EQ(covered[i], 1) << run << ": index " << i;
    }
    EXPECT_LE(threads.size(), static_cast<size_t>(allowed) + 1) << run;
  }
}

// Memory that runs out on any worker, in an open or in the sink, with large
// files shared between workers, stops the whole run: std::bad_alloc comes
// out on the calling thread, nothing hangs, and no descriptor is left open.
// Started with all but a few descriptors taken, the workers wait for each
// other's files to close, those of a shared large file included, and every
// file comes out as Python's; each worker is told when it opens no more.
// With none free, the run fails (EMFILE) and tells no file.
TEST_F(HashEngineTest, FewFreeDescriptors) {
  ASSERT_FALSE(expected_[0].empty()) << "Python could not be run";
  struct Row {
    unsigned workers;
    int free;
  };
  const Row rows[] = {{1, 1}, {4, 1}, {4, 2}, {8, 3}, {4, 0}};
  std::string all_expected;
  for (const std::string& root : expected_) all_expected += root + "\n";
  for (const Row& row : rows) {
    const std::string run = std::to_string(row.workers) + " workers, " +
                            std::to_string(row.free) + " free";
    const fstest::ChildResult child = fstest::RunInChild([&](int out) {
      if (!fstest::LeaveFreeDescriptors(row.free)) return 4;
      DescriptorWaits waits;
      std::atomic<unsigned> idle{0};
      HashRunOptions options = Options(row.workers);
      options.waits = &waits;
      options.worker_idle = [&](unsigned) { ++idle; };
      const FileOpener open = [&](size_t index, unsigned) {
        return AsByteSource(ReadableFile::Open(FsPath(paths_[index])));
      };
      const std::vector<std::optional<RootHash>> results =
          HashOpenedFiles(paths_.size(), open, options);
      std::string report;
      for (const std::optional<RootHash>& root : results) {
        report += (root ? Hex(*root) : "") + "\n";
      }
      if (waits.failure() != 0) {
        report = "failed: " + std::to_string(waits.failure()) +
                 (report == std::string(results.size(), '\n') ? ", none told"
                                                              : report);
      } else if (idle.load() == 0) {
        report = "no worker was told it is idle";
      }
      fstest::WriteAllTo(out, report);
      return 0;
    });
    ASSERT_EQ(child.exit_code, 0) << run;
    EXPECT_EQ(child.output, row.free > 0 ? all_expected
                                         : "failed: " + std::to_string(EMFILE) +
                                               ", none told")
        << run;
  }
}

TEST_F(HashEngineTest, MemoryRunningOutStopsEveryWorker) {
  struct FailCase {
    const char* label;
    bool in_open;
    size_t at;
  };
  const FailCase cases[] = {
      {"opening the first file", true, 0},
      {"opening a shared file", true, 11},
      {"opening the last file", true, std::size(kSizeCases) + 1},
      {"told of a small file", false, 3},
      {"told of a shared file", false, 15},
  };
  const std::vector<std::string> before = OpenDescriptors();
  for (const FailCase& c : cases) {
    for (unsigned workers : kWorkerCounts) {
      for (WorkerDescriptors descriptors :
           {WorkerDescriptors::kShared, WorkerDescriptors::kPerWorker}) {
        const std::string run = std::string(c.label) + ", " +
                                std::to_string(workers) + " workers" +
                                (descriptors == WorkerDescriptors::kShared
                                     ? ""
                                     : ", tables of their own");
        std::atomic<bool> failed{false};
        const FileOpener open = [&](size_t index, unsigned) {
          if (c.in_open && index == c.at) {
            failed = true;
            throw std::bad_alloc();
          }
          return AsByteSource(ReadableFile::Open(FsPath(paths_[index])));
        };
        const HashResultSink sink = [&](size_t index,
                                        const std::optional<RootHash>&) {
          if (!c.in_open && index == c.at) {
            failed = true;
            throw std::bad_alloc();
          }
        };
        EXPECT_THROW(
            HashOpenedFilesTo(paths_.size(), open,
                              Options(workers, nullptr, descriptors), sink),
            std::bad_alloc)
            << run;
        EXPECT_TRUE(failed) << run;
        EXPECT_EQ(OpenDescriptors(), before) << run;
      }
    }
  }
  for (unsigned workers : kWorkerCounts) {
    EXPECT_THROW(ParallelForRuns(1000, 7, workers,
                                 [&](size_t begin, size_t) {
                                   if (begin == 7 * 20) throw std::bad_alloc();
                                 }),
                 std::bad_alloc)
        << workers << " workers";
  }
}

}  // namespace
}  // namespace payload
