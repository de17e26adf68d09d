#include "record/manifest_recording.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "files/file_system.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/python_oracle.h"
#include "testing/test_tree.h"

namespace payload {
namespace {

using ::testing::ElementsAre;

// What a recording told, one line per call: "file PATH OUTCOME ERROR",
// "directory PATH"; the last count told and the files to read.
class RecordingLog final : public RecordingListener {
 public:
  void Walked(size_t files_to_read) override { to_read = files_to_read; }
  void FileLeftOut(std::string_view relative, FileOutcome outcome,
                   int error) override {
    lines.push_back("file " + std::string(relative) + " " +
                    std::to_string(static_cast<int>(outcome)) + " " +
                    std::to_string(error));
  }
  void DirectoryLeftOut(std::string_view relative) override {
    lines.push_back("directory " + std::string(relative));
  }
  void Told(size_t files) override { told = files; }

  std::vector<std::string> lines;
  size_t to_read = 0;
  size_t told = 0;
};

// The manifest of the ASCII-named files of at most one block below the
// directory on standard input, from hashlib and json: each root hash is
// the file's plain SHA-256. Names that are not UTF-8 and FIFOs left out.
constexpr char kOracle[] = R"(
import base64, hashlib, json, os, stat, sys
root = sys.stdin.read()
files = []
for directory, _, names in os.walk(root):
    for name in names:
        path = os.path.join(directory, name)
        if not stat.S_ISREG(os.stat(path).st_mode):
            continue
        try:
            relative = os.path.relpath(path, root).encode().decode("ascii")
        except UnicodeError:
            continue
        with open(path, "rb") as f:
            digest = hashlib.sha256(f.read()).digest()
        files.append({"path": relative, "root_hash":
                      base64.urlsafe_b64encode(digest).rstrip(b"=").decode()})
files.sort(key=lambda f: f["path"].encode())
sys.stdout.write(json.dumps({"block_size": 4096, "files": files,
                             "format": "treehash", "hash_block_size": 4096},
                            separators=(",", ":"), sort_keys=True))
)";

// The text given to the sink is the manifest, whole, with or without a
// tick (a run on this thread or on one of its own); what is left out is
// told in path order.
TEST(RecordManifestTest, GivesTheManifestAndTellsWhatIsLeftOut) {
  fstest::TempDir tmp;
  const std::string root = tmp / "root";
  fstest::MakeDirectory(root);
  fstest::MakeDirectory(root + "/b");
  fstest::MakeFile(root + "/a", "alpha");
  fstest::MakeFile(root + "/b/c", std::string(4096, 'x'));
  fstest::MakeFile(root + "/b/d", "");
  fstest::MakeFile(root + "/j\xff", "not UTF-8");
  ASSERT_EQ(::mkfifo((root + "/k").c_str(), 0644), 0);
  const Result<std::string> expected = RunPython(kOracle, root);
  ASSERT_TRUE(expected) << expected.error().message;
  const UniqueFd fd =
      fstest::ValueOrDefault(OpenPath(FsPath(root), O_PATH | O_DIRECTORY));
  for (const bool ticked : {false, true}) {
    std::string text;
    RecordingLog log;
    size_t ticks = 0;
    TreePipelineOptions options;
    options.budget.workers = 2;
    const Result<uint64_t> size = RecordManifest(
        fd.get(), options,
        [&](std::string_view piece) {
          text.append(piece);
          return true;
        },
        &log, ticked ? std::function<void()>([&] { ++ticks; }) : nullptr,
        std::chrono::milliseconds(1));
    ASSERT_TRUE(size) << size.error().message;
    EXPECT_EQ(*size, text.size());
    EXPECT_EQ(text, *expected) << ticked;
    EXPECT_THAT(
        log.lines,
        ElementsAre(
            "file j\xff " +
                std::to_string(static_cast<int>(FileOutcome::kUnnamable)) +
                " 0",
            "file k " +
                std::to_string(static_cast<int>(FileOutcome::kUnreadable)) +
                " " + std::to_string(EINVAL)))
        << ticked;
    EXPECT_EQ(log.told, 5u);
  }
}

// A sink that says no stops the run: nothing more is given, and not every
// file is told.
TEST(RecordManifestTest, SinkThatRefusesStopsTheRun) {
  fstest::TempDir tmp;
  const std::string root = tmp / "root";
  fstest::MakeDirectory(root);
  // About 700 KiB of entries: several pieces.
  for (int i = 0; i < 3000; ++i) {
    fstest::MakeFile(
        root + "/" + std::to_string(100000 + i) + std::string(150, 'n'),
        std::to_string(i));
  }
  const UniqueFd fd =
      fstest::ValueOrDefault(OpenPath(FsPath(root), O_PATH | O_DIRECTORY));
  for (const bool ticked : {false, true}) {
    size_t pieces = 0;
    RecordingLog log;
    TreePipelineOptions options;
    options.budget.workers = 1;
    const Result<uint64_t> size = RecordManifest(
        fd.get(), options,
        [&](std::string_view) {
          ++pieces;
          return false;
        },
        &log, ticked ? std::function<void()>([] {}) : nullptr,
        std::chrono::milliseconds(1));
    ASSERT_TRUE(size);
    EXPECT_EQ(pieces, 1u) << ticked;
    EXPECT_LT(log.told, 3000u) << ticked;
    EXPECT_TRUE(log.lines.empty());
  }
}

// The output's file now, by identity, when it is a regular file; its name
// below the root only when given.
TEST(OwnFilesOfOutputTest, IdentityAndName) {
  fstest::TempDir tmp;
  fstest::MakeFile(tmp / "out.json", "old");
  fstest::MakeSymlink("out.json", tmp / "link.json");
  const UniqueFd dir =
      fstest::ValueOrDefault(OpenPath(FsPath(tmp.path()), O_PATH));
  struct stat status;
  ASSERT_EQ(::stat((tmp / "out.json").c_str(), &status), 0);
  const OwnFiles existing =
      OwnFilesOfOutput(dir.get(), FsPath("out.json"), FsPath("sub/out.json"));
  ASSERT_EQ(existing.identities.size(), 1u);
  EXPECT_TRUE(existing.identities[0] == IdentityOf(status));
  EXPECT_EQ(existing.output, FsPath("sub/out.json"));
  EXPECT_FALSE(existing.remove_stale_staging);
  // A link is replaced, not written through: its target is no output.
  const OwnFiles link =
      OwnFilesOfOutput(dir.get(), FsPath("link.json"), std::nullopt);
  EXPECT_TRUE(link.identities.empty());
  EXPECT_TRUE(link.output.empty());
  EXPECT_TRUE(OwnFilesOfOutput(dir.get(), FsPath("new.json"), std::nullopt)
                  .identities.empty());
}

}  // namespace
}  // namespace payload
