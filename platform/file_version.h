// The version a program file carries. An ELF file carries it in its package-metadata
// note (".note.package", the JSON that `ld --package-metadata` writes); its "version"
// field is the file version. Files without such a note have no version.
#pragma once

#include <string>

namespace platform {

// The file's version text ("2.2.0.5"). False when the file cannot be read or carries
// no version.
bool ReadFileVersion(const std::string& path, std::string& version);

}  // namespace platform
