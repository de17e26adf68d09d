#include "manifest/manifest_reader.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/utf8.h"
#include "gtest/gtest.h"
#include "manifest/manifest_writer.h"
#include "testing/test_tree.h"

namespace payload {
namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// The root hash text of "hello\n", from sha256sum and Python's base64.
constexpr char kHash[] = "WJG1tSLV3whtD_CxEPvZ0hu0_HFjrzTQgoai6Eb2vgM";

std::string Entry(std::string_view path_literal, std::string_view hash) {
  return std::string(R"({"path":)") + std::string(path_literal) +
         R"(,"root_hash":")" + std::string(hash) + R"("})";
}

std::string Manifest(std::string_view files) {
  return std::string(R"({"block_size":4096,"files":[)") + std::string(files) +
         R"(],"format":"treehash","hash_block_size":4096})";
}

// True when result holds no Error; else false, with its message in *error.
// Every text these tests hand over can be read: no refusal has an errno.
bool Succeeded(const Status& result, std::string* error) {
  if (result.ok()) return true;
  EXPECT_EQ(result.error().code, 0) << result.error().message;
  *error = result.error().message;
  return false;
}

bool Parse(const std::string& text, ManifestEntries* entries,
           std::string* error) {
  return Succeeded(ParseManifest(text, entries), error);
}

std::vector<std::string> Paths(const ManifestEntries& entries) {
  std::vector<std::string> paths;
  for (size_t i = 0; i < entries.size(); ++i) {
    paths.emplace_back(entries.path(i));
  }
  return paths;
}

// The most memory this process has held so far.
long PeakResidentKiB() {
  struct rusage usage;
  EXPECT_EQ(::getrusage(RUSAGE_SELF, &usage), 0);
  return usage.ru_maxrss;
}

std::string Bytes(const RootHash& hash) {
  return std::string(reinterpret_cast<const char*>(hash.data()), hash.size());
}

// Whatever payload writes is read back with the same paths and hashes, in
// the same order; JSON escapes are undone.
TEST(ParseManifestTest, ReadsWhatPayloadWrites) {
  const std::vector<std::string> paths = {
      "A",         "a.txt",
      "a/z",       "caf\xc3\xa9",
      "q\"b\\c<d", "nl\ne\tf\x1bg",
      "\x7f",      "sep\xe2\x80\xa8",
      "d/e/f/g.h", "\xf0\x9f\x98\x80",
  };
  auto files = std::make_unique<JsonList>();
  for (size_t i = 0; i < paths.size(); ++i) {
    AddFileEntry(files.get(), FsPath(paths[i]), std::string(32, char(i)));
  }
  const std::string text = RenderManifestText(std::move(files));
  ManifestEntries entries;
  std::string error;
  ASSERT_TRUE(Parse(text, &entries, &error)) << error;
  EXPECT_EQ(Paths(entries), paths);
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(Bytes(entries.root_hash(i)), std::string(32, char(i)))
        << paths[i];
  }
}

// The text of every byte value in every place decodes to the bytes it was
// made from; the 256 hashes below put each byte value once in each of the
// 32 places.
TEST(ParseManifestTest, DecodesEveryByteInEveryPlace) {
  std::vector<std::string> hashes(256, std::string(32, '\0'));
  std::string files;
  for (size_t h = 0; h < hashes.size(); ++h) {
    for (size_t place = 0; place < 32; ++place) {
      hashes[h][place] = static_cast<char>((h + place * 7) % 256);
    }
    if (h > 0) files += ',';
    files += Entry("\"f" + std::to_string(1000 + h) + "\"",
                   EncodeRootHash(hashes[h]));
  }
  ManifestEntries entries;
  std::string error;
  ASSERT_TRUE(Parse(Manifest(files), &entries, &error)) << error;
  ASSERT_EQ(entries.size(), hashes.size());
  for (size_t h = 0; h < hashes.size(); ++h) {
    EXPECT_EQ(Bytes(entries.root_hash(h)), hashes[h]) << "hash " << h;
  }
}

// A byte outside the alphabet is refused wherever in the 43 it stands.
TEST(ParseManifestTest, RefusesAForeignByteInEveryPlace) {
  for (size_t place = 0; place < std::string_view(kHash).size(); ++place) {
    for (const char foreign : {'+', '=', '\x7f', '.', '~'}) {
      std::string hash = kHash;
      hash[place] = foreign;
      ManifestEntries entries;
      std::string error;
      EXPECT_FALSE(Parse(Manifest(Entry("\"a\"", hash)), &entries, &error));
      EXPECT_EQ(error,
                "files[0]: \"root_hash\" is not 43 characters of A-Z, a-z, "
                "0-9, \"-\" and \"_\"")
          << place << " " << foreign;
    }
  }
}

// The ManifestEntry form lists the same entries, each root hash in the
// text the manifest gives it, and refuses what the compact form refuses.
TEST(ParseManifestTest, EntryValuesHoldTheSameEntries) {
  const std::string other_hash = EncodeRootHash(std::string(32, '\xfb'));
  std::vector<ManifestEntry> entries;
  std::string error;
  ASSERT_TRUE(Succeeded(ParseManifest(Manifest(Entry("\"a/b\"", kHash) + "," +
                                               Entry("\"c\"", other_hash)),
                                      &entries),
                        &error))
      << error;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].path, FsPath("a/b"));
  EXPECT_EQ(entries[0].root_hash, kHash);
  EXPECT_EQ(entries[1].path, FsPath("c"));
  EXPECT_EQ(entries[1].root_hash, other_hash);

  EXPECT_FALSE(Succeeded(
      ParseManifest(Manifest(Entry("\"\"", kHash)), &entries), &error));
  EXPECT_EQ(error, "files[0]: path \"\" is empty");
  EXPECT_TRUE(entries.empty());
}

