#include "json/json_renderer.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "logging/log.h"

namespace payload {
namespace {

constexpr size_t kInitialTextCapacity = 1024;
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// The length of the UTF-8 sequence that starts at text[start]. When the
// bytes there are not well-formed, *valid is false and the length is that of
// the maximal subpart: the bytes that could still begin a well-formed
// sequence, at least one.
size_t SequenceLength(std::string_view text, size_t start, bool* valid) {
  const unsigned char lead = static_cast<unsigned char>(text[start]);
  *valid = false;
  size_t continuations;
  // The range allowed for the second byte excludes overlong forms, encoded
  // surrogates and values above U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead < 0x80) {
    *valid = true;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    continuations = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuations = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuations = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  size_t length = 1;
  for (; length <= continuations; ++length) {
    if (start + length >= text.size()) return length;
    const unsigned char next = static_cast<unsigned char>(text[start + length]);
    if (next < low || next > high) return length;
    low = 0x80;
    high = 0xBF;
  }
  *valid = true;
  return length;
}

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
    std::string_view replacement;
    size_t length = 1;
    if (c < 0x80) {
      replacement = AsciiEscape(c, hex_escape);
    } else {
      bool valid;
      length = SequenceLength(str, position, &valid);
      if (!valid) {
        replacement = kReplacementCharacter;
      } else if (length == 3 && c == 0xE2 &&
                 static_cast<unsigned char>(str[position + 1]) == 0x80) {
        // U+2028 and U+2029 end a line in JavaScript.
        const unsigned char last =
            static_cast<unsigned char>(str[position + 2]);
        if (last == 0xA8) replacement = "\\u2028";
        if (last == 0xA9) replacement = "\\u2029";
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
