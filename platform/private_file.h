// Files that hold a secret of the user: before such a file is read or rewritten, it
// must be the user's own regular file that nobody else can read.
#pragma once

#include <string>

namespace platform {

enum class PrivateFileState {
  kMissing,  // nothing there
  kPrivate,  // a regular file of the user, mode 0600 or tighter (after tightening)
  kForeign,  // another owner, a link, a folder, or a mode that cannot be tightened
};

// Checks `path` without following a final symbolic link. A regular file of the user
// that others may read or write is tightened to 0600 first.
PrivateFileState CheckPrivateFile(const std::string& path);

}  // namespace platform
