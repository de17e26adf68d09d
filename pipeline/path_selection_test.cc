#include "pipeline/path_selection.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace payload {
namespace {

using testing::ElementsAreArray;

// The rule, one PATH at a time: path is top, or begins with top and "/";
// "." holds every path.
bool AtOrBelow(const std::string& path, const std::string& top) {
  return top == "." || path == top ||
         (path.size() > top.size() && path.compare(0, top.size(), top) == 0 &&
          path[top.size()] == '/');
}

std::vector<FsPath> Paths(const std::vector<std::string>& texts) {
  std::vector<FsPath> paths;
  for (const std::string& text : texts) paths.emplace_back(text);
  return paths;
}

// Names that sort between a PATH and what lies below it ("-", "." and
// bytes below "/"), right after it ("0") and far from it (0xff).
const std::vector<std::string> kNames = {
    "a",   "a\x01", "a b",   "a-b",   "a-b/c", "a.b",   "a.b/c", "a/",
    "a/b", "a/b-c", "a/b.c", "a/b/c", "a/bc",  "a/c",   "a0",    "a0/b",
    "ab",  "ab/c",  "b",     "b/a",   "\xff",  "\xff/a"};

// PATH sets, each in the order given on a command line.
const std::vector<std::vector<std::string>> kPathSets = {
    {},
    {"a"},
    {"a/b"},
    {"a", "a/b"},  // one below another
    {"a/b", "a"},
    {"a", "a"},  // given twice
    {"a-b", "a.b", "a0"},
    {"a/b", "a-b", "ab"},
    {"zz"},  // below nothing
    {"a/b/c/d", "b"},
    {"\xff", "a/b.c"},
    {"."},
    {"b", ".", "a"},
};

TEST(PathSelectionTest, SelectsWhatOnePathAtATimeSelects) {
  std::vector<std::string> sorted = kNames;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> unsorted = sorted;
  std::reverse(unsorted.begin(), unsorted.end());
  std::rotate(unsorted.begin(), unsorted.begin() + 7, unsorted.end());
  for (const std::vector<std::string>& tops : kPathSets) {
    const PathSelection selection(Paths(tops));
    const auto expected = [&](const std::string& path) {
      if (tops.empty()) return true;
      return std::any_of(tops.begin(), tops.end(), [&](const std::string& t) {
        return AtOrBelow(path, t);
      });
    };
    for (const auto* order : {&sorted, &unsorted}) {
      PathSelection::Cursor cursor(selection);
      for (const std::string& path : *order) {
        EXPECT_EQ(cursor.Selects(path), expected(path))
            << testing::PrintToString(tops) << " " << path
            << (order == &sorted ? " in order" : " out of order");
      }
    }
    for (const std::string& path : sorted) {
      const bool holds =
          std::any_of(tops.begin(), tops.end(),
                      [&](const std::string& t) { return AtOrBelow(t, path); });
      EXPECT_EQ(selection.HasAtOrBelow(path), holds)
          << testing::PrintToString(tops) << " " << path;
    }
    EXPECT_EQ(selection.HasAtOrBelow("."), !tops.empty());
  }
}

TEST(PathSelectionTest, FinderTellsThePathsThatNameNothing) {
  // Lists of paths, each in byte order, as a manifest's entries are.
  const std::vector<std::vector<std::string>> lists = {
      {"a-b", "a.b/c", "a0", "a/b/c"},
      {"a/bc", "b/a"},
      {"\xff/a"},
  };
  for (const std::vector<std::string>& tops : kPathSets) {
    const PathSelection selection(Paths(tops));
    PathSelection::Finder finder(selection);
    std::vector<std::string> seen;
    for (std::vector<std::string> list : lists) {
      std::sort(list.begin(), list.end());
      finder.Restart();
      for (const std::string& path : list) finder.See(path);
      seen.insert(seen.end(), list.begin(), list.end());
    }
    // And a directory that may hold what it selects.
    finder.SeeAbove("a/b/c");
    std::vector<FsPath> expected;
    for (const std::string& top : tops) {
      const bool met =
          AtOrBelow(top, "a/b/c") ||
          std::any_of(seen.begin(), seen.end(),
                      [&](const std::string& p) { return AtOrBelow(p, top); });
      if (!met) expected.emplace_back(top);
    }
    EXPECT_THAT(finder.Unmet(), ElementsAreArray(expected))
        << testing::PrintToString(tops);
    EXPECT_EQ(finder.AllMet(), expected.empty())
        << testing::PrintToString(tops);
  }
}

TEST(PathSelectionTest, FinderSeesEveryPathBelowTheRoot) {
  const PathSelection selection(Paths({"a", "b/c", "."}));
  PathSelection::Finder finder(selection);
  EXPECT_FALSE(finder.AllMet());
  finder.SeeAbove(".");
  EXPECT_TRUE(finder.AllMet());
}

// A path's part is 1 plus the first 8 bytes of its SHA-256 digest,
// big-endian, modulo the parts: pinned against Python's hashlib.
TEST(SubsetTest, PartOfAPath) {
  const struct {
    std::string path;
    uint32_t parts;
    uint32_t part;
  } cases[] = {
      {"", 7, 2},
      {"a", 2, 1},
      {"a", 7, 5},
      {"a", 1000, 251},
      {"doc/readme", 7, 3},
      {"caf\xc3\xa9", 2, 2},
      {"caf\xc3\xa9", 7, 7},
      {"a", 4294967295u, 2494775006u},
      {"doc/readme", 1, 1},
  };
  Result<std::unique_ptr<SecureHash>> hash = SecureHash::Create();
  ASSERT_TRUE(hash.ok());
  for (const auto& c : cases) {
    EXPECT_EQ(SubsetPartOf(c.path, c.parts, hash->get()), c.part)
        << c.path << " of " << c.parts;
  }
}

// A cursor tells the part that SubsetPartOf's libcrypto digest gives, for
// paths of every length around the digest's block and padding bounds.
TEST(SubsetTest, CursorAgreesWithThePartOfAPath) {
  Result<std::unique_ptr<SecureHash>> hash = SecureHash::Create();
  ASSERT_TRUE(hash.ok());
  for (const uint32_t parts : {2u, 7u, 4294967295u}) {
    for (uint32_t part = 1; part <= std::min(parts, 7u); ++part) {
      SubsetCursor cursor(Subset{part, parts});
      for (size_t size = 0; size <= 200; ++size) {
        for (const char fill : {'a', '\xff'}) {
          std::string path(size, fill);
          for (size_t i = 0; i < size; ++i) {
            path[i] = static_cast<char>(path[i] + i * 7);
          }
          EXPECT_EQ(cursor.Holds(path),
                    SubsetPartOf(path, parts, hash->get()) == part)
              << size << " bytes of " << parts;
        }
      }
    }
  }
}

// Each path is in exactly one of the parts; the whole tree holds all.
TEST(SubsetTest, EachPathInOnePart) {
  std::vector<std::string> paths;
  for (int i = 0; i < 200; ++i) paths.push_back("d/" + std::to_string(i));
  for (const uint32_t parts : {1u, 2u, 7u}) {
    std::vector<size_t> sizes(parts);
    for (const std::string& path : paths) {
      size_t holders = 0;
      for (uint32_t part = 1; part <= parts; ++part) {
        SubsetCursor cursor(Subset{part, parts});
        if (cursor.Holds(path)) {
          ++holders;
          ++sizes[part - 1];
        }
      }
      EXPECT_EQ(holders, 1u) << path << " of " << parts;
    }
    // None empty, for a hash that spreads them.
    for (const size_t size : sizes) EXPECT_GT(size, 0u) << parts;
  }
  SubsetCursor whole(Subset{});
  for (const std::string& path : paths) EXPECT_TRUE(whole.Holds(path));
}

}  // namespace
}  // namespace payload
