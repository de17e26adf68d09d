#include "files/exclusions.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace payload {
namespace {

struct MatchCase {
  const char* pattern;
  const char* path;
  bool is_directory;
  bool excluded;
};

// Each rule of the header, a row or more that it holds and one it does not.
constexpr MatchCase kMatchCases[] = {
    // A name at any depth.
    {".DS_Store", ".DS_Store", false, true},
    {".DS_Store", "a/b/.DS_Store", false, true},
    {".DS_Store", "a/.DS_Store/x", false, false},  // the name, not a part
    {"*.o", "src/deep/main.o", false, true},
    {"*.o", "src/main.c", false, false},
    {"*", ".hidden", false, true},  // a leading dot is no exception
    {"lost+found", "lost+found", true, true},
    // A "/" inside: the whole path from the root.
    {"a/b", "a/b", false, true},
    {"a/b", "x/a/b", false, false},
    {"a/*.o", "a/x.o", false, true},
    {"a/*.o", "a/sub/x.o", false, false},  // "*" stays within a name
    {"a/?", "a/x", false, true},
    {"a?b", "a/b", false, false},  // "?" matches no "/"
    // A leading "/" anchors a name at the root.
    {"/build", "build", true, true},
    {"/build", "src/build", true, false},
    // A trailing "/": directories only.
    {"cache/", "cache", true, true},
    {"cache/", "cache", false, false},
    {"cache/", "a/cache", true, true},
    {"a/cache/", "a/cache", true, true},
    {"a/cache/", "a/cache", false, false},
    // "**" crosses "/".
    {"**/x", "x", false, true},  // no directory at all
    {"**/x", "a/b/x", false, true},
    {"**/x", "a/b/xy", false, false},
    {"a/**/b", "a/b", false, true},
    {"a/**/b", "a/x/y/b", false, true},
    {"a/**/b", "c/a/b", false, false},
    {"a/**", "a/x/y", false, true},
    {"a/**", "a", true, false},  // below a, not a itself
    {"/a**z", "a/b/z", false, true},
    {"/a**z", "a/b/y", false, false},
    {"doc/**/*.txt", "doc/x/y/n.txt", false, true},
    {"doc/**/*.txt", "doc/n.txt", false, true},
    {"doc/**/*.txt", "doc/x/n.txt/y", false, false},
    {"**/.git/", "a/.git", true, true},
    {"**/.git/", "a/.git", false, false},
    // Character classes.
    {"[Tt]humbs.db", "thumbs.db", false, true},
    {"[Tt]humbs.db", "Xhumbs.db", false, false},
    {"file[0-9]", "d/file7", false, true},
    {"file[!0-9]", "file7", false, false},
    {"[[:digit:]]*", "9lives", false, true},
    {"[]x]", "]", false, true},  // "]" first is one of the set
    // Escapes: the character itself.
    {"\\*", "*", false, true},
    {"\\*", "x", false, false},
    {"a/\\**", "a/*b", false, true},  // "\*" then "*": no "**"
    {"a/\\**", "a/x/*b", false, false},
    {"\\#keep", "#keep", false, true},
    // Bytes of 0x80 and above are bytes like any other.
    {"\xff*", "d/\xff\xfe", false, true},
    {"*\xe2\x80\xa8", "line\xe2\x80\xa8", false, true},
};

TEST(ExclusionsTest, MatchesAsTheRulesSay) {
  for (const MatchCase& c : kMatchCases) {
    Result<Exclusions> rules = Exclusions::Parse({c.pattern});
    ASSERT_TRUE(rules) << c.pattern << ": " << rules.error().message;
    EXPECT_EQ(rules->Excludes(c.path, c.is_directory), c.excluded)
        << c.pattern << " against " << c.path
        << (c.is_directory ? " (directory)" : "");
  }
}

struct RefusedCase {
  const char* pattern;
  const char* reason;
};

// The line names the pattern and why.
constexpr RefusedCase kRefused[] = {
    {"", "it is empty"},
    {"/", "it names no entry"},
    {"//", "it names no entry"},
    {"a//b", "it has an empty component"},
    {"a//", "it has an empty component"},
    {"[abc", "'[' is not closed"},
    {"x[!]", "'[' is not closed"},  // "]" first is in the set, none closes
    {"[[:alpha:]", "'[' is not closed"},
    {"[[:letter:]]", "no character class 'letter'"},
    {"a[/]b", "a '/' inside '[...]' matches nothing"},
    {"a\\", "it ends in '\\'"},
};

TEST(ExclusionsTest, RefusesWhatCannotBeParsedNamingIt) {
  for (const RefusedCase& c : kRefused) {
    Result<Exclusions> rules = Exclusions::Parse({"ok", c.pattern});
    ASSERT_FALSE(rules) << c.pattern;
    EXPECT_EQ(rules.error().message, "exclusion pattern " +
                                         Quoted(c.pattern, '\'') +
                                         " cannot be parsed: " + c.reason)
        << c.pattern;
  }
}

// A file below an excluded directory is left out with it; a directory-only
// pattern leaves the file of that name in.
TEST(ExclusionsTest, FileOrAboveLooksAtEveryDirectoryOnThePath) {
  Result<Exclusions> rules = Exclusions::Parse({"build/", "/top/x", "*.o"});
  ASSERT_TRUE(rules);
  EXPECT_TRUE(rules->ExcludesFileOrAbove("src/build/a/b.c"));
  EXPECT_FALSE(rules->ExcludesFileOrAbove("src/build"));
  EXPECT_TRUE(rules->ExcludesFileOrAbove("top/x/y"));
  EXPECT_TRUE(rules->ExcludesFileOrAbove("top/x"));
  EXPECT_FALSE(rules->ExcludesFileOrAbove("a/top/x/y"));
  EXPECT_TRUE(rules->ExcludesFileOrAbove("a.o/b"));
  EXPECT_FALSE(rules->ExcludesFileOrAbove("a.c"));
  EXPECT_FALSE(Exclusions().ExcludesFileOrAbove("anything"));
}

TEST(ExclusionsTest, NamesOnlyUntilAPathPattern) {
  EXPECT_TRUE(Exclusions::Parse({"a", "b/"})->NamesOnly());
  EXPECT_FALSE(Exclusions::Parse({"a", "/b"})->NamesOnly());
  EXPECT_FALSE(Exclusions::Parse({"a/b"})->NamesOnly());
}

// A long path with several "**" is decided without trying every split.
TEST(ExclusionsTest, ManyDoubleStarsOnALongPath) {
  std::string path;
  for (int i = 0; i < 400; ++i) path += "dir/";
  path += "end";
  Result<Exclusions> rules = Exclusions::Parse({"**/dir/**/dir/**/nothing"});
  ASSERT_TRUE(rules);
  EXPECT_FALSE(rules->Excludes(path, false));
  rules = Exclusions::Parse({"**/dir/**/dir/**/end"});
  ASSERT_TRUE(rules);
  EXPECT_TRUE(rules->Excludes(path, false));
}

TEST(ExclusionsTest, FileHoldsOnePatternALine) {
  char name[] = "/tmp/exclusions_test.XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  const std::string text =
      "# a comment\n*.o\n\n   \n\t\n\\#name\n  spaced \nlast";
  ASSERT_EQ(::write(fd, text.data(), text.size()),
            static_cast<ssize_t>(text.size()));
  ::close(fd);
  Result<std::vector<std::string>> patterns = ReadExclusionFile(FsPath(name));
  ::unlink(name);
  ASSERT_TRUE(patterns) << patterns.error().message;
  EXPECT_EQ(*patterns,
            (std::vector<std::string>{"*.o", "\\#name", "  spaced ", "last"}));
}

TEST(ExclusionsTest, FileThatCannotBeReadIsNamed) {
  Result<std::vector<std::string>> patterns =
      ReadExclusionFile(FsPath("/nonexistent/list"));
  ASSERT_FALSE(patterns);
  EXPECT_EQ(patterns.error().code, ENOENT);
  EXPECT_EQ(patterns.error().message,
            "cannot read exclusion file '/nonexistent/list': No such file or "
            "directory");
  patterns = ReadExclusionFile(FsPath("/"));
  ASSERT_FALSE(patterns);
  EXPECT_EQ(patterns.error().code, EISDIR);
}

}  // namespace
}  // namespace payload
