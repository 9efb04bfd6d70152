/*
 * Keeps one open file descriptor and a shared memory view of it. OpenFile must come first.
 * CreateMapping then grows a writable file to the requested size, and Map maps that many bytes
 * from offset 0. The destructor unmaps before it closes. Calls made with no open file or with a
 * size of zero or less fail with EBADF or EINVAL.
 */
#include "platform/mapped_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/lock_file.h"

namespace platform {

MappedFile::~MappedFile() {
  Unmap();
  CloseFile();
}

bool MappedFile::OpenFile(const std::string& path, bool writable, bool exclusive) {
  CloseFile();
  int fd;
  do {
    fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  // Without sharing, a second opener must be refused as a sharing violation would.
  if (exclusive && !detail::Flock(fd, LOCK_EX | LOCK_NB)) {
    int error = errno;
    ::close(fd);
    // EWOULDBLOCK means another descriptor holds the lock, so it is reported as EBUSY. The
    // descriptor has already been closed, so nothing is kept open.
    errno = error == EWOULDBLOCK ? EBUSY : error;
    return false;
  }
  fd_ = fd;
  writable_ = writable;
  return true;
}

int64_t MappedFile::FileSize() const {
  struct stat st{};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool MappedFile::CreateMapping(int64_t size) {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  if (size <= 0) {
    errno = EINVAL;
    return false;
  }
  if (FileSize() < size) {
    // Touching a read-only view past the end of the file would fault.
    if (!writable_) {
      errno = EINVAL;
      return false;
    }
    // ftruncate extends the file with zero bytes. A file that is already at least size long is
    // never shrunk.
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return false;
  }
  return true;
}

bool MappedFile::Map(int64_t size) {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  if (size <= 0) {
    errno = EINVAL;
    return false;
  }
  // With MAP_SHARED, writes through the view reach the file. The view is writable only when the
  // file was opened for writing.
  void* view = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ | (writable_ ? PROT_WRITE : 0),
                      MAP_SHARED, fd_, 0);
  if (view == MAP_FAILED) return false;
  view_ = static_cast<uint8_t*>(view);
  size_ = size;
  return true;
}

bool MappedFile::Unmap() {
  if (view_ == nullptr) return true;
  if (::munmap(view_, static_cast<size_t>(size_)) != 0) return false;
  view_ = nullptr;
  size_ = 0;
  return true;
}

bool MappedFile::CloseFile() {
  if (fd_ < 0) return true;
  // fd_ is reset before close, so the object never keeps a closed descriptor, even when close
  // reports an error.
  int fd = fd_;
  fd_ = -1;
  return ::close(fd) == 0;
}

}  // namespace platform
