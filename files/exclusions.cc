/*
 * Turns pattern strings into rules and decides by them whether a path is left out of a tree. Parse
 * checks the syntax, turns the outer slashes into flags and splits an anchored pattern at "**".
 * Excludes then tests rule by rule, giving fnmatch the last name alone or handing the whole path
 * to PathMatches, which fits the pieces together. ExcludesFileOrAbove repeats that for the
 * directories leading to a file. ReadExclusionFile yields raw lines, whose pattern syntax is not
 * checked until Parse sees them.
 */
#include "files/exclusions.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/unique_fd.h"

namespace payload {
namespace {

// The class names POSIX defines. BracketEnd refuses others, so a misspelt class is reported
// instead of quietly matching nothing.
constexpr std::string_view kClasses[] = {"alnum", "alpha", "blank", "cntrl",
                                         "digit", "graph", "lower", "print",
                                         "punct", "space", "upper", "xdigit"};

// Where the bracket expression that opens at text[at] ("[") ends: the
// index past its "]". Fails with the reason the pattern cannot be parsed.
Result<size_t> BracketEnd(std::string_view text, size_t at) {
  size_t i = at + 1;
  if (i < text.size() && (text[i] == '!' || text[i] == '^')) ++i;
  // A "]" first is one of the set.
  if (i < text.size() && text[i] == ']') ++i;
  while (i < text.size() && text[i] != ']') {
    if (text[i] == '/') return Error{"a '/' inside '[...]' matches nothing"};
    if (text[i] == '\\') {
      // Steps onto the escaped byte, and the ++i below steps past it, so "\]" does not close the
      // set.
      if (++i == text.size()) break;
    } else if (text[i] == '[' && i + 1 < text.size() &&
               (text[i + 1] == ':' || text[i + 1] == '=' ||
                text[i + 1] == '.')) {
      const char kind = text[i + 1];
      const size_t close = text.find(std::string{kind, ']'}, i + 2);
      if (close == std::string_view::npos) break;
      const std::string_view name = text.substr(i + 2, close - i - 2);
      if (kind == ':' && std::find(std::begin(kClasses), std::end(kClasses),
                                   name) == std::end(kClasses)) {
        return Error{"no character class '" + std::string(name) + "'"};
      }
      // Past the ":]", so its "]" does not end the set. In "[[:alpha:]" close is 8 and i becomes
      // 10, the size, hence not closed.
      i = close + 2;
      continue;
    }
    ++i;
  }
  if (i >= text.size()) return Error{"'[' is not closed"};
  return i + 1;
}

// fnmatch(3) of pattern against text, both taken up to their ends.
bool NameMatch(const std::string& pattern, std::string_view text) {
  // fnmatch needs a terminated string, and the view may be a slice from the middle of a path.
  const std::string subject(text);
  return ::fnmatch(pattern.c_str(), subject.c_str(), FNM_PATHNAME) == 0;
}

}  // namespace

Result<Exclusions> Exclusions::Parse(const std::vector<std::string>& patterns) {
  Exclusions exclusions;
  for (const std::string& given : patterns) {
    const auto refuse = [&](const std::string& why) -> Error {
      return Error{"exclusion pattern " + Quoted(given, '\'') +
                   " cannot be parsed: " + why};
    };
    if (given.empty()) return refuse("it is empty");
    Rule rule;
    rule.given = given;
    std::string_view text = given;
    // A lone "/" is kept for the next test, which strips it to nothing and so gets "it names no
    // entry".
    if (text.size() > 1 && text.back() == '/') {
      rule.directories_only = true;
      text.remove_suffix(1);
    }
    if (text.front() == '/') {
      rule.anchored = true;
      text.remove_prefix(1);
    }
    if (text.empty()) return refuse("it names no entry");
    // fnmatch takes a C string and would silently match only the part before the NUL.
    if (text.find('\0') != std::string_view::npos) {
      return refuse("it holds a NUL byte");
    }
    // One pass for the brackets, the escapes, the components and "**".
    std::vector<size_t> double_stars;
    size_t component_start = 0;
    for (size_t i = 0; i < text.size();) {
      const char c = text[i];
      if (c == '\\') {
        if (i + 1 == text.size()) return refuse("it ends in '\\'");
        // Skipping both bytes keeps an escaped star out of "**": in "a/\**" the scan goes from 2
        // to 4 and finds a single "*".
        i += 2;
      } else if (c == '[') {
        Result<size_t> end = BracketEnd(text, i);
        if (!end) return refuse(end.error().message);
        i = *end;
      } else if (c == '/') {
        if (i == component_start) return refuse("it has an empty component");
        rule.anchored = true;
        component_start = ++i;
      } else if (c == '*' && i + 1 < text.size() && text[i + 1] == '*') {
        double_stars.push_back(i);
        i += 2;
      } else {
        ++i;
      }
    }
    // A "/" left at the end after one was stripped: "a//" became "a/", so component_start is 2,
    // the size.
    if (component_start == text.size()) {
      return refuse("it has an empty component");
    }
    rule.pattern = std::string(text);
    // An unanchored pattern is compared with a single name, which holds no "/", so "**" there does
    // no more than "*" and needs no split.
    if (rule.anchored && !double_stars.empty()) {
      // Matched against "/" + path, so that a leading "**/" can match no
      // directory as "/**/" does.
      size_t start = 0;
      for (const size_t at : double_stars) {
        std::string& piece = rule.pieces.emplace_back(start == 0 ? "/" : "");
        piece.append(rule.pattern, start, at - start);
        start = at + 2;
      }
      rule.pieces.push_back(rule.pattern.substr(start));
    }
    if (rule.anchored) ++exclusions.anchored_;
    exclusions.rules_.push_back(std::move(rule));
  }
  return exclusions;
}

std::vector<std::string> Exclusions::patterns() const {
  std::vector<std::string> given;
  for (const Rule& rule : rules_) given.push_back(rule.given);
  return given;
}

bool Exclusions::PathMatches(const Rule& rule, std::string_view path) {
  if (rule.pieces.empty()) return NameMatch(rule.pattern, path);
  // s = "/" + path as pieces[0] X pieces[1] X ... pieces[k], each X any
  // bytes, "/" included; a piece that ends in "/" shares that "/" with a
  // next that begins with one ("a/**/b" matches "a/b"). A piece matches
  // only bytes that hold as many "/" as it does, which bounds the tries.
  std::string s(1, '/');
  s.append(path);
  const size_t k = rule.pieces.size() - 1;
  const size_t n = s.size();
  // matched[i * (n + 1) + p]: the pieces from i on match s from p on;
  // -1 while unknown.
  std::vector<int8_t> matched((k + 1) * (n + 1), -1);
  // slashes_after[p] counts the "/" from p to the end, so the count between two positions is one
  // subtraction.
  std::vector<size_t> slashes_after(n + 1, 0);
  for (size_t p = n; p-- > 0;) {
    slashes_after[p] = slashes_after[p + 1] + (s[p] == '/' ? 1 : 0);
  }
  const auto from = [&](auto& self, size_t i, size_t p) -> bool {
    // The reference outlives the recursion below because matched is not resized. Calls go only to
    // i + 1, so an entry in progress is not met again.
    int8_t& known = matched[i * (n + 1) + p];
    if (known >= 0) return known == 1;
    const std::string& piece = rule.pieces[i];
    const size_t need =
        static_cast<size_t>(std::count(piece.begin(), piece.end(), '/'));
    bool result = false;
    if (i == k) {
      result = slashes_after[p] == need &&
               NameMatch(piece, std::string_view(s).substr(p));
    } else {
      const bool shares = !piece.empty() && piece.back() == '/' &&
                          !rule.pieces[i + 1].empty() &&
                          rule.pieces[i + 1].front() == '/';
      for (size_t e = p; e <= n && !result; ++e) {
        const size_t held = slashes_after[p] - slashes_after[e];
        // held only grows with e, so no longer span can fit either.
        if (held > need) break;
        if (held < need ||
            !NameMatch(piece, std::string_view(s).substr(p, e - p))) {
          continue;
        }
        if (shares && self(self, i + 1, e - 1)) result = true;
        // The bytes from e up to q are what "**" stands for, none when q == e.
        for (size_t q = e; q <= n && !result; ++q) {
          if (self(self, i + 1, q)) result = true;
        }
      }
    }
    known = result ? 1 : 0;
    return result;
  };
  return from(from, 0, 0);
}

bool Exclusions::Excludes(std::string_view path, bool is_directory) const {
  const size_t slash = path.rfind('/');
  const std::string_view name =
      slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (const Rule& rule : rules_) {
    if (rule.directories_only && !is_directory) continue;
    // One match is enough and no rule takes an entry back in, so the order of the rules does not
    // matter.
    if (rule.anchored ? PathMatches(rule, path)
                      : NameMatch(rule.pattern, name)) {
      return true;
    }
  }
  return false;
}

bool Exclusions::ExcludesFileOrAbove(std::string_view path) const {
  if (rules_.empty()) return false;
  // For "src/build/a/b.c" this asks about "src", "src/build" and "src/build/a" as directories. The
  // full path follows as a file.
  for (size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    if (Excludes(path.substr(0, slash), true)) return true;
  }
  return Excludes(path, false);
}

Result<std::vector<std::string>> ReadExclusionFile(const FsPath& file) {
  // errno comes in as an argument, read before building the message could change it.
  const auto failed = [&](int error) -> Error {
    return Error{"cannot read exclusion file " + Quoted(file.bytes(), '\'') +
                     ": " + std::strerror(error),
                 error};
  };
  UniqueFd fd(::open(file.bytes().c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return failed(errno);
  std::string text;
  char buffer[65536];
  for (;;) {
    // A directory opens without error for reading and fails only here, with EISDIR.
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  if (text.find('\0') != std::string::npos) {
    return Error{"exclusion file " + Quoted(file.bytes(), '\'') +
                 " holds a NUL byte"};
  }
  std::vector<std::string> patterns;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line may lack a newline. start then becomes size + 1, which ends the loop.
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    // The empty test comes first because front() needs at least one byte.
    if (line.empty() || line.front() == '#' ||
        line.find_first_not_of(" \t") == std::string_view::npos) {
      continue;
    }
    patterns.emplace_back(line);
  }
  return patterns;
}

}  // namespace payload