// Entries are held in runs; each keeps its own path and root hash whatever
// run it falls in, also after Clear and with paths of every length.
TEST(ManifestEntriesTest, HoldsEachEntryAcrossRuns) {
  ManifestEntries entries;
  entries.Add("dropped", RootHash{});
  entries.Clear();
  EXPECT_TRUE(entries.empty());
  const auto path_of = [](size_t i) {
    return std::string(i % 7, 'x') + std::to_string(i);
  };
  const auto hash_of = [](size_t i) {
    RootHash hash{};
    for (size_t b = 0; b < hash.size(); ++b) {
      hash[b] = static_cast<uint8_t>(i >> (b % 3 * 8));
    }
    return hash;
  };
  constexpr size_t kCount = 10000;
  for (size_t i = 0; i < kCount; ++i) entries.Add(path_of(i), hash_of(i));
  entries.ShrinkToFit();
  ASSERT_EQ(entries.size(), kCount);
  for (size_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(entries.path(i), path_of(i)) << i;
    ASSERT_EQ(entries.root_hash(i), hash_of(i)) << i;
  }
}

// Layout, member order and escapes are not part of what is checked: any
// JSON text of the same document is accepted.
TEST(ParseManifestTest, AcceptsOtherTextOfTheSameDocument) {
  const struct {
    const char* label;
    std::string text;
  } cases[] = {
      {"empty list", Manifest("")},
      {"blanks and line breaks",
       " {\n \"files\" : [ " + Entry("\"a\"", kHash) +
           " ] ,\r\n\t\"format\":\"treehash\", \"block_size\": 4096, "
           "\"hash_block_size\":4096 }\n"},
      {"escaped letters",
       R"({"block_s\u0069ze":4096,"files":[],"format":"tree\u0068ash",)"
       R"("hash_block_size":4096})"},
  };
  for (const auto& c : cases) {
    ManifestEntries entries;
    std::string error;
    EXPECT_TRUE(Parse(c.text, &entries, &error)) << c.label << ": " << error;
  }
}

