#include "manifest/manifest_reader.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "base/byte_buffer.h"
#include "base/utf8.h"
#include "files/fs_path.h"
#include "logging/log.h"
#include "manifest/manifest_format.h"
#include "manifest/manifest_writer.h"
#include "nlohmann/json.hpp"

namespace payload {
namespace {

constexpr size_t kReadBufferSize = 64 * 1024;
// The longest path the scan of payload's own layout reads: far longer than
// any tree gives, and a bound on the text it holds beyond the entries.
constexpr size_t kMaxScannedPathBytes = size_t{1} << 20;
// Longer texts from the manifest are cut in messages, which must stay short.
constexpr size_t kShownBytes = 200;

// text as one short line: cut after kShownBytes, escaped like paths in
// messages, a NUL (which FsPath cannot hold) as \x00.
std::string Shown(std::string_view text) {
  const bool cut = text.size() > kShownBytes;
  if (cut) text = text.substr(0, kShownBytes);
  std::string shown;
  for (size_t start = 0;;) {
    const size_t nul = std::min(text.find('\0', start), text.size());
    shown += MessageText(FsPath(text.substr(start, nul - start)));
    if (nul == text.size()) break;
    shown += "\\x00";
    start = nul + 1;
  }
  if (cut) shown += "...";
  return shown;
}

// Why path cannot name a file below the root; empty text when it can.
std::string_view PathProblem(std::string_view path) {
  if (path.empty()) return "is empty";
  if (path.find('\0') != std::string_view::npos) return "holds a NUL byte";
  if (path.front() == '/') return "is absolute";
  for (size_t start = 0; start <= path.size();) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view component = path.substr(start, end - start);
    if (component.empty()) return "has an empty component";
    if (component == ".") return "has a \".\" component";
    if (component == "..") return "has a \"..\" component";
    start = end + 1;
  }
  return {};
}

// How messages name the entry at index of the files list.
std::string EntryLabel(size_t index) {
  return std::string(kFilesMember) + "[" + std::to_string(index) + "]";
}

// The value of each character of URL-safe Base64; -1 for any other byte.
constexpr std::array<int8_t, 256> kUrlSafeBase64Values = [] {
  std::array<int8_t, 256> values{};
  values.fill(-1);
  for (int i = 0; i < 26; ++i) {
    values['A' + i] = static_cast<int8_t>(i);
    values['a' + i] = static_cast<int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) values['0' + i] = static_cast<int8_t>(52 + i);
  values['-'] = 62;
  values['_'] = 63;
  return values;
}();

enum class RootHashText { kDecoded, kWrongShape, kBitsPastTheEnd };

// Decodes text as EncodeRootHash writes it into *root_hash. The last of the
// 43 characters carries two bits past the 32 bytes; EncodeRootHash leaves
// them zero, and text that sets them names no other hash, so it is refused
// rather than read as the hash that the other 256 bits give.
RootHashText DecodeRootHash(std::string_view text, RootHash* root_hash) {
  static_assert(kRootHashTextLength == 43 && sizeof(RootHash) == 32);
  if (text.size() != kRootHashTextLength) return RootHashText::kWrongShape;
  const auto value = [&](size_t i) {
    return kUrlSafeBase64Values[static_cast<unsigned char>(text[i])];
  };
  // Every manifest entry holds one: four characters, three bytes at a time,
  // any byte outside the alphabet showing as a sign bit in invalid.
  int invalid = 0;
  uint8_t* out = root_hash->data();
  for (size_t i = 0; i < 40; i += 4, out += 3) {
    const int a = value(i), b = value(i + 1), c = value(i + 2),
              d = value(i + 3);
    invalid |= a | b | c | d;
    const uint32_t bits = static_cast<uint32_t>(a & 63) << 18 |
                          static_cast<uint32_t>(b & 63) << 12 |
                          static_cast<uint32_t>(c & 63) << 6 |
                          static_cast<uint32_t>(d & 63);
    out[0] = static_cast<uint8_t>(bits >> 16);
    out[1] = static_cast<uint8_t>(bits >> 8);
    out[2] = static_cast<uint8_t>(bits);
  }
  // The last three characters: 16 bits of the hash, then 2 past its end.
  const int a = value(40), b = value(41), c = value(42);
  invalid |= a | b | c;
  if (invalid < 0) return RootHashText::kWrongShape;
  const uint32_t bits = static_cast<uint32_t>(a) << 12 |
                        static_cast<uint32_t>(b) << 6 |
                        static_cast<uint32_t>(c);
  out[0] = static_cast<uint8_t>(bits >> 10);
  out[1] = static_cast<uint8_t>(bits >> 2);
  if ((bits & 3) != 0) return RootHashText::kBitsPastTheEnd;
  return RootHashText::kDecoded;
}

// Past this many bytes of a string, ChunkReader sets bytes of it aside from
// the parser: no fewer than one piece of input, so that no string that
// begins in the piece where a long one ends is long yet by the piece's end,
// and the string the handler is told of is always the one set aside from.
constexpr uint64_t kParsedStringBytes = kReadBufferSize;

// The bytes of long strings that ChunkReader keeps from the parser, which
// would hold each string twice while it reads it (as read and as decoded),
// in buffers that double as they grow. Past the first kParsedStringBytes of
// a string, what the parser would take as it is (characters that stand for
// themselves, valid UTF-8, and whole escapes) is set aside here, decoded,
// and the parser reads the string without it; the handler makes the value
// whole again. Whatever the parser would refuse, it still reads, so that
// its reason is the same. It counts columns without the bytes set aside:
// ColumnInText adds them back.
class LongStrings {
 public:
  // For the string numbered ordinal (from 0, in the text's order) that the
  // parser read as parsed: when bytes of it were set aside, makes *whole
  // the string itself and returns true; false otherwise. Throws
  // std::bad_alloc when memory runs out.
  bool Restore(size_t ordinal, std::string_view parsed, ByteBuffer* whole) {
    if (pieces_.empty()) return false;
    RestorePieces(ordinal, parsed, whole);
    return true;
  }

  // The column in the text of what the parser, after reading `read` bytes,
  // calls column `column` of its line.
  uint64_t ColumnInText(uint64_t read, uint64_t column) const {
    const uint64_t line_start = read >= column ? read - column : 0;
    for (const Piece& piece : text_pieces_) {
      if (piece.at >= line_start && piece.at < read) column += piece.length;
    }
    return column;
  }

