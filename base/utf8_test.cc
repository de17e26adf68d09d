#include "base/utf8.h"

#include <cstdint>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "gtest/gtest.h"
#include "testing/python_oracle.h"

namespace payload {
namespace {

// The sequences of text in order.
std::vector<Utf8Sequence> Sequences(std::string_view text) {
  std::vector<Utf8Sequence> sequences;
  for (size_t i = 0; i < text.size(); i += sequences.back().length) {
    sequences.push_back(DecodeUtf8Sequence(text, i));
  }
  return sequences;
}

std::string Shown(const std::vector<Utf8Sequence>& sequences) {
  std::ostringstream shown;
  for (const Utf8Sequence& s : sequences) {
    shown << "[" << s.length << " " << std::hex
          << static_cast<uint32_t>(s.code_point) << std::dec
          << (s.valid ? " valid" : " invalid") << "]";
  }
  return shown.str();
}

constexpr Utf8Sequence Valid(size_t length, char32_t code_point) {
  return {length, code_point, true};
}
constexpr Utf8Sequence Invalid(size_t length) { return {length, 0, false}; }

// A lead byte and the continuation bytes after it, up to the length the
// lead declares, are one sequence, valid or not.
TEST(DecodeUtf8SequenceTest, SplitsTextIntoSequences) {
  const struct {
    const char* label;
    std::string text;
    std::vector<Utf8Sequence> sequences;
  } rows[] = {
      {"ASCII and NUL",
       std::string("a\0\x7f", 3),
       {Valid(1, 'a'), Valid(1, 0), Valid(1, 0x7F)}},
      {"two bytes", "\xc2\x80\xdf\xbf", {Valid(2, 0x80), Valid(2, 0x7FF)}},
      {"three bytes",
       "\xe0\xa0\x80\xef\xbf\xbf",
       {Valid(3, 0x800), Valid(3, 0xFFFF)}},
      {"around the surrogates",
       "\xed\x9f\xbf\xee\x80\x80",
       {Valid(3, 0xD7FF), Valid(3, 0xE000)}},
      {"four bytes",
       "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
       {Valid(4, 0x10000), Valid(4, 0x10FFFF)}},
      {"overlong two-byte NUL", "\xc0\x80", {Invalid(2)}},
      {"overlong two-byte slash", "\xc1\xbf", {Invalid(2)}},
      {"overlong three-byte", "\xe0\x9f\xbf", {Invalid(3)}},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf", {Invalid(4)}},
      {"surrogates", "\xed\xa0\x80\xed\xbf\xbf", {Invalid(3), Invalid(3)}},
      {"above U+10FFFF", "\xf4\x90\x80\x80", {Invalid(4)}},
      {"lead F7", "\xf7\xbf\xbf\xbf", {Invalid(4)}},
      {"five-byte form", "\xf8\x88\x80\x80\x80", {Invalid(5)}},
      {"six-byte form", "\xfd\xbf\xbf\xbf\xbf\xbf", {Invalid(6)}},
      {"FE and FF", "\xfe\xff\x80", {Invalid(1), Invalid(1), Invalid(1)}},
      {"stray continuations",
       "a\x80\xbf",
       {Valid(1, 'a'), Invalid(1), Invalid(1)}},
      {"continuation after a complete sequence",
       "\xc3\xa9\xa9",
       {Valid(2, 0xE9), Invalid(1)}},
      {"cut short by the end", "\xf0\x9f\x98", {Invalid(3)}},
      {"lead alone at the end", "a\xe2", {Valid(1, 'a'), Invalid(1)}},
      {"cut short by ASCII", "\xe2\x82z", {Invalid(2), Valid(1, 'z')}},
      {"cut short by a lead", "\xe2\x82\xc3\xa9", {Invalid(2), Valid(2, 0xE9)}},
      {"overlong and cut short", "\xe0\x80z", {Invalid(2), Valid(1, 'z')}},
      {"lead after lead", "\xc3\xc3\xa9", {Invalid(1), Valid(2, 0xE9)}},
  };
  for (const auto& row : rows) {
    const std::vector<Utf8Sequence> got = Sequences(row.text);
    EXPECT_EQ(Shown(got), Shown(row.sequences)) << row.label;
    bool all_valid = true;
    for (const Utf8Sequence& s : row.sequences) all_valid &= s.valid;
    EXPECT_EQ(IsValidUtf8(row.text), all_valid) << row.label;
  }
}

// Reads lines of hex text and prints, per line, whether Python's strict
// decoder takes the whole text, then for each sequence our decoder found,
// given as "start:length", the code point Python decodes it to alone, or
// "-" when it refuses it.
constexpr std::string_view kJudgeSequences = R"(
import sys
for line in sys.stdin:
    fields = line.split()
    raw = bytes.fromhex(fields[0]) if fields and ":" not in fields[0] else b""
    spans = [tuple(map(int, f.split(":"))) for f in fields if ":" in f]
    try:
        raw.decode("utf-8")
        verdict = ["whole"]
    except UnicodeDecodeError:
        verdict = ["broken"]
    for start, length in spans:
        try:
            text = raw[start:start + length].decode("utf-8")
            verdict.append("%x" % ord(text) if len(text) == 1 else "many")
        except UnicodeDecodeError:
            verdict.append("-")
    print(" ".join(verdict))
)";

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (char c : bytes) {
    const unsigned char byte = static_cast<unsigned char>(c);
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0xF]);
  }
  return hex;
}