// Each manifest is refused with the one-line reason given.
TEST(ParseManifestTest, RefusesWithReason) {
  const std::string good = Entry("\"a\"", kHash);
  const std::string other = Entry("\"b\"", kHash);
  const struct {
    const char* label;
    std::string text;
    std::string error;
  } cases[] = {
      {"top level is a list", "[]", "the top level is not an object"},
      {"top level is a number", "4096", "the top level is not an object"},
      {"missing block_size",
       R"({"files":[],"format":"treehash","hash_block_size":4096})",
       "missing member \"block_size\""},
      {"missing files",
       R"({"block_size":4096,"format":"treehash","hash_block_size":4096})",
       "missing member \"files\""},
      {"missing format",
       R"({"block_size":4096,"files":[],"hash_block_size":4096})",
       "missing member \"format\""},
      {"missing hash_block_size",
       R"({"block_size":4096,"files":[],"format":"treehash"})",
       "missing member \"hash_block_size\""},
      {"unknown member",
       R"({"block_size":4096,"files":[],"format":"treehash",)"
       R"("hash_block_size":4096,"version":1})",
       "unknown member \"version\""},
      {"member twice",
       R"({"block_size":4096,"block_size":4096,"files":[],)"
       R"("format":"treehash","hash_block_size":4096})",
       "member \"block_size\" appears twice"},
      {"block_size 1024",
       R"({"block_size":1024,"files":[],"format":"treehash",)"
       R"("hash_block_size":4096})",
       "\"block_size\" is not 4096"},
      {"block_size as a string",
       R"({"block_size":"4096","files":[],"format":"treehash",)"
       R"("hash_block_size":4096})",
       "\"block_size\" is not 4096"},
      {"block_size as a fraction",
       R"({"block_size":4096.0,"files":[],"format":"treehash",)"
       R"("hash_block_size":4096})",
       "\"block_size\" is not 4096"},
      {"block_size negative",
       R"({"block_size":-4096,"files":[],"format":"treehash",)"
       R"("hash_block_size":4096})",
       "\"block_size\" is not 4096"},
      {"hash_block_size 8192",
       R"({"block_size":4096,"files":[],"format":"treehash",)"
       R"("hash_block_size":8192})",
       "\"hash_block_size\" is not 4096"},
      {"hash_block_size null",
       R"({"block_size":4096,"files":[],"format":"treehash",)"
       R"("hash_block_size":null})",
       "\"hash_block_size\" is not 4096"},
      {"format sha256",
       R"({"block_size":4096,"files":[],"format":"sha256",)"
       R"("hash_block_size":4096})",
       "\"format\" is not \"treehash\""},
      {"format as a list",
       R"({"block_size":4096,"files":[],"format":["treehash"],)"
       R"("hash_block_size":4096})",
       "\"format\" is not \"treehash\""},
      {"files an object",
       R"({"block_size":4096,"files":{},"format":"treehash",)"
       R"("hash_block_size":4096})",
       "\"files\" is not a list"},
      {"entry a string", Manifest("\"a\""), "files[0] is not an object"},
      {"entry a list", Manifest(good + ",[]"), "files[1] is not an object"},
      {"entry without root_hash", Manifest(R"({"path":"a"})"),
       "files[0]: missing member \"root_hash\""},
      {"entry without path",
       Manifest(R"({"root_hash":")" + std::string(kHash) + "\"}"),
       "files[0]: missing member \"path\""},
      {"entry with a size", Manifest(R"({"path":"a","size":1})"),
       "files[0]: unknown member \"size\""},
      {"entry with an empty key", Manifest(R"({"":1})"),
       "files[0]: unknown member \"\""},
      {"path twice in an entry", Manifest(R"({"path":"a","path":"b"})"),
       "files[0]: member \"path\" appears twice"},
      {"path a number", Manifest(Entry("1", kHash)),
       "files[0]: \"path\" is not a string"},
      {"root_hash 42 characters",
       Manifest(Entry("\"a\"", std::string(kHash).substr(1))),
       "files[0]: \"root_hash\" is not 43 characters of A-Z, a-z, 0-9, \"-\" "
       "and \"_\""},
      {"root_hash 44 characters",
       Manifest(Entry("\"a\"", std::string(kHash) + "A")),
       "files[0]: \"root_hash\" is not 43 characters of A-Z, a-z, 0-9, \"-\" "
       "and \"_\""},
      {"root_hash padded", Manifest(Entry("\"a\"", std::string(kHash) + "=")),
       "files[0]: \"root_hash\" is not 43 characters of A-Z, a-z, 0-9, \"-\" "
       "and \"_\""},
      {"root_hash with standard Base64 '+'",
       Manifest(Entry("\"a\"", "+" + std::string(kHash).substr(1))),
       "files[0]: \"root_hash\" is not 43 characters of A-Z, a-z, 0-9, \"-\" "
       "and \"_\""},
      {"root_hash with '/'",
       Manifest(Entry("\"a\"", "/" + std::string(kHash).substr(1))),
       "files[0]: \"root_hash\" is not 43 characters of A-Z, a-z, 0-9, \"-\" "
       "and \"_\""},
      {"root_hash with a non-ASCII letter",
       Manifest(Entry("\"a\"", "\xc3\xa9" + std::string(kHash).substr(2))),
       "files[0]: \"root_hash\" is not 43 characters of A-Z, a-z, 0-9, \"-\" "
       "and \"_\""},
      {"root_hash with bits past 32 bytes",
       Manifest(Entry("\"a\"", std::string(kHash).substr(0, 42) + "N")),
       "files[0]: \"root_hash\" is not the text of 32 bytes: its last "
       "character must be one of AEIMQUYcgkosw048"},
      {"empty path", Manifest(good + "," + Entry("\"\"", kHash)),
       "files[1]: path \"\" is empty"},
      {"absolute path", Manifest(Entry("\"/etc/passwd\"", kHash)),
       "files[0]: path \"/etc/passwd\" is absolute"},
      {"\".\" alone", Manifest(Entry("\".\"", kHash)),
       "files[0]: path \".\" has a \".\" component"},
      {"\".\" inside", Manifest(Entry("\"a/./b\"", kHash)),
       "files[0]: path \"a/./b\" has a \".\" component"},
      {"\"..\" alone", Manifest(Entry("\"..\"", kHash)),
       "files[0]: path \"..\" has a \"..\" component"},
      {"\"..\" climbing out", Manifest(Entry("\"a/../../x\"", kHash)),
       "files[0]: path \"a/../../x\" has a \"..\" component"},
      {"\"..\" last", Manifest(Entry("\"a/..\"", kHash)),
       "files[0]: path \"a/..\" has a \"..\" component"},
      {"empty component", Manifest(Entry("\"a//b\"", kHash)),
       "files[0]: path \"a//b\" has an empty component"},
      {"trailing separator", Manifest(Entry("\"a/\"", kHash)),
       "files[0]: path \"a/\" has an empty component"},
      {"escaped NUL", Manifest(Entry(R"("a\u0000b")", kHash)),
       "files[0]: path \"a\\x00b\" holds a NUL byte"},
      {"control bytes shown escaped",
       Manifest(Entry(R"("/\n\u001b\\")", kHash)),
       "files[0]: path \"/\\x0a\\x1b\\\\\" is absolute"},
      {"path twice", Manifest(good + "," + other + "," + good),
       "files[2]: path \"a\" is also files[0]"},
      {"path twice, written differently",
       Manifest(other + "," + good + "," + Entry(R"("\u0061")", kHash)),
       "files[2]: path \"a\" is also files[1]"},
      {"first repetition named",
       Manifest(other + "," + good + "," + other + "," + good),
       "files[2]: path \"b\" is also files[0]"},
      // In byte order but for the repetition, as a sorted list would be.
      {"path twice in a row", Manifest(good + "," + good + "," + other),
       "files[1]: path \"a\" is also files[0]"},
      {"last path twice", Manifest(good + "," + other + "," + other),
       "files[2]: path \"b\" is also files[1]"},
  };
  for (const auto& c : cases) {
    ManifestEntries entries;
    std::string error;
    EXPECT_FALSE(Parse(c.text, &entries, &error)) << c.label;
    EXPECT_EQ(error, c.error) << c.label;
  }
}

// Text that is not JSON is refused with where the parser stopped; the
// parser's own reason follows, shown as one line of valid UTF-8 with no
// control character, whatever bytes it quotes.
TEST(ParseManifestTest, RefusesTextThatIsNotJson) {
  const struct {
    const char* label;
    std::string text;
    std::string where;
  } cases[] = {
      {"empty text", "", "line 1, column 1"},
      {"not JSON", "payload", "line 1, column 1"},
      {"cut short", Manifest("").substr(0, 30), "line 1, column 31"},
      {"text after the document", Manifest("") + "{}", "line 1, column 74"},
      {"on a later line", "{\n\n  x", "line 3, column 3"},
      {"control byte", "\x01", "line 1, column 1"},
      {"invalid UTF-8 in a string", Manifest(Entry("\"\xff\"", kHash)),
       "line 1, column 38"},
      {"lone surrogate", Manifest(Entry(R"("\ud800")", kHash)),
       "line 1, column 44"},
  };
  for (const auto& c : cases) {
    ManifestEntries entries;
    std::string error;
    EXPECT_FALSE(Parse(c.text, &entries, &error)) << c.label;
    const std::string prefix = "not valid JSON at " + c.where + ": ";
    EXPECT_EQ(error.substr(0, prefix.size()), prefix) << c.label;
    EXPECT_GT(error.size(), prefix.size()) << c.label << ": no reason";
    EXPECT_TRUE(IsValidUtf8(error)) << c.label << ": " << error;
    EXPECT_EQ(std::count_if(error.begin(), error.end(),
                            [](char b) {
                              return static_cast<unsigned char>(b) < 0x20 ||
                                     b == 0x7F;
                            }),
              0)
        << c.label << ": " << error;
  }
}

