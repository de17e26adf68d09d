#include "check/tree_check.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "files/tree_walk.h"
#include "gtest/gtest.h"
#include "testing/early_files.h"
#include "testing/test_tree.h"

namespace payload {
namespace {

// Root hash texts of one-block files: SHA-256 from sha256sum, in Python's
// base64.urlsafe_b64encode without "=".
constexpr char kHello[] =
    "WJG1tSLV3whtD_CxEPvZ0hu0_HFjrzTQgoai6Eb2vgM";  // "hello\n"
constexpr char kEmpty[] = "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU";  // ""

std::string ManifestText(
    const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string files;
  for (const auto& [path, hash] : entries) {
    if (!files.empty()) files += ',';
    files += "{\"path\":\"" + path + "\",\"root_hash\":\"" + hash + "\"}";
  }
  return "{\"block_size\":4096,\"files\":[" + files +
         "],\"format\":\"treehash\",\"hash_block_size\":4096}";
}

struct Outcome {
  CheckOutcome status;
  std::string out;
  std::string err;
};

// VerifyDirectory with its output caught; it must leave the current
// directory where it was.
Outcome Verify(const VerifyOptions& options,
               TreeRunObserver* observer = nullptr) {
  const int saved = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat before;
  EXPECT_EQ(::fstat(saved, &before), 0);
  char* out_text = nullptr;
  char* err_text = nullptr;
  size_t out_size = 0, err_size = 0;
  std::FILE* out = open_memstream(&out_text, &out_size);
  std::FILE* err = open_memstream(&err_text, &err_size);
  Outcome outcome;
  outcome.status = VerifyDirectory(options, out, err, observer);
  std::fclose(out);
  std::fclose(err);
  outcome.out.assign(out_text, out_size);
  outcome.err.assign(err_text, err_size);
  std::free(out_text);
  std::free(err_text);
  struct stat after;
  EXPECT_EQ(::stat(".", &after), 0);
  EXPECT_TRUE(after.st_dev == before.st_dev && after.st_ino == before.st_ino)
      << "the current directory moved";
  EXPECT_EQ(::fchdir(saved), 0);
  ::close(saved);
  return outcome;
}

class VerifyDirectoryTest : public testing::Test {
 protected:
  Outcome Run(unsigned workers = 4) {
    VerifyOptions options;
    options.location.dir = FsPath(dir_.path());
    options.budget.workers = workers;
    return Verify(options);
  }

  // Verify of dir_ on 4 workers with the manifest on standard input, a pipe
  // that is given manifest only once `early` files were hashed before it
  // (or, should that never happen, after a minute). *most_early: the most
  // files the check told of as hashed before its entries were given.
  Outcome RunWithLateManifest(const std::string& manifest,
                              size_t max_early_hashes, size_t early,
                              size_t* most_early) {
    // The manifest is written by a child, told when by a byte on `go`: the
    // workers' descriptor tables are copies, so a write end of this process
    // would keep the pipe from ever ending.
    int manifest_pipe[2], go[2];
    EXPECT_EQ(::pipe(manifest_pipe), 0);
    EXPECT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(manifest_pipe[0]);
      ::close(go[1]);
      char byte;
      while (::read(go[0], &byte, 1) < 0 && errno == EINTR) {
      }
      const bool written =
          ::write(manifest_pipe[1], manifest.data(), manifest.size()) ==
          static_cast<ssize_t>(manifest.size());
      ::_exit(written ? 0 : 1);
    }
    EXPECT_GT(child, 0);
    ::close(manifest_pipe[1]);
    ::close(go[0]);
    const int saved_stdin = ::dup(STDIN_FILENO);
    EXPECT_EQ(::dup2(manifest_pipe[0], STDIN_FILENO), STDIN_FILENO);
    ::close(manifest_pipe[0]);
    Mutex mutex;
    CondVar hashed(&mutex);
    size_t most = 0;
    VerifyOptions options;
    options.location.dir = FsPath(dir_.path());
    options.location.manifest = FsPath("-");
    options.budget.workers = 4;
    fstest::EarlyFiles observer(max_early_hashes, [&](size_t count) {
      MutexLock lock(&mutex);
      most = std::max(most, count);
      hashed.SignalAll();
    });
    std::thread teller([&] {
      {
        MutexLock lock(&mutex);
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (most < early && hashed.WaitUntil(deadline)) {
        }
      }
      EXPECT_EQ(::write(go[1], "g", 1), 1);
    });
    const Outcome outcome = Verify(options, &observer);
    teller.join();
    ::close(go[1]);
    int status = -1;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(::dup2(saved_stdin, STDIN_FILENO), STDIN_FILENO);
    ::close(saved_stdin);
    MutexLock lock(&mutex);
    *most_early = most;
    return outcome;
  }

