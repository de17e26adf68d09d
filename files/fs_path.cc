/*
 * Implements path handling as pure work on bytes: nothing here asks the file system, so links and
 * ".." are not resolved. Trimming of trailing separators is the base on which the parent,
 * final-component and join functions rest, and splitting repeats the parent and final-component
 * steps until the path stops changing. The descendant and parent-step checks then compare or
 * inspect those components. The last group turns paths into text, with messages escaped so that
 * they stay on one line.
 */
#include "files/fs_path.h"

#include <cstdint>

#include "base/utf8.h"

namespace payload {
namespace {

bool IsAllSeparators(std::string_view s) {
  // Also true for an empty string, so callers that care must test for that themselves.
  return s.find_first_not_of('/') == std::string_view::npos;
}

void AppendHexEscape(std::string* out, char kind, uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('\\');
  out->push_back(kind);
  // Highest digit first: value 0x0a with two digits takes shift 4 for "0", then shift 0 for "a",
  // giving \x0a.
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out->push_back(kHex[(value >> shift) & 0xF]);
  }
}

}  // namespace

FsPath::FsPath(std::string_view bytes)
    : bytes_(bytes.substr(0, bytes.find('\0'))) {}

FsPath TrimTrailingSeparators(const FsPath& path) {
  const std::string& p = path.bytes();
  if (p.size() < 2) return path;
  // Exactly two slashes are kept because POSIX lets a leading "//" have a meaning of its own;
  // three or more equal one.
  if (IsAllSeparators(p)) return FsPath(p.size() == 2 ? "//" : "/");
  const size_t last = p.find_last_not_of('/');
  return FsPath(std::string_view(p).substr(0, last + 1));
}

FsPath ParentPath(const FsPath& path) {
  const FsPath trimmed = TrimTrailingSeparators(path);
  const std::string& q = trimmed.bytes();
  const size_t slash = q.rfind('/');
  FsPath parent;
  if (slash == std::string::npos) {
    parent = FsPath();
  } else if (slash == 0) {
    parent = FsPath("/");
  } else if (slash == 1 && q[0] == '/') {
    // For "//a" the last slash is at index 1, and cutting there would leave "/" instead of the
    // distinct root "//".
    parent = FsPath("//");
  } else {
    parent = FsPath(std::string_view(q).substr(0, slash));
  }
  // The cut removes one slash only, so "a//b" leaves "a/" and needs this second trim to become
  // "a".
  parent = TrimTrailingSeparators(parent);
  return parent.empty() ? FsPath(".") : parent;
}

FsPath FinalComponent(const FsPath& path) {
  const FsPath trimmed = TrimTrailingSeparators(path);
  const std::string& q = trimmed.bytes();
  const size_t slash = q.rfind('/');
  // After trimming, a slash at the end means the path is "/" or "//", which stands as its own
  // name.
  if (slash == std::string::npos || slash + 1 == q.size()) return trimmed;
  return FsPath(std::string_view(q).substr(slash + 1));
}

FsPath AppendComponent(const FsPath& path, std::string_view component) {
  const std::string_view c = component.substr(0, component.find('\0'));
  if (path.bytes() == ".") return FsPath(c);
  std::string r = TrimTrailingSeparators(path).bytes();
  // The separator is left out after a root, so "/" and "a" give "/a", and for an empty component,
  // so "a/" and "" give "a".
  if (!c.empty() && !r.empty() && r.back() != '/') r.push_back('/');
  r.append(c);
  return FsPath(r);
}

bool IsRooted(const FsPath& path) {
  return !path.empty() && path.bytes()[0] == '/';
}

std::vector<std::string> SplitComponents(const FsPath& path) {
  std::vector<std::string> reversed;
  if (path.empty()) return reversed;
  // Trailing separators first, so that "./" loses its leading "." as "." does.
  FsPath current = TrimTrailingSeparators(path);
  // Climbs until ParentPath returns its own input, which happens at ".", "/" and "//". Components
  // are therefore gathered last to first.
  for (FsPath parent = ParentPath(current); parent != current;
       parent = ParentPath(current)) {
    FsPath base = FinalComponent(current);
    if (!base.empty() && !IsAllSeparators(base.bytes())) {
      reversed.push_back(base.bytes());
    }
    // parent is moved from here, and the loop step assigns it again before the condition reads it.
    current = std::move(parent);
  }
  const FsPath base = FinalComponent(current);
  // The end of the climb is a root, which is kept, or ".", which is dropped: "./a" gives only "a",
  // while "a/." keeps its ".".
  if (!base.empty() && base.bytes() != ".") reversed.push_back(base.bytes());
  return std::vector<std::string>(reversed.rbegin(), reversed.rend());
}