  // Sets aside `length` bytes of the text of string ordinal, which decode
  // to bytes: after `decoded` bytes of the parser's value of the string,
  // and after `handed` bytes of the parser's text. Throws std::bad_alloc
  // when memory runs out.
  void SetAside(size_t ordinal, uint64_t decoded, uint64_t handed,
                uint64_t length, std::string_view bytes) {
    if (pieces_.empty()) ordinal_ = ordinal;
    CHECK_EQ(ordinal, ordinal_)
        << "bytes set aside before the last string's were restored";
    bytes_.Append(bytes);
    Add(&pieces_, decoded, bytes.size());
    Add(&text_pieces_, handed, length);
  }

 private:
  // Bytes set aside after `at` bytes: of the parser's value of a string in
  // pieces_, of the parser's text in text_pieces_ (one per piece of input
  // at most, and per string that has any).
  struct Piece {
    uint64_t at;
    uint64_t length;
  };

  // Restore's work once bytes of the string were set aside.
  void RestorePieces(size_t ordinal, std::string_view parsed,
                     ByteBuffer* whole) {
    CHECK_EQ(ordinal, ordinal_) << "bytes set aside from another string";
    const size_t aside = bytes_.size();
    *whole = std::move(bytes_);
    whole->Resize(aside + parsed.size());
    // Filled from its end, where no byte set aside is left to move: each
    // piece moves right, past the parser's bytes before it.
    char* const out = whole->data();
    size_t write = whole->size();
    size_t parsed_end = parsed.size();
    size_t aside_end = aside;
    for (size_t i = pieces_.size(); i-- > 0;) {
      const size_t at = static_cast<size_t>(pieces_[i].at);
      const size_t length = static_cast<size_t>(pieces_[i].length);
      CHECK_LE(at, parsed_end) << "a piece set aside past the parser's value";
      write -= parsed_end - at;
      std::memcpy(out + write, parsed.data() + at, parsed_end - at);
      parsed_end = at;
      write -= length;
      aside_end -= length;
      std::memmove(out + write, out + aside_end, length);
    }
    std::memcpy(out, parsed.data(), parsed_end);
    whole->ShrinkToFit();
    pieces_.clear();
  }

  static void Add(std::vector<Piece>* pieces, uint64_t at, uint64_t length) {
    if (!pieces->empty() && pieces->back().at == at) {
      pieces->back().length += length;
    } else {
      pieces->push_back({at, length});
    }
  }

  size_t ordinal_ = 0;
  std::vector<Piece> pieces_;
  ByteBuffer bytes_;
  std::vector<Piece> text_pieces_;
};

// Checks the document event by event against the one shape a manifest has
// and keeps only the entries. Any object or list where the shape has none is
// refused at its first bracket, so nesting never goes deeper than the
// entries' objects, whatever the text holds.
// Store is ManifestEntries, EntryValues or a ManifestEntryStore: size(),
// path(index), Clear(), ShrinkToFit() and Add(path, root hash).
template <typename Store>
class ManifestHandler final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // long_strings holds what the reader set aside from the parser's strings;
  // null when nothing is.
  ManifestHandler(Store* entries, LongStrings* long_strings)
      : entries_(entries), long_strings_(long_strings) {}

  const std::string& error() const { return error_; }

  bool null() override { return WrongValue(); }
  bool boolean(bool) override { return WrongValue(); }
  bool number_integer(number_integer_t value) override {
    return Number(value >= 0, static_cast<uint64_t>(value));
  }
  bool number_unsigned(number_unsigned_t value) override {
    return Number(true, value);
  }
  bool number_float(number_float_t, const string_t&) override {
    return WrongValue();
  }
  bool binary(binary_t&) override { return WrongValue(); }

  bool string(string_t& parsed) override {
    const bool path = place_ == Place::kEntryMember && member_ == kPath;
    ByteBuffer& whole = path ? long_path_ : long_text_;
    const bool restored = Restore(parsed, &whole);
    const std::string_view value =
        restored ? whole.view() : std::string_view(parsed);
    if (place_ == Place::kTopMember && member_ == kFormat &&
        value == kManifestFormat) {
      place_ = Place::kTop;
      return true;
    }
    if (place_ != Place::kEntryMember) return WrongValue();
    if (path) {
      const std::string_view problem = PathProblem(value);
      if (!problem.empty()) {
        return Refuse(EntryName() + ": path \"" + Shown(value) + "\" " +
                      std::string(problem));
      }
      // The parser gets the previous path's buffer to reuse: no copy and
      // no allocation per path.
      if (!restored) std::swap(path_, parsed);
      long_path_held_ = restored;
    } else {
      const RootHashText decoded = DecodeRootHash(value, &root_hash_);
      if (decoded == RootHashText::kWrongShape) return WrongValue();
      if (decoded == RootHashText::kBitsPastTheEnd) {
        return Refuse(EntryName() + ": " + Quoted(kRootHashMember, '"') +
                      " is not the text of 32 bytes: its last character "
                      "must be one of AEIMQUYcgkosw048");
      }
    }
    place_ = Place::kEntry;
    return true;
  }

  bool start_object(size_t) override {
    if (place_ == Place::kDocument) {
      place_ = Place::kTop;
    } else if (place_ == Place::kFiles) {
      place_ = Place::kEntry;
      seen_in_entry_ = 0;
    } else {
      return WrongValue();
    }
    return true;
  }

  bool start_array(size_t) override {
    if (place_ != Place::kTopMember || member_ != kFiles) return WrongValue();
    place_ = Place::kFiles;
    return true;
  }

  // Only the files list is ever entered.
  bool end_array() override {
    place_ = Place::kTop;
    return true;
  }

  bool key(string_t& parsed) override {
    const std::string_view name = Restore(parsed, &long_text_)
                                      ? long_text_.view()
                                      : std::string_view(parsed);
    const bool top = place_ == Place::kTop;
    const auto& names = top ? kTopMembers : kEntryMembers;
    const auto found = std::find(names.begin(), names.end(), name);
    if (found == names.end() || found->empty()) {
      return Refuse(Where(top) + "unknown member \"" + Shown(name) + "\"");
    }
    const unsigned bit = 1u << (found - names.begin());
    unsigned& seen = top ? seen_at_top_ : seen_in_entry_;
    if ((seen & bit) != 0) {
      return Refuse(Where(top) + "member " + Quoted(name, '"') +
                    " appears twice");
    }
    seen |= bit;
    member_ = bit;
    place_ = top ? Place::kTopMember : Place::kEntryMember;
    return true;
  }

  bool end_object() override {
    const bool top = place_ == Place::kTop;
    const auto& names = top ? kTopMembers : kEntryMembers;
    const unsigned seen = top ? seen_at_top_ : seen_in_entry_;
    for (size_t i = 0; i < names.size() && !names[i].empty(); ++i) {
      if ((seen & (1u << i)) == 0) {
        return Refuse(Where(top) + "missing member \"" + std::string(names[i]) +
                      "\"");
      }
    }
    if (top) {
      place_ = Place::kDone;
    } else {
      entries_->Add(long_path_held_ ? long_path_.view() : path_, root_hash_);
      if (long_path_held_) {
        long_path_.Release();
        long_path_held_ = false;
      }
      place_ = Place::kFiles;
    }
    return true;
  }

