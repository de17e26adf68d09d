#include "json/json_renderer.h"

#include <sys/mman.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "gtest/gtest.h"
#include "json/json_value.h"
#include "testing/python_oracle.h"

namespace payload {
namespace {

// Reads lines "<input hex> <rendered hex>" and prints, per line, "ok" when
// the rendered bytes are strict UTF-8 and decode as one JSON string equal to
// the input with one U+FFFD for each sequence that Python's strict decoder
// refuses. A sequence is a lead byte with the continuation bytes after it,
// up to the length its leading one bits declare; any other byte stands
// alone.
constexpr std::string_view kCheckEscapes = R"(
import json, sys

def expected_text(raw):
    text, i = [], 0
    while i < len(raw):
        ones = 0
        while ones < 8 and raw[i] & (0x80 >> ones):
            ones += 1
        declared = ones if 2 <= ones <= 6 else 1
        end = i + 1
        while (end < len(raw) and end - i < declared
               and raw[end] & 0xC0 == 0x80):
            end += 1
        try:
            text.append(raw[i:end].decode("utf-8"))
        except UnicodeDecodeError:
            text.append("\ufffd")
        i = end
    return "".join(text)

for line in sys.stdin:
    raw, rendered = map(bytes.fromhex, line.rstrip("\n").split(" "))
    try:
        value = json.loads(rendered.decode("utf-8"))
    except ValueError as error:
        print("not JSON:", error)
        continue
    expected = expected_text(raw)
    print("ok" if value == expected else
          "decoded %s, expected %s" % (ascii(value), ascii(expected)))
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

std::string Escaped(std::string_view text) {
  std::string out;
  AppendEscapedString(text, &out);
  return out;
}

// One verdict line of kCheckEscapes per input, in order.
std::vector<std::string> CheckWithPython(
    const std::vector<std::string>& inputs) {
  std::string lines;
  for (const std::string& input : inputs) {
    lines += Hex(input) + " " + Hex(Escaped(input)) + "\n";
  }
  std::vector<std::string> verdicts;
  const Result<std::string> output = RunPython(kCheckEscapes, lines);
  if (!output) return verdicts;
  std::istringstream stream(*output);
  for (std::string line; std::getline(stream, line);) verdicts.push_back(line);
  return verdicts;
}

struct EscapeRow {
  const char* label;
  std::string input;
  std::string literal;
};

const std::vector<EscapeRow>& EscapeRows() {
  using namespace std::string_literals;
  static const std::vector<EscapeRow> rows = {
      {"empty", "", R"("")"},
      {"plain ASCII", "abc XYZ 09~", R"("abc XYZ 09~")"},
      {"double quote", "a\"b", R"("a\"b")"},
      {"backslash", "a\\b", R"("a\\b")"},
      {"less-than", "<b>", R"("\u003Cb>")"},
      {"solidus unchanged", "a/b", R"("a/b")"},
      {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"NUL", "a\0b"s, R"("a\u0000b")"},
      {"vertical tab", "\x0b", R"("\u000B")"},
      {"escape and unit separator", "\x1b\x1f", R"("\u001B\u001F")"},
      {"DEL unchanged", "\x7f", "\"\x7f\""},
      {"U+2028", "a\xe2\x80\xa8z", R"("a\u2028z")"},
      {"U+2029", "\xe2\x80\xa9", R"("\u2029")"},
      {"U+2027 and U+202A unchanged", "\xe2\x80\xa7\xe2\x80\xaa",
       "\"\xe2\x80\xa7\xe2\x80\xaa\""},
      {"two-byte e acute", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"four-byte emoji", "\xf0\x9f\x98\x80!", "\"\xf0\x9f\x98\x80!\""},
      {"U+10FFFF", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
      {"overlong two-byte NUL", "\xc0\x80", "\"\xef\xbf\xbd\""},
      {"overlong two-byte slash", "\xc0\xaf", "\"\xef\xbf\xbd\""},
      {"overlong three-byte", "\xe0\x80\xaf", "\"\xef\xbf\xbd\""},
      {"overlong four-byte", "\xf0\x80\x80\xaf", "\"\xef\xbf\xbd\""},
      {"encoded surrogate", "x\xed\xa0\x80y", "\"x\xef\xbf\xbdy\""},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\"\xef\xbf\xbd\""},
      {"five-byte form", "\xf8\x88\x80\x80\x80", "\"\xef\xbf\xbd\""},
      {"lead byte F5, truncated", "\xf5\x80", "\"\xef\xbf\xbd\""},
      {"overlong and truncated", "\xe0\x80z", "\"\xef\xbf\xbdz\""},
      {"truncated three-byte at end", "a\xe2\x82", "\"a\xef\xbf\xbd\""},
      {"truncated four-byte before ASCII", "\xf0\x9f\x98z",
       "\"\xef\xbf\xbdz\""},
      {"truncated then valid", "\xe2\x82\xc3\xa9", "\"\xef\xbf\xbd\xc3\xa9\""},
      {"lead byte then quote", "\xc3\"", "\"\xef\xbf\xbd\\\"\""},
      {"stray continuation", "a\x80z", "\"a\xef\xbf\xbdz\""},
      {"two stray continuations", "\xbf\xbf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"bytes FE FF", "\xfe\xff", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  return rows;
}

TEST(AppendEscapedStringTest, WritesEachCharacterByTheTable) {
  for (const EscapeRow& row : EscapeRows()) {
    EXPECT_EQ(Escaped(row.input), row.literal) << row.label;
  }
}

TEST(AppendEscapedStringTest, PythonDecodesTableRowsToInputText) {
  std::vector<std::string> inputs;
  for (const EscapeRow& row : EscapeRows()) inputs.push_back(row.input);
  const std::vector<std::string> verdicts = CheckWithPython(inputs);
  ASSERT_EQ(verdicts.size(), inputs.size())
      << "the Python check did not complete";
  for (size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(verdicts[i], "ok") << EscapeRows()[i].label;
  }
}

TEST(AppendEscapedStringTest, PythonDecodesRandomBytesToInputText) {
  // Bytes drawn mostly from UTF-8 lead and continuation ranges, so that
  // valid, truncated and ill-formed sequences all occur often.
  static constexpr unsigned char kInteresting[] = {
      0x00, 0x09, 0x1f, '"',  '<',  '\\', 'a',  0x7f, 0x80, 0x8f,
      0x90, 0x9f, 0xa0, 0xa8, 0xa9, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf,
      0xe0, 0xe2, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xf8, 0xfc, 0xff};
  std::mt19937 generator(20240607);
  std::uniform_int_distribution<size_t> length(0, 12);
  std::uniform_int_distribution<size_t> pick(0, sizeof(kInteresting) - 1);
  std::vector<std::string> inputs(2000);
  for (std::string& input : inputs) {
    for (size_t n = length(generator); n > 0; --n) {
      input.push_back(static_cast<char>(kInteresting[pick(generator)]));
    }
  }
  const std::vector<std::string> verdicts = CheckWithPython(inputs);
  ASSERT_EQ(verdicts.size(), inputs.size())
      << "the Python check did not complete";
  for (size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(verdicts[i], "ok") << "input " << Hex(inputs[i]);
  }
}

TEST(AppendEscapedStringTest, AppendsToExistingText) {
  std::string out = "x=";
  AppendEscapedString("<", &out);
  EXPECT_EQ(out, R"(x="\u003C")");
}

TEST(AppendEscapedStringDeathTest, StopsOnTextLongerThanInt32Max) {
  // Address space only: the check fires before any byte is read, and a
  // missing check would fault on the inaccessible pages instead.
  const size_t length =
      static_cast<size_t>(std::numeric_limits<int32_t>::max()) + 1;
  void* pages = mmap(nullptr, length, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (pages == MAP_FAILED) GTEST_SKIP() << "cannot reserve 2 GiB of addresses";
  const std::string_view text(static_cast<const char*>(pages), length);
  std::string out;
  EXPECT_DEATH(AppendEscapedString(text, &out),
               "Check failed: str\\.length\\(\\) <= "
               "static_cast<size_t>\\(std::numeric_limits<int32_t>::max\\(\\)"
               "\\) \\(2147483648 vs\\. 2147483647\\)");
  munmap(pages, length);
}

struct RenderRow {
  const char* label;
  std::function<std::unique_ptr<JsonValue>()> make;
  std::string text;
};

TEST(JsonRendererTest, WritesCompactText) {
  const std::vector<RenderRow> rows = {
      {"empty dictionary", [] { return std::make_unique<JsonDictionary>(); },
       "{}"},
      {"empty list", [] { return std::make_unique<JsonList>(); }, "[]"},
      {"zero", [] { return std::make_unique<JsonScalar>(0); }, "0"},
      {"negative", [] { return std::make_unique<JsonScalar>(-42); }, "-42"},
      {"int32 minimum",
       [] {
         return std::make_unique<JsonScalar>(
             std::numeric_limits<int32_t>::min());
       },
       "-2147483648"},
      {"int32 maximum",
       [] {
         return std::make_unique<JsonScalar>(
             std::numeric_limits<int32_t>::max());
       },
       "2147483647"},
      {"string", [] { return std::make_unique<JsonString>("a\nb"); },
       R"("a\nb")"},
      {"nested, members in key order",
       [] {
         auto list = std::make_unique<JsonList>();
         list->AppendOwned(std::make_unique<JsonScalar>(1));
         list->AppendOwned(std::make_unique<JsonString>("x"));
         list->AppendOwned(std::make_unique<JsonDictionary>());
         list->AppendOwned(std::make_unique<JsonList>());
         auto root = std::make_unique<JsonDictionary>();
         root->PutMember("b", std::make_unique<JsonDictionary>());
         root->PutMember("a", std::move(list));
         root->PutInteger("ab", -1);
         return root;
       },
       R"({"a":[1,"x",{},[]],"ab":-1,"b":{}})"},
      {"keys escaped",
       [] {
         auto root = std::make_unique<JsonDictionary>();
         root->PutString("q\"<", "v");
         return root;
       },
       R"({"q\"\u003C":"v"})"},
  };
  for (const RenderRow& row : rows) {
    std::string out = "previous text";
    JsonRenderer::Render(*row.make(), &out);
    EXPECT_EQ(out, row.text) << row.label;
  }
}

}  // namespace
}  // namespace payload
