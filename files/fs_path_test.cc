/*
 * Pins down the byte-level path functions, mostly through tables of input and expected output. The
 * loops use EXPECT, so one failing row is reported with its label or input and the remaining rows
 * still run. UTF-8 validation is checked twice, against hand-picked limits and, where an
 * interpreter is configured, against Python's decoder. The tables record edge behavior that
 * callers can observe, such as the handling of "//", so a changed row means changed behavior.
 */
#include "files/fs_path.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace payload {
namespace {

using ::testing::ElementsAreArray;

struct UnaryRow {
  std::string input;
  std::string expected;
};

// Takes the operation as a plain function pointer so that functions from path to path can share
// one loop; name is used only in the failure text.
void ExpectUnary(FsPath (*operation)(const FsPath&), const char* name,
                 const std::vector<UnaryRow>& rows) {
  for (const UnaryRow& row : rows) {
    EXPECT_EQ(operation(FsPath(row.input)).bytes(), row.expected)
        << name << "(\"" << row.input << "\")";
  }
}

TEST(FsPathTest, ConstructionCutsAtFirstNul) {
  // The explicit length matters: built from the bare literal, the view would already end at the
  // NUL and the constructor's own cut would go untested.
  EXPECT_EQ(FsPath(std::string_view("a\0b", 3)).bytes(), "a");
  EXPECT_EQ(FsPath("ab\0", 3).bytes(), "ab");
  EXPECT_TRUE(FsPath(std::string_view("\0a", 2)).empty());
  // Bytes that are not valid UTF-8 are kept, since a path has no assumed encoding.
  EXPECT_EQ(FsPath(std::string_view("\xff\x80", 2)).size(), 2u);
}

TEST(FsPathTest, OrderIsUnsignedBytesWithPrefixFirst) {
  // Each row must sort strictly before the next.
  const std::vector<std::string> ascending = {
      "",      "A",     "a", "a.txt", "a/",       "a/z", "a\x7f",
      "a\x80", "a\xff", "b", "z",     "\xc3\xa9", "\xff"};
  // Comparing neighbors is enough for a consistent order. The pair "a.txt" and "a/" rests on '.'
  // being 0x2e and '/' 0x2f, and "a\x7f" before "a\x80" would fail if bytes were compared as
  // signed values.
  for (size_t i = 0; i + 1 < ascending.size(); ++i) {
    const FsPath lower(ascending[i]);
    const FsPath higher(ascending[i + 1]);
    EXPECT_LT(lower, higher) << "row " << i;
    // The reverse comparison catches an operator that answers true for both directions.
    EXPECT_FALSE(higher < lower) << "row " << i;
    EXPECT_NE(lower, higher) << "row " << i;
  }
  EXPECT_EQ(FsPath("a/b"), FsPath("a/b"));
}

// Only the end of the path changes: "//a/" keeps its two leading slashes, while "///" has nothing
// but slashes and shrinks to "/".
TEST(FsPathTest, TrimTrailingSeparators) {
  ExpectUnary(TrimTrailingSeparators, "TrimTrailingSeparators",
              {{"", ""},
               {"/", "/"},
               {"a", "a"},
               {"//", "//"},
               {"///", "/"},
               {"////", "/"},
               {"a/", "a"},
               {"a//", "a"},
               {"//a/", "//a"},
               {"/a/b//", "/a/b"},
               {"a/b", "a/b"}});
}

// "///a" yields "//" because the cut at its last slash, index 2, leaves two slashes, whereas "///"
// is first trimmed to "/". The last row shows that a "." in the middle is not resolved.
TEST(FsPathTest, ParentPath) {
  ExpectUnary(ParentPath, "ParentPath",
              {{"", "."},
               {"a", "."},
               {"/", "/"},
               {"//", "//"},
               {"///", "/"},
               {"/a", "/"},
               {"//a", "//"},
               {"///a", "//"},
               {"a/b/", "a"},
               {"/a/b", "/a"},
               {".", "."},
               {"payload.json", "."},
               {"a/", "."},
               {"a//b", "a"},
               {"/a/", "/"},
               {"/home/u/./sub", "/home/u/."}});
}

// A trailing slash doesn't produce an empty name: "a/b/" is trimmed first and gives "b". A final
// "." counts as a name like any other.
TEST(FsPathTest, FinalComponent) {
  ExpectUnary(FinalComponent, "FinalComponent",
              {{"", ""},
               {"/", "/"},
               {"//", "//"},
               {"///", "/"},
               {"a", "a"},
               {"a/b/", "b"},
               {"/home/u/.", "."},
               {"//a", "a"},
               {"a/\xff", "\xff"}});
}

// Only a path that is exactly "." disappears in a join. "./" is trimmed to "." after that test, so
// joining "a" gives "./a". A component may itself hold separators, and one with a NUL is cut
// there.
TEST(FsPathTest, AppendComponent) {
  struct Row {
    std::string path;
    std::string component;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {".", "a", "a"},
      {".", "", ""},
      {"", "a", "a"},
      {"/", "a", "/a"},
      {"//", "a", "//a"},
      {"a/", "b", "a/b"},
      {"a//", "b", "a/b"},
      {"/home/u", ".", "/home/u/."},
      {"a", "", "a"},
      {"a/", "", "a"},
      {"a", "b/c", "a/b/c"},
      {"./", "a", "./a"},
      {"a", std::string("b\0c", 3), "a/b"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(AppendComponent(FsPath(row.path), row.component).bytes(),
              row.expected)
        << "AppendComponent(\"" << row.path << "\", \"" << row.component
        << "\")";
  }
}

TEST(FsPathTest, IsRooted) {
  EXPECT_FALSE(IsRooted(FsPath()));
  EXPECT_FALSE(IsRooted(FsPath("a/b")));
  EXPECT_FALSE(IsRooted(FsPath("./a")));
  EXPECT_TRUE(IsRooted(FsPath("/")));
  EXPECT_TRUE(IsRooted(FsPath("//a")));
}

// A "." is dropped only at the start of a relative path, so "a/./b" keeps it. "///a" starts with
// "//" because that is what ParentPath returns for it.
TEST(FsPathTest, SplitComponents) {
  struct Row {
    std::string path;
    std::vector<std::string> expected;
  };
  const std::vector<Row> rows = {
      {"", {}},
      {".", {}},
      {"/", {"/"}},
      {"//", {"//"}},
      {"/home/u/.", {"/", "home", "u", "."}},
      {"./a", {"a"}},
      {"./", {}},
      {".//", {}},
      {"a/.", {"a", "."}},
      {"a/./b", {"a", ".", "b"}},
      {"a//b/", {"a", "b"}},
      {"//a/b", {"//", "a", "b"}},
      {"///a", {"//", "a"}},
      {"../a", {"..", "a"}},
  };
  for (const Row& row : rows) {
    EXPECT_THAT(SplitComponents(FsPath(row.path)),
                ElementsAreArray(row.expected))
        << "SplitComponents(\"" << row.path << "\")";
  }
}

// An ancestor without components, "." or empty, has no descendants here, and a path is not below
// itself. "a" and "/a/b" differ at once because the rooted path's first component is "/".
TEST(FsPathTest, AppendDescendantTail) {
  struct Row {
    const char* label;
    std::string ancestor;
    std::string descendant;
    std::string start;
    bool expected_result;
    std::string expected_path;
  };
  const std::vector<Row> rows = {
      {"absolute root with dot", "/home/u/.", "/home/u/./sub/b.txt", "", true,
       "sub/b.txt"},
      {"ancestor without components", ".", "sub/b.txt", "", false, ""},
      {"empty ancestor", "", "/a", "", false, ""},
      {"path is not its own descendant", "/a/b", "/a/b", "", false, ""},
      {"shorter descendant", "/a/b", "/a", "", false, ""},
      {"component prefix is no ancestor", "/a", "/ab/c", "", false, ""},
      {"dot differs from name", "/home/u/.", "/home/u/sub", "", false, ""},
      {"relative vs rooted", "a", "/a/b", "", false, ""},
      {"extends a non-empty path", "/a", "/a/b/c", "x", true, "x/b/c"},
      {"failure leaves path", "/a", "/b/c", "keep", false, "keep"},
      {"repeated separators", "/a/", "/a//b/c", "", true, "b/c"},
      {"dot below the ancestor", "/x", "/x/./y", "", true, "y"},
      {"high bytes compared exactly", "/\xc3\xa9", "/\xc3\xa9/\xff", "", true,
       "\xff"},
  };
  for (const Row& row : rows) {
    // Each row starts from its own output path, so a successful call can be seen to extend it: "x"
    // becomes "x/b/c".
    FsPath out(row.start);
    EXPECT_EQ(AppendDescendantTail(FsPath(row.ancestor), FsPath(row.descendant),
                                   &out),
              row.expected_result)
        << row.label;
    // Checked after failures too, where the path must still equal the row's start value.
    EXPECT_EQ(out.bytes(), row.expected_path) << row.label;
  }
}

// Three or more dots count as well, and blanks may stand on either side. The blanks are the ASCII
// ones listed in IsParentStepName, so ".." followed by a no-break space (C2 A0) is an ordinary
// name.
TEST(FsPathTest, ContainsParentStep) {
  struct Row {
    std::string path;
    bool expected;
  };
  const std::vector<Row> rows = {
      {"..", true},       {"a/../b", true},     {"...", true},
      {"a/...", true},    {".. ", true},        {" ..", true},
      {"..\t", true},     {"\r..\n", true},     {"....", true},
      {"/x/.../y", true}, {"..a", false},       {". .", false},
      {".", false},       {"a..b", false},      {"a", false},
      {"", false},        {"/", false},         {"./a/.", false},
      {"a/.x./b", false}, {"..\xc2\xa0", false}};
  for (const Row& row : rows) {
    EXPECT_EQ(ContainsParentStep(FsPath(row.path)), row.expected)
        << "ContainsParentStep(\"" << row.path << "\")";
  }
}

// With '/' as the new separator nothing changes, not even repeated slashes. A backslash in the
// input is a plain byte and is not turned into '/'.
TEST(FsPathTest, NormalizeSeparators) {
  EXPECT_EQ(NormalizeSeparators(FsPath("/a//b/"), '/').bytes(), "/a//b/");
  EXPECT_EQ(NormalizeSeparators(FsPath("a/b"), '\\').bytes(), "a\\b");
  EXPECT_EQ(NormalizeSeparators(FsPath("a\\b"), '/').bytes(), "a\\b");
}

// 0x7f is the last byte accepted and 0x80 the first refused. One high byte empties the whole
// result instead of being dropped from it.
TEST(FsPathTest, AsciiTextOrEmpty) {
  EXPECT_EQ(AsciiTextOrEmpty(FsPath("/a/b.txt")), "/a/b.txt");
  EXPECT_EQ(AsciiTextOrEmpty(FsPath("a\x01\x7f")), "a\x01\x7f");
  EXPECT_EQ(AsciiTextOrEmpty(FsPath("a\x80")), "");
  EXPECT_EQ(AsciiTextOrEmpty(FsPath("caf\xc3\xa9")), "");
}

struct Utf8Row {
  const char* label;
  std::string bytes;
  bool valid;
};

// Rows sit on both sides of the encoding's limits: E0 A0 80 is U+0800, the lowest three-byte
// value, while E0 9F BF would spell U+07FF in three bytes and is overlong. Literals are split
// where a hex digit follows an escape, because "\xc3a" would be read as one escape.
const std::vector<Utf8Row>& Utf8Rows() {
  static const std::vector<Utf8Row> rows = {
      {"empty", "", true},
      {"ascii with DEL", "abc\x7f", true},
      {"U+0080", "\xc2\x80", true},
      {"U+07FF", "\xdf\xbf", true},
      {"U+0800", "\xe0\xa0\x80", true},
      {"U+D7FF", "\xed\x9f\xbf", true},
      {"U+E000", "\xee\x80\x80", true},
      {"U+FFFF", "\xef\xbf\xbf", true},
      {"U+10000", "\xf0\x90\x80\x80", true},
      {"U+10FFFF", "\xf4\x8f\xbf\xbf", true},
      {"lone continuation", "\x80", false},
      {"overlong NUL", "\xc0\x80", false},
      {"overlong two bytes", "\xc1\xbf", false},
      {"overlong three bytes", "\xe0\x9f\xbf", false},
      {"overlong four bytes", "\xf0\x8f\xbf\xbf", false},
      {"surrogate U+D800", "\xed\xa0\x80", false},
      {"surrogate U+DFFF", "\xed\xbf\xbf", false},
      {"U+110000", "\xf4\x90\x80\x80", false},
      {"lead F5", "\xf5\x80\x80\x80", false},
      {"byte FE", "\xfe", false},
      {"byte FF", "\xff", false},
      {"truncated two bytes", "a\xc3", false},
      {"truncated three bytes", "\xe2\x82", false},
      {"truncated four bytes", "\xf0\x9f\x98", false},
      {"ascii instead of continuation",
       "\xc3"
       "a",
       false},
      {"valid then truncated",
       "\xe2\x82\xac"
       "b\xe2",
       false},
  };
  return rows;
}

TEST(FsPathTest, IsValidUtf8AndUtf8Text) {
  for (const Utf8Row& row : Utf8Rows()) {
    EXPECT_EQ(IsValidUtf8(row.bytes), row.valid) << row.label;
    // No row holds a zero byte, so FsPath keeps the bytes whole and both checks see the same
    // input. Even "overlong NUL" is the pair C0 80.
    EXPECT_EQ(Utf8Text(FsPath(row.bytes)), row.valid ? row.bytes : "")
        << row.label;
  }
}

#ifdef PAYLOAD_PYTHON3
// Every string of one or two bytes, and three- and four-byte strings around
// each boundary of the encoding, judged by Python's strict UTF-8 decoder.
TEST(FsPathTest, IsValidUtf8AgreesWithPython) {
  // Prints one line for each case, the bytes in hex and then 1 or 0. That makes 256 + 65536 + 32 *
  // 121 + 16 * 1331 = 90960 lines, the last two terms coming from the 11 edge values in two and
  // three trailing positions.
  const char* script =
      "import itertools, sys\n"
      "edge = [0x00, 0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, "
      "0xff]\n"
      "cases = [bytes([a]) for a in range(256)]\n"
      "cases += [bytes([a, b]) for a in range(256) for b in range(256)]\n"
      "cases += [bytes((a,) + t) for a in range(0xe0, 0x100)"
      " for t in itertools.product(edge, repeat=2)]\n"
      "cases += [bytes((a,) + t) for a in range(0xf0, 0x100)"
      " for t in itertools.product(edge, repeat=3)]\n"
      "out = []\n"
      "for c in cases:\n"
      "    try:\n"
      "        c.decode('utf-8'); ok = 1\n"
      "    except UnicodeDecodeError:\n"
      "        ok = 0\n"
      "    out.append('%s %d' % (c.hex(), ok))\n"
      "sys.stdout.write('\\n'.join(out) + '\\n')\n";
  const std::string python = PAYLOAD_PYTHON3;
  // Tried first so that a machine where the configured interpreter can't run skips the test
  // instead of failing it.
  if (system((python + " -c pass 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << python << " does not run here";
  }
  const std::string command = python + " -c \"$PAYLOAD_ORACLE\"";
  // The script travels in the environment because it contains quotes and newlines; the shell
  // doesn't parse the result of expanding a quoted variable again. It must be set before popen,
  // whose child inherits it.
  setenv("PAYLOAD_ORACLE", script, 1);
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[64];
  size_t checked = 0;
  while (fgets(line, sizeof line, pipe) != nullptr) {
    std::string hex;
    int valid = -1;
    char hex_buffer[32];
    // The width 31 leaves room for the NUL in the 32-byte buffer. Four bytes make 8 hex digits, so
    // real lines are far shorter.
    ASSERT_EQ(sscanf(line, "%31s %d", hex_buffer, &valid), 2) << line;
    hex = hex_buffer;
    std::string bytes;
    // Two digits make one byte, so "c3a9" becomes C3 A9.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes.push_back(
          static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    // The bytes go to IsValidUtf8 directly; an FsPath would cut the many cases that contain a zero
    // byte.
    EXPECT_EQ(IsValidUtf8(bytes), valid == 1) << "bytes " << hex;
    ++checked;
  }
  // pclose returns the exit status, which shows a script that failed after printing part of its
  // output.
  EXPECT_EQ(pclose(pipe), 0);
  // Without a lower bound, a pipe that printed nothing would pass with no case checked. The limit
  // is the number of two-byte strings alone.
  EXPECT_GT(checked, 65536u);
}
#endif

TEST(FsPathTest, MessageText) {
  struct Row {
    const char* label;
    std::string path;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"empty", "", ""},
      {"plain", "/home/u/./a b.txt", "/home/u/./a b.txt"},
      {"printable UTF-8 kept", "caf\xc3\xa9/\xf0\x9f\x98\x80",
       "caf\xc3\xa9/\xf0\x9f\x98\x80"},
      {"no-break space kept",
       "a\xc2\xa0"
       "b",
       "a\xc2\xa0"
       "b"},
      {"backslash doubled", "a\\b", "a\\\\b"},
      {"newline", "a\nb", "a\\x0ab"},
      {"carriage return and tab", "\r\t", "\\x0d\\x09"},
      {"escape sequence", "\x1b[31mred", "\\x1b[31mred"},
      {"C0 bounds", std::string("\x01\x1f", 2), "\\x01\\x1f"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"space and tilde kept", " ~", " ~"},
      {"C1 U+0080", "\xc2\x80", "\\u0080"},
      {"C1 NEL", "\xc2\x85", "\\u0085"},
      {"C1 U+009F", "\xc2\x9f", "\\u009f"},
      {"line separator", "\xe2\x80\xa8", "\\u2028"},
      {"paragraph separator", "\xe2\x80\xa9", "\\u2029"},
      {"invalid byte lower-case hex", "\xff\xAB", "\\xff\\xab"},
      {"overlong", "\xc0\x80", "\\xc0\\x80"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"truncated at end", "a\xe2\x82", "a\\xe2\\x82"},
      {"truncated before ascii", "\xe2\x82z", "\\xe2\\x82z"},
      {"lead byte before valid sequence", "\xe2\xc3\xa9", "\\xe2\xc3\xa9"},
      {"escape of a backslash escape", "\\x41", "\\\\x41"},
      // Format characters that reorder or hide text, so that one name can
      // read as another's.
      {"right-to-left override",
       "a\xe2\x80\xae"
       "b",
       "a\\u202eb"},
      {"isolates", "\xe2\x81\xa6x\xe2\x81\xa9", "\\u2066x\\u2069"},
      {"marks", "\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\u200e\\u200f\\u061c"},
      {"zero width space and joiner", "\xe2\x80\x8b\xe2\x80\x8d",
       "\\u200b\\u200d"},
      {"soft hyphen", "\xc2\xad", "\\u00ad"},
      {"byte order mark", "\xef\xbb\xbf", "\\ufeff"},
      {"tag above U+FFFF", "\xf3\xa0\x80\x81", "\\U000e0001"},
      {"drawn format character kept", "\xd8\x80", "\xd8\x80"},
      {"right-to-left letters kept", "\xd7\xa9\xd9\x85", "\xd7\xa9\xd9\x85"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(MessageText(FsPath(row.path)), row.expected) << row.label;
  }
}

// The mark itself is not escaped inside the text, as the third case shows. Text with a NUL ends
// there, but the closing mark is still added.
TEST(FsPathTest, QuotedIsMessageTextBetweenMarks) {
  EXPECT_EQ(Quoted("", '\''), "''");
  EXPECT_EQ(Quoted("files", '"'), "\"files\"");
  EXPECT_EQ(Quoted("a'\nb\\", '\''), "'a'\\x0ab\\\\'");
  EXPECT_EQ(Quoted(std::string_view("a\0b", 3), '\''), "'a'");
}

}  // namespace
// A path given relative to a tree, made canonical; none where it may
// leave the tree.
TEST(FsPathTest, CanonicalTreePath) {
  // nullopt marks a refused text. Only a component that is exactly ".." is refused, so "..b" and
  // "..." stay as names, and the empty text, "." and "./" all mean the tree itself.
  const struct {
    const char* text;
    std::optional<std::string> canonical;
  } cases[] = {
      {"a/b", "a/b"},       {"./a//b/", "a/b"},
      {"a/./b/.", "a/b"},   {"", "."},
      {".", "."},           {"./", "."},
      {"/a", std::nullopt}, {"a/../b", std::nullopt},
      {"..", std::nullopt}, {"a/..b", "a/..b"},
      {"...", "..."},
  };
  for (const auto& c : cases) {
    const std::optional<FsPath> got = CanonicalTreePath(c.text);
    EXPECT_EQ(got.has_value(), c.canonical.has_value()) << c.text;
    // Values are compared only when both exist, since reading an empty optional is undefined; a
    // mismatch in presence has been reported just above.
    if (got && c.canonical) {
      EXPECT_EQ(got->bytes(), *c.canonical) << c.text;
    }
  }
}

}  // namespace payload
