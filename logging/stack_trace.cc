/*
 * Records the return addresses of the current thread and turns code addresses into names by
 * reading the ELF files mapped into the process. An address is first found in /proc/self/maps,
 * which gives the file and the offset in it; the loadable segments turn that offset into a
 * link-time address, and the symbol table is searched for the entry covering it. A failed search
 * returns false, which the stack writer shows as "<unknown>", while a file that cannot be opened
 * may still yield its path and an offset. Lookups allocate memory and use stdio, so they do not
 * belong in a signal handler.
 */
#include "logging/stack_trace.h"

#include <cxxabi.h>
#include <elf.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <inttypes.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"

namespace payload {
namespace {

// Demangled names longer than this are shown as the symbol table holds them.
constexpr size_t kDemangledLimit = 256;
// Longer mangled names are cut; their demangled form would be over the limit.
constexpr size_t kMaxSymbolName = 4096;
// Guards against allocating for a corrupt section count.
constexpr size_t kMaxSections = 1 << 16;
// Reading in batches keeps memory use independent of the size of the symbol table.
constexpr size_t kSymbolsPerRead = 256;

struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};

struct FreeDeleter {
  void operator()(void* memory) const { free(memory); }
};

// Returns a negative value on failure. O_CLOEXEC keeps the descriptor out of programs started
// meanwhile by other threads.
int OpenForReading(const char* path) {
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// All or nothing: short reads are continued, and reaching the end of the file first counts as
// failure. A `size` of 0 succeeds without reading. pread leaves the file position alone, so calls
// may come in any order.
bool ReadAt(int fd, uint64_t offset, void* data, size_t size) {
  char* out = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t count = pread(fd, out, size, static_cast<off_t>(offset));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    out += count;
    size -= static_cast<size_t>(count);
    offset += static_cast<uint64_t>(count);
  }
  return true;
}

// Copies `text` into `buffer`, cut to fit with its terminating NUL.
void CopyName(std::string_view text, char* buffer, size_t size) {
  // `size` must be at least 1, since `size - 1` would wrap at 0; ResolveSymbolName turns 0 away
  // before anything reaches this point.
  const size_t length = std::min(text.size(), size - 1);
  memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
}

// A demangled name is used whole or not at all, while the name from the table may be cut. For
// example, a 55-character demangled name does not fit 49 bytes, so its 47-character mangled form
// is written instead.
void WriteSymbolName(const char* name, char* buffer, size_t size) {
  if (name[0] == '_' && name[1] == 'Z') {
    int status = -1;
    const std::unique_ptr<char, FreeDeleter> demangled(
        abi::__cxa_demangle(name, nullptr, nullptr, &status));
    if (status == 0 && demangled != nullptr) {
      const size_t length = strlen(demangled.get());
      // Strictly less than `size`, which leaves room for the terminating NUL.
      if (length < kDemangledLimit && length < size) {
        CopyName(std::string_view(demangled.get(), length), buffer, size);
        return;
      }
    }
  }
  CopyName(name, buffer, size);
}

// `start` and `offset` belong to the single entry that holds the address, while `load_base`
// belongs to the object as a whole.
struct Mapping {
  uint64_t start = 0;
  uint64_t offset = 0;
  uint64_t load_base = 0;
  bool readable_executable = false;
  std::string path;
};

// The /proc/self/maps entry holding `address`, with the start of the
// object's first mapping (file offset 0) as its load base.
std::optional<Mapping> FindMapping(uint64_t address) {
  const std::unique_ptr<FILE, FileCloser> maps(fopen("/proc/self/maps", "re"));
  if (maps == nullptr) return std::nullopt;
  std::unique_ptr<char, FreeDeleter> line;
  size_t capacity = 0;
  std::string base_path;
  uint64_t base_start = 0;
  for (;;) {
    // getline may allocate or move the buffer, so ownership is handed over for the call and taken
    // back before any return, including the one at the end of the file.
    char* raw = line.release();
    const ssize_t length = getline(&raw, &capacity, maps.get());
    line.reset(raw);
    if (length < 0) return std::nullopt;
    uint64_t start;
    uint64_t end;
    uint64_t offset;
    char permissions[5];
    int path_position = 0;
    // Only the four stored fields count towards the result; the skipped ones and %n do not.
    // `path_position` therefore has to be tested separately to know that the scan got as far as
    // the path.
    if (sscanf(line.get(), "%" SCNx64 "-%" SCNx64 " %4s %" SCNx64 " %*s %*s %n",
               &start, &end, permissions, &offset, &path_position) < 4 ||
        path_position == 0) {
      continue;
    }
    std::string_view path(line.get() + path_position,
                          static_cast<size_t>(length - path_position));
    if (!path.empty() && path.back() == '\n') path.remove_suffix(1);
    // Entries are listed by rising address, so an object's first mapping is seen before its others
    // and can be remembered here.
    if (offset == 0 && !path.empty()) {
      base_path = path;
      base_start = start;
    }
    if (address < start || address >= end) continue;
    Mapping mapping;
    mapping.start = start;
    mapping.offset = offset;
    // Segments need not lie in memory as they do in the file. With offset 0 mapped at 0x7000 and
    // offset 0x1000 at 0x9000, the base is 0x7000, while `start - offset` would give 0x8000. The
    // subtraction serves only when no first mapping with the same path was seen.
    mapping.load_base =
        !path.empty() && path == base_path ? base_start : start - offset;
    mapping.readable_executable = strncmp(permissions, "r-x", 3) == 0;
    mapping.path = path;
    return mapping;
  }
}

// This and Elf64Types let one template read both file layouts, which differ in field widths and
// field order.
struct Elf32Types {
  using Ehdr = Elf32_Ehdr;
  using Phdr = Elf32_Phdr;
  using Shdr = Elf32_Shdr;
  using Sym = Elf32_Sym;
};

struct Elf64Types {
  using Ehdr = Elf64_Ehdr;
  using Phdr = Elf64_Phdr;
  using Shdr = Elf64_Shdr;
  using Sym = Elf64_Sym;
};

// The link-time address of the byte at `file_offset`, from the loadable
// segment that maps it.
template <typename Elf>
std::optional<uint64_t> VirtualAddress(int fd, const typename Elf::Ehdr& header,
                                       size_t segment_count,
                                       uint64_t file_offset) {
  for (size_t i = 0; i < segment_count; ++i) {
    typename Elf::Phdr segment;
    if (!ReadAt(fd, header.e_phoff + i * sizeof(segment), &segment,
                sizeof(segment))) {
      return std::nullopt;
    }
    // Testing the lower bound first keeps the subtraction from wrapping. For instance, offset
    // 0x1234 in a segment with p_offset 0x1000 and p_vaddr 0x2000 gives 0x2234. p_filesz is the
    // limit because memory beyond it has no bytes in the file.
    if (segment.p_type == PT_LOAD && file_offset >= segment.p_offset &&
        file_offset - segment.p_offset < segment.p_filesz) {
      return segment.p_vaddr + (file_offset - segment.p_offset);
    }
  }
  return std::nullopt;
}

// Goes from header checks to the link-time address, then to the choice of table, the scan and the
// name. `buffer` is written only in the last step, so it is untouched when this returns false.
template <typename Elf>
bool LookUpSymbol(int fd, uint64_t file_offset, char* buffer, size_t size) {
  typename Elf::Ehdr header;
  if (!ReadAt(fd, 0, &header, sizeof(header))) return false;
  const unsigned char native_data =
      std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
  // Structures are read straight into memory, so the byte order and the entry sizes must be those
  // of this build's types. Without section headers there is no way to find a symbol table.
  if (header.e_ident[EI_DATA] != native_data ||
      header.e_phentsize != sizeof(typename Elf::Phdr) ||
      header.e_shentsize != sizeof(typename Elf::Shdr) || header.e_shoff == 0) {
    return false;
  }
  typename Elf::Shdr first_section;
  if (!ReadAt(fd, header.e_shoff, &first_section, sizeof(first_section))) {
    return false;
  }
  // Counts too large for the header are kept in the first section header.
  const size_t segment_count =
      header.e_phnum == PN_XNUM ? first_section.sh_info : header.e_phnum;
  const size_t section_count =
      header.e_shnum == 0 ? first_section.sh_size : header.e_shnum;
  // Has to come before the vector below is sized by this count.
  if (section_count > kMaxSections) return false;

  const std::optional<uint64_t> target =
      VirtualAddress<Elf>(fd, header, segment_count, file_offset);
  if (!target.has_value()) return false;

  std::vector<typename Elf::Shdr> sections(section_count);
  if (!ReadAt(fd, header.e_shoff, sections.data(),
              section_count * sizeof(typename Elf::Shdr))) {
    return false;
  }
  // The full table also lists local functions, so it is preferred; a stripped file usually keeps
  // only the dynamic one.
  auto table =
      std::find_if(sections.begin(), sections.end(),
                   [](const auto& s) { return s.sh_type == SHT_SYMTAB; });
  if (table == sections.end()) {
    table = std::find_if(sections.begin(), sections.end(),
                         [](const auto& s) { return s.sh_type == SHT_DYNSYM; });
  }
  // sh_link is the index of the table's string section and is used as a subscript just below,
  // hence the bound. An entry size of 0 is accepted as unspecified.
  if (table == sections.end() || table->sh_link >= section_count ||
      (table->sh_entsize != 0 &&
       table->sh_entsize != sizeof(typename Elf::Sym))) {
    return false;
  }
  const typename Elf::Shdr& strings = sections[table->sh_link];
  if (strings.sh_type != SHT_STRTAB) return false;

  // Thumb functions carry their instruction set in the low bit of the value.
  const bool thumb_bit = header.e_machine == EM_ARM;
  std::optional<typename Elf::Sym> found;
  const size_t symbol_count = table->sh_size / sizeof(typename Elf::Sym);
  std::vector<typename Elf::Sym> symbols(kSymbolsPerRead);
  for (size_t first = 0; first < symbol_count; first += kSymbolsPerRead) {
    const size_t count = std::min(kSymbolsPerRead, symbol_count - first);
    if (!ReadAt(fd, table->sh_offset + first * sizeof(typename Elf::Sym),
                symbols.data(), count * sizeof(typename Elf::Sym))) {
      return false;
    }
    for (size_t i = 0; i < count && !found.has_value(); ++i) {
      const typename Elf::Sym& symbol = symbols[i];
      // The type sits in the low four bits of st_info in both classes, so the 64-bit macro serves
      // for 32-bit files too.
      const unsigned type = ELF64_ST_TYPE(symbol.st_info);
      // What is skipped has no code or data range to compare: undefined and reserved-index
      // symbols, those without a size, section and file entries, and thread-local ones, whose
      // values are offsets rather than addresses.
      if (symbol.st_shndx == SHN_UNDEF || symbol.st_shndx >= SHN_LORESERVE ||
          symbol.st_size == 0 || type == STT_SECTION || type == STT_FILE ||
          type == STT_TLS) {
        continue;
      }
      uint64_t start = symbol.st_value;
      // A Thumb function at 0x1000 is stored as 0x1001; left as it is, its first byte would seem
      // to lie outside it.
      if (thumb_bit && type == STT_FUNC) start &= ~uint64_t{1};
      // The first entry in table order that covers the address wins, so among aliases the earliest
      // is reported.
      if (*target >= start && *target - start < symbol.st_size) {
        found = symbol;
      }
    }
    if (found.has_value()) break;
  }
  if (!found.has_value() || found->st_name >= strings.sh_size) return false;

  // ReadAt fails on a short read, so the request must not run past the end of the string table.
  const size_t name_room = static_cast<size_t>(
      std::min<uint64_t>(strings.sh_size - found->st_name, kMaxSymbolName));
  std::string name(name_room, '\0');
  if (!ReadAt(fd, strings.sh_offset + found->st_name, name.data(),
              name.size())) {
    return false;
  }
  // Ends the name at its NUL; a name without one in the bytes read keeps them all.
  name.resize(strnlen(name.data(), name.size()));
  if (name.empty()) return false;
  WriteSymbolName(name.c_str(), buffer, size);
  return true;
}

bool LookUpSymbolInFile(int fd, uint64_t file_offset, char* buffer,
                        size_t size) {
  unsigned char ident[EI_NIDENT];
  if (!ReadAt(fd, 0, ident, sizeof(ident)) ||
      memcmp(ident, ELFMAG, SELFMAG) != 0) {
    return false;
  }
  // The identification bytes are laid out alike in both classes, so they can be read before the
  // class is known.
  switch (ident[EI_CLASS]) {
    case ELFCLASS32:
      return LookUpSymbol<Elf32Types>(fd, file_offset, buffer, size);
    case ELFCLASS64:
      return LookUpSymbol<Elf64Types>(fd, file_offset, buffer, size);
  }
  return false;
}

}  // namespace

