// Helpers for the lock files in the private runtime folder (internal to platform/).
#pragma once

#include <cstdint>
#include <string>

namespace platform::detail {

// Opens (creating, 0600) the lock file for `name` with `prefix` in the runtime
// folder; -1 with errno set on failure.
int OpenLockFile(const std::string& prefix, const std::string& name);

// flock with EINTR retried; `operation` as for flock(2).
bool Flock(int fd, int operation);

}  // namespace platform::detail