// Nesting is refused at the first bracket where a manifest has none, so the
// depth of the text costs nothing, whatever it is.
TEST(ParseManifestTest, DeepNestingIsRefusedAtOnce) {
  constexpr size_t kDepth = 10'000'000;
  const struct {
    const char* label;
    std::string prefix;
    std::string error;
  } cases[] = {
      {"lists at the top", "", "the top level is not an object"},
      {"lists as a member", R"({"block_size":)", "\"block_size\" is not 4096"},
      {"lists as an entry", R"({"files":)", "files[0] is not an object"},
      {"lists as a path", R"({"files":[{"path":)",
       "files[0]: \"path\" is not a string"},
  };
  for (const auto& c : cases) {
    ManifestEntries entries;
    std::string error;
    EXPECT_FALSE(Parse(c.prefix + std::string(kDepth, '['), &entries, &error))
        << c.label;
    EXPECT_EQ(error, c.error) << c.label;
  }
}

class ReadManifestTest : public testing::Test {
 protected:
  // ReadManifest of the file at path; false when it could not be opened.
  bool Read(const std::string& path, ManifestEntries* entries,
            std::string* error) {
    std::optional<ReadableFile> file =
        fstest::ValueOrNone(ReadableFile::Open(FsPath(path)));
    if (!file) {
      *error = "cannot open";
      return false;
    }
    return Succeeded(ReadManifest(*file, entries), error);
  }

  // A file of size bytes: text, then a hole (zero bytes).
  std::string MakeSparse(const std::string& name, const std::string& text,
                         uint64_t size) {
    const std::string path = dir_ / name;
    fstest::MakeFile(path, text);
    const int fd = ::open(path.c_str(), O_WRONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    return path;
  }

  fstest::TempDir dir_;
};

// A pipe whose write end a thread feeds with what next() gives, until it
// gives nothing or the read end is closed; SIGPIPE is ignored meanwhile.
class PipeFeed {
 public:
  explicit PipeFeed(std::function<std::string()> next) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_fd_ = fds[0];
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &saved_);
    writer_ = std::thread([this, write_fd = fds[1], next = std::move(next)] {
      for (std::string chunk = next(); !chunk.empty(); chunk = next()) {
        for (size_t done = 0; done < chunk.size();) {
          const ssize_t n =
              ::write(write_fd, chunk.data() + done, chunk.size() - done);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) {
            ::close(write_fd);
            return;
          }
          done += static_cast<size_t>(n);
          written_ += static_cast<uint64_t>(n);
        }
      }
      ::close(write_fd);
    });
  }
  ~PipeFeed() {
    Finish();
    ::sigaction(SIGPIPE, &saved_, nullptr);
  }

  int fd() const { return read_fd_; }

  // Closes the read end and waits for the writer; returns the bytes that
  // went into the pipe.
  uint64_t Finish() {
    if (read_fd_ >= 0) ::close(read_fd_);
    read_fd_ = -1;
    if (writer_.joinable()) writer_.join();
    return written_;
  }

 private:
  int read_fd_ = -1;
  uint64_t written_ = 0;
  struct sigaction saved_ = {};
  std::thread writer_;
};

// ReadManifestStream of text through a pipe; *kept, when not null, gets
// the text it kept.
bool ReadThroughPipe(const std::string& text, ManifestEntries* entries,
                     std::string* error, std::string* kept) {
  bool sent = false;
  PipeFeed feed([&] {
    if (sent) return std::string();
    sent = true;
    return text;
  });
  return Succeeded(ReadManifestStream(feed.fd(), kept, entries), error);
}

TEST_F(ReadManifestTest, ReadsAManifestLargerThanOneBuffer) {
  std::string files;
  std::vector<std::string> paths;
  for (int i = 0; i < 5000; ++i) {
    paths.push_back("dir/file" + std::to_string(100000 + i));
    if (i > 0) files += ',';
    files += Entry("\"" + paths.back() + "\"", kHash);
  }
  fstest::MakeFile(dir_ / "payload.json", Manifest(files));
  ManifestEntries entries;
  std::string error;
  ASSERT_TRUE(Read(dir_ / "payload.json", &entries, &error)) << error;
  EXPECT_EQ(Paths(entries), paths);
}

