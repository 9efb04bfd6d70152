#include "p2sp/finish_event.h"

#include "common/auto_lock.h"
#include "common/md5.h"
#include "platform/event.h"

namespace {

std::string KernelEventLock(const std::string& key) {
  return "CREATE_KERNEL_EVENT" + key;
}
std::string FinishEventName(const std::string& key) {
  return "FinishFile" + key;
}

}  // namespace

void CFinishEvent::RunFinish(const std::string& path, const std::function<void()>& finish) {
  const std::string key = MD5OfText(path);
  std::unique_ptr<CAutoLock> lock;
  do {
    lock = std::make_unique<CAutoLock>(KernelEventLock(key), 1);
  } while (!lock->Acquired());
  platform::NamedEvent event;
  const bool opened =
      event.Open(FinishEventName(key), /*manualReset=*/true, /*initialState=*/false);
  if (opened) event.Reset();
  finish();
  if (opened) event.Set();
}

CFinishEvent::CFinishEvent(const std::string& path)
    // Tried for 1 ms and then treated as held: the finisher closes files (which takes
    // the busy-file registry's mutex) while holding this lock, so waiting longer here
    // could deadlock; the finish event alone decides whether someone is finishing.
    : key_(MD5OfText(path)), lock_(std::make_unique<CAutoLock>(KernelEventLock(key_), 1)) {}

CFinishEvent::~CFinishEvent() = default;

bool CFinishEvent::Finishing() const {
  platform::NamedEvent event;
  return event.Open(FinishEventName(key_), /*manualReset=*/true, /*initialState=*/true) &&
         !event.IsSet();
}
