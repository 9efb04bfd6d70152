// The current user's registry: keys under HKEY_CURRENT_USER kept in one file,
// $XDG_CONFIG_HOME/Kaltosoft/registry.reg, in the plain-text "Windows Registry Editor
// Version 5.00" format. Every call reads the file afresh, so values written by other
// processes are seen; every write replaces the file atomically under an exclusive
// file lock. Key and value names compare without regard to ASCII case, as in the
// registry, and keep the case they were written with. Paths use "\" between keys
// ("Software\Kaltosoft\KaltoNet\Product_5").
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Result codes with the registry's meaning.
inline constexpr long kRegSuccess = 0;
inline constexpr long kRegNotFound = 2;        // key or value missing
inline constexpr long kRegAccessDenied = 5;    // store cannot be read or written
inline constexpr long kRegInvalidData = 13;    // value has another type
inline constexpr long kRegMoreData = 234;      // value longer than the caller's buffer
inline constexpr long kRegNoMoreItems = 259;   // enumeration index past the end

enum class RegType { kString /* REG_SZ */, kDword /* REG_DWORD */ };

struct RegValue {
  std::string name;
  RegType type = RegType::kString;
  std::string text;    // kString
  uint32_t dword = 0;  // kDword
};

class RegistryKey {
 public:
  // Uses the store at `storePath` instead of the user's (for tests).
  static void SetStorePathForTesting(const std::string& storePath);
  static std::string StorePath();

  // Opens an existing key; kRegNotFound when it does not exist.
  long Open(const std::string& path);
  // Opens the key, creating it and missing parents.
  long Create(const std::string& path);
  bool IsOpen() const { return !path_.empty(); }
  const std::string& Path() const { return path_; }

  long QueryValue(const std::string& name, RegValue& out) const;
  // A string value; kRegInvalidData for a DWORD. With `maxBytes` (buffer size with
  // its terminating zero) a longer value answers kRegMoreData and leaves `out` alone.
  long QueryString(const std::string& name, std::string& out, size_t maxBytes = 0) const;
  long QueryDword(const std::string& name, uint32_t& out) const;

  long SetString(const std::string& name, const std::string& value);
  long SetDword(const std::string& name, uint32_t value);
  long DeleteValue(const std::string& name);

  // The index-th value of the key in stored order; kRegNoMoreItems past the end.
  long EnumValue(uint32_t index, RegValue& out) const;

  void Close() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace platform