// A text laid out as payload writes it is read directly; every text, in
// that layout or close to it, gives what the JSON parser gives: the same
// entries, or the same reason. Many entries come first, so that a file is
// read in several pieces before the text leaves the layout.
TEST_F(ReadManifestTest, DirectReadingAgreesWithTheJsonParser) {
  auto files = std::make_unique<JsonList>();
  for (int i = 0; i < 6000; ++i) {
    std::string path = "d";
    path.append(std::to_string(i / 100))
        .append("/caf\xc3\xa9")
        .append(std::to_string(10000 + i))
        .append("\x7f");
    AddFileEntry(files.get(), FsPath(path),
                 std::string(32, static_cast<char>(i)));
  }
  const std::string own = RenderManifestText(std::move(files));
  const std::string many =
      own.substr(own.find('[') + 1, own.rfind(']') - own.find('[') - 1);
  const std::string after = many + ",";
  const std::string last_bits = kHash;
  const struct {
    const char* label;
    std::string text;
  } cases[] = {
      {"payload's own", own},
      {"empty list", Manifest("")},
      {"an escaped quote", Manifest(after + Entry(R"("q\"b")", kHash))},
      {"an escaped letter", Manifest(after + Entry(R"("\u0071")", kHash))},
      {"a raw control byte", Manifest(after + Entry("\"a\tb\"", kHash))},
      {"a raw byte that is not UTF-8",
       Manifest(after + Entry("\"\xc3(\"", kHash))},
      {"an overlong form", Manifest(after + Entry("\"\xc0\xaf\"", kHash))},
      {"a surrogate", Manifest(after + Entry("\"\xed\xa0\x80\"", kHash))},
      {"above U+10FFFF",
       Manifest(after + Entry("\"\xf4\x90\x80\x80\"", kHash))},
      {"a parent step", Manifest(after + Entry("\"a/../b\"", kHash))},
      {"an empty component", Manifest(after + Entry("\"a//b\"", kHash))},
      {"an absolute path", Manifest(after + Entry("\"/a\"", kHash))},
      {"an empty path", Manifest(after + Entry("\"\"", kHash))},
      {"a path listed twice",
       Manifest(after + many.substr(0, many.find('}') + 1))},
      {"out of order",
       Manifest(Entry("\"b\"", kHash) + "," + Entry("\"a\"", kHash))},
      {"bits past the end",
       Manifest(after + Entry("\"z\"", last_bits.substr(0, 42) + "N"))},
      {"a short root hash", Manifest(after + Entry("\"z\"", "AAAA"))},
      {"a blank in an entry",
       Manifest(after + R"({"path": "z","root_hash":")" + kHash + "\"}")},
      {"members in another order",
       Manifest(after + R"({"root_hash":")" + kHash + R"(","path":"z"})")},
      {"a third member", Manifest(after + R"({"path":"z","root_hash":")" +
                                  kHash + R"(","size":1})")},
      {"cut inside an entry", own.substr(0, own.size() - 100)},
      {"cut inside the tail", own.substr(0, own.size() - 3)},
      {"a blank after the end", own + " \n"},
      {"a byte after the end", own + "x"},
      {"a second document", own + own},
      {"another block size",
       [&] {
         std::string text = own;
         text.replace(text.find("4096"), 4, "4097");
         return text;
       }()},
  };
  for (const auto& c : cases) {
    ManifestEntries expected;
    std::string expected_error;
    const bool valid = Succeeded(ParseManifestByJsonParser(c.text, &expected),
                                 &expected_error);
    if (std::string_view(c.label) == "payload's own") {
      ASSERT_TRUE(valid) << expected_error;
      ASSERT_EQ(expected.size(), 6000u);
    }
    fstest::MakeFile(dir_ / "payload.json", c.text);
    ManifestEntries parsed, read, streamed, kept_streamed;
    std::string parse_error, read_error, stream_error, kept_error, kept;
    const bool parse_valid = Parse(c.text, &parsed, &parse_error);
    const bool read_valid = Read(dir_ / "payload.json", &read, &read_error);
    // Through a pipe, which is read once, holding the text or not.
    const bool stream_valid =
        ReadThroughPipe(c.text, &streamed, &stream_error, nullptr);
    const bool kept_valid =
        ReadThroughPipe(c.text, &kept_streamed, &kept_error, &kept);
    EXPECT_EQ(parse_valid, valid) << c.label;
    EXPECT_EQ(read_valid, valid) << c.label;
    EXPECT_EQ(stream_valid, valid) << c.label;
    EXPECT_EQ(kept_valid, valid) << c.label;
    if (!valid) {
      EXPECT_EQ(parse_error, expected_error) << c.label;
      EXPECT_EQ(read_error, expected_error) << c.label;
      EXPECT_EQ(stream_error, expected_error) << c.label;
      EXPECT_EQ(kept_error, expected_error) << c.label;
      continue;
    }
    EXPECT_TRUE(kept == c.text) << c.label;
    ASSERT_EQ(Paths(parsed), Paths(expected)) << c.label;
    ASSERT_EQ(Paths(read), Paths(expected)) << c.label;
    ASSERT_EQ(Paths(streamed), Paths(expected)) << c.label;
    ASSERT_EQ(Paths(kept_streamed), Paths(expected)) << c.label;
    for (size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(parsed.root_hash(i), expected.root_hash(i)) << c.label;
      ASSERT_EQ(read.root_hash(i), expected.root_hash(i)) << c.label;
      ASSERT_EQ(streamed.root_hash(i), expected.root_hash(i)) << c.label;
      ASSERT_EQ(kept_streamed.root_hash(i), expected.root_hash(i)) << c.label;
    }
  }
}