  fstest::TempDir dir_;
};

// Each listed file is found by the walk under its path, links followed as
// payload follows them, and checked; lines keep the manifest's order.
TEST_F(VerifyDirectoryTest, LinesInManifestOrder) {
  fstest::TempDir outside;
  fstest::MakeFile(outside / "f", "hello\n");
  fstest::MakeFile(dir_ / "same", "hello\n");
  fstest::MakeFile(dir_ / "empty", "");
  fstest::MakeDirectory(dir_ / "sub");
  fstest::MakeFile(dir_ / "sub/changed", "hello!\n");
  fstest::MakeSymlink("sub", dir_ / "dir_link");
  fstest::MakeSymlink("same", dir_ / "file_link");
  fstest::MakeSymlink(outside.path(), dir_ / "out");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0644), 0);
  fstest::MakeFile(dir_ / "payload.json",
                   ManifestText({
                       {"sub/changed", kHello},  // contents differ
                       {"same", kHello},
                       {"gone", kHello},  // not in the tree
                       {"fifo", kHello},  // found, but not a regular file
                       {"dir_link/changed", kHello},
                       {"file_link", kHello},
                       {"out/f", kHello},  // through a link the tree holds
                       {"empty", kEmpty},
                       {"sub", kHello},      // a directory, not a file
                       {"empty/x", kEmpty},  // below a file
                   }));
  // Made long ago: every file of the tree was written since.
  const struct timespec long_ago[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "payload.json").c_str(), long_ago, 0),
            0);
  for (unsigned workers : {1u, 8u}) {
    const Outcome outcome = Run(workers);
    EXPECT_EQ(outcome.out,
              "FAILED sub/changed\twritten since the manifest\n"
              "MISSING gone\tgone\n"
              "MISSING fifo\tnot a regular file\n"
              "FAILED dir_link/changed\twritten since the manifest\n"
              "MISSING sub\tgone\n"
              "MISSING empty/x\tgone\n"
              "10 files checked: 2 failed, 0 of them not written since the "
              "manifest, 4 missing, 0 moved, 0 unlisted, 0 skipped\n")
        << workers;
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, CheckOutcome::kProblems);
  }
}

// Files the manifest does not list are named below the root in byte order,
// the manifest itself excepted; what cannot be read is skipped, not
// unlisted, and leaves the status clean.
TEST_F(VerifyDirectoryTest, UnlistedAndSkippedInByteOrder) {
  for (const char* name : {"b", "a.txt", "A", "c\n"}) {
    fstest::MakeFile(dir_ / name, "hello\n");
  }
  fstest::MakeFile(dir_ / "\xff", "not UTF-8");
  fstest::MakeSymlink("nowhere", dir_ / "B");
  fstest::MakeDirectory(dir_ / "a");
  fstest::MakeFile(dir_ / "a/z", "hello\n");
  fstest::MakeFile(dir_ / "payload.json", ManifestText({{"b", kHello}}));
  const Outcome outcome = Run();
  EXPECT_EQ(outcome.out,
            "UNLISTED A\n"
            "UNLISTED a.txt\n"
            "UNLISTED a/z\n"
            "UNLISTED c\\x0a\n"
            "SKIPPED B\tcannot be read: No such file or directory\n"
            "SKIPPED \\xff\tname is not UTF-8\n"
            "1 file checked: 0 failed, 0 missing, 0 moved, 4 unlisted, 2 "
            "skipped\n");
  EXPECT_EQ(outcome.status, CheckOutcome::kClean);
}

