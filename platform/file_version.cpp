#include "platform/file_version.h"

#include <elf.h>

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

}  // namespace

bool ReadFileVersion(const std::string& path, std::string& version) {
  version.clear();
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  unsigned char ident[EI_NIDENT] = {};
  if (!ReadAt(file, 0, ident, sizeof(ident)) || std::memcmp(ident, ELFMAG, SELFMAG) != 0)
    return false;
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
