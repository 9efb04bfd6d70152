// Identity of the running process and thread, and the last system error.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

uint32_t CurrentProcessId();
// Kernel thread id of the calling thread (what a log line shows as TID).
uint32_t CurrentThreadId();
uint32_t CurrentUserId();

// The calling thread's last system error number (errno here).
int LastError();
void SetLastError(int error);
std::string ErrorText(int error);

}  // namespace platform
