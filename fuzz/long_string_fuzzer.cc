// Any bytes deep in a long string, read from a file and from a stream as
// they come: the reader keeps the string's bytes past its first 64 KiB from
// the JSON parser, yet gives what the parser alone gives with the whole
// text in hand, the same entries or the same reason, column included. The
// first byte chooses where the bytes start, around the point where keeping
// begins, whether the string holds characters of three bytes before them,
// and whether the rest of a manifest follows them.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "files/readable_file.h"
#include "manifest/manifest_reader.h"

namespace {

// A descriptor of a file in memory holding text, at its start; -1 when
// none could be made.
int FileHolding(std::string_view text) {
  const int fd = ::memfd_create("manifest", MFD_CLOEXEC);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (done != text.size() || ::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool Same(const payload::Status& a, const payload::ManifestEntries& a_entries,
          const payload::Status& b, const payload::ManifestEntries& b_entries) {
  if (a.ok() != b.ok()) return false;
  if (!a.ok()) {
    return a.error().message == b.error().message &&
           a.error().code == b.error().code;
  }
  if (a_entries.size() != b_entries.size()) return false;
  for (size_t i = 0; i < a_entries.size(); ++i) {
    if (a_entries.path(i) != b_entries.path(i) ||
        a_entries.root_hash(i) != b_entries.root_hash(i)) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t choice = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1),
                               size - 1);
  // The parser takes a NUL byte for the end of the text; the reader refuses
  // it.
  if (bytes.find('\0') != std::string_view::npos) return 0;
  std::string text = R"({"files":[{"path":")";
  const size_t before = 65536 - 32 + (choice & 63);
  if ((choice & 64) != 0) {
    while (text.size() + 3 <= 19 + before) text += "\xe6\x97\xa5";
  }
  text.append(19 + before - text.size(), 'a');
  text.append(bytes);
  if ((choice & 128) != 0) {
    text += R"(","root_hash":"WJG1tSLV3whtD_CxEPvZ0hu0_HFjrzTQgoai6Eb2vgM"}],)"
            R"("format":"treehash","block_size":4096,"hash_block_size":4096})";
  }

  payload::ManifestEntries expected;
  const payload::Status expected_error =
      payload::ParseManifestByJsonParser(text, &expected);

  const int fd = FileHolding(text);
  if (fd < 0) return 0;
  payload::ManifestEntries streamed;
  const payload::Status stream_error =
      payload::ReadManifestStream(fd, nullptr, &streamed);
  ::lseek(fd, 0, SEEK_SET);
  payload::Result<payload::ReadableFile> file =
      payload::ReadableFile::Duplicate(fd);
  ::close(fd);
  if (!file) return 0;
  payload::ManifestEntries read;
  const payload::Status read_error = payload::ReadManifest(*file, &read);

  if (!Same(stream_error, streamed, expected_error, expected) ||
      !Same(read_error, read, expected_error, expected)) {
    __builtin_trap();
  }
  return 0;
}
