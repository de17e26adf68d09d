// AppendEscapedString against a JSON parser: the literal it writes parses
// back to the input, with one U+FFFD per invalid UTF-8 sequence,
// and holds no byte that could end a line or an HTML script.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/utf8_reference.h"
#include "json/json_renderer.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view in,
                       const std::string& out) {
  std::fprintf(stderr, "%s\ninput  %zu bytes\noutput %s\n", what, in.size(),
               out.c_str());
  std::abort();
}

size_t Count(std::string_view text, char c) {
  size_t n = 0;
  for (char x : text) n += x == c;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out = "prefix";
  payload::AppendEscapedString(in, &out);
  if (out.compare(0, 6, "prefix") != 0) Fail("prefix changed", in, out);
  const std::string literal = out.substr(6);

  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(literal);
  } catch (const nlohmann::json::exception& e) {
    Fail(e.what(), in, literal);
  }
  if (!parsed.is_string()) Fail("not a string literal", in, literal);
  if (parsed.get<std::string>() != payload::fuzz::DecodeWithReplacement(in)) {
    Fail("decodes to other text", in, literal);
  }

  for (size_t i = 0; i < literal.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(literal[i]);
    if (c < 0x20) Fail("raw control character", in, literal);
    if (c == '<') Fail("raw <", in, literal);
    if (literal.compare(i, 3, "\xE2\x80\xA8") == 0 ||
        literal.compare(i, 3, "\xE2\x80\xA9") == 0) {
      Fail("raw line or paragraph separator", in, literal);
    }
  }
  // "/" and DEL stand for themselves.
  if (Count(literal, '/') != Count(in, '/') ||
      Count(literal, '\x7F') != Count(in, '\x7F')) {
    Fail("/ or DEL escaped", in, literal);
  }
  return 0;
}
