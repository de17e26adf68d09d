/*
 * Pins the manifest text and its hash encoding byte for byte, so that a change in key order,
 * escaping or padding shows as a failed comparison. Whole-manifest tests fill a JsonList with
 * AddFileEntry, hand it to RenderManifestText and compare the result with literal JSON. The
 * entry-by-entry route, AppendFileEntryText between the head and tail of
 * ManifestTextAroundEntries, is held to the same text as the list route. The Base64 functions are
 * checked against fixed vectors and against Python's base64 module, run as a separate process.
 */
#include "manifest/manifest_writer.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/python_oracle.h"

namespace payload {
namespace {

// Turns each pair of hex digits into one byte, so "5891" gives 0x58 0x91. The bound i + 1 < size
// drops an odd last digit, and std::stoi throws when a pair does not start with a hex digit.
std::string FromHex(std::string_view hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(
        std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// SHA-256 of "hello\n" (sha256sum), the root hash of that one-block file.
constexpr std::string_view kHelloRootHashHex =
    "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";
// The same digest as Python's base64.urlsafe_b64encode, "=" removed.
constexpr std::string_view kHelloRootHashText =
    "WJG1tSLV3whtD_CxEPvZ0hu0_HFjrzTQgoai6Eb2vgM";

TEST(RenderManifestTextTest, EmptyFilesList) {
  const std::string text = RenderManifestText(std::make_unique<JsonList>());
  EXPECT_EQ(text, R"({"block_size":4096,"files":[],"format":"treehash",)"
                  R"("hash_block_size":4096})");
  EXPECT_EQ(text.size(), 73u);
}

TEST(RenderManifestTextTest, OneFile) {
  auto files = std::make_unique<JsonList>();
  AddFileEntry(files.get(), FsPath("a.txt"), FromHex(kHelloRootHashHex));
  // The list is given away here, so entries must be added through files.get() before this call.
  const std::string text = RenderManifestText(std::move(files));
  EXPECT_EQ(text, std::string(R"({"block_size":4096,"files":[{"path":"a.txt",)"
                              R"("root_hash":")") +
                      std::string(kHelloRootHashText) +
                      R"("}],"format":"treehash","hash_block_size":4096})");
  // The 73 characters of the empty manifest plus 74 for the entry: 31 of punctuation, keys and
  // path around the 43 of the hash text.
  EXPECT_EQ(text.size(), 147u);
}

TEST(AddFileEntryTest, EscapesPathsAndKeepsEntriesInOrder) {
  // An all-zero hash keeps the expected text simple, since the subject here is the paths.
  const std::string hash(32, '\0');
  const std::string hash_text = EncodeRootHash(hash);
  auto files = std::make_unique<JsonList>();
  AddFileEntry(files.get(), FsPath("q\"b\\c<d\ne\tf\x1bg/\x7fh"), hash);
  // The byte 0xff occurs nowhere in valid UTF-8, so this path becomes "" while its entry keeps its
  // place between the other two.
  AddFileEntry(files.get(), FsPath("bad\xff"), hash);
  AddFileEntry(files.get(), FsPath("z"), hash);
  const std::string text = RenderManifestText(std::move(files));
  const std::string entries = R"([{"path":"q\"b\\c\u003Cd\ne\tf\u001Bg/)"
                              "\x7f"
                              R"(h","root_hash":")" +
                              hash_text + R"("},{"path":"","root_hash":")" +
                              hash_text + R"("},{"path":"z","root_hash":")" +
                              hash_text + R"("}])";
  EXPECT_NE(text.find(entries), std::string::npos) << text;
}

// Entries rendered one by one and joined give the text of the whole list.
TEST(ManifestTextAroundEntriesTest, SameTextAsTheListRendered) {
  // One head and tail serve every case, as neither depends on the entries.
  std::string head, tail;
  ManifestTextAroundEntries(&head, &tail);
  // The last set holds the hard paths: an empty one, one with an inner NUL (the length 9 keeps
  // std::string from stopping there), control bytes and line separators, invalid UTF-8, and a
  // literal backslash-u that must not be taken for an escape.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"a.txt"},
      {"q\"b\\c<d\ne", "caf\xc3\xa9", "sub/z", "bad\xff"},
      {"", std::string("nul\0after", 9),
       "\x01\x1f\x7f/\xe2\x80\xa8\xe2\x80\xa9", "\xc0\xaf\xed\xa0\x80",
       "\xf0\x9f\x98\x80 \\u0041"}};
  for (const auto& paths : cases) {
    auto files = std::make_unique<JsonList>();
    std::string entries_text;
    for (size_t i = 0; i < paths.size(); ++i) {
      std::string hash;
      // The bytes depend on i, so a hash attached to the wrong entry changes the text: entry 0
      // starts 0, 11 and entry 1 starts 37, 48.
      for (size_t j = 0; j < 32; ++j)
        hash.push_back(static_cast<char>(i * 37 + j * 11));
      AddFileEntry(files.get(), FsPath(paths[i]), hash);
      // The separator is the caller's part: AppendFileEntryText is given no position in the list.
      if (i > 0) entries_text += ',';
      AppendFileEntryText(paths[i], hash, &entries_text);
    }
    EXPECT_EQ(head + entries_text + tail, RenderManifestText(std::move(files)))
        << paths.size() << " entries";
  }
}