// Hostile files of 1 GiB and more are refused without being held: most
// after a few bytes, an over-long number once it passes its bound.
TEST_F(ReadManifestTest, RefusesLargeHostileFiles) {
  const std::string open_path = R"({"block_size":4096,"files":[{"path":")";
  const struct {
    const char* label;
    std::string path;
    std::string error;
  } cases[] = {
      {"1 GiB of zero bytes", MakeSparse("zeros", "", kMaxManifestBytes),
       "not valid JSON: a NUL byte at offset 0"},
      {"a manifest, then zero bytes",
       MakeSparse("trailing", Manifest(""), kMaxManifestBytes),
       "not valid JSON: a NUL byte at offset 73"},
      {"one byte more than 1 GiB",
       MakeSparse("big", Manifest(""), kMaxManifestBytes + 1),
       "larger than 1073741824 bytes (1 GiB), the most a manifest may hold"},
      {"blanks, then zero bytes",
       MakeSparse("blanks", std::string(1 << 20, ' '), 2 << 20),
       "not valid JSON: a NUL byte at offset 1048576"},
      {"a long string, then zero bytes",
       MakeSparse("string", open_path + std::string(2 << 20, 'a'),
                  kMaxManifestBytes),
       "not valid JSON: a NUL byte at offset 2097189"},
      {"a number longer than the bound",
       MakeSparse("number", R"({"block_size":)" + std::string(5000, '4'),
                  kMaxManifestBytes),
       "holds a number longer than 4096 bytes"},
  };
  for (const auto& c : cases) {
    const long peak_before = PeakResidentKiB();
    ManifestEntries entries;
    std::string error;
    EXPECT_FALSE(Read(c.path, &entries, &error)) << c.label;
    EXPECT_EQ(error, c.error) << c.label;
    // Held whole, any of these would take a gigabyte.
    EXPECT_LT(PeakResidentKiB() - peak_before, 256 * 1024) << c.label;
  }
}

// A text no scan of payload's own layout reads: the JSON parser's alone.
std::string OtherLayout(std::string_view files) {
  // Built by appending: GCC 12 takes " " + std::string for an overlapping
  // copy once it is inlined (-Wrestrict).
  std::string text(1, ' ');
  text += Manifest(files);
  return text;
}

// unit repeated count times.
std::string Repeated(std::string_view unit, size_t count) {
  std::string text;
  text.reserve(unit.size() * count);
  for (size_t i = 0; i < count; ++i) text.append(unit);
  return text;
}

// Strings longer than the parser is handed whole, in every part of a
// manifest and with what can end them, read from a file and through a pipe
// (held or not): the same entries or the same reason, column included, as
// the JSON parser gives with the whole text in hand. Units of odd lengths
// put characters and escapes across the ends of the pieces read, and the
// offsets of an escape around 65,536 bytes of a string put one where the
// string starts being set aside.
TEST_F(ReadManifestTest, LongStringsAgreeWithTheJsonParser) {
  const std::string a(100000, 'a');
  const auto entry = [](std::string_view path) {
    return Entry("\"" + std::string(path) + "\"", kHash);
  };
  const auto cut_in_path = [&](std::string_view path) {
    return std::string(R"({"block_size":4096,"files":[{"path":")") +
           std::string(path);
  };
  const struct {
    const char* label;
    std::string text;
    bool valid;
  } fixed_cases[] = {
      {"ASCII across several pieces",
       OtherLayout(entry(std::string(300000, 'p'))), true},
      {"characters of 2, 3 and 4 bytes across the pieces",
       OtherLayout(
           entry(Repeated("\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80z", 40000))),
       true},
      {"escapes across the pieces",
       OtherLayout(entry(Repeated(R"(\u00e9a\n\"\\\/\t\r\b\f)", 20000))), true},
      {"surrogate pairs across the pieces",
       OtherLayout(entry(Repeated(R"(\ud83d\ude00b)", 30000))), true},
      {"escapes only",
       OtherLayout(entry(Repeated(R"(\u0041\u00e9\u65e5)", 20000))), true},
      {"in payload's own layout, past the scan's bound",
       Manifest(entry(std::string(1536 << 10, 's'))), true},
      {"long and short paths",
       OtherLayout(entry("b/" + a) + "," + entry("c") + "," +
                   entry("d/" + a + "/e") + "," + entry("f")),
       true},
      {"on several lines",
       " {\n\"files\" : [\n" + entry(a) + ",\n" + entry("z" + a) +
           "\n],\n\"format\":\"treehash\",\"block_size\":4096,"
           "\"hash_block_size\":4096}\n",
       true},
      {"an unknown member's name",
       OtherLayout(R"({"path":"a",")" + a + R"(":1})"), false},
      {"an unknown top-level name", "{\"" + a + "\":1}", false},
      {"the format",
       R"({"block_size":4096,"files":[],"format":")" + a +
           R"(","hash_block_size":4096})",
       false},
      {"a root hash", OtherLayout(Entry("\"a\"", a)), false},
      {"a path with a NUL", OtherLayout(entry(a + R"(\u0000b)")), false},
      {"an absolute path", OtherLayout(entry("/" + a)), false},
      {"a path ending in \"..\"", OtherLayout(entry(a + "/..")), false},
      {"a path listed twice",
       OtherLayout(entry(a) + "," + entry("b") + "," + entry(a)), false},
      {"a path listed twice out of order",
       OtherLayout(entry("b") + "," + entry(a) + "," + entry(a)), false},
      {"invalid UTF-8 deep in a string", OtherLayout(entry(a + "\xff")), false},
      {"an overlong form deep in a string", OtherLayout(entry(a + "\xc0\xaf")),
       false},
      {"a surrogate's bytes deep in a string",
       OtherLayout(entry(a + "\xed\xa0\x80")), false},
      {"a control byte deep in a string", OtherLayout(entry(a + "\x01")),
       false},
      {"a line break deep in a string", OtherLayout(entry(a + "\nx")), false},
      {"an unknown escape deep in a string", OtherLayout(entry(a + R"(\q)")),
       false},
      {"a lone high surrogate deep in a string",
       OtherLayout(entry(a + R"(\ud800x)")), false},
      {"a high surrogate and another escape",
       OtherLayout(entry(a + R"(\ud800\n)")), false},
      {"a high surrogate and one that is not low",
       OtherLayout(entry(a + R"(\ud800\u0041)")), false},
      {"a lone low surrogate deep in a string",
       OtherLayout(entry(a + R"(\udc00)")), false},
      {"a short hex escape deep in a string",
       OtherLayout(entry(a + R"(\u12G4)")), false},
      {"cut short in a string", cut_in_path(a), false},
      {"cut short in an escape", cut_in_path(a + R"(\u12)"), false},
      {"a byte after the end, on the line of a long string",
       Manifest(entry(a)) + "x", false},
      {"after two long strings on the line",
       OtherLayout(entry(a) + "," + entry(a + "b")) + " x", false},
      {"on the line after a long string", Manifest(entry(a)) + "\n  x", false},
      {"on a later line, after a long string on it",
       " \n" + Manifest(entry(a)) + " x", false},
      {"after a long string with escapes",
       OtherLayout(entry(Repeated(R"(a\n\ud83d\ude00)", 10000))) + "x", false},
  };
  std::vector<std::pair<std::string, std::string>> cases;
  for (const auto& c : fixed_cases) {
    std::string text;
    ManifestEntries entries;
    std::string error;
    EXPECT_EQ(Succeeded(ParseManifestByJsonParser(c.text, &entries), &error),
              c.valid)
        << c.label << ": " << error;
    cases.emplace_back(c.label, c.text);
  }
  for (const size_t at : {65530, 65533, 65535, 65536, 65537, 65540}) {
    for (const std::string_view escape :
         {R"(\ud83d\ude00)", R"(\u00e9)", R"(\n)", R"(\ud800\u0041)",
          R"(\ud800x)", "\xe6\x97\xa5", "\xe6\x97"}) {
      cases.emplace_back(
          "an escape at " + std::to_string(at) + ": " + std::string(escape),
          OtherLayout(entry(std::string(at, 'e') + std::string(escape) +
                            std::string(20, 'f'))));
    }
  }
  for (const auto& [label, text] : cases) {
    ManifestEntries expected;
    std::string expected_error;
    const bool valid =
        Succeeded(ParseManifestByJsonParser(text, &expected), &expected_error);
    fstest::MakeFile(dir_ / "payload.json", text);
    ManifestEntries read, streamed, kept_streamed;
    std::string read_error, stream_error, kept_error, kept;
    EXPECT_EQ(Read(dir_ / "payload.json", &read, &read_error), valid) << label;
    EXPECT_EQ(ReadThroughPipe(text, &streamed, &stream_error, nullptr), valid)
        << label;
    EXPECT_EQ(ReadThroughPipe(text, &kept_streamed, &kept_error, &kept), valid)
        << label;
    if (!valid) {
      EXPECT_EQ(read_error, expected_error) << label;
      EXPECT_EQ(stream_error, expected_error) << label;
      EXPECT_EQ(kept_error, expected_error) << label;
      continue;
    }
    EXPECT_TRUE(kept == text) << label;
    for (const ManifestEntries* got : {&read, &streamed, &kept_streamed}) {
      ASSERT_EQ(got->size(), expected.size()) << label;
      for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(got->path(i) == expected.path(i)) << label << " " << i;
        EXPECT_EQ(got->root_hash(i), expected.root_hash(i)) << label;
      }
    }
  }
}

