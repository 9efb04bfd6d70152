#include "common/auto_lock.h"

#include <map>
#include <memory>

#include "common/text.h"
#include "platform/process.h"

namespace {

// Every name gets one lock object for the life of the process; entries are never
// removed, so the pointers handed out stay valid.
struct LockTable {
  std::mutex guard;
  std::map<std::string, std::unique_ptr<platform::NamedLock>> locks;
};

LockTable& Locks() {
  static auto* table = new LockTable();  // outlives every static that may still lock
  return *table;
}

}  // namespace

std::string CAutoLock::MakeFullName(const std::string& name, bool global) {
  const std::string& base = name.empty() ? std::string("DEFAULT_EVENT") : name;
  return global ? StrFormat("AUTOLOCK_%s", base.c_str())
                : StrFormat("AUTOLOCK_%s_%d", base.c_str(),
                            static_cast<int>(platform::CurrentProcessId()));
}

CAutoLock::CAutoLock(const std::string& name, uint32_t timeout, bool global)
    : fullName_(MakeFullName(name, global)), timeout_(timeout) {
  LockTable& table = Locks();
  {
    // The table guard is held only for a lookup, so it is waited for without limit:
    // touching the table after a timed-out guard wait would race with other threads.
    std::lock_guard<std::mutex> guard(table.guard);
    auto& slot = table.locks[fullName_];
    if (!slot) {
      slot = std::make_unique<platform::NamedLock>(
          fullName_, global ? platform::NamedLock::Scope::kSystem
                            : platform::NamedLock::Scope::kProcess);
    }
    lock_ = slot.get();
  }
  waitResult_ = lock_->Wait(timeout_);
}

CAutoLock::~CAutoLock() {
  if (Acquired()) lock_->Release();
}

CAutoSetSignal::~CAutoSetSignal() {
  if (kind_ == kEvent) {
    event_->Set();
  } else {
    mutex_->Close();
  }
}
