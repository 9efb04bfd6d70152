#include "platform/named_mutex.h"

#include <cerrno>
#include <sys/file.h>
#include <unistd.h>

#include "platform/lock_file.h"

namespace platform {

NamedMutex::~NamedMutex() { Close(); }

bool NamedMutex::Create(const std::string& name, bool* alreadyExists) {
  Close();
  if (alreadyExists != nullptr) *alreadyExists = false;
  int fd = detail::OpenLockFile("mutex-", name);
  if (fd < 0) return false;
  // Every open gets its own open file description, so a second holder in the same
  // process is refused just like one in another process.
  if (!detail::Flock(fd, LOCK_EX | LOCK_NB)) {
    int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK && alreadyExists != nullptr) *alreadyExists = true;
    errno = error;
    return false;
  }
  fd_ = fd;
  return true;
}

void NamedMutex::Close() {
  if (fd_ >= 0) {
    ::close(fd_);  // closing releases the lock
    fd_ = -1;
  }
}

}  // namespace platform