// Python's strict decoder judges each sequence apart: a valid one decodes
// to its code point alone, an invalid one is refused, and the text is
// valid exactly when every sequence is.
TEST(DecodeUtf8SequenceTest, AgreesWithPythonOnRandomBytes) {
  // Pieces of ASCII, or of any byte from 0x80 up followed by up to five
  // continuation bytes, half of them at the edges of the ranges that tell
  // overlong forms, surrogates and values above U+10FFFF apart.
  static constexpr unsigned char kEdges[] = {0x80, 0x8f, 0x90,
                                             0x9f, 0xa0, 0xbf};
  std::mt19937 generator(20261231);
  std::uniform_int_distribution<int> pieces(0, 4);
  std::uniform_int_distribution<int> ascii(0, 3);
  std::uniform_int_distribution<int> high(0x80, 0xff);
  std::uniform_int_distribution<int> continuations(0, 5);
  std::uniform_int_distribution<int> continuation(0x80, 0xbf);
  std::uniform_int_distribution<size_t> edge(0, 2 * sizeof(kEdges) - 1);
  std::vector<std::string> texts(4000);
  std::string input;
  for (std::string& text : texts) {
    for (int n = pieces(generator); n > 0; --n) {
      if (ascii(generator) == 0) {
        text.push_back('a');
        continue;
      }
      text.push_back(static_cast<char>(high(generator)));
      for (int k = continuations(generator); k > 0; --k) {
        const size_t e = edge(generator);
        text.push_back(static_cast<char>(
            e < sizeof(kEdges) ? kEdges[e] : continuation(generator)));
      }
    }
    input += Hex(text);
    size_t start = 0;
    for (const Utf8Sequence& s : Sequences(text)) {
      input += ' ';
      input += std::to_string(start);
      input += ':';
      input += std::to_string(s.length);
      start += s.length;
    }
    input += "\n";
  }
  const Result<std::string> output = RunPython(kJudgeSequences, input);
  ASSERT_TRUE(output) << "the Python check did not complete: "
                      << output.error().message;
  std::istringstream lines(*output);
  for (const std::string& text : texts) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    std::string expected = IsValidUtf8(text) ? "whole" : "broken";
    for (const Utf8Sequence& s : Sequences(text)) {
      std::ostringstream verdict;
      verdict << " ";
      if (s.valid) {
        verdict << std::hex << static_cast<uint32_t>(s.code_point);
      } else {
        verdict << "-";
      }
      expected += verdict.str();
    }
    EXPECT_EQ(expected, line) << "text " << Hex(text);
  }
}

// The format characters Python's database holds, one hexadecimal code
// point a line.
constexpr std::string_view kFormatCharacters = R"(
import sys, unicodedata
for code in range(sys.maxunicode + 1):
    if unicodedata.category(chr(code)) == "Cf":
        print("%x" % code)
)";

// The hidden ones are every format character of Unicode (as Python's
// database has them) except the prepended concatenation marks, which are
// drawn, together with the unassigned code points that a renderer draws as
// nothing beside them, and nothing else.
TEST(IsHiddenFormatCharacterTest, AgreesWithPython) {
  const Result<std::string> output = RunPython(kFormatCharacters, "");
  ASSERT_TRUE(output) << "the Python listing did not complete: "
                      << output.error().message;
  std::vector<bool> expected(0x110000, false);
  std::istringstream lines(*output);
  for (std::string line; std::getline(lines, line);) {
    expected[std::stoul(line, nullptr, 16)] = true;
  }
  // Drawn over the digits that follow them.
  for (const char32_t drawn :
       {0x0600, 0x0601, 0x0602, 0x0603, 0x0604, 0x0605, 0x06DD, 0x070F, 0x0890,
        0x0891, 0x08E2, 0x110BD, 0x110CD}) {
    EXPECT_TRUE(expected[drawn])
        << std::hex << static_cast<uint32_t>(drawn) << " is not Cf";
    expected[drawn] = false;
  }
  // Unassigned; and the hieroglyph format controls of Unicode 15, which an
  // older Python does not know.
  expected[0x2065] = true;
  for (char32_t c = 0xE0000; c <= 0xE007F; ++c) expected[c] = true;
  for (char32_t c = 0x13439; c <= 0x1343F; ++c) expected[c] = true;
  for (char32_t c = 0; c < 0x110000; ++c) {
    EXPECT_EQ(IsHiddenFormatCharacter(c), expected[c])
        << std::hex << static_cast<uint32_t>(c);
  }
}

TEST(AppendCodePointEscapeTest, FourDigitsOrEight) {
  const struct {
    char32_t code_point;
    std::string escape;
  } cases[] = {
      {0x00AD, "\\u00ad"}, {0x202E, "\\u202e"},      {0xFEFF, "\\ufeff"},
      {0xFFFF, "\\uffff"}, {0x10000, "\\U00010000"}, {0xE0001, "\\U000e0001"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    AppendCodePointEscape(c.code_point, &out);
    EXPECT_EQ(out, "x" + c.escape)
        << std::hex << static_cast<uint32_t>(c.code_point);
  }
}

}  // namespace
}  // namespace payload
