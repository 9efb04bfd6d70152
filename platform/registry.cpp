#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/file.h"
#include "platform/lock_file.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace platform {
namespace {

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
constexpr std::string_view kRoot = "HKEY_CURRENT_USER";
constexpr const char* kStoreFileName = "registry.reg";

std::mutex gStorePathMutex;
std::string gStorePathOverride;

char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// True when `path` is `ancestor` itself or lies below it.
bool IsWithin(std::string_view path, std::string_view ancestor) {
  if (path.size() == ancestor.size()) return EqualsNoCase(path, ancestor);
  return path.size() > ancestor.size() && path[ancestor.size()] == '\\' &&
         EqualsNoCase(path.substr(0, ancestor.size()), ancestor);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Key paths are kept without leading or trailing separators ("Software\Kaltosoft\" and
// "Software\Kaltosoft" name the same key). An empty component, or a line break that
// would split a section header, makes the path invalid.
bool NormalizeKeyPath(std::string_view in, std::string& out) {
  while (!in.empty() && in.front() == '\\') in.remove_prefix(1);
  while (!in.empty() && in.back() == '\\') in.remove_suffix(1);
  if (in.empty() || in.find("\\\\") != std::string_view::npos ||
      in.find_first_of("\r\n") != std::string_view::npos) {
    return false;
  }
  out.assign(in);
  return true;
}

// A value as it is kept in the file. Values of types this interface cannot express
// (hex:, hex(2): ...), written by another tool, are kept verbatim so that our rewrite
// of the file does not lose them.
struct StoredValue {
  enum class Kind { kString, kDword, kOther };
  std::string name;
  Kind kind = Kind::kString;
  std::string text;  // kString: the text; kOther: the data after '=' as written
  uint32_t dword = 0;
};

struct StoredKey {
  std::string path;  // below the root, e.g. "Software\Kaltosoft"
  std::vector<StoredValue> values;

  StoredValue* FindValue(std::string_view name) {
    for (auto& v : values) {
      if (EqualsNoCase(v.name, name)) return &v;
    }
    return nullptr;
  }
};

struct Store {
  std::vector<StoredKey> keys;

  StoredKey* FindKey(std::string_view path) {
    for (auto& k : keys) {
      if (EqualsNoCase(k.path, path)) return &k;
    }
    return nullptr;
  }

  // A key exists when it has a section of its own or when a key below it does: a
  // hand-written file may leave out the sections of parents.
  bool KeyExists(std::string_view path) const {
    for (const auto& k : keys) {
      if (IsWithin(k.path, path)) return true;
    }
    return false;
  }

  // Adds a section for `path`, after the last section of its parent's subtree so that
  // related keys stay together in the file.
  StoredKey& AddKey(const std::string& path) {
    size_t insertAt = keys.size();
    size_t cut = path.rfind('\\');
    if (cut != std::string::npos) {
      std::string_view parent(path.data(), cut);
      for (size_t i = keys.size(); i-- > 0;) {
        if (IsWithin(keys[i].path, parent)) {
          insertAt = i + 1;
          break;
        }
      }
    }
    auto it = keys.insert(keys.begin() + static_cast<std::ptrdiff_t>(insertAt), StoredKey{});
    it->path = path;
    return *it;
  }
};

void CopyOut(const StoredValue& v, RegValue& out) {
  bool isDword = v.kind == StoredValue::Kind::kDword;
  out.name = v.name;
  out.type = isDword ? RegType::kDword : RegType::kString;
  out.text = isDword ? std::string() : v.text;
  out.dword = isDword ? v.dword : 0;
}

// ---- Text form -------------------------------------------------------------------

// Inside quotes a backslash escapes the next character. Line breaks are written as
// \n and \r so that a value can never end its line early and forge a section.
void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  out += '"';
}

// Reads a quoted text starting at s[pos]; on success `pos` is just past the closing
// quote. An escape we do not know keeps its backslash.
bool ParseQuoted(std::string_view s, size_t& pos, std::string& out) {
  if (pos >= s.size() || s[pos] != '"') return false;
  ++pos;
  out.clear();
  while (pos < s.size()) {
    char c = s[pos++];
    if (c == '"') return true;
    if (c == '\\' && pos < s.size()) {
      char e = s[pos++];
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case '\\':
        case '"':
          out += e;
          break;
        default:
          out += '\\';
          out += e;
      }
      continue;
    }
    out += c;
  }
  return false;
}

bool ParseDword(std::string_view s, uint32_t& out) {
  s = Trim(s);
  if (s.empty() || s.size() > 8) return false;
  uint32_t v = 0;
  for (char c : s) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (LowerAscii(c) >= 'a' && LowerAscii(c) <= 'f') {
      digit = LowerAscii(c) - 'a' + 10;
    } else {
      return false;
    }
    v = (v << 4) | static_cast<uint32_t>(digit);
  }
  out = v;
  return true;
}

