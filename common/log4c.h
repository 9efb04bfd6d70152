// The log: one line per call appended to log4c.log in the program directory.
// Levels: 0 and 1 are never written; 2 (recoverable exceptions) and 3 (errors and
// the main events) are. The message carries its own prefix ("[INFO]: ", "[ERROR]: ",
// ...) and is written as it stands; it is never used as a format string.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "common/singleton.h"
#include "platform/clock.h"

class CLog4C : public ISingleton {
 public:
  static constexpr int kTrace = 0;
  static constexpr int kRecoverable = 2;
  static constexpr int kMain = 3;
  // The file starts afresh when it is larger than this; a file of exactly this size
  // still gets the next line.
  static constexpr unsigned long long kMaxFileSize = 10485760;
  // A line holds at most this much of its message. A longer one is cut and marked
  // with its full size, so that one enormous text (a server's, say) can take neither
  // the memory nor the file's whole size limit.
  static constexpr size_t kMaxMessageSize = 65536;

  static constexpr int kNotWritten = 0;
  static constexpr int kWritten = 1;  // also: over the limit and could not be deleted
  static constexpr int kCreateFailed = -2;
  static constexpr int kAppendFailed = -3;

  // The process-wide logger (log directory = program directory).
  static CLog4C& Instance();

  // A logger writing to `path` (tests and tools).
  explicit CLog4C(std::string path);
  CLog4C();

  // Never throws: a line that cannot be made or written is lost, nothing else.
  int Write(std::string_view message, int level);
  // Writes `message`, the first part of a message of `fullSize` bytes, as Write would
  // write the whole: for formatters that never hold the whole text.
  int WritePart(std::string_view message, size_t fullSize, int level);
  int Trace(std::string_view message) { return Write(message, kTrace); }
  int Exception(std::string_view message) { return Write(message, kRecoverable); }
  int Event(std::string_view message) { return Write(message, kMain); }

  // Writes one line from a fatal-signal handler: no lock (the crashed thread may hold
  // it), no allocation, no size rule. Only async-signal-safe calls.
  void WriteFromCrashHandler(const char* message);

  const std::string& Path() const { return path_; }

  // The start of every line, "yyyy-mm-dd hh:mm:ss:mmm TID:0x<tid> ", written into
  // `out` without allocating; returns its length.
  static size_t FormatLinePrefix(char* out, size_t size, const platform::LocalTime& time,
                                 uint32_t threadId);

 private:
  std::string path_;
  std::mutex writeLock_;
};

// Where `text` is cut to keep at most `maxBytes` of it, without splitting a UTF-8
// character: `maxBytes` itself, or a little less; text.size() when it is short enough.
size_t TextCutPoint(std::string_view text, size_t maxBytes);

// Format-and-log shorthands for the process-wide logger: level 0, 2 and 3. Level 0
// is never written, so LogTrace does not even format its arguments.
void LogTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogException(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogEvent(const char* format, ...) __attribute__((format(printf, 1, 2)));
