// The version a program file carries. An ELF file carries it in its package-metadata
// note (".note.package", the JSON that `ld --package-metadata` writes); its "version"
// field is the file version. A Windows program file (PE) carries it as the fixed file
// version of its version resource, written "a.b.c.d" from the high and low words of
// its two version numbers. Files without either have no version, and so does a
// damaged file: every offset it holds is checked before it is followed.
#pragma once

#include <string>

namespace platform {

// The file's version text ("2.2.0.5"). False when the file cannot be read or carries
// no version.
bool ReadFileVersion(const std::string& path, std::string& version);

}  // namespace platform
