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
// maximal subpart of an ill-formed UTF-8 sequence (the longest prefix of a
// well-formed sequence, or else a single byte) becomes one U+FFFD, so a
// truncated sequence gives one U+FFFD and an overlong form, an encoded
// surrogate or a value above U+10FFFF one per byte. Stops the process
// through a failed check when str is longer than 2147483647 bytes.
void AppendEscapedString(std::string_view str, std::string* out);

}  // namespace payload

#endif  // PAYLOAD_JSON_JSON_RENDERER_H_
