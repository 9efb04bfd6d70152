// The last word of a process that faults: on SIGSEGV, SIGBUS, SIGILL, SIGFPE or
// SIGABRT a dump file is written beside the executable (signal, fault address,
// registers, backtrace and the memory map), a callback may add a line to a log, and
// the process ends with the signal. Everything on that path is async-signal-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/clock.h"

namespace platform {

struct CrashHandlerConfig {
  std::string dumpDirectory;  // ends with the separator
  std::string exeFileName;    // goes into the dump file name
  // Runs on the faulting thread after the dump is written; must be async-signal-safe.
  void (*afterDump)(uint32_t threadId) = nullptr;
};

// Installs the handler for the whole process (the alternate signal stack is set up
// for the calling thread). False with LastError set when a signal cannot be hooked.
bool InstallCrashHandler(const CrashHandlerConfig& config);

// Whether the handler has run (the process is going down).
bool CrashHandled();

// The dump file name for a given time: "<dir><yyyymmddhhmmss>_<exe>.dmp".
std::string CrashDumpPath(const std::string& directory, const LocalTime& time,
                          const std::string& exeFileName);

// Text built into a fixed buffer without allocating, locale or stdio: usable in a
// fatal-signal handler. Output past the buffer is dropped; it stays zero-terminated.
class AsyncSafeText {
 public:
  AsyncSafeText(char* buffer, size_t size) : buffer_(buffer), size_(size) {
    if (size_ > 0) buffer_[0] = '\0';
  }
  AsyncSafeText& Text(const char* text);
  // `value` in `base` with at least `width` digits.
  AsyncSafeText& Number(uint64_t value, unsigned base = 10, int width = 0);
  AsyncSafeText& Hex(uint64_t value) { return Text("0x").Number(value, 16); }
  const char* Data() const { return buffer_; }
  size_t Size() const { return used_; }

 private:
  char* buffer_;
  size_t size_;
  size_t used_ = 0;
};

// Async-signal-safe pieces for crash-time code.
LocalTime AsyncSafeNowLocal();  // local time from a zone offset taken at install
bool AsyncSafeAppend(const char* path, const char* data, size_t size);
uint32_t AsyncSafeThreadId();

}  // namespace platform
