#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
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

bool IsBlankLine(std::string_view line) {
  return Trim(line).find_first_not_of('\n') == std::string_view::npos;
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

// One line of a section (a value continued over several lines counts as one). A file
// may be edited by hand or by other tools: whatever we do not understand (a comment, a
// value we cannot read, an earlier value of the same name that a later one hides) is
// written back exactly as it was read.
struct Entry {
  enum class Role {
    kText,      // not a value of ours: kept as it stands
    kValue,     // a value of this key
    kShadowed,  // a value line that a later one of the same name replaces
  };
  Role role = Role::kText;
  StoredValue value;  // kValue, kShadowed (its name)
  std::string raw;    // as read, with its line end; empty for a value written afresh
};

// A "[...]" section. Sections of other hives, deletions "[-...]" and headers we cannot
// read are not ours: they and their lines are kept as they stand.
struct Section {
  bool ours = false;
  std::string path;    // ours: below the root, e.g. "Software\Kaltosoft"
  std::string header;  // as read, with its line end; empty for a section we add
  std::vector<Entry> entries;
};

struct Store {
  std::string preamble;  // everything before the first section, as read
  std::vector<Section> sections;

  // The first section of the key `path`.
  Section* FindKey(std::string_view path) {
    for (auto& s : sections) {
      if (s.ours && EqualsNoCase(s.path, path)) return &s;
    }
    return nullptr;
  }

  // The value `name` of the key `path`, in whichever of its sections it is.
  Entry* FindEntry(std::string_view path, std::string_view name) {
    for (auto& s : sections) {
      if (!s.ours || !EqualsNoCase(s.path, path)) continue;
      for (auto& e : s.entries) {
        if (e.role == Entry::Role::kValue && EqualsNoCase(e.value.name, name)) return &e;
      }
    }
    return nullptr;
  }
  StoredValue* FindValue(std::string_view path, std::string_view name) {
    Entry* entry = FindEntry(path, name);
    return entry != nullptr ? &entry->value : nullptr;
  }

  // The values of the key `path` in stored order.
  std::vector<const StoredValue*> Values(std::string_view path) const {
    std::vector<const StoredValue*> values;
    for (const auto& s : sections) {
      if (!s.ours || !EqualsNoCase(s.path, path)) continue;
      for (const auto& e : s.entries) {
        if (e.role == Entry::Role::kValue) values.push_back(&e.value);
      }
    }
    return values;
  }

  // A key exists when it has a section of its own or when a key below it does: a
  // hand-written file may leave out the sections of parents.
  bool KeyExists(std::string_view path) const {
    for (const auto& s : sections) {
      if (s.ours && IsWithin(s.path, path)) return true;
    }
    return false;
  }

  // Adds a section for `path`, after the last section of its parent's subtree so that
  // related keys stay together in the file.
  Section& AddKey(const std::string& path) {
    size_t insertAt = sections.size();
    size_t cut = path.rfind('\\');
    if (cut != std::string::npos) {
      std::string_view parent(path.data(), cut);
      for (size_t i = sections.size(); i-- > 0;) {
        if (sections[i].ours && IsWithin(sections[i].path, parent)) {
          insertAt = i + 1;
          break;
        }
      }
    }
    auto it = sections.insert(sections.begin() + static_cast<std::ptrdiff_t>(insertAt), Section{});
    it->ours = true;
    it->path = path;
    return *it;
  }

  // Sets a value of the key `path` (which has a section): an existing value keeps its
  // place and the case of its name; a new one goes after the last line of the key's
  // last section that is not blank.
  void SetValue(const std::string& path, StoredValue value) {
    if (Entry* existing = FindEntry(path, value.name)) {
      value.name = existing->value.name;
      existing->value = std::move(value);
      existing->raw.clear();  // a changed value is written afresh
      return;
    }
    Section* last = nullptr;
    for (auto& s : sections) {
      if (s.ours && EqualsNoCase(s.path, path)) last = &s;
    }
    auto& entries = last->entries;
    size_t at = entries.size();
    while (at > 0 && entries[at - 1].role == Entry::Role::kText && IsBlankLine(entries[at - 1].raw))
      --at;
    Entry entry;
    entry.role = Entry::Role::kValue;
    entry.value = std::move(value);
    entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
  }

  // Removes the value `name` of the key `path`, with the lines it hid: they must not
  // come back as the value. False when the key has no such value.
  bool RemoveValue(std::string_view path, std::string_view name) {
    bool found = false;
    for (auto& s : sections) {
      if (!s.ours || !EqualsNoCase(s.path, path)) continue;
      std::erase_if(s.entries, [&](const Entry& e) {
        if (e.role == Entry::Role::kText || !EqualsNoCase(e.value.name, name)) return false;
        found = found || e.role == Entry::Role::kValue;
        return true;
      });
    }
    return found;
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

// The section header `line` (trimmed) names a key of the current user: its path.
std::optional<std::string> OurKeyPath(std::string_view line) {
  if (line.size() < 2 || line.front() != '[' || line.back() != ']') return std::nullopt;
  std::string_view inner = line.substr(1, line.size() - 2);
  if (inner.size() <= kRoot.size() + 1 || inner[kRoot.size()] != '\\' ||
      !EqualsNoCase(inner.substr(0, kRoot.size()), kRoot)) {
    return std::nullopt;  // another hive, the root itself, or a deletion "[-...]"
  }
  std::string path;
  if (!NormalizeKeyPath(inner.substr(kRoot.size() + 1), path)) return std::nullopt;
  return path;
}

// The next line of `text` from `pos`, with its line end; `pos` moves past it.
std::string_view NextLine(std::string_view text, size_t& pos) {
  size_t end = text.find('\n', pos);
  end = end == std::string_view::npos ? text.size() : end + 1;
  std::string_view line = text.substr(pos, end - pos);
  pos = end;
  return line;
}

// A line without its line end and surrounding blanks.
std::string_view Content(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return Trim(line);
}

// Turns file text into sections. Nothing is dropped: what is not a section of the
// current user or a well-formed value line is kept as text, so that a damaged or
// hand-edited file never stops the program and never loses a line on our next write.
Store Parse(std::string_view text) {
  Store store;
  Section* current = nullptr;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    std::string_view first = Content(NextLine(text, pos));
    if (start == 0 && first.substr(0, 3) == "\xEF\xBB\xBF") first = Trim(first.substr(3));
    std::string line(first);
    // Binary values may continue on following lines after a trailing backslash.
    if (line.size() > 1 && line[0] != '[' && line.find("=hex") != std::string::npos) {
      while (!line.empty() && line.back() == '\\' && pos < text.size()) {
        line.pop_back();
        line += Content(NextLine(text, pos));
      }
    }
    const std::string_view raw = text.substr(start, pos - start);
    if (!line.empty() && line[0] == '[') {
      Section section;
      section.header.assign(raw);
      if (auto path = OurKeyPath(line)) {
        section.ours = true;
        section.path = std::move(*path);
      }
      store.sections.push_back(std::move(section));
      current = &store.sections.back();
      continue;
    }
    if (current == nullptr) {
      store.preamble.append(raw);
      continue;
    }
    Entry entry;
    entry.raw.assign(raw);
    if (current->ours && !line.empty() && (line[0] == '"' || line[0] == '@') &&
        ParseValueLine(line, entry.value)) {
      entry.role = Entry::Role::kValue;
      // The last line of a name counts; an earlier one stays in the file, hidden.
      for (auto& s : store.sections) {
        if (!s.ours || !EqualsNoCase(s.path, current->path)) continue;
        for (auto& e : s.entries) {
          if (e.role == Entry::Role::kValue && EqualsNoCase(e.value.name, entry.value.name)) {
            e.role = Entry::Role::kShadowed;
          }
        }
      }
    }
    current->entries.push_back(std::move(entry));
  }
  return store;
}

void AppendValueLine(std::string& out, const StoredValue& v) {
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

// Text read from the file goes back as it was; a last line without its line end gets
// one when more follows.
void AppendRaw(std::string& out, std::string_view raw) {
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += raw;
}

std::string Serialize(const Store& store) {
  std::string out;
  std::string_view preamble = store.preamble;
  if (preamble.substr(0, 3) == "\xEF\xBB\xBF") preamble.remove_prefix(3);
  if (Trim(preamble).substr(0, kHeader.size()) != kHeader) {
    // A file without the format line (new, or written by hand) gets it first.
    out += kHeader;
    out += "\n\n";
  }
  out += store.preamble;
  for (const auto& section : store.sections) {
    if (!section.header.empty()) {
      AppendRaw(out, section.header);
    } else {
      // A section we add stands apart from the one before it by a blank line.
      if (!out.empty() && out.back() != '\n') out += '\n';
      if (out.size() >= 2 && out.substr(out.size() - 2) != "\n\n") out += '\n';
      out += '[';
      out += kRoot;
      out += '\\';
      out += section.path;
      out += "]\n";
    }
    for (const auto& entry : section.entries) {
      if (!entry.raw.empty()) {
        AppendRaw(out, entry.raw);
      } else {
        if (!out.empty() && out.back() != '\n') out += '\n';
        AppendValueLine(out, entry.value);
      }
    }
    if (section.header.empty()) out += '\n';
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
  StoredValue* value = store.FindValue(path_, name);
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
    if (store.FindKey(path) == nullptr) {
      if (!store.KeyExists(path)) return kRegNotFound;
      store.AddKey(path);
    }
    changed = true;
    store.SetValue(path, std::move(value));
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
    if (!store.RemoveValue(path_, name)) return kRegNotFound;
    changed = true;
    return kRegSuccess;
  });
}

// Values of types this interface cannot express are not counted.
long RegistryKey::EnumValue(uint32_t index, RegValue& out) const {
  if (!IsOpen()) return kRegNotFound;
  Store store;
  long rc = LoadShared(store);
  if (rc != kRegSuccess) return rc;
  if (!store.KeyExists(path_)) return kRegNotFound;
  uint32_t seen = 0;
  for (const StoredValue* v : store.Values(path_)) {
    if (v->kind == StoredValue::Kind::kOther) continue;
    if (seen++ != index) continue;
    CopyOut(*v, out);
    return kRegSuccess;
  }
  return kRegNoMoreItems;
}

}  // namespace platform
