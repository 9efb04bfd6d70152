// Events: a manual-reset event stays signalled until reset; an auto-reset event lets
// exactly one waiter through per Set.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/wait.h"

namespace platform {

class SharedMemory;

class IEvent {
 public:
  virtual ~IEvent() = default;
  virtual void Set() = 0;
  virtual void Reset() = 0;
  virtual WaitResult Wait(uint32_t timeoutMs) = 0;
  // Tests the state without waiting and without consuming an auto-reset signal.
  virtual bool IsSet() const = 0;
};

// An event private to the process.
class Event : public IEvent {
 public:
  Event(bool manualReset, bool initialState);
  void Set() override;
  void Reset() override;
  WaitResult Wait(uint32_t timeoutMs) override;
  bool IsSet() const override;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool manualReset_;
  bool signaled_;
};

// An event that every process of the user can open by name. The state lives in
// named shared memory, so it survives as long as one process keeps it open, like a
// kernel object.
class NamedEvent : public IEvent {
 public:
  NamedEvent();
  ~NamedEvent() override;
  // Opens the event, creating it with `initialState` when nobody has it open. The
  // kind (manual or auto reset) is the creator's; later openers get that kind.
  // `alreadyExisted` tells whether another holder created it. False with LastError
  // set on failure.
  bool Open(const std::string& name, bool manualReset, bool initialState,
            bool* alreadyExisted = nullptr);
  void Set() override;
  void Reset() override;
  WaitResult Wait(uint32_t timeoutMs) override;
  bool IsSet() const override;

 private:
  std::unique_ptr<SharedMemory> memory_;
  bool manualReset_ = true;
};

}  // namespace platform
