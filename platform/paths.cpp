/*
 * Resolves per-user folders from environment variables, falling back to folders under the home
 * folder, and makes them private with EnsurePrivateDirectory. It also has path-string helpers and
 * checks of whether a folder can be written or a file read. Folder results always end with the
 * separator. An empty string means the folder could not be found or made private.
 */
#include "platform/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace platform {

namespace {

std::string WithSeparator(std::string path) {
  if (path.empty() || path.back() != kPathSeparator) path.push_back(kPathSeparator);
  return path;
}

std::string HomeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return {};
}

// $VAR when set to an absolute path, else $HOME/<fallback>.
std::string XdgFolder(const char* variable, const char* fallback) {
  // A relative value is ignored, as the XDG rules require. With HOME "/home/u" and fallback
  // ".cache" the result is "/home/u/.cache/".
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
    return WithSeparator(value);
  }
  std::string home = HomeFolder();
  if (home.empty()) return {};
  return WithSeparator(WithSeparator(home) + fallback);
}

std::string PrivateFolder(const std::string& path) {
  if (path.empty() || !EnsurePrivateDirectory(path)) return {};
  return WithSeparator(path);
}

}  // namespace

std::string ExecutablePath() {
  char buffer[4096];
  // readlink writes no terminating NUL, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return {};
  return std::string(buffer, static_cast<size_t>(n));
}

std::string ProgramDirectory() {
  // The network library and the file-update library live in the product folder,
  // which may differ from the folder of the executable that loaded them.
  static const char* const kModules[] = {"libFileUpdate.so", "libKaltoNet.so"};
  std::ifstream maps("/proc/self/maps");
  std::string line;
  std::string found[2];
  while (std::getline(maps, line)) {
    // In a maps line the path is the text after the first " /". Anonymous regions have none and
    // are skipped.
    size_t slash = line.find(" /");
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash + 1);
    std::string name = FileNameOf(path);
    for (int i = 0; i < 2; ++i) {
      // Only the first mapping of each library is kept, since maps lists the same file several
      // times.
      if (found[i].empty() && name == kModules[i]) found[i] = path;
    }
  }
  for (const std::string& path : found) {
    if (!path.empty()) return DirectoryOf(path);
  }
  std::string exe = ExecutablePath();
  std::string dir = DirectoryOf(exe);
  return dir.empty() ? std::string(1, kPathSeparator) : dir;
}

std::string TempFolder() {
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') {
    return WithSeparator(tmp);
  }
  std::string cache = XdgFolder("XDG_CACHE_HOME", ".cache");
  if (cache.empty()) return {};
  return PrivateFolder(cache + "Kaltosoft/Temp");
}

std::string RuntimeFolder() {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && run[0] == '/') {
    return PrivateFolder(WithSeparator(run) + "kaltosoft");
  }
  return PrivateFolder("/tmp/kaltosoft-" + std::to_string(::geteuid()));
}

std::string ConfigFolder() {
  std::string config = XdgFolder("XDG_CONFIG_HOME", ".config");
  if (config.empty()) return {};
  return PrivateFolder(config + "Kaltosoft");
}

std::string StateFolder() {
  std::string state = XdgFolder("XDG_STATE_HOME", ".local/state");
  if (state.empty()) return {};
  return PrivateFolder(state + "Kaltosoft");
}

int WriteRefusal(const std::string& path) {
  // access() answers for this process's identity and sees a read-only mount.
  if (::access(path.c_str(), W_OK | X_OK) != 0) return errno != 0 ? errno : EACCES;
  // A full disk takes no file either; root may still use the blocks kept for it.
  struct statvfs space {};
  if (::statvfs(path.c_str(), &space) == 0 &&
      (::geteuid() == 0 ? space.f_bfree : space.f_bavail) == 0) {
    return ENOSPC;
  }
  return 0;
}

int ReadRefusal(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Opening, not just access(), proves the read right. A directory opens read-only too, so it is
  // refused with EISDIR below.
  if (fd < 0) return errno != 0 ? errno : EACCES;
  struct stat st {};
  int refusal = 0;
  if (::fstat(fd, &st) != 0) {
    refusal = errno;
  } else if (S_ISDIR(st.st_mode)) {
    refusal = EISDIR;
  }
  ::close(fd);
  return refusal;
}

bool MakeDirectories(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  std::string current;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find(kPathSeparator, pos);
    if (next == std::string::npos) next = path.size();
    // Each prefix up to a separator is made in turn: for "/a/b" that is "" (skipped), then "/a"
    // and "/a/b". An existing prefix is accepted, and the final stat rejects a file standing where
    // the folder should be.
    current = path.substr(0, next);
    if (!current.empty() && ::mkdir(current.c_str(), mode) != 0 && errno != EEXIST) return false;
    pos = next + 1;
  }
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool EnsurePrivateDirectory(const std::string& path) {
  std::string dir = path;
  while (dir.size() > 1 && dir.back() == kPathSeparator) dir.pop_back();
  if (!MakeDirectories(dir, 0700)) return false;
  struct stat st{};
  // lstat: a symbolic link planted in a shared folder must not redirect us.
  if (::lstat(dir.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    errno = EPERM;
    return false;
  }
  // Only the group and other bits are tested, but chmod also resets the owner's bits to 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return false;
  return true;
}

std::string DirectoryOf(const std::string& path) {
  size_t pos = path.rfind(kPathSeparator);
  return pos == std::string::npos ? std::string() : path.substr(0, pos + 1);
}

std::string FileNameOf(const std::string& path) {
  size_t pos = path.rfind(kPathSeparator);
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string SafeFileComponent(const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    // A '.' is escaped when it would come first, so no result is ".", ".." or a hidden name: "..a"
    // becomes "%2E.a".
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '_' || c == '-' || (c == '.' && !out.empty());
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  constexpr size_t kMaxLength = 160;
  if (out.size() > kMaxLength) {
    uint64_t hash = 14695981039346656037ull;  // FNV-1a over the original name
    for (unsigned char c : name) hash = (hash ^ c) * 1099511628211ull;
    char suffix[20];
    std::snprintf(suffix, sizeof(suffix), "~%016llx", static_cast<unsigned long long>(hash));
    // Past 160 characters the text is cut, and "~" plus 16 hex digits are added, 177 characters in
    // all. The hash covers the whole original name, not just the kept part.
    out.resize(kMaxLength);
    out += suffix;
  }
  // Only an empty input gives empty output. It becomes "%00", so the result is never an empty
  // component.
  return out.empty() ? std::string("%00") : out;
}

}  // namespace platform
