#ifndef PAYLOAD_MANIFEST_TEXT_CODEC_H_
#define PAYLOAD_MANIFEST_TEXT_CODEC_H_

#include <string>
#include <string_view>

namespace payload {

// The standard Base64 text of bytes (alphabet A-Z a-z 0-9 "+" "/"), padded
// with "=" to a multiple of four characters.
std::string ToBase64Text(std::string_view bytes);

// A copy of text with every byte that occurs in byte_set replaced by
// replacement; the replacement's own bytes are not replaced again.
std::string ReplaceAnyOf(std::string_view text, std::string_view byte_set,
                         std::string_view replacement);

}  // namespace payload

#endif  // PAYLOAD_MANIFEST_TEXT_CODEC_H_