CapturedStack CaptureStack() {
  CapturedStack stack;
  // The first entry lies in this function itself. When there are more calls than kMaxFrames, the
  // outermost ones are dropped.
  stack.count = backtrace(stack.addresses.data(), CapturedStack::kMaxFrames);
  if (stack.count < 0) stack.count = 0;
  return stack;
}

void WriteStackLines(const CapturedStack& stack, std::ostream& out) {
  char symbol[1024];
  // Roomy enough that the newline is not cut: at most 1023 bytes of symbol, plus the frame number,
  // up to 16 hex digits and the separators.
  char line[1200];
  for (int i = 0; i < stack.count; ++i) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(stack.addresses[i]);
    // A return address follows its call; one byte back lies in the caller.
    const bool resolved = ResolveSymbolName(
        reinterpret_cast<const void*>(address - 1), symbol, sizeof(symbol));
    // Prints the address as captured, not the one a byte lower that was used for the lookup.
    const int length =
        snprintf(line, sizeof(line), "#%d 0x%012" PRIxPTR " %s\n", i, address,
                 resolved ? symbol : "<unknown>");
    if (length > 0) {
      // snprintf returns the length the full text would have had, so the count is held to what the
      // buffer can contain.
      out.write(line, std::min<int>(length, sizeof(line) - 1));
    }
  }
}