// The manifest is no file of its tree under any name, linked or hard-linked;
// a copy of it is.
TEST_F(VerifyDirectoryTest, ManifestUnderOtherNames) {
  fstest::MakeFile(dir_ / "b", "hello\n");
  fstest::MakeFile(dir_ / "payload.json", ManifestText({{"b", kHello}}));
  fstest::MakeDirectory(dir_ / "sub");
  ASSERT_EQ(
      ::link((dir_ / "payload.json").c_str(), (dir_ / "sub/hard").c_str()), 0);
  fstest::MakeSymlink("payload.json", dir_ / "alias");
  fstest::MakeFile(dir_ / "copy", ManifestText({{"b", kHello}}));
  const Outcome outcome = Run();
  EXPECT_EQ(outcome.out,
            "UNLISTED copy\n"
            "1 file checked: 0 failed, 0 missing, 0 moved, 1 unlisted, 0 "
            "skipped\n");
  EXPECT_EQ(outcome.status, CheckOutcome::kClean);
}

// The signature a check with a key would read is no file of the tree
// without a key either, under any name: it is made after the manifest, so
// its entry passes and it is never unlisted. A copy of it is a file.
TEST_F(VerifyDirectoryTest, SignatureIsNoFileWithoutAKey) {
  fstest::MakeFile(dir_ / "b", "hello\n");
  fstest::MakeFile(dir_ / "payload.json.sig", "an older signature");
  fstest::MakeSymlink("payload.json.sig", dir_ / "alias.sig");
  fstest::MakeFile(dir_ / "copy.sig", "an older signature");
  fstest::MakeFile(dir_ / "payload.json",
                   ManifestText({{"alias.sig", kEmpty},
                                 {"b", kHello},
                                 {"payload.json.sig", kEmpty}}));
  const Outcome outcome = Run();
  EXPECT_EQ(outcome.out,
            "UNLISTED copy.sig\n"
            "3 files checked: 0 failed, 0 missing, 0 moved, 1 unlisted, 0 "
            "skipped\n");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, CheckOutcome::kClean);
}

// PATHs that select no listed file, or gone entries left out that leave
// none, are a check of nothing: one line on err, status 1. An empty
// manifest of an empty tree is a clean check.
TEST_F(VerifyDirectoryTest, CheckOfNothingSaysSo) {
  fstest::MakeFile(dir_ / "renamed", "hello\n");
  fstest::MakeFile(dir_ / "payload.json", ManifestText({{"b", kHello}}));
  fstest::TempDir empty;
  fstest::MakeFile(empty / "payload.json", ManifestText({}));
  const std::string nothing = "payload-verify: no listed file was checked\n";
  const struct {
    const char* label;
    std::string dir;
    std::vector<std::string> paths;
    bool ignore_missing;
    std::string out;
    std::string err;
    CheckOutcome status;
  } cases[] = {
      {"a PATH in the tree but not in the manifest",
       dir_.path(),
       {"renamed"},
       false,
       "UNLISTED renamed\n0 files checked: 0 failed, 0 missing, 0 moved, 1 "
       "unlisted, 0 skipped\n",
       nothing,
       CheckOutcome::kProblems},
      {"every listed file gone, and ignored",
       dir_.path(),
       {},
       true,
       "UNLISTED renamed\n0 files checked: 0 failed, 0 missing, 0 moved, 1 "
       "unlisted, 0 skipped\n",
       nothing,
       CheckOutcome::kProblems},
      {"the gone file not ignored",
       dir_.path(),
       {},
       false,
       "MOVED b\trenamed\n1 file checked: 0 failed, 0 missing, 1 moved, 0 "
       "unlisted, 0 skipped\n",
       "",
       CheckOutcome::kProblems},
      {"an empty manifest of an empty tree",
       empty.path(),
       {},
       true,
       "0 files checked: 0 failed, 0 missing, 0 moved, 0 unlisted, 0 "
       "skipped\n",
       "",
       CheckOutcome::kClean},
  };
  for (const auto& c : cases) {
    VerifyOptions options;
    options.location.dir = FsPath(c.dir);
    for (const std::string& path : c.paths)
      options.flags.paths.emplace_back(path);
    options.flags.ignore_missing = c.ignore_missing;
    options.budget.workers = 2;
    const Outcome outcome = Verify(options);
    EXPECT_EQ(outcome.out, c.out) << c.label;
    EXPECT_EQ(outcome.err, c.err) << c.label;
    EXPECT_EQ(outcome.status, c.status) << c.label;
  }
}