  bool parse_error(size_t read, const std::string&,
                   const nlohmann::detail::exception& e) override {
    // what() is "[json.exception.parse_error.N] parse error at line L,
    // column C: reason"; the reason quotes the text last read.
    std::string_view what = e.what();
    const size_t tag_end = what.find("] ");
    if (tag_end != std::string_view::npos) what.remove_prefix(tag_end + 2);
    constexpr std::string_view kPrefix = "parse error";
    if (what.starts_with(kPrefix)) what.remove_prefix(kPrefix.size());
    const std::string in_text = WithColumnInText(what, read);
    what = in_text;
    if (!what.starts_with(" ")) return Refuse("not valid JSON: " + Shown(what));
    return Refuse("not valid JSON" + Shown(what));
  }

 private:
  enum class Place {
    kDocument,     // before the top-level value
    kTop,          // in the top-level object, at a key or its end
    kTopMember,    // at the value of member_ of the top-level object
    kFiles,        // in the files list, at an entry or its end
    kEntry,        // in an entry, at a key or its end
    kEntryMember,  // at the value of member_ of an entry
    kDone,
  };
  // Bits of seen_at_top_ and seen_in_entry_, in the order of the names.
  static constexpr unsigned kBlockSize = 1, kFiles = 2, kFormat = 4,
                            kHashBlockSize = 8;
  static constexpr unsigned kPath = 1;  // root_hash is 2
  static constexpr std::array<std::string_view, 4> kTopMembers = {
      kBlockSizeMember, kFilesMember, kFormatMember, kHashBlockSizeMember};
  static constexpr std::array<std::string_view, 4> kEntryMembers = {
      kPathMember, kRootHashMember, "", ""};

  // Counts the parser's strings; true, with the string the parser just
  // read as parsed in *whole, when the reader set bytes of it aside.
  bool Restore(const std::string& parsed, ByteBuffer* whole) {
    const size_t ordinal = strings_++;
    return long_strings_ != nullptr &&
           long_strings_->Restore(ordinal, parsed, whole);
  }

  // what, " at line L, column C: reason" after the parser read `read`
  // bytes, with C counted in the text rather than without the bytes set
  // aside.
  std::string WithColumnInText(std::string_view what, size_t read) const {
    constexpr std::string_view kColumn = ", column ";
    const size_t column_at = what.find(kColumn);
    if (long_strings_ == nullptr || !what.starts_with(" at line ") ||
        column_at == std::string_view::npos) {
      return std::string(what);
    }
    const size_t digits = column_at + kColumn.size();
    size_t end = digits;
    uint64_t column = 0;
    for (; end < what.size() && what[end] >= '0' && what[end] <= '9'; ++end) {
      column = column * 10 + static_cast<uint64_t>(what[end] - '0');
    }
    if (end == digits) return std::string(what);
    return std::string(what.substr(0, digits)) +
           std::to_string(long_strings_->ColumnInText(read, column)) +
           std::string(what.substr(end));
  }

  // The prefix of a message about a member of the top level or the entry.
  std::string Where(bool top) const { return top ? "" : EntryName() + ": "; }

  std::string EntryName() const { return EntryLabel(entries_->size()); }

  bool Number(bool non_negative, uint64_t value) {
    const bool expected =
        (member_ == kBlockSize && value == kManifestBlockSize) ||
        (member_ == kHashBlockSize && value == kManifestHashBlockSize);
    if (place_ == Place::kTopMember && non_negative && expected) {
      place_ = Place::kTop;
      return true;
    }
    return WrongValue();
  }

  // Refuses a value of the wrong kind, or the wrong value, at place_.
  bool WrongValue() {
    switch (place_) {
      case Place::kDocument:
        return Refuse("the top level is not an object");
      case Place::kTopMember:
        if (member_ == kBlockSize) {
          return Refuse(Quoted(kBlockSizeMember, '"') + " is not " +
                        std::to_string(kManifestBlockSize));
        }
        if (member_ == kHashBlockSize) {
          return Refuse(Quoted(kHashBlockSizeMember, '"') + " is not " +
                        std::to_string(kManifestHashBlockSize));
        }
        if (member_ == kFormat) {
          return Refuse(Quoted(kFormatMember, '"') + " is not " +
                        Quoted(kManifestFormat, '"'));
        }
        return Refuse(Quoted(kFilesMember, '"') + " is not a list");
      case Place::kFiles:
        return Refuse(EntryName() + " is not an object");
      case Place::kEntryMember:
        if (member_ == kPath) {
          return Refuse(EntryName() + ": " + Quoted(kPathMember, '"') +
                        " is not a string");
        }
        return Refuse(EntryName() + ": " + Quoted(kRootHashMember, '"') +
                      " is not " + std::to_string(kRootHashTextLength) +
                      " characters of A-Z, a-z, 0-9, \"-\" and \"_\"");
      default:
        // The parser hands out no value where a key or an end belongs.
        return Refuse("unexpected value");
    }
  }

  bool Refuse(std::string reason) {
    error_ = std::move(reason);
    return false;
  }

  Store* const entries_;
  LongStrings* const long_strings_;
  // The strings the parser has told of.
  size_t strings_ = 0;
  Place place_ = Place::kDocument;
  unsigned member_ = 0;
  unsigned seen_at_top_ = 0;
  unsigned seen_in_entry_ = 0;
  // The members of the entry being read; kept from entry to entry, so that
  // the path's buffer is reused. A path with bytes set aside is held in
  // long_path_ instead, until it is added.
  std::string path_;
  ByteBuffer long_path_;
  bool long_path_held_ = false;
  RootHash root_hash_{};
  // Any other string with bytes set aside, the last one.
  ByteBuffer long_text_;
  std::string error_;
};

// The Error naming a path listed twice, ok when there is none; on a
// manifest in byte order, as payload writes it, found without sorting.
template <typename Store>
Status FindRepeatedPath(const Store& entries) {
  bool sorted = true;
  for (size_t i = 1; i < entries.size() && sorted; ++i) {
    sorted = entries.path(i - 1) < entries.path(i);
  }
  if (sorted) return {};
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return entries.path(a) < entries.path(b);
  });
  // The repetition named is the one met first in the manifest's order.
  size_t first = 0, second = entries.size();
  for (size_t i = 1; i < order.size(); ++i) {
    if (entries.path(order[i]) == entries.path(order[i - 1]) &&
        order[i] < second) {
      first = order[i - 1];
      second = order[i];
    }
  }
  if (second == entries.size()) return {};
  return Error{EntryLabel(second) + ": path \"" + Shown(entries.path(second)) +
               "\" is also " + EntryLabel(first)};
}

