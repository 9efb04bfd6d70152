/*
 * File helpers on POSIX descriptors: existence and size checks, whole-file reads, replacements
 * written to a temporary name and renamed into place, kernel-side copies with a read and write
 * fallback, and the File class with offset reads and writes. Calls interrupted by a signal are
 * retried.
 */
#include "platform/file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/paths.h"
#include "platform/process.h"

namespace platform {

std::optional<uint64_t> FileSize(const std::string& path) {
  struct stat st{};
  // Only a regular file has a size here; a folder or device reads as absent, so FileExists is
  // false for them too.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

bool FileExists(const std::string& path) { return FileSize(path).has_value(); }

bool DirectoryExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool RenameFile(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool ReadWholeFile(const std::string& path, std::string& out) {
  File file;
  if (!file.Open(path, File::Mode::kRead)) return false;
  std::string data;
  char buffer[65536];
  for (;;) {
    // Reads in 64 KiB pieces until end of file; out is replaced only after the whole file was
    // read, so a failure leaves it as it was.
    long n = file.Read(buffer, sizeof(buffer));
    if (n < 0) return false;
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  out.swap(data);
  return true;
}

namespace {

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any error other than an interruption is reported with errno from write; a partial write
      // continues where it stopped.
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int OpenRetrying(const std::string& path, int flags, unsigned mode) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Makes a rename into the folder of `path` durable; a failure only costs durability.
void SyncFolderOf(const std::string& path) {
  const std::string folder = DirectoryOf(path);
  int dirFd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
}

}  // namespace

bool WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  struct stat st{};
  // An existing file keeps its permission bits; mode applies only to a new one.
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  return WriteFileAtomicWithMode(path, data, mode);
}

bool WriteFileAtomicWithMode(const std::string& path, std::string_view data, unsigned mode) {
  // The temporary sits beside the target so the rename stays within one file system and readers
  // see either the old or the new content.
  std::string temp = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return false;
  // fsync before the rename, so the new name never points at data that is not yet on disk.
  bool ok = ::fchmod(fd, mode) == 0 && WriteAll(fd, data.data(), data.size()) && ::fsync(fd) == 0;
  // errno is saved at each failing step because close and unlink below may overwrite it.
  int error = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    errno = error;
    return false;
  }
  SyncFolderOf(path);
  return true;
}

bool SetFileMode(const std::string& path, unsigned mode) {
  // O_NOFOLLOW refuses a symbolic link instead of changing the mode of its target.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, mode) == 0;
  int error = errno;
  ::close(fd);
  errno = error;
  return ok;
}

bool CopyFileAtomic(const std::string& from, const std::string& to, unsigned mode) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  std::string temp = to + ".tmp-XXXXXX";
  int out = ::mkstemp(temp.data());
  if (out < 0) {
    int error = errno;
    ::close(in);
    errno = error;
    return false;
  }
  bool ok = ::fchmod(out, mode) == 0;
  // The kernel copies (or shares extents) without passing the bytes through here;
  // a file system that cannot falls back to read and write.
  while (ok) {
    // Copies up to 1 GiB per call from the current offsets; 0 means the end of the input.
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n == 0) break;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // Only these errors mean the kernel copy is unsupported here; any other is a real failure.
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
      ok = false;
      break;
    }
    // The fallback reads from wherever the kernel copy stopped, since both advance the same file
    // offsets.
    char buffer[1 << 16];
    for (;;) {
      ssize_t r = ::read(in, buffer, sizeof(buffer));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        ok = r == 0;
        break;
      }
      if (!WriteAll(out, buffer, static_cast<size_t>(r))) {
        ok = false;
        break;
      }
    }
    // The fallback runs once to the end; the outer loop exists only to repeat the kernel copy.
    break;
  }
  ok = ok && ::fsync(out) == 0;
  int error = errno;
  ::close(in);
  if (::close(out) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && ::rename(temp.c_str(), to.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    errno = error;
  }
  return ok;
}

std::string ResolvedPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return "";
  std::string result = resolved;
  std::free(resolved);
  return result;
}

std::string ResolvedExistingPart(const std::string& path) {
  // lstat, so that a link which points nowhere stops the walk and is refused below
  // instead of being walked past to a folder that does exist.
  std::string existing = path;
  struct stat st{};
  // Drops trailing components until one exists, e.g. /a/b/c with only /a present resolves /a.
  while (!existing.empty() && ::lstat(existing.c_str(), &st) != 0) {
    size_t slash = existing.find_last_of('/');
    if (slash == std::string::npos) return "";
    existing.erase(slash);
  }
  if (existing.empty()) return "";
  return ResolvedPath(existing);
}

FileReplacement::FileReplacement(std::string path) : path_(std::move(path)) {
  // The temporary is created empty here to reserve a unique name; on failure tempPath_ stays
  // empty.
  std::string pattern = path_ + ".kt-new-XXXXXX";
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) return;
  ::close(fd);
  tempPath_ = pattern;
}

FileReplacement::~FileReplacement() {
  // An uncommitted temporary is removed, keeping errno for the caller's error report.
  if (Ready() && !committed_) {
    int error = errno;
    ::unlink(tempPath_.c_str());
    errno = error;
  }
}