// A path of 64 MiB costs about its length once held, and reading it holds
// no more than twice that at the most, in payload's own layout or another,
// from a file or through a pipe: no copies of the text the parser or the
// scan read it from, no buffers that double as they fill. Measured in a
// child of its own, which the pieces of text are written to as they are
// made.
TEST_F(ReadManifestTest, ALongPathIsHeldOnce) {
  if (kAddressSanitizer || kThreadSanitizer) {
    // Their allocators keep what is freed, and copy what grows.
    GTEST_SKIP() << "a sanitizer's allocator holds more than the program";
  }
  // Characters of one, two and three bytes, cut by the ends of the pieces
  // read at every place.
  constexpr std::string_view kUnit = "a\xc3\xa9\xe6\x97\xa5";
  constexpr size_t kPiece = kUnit.size() << 17;
  // Just past 64 MiB, where a buffer that doubles as it fills has doubled.
  constexpr size_t kLength = kPiece * 86;
  const std::string head = R"({"block_size":4096,"files":[{"path":")";
  const std::string tail = std::string(R"(","root_hash":")") + kHash +
                           R"("}],"format":"treehash","hash_block_size":4096})";
  const struct {
    const char* label;
    std::string first;
    bool pipe;
  } cases[] = {
      {"payload's own layout, a file", head, false},
      {"another layout, a file", " " + head, false},
      {"payload's own layout, a pipe", head, true},
      {"another layout, a pipe", " " + head, true},
  };
  for (const auto& c : cases) {
    // The text in pieces: its head, the path, its tail.
    const auto piece = [&](size_t k) {
      if (k == 0) return c.first;
      if (k <= kLength / kPiece) return Repeated(kUnit, kPiece / kUnit.size());
      if (k == kLength / kPiece + 1) return tail;
      return std::string();
    };
    const std::string path = dir_ / "long.json";
    if (!c.pipe) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      for (size_t k = 0;; ++k) {
        const std::string bytes = piece(k);
        if (bytes.empty()) break;
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
      }
      ASSERT_EQ(::close(fd), 0);
    }
    const fstest::ChildResult child = fstest::RunInChild([&](int out) {
      const long before = PeakResidentKiB();
      ManifestEntries entries;
      Status error;
      if (c.pipe) {
        size_t k = 0;
        PipeFeed feed([&] { return piece(k++); });
        error = ReadManifestStream(feed.fd(), nullptr, &entries);
      } else {
        std::optional<ReadableFile> file =
            fstest::ValueOrNone(ReadableFile::Open(FsPath(path)));
        if (!file) return 1;
        error = ReadManifest(*file, &entries);
      }
      if (!error.ok() || entries.size() != 1 ||
          entries.path(0).size() != kLength) {
        return 2;
      }
      for (size_t i = 0; i < kLength; ++i) {
        if (entries.path(0)[i] != kUnit[i % kUnit.size()]) return 2;
      }
      const std::string grown = std::to_string(PeakResidentKiB() - before);
      return ::write(out, grown.data(), grown.size()) ==
                     static_cast<ssize_t>(grown.size())
                 ? 0
                 : 3;
    });
    ASSERT_TRUE(child.exited) << c.label;
    ASSERT_EQ(child.exit_code, 0) << c.label;
    // The path once, a piece at a time, and the room to grow by half.
    EXPECT_LT(std::stol(child.output), 2.5 * kLength / 1024) << c.label;
  }
}

