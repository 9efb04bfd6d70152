#include "common/log4c.h"

#include <cstdarg>
#include <cstdio>

#include "common/text.h"
#include "platform/clock.h"
#include "platform/crash_handler.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/process.h"

CLog4C& CLog4C::Instance() { return SingletonTemplate<CLog4C>::Instance(); }

CLog4C::CLog4C(std::string path) : path_(std::move(path)) {}

CLog4C::CLog4C() : CLog4C(platform::ProgramDirectory() + "log4c.log") {}

int CLog4C::Write(std::string_view message, int level) {
  if (level < kRecoverable || message.empty()) return kNotWritten;

  std::lock_guard<std::mutex> guard(writeLock_);
  platform::LocalTime now = platform::NowLocal();
  // The full 64-bit size: a file that has grown past 4 GiB must still start afresh.
  std::optional<uint64_t> size = platform::FileSize(path_);

  platform::File file;
  if (!size) {
    if (!file.Open(path_, platform::File::Mode::kCreateTruncate)) return kCreateFailed;
  } else if (*size > kMaxFileSize) {
    if (!platform::RemoveFile(path_)) return kWritten;
    if (!file.Open(path_, platform::File::Mode::kCreateTruncate)) return kCreateFailed;
  } else if (!file.Open(path_, platform::File::Mode::kAppend)) {
    return kAppendFailed;
  }

  // One write per line: appends from other processes sharing the file land between
  // lines, never inside one.
  char prefix[64];
  std::string line(prefix, FormatLinePrefix(prefix, sizeof(prefix), now, platform::CurrentThreadId()));
  line.append(message);
  line.push_back('\n');
  file.Write(line);
  return kWritten;
}

size_t CLog4C::FormatLinePrefix(char* out, size_t size, const platform::LocalTime& t,
                                uint32_t threadId) {
  platform::AsyncSafeText line(out, size);
  line.Number(static_cast<uint64_t>(t.year), 10, 4).Text("-");
  line.Number(static_cast<uint64_t>(t.month), 10, 2).Text("-");
  line.Number(static_cast<uint64_t>(t.day), 10, 2).Text(" ");
  line.Number(static_cast<uint64_t>(t.hour), 10, 2).Text(":");
  line.Number(static_cast<uint64_t>(t.minute), 10, 2).Text(":");
  line.Number(static_cast<uint64_t>(t.second), 10, 2).Text(":");
  line.Number(static_cast<uint64_t>(t.millisecond), 10, 3).Text(" TID:0x");
  line.Number(threadId, 16).Text(" ");
  return line.Size();
}

void CLog4C::WriteFromCrashHandler(const char* message) {
  char buffer[1024];
  // One byte is kept back for the line end, however long the message.
  platform::AsyncSafeText line(buffer, sizeof(buffer) - 1);
  char prefix[64];
  FormatLinePrefix(prefix, sizeof(prefix), platform::AsyncSafeNowLocal(),
                   platform::AsyncSafeThreadId());
  line.Text(prefix).Text(message);
  size_t size = line.Size();
  buffer[size++] = '\n';
  platform::AsyncSafeAppend(path_.c_str(), buffer, size);
}

namespace {

void WriteFormatted(int level, const char* format, va_list args) {
  CLog4C::Instance().Write(StrFormatV(format, args), level);
}

}  // namespace

void LogTrace(const char* /*format*/, ...) {}

void LogException(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteFormatted(CLog4C::kRecoverable, format, args);
  va_end(args);
}

void LogEvent(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteFormatted(CLog4C::kMain, format, args);
  va_end(args);
}
