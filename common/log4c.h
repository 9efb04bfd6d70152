// The log: one line per call appended to log4c.log in the program directory.
// Levels: 0 and 1 are never written; 2 (recoverable exceptions) and 3 (errors and
// the main events) are. The message carries its own prefix ("[INFO]: ", "[ERROR]: ",
// ...) and is written as it stands; it is never used as a format string.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/singleton.h"
#include "platform/clock.h"
#include "platform/file.h"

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

  // The same message (text after the prefix) is written at most this many times in
  // a window; later repeats in the window are counted, and one line says how many were
  // left out when the window is over (at the next repeat, or when the logger goes).
  // A source that fails the same way thousands of times cannot drown the log.
  static constexpr int kRepeatsPerWindow = 50;
  static constexpr uint64_t kRepeatWindowMs = 60000;
  // Messages whose repeats are followed at once; more start the counting afresh.
  static constexpr size_t kMaxTrackedMessages = 256;

  // A logger writing to `path` (tests and tools). When `fallbackFolder` is given and
  // the file cannot be opened (a folder the user may not write, a read-only file
  // system), the log moves once to log4c.log in the folder it names and standard error
  // says where; an empty answer keeps it where it was.
  explicit CLog4C(std::string path, std::function<std::string()> fallbackFolder = nullptr);
  // log4c.log in the program directory, moving to the user's state folder.
  CLog4C();
  // Writes what is owed about left-out repeats.
  ~CLog4C() override;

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

  // Where the lines go now (after a move, the fallback file).
  std::string Path();

  // The start of every line, "yyyy-mm-dd hh:mm:ss:mmm TID:0x<tid> ", written into
  // `out` without allocating; returns its length.
  static size_t FormatLinePrefix(char* out, size_t size, const platform::LocalTime& time,
                                 uint32_t threadId);

 private:
  struct Repeats {
    uint64_t windowStart = 0;
    int written = 0;
    int left = 0;  // repeats not written in this window
  };
  // Appends one line (prefix, `message`, the cut mark when `fullSize` is larger); the
  // write lock is held.
  int WriteLineLocked(std::string_view message, size_t fullSize, const platform::LocalTime& now);
  // The line that tells how many repeats of `message` were left out; lock held.
  void WriteLeftOutLocked(const std::string& message, const Repeats& repeats,
                          const platform::LocalTime& now);

  // Opens the log for one line: where it is, or once in the fallback folder; lock held.
  bool OpenLocked(platform::File& file, int& failure);

  std::string path_;  // under writeLock_
  // The fallback path once the log has moved: kept for the life of the logger, since
  // the crash handler may read it at any moment without the lock.
  std::unique_ptr<const std::string> movedPath_;
  std::atomic<const char*> crashPath_{nullptr};
  std::function<std::string()> fallbackFolder_;  // under writeLock_; cleared once used
  std::mutex writeLock_;
  // Looked up by the message as it came, without a copy of it for every line.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
  };
  std::unordered_map<std::string, Repeats, TextHash, std::equal_to<>> repeats_;  // under writeLock_
};

// Where `text` is cut to keep at most `maxBytes` of it, without splitting a UTF-8
// character: `maxBytes` itself, or a little less; text.size() when it is short enough.
size_t TextCutPoint(std::string_view text, size_t maxBytes);

// Format-and-log shorthands for the process-wide logger: level 0, 2 and 3. Level 0
// is never written, so LogTrace does not even format its arguments.
void LogTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogException(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogEvent(const char* format, ...) __attribute__((format(printf, 1, 2)));