bool AppendDescendantTail(const FsPath& ancestor, const FsPath& descendant,
                          FsPath* out) {
  const std::vector<std::string> a = SplitComponents(ancestor);
  const std::vector<std::string> d = SplitComponents(descendant);
  if (a.empty() || a.size() >= d.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Whole components are compared, so "/a" is not taken for an ancestor of "/ab/c".
    if (a[i] != d[i]) return false;
  }
  FsPath extended = *out;
  for (size_t i = a.size(); i < d.size(); ++i) {
    // A "." component vanishes once another follows it at the start: from an empty path, "." and
    // then "y" give "y".
    extended = AppendComponent(extended, d[i]);
  }
  *out = std::move(extended);
  return true;
}

std::optional<FsPath> CanonicalTreePath(std::string_view text) {
  if (!text.empty() && text.front() == '/') return std::nullopt;
  std::string path;
  size_t begin = 0;
  // The bound includes text.size() so that empty text, or what follows a trailing "/", is still
  // handled as one empty component; begin then passes the size and ends the loop.
  while (begin <= text.size()) {
    size_t end = text.find('/', begin);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view component = text.substr(begin, end - begin);
    // Refused wherever it stands, even in "a/../b", which would stay inside the tree.
    if (component == "..") return std::nullopt;
    if (!component.empty() && component != ".") {
      if (!path.empty()) path += '/';
      path += component;
    }
    begin = end + 1;
  }
  return FsPath(path.empty() ? std::string(".") : std::move(path));
}

bool IsParentStepName(std::string_view component) {
  // Both tests are needed: "..a" fails the first, and ". ." fails the second because its dots are
  // not adjacent.
  return component.find_first_not_of(". \n\r\t") == std::string_view::npos &&
         component.find("..") != std::string_view::npos;
}

bool ContainsParentStep(const FsPath& path) {
  for (const std::string& component : SplitComponents(path)) {
    if (IsParentStepName(component)) return true;
  }
  return false;
}

FsPath NormalizeSeparators(const FsPath& path, char separator) {
  std::string r = path.bytes();
  for (char& c : r) {
    if (c == '/') c = separator;
  }
  return FsPath(r);
}

std::string AsciiTextOrEmpty(const FsPath& path) {
  for (const char c : path.bytes()) {
    // char may be signed, and a byte such as 0x80 would then be negative and pass as ASCII without
    // the cast.
    if (static_cast<unsigned char>(c) >= 0x80) return std::string();
  }
  return path.bytes();
}

std::string Utf8Text(const FsPath& path) {
  return IsValidUtf8(path.bytes()) ? path.bytes() : std::string();
}

std::string MessageText(const FsPath& path) {
  std::string out;
  AppendMessageText(path.bytes(), &out);
  return out;
}

void AppendMessageText(std::string_view path, std::string* out) {
  const std::string_view p = path.substr(0, path.find('\0'));
  out->reserve(out->size() + p.size());
  for (size_t i = 0; i < p.size();) {
    const Utf8Sequence sequence = DecodeUtf8Sequence(p, i);
    const char32_t code_point = sequence.code_point;
    const size_t length = sequence.length;
    // The bytes of an invalid sequence are escaped one by one: each byte
    // after its first is a continuation byte, invalid on its own.
    if (!sequence.valid || code_point < 0x20 || code_point == 0x7F) {
      AppendHexEscape(out, 'x', static_cast<unsigned char>(p[i]), 2);
      ++i;
      continue;
    }
    // Doubling keeps a literal backslash apart from an escape: a name spelled \x41 is written
    // \\x41.
    if (code_point == '\\') {
      out->append("\\\\");
    } else if ((code_point >= 0x80 && code_point <= 0x9F) ||
               code_point == 0x2028 || code_point == 0x2029 ||
               IsHiddenFormatCharacter(code_point)) {
      AppendCodePointEscape(code_point, out);
    } else {
      out->append(p.substr(i, length));
    }
    i += length;
  }
}

// Built by appending: GCC 12 takes "'" + std::string for an overlapping
// copy once it is inlined (-Wrestrict).
std::string Quoted(std::string_view text, char mark) {
  std::string quoted(1, mark);
  AppendMessageText(text, &quoted);
  quoted.push_back(mark);
  return quoted;
}

}  // namespace payload
