#include "common/named_thread.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>

#include "common/log4c.h"
#include "platform/process.h"

bool RunGuarded(const char* name, const std::function<void()>& body) {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    LogEvent("[EXCEPTION]: Thread '%s' ended by an exception:%s", name, e.what());
  } catch (...) {
    LogEvent("[EXCEPTION]: Thread '%s' ended by an unknown exception.", name);
  }
  return false;
}

bool StartNamedThread(const char* name, std::function<void()> body, std::thread& thread,
                      uint32_t* threadIdOut) {
  // The new thread hands back its kernel id before it runs the body, so the line
  // names the id the thread's own log lines carry.
  std::mutex mutex;
  std::condition_variable known;
  uint32_t threadId = 0;
  bool ready = false;
  try {
    const std::string threadName = name;
    thread = std::thread([&mutex, &known, &threadId, &ready, threadName,
                          body = std::move(body)]() mutable {
      platform::SetCurrentThreadName(threadName);
      {
        // Notified under the lock: the starter's locals (these three) are gone as
        // soon as it sees `ready`, so nothing may touch them after the unlock.
        std::lock_guard<std::mutex> lock(mutex);
        threadId = platform::CurrentThreadId();
        ready = true;
        known.notify_one();
      }
      RunGuarded(threadName.c_str(), body);
    });
  } catch (const std::system_error& error) {
    LogEvent("[ERROR]: Create '%s' thread failed!Error code:0x%x.", name, error.code().value());
    return false;
  }
  std::unique_lock<std::mutex> lock(mutex);
  known.wait(lock, [&ready] { return ready; });
  LogEvent("[INFO]: Create '%s' thread(0x%x) success!", name, threadId);
  if (threadIdOut != nullptr) *threadIdOut = threadId;
  return true;
}