// A manifest read from a descriptor as it comes (a pipe, say), which can be
// read only once: the bytes the layout scan reads are kept in *text, for the
// JSON parser to start over from when the scan gives up, and with keep_all
// (a caller that needs the text) every byte is.
struct ManifestInput {
  int fd;
  std::string* text;
  bool keep_all;
  // *text has room reserved for all of a file, which reads fill first.
  bool sized = false;
  // The end was met, or a read failed with read_errno: nothing more is read.
  bool ended = false;
  int read_errno = 0;

  // Appends to *text what one read gives, up to size bytes. Returns the
  // count; 0 at the end or on an error, after which nothing more is read.
  size_t Append(size_t size) {
    if (ended) return 0;
    const size_t old = text->size();
    if (sized && text->capacity() > old) {
      size = std::min(size, text->capacity() - old);
    }
    text->resize(old + size);
    const int64_t n = Read(text->data() + old, size);
    text->resize(old + static_cast<size_t>(std::max<int64_t>(n, 0)));
    return static_cast<size_t>(std::max<int64_t>(n, 0));
  }

  // One read of up to size bytes into buffer, retried on EINTR and waited
  // for when the descriptor does not block. Returns the count, 0 at the end
  // or on an error.
  int64_t Read(char* buffer, size_t size) {
    if (ended) return 0;
    for (;;) {
      const ssize_t n = ::read(fd, buffer, size);
      if (n > 0) return n;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        struct pollfd ready = {fd, POLLIN, 0};
        if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
      }
      if (n < 0) read_errno = errno;
      ended = true;
      return 0;
    }
  }
};

// The pieces of payload's own layout: the text of an empty manifest cut
// where the entries go, and an entry cut around its path and root hash.
struct OwnLayout {
  OwnLayout() {
    ManifestTextAroundEntries(&head, &tail);
    // '#' and 'A' appear in no member name and are written as they are.
    std::string entry;
    AppendFileEntryText("#", std::string(sizeof(RootHash), '\0'), &entry);
    const size_t path = entry.find('#');
    const size_t hash = entry.find(std::string(kRootHashTextLength, 'A'));
    CHECK(path != std::string::npos && hash != std::string::npos);
    entry_start = entry.substr(0, path);
    between = entry.substr(path + 1, hash - path - 1);
    entry_end = entry.substr(hash + kRootHashTextLength);
  }
  std::string head, tail, entry_start, between, entry_end;
};

// Reads a manifest laid out exactly as payload writes it, at the speed of a
// scan: the head and the tail of an empty manifest around entries joined by
// ",", each with a path holding no escape or control byte that is valid
// UTF-8 and names a file below the root, and a root hash that decodes.
// Whatever else a text holds, valid or not, is the JSON parser's to read
// and to word a refusal for.
class OwnLayoutScanner {
 public:
  explicit OwnLayoutScanner(std::string_view text)
      : p_(text.data()), end_(text.data() + text.size()) {}
  explicit OwnLayoutScanner(ReadableFile& file)
      : file_(&file), buffer_(4 * kReadBufferSize) {
    p_ = end_ = buffer_.data();
  }
  explicit OwnLayoutScanner(ManifestInput& stream) : stream_(&stream) {
    p_ = end_ = stream.text->data() + stream.text->size();
  }
  OwnLayoutScanner(const OwnLayoutScanner&) = delete;
  OwnLayoutScanner& operator=(const OwnLayoutScanner&) = delete;

  // Fills *entries in the text's order; false, with entries unspecified,
  // when the text is not in the layout or could not all be read.
  template <typename Store>
  bool Scan(Store* entries) {
    static const OwnLayout layout;
    entries->Clear();
    if (!Consume(layout.head)) return false;
    if (!Have(1)) return false;
    if (*p_ != ']') {
      do {
        if (!Entry(layout, entries)) return false;
      } while (Consume(","));
    }
    return Consume(layout.tail) && AtEnd();
  }

 private:
  template <typename Store>
  bool Entry(const OwnLayout& layout, Store* entries) {
    if (!Consume(layout.entry_start)) return false;
    // The path runs to the next quote; a byte that JSON would need escaped,
    // or an escape, ends the scan at once, whatever follows.
    size_t n = 0;
    bool ascii = true;
    for (;;) {
      const size_t held = static_cast<size_t>(end_ - p_);
      for (; n < held; ++n) {
        const auto byte = static_cast<unsigned char>(p_[n]);
        if (byte == '"') break;
        if (byte < 0x20 || byte == '\\') return false;
        ascii = ascii && byte < 0x80;
      }
      if (n < held) break;
      // A longer path is left to the JSON parser, which holds it once
      // (LongStrings), where here the text read for it would be held too.
      if (n > kMaxScannedPathBytes) return false;
      if (!Refill()) return false;
    }
    const size_t between = n + layout.between.size();
    const size_t end = between + kRootHashTextLength;
    if (!Have(end + layout.entry_end.size())) return false;
    const std::string_view path(p_, n);
    RootHash root_hash;
    if ((!ascii && !IsValidUtf8(path)) || !PathProblem(path).empty() ||
        std::string_view(p_ + n, layout.between.size()) != layout.between ||
        DecodeRootHash(std::string_view(p_ + between, kRootHashTextLength),
                       &root_hash) != RootHashText::kDecoded ||
        std::string_view(p_ + end, layout.entry_end.size()) !=
            layout.entry_end) {
      return false;
    }
    entries->Add(path, root_hash);
    p_ += end + layout.entry_end.size();
    return true;
  }

  bool Consume(std::string_view text) {
    if (!Have(text.size()) || std::string_view(p_, text.size()) != text) {
      return false;
    }
    p_ += text.size();
    return true;
  }

  // Makes at least n bytes available from p_; false when the text ends
  // first.
  bool Have(size_t n) {
    while (static_cast<size_t>(end_ - p_) < n) {
      if (!Refill()) return false;
    }
    return true;
  }

  // A refill that ends at the limit may still have read bytes.
  bool AtEnd() { return p_ == end_ && !Refill() && p_ == end_; }