// Parses one `"name"=data` or `@=data` line (continuation lines already joined).
bool ParseValueLine(std::string_view line, StoredValue& out) {
  size_t pos = 0;
  if (line[0] == '@') {
    out.name.clear();
    pos = 1;
  } else if (!ParseQuoted(line, pos, out.name)) {
    return false;
  }
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  if (pos >= line.size() || line[pos] != '=') return false;
  std::string_view data = Trim(line.substr(pos + 1));
  if (!data.empty() && data[0] == '"') {
    size_t p = 0;
    if (!ParseQuoted(data, p, out.text) || !Trim(data.substr(p)).empty()) return false;
    out.kind = StoredValue::Kind::kString;
    return true;
  }
  constexpr std::string_view kDwordPrefix = "dword:";
  if (data.size() > kDwordPrefix.size() &&
      EqualsNoCase(data.substr(0, kDwordPrefix.size()), kDwordPrefix)) {
    out.kind = StoredValue::Kind::kDword;
    return ParseDword(data.substr(kDwordPrefix.size()), out.dword);
  }
  if (data.size() > 3 && EqualsNoCase(data.substr(0, 3), "hex")) {
    out.kind = StoredValue::Kind::kOther;
    out.text.assign(data);
    return true;
  }
  return false;  // "-" (a deletion in an import file) or something unknown
}

// Turns file text into keys. Anything that is not a section of the current user or a
// well-formed value line is skipped: a damaged file must never stop the program.
Store Parse(std::string_view text) {
  Store store;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  StoredKey* current = nullptr;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string line(Trim(text.substr(pos, end - pos)));
    pos = end + 1;
    // Binary values may continue on following lines after a trailing backslash.
    if (line.size() > 1 && line[0] != '[' && line.find("=hex") != std::string::npos) {
      while (!line.empty() && line.back() == '\\' && pos < text.size()) {
        line.pop_back();
        end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        line += Trim(text.substr(pos, end - pos));
        pos = end + 1;
      }
    }
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      current = nullptr;
      if (line.back() != ']') continue;
      std::string_view inner(line.data() + 1, line.size() - 2);
      if (inner.size() <= kRoot.size() + 1 || inner[kRoot.size()] != '\\' ||
          !EqualsNoCase(inner.substr(0, kRoot.size()), kRoot)) {
        continue;  // another hive, the root itself, or a deletion "[-...]"
      }
      std::string path;
      if (!NormalizeKeyPath(inner.substr(kRoot.size() + 1), path)) continue;
      current = store.FindKey(path);
      if (current == nullptr) {
        store.keys.push_back(StoredKey{path, {}});
        current = &store.keys.back();
      }
      continue;
    }
    if (current == nullptr || (line[0] != '"' && line[0] != '@')) continue;
    StoredValue value;
    if (!ParseValueLine(line, value)) continue;
    if (StoredValue* existing = current->FindValue(value.name)) {
      *existing = std::move(value);
    } else {
      current->values.push_back(std::move(value));
    }
  }
  return store;
}

std::string Serialize(const Store& store) {
  std::string out;
  out += kHeader;
  out += "\n\n";
  for (const auto& key : store.keys) {
    out += '[';
    out += kRoot;
    out += '\\';
    out += key.path;
    out += "]\n";
    for (const auto& v : key.values) {
      if (v.name.empty()) {
        out += '@';
      } else {
        AppendQuoted(out, v.name);
      }
      out += '=';
      switch (v.kind) {
        case StoredValue::Kind::kString:
          AppendQuoted(out, v.text);
          break;
        case StoredValue::Kind::kDword: {
          char buf[16];
          std::snprintf(buf, sizeof buf, "dword:%08x", v.dword);
          out += buf;
          break;
        }
        case StoredValue::Kind::kOther:
          out += v.text;
          break;
      }
      out += '\n';
    }
    out += '\n';
  }
  return out;
}

