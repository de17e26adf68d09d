#ifndef PAYLOAD_JSON_JSON_RENDERER_H_
#define PAYLOAD_JSON_JSON_RENDERER_H_

#include <string>
#include <string_view>

#include "json/json_value.h"

namespace payload {

// Writes value trees as compact JSON text.
class JsonRenderer {
 public:
  // Replaces *out with the JSON text of value: no whitespace between tokens,
  // dictionary members in key order, strings as AppendEscapedString writes
  // them. Never fails.
  static void Render(const JsonValue& value, std::string* out);
};

// Appends to *out the JSON string literal of str, quotes included. Beyond
// what JSON requires, "<", U+2028 and U+2029 are escaped too, so the text can
// sit inside HTML or JavaScript; controls without a short escape become
// \u00XX in upper-case hex; "/" and 0x7F are written as they are. Each
// invalid UTF-8 sequence as DecodeUtf8Sequence delimits it becomes one
// U+FFFD: a lead byte with the continuation bytes after it, up to the length
// it declares, so a truncated sequence, an overlong form, an encoded
// surrogate and a value above U+10FFFF give one each, and a stray
// continuation byte one. Stops the process through a failed check when str
// is longer than 2147483647 bytes.
void AppendEscapedString(std::string_view str, std::string* out);

}  // namespace payload

#endif  // PAYLOAD_JSON_JSON_RENDERER_H_