// A failed file is written since the manifest when its modification or
// change time is not earlier than the manifest's modification time, to the
// nanosecond: equal counts as written; earlier, it was not written.
TEST_F(VerifyDirectoryTest, WrittenSinceTheManifestByTheTimes) {
  fstest::MakeFile(dir_ / "f", "changed\n");
  fstest::MakeFile(dir_ / "g", "hello\n");
  fstest::MakeFile(dir_ / "payload.json",
                   ManifestText({{"f", kHello}, {"g", kHello}}));
  struct stat status;
  ASSERT_EQ(::stat((dir_ / "f").c_str(), &status), 0);
  // Set back, which moves the change time only.
  const struct timespec long_ago[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "f").c_str(), long_ago, 0), 0);
  ASSERT_EQ(::stat((dir_ / "f").c_str(), &status), 0);
  struct timespec after = status.st_ctim;
  if (++after.tv_nsec == 1000000000) {
    after.tv_nsec = 0;
    ++after.tv_sec;
  }
  const struct {
    const char* label;
    struct timespec manifest_time;
    const char* out;
  } cases[] = {
      {"the change time equal", status.st_ctim,
       "FAILED f\twritten since the manifest\n"
       "2 files checked: 1 failed, 0 of them not written since the manifest, "
       "0 missing, 0 moved, 0 unlisted, 0 skipped\n"},
      {"both earlier by a nanosecond", after,
       "FAILED f\tnot written since the manifest\n"
       "2 files checked: 1 failed, 1 of them not written since the manifest, "
       "0 missing, 0 moved, 0 unlisted, 0 skipped\n"},
  };
  for (const auto& c : cases) {
    const struct timespec times[2] = {c.manifest_time, c.manifest_time};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "payload.json").c_str(), times, 0),
              0);
    const Outcome outcome = Run();
    EXPECT_EQ(outcome.out, c.out) << c.label;
  }
}

// A manifest that lists itself is checked like any file: it can never match.
TEST_F(VerifyDirectoryTest, ListedManifestFails) {
  fstest::MakeFile(dir_ / "payload.json",
                   ManifestText({{"payload.json", kEmpty}}));
  const Outcome outcome = Run();
  EXPECT_EQ(outcome.out,
            "FAILED payload.json\twritten since the manifest\n"
            "1 file checked: 1 failed, 0 of them not written since the "
            "manifest, 0 missing, 0 moved, 0 unlisted, 0 skipped\n");
}

// Files hashed before the manifest is read are compared once it is: a
// manifest that comes on standard input only after every file was hashed
// gives the same report.
TEST_F(VerifyDirectoryTest, ManifestReadAfterHashing) {
  fstest::MakeFile(dir_ / "same", "hello\n");
  fstest::MakeFile(dir_ / "changed", "hello!\n");
  fstest::MakeDirectory(dir_ / "sub");
  fstest::MakeFile(dir_ / "sub/moved", "");
  fstest::MakeFile(dir_ / "new", "hello\n");
  fstest::MakeFile(dir_ / "copy", "hello\n");
  const std::string manifest = ManifestText({
      {"same", kHello},
      {"changed", kHello},
      {"gone", kHello},  // two unlisted files hold it: no move
      {"was", kEmpty},   // now sub/moved
  });
  size_t early = 0;
  const Outcome outcome =
      RunWithLateManifest(manifest, TreeRunObserver::kMaxEarlyFiles, 5, &early);
  EXPECT_EQ(early, 5u) << "not every file was hashed before the manifest";
  EXPECT_EQ(outcome.out,
            "FAILED changed\n"
            "MISSING gone\tgone\n"
            "MOVED was\tsub/moved\n"
            "UNLISTED copy\n"
            "UNLISTED new\n"
            "4 files checked: 1 failed, 1 missing, 1 moved, 2 unlisted, 0 "
            "skipped\n");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, CheckOutcome::kProblems);
}

