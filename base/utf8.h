#ifndef PAYLOAD_BASE_UTF8_H_
#define PAYLOAD_BASE_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace payload {

// One UTF-8 sequence of a byte string, as DecodeUtf8Sequence reads it.
struct Utf8Sequence {
  // The bytes it takes: at least 1.
  size_t length;
  // The scalar value it encodes; 0 when it is not valid.
  char32_t code_point;
  // True when the bytes are the well-formed UTF-8 encoding of a Unicode
  // scalar value (no overlong form, surrogate or value above U+10FFFF).
  bool valid;
};

// Reads the sequence that starts at text[start], which must exist. A lead
// byte declares the length by its leading one bits (110xxxxx two bytes up to
// 1111110x six); the sequence is the lead byte with the continuation bytes
// (10xxxxxx) that follow it, up to that length. It is invalid when cut short
// by the end of the text or another byte, and when complete but overlong, a
// surrogate, above U+10FFFF or longer than four bytes. A continuation byte
// without a lead and the bytes 0xFE and 0xFF are invalid sequences of one
// byte.
Utf8Sequence DecodeUtf8Sequence(std::string_view text, size_t start);

// True when the bytes are well-formed UTF-8 throughout.
bool IsValidUtf8(std::string_view bytes);

// True for a format character that is not drawn as itself: it reorders the
// text around it (the bidirectional controls U+061C, U+200E, U+200F,
// U+202A-202E, U+2066-2069) or draws nothing (U+00AD, U+200B-200D,
// U+2060-2064, U+FEFF, the tags U+E0001-E007F and the like), so that a
// name holding one can read as another. These are Unicode's category Cf
// (as of Unicode 15.1) without the prepended concatenation marks, which
// are drawn, with the unassigned U+2065, U+E0000 and U+E0002-E001F beside
// them.
bool IsHiddenFormatCharacter(char32_t code_point);

// Appends the escape of a code point in text: a backslash, "u" and four
// lower-case hex digits, or above U+FFFF "U" and eight.
void AppendCodePointEscape(char32_t code_point, std::string* out);

}  // namespace payload

#endif  // PAYLOAD_BASE_UTF8_H_
