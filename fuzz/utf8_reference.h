#ifndef PAYLOAD_FUZZ_UTF8_REFERENCE_H_
#define PAYLOAD_FUZZ_UTF8_REFERENCE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace payload::fuzz {

// The shortest UTF-8 encoding of a Unicode scalar value; empty for a
// surrogate or a value above U+10FFFF.
inline std::string EncodeScalar(uint32_t value) {
  std::string out;
  if (value < 0x80) {
    out.push_back(static_cast<char>(value));
  } else if (value < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (value >> 6)));
    out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
  } else if (value < 0x10000) {
    if (value >= 0xD800 && value <= 0xDFFF) return out;
    out.push_back(static_cast<char>(0xE0 | (value >> 12)));
    out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
  } else if (value <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (value >> 18)));
    out.push_back(static_cast<char>(0x80 | ((value >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
  }
  return out;
}

// Decodes bytes as UTF-8 by encoding rather than by a table of allowed
// bytes: a sequence is a lead byte with the continuation bytes after it, up
// to the count of its leading one bits (a continuation byte, 0xFE or 0xFF
// stands alone), and it is well-formed when the value its bits carry,
// encoded again in the shortest form, gives back the same bytes. Each
// sequence that is not becomes one U+FFFD. Returns the text re-encoded as
// UTF-8; *clean, when given, tells whether no replacement was needed.
inline std::string DecodeWithReplacement(std::string_view bytes,
                                         bool* clean = nullptr) {
  static const std::string kReplacement = "\xEF\xBF\xBD";
  std::string out;
  if (clean != nullptr) *clean = true;
  size_t i = 0;
  while (i < bytes.size()) {
    const uint8_t lead = static_cast<uint8_t>(bytes[i]);
    size_t ones = 0;
    while (ones < 8 && (lead & (0x80 >> ones)) != 0) ++ones;
    const size_t declared = ones >= 2 && ones <= 6 ? ones : 1;
    uint64_t value = ones == 0 ? lead : lead & (0xFFu >> (ones + 1));
    size_t end = i + 1;
    while (end < bytes.size() && end - i < declared &&
           (static_cast<uint8_t>(bytes[end]) & 0xC0) == 0x80) {
      value = (value << 6) | (static_cast<uint8_t>(bytes[end]) & 0x3F);
      ++end;
    }
    const std::string_view sequence = bytes.substr(i, end - i);
    const bool well_formed =
        ones != 1 && end - i == declared && value <= 0x10FFFF &&
        EncodeScalar(static_cast<uint32_t>(value)) == sequence;
    if (well_formed) {
      out.append(sequence);
    } else {
      out.append(kReplacement);
      if (clean != nullptr) *clean = false;
    }
    i = end;
  }
  return out;
}

}  // namespace payload::fuzz

#endif  // PAYLOAD_FUZZ_UTF8_REFERENCE_H_
