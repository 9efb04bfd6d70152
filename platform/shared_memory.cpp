#include "platform/shared_memory.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/lock_file.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"

namespace platform {

SharedMemory::~SharedMemory() { Close(); }

std::string SharedMemory::ObjectName(const std::string& name, NameKind kind) {
  if (kind == NameKind::kAsGiven) return name.starts_with('/') ? name : "/" + name;
  return "/kaltosoft-" + std::to_string(::geteuid()) + "-" + SafeFileComponent(name);
}

bool SharedMemory::Open(const std::string& name, size_t size, NameKind kind,
                        bool* createdByOther, bool createIfMissing) {
  Close();
  failedStep_ = Step::kCreate;
  if (createdByOther != nullptr) *createdByOther = false;
  if (size == 0) {
    errno = EINVAL;
    return false;
  }
  kind_ = kind;
  objectName_ = ObjectName(name, kind);

  if (kind == NameKind::kOwn) {
    // The guard lock orders opening against the removal by a last user; the users
    // lock counts who has the object open (a shared lock each), and the kernel drops a
    // dead user's share, so a crashed user never keeps the object alive.
    guardFd_ = detail::OpenLockFile("shm-guard-", name);
    usersFd_ = guardFd_ >= 0 ? detail::OpenLockFile("shm-users-", name) : -1;
    if (usersFd_ < 0 || !detail::Flock(guardFd_, LOCK_EX)) {
      Close();
      return false;
    }
    if (detail::Flock(usersFd_, LOCK_EX | LOCK_NB)) {
      // Nobody uses it: whatever is left under that name belongs to a process that
      // died, and must not pass for a live object.
      ::shm_unlink(objectName_.c_str());
      detail::Flock(usersFd_, LOCK_UN);
    }
  }

  bool existed = false;
  int fd = -1;
  if (createIfMissing) {
    fd = ::shm_open(objectName_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  }
  if (!createIfMissing || (fd < 0 && errno == EEXIST)) {
    existed = true;
    fd = ::shm_open(objectName_.c_str(), O_RDWR | O_CLOEXEC, 0600);
  }
  const UniqueFd closeFd(fd);  // the mapping keeps the object; the descriptor goes
  bool ok = fd >= 0;
  if (ok && kind == NameKind::kOwn && existed) {
    struct stat st{};
    // Somebody else's object under our name is a trap, not a peer.
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
      errno = EACCES;
      ok = false;
    }
  }
  if (ok) {
    struct stat st{};
    ok = ::fstat(fd, &st) == 0;
    if (ok && static_cast<size_t>(st.st_size) < size) ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  }
  if (ok) {
    failedStep_ = Step::kMap;
    void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
      ok = false;
    } else {
      data_ = view;
      size_ = size;
    }
  }
  if (kind == NameKind::kOwn) {
    if (ok) detail::Flock(usersFd_, LOCK_SH);
    detail::Flock(guardFd_, LOCK_UN);
  }
  if (!ok) {
    int error = errno;
    if (!existed && fd >= 0) ::shm_unlink(objectName_.c_str());
    Close();
    errno = error;
    return false;
  }
  if (createdByOther != nullptr) *createdByOther = existed;
  failedStep_ = Step::kNone;
  return true;
}

void SharedMemory::Close() {
  int saved = errno;
  if (data_ != nullptr) {
    ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
    if (kind_ == NameKind::kOwn && guardFd_ >= 0 && usersFd_ >= 0 &&
        detail::Flock(guardFd_, LOCK_EX)) {
      detail::Flock(usersFd_, LOCK_UN);
      // The last user removes the object, as the system does with an unnamed
      // paging-file mapping when its last handle closes.
      if (detail::Flock(usersFd_, LOCK_EX | LOCK_NB)) {
        ::shm_unlink(objectName_.c_str());
        detail::Flock(usersFd_, LOCK_UN);
      }
      detail::Flock(guardFd_, LOCK_UN);
    }
  }
  if (usersFd_ >= 0) ::close(usersFd_);
  if (guardFd_ >= 0) ::close(guardFd_);
  usersFd_ = guardFd_ = -1;
  errno = saved;
}

}  // namespace platform
