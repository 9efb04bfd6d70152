#include "fileupdate/file_installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "common/log4c.h"
#include "common/md5.h"
#include "http/gzip.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace {

// Closes a descriptor on every path out.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

bool StartsWith(const std::string& path, const char* magic, size_t size) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) return false;
  char head[8] = {};
  return ::read(fd.Get(), head, size) == static_cast<ssize_t>(size) && std::memcmp(head, magic, size) == 0;
}

bool IsProgram(const std::string& path) {
  return StartsWith(path, "\x7f" "ELF", 4) || StartsWith(path, "#!", 2);
}

// Copies `source` into the already created `destination`, to the last byte on disk.
bool CopyContent(const std::string& source, const std::string& destination) {
  Descriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.Get() < 0) return false;
  Descriptor out(::open(destination.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (out.Get() < 0) return false;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    ssize_t got = ::read(in.Get(), buffer.data(), buffer.size());
    if (got < 0) return false;
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      ssize_t wrote = ::write(out.Get(), buffer.data() + done, static_cast<size_t>(got - done));
      if (wrote <= 0) return false;
      done += wrote;
    }
  }
  return ::fsync(out.Get()) == 0;
}

bool SyncFile(const std::string& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd.Get() >= 0 && ::fsync(fd.Get()) == 0;
}

// A new, empty file beside `path` that no other process can have named.
std::string CreateSibling(const std::string& path) {
  std::string pattern = path + ".kt-new-XXXXXX";
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) return "";
  ::close(fd);
  return pattern;
}

}  // namespace

InstallResult InstallStagedFile(const std::string& stagedPath, const std::string& localPath, const std::string& md5,
                                bool compressed) {
  if (!platform::FileExists(stagedPath)) {
    LogEvent("[ERROR]: Staged file('%s') is missing!", stagedPath.c_str());
    return InstallResult::kBadStagedFile;
  }
  // gzread passes data that is not gzip through unchanged; a packed entry must be packed.
  if (compressed && !StartsWith(stagedPath, "\x1f\x8b", 2)) {
    LogEvent("[ERROR]: Staged file('%s') is not gzip data!", stagedPath.c_str());
    return InstallResult::kBadStagedFile;
  }
  platform::MakeDirectories(platform::DirectoryOf(localPath));
  std::string fresh = CreateSibling(localPath);
  if (fresh.empty()) {
    LogEvent("[ERROR]: CopyFile('%s','%s') failed!Error code:%d.", stagedPath.c_str(), localPath.c_str(),
             platform::LastError());
    return InstallResult::kWriteFailed;
  }
  auto discard = [&fresh](InstallResult result) {
    platform::RemoveFile(fresh);
    return result;
  };
  if (compressed) {
    if (!DepressFileWithGzip(stagedPath, fresh, false) || !SyncFile(fresh)) {
      LogEvent("[ERROR]: DepressFileWithGzip('%s','%s') failed!", stagedPath.c_str(), localPath.c_str());
      return discard(InstallResult::kBadStagedFile);
    }
  } else if (!CopyContent(stagedPath, fresh)) {
    LogEvent("[ERROR]: CopyFile('%s','%s') failed!Error code:%d.", stagedPath.c_str(), localPath.c_str(),
             platform::LastError());
    return discard(InstallResult::kWriteFailed);
  }
  std::string digest = MD5OfFile(fresh);
  if (digest != md5) {
    LogEvent("[ERROR]: Staged file('%s') does not match its MD5(%s-%s)!", stagedPath.c_str(), digest.c_str(),
             md5.c_str());
    return discard(InstallResult::kBadStagedFile);
  }
  struct stat current{};
  mode_t mode = ::stat(localPath.c_str(), &current) == 0 ? (current.st_mode & 07777)
                : IsProgram(fresh)                         ? 0755
                                                           : 0644;
  if (::chmod(fresh.c_str(), mode) != 0 || !platform::RenameFile(fresh, localPath)) {
    LogEvent("[ERROR]: MoveFile('%s','%s') failed!Error code:%d.", fresh.c_str(), localPath.c_str(),
             platform::LastError());
    return discard(InstallResult::kWriteFailed);
  }
  SyncFile(platform::DirectoryOf(localPath));
  return InstallResult::kInstalled;
}
