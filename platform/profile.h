// INI files with the semantics of the profile-string functions: a missing file,
// section or key yields the default; a value is cut to the caller's buffer size; a
// write creates the file, the section or the key. Section and key names compare
// without regard to ASCII case. Readers take a shared file lock and writers an
// exclusive one; a write replaces the file atomically, so a reader never sees half a
// file and a crash never leaves one.
#pragma once

#include <string>

namespace platform {

// The value of `key` in `section`, or `defaultValue`; at most `bufferSize - 1` bytes
// (the buffer holds a terminating zero). Surrounding blanks are removed, and one pair
// of surrounding double quotes.
std::string GetPrivateProfileString(const std::string& section, const std::string& key,
                                    const std::string& defaultValue, size_t bufferSize,
                                    const std::string& path);

// The leading decimal integer of the value (an optional sign, then digits); 0 when the
// value does not start with one; `defaultValue` when the key is missing.
int GetPrivateProfileInt(const std::string& section, const std::string& key,
                         int defaultValue, const std::string& path);

// Who may read a file that a write creates. An existing file always keeps its mode,
// and its owner and group as far as this process may set them, so a file that the
// host product installed stays readable and writable for it.
enum class ProfileFileMode {
  kShared,   // 0644 (less what the umask removes), like any configuration file
  kPrivate,  // 0600, for files that hold a secret
};

// Writes `key=value` into `section`, creating what is missing. False with LastError
// set when the file cannot be written.
bool WritePrivateProfileString(const std::string& section, const std::string& key,
                               const std::string& value, const std::string& path,
                               ProfileFileMode newFileMode = ProfileFileMode::kShared);

// Removes a key; removing a missing key succeeds.
bool DeletePrivateProfileKey(const std::string& section, const std::string& key,
                             const std::string& path);

}  // namespace platform
