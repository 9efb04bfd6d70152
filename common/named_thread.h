// Starting a worker thread with a name that the log shows. The thread's kernel id is
// logged, so its later log lines (which carry the TID) can be matched to its name.
#pragma once

#include <cstdint>
#include <functional>
#include <thread>

// Starts `body` on a new thread kept in `thread` (which must not hold a running one)
// and logs "[INFO]: Create '<name>' thread(0x<tid>) success!", or the error line and
// false when the thread cannot be created. `threadId` (optional) receives its kernel id.
bool StartNamedThread(const char* name, std::function<void()> body, std::thread& thread,
                      uint32_t* threadId = nullptr);