bool FileReplacement::Commit(unsigned newFileMode) {
  if (!Ready() || committed_) {
    errno = EBADF;
    return false;
  }
  int fd = ::open(tempPath_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat current{};
  // The replaced file's permission bits win; newFileMode is used only when the target does not
  // exist yet.
  unsigned mode = ::stat(path_.c_str(), &current) == 0 ? (current.st_mode & 07777) : newFileMode;
  // fsync through a fresh read-only descriptor flushes what was written to the temporary before
  // the rename makes it visible.
  bool ok = ::fsync(fd) == 0 && ::fchmod(fd, mode) == 0;
  int error = errno;
  ::close(fd);
  errno = error;
  if (!ok || ::rename(tempPath_.c_str(), path_.c_str()) != 0) return false;
  committed_ = true;
  SyncFolderOf(path_);
  return true;
}

File::~File() = default;

bool File::Open(const std::string& path, Mode mode, unsigned createMode) {
  // Any descriptor already held is closed first, so a failed Open leaves the File closed.
  Close();
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::kCreateTruncate:
      flags |= O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case Mode::kAppend:
      flags |= O_RDWR | O_CREAT | O_APPEND;
      break;
    case Mode::kRead:
      flags |= O_RDONLY;
      break;
    case Mode::kReadWrite:
      flags |= O_RDWR;
      break;
  }
  fd_.Reset(OpenRetrying(path, flags, createMode));
  return fd_.Valid();
}

bool File::Write(std::string_view data) {
  if (!fd_) {
    errno = EBADF;
    return false;
  }
  return WriteAll(fd_.Get(), data.data(), data.size());
}

long File::Read(void* buffer, unsigned long size) {
  if (!fd_) {
    errno = EBADF;
    return -1;
  }
  for (;;) {
    ssize_t n = ::read(fd_.Get(), buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

int64_t File::ReadAt(int64_t position, void* buffer, int64_t size) {
  if (!fd_ || position < 0 || size < 0) {
    errno = !fd_ ? EBADF : EINVAL;
    return -1;
  }
  int64_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd_.Get(), static_cast<char*>(buffer) + done,
                              static_cast<size_t>(size - done), static_cast<off_t>(position + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    // Stops early at end of file, so the result can be shorter than size.
    if (n == 0) break;
    done += n;
  }
  return done;
}

bool File::WriteAt(int64_t position, const void* data, int64_t size) {
  if (!fd_ || position < 0 || size < 0) {
    errno = !fd_ ? EBADF : EINVAL;
    return false;
  }
  int64_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd_.Get(), static_cast<const char*>(data) + done,
                               static_cast<size_t>(size - done), static_cast<off_t>(position + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes would loop forever, so it is reported as an I/O error.
      if (n == 0) errno = EIO;
      return false;
    }
    done += n;
  }
  return true;
}

void File::Close() { fd_.Reset(); }

bool ReserveFileSpace(const std::string& path, int64_t size, unsigned createMode) {
  const UniqueFd owner(OpenRetrying(path, O_RDWR | O_CREAT | O_CLOEXEC, createMode));
  const int fd = owner.Get();
  if (fd < 0) return false;
  // A size of 0 or less only makes sure the file exists.
  if (size <= 0) return true;
  int error = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
  // posix_fallocate returns the error number instead of setting errno.
  if (error == EOPNOTSUPP || error == EINVAL) {
    // A file system without reservation: the length at least, so short writes show.
    struct stat st{};
    // A file already at least size long is left alone; a shorter one is extended without reserving
    // blocks.
    error = ::fstat(fd, &st) != 0 ? errno
            : st.st_size >= size  ? 0
            : ::ftruncate(fd, static_cast<off_t>(size)) != 0 ? errno
                                                             : 0;
  }
  if (error != 0) {
    errno = error;
    return false;
  }
  return true;
}

bool CopyFileContents(const std::string& from, const std::string& to, unsigned mode) {
  const UniqueFd inOwner(OpenRetrying(from, O_RDONLY | O_CLOEXEC, 0));
  const int in = inOwner.Get();
  if (in < 0) return false;
  const UniqueFd outOwner(OpenRetrying(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  const int out = outOwner.Get();
  if (out < 0) return false;
  // FICLONE shares the source's blocks where the file system supports it, and the output is then
  // complete.
  if (::ioctl(out, FICLONE, in) == 0) return true;
  // No shared blocks here: copy in the kernel, then by hand where even that is refused
  // (other file systems, older kernels).
  bool kernelCopy = true;
  for (;;) {
    ssize_t n = 0;
    if (kernelCopy) {
      n = ::copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
      if (n < 0 && errno != EINTR) {
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
            errno != EBADF) {
          return false;
        }
        kernelCopy = false;
        continue;
      }
    } else {
      char buffer[1 << 16];
      n = ::read(in, buffer, sizeof(buffer));
      if (n > 0 && !WriteAll(out, buffer, static_cast<size_t>(n))) return false;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
  }
}

}  // namespace platform