// A read that fails is the reason, with its errno as the code: a directory,
// which opens as a listed file does but cannot be read.
TEST_F(ReadManifestTest, AFailedReadGivesItsErrno) {
  fstest::MakeDirectory(dir_ / "sub");
  const int dir_fd =
      ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  std::optional<ReadableFile> file =
      fstest::ValueOrNone(ReadableFile::OpenListedAt(dir_fd, FsPath("sub")));
  ::close(dir_fd);
  ASSERT_TRUE(file);
  ManifestEntries entries;
  std::string text;
  const struct {
    const char* label;
    Status error;
  } cases[] = {
      {"file", ReadManifest(*file, &entries)},
      {"stream", ReadManifestStream(file->fd(), nullptr, &entries)},
      {"stream kept", ReadManifestStream(file->fd(), &text, &entries)},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.error.ok()) << c.label;
    EXPECT_EQ(c.error.error().message, "read error: Is a directory") << c.label;
    EXPECT_EQ(c.error.error().code, EISDIR) << c.label;
  }
}

// Endless input through a pipe is refused after the bytes that show it
// cannot be a manifest, or once whitespace passes its bound: little of it is
// ever read, and none of it is held.
TEST(ReadManifestStreamTest, RefusesEndlessInputEarly) {
  const std::string head = R"({"block_size":4096,"files":[)";
  const struct {
    const char* label;
    std::string first;
    std::string repeated;
    std::string error;
    uint64_t most_read;
  } cases[] = {
      {"endless \"y\" lines", "", std::string(4096, 'y'),
       "not valid JSON at line 1, column 1: syntax error while parsing value "
       "- invalid literal; last read: 'y'",
       1 << 20},
      {"endless zero bytes", "", std::string(4096, '\0'),
       "not valid JSON: a NUL byte at offset 0", 1 << 20},
      {"payload's head, then garbage", head, std::string(4096, 'x'),
       "not valid JSON at line 1, column 29: syntax error while parsing "
       "value - invalid literal; last read: '\"files\":[x'",
       1 << 20},
      {"an open brace, then more", "{", std::string(4096, '{'),
       "not valid JSON at line 1, column 2: syntax error while parsing "
       "object key - unexpected '{'; expected string literal",
       1 << 20},
      {"endless blank lines", "", std::string(4096, '\n'),
       "holds more than 1048576 bytes of whitespace between two values",
       kMaxManifestBlankBytes + (2 << 20)},
  };
  for (const auto& c : cases) {
    for (const bool keep : {false, true}) {
      bool first = true;
      PipeFeed feed([&] {
        if (!first) return c.repeated;
        first = false;
        return c.first + c.repeated;
      });
      const long peak_before = PeakResidentKiB();
      ManifestEntries entries;
      std::string error, text;
      EXPECT_FALSE(Succeeded(
          ReadManifestStream(feed.fd(), keep ? &text : nullptr, &entries),
          &error))
          << c.label;
      EXPECT_EQ(error, c.error) << c.label;
      // ThreadSanitizer's own bookkeeping of the feeding thread's buffers
      // counts too; what is read bounds what can be held in any build.
      if (!kThreadSanitizer) {
        EXPECT_LT(PeakResidentKiB() - peak_before, 64 * 1024) << c.label;
      }
      EXPECT_LT(feed.Finish(), c.most_read) << c.label << ", keep " << keep;
    }
  }
}

// Numbers up to their bound, and strings of any length, reach the parser
// whole: payload records a path as long as the tree makes it, such as 4,300
// nested directories of 250-byte names.
TEST_F(ReadManifestTest, TokensWithinBoundsArePassedOn) {
  fstest::MakeFile(dir_ / "number",
                   R"({"block_size":4096.)" + std::string(4091, '0') + "}");
  ManifestEntries entries;
  std::string error;
  EXPECT_FALSE(Read(dir_ / "number", &entries, &error));
  EXPECT_EQ(error, "\"block_size\" is not 4096");

  std::string deep_path;
  for (int depth = 0; depth < 4300; ++depth) {
    deep_path.append(250, static_cast<char>('a' + depth % 26));
    deep_path += '/';
  }
  deep_path += "file";
  const std::string one_name(8 << 20, 'n');
  fstest::MakeFile(dir_ / "paths",
                   Manifest(Entry("\"" + deep_path + "\"", kHash) + "," +
                            Entry("\"" + one_name + "\"", kHash)));
  ASSERT_TRUE(Read(dir_ / "paths", &entries, &error)) << error;
  EXPECT_EQ(Paths(entries), (std::vector<std::string>{deep_path, one_name}));
}

}  // namespace
}  // namespace payload
