/*
 * Checks that a NewEntries gives back the entries it was given, and counts the shared ones as
 * expected, however they arrive. The first test adds small lists beside an OLD list and reads them
 * back. The second writes manifests to a file and compares reading by file, by descriptor and
 * through Take with what a plain ManifestEntries makes of the same text, refusals and their
 * messages included.
 */
#include "manifest/manifest_entries.h"

#include <fcntl.h>

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "gtest/gtest.h"
#include "manifest/manifest_reader.h"
#include "manifest/manifest_writer.h"
#include "testing/entry_lists.h"
#include "testing/root_hashes.h"
#include "testing/test_tree.h"

namespace payload {
namespace {

RootHash Hash(int id) { return fstest::NumberedHash(id); }

using fstest::Entries;
using fstest::EntryList;
using fstest::NewBeside;

// What a NewEntries holds is what was added, in its order, whichever
// entries it holds as OLD's; in path order it finds every one of them.
TEST(NewEntriesTest, HoldsWhatWasAdded) {
  // shared follows from the cursor's walk over OLD. In the second row "a" and "e" match, "b" has
  // another hash and "d" moves the cursor past "b" and "c", which gives 2. With "a" twice, the
  // first match moves the cursor on, so the second "a" is held as NEW's own.
  const struct {
    const char* label;
    EntryList old_entries, new_entries;
    size_t shared;
  } rows[] = {
      {"the same", {{"a", 1}, {"b/c", 2}}, {{"a", 1}, {"b/c", 2}}, 2},
      {"changed, gone, added",
       {{"a", 1}, {"b", 2}, {"c", 3}, {"e", 5}},
       {{"a", 1}, {"b", 9}, {"d", 4}, {"e", 5}},
       2},
      {"OLD in another order", {{"z", 1}, {"a", 2}}, {{"a", 2}, {"z", 1}}, 2},
      {"NEW in another order: fewer found, the same entries",
       {{"a", 1}, {"b", 2}},
       {{"b", 2}, {"a", 1}},
       1},
      {"a path twice", {{"a", 1}}, {{"a", 1}, {"a", 1}}, 1},
      {"empty OLD", {}, {{"a", 1}}, 0},
  };
  for (const auto& row : rows) {
    // Kept in a variable of its own because held refers to it for as long as it is read.
    const ManifestEntries old_entries = Entries(row.old_entries);
    const NewEntries held = NewBeside(old_entries, row.new_entries);
    EntryList back;
    for (size_t i = 0; i < held.size(); ++i) {
      back.emplace_back(std::string(held.path(i)), held.root_hash(i)[0]);
    }
    EXPECT_EQ(back, row.new_entries) << row.label;
    EXPECT_EQ(held.shared(), row.shared) << row.label;
  }
}

// Read from a file or as a stream, or taken from ManifestEntries whole, a
// manifest gives a NewEntries what it gives ManifestEntries, and one that
// lists a path twice is refused alike.
TEST(NewEntriesTest, ReadAsManifestEntriesAre) {
  const std::string a = EncodeRootHash(std::string(32, 'a'));
  const std::string b = EncodeRootHash(std::string(32, 'b'));
  const auto text =
      [](const std::vector<std::pair<std::string, std::string>>& files) {
        std::string t = "{\"block_size\":4096,\"files\":[";
        for (size_t i = 0; i < files.size(); ++i) {
          if (i > 0) t += ',';
          t += "{\"path\":\"" + files[i].first + "\",\"root_hash\":\"" +
               files[i].second + "\"}";
        }
        return t + "],\"format\":\"treehash\",\"hash_block_size\":4096}";
      };
  const ManifestEntries old_entries = [&] {
    ManifestEntries entries;
    EXPECT_TRUE(ParseManifest(text({{"x", a}, {"y", a}}), &entries).ok());
    return entries;
  }();
  // The first manifest is accepted. The next two list a path twice, side by side and then apart,
  // so that the repetition shows only after sorting; the last has a root hash that is not 43
  // characters long.
  for (const std::string& manifest :
       {text({{"x", a}, {"y", b}, {"z", a}}), text({{"x", a}, {"x", a}}),
        text({{"y", a}, {"x", a}, {"y", a}}), text({{"x", "short"}})}) {
    fstest::TempDir dir;
    fstest::MakeFile(dir / "m.json", manifest);
    std::optional<ReadableFile> whole_file =
        fstest::ValueOrNone(ReadableFile::Open(FsPath(dir / "m.json")));
    std::optional<ReadableFile> new_file =
        fstest::ValueOrNone(ReadableFile::Open(FsPath(dir / "m.json")));
    ASSERT_TRUE(whole_file && new_file);
    const UniqueFd stream_fd(
        ::open((dir / "m.json").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(stream_fd.valid());
    ManifestEntries whole;
    NewEntries held(old_entries), streamed(old_entries), taken(old_entries);
    const Status expected = ReadManifest(*whole_file, &whole);
    // Both reads run while this list is built, so each store is already filled, or its read
    // refused, when the body first runs.
    for (const auto& [how, got, store] :
         {std::tuple("file", ReadManifest(*new_file, &held), &held),
          std::tuple("stream",
                     ReadManifestStream(stream_fd.get(), nullptr, &streamed),
                     &streamed)}) {
      EXPECT_EQ(got.ok(), expected.ok()) << how << manifest;
      if (!got.ok() && !expected.ok()) {
        EXPECT_EQ(got.error().message, expected.error().message) << how;
      }
      if (!got.ok() || !expected.ok()) continue;
      // Stops here on a mismatch, since path and root_hash need an index below size().
      ASSERT_EQ(store->size(), whole.size()) << how;
      for (size_t i = 0; i < whole.size(); ++i) {
        EXPECT_EQ(store->path(i), whole.path(i)) << how;
        EXPECT_EQ(store->root_hash(i), whole.root_hash(i)) << how;
      }
    }
    if (!expected.ok()) continue;
    ManifestEntries copy;
    // Take empties its source, and whole is still needed for the comparisons below, so a copy is
    // handed over.
    for (size_t i = 0; i < whole.size(); ++i) {
      copy.Add(whole.path(i), whole.root_hash(i));
    }
    // An entry from before must not survive Take, nor shift the indices of those that follow.
    taken.Add("left over", Hash(7));
    taken.Take(std::move(copy));
    ASSERT_EQ(taken.size(), whole.size());
    for (size_t i = 0; i < whole.size(); ++i) {
      EXPECT_EQ(taken.path(i), whole.path(i));
      EXPECT_EQ(taken.root_hash(i), whole.root_hash(i));
    }
    // Both are 1 for the accepted manifest: "x" has OLD's hash, "y" has a new one and "z" is not
    // in OLD. A text read a second time by the JSON parser is not counted twice, as Clear resets
    // the count.
    EXPECT_EQ(taken.shared(), held.shared());
    // ManifestEntries takes them as they are.
    ManifestEntries moved;
    moved.Add("left over", Hash(7));
    ManifestEntries again = Entries({{"p", 1}, {"q", 2}});
    moved.Take(std::move(again));
    // Two rather than three: the move replaces the entry added before.
    ASSERT_EQ(moved.size(), 2u);
    EXPECT_EQ(moved.path(1), "q");
  }
}

}  // namespace
}  // namespace payload