bool ResolveSymbolName(const void* address, char* buffer, size_t size) {
  if (size == 0) return false;
  const uint64_t where = reinterpret_cast<uintptr_t>(address);
  const std::optional<Mapping> mapping = FindMapping(where);
  // Anonymous memory has no path, and kernel regions such as "[vdso]" have one that names no file.
  if (!mapping.has_value() || mapping->path.empty() ||
      mapping->path.front() != '/') {
    return false;
  }
  // The kernel marks a mapped file that was removed or replaced; a file now
  // at that path is not the one mapped.
  static constexpr std::string_view kDeleted = " (deleted)";
  std::string_view path = mapping->path;
  const bool deleted = path.ends_with(kDeleted);
  if (deleted) path.remove_suffix(kDeleted.size());
  const UniqueFd file(deleted ? -1 : OpenForReading(mapping->path.c_str()));
  if (file.get() >= 0) {
    // Turns the address into a file offset: 0x9234 in a mapping that starts at 0x9000 with offset
    // 0x1000 gives 0x1234. Once the file is open the result is final, and a missing symbol does
    // not fall back to the path form.
    return LookUpSymbolInFile(
        file.get(), where - mapping->start + mapping->offset, buffer, size);
  }
  if (!mapping->readable_executable) return false;
  // snprintf cuts the text to the buffer like CopyName does.
  snprintf(buffer, size, "(%.*s+0x%" PRIx64 ")", static_cast<int>(path.size()),
           path.data(), where - mapping->load_base);
  return true;
}

}  // namespace payload