  // Reads more of the file after what is held from p_ on, which moves to
  // the buffer's start. False when nothing more comes: at the end of the
  // text, on a read error, or past what a manifest may hold.
  bool Refill() {
    if (stream_ != nullptr) return RefillFromStream();
    if (file_ == nullptr) return false;
    const size_t kept = static_cast<size_t>(end_ - p_);
    std::memmove(buffer_.data(), p_, kept);
    if (kept > buffer_.size() / 2) {
      // Room for no more than a manifest may hold, and one read past it.
      buffer_.resize(static_cast<size_t>(std::min<uint64_t>(
          buffer_.size() * 2, kMaxManifestBytes + kReadBufferSize)));
    }
    const Result<size_t> n =
        file_->ReadAt(buffer_.data() + kept, buffer_.size() - kept, offset_);
    p_ = buffer_.data();
    end_ = p_ + kept;
    if (!n || *n == 0) return false;
    offset_ += *n;
    end_ += *n;
    return offset_ <= kMaxManifestBytes;
  }

  // The text read so far is the buffer, and it is all kept.
  bool RefillFromStream() {
    std::string& text = *stream_->text;
    if (text.size() > kMaxManifestBytes) return false;
    const size_t at = static_cast<size_t>(p_ - text.data());
    const size_t n = stream_->Append(kReadBufferSize);
    p_ = text.data() + at;
    end_ = text.data() + text.size();
    return n > 0 && text.size() <= kMaxManifestBytes;
  }

  ReadableFile* const file_ = nullptr;
  ManifestInput* const stream_ = nullptr;
  std::vector<char> buffer_;
  uint64_t offset_ = 0;
  const char* p_;
  const char* end_;
};

// The end of the characters from p on, before end, that stand for
// themselves in a JSON string: whole ones only, none a control byte, quote
// or backslash, all valid UTF-8 as the parser requires.
const char* PlainCharacters(const char* p, const char* end) {
  while (p < end) {
    const auto byte = static_cast<unsigned char>(*p);
    if (byte < 0x80) {
      if (byte < 0x20 || byte == '"' || byte == '\\') break;
      ++p;
      continue;
    }
    const Utf8Sequence sequence = DecodeUtf8Sequence(
        std::string_view(p, static_cast<size_t>(end - p)), 0);
    if (!sequence.valid) break;
    p += sequence.length;
  }
  return p;
}

// The value of a hexadecimal digit; -1 for any other byte.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the four hex digits at p, before end; -1 when there are not
// four.
int32_t HexValue(const char* p, const char* end) {
  if (end - p < 4) return -1;
  int32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = HexDigit(p[i]);
    if (digit < 0) return -1;
    value = value << 4 | digit;
  }
  return value;
}

// The escape at p (a backslash) when it is whole before end and the parser
// takes it: its length in the text, with the bytes it stands for in
// decoded (*size of them, at most 4). 0 otherwise.
size_t DecodeEscape(const char* p, const char* end, char* decoded,
                    size_t* size) {
  if (end - p < 2) return 0;
  static constexpr std::string_view kLetters = "\"\\/bfnrt";
  static constexpr std::string_view kBytes = "\"\\/\b\f\n\r\t";
  if (const size_t letter = kLetters.find(p[1]);
      letter != std::string_view::npos) {
    decoded[0] = kBytes[letter];
    *size = 1;
    return 2;
  }
  if (p[1] != 'u') return 0;
  int32_t code = HexValue(p + 2, end);
  size_t length = 6;
  if (code < 0 || (code >= 0xDC00 && code <= 0xDFFF)) return 0;
  if (code >= 0xD800 && code <= 0xDBFF) {
    // A high surrogate: its low one's escape must follow.
    if (end - p < 12 || p[6] != '\\' || p[7] != 'u') return 0;
    const int32_t low = HexValue(p + 8, end);
    if (low < 0xDC00 || low > 0xDFFF) return 0;
    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    length = 12;
  }
  const auto byte = [](int32_t bits) { return static_cast<char>(bits); };
  if (code < 0x80) {
    decoded[0] = byte(code);
    *size = 1;
  } else if (code < 0x800) {
    decoded[0] = byte(0xC0 | code >> 6);
    decoded[1] = byte(0x80 | (code & 0x3F));
    *size = 2;
  } else if (code < 0x10000) {
    decoded[0] = byte(0xE0 | code >> 12);
    decoded[1] = byte(0x80 | (code >> 6 & 0x3F));
    decoded[2] = byte(0x80 | (code & 0x3F));
    *size = 3;
  } else {
    decoded[0] = byte(0xF0 | code >> 18);
    decoded[1] = byte(0x80 | (code >> 12 & 0x3F));
    decoded[2] = byte(0x80 | (code >> 6 & 0x3F));
    decoded[3] = byte(0x80 | (code & 0x3F));
    *size = 4;
  }
  return length;
}

// Hands a file to the parser in pieces, never more than limit bytes in all,
// and stops before a NUL byte or a number longer than the parser should
// ever have to hold. Telling numbers from string contents needs only the
// quote and backslash bytes, whatever the rest of the text is; past the
// first kParsedStringBytes of a string, what the parser would take as it is
// goes to long_strings() instead, so that a string costs its length once
// however long it is.
class ChunkReader {
 public:
  ChunkReader(ReadableFile& file, uint64_t limit)
      : file_(&file), limit_(limit), buffer_(kReadBufferSize) {}
  // Reads stream from the start of the text it holds.
  ChunkReader(ManifestInput& stream, uint64_t limit)
      : stream_(&stream), limit_(limit), buffer_(kReadBufferSize) {}

  // The errno of a failed read, 0 when none failed.
  int read_errno() const { return read_errno_; }
  // True when the file held more than limit bytes.
  bool over_limit() const { return over_limit_; }
  // True when a number was longer than kMaxManifestTokenBytes.
  bool token_too_long() const { return token_too_long_; }
  // True when more whitespace than kMaxManifestBlankBytes came between two
  // strings or numbers.
  bool blank_too_long() const { return blank_too_long_; }
  // The offset of the first NUL byte, which no JSON text holds and which
  // the parser would take for the end of the text; -1 when there is none.
  int64_t nul_offset() const { return nul_offset_; }
  // The bytes set aside from the strings handed out.
  LongStrings* long_strings() { return &long_strings_; }

  // True when every byte handed out so far has been consumed and no more
  // can be read; otherwise makes the next bytes available at Current().
  bool AtEnd() { return next_ == limit_ptr_ && !NextSpan(); }
  const char& Current() const { return *next_; }
  void Advance() { ++next_; }

 private:
  // Makes the next bytes for the parser available, reading a piece when
  // none are left; false when nothing more comes.
  [[gnu::noinline]] bool NextSpan() {
    while (span_ == spans_.size()) {
      if (!Refill()) return false;
    }
    next_ = spans_[span_].first;
    limit_ptr_ = spans_[span_].second;
    ++span_;
    return true;
  }