// Before the manifest is read, no more files are hashed than the bound
// allows; the rest wait for it, and the report is the same.
TEST_F(VerifyDirectoryTest, EarlyHashesStopAtTheirBound) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "f" + std::to_string(10 + i);
    fstest::MakeFile(dir_ / name, "hello\n");
    if (i < 10) entries.push_back({name, i == 4 ? kEmpty : kHello});
  }
  fstest::MakeFile(dir_ / "moved", "");
  entries.push_back({"was", kEmpty});  // now moved
  size_t early = 0;
  const Outcome outcome =
      RunWithLateManifest(ManifestText(entries), 3, 3, &early);
  EXPECT_EQ(early, 3u);
  EXPECT_EQ(outcome.out,
            "FAILED f14\n"
            "MOVED was\tmoved\n"
            "UNLISTED f20\n"
            "UNLISTED f21\n"
            "11 files checked: 1 failed, 0 missing, 1 moved, 2 unlisted, 0 "
            "skipped\n");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, CheckOutcome::kProblems);
}

// A manifest refused while files wait for it at the bound ends their wait:
// the check returns (hanging is the failure).
TEST_F(VerifyDirectoryTest, RefusedManifestEndsTheWaitAtTheBound) {
  for (const char* name : {"a", "b", "c", "d", "e", "f", "g", "h"}) {
    fstest::MakeFile(dir_ / name, "hello\n");
  }
  size_t early = 0;
  const Outcome outcome = RunWithLateManifest("[]", 1, 1, &early);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "payload-verify: -: the top level is not an object\n");
  EXPECT_EQ(outcome.status, CheckOutcome::kUnusable);
}

TEST(ReportLineTest, TextAndJson) {
  const struct {
    const char* label;
    LineKind kind;
    std::string path, to, reason;
    std::string text, json;
  } cases[] = {
      {"escaped", LineKind::kFailed, "new\nline\\", "", "",
       "FAILED new\\x0aline\\\\\n",
       "{\"kind\":\"failed\",\"path\":\"new\\nline\\\\\"}\n"},
      {"utf-8 kept", LineKind::kMissing, "caf\xc3\xa9", "", "",
       "MISSING caf\xc3\xa9\n",
       "{\"kind\":\"missing\",\"path\":\"caf\xc3\xa9\"}\n"},
      {"a tab between the two paths", LineKind::kMoved, "a b", "c\td", "",
       "MOVED a b\tc\\x09d\n",
       "{\"kind\":\"moved\",\"path\":\"a b\",\"to\":\"c\\td\"}\n"},
      {"not UTF-8: replaced, and exact in Base64", LineKind::kSkipped, "x\xff",
       "", "name is not UTF-8", "SKIPPED x\\xff\tname is not UTF-8\n",
       "{\"kind\":\"skipped\",\"path\":\"x\xef\xbf\xbd\",\"path_base64\":"
       "\"eP8=\",\"reason\":\"name is not UTF-8\"}\n"},
      {"a reason after a tab", LineKind::kMissing, "a\tb", "",
       "cannot be read: Permission denied",
       "MISSING a\\x09b\tcannot be read: Permission denied\n",
       "{\"kind\":\"missing\",\"path\":\"a\\tb\",\"reason\":"
       "\"cannot be read: Permission denied\"}\n"},
      {"format characters escaped in text, raw in JSON", LineKind::kMoved,
       "a\xe2\x80\xae", "b\xe2\x81\xa6", "", "MOVED a\\u202e\tb\\u2066\n",
       "{\"kind\":\"moved\",\"path\":\"a\xe2\x80\xae\",\"to\":"
       "\"b\xe2\x81\xa6\"}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReportLine(c.kind, FsPath(c.path), FsPath(c.to), c.reason, false),
              c.text)
        << c.label;
    EXPECT_EQ(ReportLine(c.kind, FsPath(c.path), FsPath(c.to), c.reason, true),
              c.json)
        << c.label;
  }
}

