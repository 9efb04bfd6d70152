#include "common/log4c.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <exception>

#include "common/text.h"
#include "platform/clock.h"
#include "platform/crash_handler.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/process.h"

CLog4C& CLog4C::Instance() { return SingletonTemplate<CLog4C>::Instance(); }

CLog4C::CLog4C(std::string path, std::function<std::string()> fallbackFolder)
    : path_(std::move(path)), fallbackFolder_(std::move(fallbackFolder)) {
  crashPath_ = path_.c_str();
}

CLog4C::CLog4C()
    : CLog4C(platform::ProgramDirectory() + "log4c.log", [] { return platform::StateFolder(); }) {}

std::string CLog4C::Path() {
  std::lock_guard<std::mutex> guard(writeLock_);
  return path_;
}

bool CLog4C::OpenLocked(platform::File& file, int& failure) {
  for (;;) {
    // The full 64-bit size: a file that has grown past 4 GiB must still start afresh.
    std::optional<uint64_t> size = platform::FileSize(path_);
    bool opened = false;
    if (!size) {
      opened = file.Open(path_, platform::File::Mode::kCreateTruncate);
      failure = kCreateFailed;
    } else if (*size > kMaxFileSize) {
      if (!platform::RemoveFile(path_)) {
        failure = kWritten;
        return false;
      }
      opened = file.Open(path_, platform::File::Mode::kCreateTruncate);
      failure = kCreateFailed;
    } else {
      opened = file.Open(path_, platform::File::Mode::kAppend);
      failure = kAppendFailed;
    }
    if (opened) return true;
    const int error = platform::LastError();
    // A product folder the user may not write would otherwise swallow every line,
    // including the one that says why the run failed.
    std::function<std::string()> fallback = std::move(fallbackFolder_);
    fallbackFolder_ = nullptr;
    const std::string folder = fallback ? fallback() : std::string();
    // The move is made once: the fallback was used up above.
    if (folder.empty() || folder + "log4c.log" == path_) return false;
    std::fprintf(stderr, "日志无法写入 %s（%s），改写到 %slog4c.log\n", path_.c_str(),
                 platform::ErrorText(error).c_str(), folder.c_str());
    std::fflush(stderr);
    movedPath_ = std::make_unique<const std::string>(folder + "log4c.log");
    crashPath_ = movedPath_->c_str();
    path_ = *movedPath_;
  }
}

CLog4C::~CLog4C() {
  try {
    std::lock_guard<std::mutex> guard(writeLock_);
    const platform::LocalTime now = platform::NowLocal();
    for (const auto& [message, repeats] : repeats_) {
      if (repeats.left > 0) WriteLeftOutLocked(message, repeats, now);
    }
    repeats_.clear();
  } catch (const std::exception&) {
    // What could not be said is lost; the process is ending.
  }
}

size_t TextCutPoint(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text.size();
  size_t cut = maxBytes;
  // A continuation byte at the cut belongs to a character that starts before it.
  auto continues = [&](size_t at) { return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; };
  for (int back = 0; back < 3 && cut > 0 && continues(cut); ++back) --cut;
  return cut;
}

int CLog4C::Write(std::string_view message, int level) {
  return WritePart(message, message.size(), level);
}

int CLog4C::WritePart(std::string_view message, size_t fullSize, int level) try {
  if (level < kRecoverable || message.empty()) return kNotWritten;
  message = message.substr(0, TextCutPoint(message, kMaxMessageSize));

  std::lock_guard<std::mutex> guard(writeLock_);
  platform::LocalTime now = platform::NowLocal();
  const uint64_t tick = platform::TickCount64();
  auto found = repeats_.find(message);
  if (found == repeats_.end()) {
    if (repeats_.size() >= kMaxTrackedMessages) {
      for (const auto& [text, repeats] : repeats_) {
        if (repeats.left > 0) WriteLeftOutLocked(text, repeats, now);
      }
      repeats_.clear();
    }
    found = repeats_.emplace(std::string(message), Repeats{tick, 0, 0}).first;
  } else if (tick - found->second.windowStart >= kRepeatWindowMs) {
    if (found->second.left > 0) WriteLeftOutLocked(found->first, found->second, now);
    found->second = Repeats{tick, 0, 0};
  }
  if (found->second.written >= kRepeatsPerWindow) {
    ++found->second.left;
    return kWritten;
  }
  ++found->second.written;
  return WriteLineLocked(message, fullSize, now);
} catch (const std::exception&) {
  return kNotWritten;
}

void CLog4C::WriteLeftOutLocked(const std::string& message, const Repeats& repeats,
                                const platform::LocalTime& now) {
  const std::string_view shown(message.data(), TextCutPoint(message, 200));
  const std::string line =
      StrFormat("[INFO]: The line below was repeated %d more times within %llu s and not written:\n",
                repeats.left, static_cast<unsigned long long>(kRepeatWindowMs / 1000)) +
      std::string(shown);
  WriteLineLocked(line, line.size(), now);
}

int CLog4C::WriteLineLocked(std::string_view message, size_t fullSize,
                            const platform::LocalTime& now) {
  platform::File file;
  int failure = kNotWritten;
  if (!OpenLocked(file, failure)) return failure;

  // One write per line: appends from other processes sharing the file land between
  // lines, never inside one.
  char prefix[64];
  std::string line(prefix, FormatLinePrefix(prefix, sizeof(prefix), now, platform::CurrentThreadId()));
  line.append(message);
  if (message.size() < fullSize) line.append(StrFormat("... [cut, %zu bytes in all]", fullSize));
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
  platform::AsyncSafeAppend(crashPath_.load(), buffer, size);
}

namespace {

// Formats into a buffer of at most one line's message, so that an enormous argument
// costs no more memory than that; the full size still reaches the cut mark.
void WriteFormatted(int level, const char* format, va_list args) {
  va_list again;
  va_copy(again, args);
  try {
    char small[1024];
    int needed = std::vsnprintf(small, sizeof(small), format, args);
    if (needed >= 0 && static_cast<size_t>(needed) < sizeof(small)) {
      CLog4C::Instance().WritePart(std::string_view(small, static_cast<size_t>(needed)),
                                   static_cast<size_t>(needed), level);
    } else if (needed >= 0) {
      // A few bytes past the limit, so the cut can see where a character ends.
      const size_t full = static_cast<size_t>(needed);
      std::string text(std::min(full, CLog4C::kMaxMessageSize + 3) + 1, '\0');
      std::vsnprintf(text.data(), text.size(), format, again);
      text.pop_back();
      CLog4C::Instance().WritePart(text, full, level);
    }
  } catch (const std::exception&) {
    // The line is lost; the caller carries on.
  }
  va_end(again);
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