  // Reads the next piece and finds what of it the parser gets, in spans_;
  // false when nothing more is to be handed out.
  bool Refill() {
    if (read_errno_ != 0 || over_limit_ || token_too_long_ || blank_too_long_ ||
        nul_offset_ >= 0) {
      return false;
    }
    spans_.clear();
    span_ = 0;
    // One byte past the limit tells a file of exactly limit bytes from a
    // larger one.
    const size_t wanted = static_cast<size_t>(
        std::min<uint64_t>(buffer_.size(), limit_ + 1 - total_));
    const char* data = buffer_.data();
    int64_t n;
    if (stream_ != nullptr) {
      n = FromStream(wanted, &data);
    } else {
      const Result<size_t> read = file_->Read(buffer_.data(), wanted);
      if (!read) {
        read_errno_ = read.error().code;
        return false;
      }
      n = static_cast<int64_t>(*read);
    }
    if (n == 0) {
      if (stream_ != nullptr) read_errno_ = stream_->read_errno;
      return false;
    }
    const uint64_t start = total_;
    total_ += static_cast<uint64_t>(n);
    if (total_ > limit_) {
      over_limit_ = true;
      return false;
    }
    // The problem met first in the text is the one reported.
    const char* nul = static_cast<const char*>(
        std::memchr(data, '\0', static_cast<size_t>(n)));
    const size_t clean = nul != nullptr ? static_cast<size_t>(nul - data)
                                        : static_cast<size_t>(n);
    if (!Scan(data, clean)) return false;
    if (nul != nullptr) {
      nul_offset_ = static_cast<int64_t>(start + clean);
      return false;
    }
    return true;
  }

  // The next bytes of the stream, up to wanted, at *data: first those it
  // holds, then new ones, which are kept only when all are. Returns the
  // count, 0 when nothing more comes.
  int64_t FromStream(size_t wanted, const char** data) {
    std::string& text = *stream_->text;
    if (held_ == text.size() && !stream_->keep_all && held_ != 0) {
      // Handed out whole: what follows is not kept.
      std::string().swap(text);
      held_ = 0;
    }
    if (held_ == text.size()) {
      if (!stream_->keep_all) {
        return stream_->Read(buffer_.data(), wanted);
      }
      if (stream_->Append(wanted) == 0) return 0;
    }
    const size_t n = std::min(wanted, text.size() - held_);
    *data = text.data() + held_;
    held_ += n;
    return static_cast<int64_t>(n);
  }

