#include "platform/process.h"

#include <cerrno>
#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

uint32_t CurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

uint32_t CurrentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

uint32_t CurrentUserId() { return static_cast<uint32_t>(::geteuid()); }

int LastError() { return errno; }

void SetLastError(int error) { errno = error; }

std::string ErrorText(int error) {
  char buffer[256];
  // The GNU variant returns a pointer that may or may not be into the buffer.
  const char* text = ::strerror_r(error, buffer, sizeof(buffer));
  return text != nullptr ? std::string(text) : std::string();
}

}  // namespace platform
