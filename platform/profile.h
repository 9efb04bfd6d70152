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

// Writes `key=value` into `section`, creating what is missing. False with LastError
// set when the file cannot be written. New files are created with mode 0600.
bool WritePrivateProfileString(const std::string& section, const std::string& key,
                               const std::string& value, const std::string& path);

// Removes a key; removing a missing key succeeds.
bool DeletePrivateProfileKey(const std::string& section, const std::string& key,
                             const std::string& path);

}  // namespace platform
