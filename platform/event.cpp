/*
 * Two events behind one interface. Event waits on a mutex and condition variable inside one
 * process. NamedEvent keeps its state word in named shared memory and sleeps on a shared futex, so
 * waiters in any process wake. Until its Open succeeds, Set and Reset do nothing, IsSet is false
 * and Wait fails.
 */
#include "platform/event.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/shared_memory.h"

namespace platform {

Event::Event(bool manualReset, bool initialState)
    : manualReset_(manualReset), signaled_(initialState) {}

void Event::Set() {
  std::lock_guard<std::mutex> guard(mutex_);
  signaled_ = true;
  if (manualReset_) {
    // A manual-reset event releases every waiter; an auto-reset one wakes one, which clears the
    // flag in Wait.
    cv_.notify_all();
  } else {
    cv_.notify_one();
  }
}

void Event::Reset() {
  std::lock_guard<std::mutex> guard(mutex_);
  signaled_ = false;
}

WaitResult Event::Wait(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> guard(mutex_);
  auto ready = [this] { return signaled_; };
  if (timeoutMs == kInfinite) {
    cv_.wait(guard, ready);
  } else if (!cv_.wait_for(guard, std::chrono::milliseconds(timeoutMs), ready)) {
    return WaitResult::kTimeout;
  }
  // Consuming the signal under the mutex lets exactly one waiter through per Set.
  if (!manualReset_) signaled_ = false;
  return WaitResult::kSignaled;
}

bool Event::IsSet() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return signaled_;
}

namespace {

// The state word lives in shared memory; a futex on it (not private to the process)
// wakes waiters in every process that maps it.
std::atomic<uint32_t>* StateOf(const std::unique_ptr<SharedMemory>& memory) {
  return memory && memory->IsOpen() ? static_cast<std::atomic<uint32_t>*>(memory->Data())
                                    : nullptr;
}

void FutexWake(std::atomic<uint32_t>* word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void FutexWait(std::atomic<uint32_t>* word, uint32_t expected, const timespec* timeout) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected, timeout, nullptr,
            0);
}

// The futex call works on a plain 32-bit word, so the atomic must have the same size and need no
// lock.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);

}  // namespace

NamedEvent::NamedEvent() = default;
NamedEvent::~NamedEvent() = default;

bool NamedEvent::Open(const std::string& name, bool manualReset, bool initialState,
                      bool* alreadyExisted) {
  auto memory = std::make_unique<SharedMemory>();
  bool existed = false;
  if (!memory->Open("event-" + name, 2 * sizeof(uint32_t), SharedMemory::NameKind::kOwn,
                    &existed)) {
    return false;
  }
  // Word 0 is the state, word 1 the kind fixed by the creator (1 + manual). A new
  // object is all zeros, which is "not signalled".
  auto* words = static_cast<std::atomic<uint32_t>*>(memory->Data());
  if (!existed) {
    words[1].store(manualReset ? 2 : 1);
    if (initialState) words[0].store(1);
  }
  uint32_t kind = words[1].load();
  // A kind of 0 means the creator has not written it yet; the caller's own choice is used then.
  manualReset_ = kind == 0 ? manualReset : kind == 2;
  memory_ = std::move(memory);
  if (alreadyExisted != nullptr) *alreadyExisted = existed;
  return true;
}

void NamedEvent::Set() {
  if (auto* state = StateOf(memory_)) {
    state->store(1);
    FutexWake(state);
  }
}

void NamedEvent::Reset() {
  if (auto* state = StateOf(memory_)) state->store(0);
}

bool NamedEvent::IsSet() const {
  auto* state = StateOf(memory_);
  return state != nullptr && state->load() != 0;
}

WaitResult NamedEvent::Wait(uint32_t timeoutMs) {
  auto* state = StateOf(memory_);
  if (state == nullptr) return WaitResult::kFailed;
  const uint64_t start = TickCount64();
  for (;;) {
    uint32_t value = state->load();
    if (value != 0) {
      if (manualReset_) return WaitResult::kSignaled;
      // For auto reset the waiter that changes the word from 1 to 0 takes the signal; a loser sees
      // the new value and goes round again.
      if (state->compare_exchange_strong(value, 0)) return WaitResult::kSignaled;
      continue;
    }
    if (timeoutMs == kInfinite) {
      // FUTEX_WAIT sleeps only while the word still holds 0, so a Set between the load and the
      // call is not missed.
      FutexWait(state, 0, nullptr);
      continue;
    }
    uint64_t elapsed = TickCount64() - start;
    if (elapsed >= timeoutMs) return WaitResult::kTimeout;
    uint64_t left = timeoutMs - elapsed;
    // The remaining time is recomputed each round, so a wake that finds no signal does not restart
    // the full timeout; e.g. 1500 ms left gives 1 s and 500000000 ns.
    timespec ts{static_cast<time_t>(left / 1000), static_cast<long>((left % 1000) * 1000000)};
    FutexWait(state, 0, &ts);
  }
}

}  // namespace platform
