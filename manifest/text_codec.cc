#include "manifest/text_codec.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>

namespace payload {
namespace {

// EVP_EncodeBlock counts in int, so long inputs are encoded in pieces; a
// piece that is a multiple of three bytes ends without padding.
constexpr size_t kEncodePieceSize = 3 << 24;

}  // namespace

std::string ToBase64Text(std::string_view bytes) {
  const size_t full_groups = bytes.size() / 3;
  const size_t text_length = full_groups * 4 + (bytes.size() % 3 == 0 ? 0 : 4);
  // One more byte for the NUL that EVP_EncodeBlock writes after each piece.
  std::string text(text_length + 1, '\0');
  size_t in = 0;
  size_t out = 0;
  while (in < bytes.size()) {
    const size_t piece = std::min(kEncodePieceSize, bytes.size() - in);
    const int written = EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(text.data() + out),
        reinterpret_cast<const unsigned char*>(bytes.data() + in),
        static_cast<int>(piece));
    in += piece;
    out += static_cast<size_t>(written);
  }
  text.resize(text_length);
  return text;
}

std::string ReplaceAnyOf(std::string_view text, std::string_view byte_set,
                         std::string_view replacement) {
  std::string result;
  result.reserve(text.size());
  size_t position = 0;
  while (position < text.size()) {
    const size_t found = text.find_first_of(byte_set, position);
    if (found == std::string_view::npos) break;
    result.append(text, position, found - position);
    result.append(replacement);
    position = found + 1;
  }
  if (position < text.size()) result.append(text, position);
  return result;
}

}  // namespace payload