  // Follows strings and numbers through the next size bytes, putting what
  // the parser gets of them in spans_. Returns false, setting
  // token_too_long_ or blank_too_long_, when a number or the whitespace
  // between two of them grows too long. Strings are bound only by the
  // whole text's limit: payload records paths of any length.
  bool Scan(const char* data, size_t size) {
    const char* const end = data + size;
    const char* handed_from = data;
    for (const char* p = data; p < end;) {
      if (in_string_) {
        p = ScanString(p, end, &handed_from);
        continue;
      }
      const char c = *p++;
      if (c == '"') {
        in_string_ = true;
        ++strings_;
        string_bytes_ = 0;
        decoded_ = 0;
        escape_ = 0;
        partial_size_ = 0;
        parser_only_ = false;
        run_ = 0;
        blank_run_ = 0;
      } else if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' ||
                 c == 'e' || c == 'E') {
        // The bytes a number is made of; any other byte ends one, and the
        // literals true, false and null are refused within five bytes.
        blank_run_ = 0;
        if (++run_ > kMaxManifestTokenBytes) {
          token_too_long_ = true;
          return false;
        }
      } else {
        run_ = 0;
        // The parser holds what it skips until the next string or number.
        if ((c == ' ' || c == '\t' || c == '\n' || c == '\r') &&
            ++blank_run_ > kMaxManifestBlankBytes) {
          blank_too_long_ = true;
          return false;
        }
      }
    }
    Hand(handed_from, end);
    return true;
  }

  // Follows the string being read from p on, up to end at most; returns
  // where it stopped. What the parser gets ends at *handed_from, which
  // moves past the bytes set aside.
  const char* ScanString(const char* p, const char* end,
                         const char** handed_from) {
    if (escape_ != 0) {
      if (!Escape(*p)) return p;
      ++string_bytes_;
      return p + 1;
    }
    if (!parser_only_ && string_bytes_ >= kParsedStringBytes) {
      if (partial_size_ != 0) return CompleteCharacter(p, end);
      const char* const stop = SetAside(p, end, handed_from);
      // A quote, a backslash, the first bytes of a character this piece
      // cuts, or what the parser refuses: the parser reads on from here.
      if (stop != p) return stop;
    }
    // The parser reads on to the next quote or backslash, and no further
    // than where the string becomes long; most bytes are inside strings.
    const char* limit = end;
    if (!parser_only_ && string_bytes_ < kParsedStringBytes) {
      limit = p + std::min<uint64_t>(Distance(p, end),
                                     kParsedStringBytes - string_bytes_);
    }
    const char* stop = p;
    while (stop < limit && *stop != '"' && *stop != '\\') ++stop;
    string_bytes_ += Distance(p, stop);
    decoded_ += Distance(p, stop);
    if (stop == limit) {
      if (stop != p && !parser_only_) FollowCharacter(p, stop);
      return stop;
    }
    // A character cut by a quote or backslash is one the parser refuses;
    // after an escape, the next byte starts one.
    partial_size_ = 0;
    if (*stop == '"') {
      in_string_ = false;
    } else {
      escape_ = 1;
      ++string_bytes_;
    }
    return stop + 1;
  }

  // Keeps in partial_ the first bytes of the character that the bytes the
  // parser reads from p to stop leave unfinished, those of partial_ before
  // them included: a character a piece cuts, or the limit of the bytes the
  // parser gets whole.
  void FollowCharacter(const char* p, const char* stop) {
    // A lead byte and at most three continuation bytes: the last four
    // bytes hold the lead of the last character, or are not UTF-8.
    char tail[2 * sizeof(partial_)];
    size_t size = 0;
    const size_t own = static_cast<size_t>(std::min<int64_t>(stop - p, 4));
    if (own < 4) {
      std::memcpy(tail, partial_, partial_size_);
      size = partial_size_;
    }
    std::memcpy(tail + size, stop - own, own);
    size += own;
    size_t lead = size;
    while (lead > 0 &&
           (static_cast<unsigned char>(tail[lead - 1]) & 0xC0) == 0x80) {
      --lead;
    }
    partial_size_ = 0;
    if (lead == 0) {
      // Continuation bytes without their lead.
      parser_only_ = true;
      return;
    }
    const auto byte = static_cast<unsigned char>(tail[lead - 1]);
    const size_t declared = byte < 0xC0   ? 1
                            : byte < 0xE0 ? 2
                            : byte < 0xF0 ? 3
                                          : 4;
    if (size - (lead - 1) < declared) {
      partial_size_ = size - (lead - 1);
      std::memcpy(partial_, tail + lead - 1, partial_size_);
    }
  }

  // Sets aside what the string holds from p on, before end, that the
  // parser would take: characters that stand for themselves and whole
  // escapes, decoded. Returns where it stopped; when it set anything aside,
  // the parser's bytes up to p are handed out first and *handed_from moves
  // past what was set aside.
  const char* SetAside(const char* p, const char* end,
                       const char** handed_from) {
    const char* q = p;
    while (q < end) {
      const char* next = PlainCharacters(q, end);
      std::string_view bytes(q, Distance(q, next));
      char decoded[4];
      if (next == q) {
        size_t size = 0;
        const size_t length =
            *q == '\\' ? DecodeEscape(q, end, decoded, &size) : 0;
        if (length == 0) break;
        bytes = std::string_view(decoded, size);
        next = q + length;
      }
      if (q == p) Hand(*handed_from, p);
      long_strings_.SetAside(strings_ - 1, decoded_, handed_, Distance(q, next),
                             bytes);
      q = next;
    }
    if (q != p) *handed_from = q;
    return q;
  }

  // Hands the parser the bytes from p on that end the character the last
  // piece cut, counting them in decoded_; what follows is set aside only
  // when they make it one the parser takes, else the parser refuses the
  // string there and is left the rest of it. Returns where it stopped.
  const char* CompleteCharacter(const char* p, const char* end) {
    char bytes[sizeof(partial_)];
    std::memcpy(bytes, partial_, partial_size_);
    size_t size = partial_size_;
    const char* q = p;
    while (size < sizeof(bytes) && q < end) bytes[size++] = *q++;
    const Utf8Sequence sequence =
        DecodeUtf8Sequence(std::string_view(bytes, size), 0);
    const size_t taken = sequence.length - partial_size_;
    if (sequence.valid) {
      partial_size_ = 0;
    } else if (q == end && sequence.length == size && size < sizeof(bytes)) {
      // Cut by this piece too.
      std::memcpy(partial_, bytes, size);
      partial_size_ = size;
    } else {
      partial_size_ = 0;
      parser_only_ = true;
      return p;
    }
    string_bytes_ += taken;
    decoded_ += taken;
    return p + taken;
  }

  // Follows an escape through byte c, counting the bytes it decodes to in
  // decoded_. Returns false when c is not part of it, and is to be read as
  // any byte of the string is. An escape the parser refuses leaves the
  // rest of the string to the parser alone.
  bool Escape(char c) {
    switch (escape_) {
      case 1:
        // The byte after the backslash belongs to the escape, whatever it
        // is.
        if (c == 'u') {
          escape_ = 2;
          code_ = 0;
          return true;
        }
        escape_ = 0;
        if (c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' ||
            c == 'n' || c == 'r' || c == 't') {
          ++decoded_;
        } else {
          parser_only_ = true;
        }
        return true;
      case 6:
        // After a high surrogate, its low one's "\u".
        if (c != '\\') {
          parser_only_ = true;
          escape_ = 0;
          return false;
        }
        escape_ = 7;
        return true;
      case 7:
        escape_ = c == 'u' ? 8 : 0;
        parser_only_ = parser_only_ || c != 'u';
        return true;
      default:
        break;
    }
    // The four hex digits of "\u" (escape_ 2 to 5; 8 to 11 for a low
    // surrogate's).
    const int digit = HexDigit(c);
    if (digit < 0) {
      parser_only_ = true;
      escape_ = 0;
      return false;
    }
    code_ = code_ << 4 | static_cast<uint32_t>(digit);
    if (escape_ == 5) {
      escape_ = 0;
      if (code_ >= 0xD800 && code_ <= 0xDBFF) {
        escape_ = 6;
      } else if (code_ >= 0xDC00 && code_ <= 0xDFFF) {
        parser_only_ = true;
      } else {
        decoded_ += code_ < 0x80 ? 1 : code_ < 0x800 ? 2 : 3;
      }
    } else if (escape_ == 11) {
      escape_ = 0;
      const uint32_t low = code_ & 0xFFFF;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        decoded_ += 4;
      } else {
        parser_only_ = true;
      }
    } else {
      ++escape_;
    }
    return true;
  }

  // Hands the bytes from `from` to `to` to the parser.
  void Hand(const char* from, const char* to) {
    if (from == to) return;
    spans_.emplace_back(from, to);
    handed_ += Distance(from, to);
  }

  static uint64_t Distance(const char* from, const char* to) {
    return static_cast<uint64_t>(to - from);
  }

  ReadableFile* const file_ = nullptr;
  ManifestInput* const stream_ = nullptr;
  // The bytes of the stream's text handed out so far.
  size_t held_ = 0;
  const uint64_t limit_;
  std::vector<char> buffer_;
  // What the parser gets of the last piece read, the next of them, and
  // where in the one being read it is.
  std::vector<std::pair<const char*, const char*>> spans_;
  size_t span_ = 0;
  const char* next_ = nullptr;
  const char* limit_ptr_ = nullptr;
  uint64_t total_ = 0;
  int read_errno_ = 0;
  bool over_limit_ = false;
  uint64_t run_ = 0;
  bool token_too_long_ = false;
  uint64_t blank_run_ = 0;
  bool blank_too_long_ = false;
  int64_t nul_offset_ = -1;
  // The bytes the parser was given.
  uint64_t handed_ = 0;
  // The strings begun; of the one being read, its bytes the parser read
  // and what they decode to (the parser's value of it so far). escape_ is
  // 0 outside an escape, else how far into one (see Escape), code_ the
  // value of its hex digits.
  bool in_string_ = false;
  size_t strings_ = 0;
  uint64_t string_bytes_ = 0;
  uint64_t decoded_ = 0;
  int escape_ = 0;
  uint32_t code_ = 0;
  // The first bytes of a character the parser's bytes leave unfinished.
  char partial_[4];
  size_t partial_size_ = 0;
  // True once the string holds something the parser refuses, or whose
  // value is not known here: it sets nothing aside from then on.
  bool parser_only_ = false;
  LongStrings long_strings_;
};

// The parser's view of a ChunkReader: an input iterator whose end is where
// the reader has nothing more to give. Only ever compared with the end.
class ChunkIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  ChunkIterator() = default;
  explicit ChunkIterator(ChunkReader* reader) : reader_(reader) {}

  reference operator*() const { return reader_->Current(); }
  ChunkIterator& operator++() {
    reader_->Advance();
    return *this;
  }
  bool operator==(const ChunkIterator& other) const {
    if (reader_ == other.reader_) return true;
    return (reader_ != nullptr ? reader_ : other.reader_)->AtEnd();
  }

 private:
  ChunkReader* reader_ = nullptr;
};

