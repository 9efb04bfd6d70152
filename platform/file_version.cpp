#include "platform/file_version.h"

#include <elf.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <vector>

namespace platform {

namespace {

// The note type and owner of package metadata.
constexpr uint32_t kPackageMetadataNote = 0xcafe1a7e;
constexpr char kPackageMetadataOwner[] = "FDO";
// Far larger than any real note: a damaged header must not make us read gigabytes.
constexpr uint64_t kMaxNoteSection = 1 << 20;

bool ReadAt(std::ifstream& file, uint64_t offset, void* out, size_t size) {
  file.clear();
  file.seekg(static_cast<std::streamoff>(offset));
  file.read(static_cast<char*>(out), static_cast<std::streamsize>(size));
  return static_cast<size_t>(file.gcount()) == size;
}

struct NoteSection {
  uint64_t offset;
  uint64_t size;
};

// The note sections of an ELF file of class Ehdr/Shdr (only files in this machine's
// byte order are read: that is what a program of ours is).
template <class Ehdr, class Shdr>
bool NoteSections(std::ifstream& file, std::vector<NoteSection>& notes) {
  Ehdr header{};
  if (!ReadAt(file, 0, &header, sizeof(header))) return false;
  if (header.e_shentsize != sizeof(Shdr) || header.e_shnum == 0) return false;
  for (uint32_t i = 0; i < header.e_shnum; ++i) {
    Shdr section{};
    if (!ReadAt(file, header.e_shoff + uint64_t{i} * sizeof(Shdr), &section, sizeof(section)))
      return false;
    if (section.sh_type == SHT_NOTE && section.sh_size <= kMaxNoteSection) {
      notes.push_back({section.sh_offset, section.sh_size});
    }
  }
  return true;
}

uint32_t Align4(uint32_t n) {
  return (n + 3u) & ~3u;
}

// The JSON text of the package-metadata note in `data`, if there is one.
bool FindMetadata(const std::string& data, std::string& json) {
  size_t at = 0;
  while (at + 12 <= data.size()) {
    uint32_t nameSize, descSize, type;
    std::memcpy(&nameSize, data.data() + at, 4);
    std::memcpy(&descSize, data.data() + at + 4, 4);
    std::memcpy(&type, data.data() + at + 8, 4);
    size_t name = at + 12;
    size_t desc = name + Align4(nameSize);
    if (nameSize > data.size() || descSize > data.size() || desc + descSize > data.size())
      return false;
    if (type == kPackageMetadataNote && nameSize == sizeof(kPackageMetadataOwner) &&
        std::memcmp(data.data() + name, kPackageMetadataOwner, sizeof(kPackageMetadataOwner)) ==
            0) {
      json.assign(data.data() + desc, ::strnlen(data.data() + desc, descSize));
      return true;
    }
    at = desc + Align4(descSize);
  }
  return false;
}

// The text value of `key` at the top level of a flat JSON object; enough for the
// metadata that linkers write (string values, simple escapes).
bool JsonTextField(const std::string& json, const std::string& key, std::string& value) {
  const std::string quoted = "\"" + key + "\"";
  for (size_t at = json.find(quoted); at != std::string::npos; at = json.find(quoted, at + 1)) {
    size_t pos = json.find_first_not_of(" \t\r\n", at + quoted.size());
    if (pos == std::string::npos || json[pos] != ':') continue;
    pos = json.find_first_not_of(" \t\r\n", pos + 1);
    if (pos == std::string::npos || json[pos] != '"') continue;
    std::string text;
    for (++pos; pos < json.size() && json[pos] != '"'; ++pos) {
      if (json[pos] == '\\' && pos + 1 < json.size()) ++pos;
      text.push_back(json[pos]);
    }
    if (pos >= json.size()) return false;
    value = text;
    return true;
  }
  return false;
}

// --- Windows program files (PE) ---------------------------------------------------
//
// A PE file carries its version in the RT_VERSION resource: VS_VERSIONINFO, whose
// value is VS_FIXEDFILEINFO. Every offset in the file comes from the file itself, so
// each one is checked against what was actually read: a damaged file has no version.

constexpr uint16_t kPeOptionalMagic32 = 0x10b;
constexpr uint16_t kPeOptionalMagic64 = 0x20b;
constexpr uint32_t kResourceDirectoryIndex = 2;
constexpr uint32_t kResourceTypeVersion = 16;
constexpr uint32_t kSubdirectoryFlag = 0x80000000u;
constexpr uint32_t kFixedFileInfoSignature = 0xfeef04bd;
// Far more than real files have; a damaged count must not make us loop for long.
constexpr uint16_t kMaxSections = 96;
constexpr uint32_t kMaxDirectoryEntries = 4096;

uint16_t Le16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t Le32(const unsigned char* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

struct PeSection {
  uint32_t virtualAddress;
  uint32_t virtualSize;
  uint32_t rawSize;
  uint32_t rawOffset;
};

// The file offset of `size` bytes at `rva`, when one section holds them all.
bool RvaToOffset(const std::vector<PeSection>& sections, uint32_t rva, uint32_t size, uint64_t& offset) {
  for (const PeSection& section : sections) {
    uint64_t extent = std::min(section.virtualSize == 0 ? section.rawSize : section.virtualSize, section.rawSize);
    uint64_t start = section.virtualAddress;
    if (rva >= start && uint64_t{rva} + size <= start + extent) {
      offset = uint64_t{section.rawOffset} + (rva - start);
      return true;
    }
  }
  return false;
}

// The first entry of the resource directory at `directory` (an offset into the
// resource section) whose id is `id`, or its first entry when `id` is 0.
bool ResourceEntry(std::ifstream& file, uint64_t sectionStart, uint64_t sectionSize, uint32_t directory,
                   uint32_t id, uint32_t& target) {
  unsigned char header[16];
  if (uint64_t{directory} + sizeof(header) > sectionSize) return false;
  if (!ReadAt(file, sectionStart + directory, header, sizeof(header))) return false;
  uint32_t count = uint32_t{Le16(header + 12)} + Le16(header + 14);
  if (count > kMaxDirectoryEntries) return false;
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t at = uint64_t{directory} + sizeof(header) + uint64_t{i} * 8;
    if (at + 8 > sectionSize) return false;
    unsigned char entry[8];
    if (!ReadAt(file, sectionStart + at, entry, sizeof(entry))) return false;
    uint32_t name = Le32(entry);
    if (id != 0 && name != id) continue;
    target = Le32(entry + 4);
    return true;
  }
  return false;
}

bool ReadPeVersion(std::ifstream& file, std::string& version) {
  unsigned char dos[64];
  if (!ReadAt(file, 0, dos, sizeof(dos)) || dos[0] != 'M' || dos[1] != 'Z') return false;
  uint64_t pe = Le32(dos + 0x3c);
  unsigned char coff[24];
  if (!ReadAt(file, pe, coff, sizeof(coff)) || std::memcmp(coff, "PE\0\0", 4) != 0) return false;
  uint16_t sectionCount = Le16(coff + 6);
  uint16_t optionalSize = Le16(coff + 20);
  if (sectionCount == 0 || sectionCount > kMaxSections || optionalSize < 2) return false;
  std::vector<unsigned char> optional(optionalSize);
  uint64_t optionalStart = pe + sizeof(coff);
  if (!ReadAt(file, optionalStart, optional.data(), optional.size())) return false;
  uint16_t magic = Le16(optional.data());
  size_t countAt = magic == kPeOptionalMagic32 ? 92 : magic == kPeOptionalMagic64 ? 108 : 0;
  if (countAt == 0 || countAt + 4 > optional.size()) return false;
  uint32_t directories = Le32(optional.data() + countAt);
  size_t resourceAt = countAt + 4 + kResourceDirectoryIndex * 8;
  if (directories <= kResourceDirectoryIndex || resourceAt + 8 > optional.size()) return false;
  uint32_t resourceRva = Le32(optional.data() + resourceAt);
  uint32_t resourceSize = Le32(optional.data() + resourceAt + 4);
  if (resourceRva == 0 || resourceSize == 0) return false;

  std::vector<PeSection> sections;
  uint64_t sectionTable = optionalStart + optionalSize;
  for (uint16_t i = 0; i < sectionCount; ++i) {
    unsigned char raw[40];
    if (!ReadAt(file, sectionTable + uint64_t{i} * sizeof(raw), raw, sizeof(raw))) return false;
    sections.push_back({Le32(raw + 12), Le32(raw + 8), Le32(raw + 16), Le32(raw + 20)});
  }
  uint64_t resourceStart = 0;
  if (!RvaToOffset(sections, resourceRva, resourceSize, resourceStart)) return false;

  // Type RT_VERSION, then the first name, then the first language.
  uint32_t node = 0;
  uint32_t next = 0;
  if (!ResourceEntry(file, resourceStart, resourceSize, node, kResourceTypeVersion, next)) return false;
  for (int level = 0; level < 2; ++level) {
    if ((next & kSubdirectoryFlag) == 0) return false;
    node = next & ~kSubdirectoryFlag;
    if (!ResourceEntry(file, resourceStart, resourceSize, node, 0, next)) return false;
  }
  if ((next & kSubdirectoryFlag) != 0 || uint64_t{next} + 16 > resourceSize) return false;
  unsigned char dataEntry[16];
  if (!ReadAt(file, resourceStart + next, dataEntry, sizeof(dataEntry))) return false;
  uint32_t dataRva = Le32(dataEntry);
  uint32_t dataSize = Le32(dataEntry + 4);
  // VS_VERSIONINFO: wLength, wValueLength, wType, L"VS_VERSION_INFO\0", padding to 4,
  // then VS_FIXEDFILEINFO (52 bytes) whose third and fourth words are the version.
  constexpr char16_t kKey[] = u"VS_VERSION_INFO";
  constexpr size_t kKeyBytes = sizeof(kKey);  // with the terminator
  constexpr size_t kValueAt = (6 + kKeyBytes + 3) & ~size_t{3};
  constexpr size_t kFixedSize = 52;
  if (dataSize < kValueAt + kFixedSize) return false;
  uint64_t dataStart = 0;
  if (!RvaToOffset(sections, dataRva, static_cast<uint32_t>(kValueAt + kFixedSize), dataStart)) return false;
  unsigned char info[kValueAt + kFixedSize];
  if (!ReadAt(file, dataStart, info, sizeof(info))) return false;
  if (Le16(info + 2) < kFixedSize) return false;
  for (size_t i = 0; i < kKeyBytes / 2; ++i) {
    if (Le16(info + 6 + 2 * i) != static_cast<uint16_t>(kKey[i])) return false;
  }
  const unsigned char* fixed = info + kValueAt;
  if (Le32(fixed) != kFixedFileInfoSignature) return false;
  uint32_t ms = Le32(fixed + 8);
  uint32_t ls = Le32(fixed + 12);
  version = std::to_string(ms >> 16) + "." + std::to_string(ms & 0xffff) + "." + std::to_string(ls >> 16) + "." +
            std::to_string(ls & 0xffff);
  return true;
}

}  // namespace

bool ReadFileVersion(const std::string& path, std::string& version) {
  version.clear();
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  unsigned char ident[EI_NIDENT] = {};
  if (!ReadAt(file, 0, ident, sizeof(ident))) return false;
  if (ident[0] == 'M' && ident[1] == 'Z') {
    if (ReadPeVersion(file, version)) return true;
    version.clear();
    return false;
  }
  if (std::memcmp(ident, ELFMAG, SELFMAG) != 0) return false;
  const unsigned char nativeOrder =
      (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) ? ELFDATA2LSB : ELFDATA2MSB;
  if (ident[EI_DATA] != nativeOrder) return false;
  std::vector<NoteSection> notes;
  bool read = ident[EI_CLASS] == ELFCLASS64   ? NoteSections<Elf64_Ehdr, Elf64_Shdr>(file, notes)
              : ident[EI_CLASS] == ELFCLASS32 ? NoteSections<Elf32_Ehdr, Elf32_Shdr>(file, notes)
                                              : false;
  if (!read) return false;
  for (const NoteSection& note : notes) {
    std::string data(note.size, '\0');
    if (!ReadAt(file, note.offset, data.data(), data.size())) continue;
    std::string json;
    if (FindMetadata(data, json) && JsonTextField(json, "version", version) && !version.empty())
      return true;
  }
  version.clear();
  return false;
}

}  // namespace platform
