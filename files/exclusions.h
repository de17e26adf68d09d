#ifndef PAYLOAD_FILES_EXCLUSIONS_H_
#define PAYLOAD_FILES_EXCLUSIONS_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "files/fs_path.h"

namespace payload {

// Patterns that leave entries of a tree out, matched against paths below
// the root ("a/b/name"). A pattern without a "/" matches a name at any
// depth; one with a "/" inside it matches the whole path, a leading "/"
// only anchoring a single name at the root; a trailing "/" matches
// directories only. "*", "?" and "[...]" stay within a name (fnmatch(3)
// with FNM_PATHNAME), "**" crosses "/": "**/x" is x at any depth, "a/**/b"
// is b at any depth below a, "a/**" everything below a. Not changed once
// made; read from any thread.
class Exclusions {
 public:
  Exclusions() = default;

  // The rules of patterns, in any order. Fails (code 0) naming the first
  // pattern that cannot be parsed: an empty one, one of "/" alone or with
  // an empty component, an unclosed "[", a "/" or an unknown class inside
  // "[...]", a "\" that ends it.
  static Result<Exclusions> Parse(const std::vector<std::string>& patterns);

  bool empty() const { return rules_.empty(); }
  // The patterns as given.
  std::vector<std::string> patterns() const;

  // True when a rule matches the entry of that path below the root (not
  // empty, no "." or ".." components), a directory when is_directory.
  bool Excludes(std::string_view path, bool is_directory) const;
  // True when the file of that path, or one of the directories above it,
  // is excluded: a walk that leaves excluded directories unentered never
  // meets it.
  bool ExcludesFileOrAbove(std::string_view path) const;
  // True when only the name of an entry, not its directory's path, decides
  // whether it is excluded.
  bool NamesOnly() const { return anchored_ == 0; }

 private:
  struct Rule {
    std::string given;
    // Without its leading and trailing "/".
    std::string pattern;
    bool anchored = false;
    bool directories_only = false;
    // The pattern split at each "**", each piece with a leading "/" added
    // (PathMatches); empty when it holds none.
    std::vector<std::string> pieces;
  };

  static bool PathMatches(const Rule& rule, std::string_view path);

  std::vector<Rule> rules_;
  size_t anchored_ = 0;
};

// The patterns of an exclusion file: one a line, a line that starts with
// "#" (a comment; "\#" begins a pattern) and one of blanks alone left out,
// every other byte kept. Fails
// with the errno and a line naming file when it cannot be read, or (code
// 0) when it holds a NUL byte.
Result<std::vector<std::string>> ReadExclusionFile(const FsPath& file);

}  // namespace payload

#endif  // PAYLOAD_FILES_EXCLUSIONS_H_
