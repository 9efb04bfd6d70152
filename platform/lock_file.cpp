/*
 * Opens the per-name lock files in the runtime folder and locks them with flock, retrying calls
 * that a signal interrupts.
 */
#include "platform/lock_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/paths.h"

namespace platform::detail {

int OpenLockFile(const std::string& prefix, const std::string& name) {
  std::string folder = RuntimeFolder();
  if (folder.empty()) return -1;
  // The name goes through SafeFileComponent before it is joined. O_NOFOLLOW makes open fail when
  // the final component is a symbolic link.
  std::string path = folder + prefix + SafeFileComponent(name);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool Flock(int fd, int operation) {
  for (;;) {
    if (::flock(fd, operation) == 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace platform::detail
