/*
 * Gives one holder at a time in two stages: a flag guarded by a mutex and condition variable keeps
 * threads of this process apart, and for system scope an flock on a per-name lock file, opened on
 * first use, keeps processes apart. Release undoes both in the reverse order.
 */
#include "platform/named_lock.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sys/file.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/lock_file.h"

namespace platform {

NamedLock::NamedLock(std::string name, Scope scope) : name_(std::move(name)), scope_(scope) {}

NamedLock::~NamedLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool NamedLock::OpenLockFile() {
  if (fd_ < 0) fd_ = detail::OpenLockFile("lock-", name_);
  return fd_ >= 0;
}

WaitResult NamedLock::Wait(uint32_t timeoutMs) {
  // Taken before the in-process wait so that the file-lock polling spends only what is left of the
  // same time-out.
  const uint64_t start = TickCount64();
  {
    // Within the process: a binary semaphore. The file lock below is held by the
    // process as a whole, so it cannot keep two threads of one process apart.
    std::unique_lock<std::mutex> guard(mutex_);
    if (timeoutMs == kInfinite) {
      cv_.wait(guard, [this] { return available_; });
    } else if (!cv_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                             [this] { return available_; })) {
      return WaitResult::kTimeout;
    }
    available_ = false;
  }
  if (scope_ == Scope::kProcess) return WaitResult::kSignaled;

  WaitResult result = LockFile(timeoutMs, start);
  // When the file lock fails or times out, the gate taken above is handed back so another thread
  // can try.
  if (result != WaitResult::kSignaled) {
    std::lock_guard<std::mutex> guard(mutex_);
    available_ = true;
    cv_.notify_one();
  }
  return result;
}

WaitResult NamedLock::LockFile(uint32_t timeoutMs, uint64_t start) {
  int error = 0;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Opened under the mutex because fd_ is shared with Release. errno is copied here and restored
    // after the guard is gone, so the caller sees the open's error.
    if (!OpenLockFile()) error = errno;
  }
  if (error != 0) {
    errno = error;
    return WaitResult::kFailed;
  }
  if (timeoutMs == kInfinite) {
    return detail::Flock(fd_, LOCK_EX) ? WaitResult::kSignaled : WaitResult::kFailed;
  }
  // flock has no time-out: poll, backing off from 1 ms to 20 ms.
  uint32_t pause = 1;
  for (;;) {
    if (detail::Flock(fd_, LOCK_EX | LOCK_NB)) return WaitResult::kSignaled;
    if (errno != EWOULDBLOCK) return WaitResult::kFailed;
    uint64_t elapsed = TickCount64() - start;
    if (elapsed >= timeoutMs) return WaitResult::kTimeout;
    // Sleeps never run past the deadline: pauses go 1, 2, 4, 8, 16, then 20 ms, each cut to the
    // time left.
    SleepMs(static_cast<uint32_t>(std::min<uint64_t>(pause, timeoutMs - elapsed)));
    pause = std::min<uint32_t>(pause * 2, 20);
  }
}

void NamedLock::Release() {
  std::lock_guard<std::mutex> guard(mutex_);
  // A second Release, or one with no holder, must not unlock the file or let an extra waiter in.
  if (available_) return;
  if (scope_ == Scope::kSystem && fd_ >= 0) detail::Flock(fd_, LOCK_UN);
  available_ = true;
  cv_.notify_one();
}

}  // namespace platform
