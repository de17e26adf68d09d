#include "json/json_renderer.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "base/utf8.h"
#include "logging/log.h"

namespace payload {
namespace {

constexpr size_t kInitialTextCapacity = 1024;
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// The escape for an ASCII byte, or empty when the byte stands for itself.
std::string_view AsciiEscape(unsigned char c, char (&hex_escape)[6]) {
  switch (c) {
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    case '"':
      return "\\\"";
    case '<':
      return "\\u003C";
    case '\\':
      return "\\\\";
    default:
      break;
  }
  if (c >= 0x20) return {};
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  hex_escape[0] = '\\';
  hex_escape[1] = 'u';
  hex_escape[2] = '0';
  hex_escape[3] = '0';
  hex_escape[4] = kHexDigits[c >> 4];
  hex_escape[5] = kHexDigits[c & 0xF];
  return std::string_view(hex_escape, sizeof(hex_escape));
}

void RenderValue(const JsonValue& value, std::string* out) {
  switch (value.kind()) {
    case JsonKind::kInteger: {
      char digits[std::numeric_limits<int32_t>::digits10 + 2];
      const auto result =
          std::to_chars(digits, digits + sizeof(digits),
                        static_cast<const JsonScalar&>(value).value());
      out->append(digits, result.ptr);
      break;
    }
    case JsonKind::kString:
      AppendEscapedString(static_cast<const JsonString&>(value).value(), out);
      break;
    case JsonKind::kDictionary: {
      out->push_back('{');
      bool first = true;
      for (const auto& [key, member] :
           static_cast<const JsonDictionary&>(value)) {
        if (!first) out->push_back(',');
        first = false;
        AppendEscapedString(key, out);
        out->push_back(':');
        RenderValue(*member, out);
      }
      out->push_back('}');
      break;
    }
    case JsonKind::kList: {
      out->push_back('[');
      bool first = true;
      for (const auto& element : static_cast<const JsonList&>(value)) {
        if (!first) out->push_back(',');
        first = false;
        RenderValue(*element, out);
      }
      out->push_back(']');
      break;
    }
  }
}

}  // namespace

void JsonRenderer::Render(const JsonValue& value, std::string* out) {
  out->clear();
  out->reserve(kInitialTextCapacity);
  RenderValue(value, out);
}

// \u00XX is in upper-case hex; "/" and 0x7F are written as they are. An
// invalid sequence is what DecodeUtf8Sequence delimits: a lead byte with the
// continuation bytes after it, up to the length it declares, so a truncated
// sequence, an overlong form, an encoded surrogate and a value above
// U+10FFFF give one U+FFFD each, and a stray continuation byte one.
void AppendEscapedString(std::string_view str, std::string* out) {
  CHECK_LE(str.length(),
           static_cast<size_t>(std::numeric_limits<int32_t>::max()));
  out->push_back('"');
  // Bytes that stand for themselves are copied in runs.
  size_t run_start = 0;
  size_t position = 0;
  char hex_escape[6];
  while (position < str.size()) {
    const unsigned char c = static_cast<unsigned char>(str[position]);
    // Most path bytes are printable ASCII that stands for itself.
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<') {
      ++position;
      continue;
    }
    std::string_view replacement;
    size_t length = 1;
    if (c < 0x80) {
      replacement = AsciiEscape(c, hex_escape);
    } else {
      const Utf8Sequence sequence = DecodeUtf8Sequence(str, position);
      length = sequence.length;
      if (!sequence.valid) {
        replacement = kReplacementCharacter;
      } else if (sequence.code_point == 0x2028) {
        // U+2028 and U+2029 end a line in JavaScript.
        replacement = "\\u2028";
      } else if (sequence.code_point == 0x2029) {
        replacement = "\\u2029";
      }
    }
    if (!replacement.empty()) {
      out->append(str, run_start, position - run_start);
      out->append(replacement);
      run_start = position + length;
    }
    position += length;
  }
  out->append(str, run_start, position - run_start);
  out->push_back('"');
}

}  // namespace payload