// ---- File access -----------------------------------------------------------------

// The store file itself is replaced on every write, so processes meet on a lock file
// beside it that is never replaced.
class StoreLock {
 public:
  StoreLock() = default;
  ~StoreLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  bool Acquire(const std::string& storePath, int operation) {
    std::string lockPath = storePath + ".lock";
    fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    return fd_ >= 0 && detail::Flock(fd_, operation);
  }

 private:
  int fd_ = -1;
};

// Reads and parses the store. A missing file is an empty registry. The file holds
// credentials, so one that is not a regular file of ours is refused, and one that
// others can read is tightened when `tighten` is set (before a write, which keeps the
// mode of the file it replaces).
long ReadStore(const std::string& storePath, bool tighten, Store& out) {
  int fd = ::open(storePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) {
      out = Store{};
      return kRegSuccess;
    }
    SetLastError(errno);
    return kRegAccessDenied;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    SetLastError(EPERM);
    ::close(fd);
    return kRegAccessDenied;
  }
  if (tighten && (st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) {
    SetLastError(errno);
    ::close(fd);
    return kRegAccessDenied;
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastError(errno);
      ::close(fd);
      return kRegAccessDenied;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  out = Parse(text);
  return kRegSuccess;
}

// The store path with its folder made private; empty when that fails.
std::string PreparedStorePath() {
  std::string path = RegistryKey::StorePath();
  if (path.empty() || !EnsurePrivateDirectory(DirectoryOf(path))) return {};
  return path;
}

long LoadShared(Store& store) {
  std::string path = PreparedStorePath();
  if (path.empty()) return kRegAccessDenied;
  StoreLock lock;
  if (!lock.Acquire(path, LOCK_SH)) {
    SetLastError(errno);
    return kRegAccessDenied;
  }
  return ReadStore(path, false, store);
}

// Read, change and write back under the exclusive lock, so that concurrent writers in
// any process never lose each other's values. `change` returns a registry result and
// sets `changed` when the file must be rewritten.
template <typename Change>
long Modify(Change change) {
  std::string path = PreparedStorePath();
  if (path.empty()) return kRegAccessDenied;
  StoreLock lock;
  if (!lock.Acquire(path, LOCK_EX)) {
    SetLastError(errno);
    return kRegAccessDenied;
  }
  Store store;
  long rc = ReadStore(path, true, store);
  if (rc != kRegSuccess) return rc;
  bool changed = false;
  rc = change(store, changed);
  if (rc != kRegSuccess || !changed) return rc;
  return WriteFileAtomic(path, Serialize(store), 0600) ? kRegSuccess : kRegAccessDenied;
}

}  // namespace

void RegistryKey::SetStorePathForTesting(const std::string& storePath) {
  std::lock_guard<std::mutex> guard(gStorePathMutex);
  gStorePathOverride = storePath;
}

std::string RegistryKey::StorePath() {
  {
    std::lock_guard<std::mutex> guard(gStorePathMutex);
    if (!gStorePathOverride.empty()) return gStorePathOverride;
  }
  std::string folder = ConfigFolder();
  return folder.empty() ? std::string() : folder + kStoreFileName;
}

// Like the registry's own handles, a failed Open or Create leaves a key that was open
// before untouched. An invalid path answers kRegNotFound.
long RegistryKey::Open(const std::string& path) {
  std::string normalized;
  if (!NormalizeKeyPath(path, normalized)) return kRegNotFound;
  Store store;
  long rc = LoadShared(store);
  if (rc != kRegSuccess) return rc;
  if (!store.KeyExists(normalized)) return kRegNotFound;
  path_ = std::move(normalized);
  return kRegSuccess;
}

