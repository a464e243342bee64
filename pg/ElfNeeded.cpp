/*
 * Lists the libraries an ELF file depends on by reading the whole file into memory and walking its
 * program headers. NeededLibraries checks the magic, the byte order and the class. The byte order
 * must be the host's, because structures are copied as they lie. NeededFrom then resolves the
 * dynamic segment's DT_NEEDED offsets in its string table. Malformed input gives a shorter or
 * empty list, never an error.
 */
#include "pg/ElfNeeded.h"

#include <elf.h>

#include <bit>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

namespace pg {

namespace {

template <typename T>
std::optional<T> ReadAt(const std::string& bytes, std::uint64_t offset) {
  // Offset is compared first so the subtraction cannot wrap: with 10 bytes, offset 8 and a 4-byte
  // T, 2 < 4 gives nothing.
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// Class-specific reading: the string table is found through its virtual address, mapped back to a file offset
// through the loadable segments, so stripped section headers do not matter.
template <typename Ehdr, typename Phdr, typename Dyn>
std::vector<std::string> NeededFrom(const std::string& bytes) {
  std::vector<std::string> names;
  auto header = ReadAt<Ehdr>(bytes, 0);
  // Any other entry size would misplace every segment read below, so such a file gives an empty
  // list.
  if (!header || header->e_phentsize != sizeof(Phdr)) return names;

  std::vector<Phdr> segments;
  for (unsigned i = 0; i < header->e_phnum; ++i) {
    auto segment = ReadAt<Phdr>(bytes, header->e_phoff + std::uint64_t(i) * sizeof(Phdr));
    if (!segment) return names;
    segments.push_back(*segment);
  }
  // Maps a virtual address through the PT_LOAD segment holding it, counting only bytes present in
  // the file: vaddr 0x1000 at offset 0x800 puts 0x1234 at 0xa34.
  auto fileOffsetOf = [&](std::uint64_t address) -> std::optional<std::uint64_t> {
    for (const Phdr& segment : segments)
      if (segment.p_type == PT_LOAD && address >= segment.p_vaddr &&
          address < segment.p_vaddr + segment.p_filesz)
        return address - segment.p_vaddr + segment.p_offset;
    return std::nullopt;
  };

  for (const Phdr& segment : segments) {
    if (segment.p_type != PT_DYNAMIC) continue;
    std::vector<std::uint64_t> neededOffsets;
    std::optional<std::uint64_t> stringTable;
    for (std::uint64_t at = segment.p_offset; at + sizeof(Dyn) <= segment.p_offset + segment.p_filesz;
         at += sizeof(Dyn)) {
      auto entry = ReadAt<Dyn>(bytes, at);
      // DT_STRTAB may follow the DT_NEEDED entries, so their offsets are kept and resolved once
      // the loop ends.
      if (!entry || entry->d_tag == DT_NULL) break;
      if (entry->d_tag == DT_NEEDED) neededOffsets.push_back(entry->d_un.d_val);
      if (entry->d_tag == DT_STRTAB) stringTable = fileOffsetOf(entry->d_un.d_ptr);
    }
    if (!stringTable) return names;
    for (std::uint64_t offset : neededOffsets) {
      std::uint64_t start = *stringTable + offset;
      if (start >= bytes.size()) continue;
      const char* text = bytes.data() + start;
      // strnlen stops at the end of the file when the last name lacks its terminator.
      names.emplace_back(text, strnlen(text, bytes.size() - start));
    }
    // Only the first dynamic segment is read.
    break;
  }
  return names;
}

}  // namespace

std::vector<std::string> NeededLibraries(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (bytes.size() < EI_NIDENT || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) return {};
  const bool littleEndianHost = std::endian::native == std::endian::little;
  if ((bytes[EI_DATA] == ELFDATA2LSB) != littleEndianHost) return {};
  if (bytes[EI_CLASS] == ELFCLASS64) return NeededFrom<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn>(bytes);
  if (bytes[EI_CLASS] == ELFCLASS32) return NeededFrom<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn>(bytes);
  return {};
}

}  // namespace pg
