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

// Appends to *out the JSON string literal of str, quotes included: "<",
// U+2028 and U+2029 escaped too (safe inside HTML or JavaScript), other
// controls as short escapes or \u00XX; each invalid UTF-8 sequence becomes
// one U+FFFD. Stops the process through a failed check when str is longer
// than 2147483647 bytes.
void AppendEscapedString(std::string_view str, std::string* out);

}  // namespace payload

#endif  // PAYLOAD_JSON_JSON_RENDERER_H_
