// Scoped locks: CAutoLock (a lock identified by a name, private to the process or
// shared by all processes), CAutoSetSignal (signals an event or releases a mutex at
// scope end) and CSLock / CSAutoLock (a re-entrant in-process lock and its holder).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/event.h"
#include "platform/named_lock.h"
#include "platform/named_mutex.h"
#include "platform/wait.h"

class CAutoLock {
 public:
  // Takes the lock named `name` ("DEFAULT_EVENT" when empty), waiting at most
  // `timeout` ms (platform::kInfinite: no limit). With `global` false the lock is
  // private to this process ("AUTOLOCK_<name>_<pid>"); with `global` true every
  // process that uses the name shares it ("AUTOLOCK_<name>"). Not re-entrant.
  explicit CAutoLock(const std::string& name, uint32_t timeout = platform::kInfinite,
                     bool global = false);
  // Releases the lock if it was taken. A wait that timed out took nothing, so it
  // releases nothing: letting it go would open the lock under its real holder.
  ~CAutoLock();
  CAutoLock(const CAutoLock&) = delete;
  CAutoLock& operator=(const CAutoLock&) = delete;

  static std::string MakeFullName(const std::string& name, bool global);

  const std::string& FullName() const { return fullName_; }
  uint32_t Timeout() const { return timeout_; }
  platform::WaitResult WaitResult() const { return waitResult_; }
  bool Acquired() const { return waitResult_ == platform::WaitResult::kSignaled; }

 private:
  std::string fullName_;
  uint32_t timeout_;
  platform::WaitResult waitResult_ = platform::WaitResult::kFailed;
  platform::NamedLock* lock_ = nullptr;
};

class CAutoSetSignal {
 public:
  enum Kind { kEvent = 0, kMutex = 1 };

  explicit CAutoSetSignal(platform::IEvent& event) : event_(&event), kind_(kEvent) {}
  explicit CAutoSetSignal(platform::NamedMutex& mutex) : mutex_(&mutex), kind_(kMutex) {}
  ~CAutoSetSignal();
  CAutoSetSignal(const CAutoSetSignal&) = delete;
  CAutoSetSignal& operator=(const CAutoSetSignal&) = delete;

  Kind GetKind() const { return kind_; }

 private:
  platform::IEvent* event_ = nullptr;
  platform::NamedMutex* mutex_ = nullptr;
  Kind kind_;
};

// A re-entrant lock private to the process: the owning thread may take it again.
class CSLock {
 public:
  void Enter() { mutex_.lock(); }
  void Leave() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

class CSAutoLock {
 public:
  explicit CSAutoLock(CSLock* lock) : lock_(lock) { lock_->Enter(); }
  ~CSAutoLock() { lock_->Leave(); }
  CSAutoLock(const CSAutoLock&) = delete;
  CSAutoLock& operator=(const CSAutoLock&) = delete;

 private:
  CSLock* lock_;
};
