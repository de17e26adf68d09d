/*
 * Splits bytes into UTF-8 sequences and judges each one; IsValidUtf8 walks a text by the lengths
 * DecodeUtf8Sequence returns. These are at least 1 even for invalid bytes, so such a walk always
 * advances. The other two functions work on code points already decoded.
 */
#include "base/utf8.h"

namespace payload {

Utf8Sequence DecodeUtf8Sequence(std::string_view text, size_t start) {
  const unsigned char lead = static_cast<unsigned char>(text[start]);
  if (lead < 0x80) return {1, lead, true};
  size_t declared = 0;
  for (unsigned char bit = 0x80; (lead & bit) != 0 && declared < 8; bit >>= 1) {
    ++declared;
  }
  // A continuation byte (one leading one bit), 0xFE or 0xFF.
  if (declared < 2 || declared > 6) return {1, 0, false};
  // Keeps the lead's payload bits: for E2 82 AC, declared is 3, the mask is 0x0F and value starts
  // at 2, then becomes 0x82 and 0x20AC.
  char32_t value = lead & (0x7F >> declared);
  size_t length = 1;
  while (length < declared && start + length < text.size()) {
    const unsigned char next = static_cast<unsigned char>(text[start + length]);
    // The byte that breaks the sequence is not consumed, so it can start the next one.
    if ((next & 0xC0) != 0x80) break;
    value = (value << 6) | (next & 0x3F);
    ++length;
  }
  if (length < declared) return {length, 0, false};
  // The smallest value that needs each length; anything below is overlong.
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  // The test of declared comes first because kSmallest has no entry past 4.
  const bool valid = declared <= 4 && value >= kSmallest[declared] &&
                     value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF);
  return {length, valid ? value : 0, valid};
}

bool IsValidUtf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Sequence sequence = DecodeUtf8Sequence(bytes, i);
    if (!sequence.valid) return false;
    i += sequence.length;
  }
  return true;
}

bool IsHiddenFormatCharacter(char32_t code_point) {
  // First and last of each run, in order.
  static constexpr char32_t kRuns[][2] = {
      {0x00AD, 0x00AD},   {0x061C, 0x061C},   {0x180E, 0x180E},
      {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x206F},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x13430, 0x1343F},
      {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE007F},
  };
  // Stopping early relies on the runs being sorted: 0x2010 lies past 0x200F and below 0x202A, so
  // it returns false there.
  for (const auto& run : kRuns) {
    if (code_point < run[0]) return false;
    if (code_point <= run[1]) return true;
  }
  return false;
}

void AppendCodePointEscape(char32_t code_point, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  const int digits = code_point > 0xFFFF ? 8 : 4;
  out->push_back('\\');
  out->push_back(digits == 8 ? 'U' : 'u');
  // Highest digit first: 0x202E starts at shift 12 and gives 202e.
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out->push_back(kHex[(code_point >> shift) & 0xF]);
  }
}

}  // namespace payload
