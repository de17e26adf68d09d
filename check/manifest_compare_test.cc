/*
 * Tests CompareEntries and PathsInNeither on short entry lists built in memory, so no manifest is
 * opened or signature checked. Small numbers stand for contents: the same number on both sides
 * means the same hash. OLD's list is built first, because NewBeside takes it to build NEW's. A
 * RecordingSink turns what is told into text, which lets the tests check the order of the lines as
 * well as their words, and the counts are compared beside them.
 */
#include "check/manifest_compare.h"

#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "manifest/manifest_writer.h"
#include "testing/entry_lists.h"
#include "testing/root_hashes.h"
#include "testing/test_tree.h"

namespace payload {
namespace {

using testing::ElementsAreArray;

using fstest::Entries;
using fstest::EntryList;
using fstest::NewBeside;

// Keeps each line as its kind and path, with the target after an arrow when there is one, as in
// "MOVED m -> n". The reason is dropped, so these tests do not cover it.
class RecordingSink final : public ReportSink {
 public:
  void Line(LineKind kind, std::string_view path, std::string_view to,
            std::string_view) override {
    // Indexed by the value of LineKind, so the words must stay in the order of its enumerators; a
    // value past the fifth would read beyond the array.
    static const char* const kWords[] = {"FAILED", "MISSING", "MOVED",
                                         "UNLISTED", "SKIPPED"};
    std::string line = kWords[static_cast<int>(kind)];
    line.append(1, ' ').append(path);
    if (!to.empty()) line.append(" -> ").append(to);
    lines.push_back(line);
  }
  std::vector<std::string> lines;
};

// NEW's entries stand for a walked tree: told in path order whatever
// NEW's order, so that lines and moves are those of a tree check.
TEST(CompareEntriesTest, NewStandsForTheTree) {
  // In the second row, OLD's m (2) is gone and NEW's n alone has hash 2 without being in OLD, so
  // the two make one move and n is not told as unlisted. Two new copies of a gone file, as c1 and
  // c2 of a, leave no single target, so no move is told.
  const struct {
    const char* label;
    // (path, hash) in each manifest's order.
    std::vector<std::pair<std::string, int>> old_entries, new_entries;
    std::vector<std::string> paths;
    // Lines for OLD's entries come first, in OLD's order, and the unlisted ones follow in byte
    // order. The checked count includes entries that are gone: OLD c, a, b against NEW a, b gives
    // 3 checked, 1 failed and 1 missing.
    std::vector<std::string> lines;
    // checked, failed, missing, moved, unlisted
    std::vector<size_t> counts;
    // With it set, OLD a, g, m against NEW a, n checks only a: m is not paired with n though both
    // have hash 2.
    bool ignore_missing = false;
    // Not the same as a checked count of 0: the last row has that count with an empty OLD and no
    // paths, yet expects false.
    bool checked_nothing = false;
  } rows[] = {
      {"identical",
       {{"a", 1}, {"b/c", 2}},
       {{"a", 1}, {"b/c", 2}},
       {},
       {},
       {2, 0, 0, 0, 0}},
      {"NEW unsorted: a move found, unlisted in byte order",
       {{"a", 1}, {"m", 2}, {"x", 3}},
       {{"x", 3}, {"z", 8}, {"n", 2}, {"b", 7}, {"a", 1}},
       {},
       {"MOVED m -> n", "UNLISTED b", "UNLISTED z"},
       {3, 0, 0, 1, 2}},
      {"OLD unsorted: lines in OLD's order",
       {{"c", 1}, {"a", 2}, {"b", 3}},
       {{"a", 9}, {"b", 3}},
       {},
       {"MISSING c", "FAILED a"},
       {3, 1, 1, 0, 0}},
      {"moved and changed is no move",
       {{"a", 1}, {"b", 2}},
       {{"a", 1}, {"c", 3}},
       {},
       {"MISSING b", "UNLISTED c"},
       {2, 0, 1, 0, 1}},
      {"swapped contents",
       {{"a", 1}, {"b", 2}},
       {{"a", 2}, {"b", 1}},
       {},
       {"FAILED a", "FAILED b"},
       {2, 2, 0, 0, 0}},
      {"one gone, two new copies: no move",
       {{"a", 1}, {"k", 5}},
       {{"c1", 1}, {"c2", 1}, {"k", 5}},
       {},
       {"MISSING a", "UNLISTED c1", "UNLISTED c2"},
       {2, 0, 1, 0, 2}},
      {"a subset: 'a' does not cover 'ab'",
       {{"a/x", 1}, {"ab", 2}, {"b", 3}},
       {{"a/x", 9}, {"a/y", 4}, {"ab", 3}},
       {"a"},
       {"FAILED a/x", "UNLISTED a/y"},
       {1, 1, 0, 0, 1}},
      {"a move out of the subset is no move within it",
       {{"a/x", 1}},
       {{"b/x", 1}},
       {"a"},
       {"MISSING a/x"},
       {1, 0, 1, 0, 0}},
      {"ignore_missing: gone entries untold and uncounted, a rename unlisted",
       {{"a", 1}, {"g", 6}, {"m", 2}},
       {{"a", 9}, {"n", 2}},
       {},
       {"FAILED a", "UNLISTED n"},
       {1, 1, 0, 0, 1},
       true},
      {"ignore_missing with every entry gone: nothing compared",
       {{"a", 1}},
       {{"b", 2}},
       {},
       {"UNLISTED b"},
       {0, 0, 0, 0, 1},
       true,
       true},
      {"a subset only NEW has: nothing compared",
       {{"a", 1}},
       {{"a", 1}, {"b/c", 2}},
       {"b"},
       {"UNLISTED b/c"},
       {0, 0, 0, 0, 1},
       false,
       true},
      {"no PATHs and an empty OLD: an empty comparison, not a failed one",
       {},
       {{"b", 2}},
       {},
       {"UNLISTED b"},
       {0, 0, 0, 0, 1}},
  };
  for (const auto& row : rows) {
    const ManifestEntries old_entries = Entries(row.old_entries);
    const NewEntries new_entries = NewBeside(old_entries, row.new_entries);
    std::vector<FsPath> paths;
    for (const std::string& path : row.paths) paths.emplace_back(path);
    RecordingSink sink;
    const ComparedEntries compared = CompareEntries(
        {old_entries, new_entries, paths, row.ignore_missing}, &sink);
    const VerifyCounts& counts = compared.counts;
    EXPECT_EQ(compared.checked_nothing, row.checked_nothing) << row.label;
    EXPECT_THAT(sink.lines, ElementsAreArray(row.lines)) << row.label;
    EXPECT_THAT(
        (std::vector<size_t>{counts.checked, counts.failed, counts.missing,
                             counts.moved, counts.unlisted}),
        ElementsAreArray(row.counts))
        << row.label;
    // CompareEntries hands over each file as hashed or outside the paths, so none can be skipped.
    EXPECT_EQ(counts.skipped, 0u) << row.label;
  }
}

// Excluded entries of either manifest are left out, a path in both
// counted once.
TEST(CompareEntriesTest, ExcludedEntriesOfEitherSide) {
  const ManifestEntries old_entries =
      Entries({{"a.o", 1}, {"keep", 2}, {"cache/x", 3}, {"both.o", 4}});
  const NewEntries new_entries = NewBeside(
      old_entries, {{"keep", 2}, {"cache/y", 5}, {"new.o", 6}, {"both.o", 7}});
  // The run without rules shows that the excluded paths would otherwise give five lines, so the
  // silence of the second run is due to the rules.
  for (const bool excluding : {false, true}) {
    Result<Exclusions> rules =
        Exclusions::Parse(excluding ? std::vector<std::string>{"*.o", "cache/"}
                                    : std::vector<std::string>{});
    ASSERT_TRUE(rules);
    RecordingSink sink;
    const ComparedEntries compared =
        CompareEntries({old_entries, new_entries, {}, false, *rules}, &sink);
    if (!excluding) {
      EXPECT_THAT(
          sink.lines,
          ElementsAreArray({"MISSING a.o", "MISSING cache/x", "FAILED both.o",
                            "UNLISTED cache/y", "UNLISTED new.o"}));
      EXPECT_EQ(compared.counts.excluded, 0u);
      continue;
    }
    EXPECT_THAT(sink.lines, ElementsAreArray(std::vector<std::string>{}));
    // Only "keep" matches no rule, and with hash 2 on both sides it is counted without a line.
    EXPECT_EQ(compared.counts.checked, 1u);
    // a.o, cache/x, both.o of OLD; cache/y and new.o of NEW alone.
    EXPECT_EQ(compared.counts.excluded, 5u);
  }
}

// A PATH names something when an entry of either manifest is at or below
// it, by whole components.
TEST(CompareEntriesTest, PathsInNeither) {
  const ManifestEntries old_entries = Entries({{"a/x", 1}, {"only-old", 2}});
  const NewEntries new_entries = NewBeside(old_entries, {{"b/y", 3}});
  // "only-old" is known from OLD alone and "b" from NEW alone. "ab" merely begins like "a", and
  // "a/x/z" lies below an entry, not at or above one, so neither names anything.
  const std::vector<FsPath> paths = {
      FsPath("a"),  FsPath("a/x"),   FsPath("b"), FsPath("only-old"),
      FsPath("ab"), FsPath("a/x/z"), FsPath("c")};
  std::vector<std::string> unknown;
  for (const FsPath& path : PathsInNeither({old_entries, new_entries, paths})) {
    unknown.push_back(path.bytes());
  }
  // The order is that of the paths given; byte order would put "a/x/z" before "ab".
  EXPECT_THAT(unknown, ElementsAreArray({"ab", "a/x/z", "c"}));
}

}  // namespace
}  // namespace payload
