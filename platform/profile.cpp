#include "platform/profile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/file.h"
#include "platform/lock_file.h"
#include "platform/process.h"

namespace platform {
namespace {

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

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The file split into lines that keep their line ends, so that lines we do not touch
// are written back exactly as they were read.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    end = (end == std::string_view::npos) ? text.size() : end + 1;
    lines.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return lines;
}

// The name of a "[section]" line.
std::optional<std::string_view> SectionName(std::string_view line) {
  std::string_view t = Trim(line);
  if (t.empty() || t.front() != '[') return std::nullopt;
  size_t close = t.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return Trim(t.substr(1, close - 1));
}

// Splits a "key=value" line; false for comments, blank lines and lines without '='.
bool SplitKeyLine(std::string_view line, std::string_view& key, std::string_view& value) {
  std::string_view t = Trim(line);
  if (t.empty() || t.front() == ';' || t.front() == '[') return false;
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return false;
  key = Trim(t.substr(0, eq));
  value = Trim(t.substr(eq + 1));
  return !key.empty();
}

// Lines [first, end) of the first section named `section` (the lines after its
// header); nothing when the file has no such section.
struct SectionRange {
  size_t header = 0;
  size_t first = 0;
  size_t end = 0;
};

std::optional<SectionRange> FindSection(const std::vector<std::string_view>& lines,
                                        std::string_view section) {
  for (size_t i = 0; i < lines.size(); ++i) {
    auto name = SectionName(lines[i]);
    if (!name || !EqualsNoCase(*name, section)) continue;
    size_t end = i + 1;
    while (end < lines.size() && !SectionName(lines[end])) ++end;
    return SectionRange{i, i + 1, end};
  }
  return std::nullopt;
}

std::optional<std::string> FindValue(std::string_view text, std::string_view section,
                                     std::string_view key) {
  auto lines = SplitLines(text);
  auto range = FindSection(lines, section);
  if (!range) return std::nullopt;
  for (size_t i = range->first; i < range->end; ++i) {
    std::string_view k, v;
    if (!SplitKeyLine(lines[i], k, v) || !EqualsNoCase(k, key)) continue;
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return std::string(v);
  }
  return std::nullopt;
}

std::string_view LineEnd(std::string_view line) {
  if (line.size() >= 2 && line.substr(line.size() - 2) == "\r\n") return "\r\n";
  if (!line.empty() && line.back() == '\n') return "\n";
  return {};
}

// The line end the file already uses, so that a CRLF file stays CRLF.
std::string_view FileLineEnd(const std::vector<std::string_view>& lines) {
  for (auto line : lines) {
    auto end = LineEnd(line);
    if (!end.empty()) return end;
  }
  return "\n";
}

std::string Join(const std::vector<std::string_view>& lines) {
  std::string out;
  for (auto line : lines) out += line;
  return out;
}

std::string SetKey(std::string_view text, const std::string& section, const std::string& key,
                   const std::string& value) {
  auto lines = SplitLines(text);
  std::string eol(FileLineEnd(lines));
  std::string entry = key + "=" + value;
  auto range = FindSection(lines, section);
  if (!range) {
    std::string out(text);
    if (!out.empty()) {
      if (out.back() != '\n') out += eol;
      // A blank line between sections, unless the file already ends with one.
      if (!Trim(lines.back()).empty()) out += eol;
    }
    out += "[" + section + "]" + eol + entry + eol;
    return out;
  }
  for (size_t i = range->first; i < range->end; ++i) {
    std::string_view k, v;
    if (!SplitKeyLine(lines[i], k, v) || !EqualsNoCase(k, key)) continue;
    std::string replaced = entry + std::string(LineEnd(lines[i]));
    lines[i] = replaced;
    return Join(lines);
  }
  // A new key goes after the last line of its section that is not blank, so the blank
  // line that separates it from the next section stays where it is.
  size_t at = range->end;
  while (at > range->first && Trim(lines[at - 1]).empty()) --at;
  std::string previous;
  if (LineEnd(lines[at - 1]).empty()) {
    previous = std::string(lines[at - 1]) + eol;
    lines[at - 1] = previous;
  }
  std::string added = entry + eol;
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), added);
  return Join(lines);
}

std::string RemoveKey(std::string_view text, const std::string& section, const std::string& key) {
  auto lines = SplitLines(text);
  auto range = FindSection(lines, section);
  if (!range) return std::string(text);
  std::vector<std::string_view> kept;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view k, v;
    bool inSection = i >= range->first && i < range->end;
    if (inSection && SplitKeyLine(lines[i], k, v) && EqualsNoCase(k, key)) continue;
    kept.push_back(lines[i]);
  }
  return Join(kept);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool ReadFd(int fd, std::string& out) {
  out.clear();
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

// The file's text under a shared lock; nothing when it cannot be read.
std::optional<std::string> ReadShared(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0 || !detail::Flock(fd.get(), LOCK_SH)) return std::nullopt;
  std::string text;
  if (!ReadFd(fd.get(), text)) return std::nullopt;
  return text;
}

// The replaced file is ours after the rename; give it back to the owner and group
// the old one had. Only root may give a file away, and a member may still hand it
// back to its group; where neither is permitted, the file stays ours.
void RestoreOwner(const std::string& path, const struct stat& old) {
  if (old.st_uid == ::geteuid() && old.st_gid == ::getegid()) return;
  if (::lchown(path.c_str(), old.st_uid, old.st_gid) != 0) {
    (void)::lchown(path.c_str(), static_cast<uid_t>(-1), old.st_gid);
  }
}