std::string OverLimitText() {
  return "larger than " + std::to_string(kMaxManifestBytes) +
         " bytes (1 GiB), the most a manifest may hold";
}

// Runs read, which fills *entries or says why not, then checks that no
// path is listed twice. Running out of memory is a refusal too.
template <typename Store, typename Read>
Status ReadEntries(Store* entries, const Read& read) {
  try {
    if (Status status = read(); !status.ok()) return status;
    entries->ShrinkToFit();
    return FindRepeatedPath(*entries);
  } catch (const std::bad_alloc&) {
    return Error{"does not fit in memory"};
  } catch (const std::length_error&) {
    return Error{"does not fit in memory"};
  }
}

// long_strings holds the bytes a ChunkReader set aside from the strings in
// the range; null for none.
template <typename Iterator, typename Store>
Status ParseRange(Iterator first, Iterator last, Store* entries,
                  LongStrings* long_strings = nullptr) {
  return ReadEntries(entries, [&]() -> Status {
    entries->Clear();
    ManifestHandler<Store> handler(entries, long_strings);
    if (!nlohmann::json::sax_parse(first, last, &handler)) {
      return Error{handler.error()};
    }
    return {};
  });
}

// Reads *entries through scanner when the text is in payload's own layout.
// Returns false when it is not; else true, with the outcome in *outcome.
template <typename Store>
bool ScanOwnLayout(OwnLayoutScanner& scanner, Store* entries, Status* outcome) {
  bool scanned = false;
  *outcome = ReadEntries(entries, [&]() -> Status {
    scanned = scanner.Scan(entries);
    if (!scanned) return Error{};
    return {};
  });
  // Running out of memory while scanning is an outcome too.
  return scanned || !outcome->error().message.empty();
}

// The ManifestEntry values of a manifest, filled as ManifestEntries is.
class EntryValues {
 public:
  explicit EntryValues(std::vector<ManifestEntry>* entries)
      : entries_(entries) {}

  size_t size() const { return entries_->size(); }
  std::string_view path(size_t index) const {
    return (*entries_)[index].path.bytes();
  }
  void Add(std::string_view path, const RootHash& root_hash) {
    entries_->push_back(
        {FsPath(path), EncodeRootHash(std::string_view(
                           reinterpret_cast<const char*>(root_hash.data()),
                           root_hash.size()))});
  }
  void Clear() { entries_->clear(); }
  void ShrinkToFit() {}

 private:
  std::vector<ManifestEntry>* const entries_;
};

// ParseManifest of what buffer hands out.
template <typename Store>
Status ParseChunks(ChunkReader& buffer, Store* entries) {
  Status parsed = ParseRange(ChunkIterator(&buffer), ChunkIterator(), entries,
                             buffer.long_strings());
  // A failed read or the limit ends the text early: that, not what the
  // parser made of the shortened text, is the reason.
  if (const int read_errno = buffer.read_errno(); read_errno != 0) {
    return Error{std::string("read error: ") + std::strerror(read_errno),
                 read_errno};
  }
  if (buffer.over_limit()) return Error{OverLimitText()};
  if (buffer.nul_offset() >= 0) {
    return Error{"not valid JSON: a NUL byte at offset " +
                 std::to_string(buffer.nul_offset())};
  }
  if (buffer.blank_too_long()) {
    return Error{"holds more than " + std::to_string(kMaxManifestBlankBytes) +
                 " bytes of whitespace between two values"};
  }
  if (buffer.token_too_long()) {
    return Error{"holds a number longer than " +
                 std::to_string(kMaxManifestTokenBytes) + " bytes"};
  }
  return parsed;
}

template <typename Store>
Status ReadInto(ReadableFile& file, Store* entries) {
  if (file.size() > kMaxManifestBytes) return Error{OverLimitText()};
  ChunkReader buffer(file, kMaxManifestBytes);
  return ParseChunks(buffer, entries);
}

// ReadManifest into either kind of store.
template <typename Store>
Status ReadFromFile(ReadableFile& file, Store* entries) {
  if (file.size() <= kMaxManifestBytes) {
    OwnLayoutScanner scanner(file);
    Status outcome;
    if (ScanOwnLayout(scanner, entries, &outcome)) return outcome;
  }
  return ReadInto(file, entries);
}

// ReadManifestStream into either kind of store.
template <typename Store>
Status ReadStream(int fd, std::string* text, Store* entries) {
  std::string scanned_text;
  ManifestInput stream{fd, text != nullptr ? text : &scanned_text,
                       text != nullptr};
  stream.text->clear();
  struct stat status;
  if (stream.keep_all && ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    // Room for all of it and one read that finds the end; without it, the
    // text grows as it is read.
    try {
      stream.text->reserve(static_cast<size_t>(
          std::min<uint64_t>(static_cast<uint64_t>(status.st_size),
                             kMaxManifestBytes) +
          1));
      stream.sized = true;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
  }
  {
    OwnLayoutScanner scanner(stream);
    Status outcome;
    if (ScanOwnLayout(scanner, entries, &outcome)) return outcome;
  }
  ChunkReader buffer(stream, kMaxManifestBytes);
  return ParseChunks(buffer, entries);
}

}  // namespace

Status ParseManifest(std::string_view text, ManifestEntries* entries) {
  OwnLayoutScanner scanner(text);
  Status outcome;
  if (ScanOwnLayout(scanner, entries, &outcome)) return outcome;
  return ParseManifestByJsonParser(text, entries);
}

Status ParseManifestByJsonParser(std::string_view text,
                                 ManifestEntries* entries) {
  return ParseRange(text.begin(), text.end(), entries);
}

Status ReadManifest(ReadableFile& file, ManifestEntryStore* entries) {
  // ManifestEntries, the store nearly every reader uses, is filled without
  // a call through the interface per entry.
  if (auto* own = dynamic_cast<ManifestEntries*>(entries)) {
    return ReadFromFile(file, own);
  }
  return ReadFromFile(file, entries);
}

Status ReadManifestStream(int fd, std::string* text,
                          ManifestEntryStore* entries) {
  if (auto* own = dynamic_cast<ManifestEntries*>(entries)) {
    return ReadStream(fd, text, own);
  }
  return ReadStream(fd, text, entries);
}

Status ParseManifest(std::string_view text,
                     std::vector<ManifestEntry>* entries) {
  EntryValues values(entries);
  return ParseRange(text.begin(), text.end(), &values);
}

Status ReadManifest(ReadableFile& file, std::vector<ManifestEntry>* entries) {
  EntryValues values(entries);
  return ReadInto(file, &values);
}

}  // namespace payload
