#include "common/named_thread.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "common/log4c.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace {

void ReportToLog(const char* threadName, const char* what) {
  LogEvent("[EXCEPTION]: Thread '%s' ended by an exception:%s", threadName, what);
}

// Every thread's failure goes to the log from the start of the process on, also for
// the threads the platform layer starts by itself.
[[maybe_unused]] const bool reporterInstalled =
    (platform::SetThreadFailureReporter(&ReportToLog), true);

}  // namespace

bool StartNamedThread(const char* name, std::function<void()> body, std::thread& thread,
                      uint32_t* threadIdOut) {
  // The new thread hands back its kernel id before it runs the body, so the line
  // names the id the thread's own log lines carry.
  std::mutex mutex;
  std::condition_variable known;
  uint32_t threadId = 0;
  bool ready = false;
  try {
    thread = platform::StartThread(name, [&mutex, &known, &threadId, &ready,
                                          body = std::move(body)] {
      {
        // Notified under the lock: the starter's locals (these three) are gone as
        // soon as it sees `ready`, so nothing may touch them after the unlock.
        std::lock_guard<std::mutex> lock(mutex);
        threadId = platform::CurrentThreadId();
        ready = true;
        known.notify_one();
      }
      body();
    });
  } catch (const std::system_error& error) {
    platform::SetLastError(error.code().value());
    LogEvent("[ERROR]: Create '%s' thread failed!Error code:0x%x.", name, error.code().value());
    return false;
  }
  std::unique_lock<std::mutex> lock(mutex);
  known.wait(lock, [&ready] { return ready; });
  LogEvent("[INFO]: Create '%s' thread(0x%x) success!", name, threadId);
  if (threadIdOut != nullptr) *threadIdOut = threadId;
  return true;
}