// A symbolic link at `path` is never written through: one that points nowhere would
// have the write create its target wherever it points, outside the folder. The link
// itself is replaced by a file of ours with the new-file mode, holding what the link
// led to (when that is a regular file), changed.
template <typename Edit>
bool ReplaceLink(const std::string& path, unsigned createMode, bool create, Edit edit) {
  std::string text;
  // Non-blocking, so that a link to a pipe cannot hold the writer.
  Fd target(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (target.get() < 0 && errno != ENOENT) {
    SetLastError(errno);
    return false;
  }
  struct stat st {};
  if (target.get() >= 0 && ::fstat(target.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (!detail::Flock(target.get(), LOCK_SH) || !ReadFd(target.get(), text)) {
      SetLastError(errno);
      return false;
    }
  }
  std::string updated = edit(text);
  if (!create && updated == text) return true;
  return WriteFileAtomicWithMode(path, updated, createMode);
}

// Rewrites the file with `edit(old text)` under an exclusive lock on the file itself.
// A writer replaces the file by renaming, so the lock a waiting writer finally gets
// may belong to a file that is no longer at `path`; it then starts again on the new
// one, which is what keeps concurrent writers from losing each other's keys.
template <typename Edit>
bool Rewrite(const std::string& path, unsigned createMode, bool create, Edit edit) {
  for (;;) {
    Fd fd(
        ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), createMode));
    if (fd.get() < 0) {
      if (errno == ELOOP) return ReplaceLink(path, createMode, create, edit);
      if (!create && errno == ENOENT) return true;  // nothing to remove
      SetLastError(errno);
      return false;
    }
    if (!detail::Flock(fd.get(), LOCK_EX)) {
      SetLastError(errno);
      return false;
    }
    struct stat held {};
    struct stat current {};
    if (::fstat(fd.get(), &held) != 0) {
      SetLastError(errno);
      return false;
    }
    if (::lstat(path.c_str(), &current) != 0) {
      if (errno == ENOENT) continue;
      SetLastError(errno);
      return false;
    }
    if (held.st_ino != current.st_ino || held.st_dev != current.st_dev) continue;
    std::string text;
    if (!ReadFd(fd.get(), text)) {
      SetLastError(errno);
      return false;
    }
    std::string updated = edit(text);
    if (updated == text) return true;
    // The file exists now (opened or just created above), so the replacement keeps
    // its mode.
    if (!WriteFileAtomicWithMode(path, updated, held.st_mode & 07777)) return false;
    RestoreOwner(path, held);
    return true;
  }
}

// Names and values that could not be read back as written are refused: a line break
// splits the line, '=' ends a key, ']' ends a section name, a key that starts with ';'
// is a comment and one that starts with '[' a section header ("[Forged" = "x]" would
// forge one), and blanks around a name are dropped by the reader, so each write of
// such a name would add another line.
bool CanStore(const std::string& section, const std::string& key, const std::string* value) {
  auto hasBreak = [](const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; };
  auto padded = [](const std::string& s) { return Trim(s).size() != s.size(); };
  if (section.empty() || key.empty() || hasBreak(section) || hasBreak(key) || padded(section) ||
      padded(key) || section.find(']') != std::string::npos || key.find('=') != std::string::npos ||
      key.front() == ';' || key.front() == '[' || (value != nullptr && hasBreak(*value))) {
    SetLastError(EINVAL);
    return false;
  }
  return true;
}

}  // namespace

std::string GetPrivateProfileString(const std::string& section, const std::string& key,
                                    const std::string& defaultValue, size_t bufferSize,
                                    const std::string& path) {
  if (bufferSize == 0) return {};
  std::optional<std::string> value;
  if (auto text = ReadShared(path)) value = FindValue(*text, section, key);
  std::string result;
  if (value) {
    result = std::move(*value);
  } else {
    // The default loses its trailing blanks, as the profile functions always did.
    result = defaultValue;
    while (!result.empty() && IsBlank(result.back())) result.pop_back();
  }
  if (result.size() > bufferSize - 1) result.resize(bufferSize - 1);
  return result;
}

int GetPrivateProfileInt(const std::string& section, const std::string& key, int defaultValue,
                         const std::string& path) {
  std::optional<std::string> value;
  if (auto text = ReadShared(path)) value = FindValue(*text, section, key);
  if (!value) return defaultValue;
  std::string_view s = *value;
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  // Accumulate in 64 bits and saturate, so a huge number cannot overflow.
  long long magnitude = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + (s[i] - '0');
    if (magnitude > static_cast<long long>(INT_MAX) + 1)
      magnitude = static_cast<long long>(INT_MAX) + 1;
  }
  long long result = negative ? -magnitude : magnitude;
  if (result > INT_MAX) result = INT_MAX;
  return static_cast<int>(result);
}

bool WritePrivateProfileString(const std::string& section, const std::string& key,
                               const std::string& value, const std::string& path,
                               ProfileFileMode newFileMode) {
  if (!CanStore(section, key, &value)) return false;
  unsigned createMode = newFileMode == ProfileFileMode::kPrivate ? 0600 : 0644;
  return Rewrite(path, createMode, true,
                 [&](std::string_view text) { return SetKey(text, section, key, value); });
}

bool DeletePrivateProfileKey(const std::string& section, const std::string& key,
                             const std::string& path) {
  if (!CanStore(section, key, nullptr)) return false;
  return Rewrite(path, 0600, false,
                 [&](std::string_view text) { return RemoveKey(text, section, key); });
}

}  // namespace platform
