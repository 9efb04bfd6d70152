/*
 * Classifies a path with lstat, without following a final link, and tightens the user's own
 * regular file to owner-only bits.
 */
#include "platform/private_file.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace platform {

PrivateFileState CheckPrivateFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Any lstat error other than ENOENT counts as foreign.
    return errno == ENOENT ? PrivateFileState::kMissing : PrivateFileState::kForeign;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return PrivateFileState::kForeign;
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), st.st_mode & 0700) != 0)
    return PrivateFileState::kForeign;
  return PrivateFileState::kPrivate;
}

}  // namespace platform
