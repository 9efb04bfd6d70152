/*
 * Runs a thread body under a catch-all that hands any escaping exception, with the thread's name,
 * to a replaceable reporter. StartThread names the new thread first, then runs its body through
 * RunGuarded.
 */
#include "platform/thread.h"

#include <atomic>
#include <cstdio>
#include <exception>

#include "platform/process.h"

namespace platform {

namespace {

void ReportToStandardError(const char* threadName, const char* what) {
  std::fprintf(stderr, "Thread '%s' ended by an exception:%s\n", threadName, what);
}

// Atomic because running threads load it while SetThreadFailureReporter may store a new one;
// storing null puts the standard-error default back.
std::atomic<ThreadFailureReporter> reporter{&ReportToStandardError};

}  // namespace

void SetThreadFailureReporter(ThreadFailureReporter report) {
  reporter.store(report != nullptr ? report : &ReportToStandardError);
}

bool RunGuarded(const std::string& name, const std::function<void()>& body) {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    reporter.load()(name.c_str(), e.what());
  } catch (...) {
    reporter.load()(name.c_str(), "unknown exception");
  }
  return false;
}

std::thread StartThread(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)] {
    SetCurrentThreadName(name);
    RunGuarded(name, body);
  });
}

}  // namespace platform