long RegistryKey::Create(const std::string& path) {
  std::string normalized;
  if (!NormalizeKeyPath(path, normalized)) return kRegNotFound;
  long rc = Modify([&](Store& store, bool& changed) {
    for (size_t cut = normalized.find('\\');; cut = normalized.find('\\', cut + 1)) {
      std::string prefix = normalized.substr(0, cut);
      if (store.FindKey(prefix) == nullptr) {
        store.AddKey(prefix);
        changed = true;
      }
      if (cut == std::string::npos) break;
    }
    return kRegSuccess;
  });
  if (rc == kRegSuccess) path_ = std::move(normalized);
  return rc;
}

long RegistryKey::QueryValue(const std::string& name, RegValue& out) const {
  if (!IsOpen()) return kRegNotFound;
  Store store;
  long rc = LoadShared(store);
  if (rc != kRegSuccess) return rc;
  StoredKey* key = store.FindKey(path_);
  StoredValue* value = key ? key->FindValue(name) : nullptr;
  if (value == nullptr) return kRegNotFound;
  if (value->kind == StoredValue::Kind::kOther) return kRegInvalidData;
  CopyOut(*value, out);
  return kRegSuccess;
}

long RegistryKey::QueryString(const std::string& name, std::string& out, size_t maxBytes) const {
  RegValue value;
  long rc = QueryValue(name, value);
  if (rc != kRegSuccess) return rc;
  if (value.type != RegType::kString) return kRegInvalidData;
  if (maxBytes != 0 && value.text.size() + 1 > maxBytes) return kRegMoreData;
  out = std::move(value.text);
  return kRegSuccess;
}

long RegistryKey::QueryDword(const std::string& name, uint32_t& out) const {
  RegValue value;
  long rc = QueryValue(name, value);
  if (rc != kRegSuccess) return rc;
  if (value.type != RegType::kDword) return kRegInvalidData;
  out = value.dword;
  return kRegSuccess;
}

namespace {

// Stores `value` under the open key `path`. A key that another process removed from
// the file since it was opened answers kRegNotFound, as a deleted key does.
long SetStoredValue(const std::string& path, StoredValue value) {
  return Modify([&](Store& store, bool& changed) {
    StoredKey* key = store.FindKey(path);
    if (key == nullptr) {
      if (!store.KeyExists(path)) return kRegNotFound;
      key = &store.AddKey(path);
    }
    changed = true;
    if (StoredValue* existing = key->FindValue(value.name)) {
      // An existing value keeps its place and the case of its name.
      value.name = existing->name;
      *existing = std::move(value);
    } else {
      key->values.push_back(std::move(value));
    }
    return kRegSuccess;
  });
}

}  // namespace

long RegistryKey::SetString(const std::string& name, const std::string& value) {
  if (!IsOpen()) return kRegNotFound;
  StoredValue v;
  v.name = name;
  v.kind = StoredValue::Kind::kString;
  v.text = value;
  return SetStoredValue(path_, std::move(v));
}

long RegistryKey::SetDword(const std::string& name, uint32_t value) {
  if (!IsOpen()) return kRegNotFound;
  StoredValue v;
  v.name = name;
  v.kind = StoredValue::Kind::kDword;
  v.dword = value;
  return SetStoredValue(path_, std::move(v));
}

long RegistryKey::DeleteValue(const std::string& name) {
  if (!IsOpen()) return kRegNotFound;
  return Modify([&](Store& store, bool& changed) {
    StoredKey* key = store.FindKey(path_);
    if (key == nullptr) return kRegNotFound;
    for (auto it = key->values.begin(); it != key->values.end(); ++it) {
      if (EqualsNoCase(it->name, name)) {
        key->values.erase(it);
        changed = true;
        return kRegSuccess;
      }
    }
    return kRegNotFound;
  });
}

// Values of types this interface cannot express are not counted.
long RegistryKey::EnumValue(uint32_t index, RegValue& out) const {
  if (!IsOpen()) return kRegNotFound;
  Store store;
  long rc = LoadShared(store);
  if (rc != kRegSuccess) return rc;
  if (!store.KeyExists(path_)) return kRegNotFound;
  StoredKey* key = store.FindKey(path_);
  if (key == nullptr) return kRegNoMoreItems;
  uint32_t seen = 0;
  for (const auto& v : key->values) {
    if (v.kind == StoredValue::Kind::kOther) continue;
    if (seen++ != index) continue;
    CopyOut(v, out);
    return kRegSuccess;
  }
  return kRegNoMoreItems;
}

}  // namespace platform
