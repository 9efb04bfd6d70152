// A lock identified by a name: private to the process, or shared by every process of
// the user that uses the same name. It behaves like an auto-reset event that starts
// signalled: one holder at a time, not re-entrant, and any thread may release it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/wait.h"

namespace platform {

class NamedLock {
 public:
  enum class Scope { kProcess, kSystem };

  NamedLock(std::string name, Scope scope);
  ~NamedLock();
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  // kSignaled when taken, kTimeout when the time ran out, kFailed when the lock file
  // of a system-wide lock cannot be opened (LastError set).
  WaitResult Wait(uint32_t timeoutMs);
  // Lets the next holder in; harmless when not held.
  void Release();

  const std::string& Name() const { return name_; }

 private:
  // Across processes the kernel releases a file lock when its holder dies, so a
  // crashed process never leaves the lock taken.
  bool OpenLockFile();
  WaitResult LockFile(uint32_t timeoutMs, uint64_t start);

  std::string name_;
  Scope scope_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool available_ = true;
  int fd_ = -1;
};

}  // namespace platform
