#ifndef PAYLOAD_FILES_FS_PATH_H_
#define PAYLOAD_FILES_FS_PATH_H_

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace payload {

// A file-system path held as bytes with no assumed encoding; "/" is the only
// separator and the empty path means "no path". Never holds a NUL byte.
class FsPath {
 public:
  FsPath() = default;
  // Takes the bytes up to the first NUL.
  explicit FsPath(std::string_view bytes);
  FsPath(const char* data, size_t size)
      : FsPath(std::string_view(data, size)) {}

  const std::string& bytes() const { return bytes_; }
  bool empty() const { return bytes_.empty(); }
  size_t size() const { return bytes_.size(); }

  // Byte order with bytes compared as unsigned values; a prefix sorts first.
  friend bool operator==(const FsPath&, const FsPath&) = default;
  friend std::strong_ordering operator<=>(const FsPath& a, const FsPath& b) {
    return a.bytes_.compare(b.bytes_) <=> 0;
  }

 private:
  std::string bytes_;
};

// The path without trailing "/"; "//" stays, a path of only slashes becomes
// "/", and the first byte is never removed.
FsPath TrimTrailingSeparators(const FsPath& path);

// The directory part of the path; "." when it has none.
FsPath ParentPath(const FsPath& path);

// The last component; "/" and "//" are their own final component.
FsPath FinalComponent(const FsPath& path);

// The path and the component joined by one "/"; "." joined with c is c.
FsPath AppendComponent(const FsPath& path, std::string_view component);

// True when the path starts with "/".
bool IsRooted(const FsPath& path);

// The components of the path; a rooted path starts with "/" (or "//"), a
// leading "." of a relative path is dropped.
std::vector<std::string> SplitComponents(const FsPath& path);

// Appends to *out the components of descendant below ancestor. Returns false
// and leaves *out unchanged when descendant is not strictly below ancestor.
[[nodiscard]] bool AppendDescendantTail(const FsPath& ancestor,
                                        const FsPath& descendant, FsPath* out);

// text as a path relative to a tree: "." components and repeated or
// trailing "/" dropped, "." for the tree itself; nullopt when it is
// absolute or has a ".." component, so that it may leave the tree.
std::optional<FsPath> CanonicalTreePath(std::string_view text);

// True when the component is made only of dots and blanks and holds "..".
bool IsParentStepName(std::string_view component);

// True when some component is made only of dots and blanks and holds "..".
bool ContainsParentStep(const FsPath& path);

// The path with every separator written as `separator`.
FsPath NormalizeSeparators(const FsPath& path, char separator);

// The path's bytes when all are below 0x80, otherwise empty text.
std::string AsciiTextOrEmpty(const FsPath& path);

// The path as UTF-8 text: its own bytes when they are valid UTF-8, otherwise
// empty text (check IsValidUtf8 first to tell the two apart).
std::string Utf8Text(const FsPath& path);

// The path as one line of message text: valid printable UTF-8 is kept; a
// backslash, control characters, format characters that are not drawn
// (IsHiddenFormatCharacter) and bytes that are not valid UTF-8 are written
// as visible escapes.
std::string MessageText(const FsPath& path);
// MessageText of the bytes of a path (up to a NUL, if any), appended to
// *out.
void AppendMessageText(std::string_view path, std::string* out);
// MessageText of text between two marks, as messages quote a name: 'name'
// for the user's own text, "name" for a manifest member.
std::string Quoted(std::string_view text, char mark);

}  // namespace payload

#endif  // PAYLOAD_FILES_FS_PATH_H_
