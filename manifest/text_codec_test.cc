/*
 * Checks the two text helpers on their own, mostly through tables whose label names the failing
 * row. The Base64 tests cover each padding case and an input long enough to be encoded in more
 * than one piece. The replacement table covers empty arguments, adjacent matches and replacements
 * that themselves contain bytes of the set.
 */
#include "manifest/text_codec.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace payload {
namespace {

struct Base64Row {
  const char* label;
  std::string bytes;
  std::string text;
};

TEST(ToBase64TextTest, MatchesPublishedVectors) {
  const std::vector<Base64Row> rows = {
      // RFC 4648, section 10.
      {"empty", "", ""},
      {"f", "f", "Zg=="},
      {"fo", "fo", "Zm8="},
      {"foo", "foo", "Zm9v"},
      {"foob", "foob", "Zm9vYg=="},
      {"fooba", "fooba", "Zm9vYmE="},
      {"foobar", "foobar", "Zm9vYmFy"},
      // High bytes reach the last two letters of the alphabet.
      {"plus signs", "\xfb\xef\xbe", "++++"},
      {"slashes", "\xff\xff\xff", "////"},
      {"zero bytes", std::string(4, '\0'), "AAAAAA=="},
  };
  for (const Base64Row& row : rows) {
    EXPECT_EQ(ToBase64Text(row.bytes), row.text) << row.label;
  }
}

// With 22369621 groups and one more byte the input is exactly 64 MiB, while a piece holds 3 << 24
// bytes (48 MiB), so the loop in ToBase64Text runs twice. Padding at the join would shift every
// later group.
TEST(ToBase64TextTest, LongInputHasPaddingOnlyAtTheEnd) {
  // Longer than one encoding piece, so the pieces must join seamlessly.
  const size_t groups = (size_t{64} << 20) / 3;
  std::string bytes;
  bytes.reserve(groups * 3 + 1);
  for (size_t i = 0; i < groups; ++i) bytes += "abc";
  // One byte beyond the last full group forces two padding characters at the very end.
  bytes += "d";
  const std::string text = ToBase64Text(bytes);
  ASSERT_EQ(text.size(), groups * 4 + 4);
  for (size_t i = 0; i < groups; ++i) {
    // ASSERT stops at the first wrong group; EXPECT could report millions.
    ASSERT_EQ(text.compare(i * 4, 4, "YWJj"), 0) << "group " << i;
  }
  EXPECT_EQ(text.substr(groups * 4), "ZA==");
}

// Fields are std::string, not C strings, so that a row can hold a NUL byte.
struct ReplaceRow {
  const char* label;
  std::string text;
  std::string byte_set;
  std::string replacement;
  std::string result;
};

// The rows with "aa" and "-+" would grow or change further if replaced text were scanned again.
TEST(ReplaceAnyOfTest, ReplacesEveryOccurrence) {
  const std::vector<ReplaceRow> rows = {
      {"empty text", "", "=", "x", ""},
      {"no occurrence", "abc", "=", "x", "abc"},
      {"empty set", "a=b", "", "x", "a=b"},
      {"remove adjacent padding", "Zg==", "=", "", "Zg"},
      {"only set bytes", "===", "=", "", ""},
      {"at both ends", "/a/", "/", "_", "_a_"},
      {"adjacent, set of two", "+/+/", "+/", "-", "----"},
      {"replacement holds the byte", "aa", "a", "aa", "aaaa"},
      {"replacement holds another set byte", "a+b", "+-", "-+", "a-+b"},
      {"longer replacement", "x.y.z", ".", "::", "x::y::z"},
      {"high byte in set", "a\xff\x80", "\xff", "?", "a?\x80"},
      {"NUL in set", std::string("a\0b", 3), std::string(1, '\0'), "0", "a0b"},
  };
  for (const ReplaceRow& row : rows) {
    EXPECT_EQ(ReplaceAnyOf(row.text, row.byte_set, row.replacement), row.result)
        << row.label;
  }
}

}  // namespace
}  // namespace payload
