#include "platform/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace platform {

UniqueFd::~UniqueFd() {
  const int saved = errno;
  Reset();
  errno = saved;
}

bool UniqueFd::Reset(int fd) {
  const int old = std::exchange(fd_, fd);
  if (old < 0) return true;
  // EINTR still released the descriptor on Linux: never retried.
  return ::close(old) == 0 || errno == EINTR;
}

}  // namespace platform
