// The FsPath operations over arbitrary bytes: no crash, and the invariants
// that the walk and the manifest rely on.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "files/fs_path.h"
#include "fuzz/utf8_reference.h"

namespace {

using payload::FsPath;

// Prints the path as \x escapes, so control bytes and invalid UTF-8 stay readable in the log, then
// aborts so that libFuzzer keeps the input. The loop variable is unsigned because a signed char
// such as 0x80 would be sign-extended and print as ffffff80.
[[noreturn]] void Fail(const char* what, const FsPath& p) {
  std::fprintf(stderr, "%s: \"", what);
  for (unsigned char c : p.bytes()) std::fprintf(stderr, "\\x%02x", c);
  std::fprintf(stderr, "\"\n");
  std::abort();
}

void Expect(bool condition, const char* what, const FsPath& p) {
  if (!condition) Fail(what, p);
}

bool HasNul(const FsPath& p) {
  return p.bytes().find('\0') != std::string::npos;
}

// Components split at every "/", empty ones dropped.
std::vector<std::string> PlainComponents(std::string_view p) {
  std::vector<std::string> parts;
  size_t start = 0;
  // The bound is inclusive so that a path ending in "/" takes one last pass that adds nothing. For
  // "a//b", start goes 0, 2, 3, 5: "a" is added, the empty stretch at 2 is skipped, "b" is added,
  // and 5 ends the loop.
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    if (end > start) parts.emplace_back(p.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The components without "." ones, which name no other directory.
std::vector<std::string> WithoutDots(std::vector<std::string> components) {
  std::erase(components, ".");
  return components;
}

// A path with no empty, "." or ".." component and no trailing "/": one that
// names exactly one file by its components.
bool IsSimple(const FsPath& p) {
  const std::string& b = p.bytes();
  // One leading "/" is still allowed, so "/a/b" can be simple, while "/" alone fails because it
  // also ends in "/".
  if (b.empty() || b.back() == '/' || b.find("//") != std::string::npos) {
    return false;
  }
  const std::vector<std::string> parts = PlainComponents(b);
  if (parts.empty()) return false;
  return std::none_of(parts.begin(), parts.end(), [](const std::string& c) {
    return c == "." || c == "..";
  });
}

bool ReferenceParentStep(const FsPath& p) {
  for (const std::string& c : PlainComponents(p.bytes())) {
    // A component counts when it holds nothing but dots, spaces, newlines, carriage returns and
    // tabs, with two dots side by side. So ".. " and "..." count, while ". ." and "..a" do not.
    if (c.find_first_not_of(". \n\r\t") == std::string::npos &&
        c.find("..") != std::string::npos) {
      return true;
    }
  }
  return false;
}

void CheckOne(const FsPath& p, const std::string& component) {
  Expect(!HasNul(p), "NUL kept", p);
  const FsPath trimmed = payload::TrimTrailingSeparators(p);
  const FsPath parent = payload::ParentPath(p);
  const FsPath final_component = payload::FinalComponent(p);
  Expect(!parent.empty(), "empty parent", p);
  // Only the empty path may have an empty final component; the parent must be non-empty even then.
  Expect(p.empty() || !final_component.empty(), "empty final component", p);
  Expect(payload::TrimTrailingSeparators(trimmed) == trimmed,
         "trimming twice changes the path", p);
  Expect(payload::IsRooted(p) == (!p.empty() && p.bytes()[0] == '/'),
         "IsRooted", p);
  Expect(payload::NormalizeSeparators(p, '/') == p, "normalize to /", p);

  const std::vector<std::string> split = payload::SplitComponents(p);
  for (size_t i = 0; i < split.size(); ++i) {
    Expect(!split[i].empty(), "empty component", p);
    // Only the first component may hold a separator, and then it must be exactly "/" or "//",
    // standing for the root.
    const bool root = i == 0 && (split[i] == "/" || split[i] == "//");
    Expect(root || split[i].find('/') == std::string::npos, "component holds /",
           p);
  }

  // The parent and final component name the same file again.
  const FsPath rejoined =
      payload::AppendComponent(parent, final_component.bytes());
  // Byte equality is asked only of simple paths, since repeated or trailing separators need not
  // survive the split and rejoin.
  if (IsSimple(p)) {
    Expect(rejoined == p, "parent + final component differs", p);
  }
  // Skips the empty path and paths made only of "/", which have no named component to compare.
  // Other paths are compared by component, ignoring "." on both sides.
  if (p.bytes().find_first_not_of('/') != std::string::npos) {
    Expect(
        WithoutDots(payload::SplitComponents(rejoined)) == WithoutDots(split),
        "parent + final component names another file", p);
  }

  // A simple component appended is the tail below the path.
  const std::string c = component.substr(0, component.find('\0'));
  // The component must be a single plain name. A "/" would add several levels, and "." or ".."
  // would not name a child.
  if (!c.empty() && c.find('/') == std::string::npos && c != "." && c != ".." &&
      !split.empty()) {
    const FsPath child = payload::AppendComponent(p, c);
    // The parent is compared with the trimmed path because trailing separators of p are not part
    // of the child's parent. The path "." is exempt from this equality.
    Expect(payload::ParentPath(child) == payload::TrimTrailingSeparators(p) ||
               p == FsPath("."),
           "parent of a child", p);
    Expect(payload::FinalComponent(child) == FsPath(c), "final of a child", p);
    // Starting from a non-empty tail shows that the call appends: with c = "x" the result must be
    // "prefix/x", joined by one separator.
    FsPath tail("prefix");
    Expect(payload::AppendDescendantTail(p, child, &tail),
           "child not below the path", p);
    Expect(tail == FsPath("prefix/" + c), "tail of a child", p);
    // With the arguments swapped the call must return false and leave the output as it was.
    FsPath unchanged("kept");
    Expect(!payload::AppendDescendantTail(child, p, &unchanged) &&
               unchanged == FsPath("kept"),
           "path below its child", p);
  }

  Expect(payload::ContainsParentStep(p) == ReferenceParentStep(p),
         "ContainsParentStep", p);

  bool clean = false;
  payload::fuzz::DecodeWithReplacement(p.bytes(), &clean);
  Expect(payload::IsValidUtf8(p.bytes()) == clean, "IsValidUtf8", p);
  // The result is all or nothing: one invalid sequence anywhere makes the expected text empty,
  // with no partial text or replacement characters.
  Expect(payload::Utf8Text(p) == (clean ? p.bytes() : std::string()),
         "Utf8Text", p);
  // The cast matters where char is signed: bytes from 0x80 up would be negative there and pass the
  // comparison.
  const bool ascii =
      std::all_of(p.bytes().begin(), p.bytes().end(),
                  [](char b) { return static_cast<unsigned char>(b) < 0x80; });
  Expect(payload::AsciiTextOrEmpty(p) == (ascii ? p.bytes() : std::string()),
         "AsciiTextOrEmpty", p);

  // A message line: valid UTF-8 with no control character left.
  const std::string message = payload::MessageText(p);
  bool message_clean = false;
  payload::fuzz::DecodeWithReplacement(message, &message_clean);
  Expect(message_clean, "message text is not UTF-8", p);
  for (unsigned char b : message) {
    Expect(b >= 0x20 && b != 0x7F, "control byte in message text", p);
  }
  // These are U+0085, U+2028 and U+2029 in UTF-8. All their bytes are 0x80 or above, so the byte
  // loop before cannot catch them.
  Expect(message.find("\xC2\x85") == std::string::npos &&
             message.find("\xE2\x80\xA8") == std::string::npos &&
             message.find("\xE2\x80\xA9") == std::string::npos,
         "line break in message text", p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string first = input.ConsumeRandomLengthString(512);
  const std::string component = input.ConsumeRandomLengthString(64);
  const std::string second = input.ConsumeRemainingBytesAsString();
  const FsPath p(first);
  const FsPath q(second);
  CheckOne(p, component);
  CheckOne(q, component);

  // Order and equality are those of the bytes as unsigned values.
  const std::string_view a = p.bytes();
  const std::string_view b = q.bytes();
  // The unsigned comparison puts 0xC3 after 'a' (0x61); comparing signed chars would reverse the
  // two.
  const bool less = std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
      });
  Expect((p < q) == less, "order", p);
  Expect((p == q) == (a == b), "equality", p);
  return 0;
}
