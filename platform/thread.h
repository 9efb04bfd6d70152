// Starting a thread: the one place where threads are made. The thread is named (as
// debuggers and ps show it) and its body runs under a catch-all, so an exception ends
// the thread with a report and never the process. Above this layer, threads start
// through StartNamedThread (common/named_thread.h), which adds the log lines.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace platform {

// Where an exception that left a thread's body is told. Until the log installs one,
// the report goes to standard error.
using ThreadFailureReporter = void (*)(const char* threadName, const char* what);
void SetThreadFailureReporter(ThreadFailureReporter reporter);

// Runs `body` as a thread body runs: an exception is caught and reported with `name`.
// True when the body ended normally.
bool RunGuarded(const std::string& name, const std::function<void()>& body);

// A new thread named `name` (the system keeps 15 bytes) that runs `body` guarded.
// Throws std::system_error, as std::thread does, when no thread can be made. The
// caller owns the thread and joins it before what the body uses is gone.
std::thread StartThread(std::string name, std::function<void()> body);

}  // namespace platform