TEST(EncodeRootHashTest, ThirtyTwoBytesGiveFortyThreeUrlSafeCharacters) {
  std::string hash;
  // Starting at 0xfb makes both special letters appear at once: fb fc fd splits into the six-bit
  // values 62, 63, 51, 61, which is "-_z9". The cast wraps past 0xff, so the last byte is 0x1a.
  for (int i = 0; i < 32; ++i) hash.push_back(static_cast<char>(0xfb + i));
  const std::string text = EncodeRootHash(hash);
  EXPECT_EQ(text.size(), 43u);
  EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                   "abcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos)
      << text;
}

struct Base64Row {
  const char* label;
  std::string bytes;
  std::string text;
};

TEST(ToBase64TextTest, MatchesPublishedVectors) {
  const std::vector<Base64Row> rows = {
      // RFC 4648, section 10.
      {"empty", "", ""},
      {"f", "f", "Zg=="},
      {"fo", "fo", "Zm8="},
      {"foo", "foo", "Zm9v"},
      {"foob", "foob", "Zm9vYg=="},
      {"fooba", "fooba", "Zm9vYmE="},
      {"foobar", "foobar", "Zm9vYmFy"},
      // High bytes reach the last two letters of the alphabet.
      {"plus signs", "\xfb\xef\xbe", "++++"},
      {"slashes", "\xff\xff\xff", "////"},
      {"zero bytes", std::string(4, '\0'), "AAAAAA=="},
  };
  for (const Base64Row& row : rows) {
    EXPECT_EQ(ToBase64Text(row.bytes), row.text) << row.label;
  }
}

// Both texts of one encoder against Python's base64 module.
TEST(EncodeRootHashTest, MatchesPythonUrlSafeBase64WithoutPadding) {
  // Lengths around every padding case; every other byte is from 0xf8 to
  // 0xff, which yields the characters that differ between the alphabets.
  std::vector<std::string> hashes;
  for (size_t length : {0, 1, 2, 3, 4, 5, 31, 32, 33}) {
    std::string hash;
    for (size_t i = 0; i < length; ++i) {
      // Even positions cycle through f8, fa, fc, fe and odd ones take i * 29 cut to a byte. Three
      // bytes are f8 1d fa, whose text starts with the value 62, "-" or "+".
      hash.push_back(static_cast<char>(i % 2 == 0 ? 0xf8 + i % 8 : i * 29));
    }
    hashes.push_back(hash);
  }
  std::string input;
  for (const std::string& hash : hashes) {
    // Without the cast a signed char would print 0xf8 as -8, which Python's bytes() rejects.
    for (char c : hash)
      input += std::to_string(static_cast<unsigned char>(c)) + " ";
    // The empty hash still sends a line of its own, answered by a bare "|", so output lines stay
    // matched to hashes by order.
    input += "\n";
  }
  const Result<std::string> output = RunPython(
      "import base64, sys\n"
      "for line in sys.stdin:\n"
      "    raw = bytes(int(field) for field in line.split())\n"
      "    print(base64.urlsafe_b64encode(raw).decode().rstrip('=') + '|' +\n"
      "          base64.b64encode(raw).decode())\n",
      input);
  // Must end the test on failure, because output is dereferenced below.
  ASSERT_TRUE(output) << "the Python check did not complete: "
                      << output.error().message;
  std::istringstream lines(*output);
  for (const std::string& hash : hashes) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    // "|" is in neither Base64 alphabet, so the first one found is the separator.
    const size_t bar = line.find('|');
    ASSERT_NE(bar, std::string::npos) << line;
    const std::string expected = line.substr(0, bar);
    const std::string standard = line.substr(bar + 1);
    EXPECT_EQ(EncodeRootHash(hash), expected) << hash.size() << " bytes";
    // Rounds 4n/3 up in integers: 31, 32 and 33 bytes give 42, 43 and 44.
    EXPECT_EQ(expected.size(), (hash.size() * 4 + 2) / 3);
    EXPECT_EQ(ToBase64Text(hash), standard) << hash.size() << " bytes";
  }
}

}  // namespace
}  // namespace payload