// Root hashes go into JSON as the manifest writes them (Base64url, no
// padding); text lines carry none, and an OK line is its word and path.
TEST(ReportLineTest, RootHashesInJson) {
  RootHash zeros{}, ones;
  ones.fill(0xff);
  const std::string kZeros(43, 'A');
  const std::string kOnes = std::string(42, '_') + "8";
  LineFacts failed;
  failed.expected = &zeros;
  failed.actual = &ones;
  LineFacts own;
  own.expected = &zeros;
  LineFacts moved;
  moved.to = "b";
  moved.expected = &ones;
  const struct {
    const char* label;
    LineKind kind;
    const LineFacts* facts;
    std::string text, json;
  } cases[] = {
      {"failed", LineKind::kFailed, &failed, "FAILED a\n",
       "{\"kind\":\"failed\",\"path\":\"a\",\"expected\":\"" + kZeros +
           "\",\"actual\":\"" + kOnes + "\"}\n"},
      {"failed, not read", LineKind::kFailed, &own, "FAILED a\n",
       "{\"kind\":\"failed\",\"path\":\"a\",\"expected\":\"" + kZeros +
           "\"}\n"},
      {"moved", LineKind::kMoved, &moved, "MOVED a\tb\n",
       "{\"kind\":\"moved\",\"path\":\"a\",\"to\":\"b\",\"root_hash\":\"" +
           kOnes + "\"}\n"},
      {"ok", LineKind::kOk, &own, "OK a\n",
       "{\"kind\":\"ok\",\"path\":\"a\",\"root_hash\":\"" + kZeros + "\"}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReportLine(c.kind, FsPath("a"), *c.facts, false), c.text)
        << c.label;
    EXPECT_EQ(ReportLine(c.kind, FsPath("a"), *c.facts, true), c.json)
        << c.label;
  }
}

// With problems_only (--quiet without --strict), only the lines that count
// against the status are written.
TEST(ReportWriterTest, ProblemsOnlyDropsUnlistedAndSkipped) {
  for (const bool problems_only : {false, true}) {
    char* text = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    ReportWriter writer(out, /*silent=*/false, /*json=*/false);
    writer.set_problems_only(problems_only);
    writer.Line(LineKind::kFailed, "f", "", "");
    writer.Line(LineKind::kMissing, "m", "", "");
    writer.Line(LineKind::kMoved, "a", "b", "");
    writer.Line(LineKind::kUnlisted, "u", "", "");
    writer.Line(LineKind::kSkipped, "s", "", "not a regular file");
    EXPECT_TRUE(writer.Flush().ok());
    std::fclose(out);
    const std::string written(text, size);
    std::free(text);
    EXPECT_EQ(written, std::string("FAILED f\nMISSING m\nMOVED a\tb\n") +
                           (problems_only ? ""
                                          : "UNLISTED u\nSKIPPED s\tnot a "
                                            "regular file\n"))
        << problems_only;
  }
}

// Every write is checked, the one after a line went out too, and the
// first that fails is the last: its errno is kept and nothing more is
// written.
TEST(ReportWriterTest, FailedWriteEndsTheOutput) {
  const auto previous = ::signal(SIGPIPE, SIG_IGN);
  enum class Sink { kReaderLeavesAfterOneLine, kNoReader, kFullDevice };
  const struct {
    const char* label;
    Sink sink;
    int error;
  } cases[] = {
      {"a reader gone after one line", Sink::kReaderLeavesAfterOneLine, EPIPE},
      {"a reader gone before the first line", Sink::kNoReader, EPIPE},
      {"a full device", Sink::kFullDevice, ENOSPC},
  };
  for (const auto& c : cases) {
    int ends[2] = {-1, -1};
    std::FILE* out = nullptr;
    if (c.sink == Sink::kFullDevice) {
      out = std::fopen("/dev/full", "w");
    } else if (::pipe(ends) == 0) {
      out = ::fdopen(ends[1], "w");
    }
    ASSERT_NE(out, nullptr) << c.label;
    // As payload-verify's standard output was.
    std::setvbuf(out, nullptr, _IOLBF, BUFSIZ);
    if (c.sink == Sink::kNoReader) ::close(ends[0]);
    ReportWriter writer(out, /*silent=*/false, /*json=*/false);
    writer.Line(LineKind::kFailed, "first", "", "");
    const bool first = writer.Flush().ok();
    if (c.sink == Sink::kReaderLeavesAfterOneLine) {
      EXPECT_TRUE(first) << c.label;
      char line[16];
      EXPECT_EQ(::read(ends[0], line, sizeof(line)), 13) << c.label;
      ::close(ends[0]);
    } else {
      EXPECT_FALSE(first) << c.label;
    }
    writer.Line(LineKind::kFailed, "second", "", "");
    const Status second = writer.Flush();
    ASSERT_FALSE(second.ok()) << c.label;
    EXPECT_EQ(second.error().code, c.error) << c.label;
    EXPECT_EQ(second.error().message,
              std::string("write error: ") + std::strerror(c.error))
        << c.label;
    // Failed once, it stays failed, with the first errno.
    const Status third = writer.WriteText("third\n");
    ASSERT_FALSE(third.ok()) << c.label;
    EXPECT_EQ(third.error().code, c.error) << c.label;
    std::fclose(out);
  }
  ::signal(SIGPIPE, previous);
}

TEST(SummaryLineTest, SingularAndJson) {
  VerifyCounts counts;
  counts.checked = 1;
  EXPECT_EQ(SummaryLine(counts, {}, false),
            "1 file checked: 0 failed, 0 missing, 0 moved, 0 unlisted, 0 "
            "skipped\n");
  counts = VerifyCounts();
  counts.failed = 1;
  counts.missing = 2;
  counts.moved = 3;
  counts.unlisted = 4;
  counts.skipped = 5;
  EXPECT_EQ(SummaryLine(counts, {}, false),
            "0 files checked: 1 failed, 2 missing, 3 moved, 4 unlisted, 5 "
            "skipped\n");
  EXPECT_EQ(SummaryLine(counts, {}, true),
            "{\"kind\":\"summary\",\"checked\":0,\"failed\":1,\"missing\":2,"
            "\"moved\":3,\"unlisted\":4,\"skipped\":5}\n");
  // Excluded files are told only when there are some.
  counts.excluded = 6;
  EXPECT_EQ(SummaryLine(counts, {}, false),
            "0 files checked: 1 failed, 2 missing, 3 moved, 4 unlisted, 5 "
            "skipped, 6 excluded\n");
  EXPECT_EQ(SummaryLine(counts, {}, true),
            "{\"kind\":\"summary\",\"checked\":0,\"failed\":1,\"missing\":2,"
            "\"moved\":3,\"unlisted\":4,\"skipped\":5,\"excluded\":6}\n");
  EXPECT_EQ(SummaryLine(counts, {FsPath("k.pub")}, false),
            "0 files checked: 1 failed, 2 missing, 3 moved, 4 unlisted, 5 "
            "skipped, 6 excluded; signature matches the key in k.pub\n");
}

// The key that matched, escaped as paths are: one line in text, exact
// bytes in JSON.
TEST(SummaryLineTest, NamesTheSigningKey) {
  VerifyCounts counts;
  counts.checked = 2;
  EXPECT_EQ(SummaryLine(counts, {FsPath("keys/a\n.pub")}, false),
            "2 files checked: 0 failed, 0 missing, 0 moved, 0 unlisted, 0 "
            "skipped; signature matches the key in keys/a\\x0a.pub\n");
  EXPECT_EQ(SummaryLine(counts, {FsPath("k\xff")}, true),
            "{\"kind\":\"summary\",\"checked\":2,\"failed\":0,\"missing\":0,"
            "\"moved\":0,\"unlisted\":0,\"skipped\":0,"
            "\"signature_key\":"
            "\"k\xef\xbf\xbd\",\"signature_key_base64\":\"a/8=\"}\n");
  // A comparison whose OLD and NEW matched different keys names both.
  const std::vector<FsPath> two = {FsPath("old.pub"), FsPath("new\t.pub")};
  EXPECT_EQ(SummaryLine(counts, two, false),
            "2 files checked: 0 failed, 0 missing, 0 moved, 0 unlisted, 0 "
            "skipped; signatures match the keys in old.pub and new\\x09.pub\n");
  EXPECT_EQ(SummaryLine(counts, two, true),
            "{\"kind\":\"summary\",\"checked\":2,\"failed\":0,\"missing\":0,"
            "\"moved\":0,\"unlisted\":0,\"skipped\":0,"
            "\"signature_key\":"
            "\"old.pub\",\"new_signature_key\":\"new\\t.pub\"}\n");
}

}  // namespace
}  // namespace payload
