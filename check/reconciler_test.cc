/*
 * Drives a Reconciler with tree results written out in the tests, so that no file system is read,
 * and compares the lines, counts and verdict that come out. A run adds the manifest's entries,
 * sets the options, makes a Reconciler over a sink, hands it the files one by one in path order
 * with Take, and calls Finish with a function that gives a file's path for its number. Small
 * integers name the hashes, so a match, a difference or a move shows in the numbers. The last test
 * calls FindMoves alone, on pairs of number and hash.
 */
#include "check/reconciler.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "check/move_finder.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/root_hashes.h"

namespace payload {
namespace {

using testing::ElementsAreArray;

// Equal ids must give equal hashes and different ids different ones, since matches and moves rest
// on that. OkLinesInTheManifestsOrder also reads the id back from the hash's first byte.
RootHash Hash(int id) { return fstest::NumberedHash(id); }

// A file as the pipeline would tell it.
struct FakeFile {
  // Read again by Finish's callback through the file's index, so a list of files must stay as it
  // is from the first Take until Finish returns.
  std::string path;
  FileOutcome outcome = FileOutcome::kHashed;
  // An id for Hash(), not a digest. Files whose content was not read leave it 0 and are still
  // passed with Hash(0), which must not count for them: the outcome decides whether the hash means
  // anything.
  int hash = 0;
  // An errno value, used with kUnreadable. 0 there means a failure without a code, told as "cannot
  // be read" with nothing after it.
  int error = 0;
  // Used with kOwn. It is compared with ReconcileOptions::signature, which the table test sets to
  // 1: a listed file with 1 passes unread, while one with kOwnByName fails. An unlisted own file
  // gets no line.
  uint32_t own = 0;
};

FakeFile Hashed(std::string path, int hash) {
  return {std::move(path), FileOutcome::kHashed, hash};
}
// The 0 fills the hash, which comes before error in the aggregate's order.
FakeFile Unreadable(std::string path, int error) {
  return {std::move(path), FileOutcome::kUnreadable, 0, error};
}
FakeFile Unnamable(std::string path) {
  return {std::move(path), FileOutcome::kUnnamable};
}
FakeFile Own(std::string path, uint32_t own) {
  return {std::move(path), FileOutcome::kOwn, 0, 0, own};
}
FakeFile Outside(std::string path) {
  return {std::move(path), FileOutcome::kOutside};
}

// Turns each call into one line of text, such as "MOVED a -> q" or "MISSING x (gone)", so that a
// test can compare a whole report, order included, as a list of strings.
class RecordingSink final : public ReportSink {
 public:
  void Line(LineKind kind, std::string_view path, std::string_view to,
            std::string_view reason) override {
    // Indexed by the value of LineKind, so the words must stand in the enum's order. A kind put in
    // the middle of the enum would shift the words after it, and one added at its end would read
    // past the array.
    static const char* const kWords[] = {"FAILED",   "MISSING", "MOVED",
                                         "UNLISTED", "SKIPPED", "OK"};
    std::string line = kWords[static_cast<int>(kind)];
    line += ' ';
    line += path;
    // Empty means that the line has no such part: "FAILED b" has neither a target nor a reason.
    if (!to.empty()) {
      line += " -> ";
      line += to;
    }
    if (!reason.empty()) {
      line += " (";
      line += reason;
      line += ')';
    }
    lines.push_back(line);
  }
  // In the order of the calls. Tests also read its size between two Takes to see when a line went
  // out.
  std::vector<std::string> lines;
};

// One scenario: the manifest, the tree and the options, then what must come out. The rows fill it
// by position, so a new field belongs at the end with a default, and a row that sets unreported
// must spell out ignore_missing too.
struct Row {
  const char* label;
  // (path, hash) in the manifest's order.
  std::vector<std::pair<std::string, int>> entries;
  // In path order, as the pipeline tells them.
  std::vector<FakeFile> files;
  // The PATHs that narrow the check; empty means the whole tree. The files' outcomes have to agree
  // with them: a file that no PATH covers is written as Outside.
  std::vector<std::string> paths;
  // Directories whose listing failed, with "." for the root. Nothing is known about what lies
  // below them, so an entry there is told as missing and not as gone.
  std::vector<std::string> directories;
  // Goes to IsClean and not to the Reconciler: it changes the verdict on unlisted and skipped
  // files, never the lines or counts.
  bool strict;
  // The entries' lines come first, in the manifest's order, then the unlisted files, then the
  // skipped files and directories.
  std::vector<std::string> lines;
  // checked, failed, missing, moved, unlisted, skipped
  std::vector<size_t> counts;
  // What IsClean must answer. Failed, missing or moved entries make it false whatever strict says,
  // and so does a check that checked nothing.
  bool clean;
  bool ignore_missing = false;
  // A path that gets no UNLISTED or SKIPPED line and adds to neither count. It is compared as a
  // whole path, so sub/payload.json is still told, and an entry of that path is checked like the
  // others.
  std::string unreported = "";
};

// The system's text for an error differs between platforms, so it is asked for here. This does not
// fit 0, EINVAL or ENXIO, for which UnreadReason gives other words, such as "not a regular file".
std::string ReasonFor(int error) {
  return "cannot be read: " + std::string(std::strerror(error));
}

// Each row gets its own Reconciler and sink. In the row with hashes 0, 9, 5 and 7, d matches, and
// a, b and c are gone. The unlisted q has hash 0 and p has 9, so a and b moved there; no file has
// 5, so c is missing, and r with 4 stays unlisted. Checked is 4: one match, one missing and two
// moved.
TEST(ReconcilerTest, MergesEntriesAndFilesInOrder) {
  // The row with nine entries turns on what an errno says about a path. After EACCES on e and
  // ELOOP on l, either may be a directory, so e/x and l/x are missing; ENOENT, ENOTDIR, EINVAL and
  // 0 rule that out, so what lies below is gone and ignored. Checked is 4: d/x, e, e/x and l/x.
  // The entry e-x sorts between e and e/x, as '-' comes before '/', so what is known of e must
  // outlast a sibling.
  const std::vector<Row> rows = {
      {"unsorted manifest: lines keep the manifest's order",
       {{"c", 1}, {"a", 1}, {"b", 2}},
       {Hashed("a", 1), Hashed("b", 3)},
       {},
       {},
       false,
       {"MISSING c (gone)", "FAILED b"},
       {3, 1, 1, 0, 0, 0},
       false},
      {"two gone entries with one hash: no move",
       {{"x", 1}, {"y", 1}},
       {Hashed("z", 1)},
       {},
       {},
       false,
       {"MISSING x (gone)", "MISSING y (gone)", "UNLISTED z"},
       {2, 0, 2, 0, 1, 0},
       false},
      {"two unlisted files with the gone entry's hash: no move",
       {{"x", 1}},
       {Hashed("y", 1), Hashed("z", 1)},
       {},
       {},
       false,
       {"MISSING x (gone)", "UNLISTED y", "UNLISTED z"},
       {1, 0, 1, 0, 2, 0},
       false},
      {"moves whose hashes sort first and last among the gone",
       {{"a", 0}, {"b", 9}, {"c", 5}, {"d", 7}},
       {Hashed("d", 7), Hashed("p", 9), Hashed("q", 0), Hashed("r", 4)},
       {},
       {},
       false,
       {"MOVED a -> q", "MOVED b -> p", "MISSING c (gone)", "UNLISTED r"},
       {4, 0, 1, 2, 1, 0},
       false},
      {"missing only counts against the status",
       {{"a", 1}, {"b", 1}},
       {Hashed("a", 1)},
       {},
       {},
       false,
       {"MISSING b (gone)"},
       {2, 0, 1, 0, 0, 0},
       false},
      {"skipped and unlisted pass without strict",
       {{"a", 1}},
       {Hashed("a", 1), Unreadable("b", EACCES), Unnamable("c\xff"),
        Hashed("d", 2)},
       {},
       {},
       false,
       {"UNLISTED d", "SKIPPED b (" + ReasonFor(EACCES) + ")",
        "SKIPPED c\xff (name is not UTF-8)"},
       {1, 0, 0, 0, 1, 2},
       true},
      {"skipped fails with strict",
       {{"a", 1}},
       {Hashed("a", 1), Unreadable("b", EINVAL)},
       {},
       {},
       true,
       {"SKIPPED b (not a regular file)"},
       {1, 0, 0, 0, 0, 1},
       false},
      {"a PATH a covers a/x but not ab",
       {{"a/x", 1}, {"ab", 1}, {"b", 1}},
       {Hashed("a/x", 2), Outside("ab"), Outside("b")},
       {"a"},
       {},
       false,
       {"FAILED a/x"},
       {1, 1, 0, 0, 0, 0},
       false},
      {"own files: the manifest fails, the signature passes, neither is "
       "unlisted",
       {{"old.sig", 1}, {"payload.json", 1}},
       {Own("copy", 0), Own("old.sig", 1), Own("payload.json", kOwnByName)},
       {},
       {},
       true,
       {"FAILED payload.json"},
       {2, 1, 0, 0, 0, 0},
       false},
      {"a file listed but unreadable is missing; a read failure is skipped "
       "when unlisted, before a directory of its path",
       {{"a", 1}},
       {Unreadable("a", EIO), Unreadable("d", 0), Hashed("e/f", 3)},
       {},
       {".", "d", "e"},
       false,
       {"MISSING a (cannot be read: Input/output error)", "UNLISTED e/f",
        "SKIPPED . (directory cannot be listed)", "SKIPPED d (cannot be read)",
        "SKIPPED d (directory cannot be listed)",
        "SKIPPED e (directory cannot be listed)"},
       {1, 0, 1, 0, 1, 4},
       false},
      {"directories outside the paths are not reported; those holding one "
       "are",
       {},
       {Outside("a/b"), Outside("x")},
       {"a/b"},
       {"a", "x"},
       false,
       {"SKIPPED a (directory cannot be listed)"},
       {0, 0, 0, 0, 0, 1},
       false},
      {"a PATH that selects no entry checks nothing",
       {{"a", 1}},
       {Outside("a"), Hashed("b", 2)},
       {"b"},
       {},
       false,
       {"UNLISTED b"},
       {0, 0, 0, 0, 1, 0},
       false},
      {"ignore missing: gone entries are neither told nor counted, a renamed "
       "file is unlisted, an unreadable one still missing",
       {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}},
       {Hashed("a", 9), Unreadable("c", EACCES), Hashed("d", 4),
        Hashed("e", 2)},
       {},
       {},
       false,
       {"FAILED a", "MISSING c (cannot be read: Permission denied)",
        "UNLISTED e"},
       {3, 1, 1, 0, 1, 0},
       false,
       true},
      {"ignore missing: below a directory not listed, or a file whose "
       "open leaves open whether it is one, an entry may be there and is "
       "missing; below a file gone, no directory or read, one is gone",
       {{"d/x", 1},
        {"e", 2},
        {"e-x", 3},
        {"e/x", 4},
        {"g/x", 5},
        {"l/x", 6},
        {"n/x", 7},
        {"r/x", 8},
        {"s/x", 9}},
       {Unreadable("e", EACCES), Unreadable("g", ENOENT),
        Unreadable("l", ELOOP), Unreadable("n", ENOTDIR), Unreadable("r", 0),
        Unreadable("s", EINVAL)},
       {},
       {"d"},
       false,
       {"MISSING d/x (below a directory that cannot be listed)",
        "MISSING e (cannot be read: Permission denied)",
        "MISSING e/x (below a file that cannot be read)",
        "MISSING l/x (below a file that cannot be read)",
        "SKIPPED d (directory cannot be listed)",
        "SKIPPED g (" + ReasonFor(ENOENT) + ")",
        "SKIPPED l (" + ReasonFor(ELOOP) + ")",
        "SKIPPED n (" + ReasonFor(ENOTDIR) + ")", "SKIPPED r (cannot be read)",
        "SKIPPED s (not a regular file)"},
       {4, 0, 4, 0, 0, 6},
       false,
       true},
      {"ignore missing: with the root not listed, every entry may be there",
       {{"a", 1}, {"b/c", 2}},
       {},
       {},
       {"."},
       false,
       {"MISSING a (below a directory that cannot be listed)",
        "MISSING b/c (below a directory that cannot be listed)",
        "SKIPPED . (directory cannot be listed)"},
       {2, 0, 2, 0, 0, 1},
       false,
       true},
      {"an entry below a directory not listed is missing, not moved to a "
       "copy of it",
       {{"d/x", 1}, {"y", 2}},
       {Hashed("c", 1), Hashed("y", 2)},
       {},
       {"d"},
       false,
       {"MISSING d/x (below a directory that cannot be listed)", "UNLISTED c",
        "SKIPPED d (directory cannot be listed)"},
       {2, 0, 1, 0, 1, 1},
       false},
      {"ignore missing: a renamed file passes without strict",
       {{"a", 1}, {"b", 2}},
       {Hashed("a", 1), Hashed("c", 2)},
       {},
       {},
       false,
       {"UNLISTED c"},
       {1, 0, 0, 0, 1, 0},
       true,
       true},
      {"ignore missing: a renamed file fails with strict",
       {{"a", 1}, {"b", 2}},
       {Hashed("a", 1), Hashed("c", 2)},
       {},
       {},
       true,
       {"UNLISTED c"},
       {1, 0, 0, 0, 1, 0},
       false,
       true},
      {"ignore missing: every entry gone checks nothing",
       {{"a", 1}},
       {},
       {},
       {},
       false,
       {},
       {0, 0, 0, 0, 0, 0},
       false,
       true},
      {"ignore missing: an empty manifest of an empty tree",
       {},
       {},
       {},
       {},
       true,
       {},
       {0, 0, 0, 0, 0, 0},
       true,
       true},
      {"an empty manifest of an empty tree",
       {},
       {},
       {},
       {},
       true,
       {},
       {0, 0, 0, 0, 0, 0},
       true},
      {"a manifest kept elsewhere: the tree's payload.json is checked when "
       "listed",
       {{"a", 1}, {"payload.json", 2}},
       {Hashed("a", 1), Hashed("payload.json", 3)},
       {},
       {},
       true,
       {"FAILED payload.json"},
       {2, 1, 0, 0, 0, 0},
       false,
       false,
       "payload.json"},
      {"a manifest kept elsewhere: the tree's payload.json unlisted or "
       "unreadable is not told; another of that name is",
       {{"a", 1}},
       {Hashed("a", 1), Unreadable("payload.json", EACCES),
        Hashed("sub/payload.json", 2)},
       {},
       {},
       true,
       {"UNLISTED sub/payload.json"},
       {1, 0, 0, 0, 1, 0},
       false,
       false,
       "payload.json"},
  };
  for (const Row& row : rows) {
    ManifestEntries entries;
    // The order of these calls is the manifest's order, which the lines follow even where the
    // paths are not sorted.
    for (const auto& [path, hash] : row.entries) entries.Add(path, Hash(hash));
    ReconcileOptions options;
    for (const std::string& path : row.paths) {
      options.paths.push_back(FsPath(path));
    }
    // Makes own value 1 the signature, as in Own("old.sig", 1). Rows without own files are not
    // touched by it.
    options.signature = 1;
    options.ignore_missing = row.ignore_missing;
    options.unreported = row.unreported;
    RecordingSink sink;
    Reconciler reconciler(entries, options, &sink);
    // Comes before the first Take, because a Take can already settle the entries that sort before
    // its file. When e is taken, d/x must be known to lie below a directory that was not listed,
    // or it would pass as gone.
    reconciler.SetIncompleteDirectories(row.directories);
    // The files must come in path order: a later path is what shows that an entry before it has no
    // file.
    for (uint32_t f = 0; f < row.files.size(); ++f) {
      const FakeFile& file = row.files[f];
      TreeFileResult result;
      // The number that Finish hands back to its callback to get the path.
      result.file = f;
      result.path = file.path;
      result.outcome = file.outcome;
      result.hash = Hash(file.hash);
      result.error = file.error;
      result.own = file.own;
      reconciler.Take(result);
    }
    // Settles what the Takes left open: entries after the last file, lines held back behind a gone
    // entry, moves, and then the unlisted and skipped lines.
    reconciler.Finish([&](uint32_t f) { return row.files[f].path; });
    EXPECT_THAT(sink.lines, ElementsAreArray(row.lines)) << row.label;
    const VerifyCounts& c = reconciler.counts();
    // The order here must be that of Row::counts.
    EXPECT_THAT((std::vector<size_t>{c.checked, c.failed, c.missing, c.moved,
                                     c.unlisted, c.skipped}),
                ElementsAreArray(row.counts))
        << row.label;
    // Counts alone can't decide this. With each entry gone and ignored the counts are all 0 and
    // the check is not clean, but with an empty manifest of an empty tree they are all 0 too and
    // it is clean. CheckedNothing tells the two apart.
    EXPECT_EQ(IsClean(c, reconciler.CheckedNothing(), row.strict), row.clean)
        << row.label;
    // What the progress display counts ends at the summary's count.
    EXPECT_EQ(reconciler.entries_met(), c.checked) << row.label;
  }
}

// An entry's line goes out as soon as it and every entry before it are
// decided, before the rest of the tree is known; a gone entry holds the
// lines after it until every file is known, for it may have moved.
TEST(ReconcilerTest, TellsLinesAsTheyAreDecided) {
  ManifestEntries entries;
  entries.Add("a", Hash(1));
  entries.Add("b", Hash(1));
  entries.Add("c", Hash(2));
  entries.Add("d", Hash(1));
  RecordingSink sink;
  // Default options: gone entries are told and matches are not.
  Reconciler reconciler(entries, {}, &sink);
  const std::vector<FakeFile> files = {Hashed("a", 9), Hashed("b", 9),
                                       Hashed("d", 9), Hashed("e", 2)};
  std::vector<size_t> lines_after;
  std::vector<size_t> met_after;
  for (uint32_t f = 0; f < files.size(); ++f) {
    // The outcome keeps its default here, which the Reconciler treats as a file that was hashed.
    TreeFileResult result;
    result.file = f;
    result.path = files[f].path;
    result.hash = Hash(files[f].hash);
    reconciler.Take(result);
    lines_after.push_back(sink.lines.size());
    met_after.push_back(reconciler.entries_met());
  }
  // a and b differ, so each Take brings a line. With d, c is known to be gone but may have moved,
  // so d's failure waits behind it and the count stays at 2. Taking e does not free it either, as
  // a later file could have e's hash too.
  EXPECT_THAT(lines_after, ElementsAreArray({1u, 2u, 2u, 2u}));
  // c is met as gone when d comes; the unlisted e is no entry.
  EXPECT_THAT(met_after, ElementsAreArray({1u, 2u, 4u, 4u}));
  // Only now is e known to be the one unlisted file with hash 2 and c the one gone entry with it.
  // The move is told, and d's line follows it.
  reconciler.Finish([&](uint32_t f) { return files[f].path; });
  EXPECT_THAT(sink.lines, ElementsAreArray({"FAILED a", "FAILED b",
                                            "MOVED c -> e", "FAILED d"}));
}

// With ok_lines each entry that matches is told as OK in the manifest's
// order among the others, each with the hashes a line carries; without, no
// OK line is told.
TEST(ReconcilerTest, OkLinesInTheManifestsOrder) {
  // The manifest starts with c, which is the third file taken, so the OK lines of a and c have to
  // be put back into this order. Entry d is gone, and e has its hash.
  ManifestEntries entries;
  entries.Add("c", Hash(3));
  entries.Add("a", Hash(1));
  entries.Add("b", Hash(2));
  entries.Add("d", Hash(4));
  const std::vector<FakeFile> files = {Hashed("a", 1), Hashed("b", 9),
                                       Hashed("c", 3), Hashed("e", 4)};
  for (const bool ok_lines : {false, true}) {
    // Line does nothing here, so the list holds just what arrives through Detailed, which carries
    // the expected and actual hashes.
    struct HashSink final : public ReportSink {
      void Line(LineKind, std::string_view, std::string_view,
                std::string_view) override {}
      void Detailed(LineKind kind, std::string_view path,
                    const LineFacts& facts) override {
        const auto number = [](const RootHash* hash) {
          // A null hash means that the line does not carry it, and is written as "-".
          return hash == nullptr ? std::string("-")
                                 : std::to_string(int{(*hash)[0]});
        };
        lines.push_back(std::to_string(static_cast<int>(kind)) + " " +
                        std::string(path) + " " + number(facts.expected) + " " +
                        number(facts.actual));
      }
      std::vector<std::string> lines;
    } sink;
    ReconcileOptions options;
    options.ok_lines = ok_lines;
    Reconciler reconciler(entries, options, &sink);
    for (uint32_t f = 0; f < files.size(); ++f) {
      TreeFileResult result;
      result.file = f;
      result.path = files[f].path;
      result.hash = Hash(files[f].hash);
      reconciler.Take(result);
    }
    reconciler.Finish([&](uint32_t f) { return files[f].path; });
    const std::string ok = std::to_string(static_cast<int>(LineKind::kOk));
    const std::string failed =
        std::to_string(static_cast<int>(LineKind::kFailed));
    const std::string moved =
        std::to_string(static_cast<int>(LineKind::kMoved));
    // b's line has both hashes, the manifest's 2 and the file's 9. An OK or MOVED line has only
    // the expected one, since the file's hash is the same. All four entries count as checked in
    // both runs, the moved d among them.
    std::vector<std::string> expected = {ok + " c 3 -", ok + " a 1 -",
                                         failed + " b 2 9", moved + " d 4 -"};
    if (!ok_lines) expected = {failed + " b 2 9", moved + " d 4 -"};
    EXPECT_EQ(sink.lines, expected) << ok_lines;
    // OK lines count as nothing but checked.
    EXPECT_EQ(reconciler.counts().checked, 4u);
    EXPECT_EQ(reconciler.counts().failed, 1u);
  }
}

// With ignore_missing a gone entry holds back no line: it can have no
// MOVED line to wait for.
TEST(ReconcilerTest, IgnoredGoneEntriesHoldNoLineBack) {
  ManifestEntries entries;
  entries.Add("a", Hash(1));
  entries.Add("b", Hash(2));
  entries.Add("c", Hash(3));
  const std::vector<FakeFile> files = {Hashed("a", 9), Hashed("c", 9)};
  // Finish is left out on purpose of the measure: only lines told during a Take count here.
  for (const bool ignore_missing : {false, true}) {
    ReconcileOptions options;
    options.ignore_missing = ignore_missing;
    RecordingSink sink;
    Reconciler reconciler(entries, options, &sink);
    std::vector<size_t> lines_after;
    for (uint32_t f = 0; f < files.size(); ++f) {
      TreeFileResult result;
      result.file = f;
      result.path = files[f].path;
      result.hash = Hash(files[f].hash);
      reconciler.Take(result);
      lines_after.push_back(sink.lines.size());
    }
    // a fails at once. When c comes, b is known to be gone: without ignore_missing c's line waits
    // behind it and the count stays 1, and with it the line goes out and makes 2.
    EXPECT_THAT(lines_after, ElementsAreArray({1u, ignore_missing ? 2u : 1u}))
        << ignore_missing;
  }
}

// Excluded entries are neither checked nor told, by their own name or a
// directory above them; what the tree left out counts once with an entry
// of its path, an excluded directory once, and nothing outside the PATHs.
TEST(ReconcilerTest, ExcludedEntriesAreCountedNotChecked) {
  // The rows share five entries: a.o, b/x.o, c/d/e, c/f and g. With "*.o" the excluded count is 3:
  // a.o, both an entry and a left-out file but counted once, b/x.o and new.o. In the last row,
  // b/x.o and c/d/e are excluded entries within the PATHs, b/z.o is a left-out file within them,
  // and c is a directory above c/d, which makes 4; a.o and new.o lie outside.
  const struct {
    const char* label;
    std::vector<std::string> patterns;
    std::vector<std::string> paths;
    // What the walk left out: (path, is a directory).
    std::vector<std::pair<std::string, bool>> left_out;
    std::vector<std::string> lines;
    // checked, missing, unlisted, excluded
    std::vector<size_t> counts;
  } rows[] = {
      {"no exclusions: the gone entries are missing",
       {},
       {},
       {},
       {"MISSING b/x.o (gone)", "MISSING c/d/e (gone)", "UNLISTED new.o"},
       {5, 2, 1, 0}},
      {"a name: the entry and the tree's file alike, counted once each",
       {"*.o"},
       {},
       {{"a.o", false}, {"new.o", false}},
       {"MISSING c/d/e (gone)"},
       {3, 1, 0, 3}},
      {"a directory above entries: each entry, and the directory once",
       {"c/"},
       {},
       {{"c", true}},
       {"MISSING b/x.o (gone)", "UNLISTED new.o"},
       {3, 1, 1, 3}},
      {"an anchored path with **",
       {"/c/**/e", "b/*"},
       {},
       {{"b/y", false}},
       {"UNLISTED new.o"},
       {3, 0, 1, 3}},
      {"every entry excluded: nothing checked, not a clean check",
       {"*"},
       {},
       {},
       {},
       {0, 0, 0, 5}},
      {"PATHs: what lies outside them is not counted; a directory above one "
       "is",
       {"*.o", "c/"},
       {"b", "c/d"},
       {{"a.o", false}, {"b/z.o", false}, {"c", true}, {"new.o", false}},
       {},
       {0, 0, 0, 4}},
  };
  for (const auto& row : rows) {
    ManifestEntries entries;
    // b/x.o and c/d/e have no file in the tree below, so they are gone unless a rule takes them
    // out. The other three match their files' hashes.
    for (const auto& [path, hash] : std::vector<std::pair<std::string, int>>{
             {"a.o", 1}, {"b/x.o", 2}, {"c/d/e", 3}, {"c/f", 4}, {"g", 5}}) {
      entries.Add(path, Hash(hash));
    }
    ReconcileOptions options;
    for (const std::string& path : row.paths) options.paths.emplace_back(path);
    Result<Exclusions> rules = Exclusions::Parse(row.patterns);
    // Patterns may fail to parse, and then there are no rules to read. The assertion ends the
    // whole test, so the rows after it don't run.
    ASSERT_TRUE(rules) << row.label;
    options.exclude = *rules;
    RecordingSink sink;
    Reconciler reconciler(entries, options, &sink);
    // These paths come from the row and not from the file list below, so a row can name something,
    // such as b/z.o, that appears nowhere else.
    for (const auto& [path, directory] : row.left_out) {
      reconciler.CountExcluded(path, directory);
    }
    // The tree the walk left: a.o, c/f, g and a new file, without what the
    // rules left out of it.
    std::vector<FakeFile> files;
    for (const FakeFile& file : {Hashed("a.o", 1), Hashed("c/f", 4),
                                 Hashed("g", 5), Hashed("new.o", 9)}) {
      // Also drops a file for a directory above it: with "c/", c/f goes although no pattern
      // matches its own name. The Reconciler is thus told just the files that a walk under the
      // same rules would give.
      if (!rules->ExcludesFileOrAbove(file.path)) files.push_back(file);
    }
    for (uint32_t f = 0; f < files.size(); ++f) {
      TreeFileResult result;
      result.file = f;
      result.path = files[f].path;
      result.hash = Hash(files[f].hash);
      reconciler.Take(result);
    }
    reconciler.Finish([&](uint32_t f) { return files[f].path; });
    EXPECT_THAT(sink.lines, ElementsAreArray(row.lines)) << row.label;
    const VerifyCounts& c = reconciler.counts();
    EXPECT_THAT(
        (std::vector<size_t>{c.checked, c.missing, c.unlisted, c.excluded}),
        ElementsAreArray(row.counts))
        << row.label;
    // Narrowed to nothing by exclusions or PATHs.
    EXPECT_EQ(reconciler.CheckedNothing(), c.checked == 0) << row.label;
  }
}

// With a subset, only the part's entries are checked and counted; the
// others' files, told as elsewhere, are passed over, but one gone is still
// missing or moved, in every part.
TEST(ReconcilerTest, SubsetChecksItsPartAndTellsWhatIsGone) {
  // The entries' parts of two.
  Result<std::unique_ptr<SecureHash>> created = SecureHash::Create();
  ASSERT_TRUE(created.ok());
  const std::unique_ptr<SecureHash> hash = std::move(*created);
  std::vector<std::string> mine, theirs;
  // A path's part follows from its hash and can't be chosen, so names are tried in turn until each
  // part has three. One side may end up with more; just the first three of each are used.
  for (int i = 0; mine.size() < 3 || theirs.size() < 3; ++i) {
    std::string path("f");
    path += std::to_string(i);
    (SubsetPartOf(path, 2, hash.get()) == 1 ? mine : theirs).push_back(path);
  }
  std::sort(mine.begin(), mine.end());
  std::sort(theirs.begin(), theirs.end());
  for (const bool ignore_missing : {false, true}) {
    ManifestEntries entries;
    // mine[0] matches, mine[1] differs, mine[2] is gone; theirs[0] is
    // there (and differs, unread), theirs[1] is gone, theirs[2] moved to
    // "z".
    std::vector<FakeFile> files;
    // Adds the two parts' entries in turn, so a line of one part has to keep its place among those
    // of the other.
    for (int k = 0; k < 3; ++k) {
      entries.Add(mine[k], Hash(10 + k));
      entries.Add(theirs[k], Hash(20 + k));
    }
    files.push_back(Hashed(mine[0], 10));
    files.push_back(Hashed(mine[1], 99));
    // The hash stays 0 although the entry's id is 20. A file told as elsewhere must not be
    // compared, or this would come out as FAILED.
    files.push_back({theirs[0], FileOutcome::kElsewhere});
    files.push_back(Hashed("z", 22));
    // Take needs path order, and how the two parts' names fall among each other depends on their
    // hashes.
    std::sort(
        files.begin(), files.end(),
        [](const FakeFile& a, const FakeFile& b) { return a.path < b.path; });
    ReconcileOptions options;
    // Part 1 of 2; parts are numbered from 1, as SubsetPartOf numbers them.
    options.subset = Subset{1, 2};
    options.ignore_missing = ignore_missing;
    RecordingSink sink;
    Reconciler reconciler(entries, options, &sink);
    // Lists answers for the whole manifest, so an entry of the other part counts as listed.
    EXPECT_TRUE(reconciler.Lists(theirs[0]));
    EXPECT_FALSE(reconciler.Lists("z"));
    for (uint32_t f = 0; f < files.size(); ++f) {
      TreeFileResult result;
      result.file = f;
      result.path = files[f].path;
      result.outcome = files[f].outcome;
      result.hash = Hash(files[f].hash);
      reconciler.Take(result);
    }
    reconciler.Finish([&](uint32_t f) { return files[f].path; });
    // In the manifest's order: mine and theirs in turn.
    std::vector<std::string> lines;
    // Gone entries are dropped before moves are looked for, so theirs[2] has no MOVED line and z,
    // which has its hash, is left as unlisted.
    if (ignore_missing) {
      lines = {"FAILED " + mine[1], "UNLISTED z"};
    } else {
      lines = {"FAILED " + mine[1], "MISSING " + theirs[1] + " (gone)",
               "MISSING " + mine[2] + " (gone)",
               "MOVED " + theirs[2] + " -> z"};
    }
    EXPECT_THAT(sink.lines, ElementsAreArray(lines)) << ignore_missing;
    const VerifyCounts& c = reconciler.counts();
    // mine[0] and mine[1] are checked in both runs, and mine[2] only when missing entries count.
    // The other part's gone entries are told and counted as missing or moved but never as checked,
    // so missing is 2: theirs[1] and mine[2].
    EXPECT_EQ(c.checked, ignore_missing ? 2u : 3u);
    EXPECT_EQ(c.missing, ignore_missing ? 0u : 2u);
    EXPECT_EQ(c.moved, ignore_missing ? 0u : 1u);
    EXPECT_EQ(c.part, 1u);
    EXPECT_EQ(c.parts, 2u);
    EXPECT_EQ(reconciler.entries_met(), c.checked);
    EXPECT_FALSE(reconciler.CheckedNothing());
  }
}

// A part's check comes out the same whether the entries' parts are given
// or found as they are met, and whether the other parts' files are told as
// elsewhere or found listed by finders instead (from threads of their own,
// each on a run of them): a file found so is there, not gone.
TEST(ReconcilerTest, SubsetPartsGivenOrFoundAndFilesFoundElsewhere) {
  Result<std::unique_ptr<SecureHash>> created = SecureHash::Create();
  ASSERT_TRUE(created.ok());
  const std::unique_ptr<SecureHash> hash = std::move(*created);
  const Subset subset{2, 3};
  ManifestEntries entries;
  std::vector<FakeFile> files;
  std::vector<std::string> found;
  // One flag for each entry, in the order of the Add calls. Files that are not in the manifest get
  // none, or the flags after them would belong to the wrong entries.
  std::vector<uint8_t> in_part;
  std::vector<std::string> lines;
  size_t mine = 0;
  // By i % 4: there and matching, there and differing, gone, there
  // unlisted; of every part.
  for (int i = 0; i < 60; ++i) {
    std::string path("f");
    // Three digits in each name, f100 to f159, make the order of the numbers the order of the
    // paths, so the files need no sorting before Take.
    path += std::to_string(100 + i);
    // The 2 is the part in subset above and has to change with it.
    const bool held = SubsetPartOf(path, subset.parts, hash.get()) == 2;
    if (i % 4 != 3) {
      entries.Add(path, Hash(i));
      in_part.push_back(held ? 1 : 0);
      // Counts the gone entries of this part as well, for they are checked too.
      if (held) ++mine;
    }
    if (i % 4 == 2) {
      lines.push_back("MISSING " + path + " (gone)");
    } else if (i % 4 == 3) {
      // 1000 + i is no entry's id, so an unlisted file can't be paired as a move with a gone
      // entry.
      files.push_back(Hashed(path, 1000 + i));
      lines.push_back("UNLISTED " + path);
    } else if (held) {
      // For i = 4 the file has the entry's id 4 and matches; for i = 5 it has 1005 against 5 and
      // fails.
      files.push_back(Hashed(path, i % 4 == 0 ? i : 1000 + i));
      if (i % 4 == 1) lines.push_back("FAILED " + path);
    } else {
      files.push_back({path, FileOutcome::kElsewhere});
      found.push_back(path);
    }
  }
  // The manifest's lines first, in its order; then the unlisted files.
  std::stable_partition(lines.begin(), lines.end(), [](const std::string& l) {
    // Searching backwards from position 0 can match just at the start, so this tests for a prefix.
    // The partition has to be stable to keep the order within both groups.
    return l.rfind("UNLISTED", 0) != 0;
  });
  // The four combinations must give the same lines and counts, so the expected values are worked
  // out once, above.
  for (const bool given : {false, true}) {
    for (const bool finders : {false, true}) {
      ReconcileOptions options;
      options.subset = subset;
      if (given) options.in_part = in_part;
      RecordingSink sink;
      Reconciler reconciler(entries, options, &sink);
      // With finders the elsewhere files are left out, so the file numbers are indexes into this
      // list and not into files. The pointers hold because files no longer grows.
      std::vector<const FakeFile*> told;
      for (const FakeFile& file : files) {
        if (!finders || file.outcome != FileOutcome::kElsewhere) {
          told.push_back(&file);
        }
      }
      if (finders) {
        // Two runs, each on a thread of its own.
        const size_t half = found.size() / 2;
        std::thread first([&] {
          // Each thread makes a finder of its own and asks for its paths in ascending order; the
          // two share just the Reconciler.
          const std::unique_ptr<ListedPaths> finder =
              reconciler.ElsewhereFinder();
          for (size_t k = 0; k < half; ++k) {
            EXPECT_TRUE(finder->Lists(found[k]));
          }
        });
        std::thread second([&] {
          const std::unique_ptr<ListedPaths> finder =
              reconciler.ElsewhereFinder();
          // f sorts before each name in the manifest and z after them, so the two misses try both
          // ends of the run.
          EXPECT_FALSE(finder->Lists("f"));
          for (size_t k = half; k < found.size(); ++k) {
            EXPECT_TRUE(finder->Lists(found[k]));
          }
          EXPECT_FALSE(finder->Lists("z"));
        });
        // Both runs must be over before the first Take. A file of another part that is neither
        // told nor yet found would be taken for gone once a later path comes.
        first.join();
        second.join();
      }
      for (uint32_t f = 0; f < told.size(); ++f) {
        TreeFileResult result;
        result.file = f;
        result.path = told[f]->path;
        result.outcome = told[f]->outcome;
        result.hash = Hash(told[f]->hash);
        reconciler.Take(result);
      }
      reconciler.Finish([&](uint32_t f) { return told[f]->path; });
      EXPECT_THAT(sink.lines, ElementsAreArray(lines)) << given << finders;
      EXPECT_EQ(reconciler.counts().checked, mine) << given << finders;
      EXPECT_EQ(reconciler.entries_met(), mine) << given << finders;
    }
  }
}

// A part that holds none of the listed files checks nothing, and is no
// narrowing by mistake; PATHs that select none in any part are.
TEST(ReconcilerTest, EmptyPartIsNoMistake) {
  Result<std::unique_ptr<SecureHash>> created = SecureHash::Create();
  ASSERT_TRUE(created.ok());
  const std::unique_ptr<SecureHash> hash = std::move(*created);
  ManifestEntries entries;
  entries.Add("only", Hash(1));
  // The part that does not hold the single entry.
  const uint32_t other = SubsetPartOf("only", 2, hash.get()) == 1 ? 2 : 1;
  for (const bool with_paths : {false, true}) {
    ReconcileOptions options;
    options.subset = Subset{other, 2};
    if (with_paths) options.paths.emplace_back("elsewhere");
    RecordingSink sink;
    Reconciler reconciler(entries, options, &sink);
    TreeFileResult result;
    result.path = "only";
    // Has to fit the options: with PATHs the file lies outside them, and without them it belongs
    // to the other part.
    result.outcome =
        with_paths ? FileOutcome::kOutside : FileOutcome::kElsewhere;
    reconciler.Take(result);
    reconciler.Finish([](uint32_t) { return std::string("only"); });
    EXPECT_THAT(sink.lines, ElementsAreArray(std::vector<std::string>{}));
    EXPECT_EQ(reconciler.counts().checked, 0u);
    // Checked is 0 both times, but the verdict differs: IsClean passes the part that happens to be
    // empty and fails the PATHs that select nothing.
    EXPECT_EQ(reconciler.CheckedNothing(), with_paths);
  }
}

// Hash 5 stands once on each side and pairs 10 with 24, and 7 pairs 13 with 20. Hash 1 stands
// twice on the first side and 0 twice on the second, so neither gives a pair: which one moved
// could not be told. The numbers of the two sides don't overlap, so a pair the wrong way round
// would show.
TEST(FindMovesTest, PairsOnlyUniqueHashesOnBothSides) {
  const auto moves = FindMoves({{10, Hash(5)},
                                {11, Hash(1)},
                                {12, Hash(1)},
                                {13, Hash(7)},
                                {14, Hash(0)}},
                               {{20, Hash(7)},
                                {21, Hash(1)},
                                {22, Hash(0)},
                                {23, Hash(0)},
                                {24, Hash(5)}});
  EXPECT_THAT(moves, ElementsAreArray({std::pair<uint32_t, uint32_t>(10, 24),
                                       std::pair<uint32_t, uint32_t>(13, 20)}));
}

}  // namespace
}  // namespace payload
