#ifndef PAYLOAD_FUZZ_UTF8_REFERENCE_H_
#define PAYLOAD_FUZZ_UTF8_REFERENCE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace payload::fuzz {

// Decodes bytes as UTF-8 from first principles rather than from a table of
// allowed second bytes: a partial sequence is kept growing while some scalar
// value of its length could still start with it. Each maximal ill-formed
// subpart becomes one U+FFFD. Returns the text re-encoded as UTF-8; *clean,
// when given, tells whether no replacement was needed.
inline std::string DecodeWithReplacement(std::string_view bytes,
                                         bool* clean = nullptr) {
  static const std::string kReplacement = "\xEF\xBF\xBD";
  // Could a sequence of `length` bytes whose leading bits give values in
  // [low, high] still encode a scalar value of that length?
  const auto viable = [](size_t length, uint32_t low, uint32_t high) {
    const auto meets = [&](uint32_t from, uint32_t to) {
      return low <= to && high >= from;
    };
    switch (length) {
      case 2:
        return meets(0x80, 0x7FF);
      case 3:
        return meets(0x800, 0xD7FF) || meets(0xE000, 0xFFFF);
      case 4:
        return meets(0x10000, 0x10FFFF);
    }
    return false;
  };
  std::string out;
  if (clean != nullptr) *clean = true;
  size_t i = 0;
  while (i < bytes.size()) {
    const uint8_t lead = static_cast<uint8_t>(bytes[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    size_t length = 0;
    uint32_t value = 0;
    if ((lead & 0xE0) == 0xC0) {
      length = 2;
      value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      value = lead & 0x07;
    }
    size_t taken = 1;
    bool ok = length != 0;
    if (ok) {
      const unsigned free_bits = 6 * static_cast<unsigned>(length - 1);
      ok = viable(length, value << free_bits,
                  (value << free_bits) | ((1u << free_bits) - 1));
    }
    while (ok && taken < length && i + taken < bytes.size()) {
      const uint8_t next = static_cast<uint8_t>(bytes[i + taken]);
      if ((next & 0xC0) != 0x80) break;
      const uint32_t extended = (value << 6) | (next & 0x3F);
      const unsigned free_bits = 6 * static_cast<unsigned>(length - 1 - taken);
      if (!viable(length, extended << free_bits,
                  (extended << free_bits) | ((1u << free_bits) - 1))) {
        break;
      }
      value = extended;
      ++taken;
    }
    if (ok && taken == length) {
      out.append(bytes.substr(i, length));
    } else {
      out.append(kReplacement);
      if (clean != nullptr) *clean = false;
    }
    i += taken;
  }
  return out;
}

}  // namespace payload::fuzz

#endif  // PAYLOAD_FUZZ_UTF8_REFERENCE_H_
