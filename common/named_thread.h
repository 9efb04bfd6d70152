// Starting a worker thread: every thread of the program starts here. The thread gets
// its name (debuggers and ps show it), its kernel id is logged so that its later log
// lines (which carry the TID) can be matched to the name, and its body runs under a
// catch-all, so an exception ends the thread with a log line and never the process.
#pragma once

#include <cstdint>
#include <functional>
#include <thread>

// Starts `body` on a new thread kept in `thread` (which must not hold a running one)
// and logs "[INFO]: Create '<name>' thread(0x<tid>) success!", or the error line and
// false when the thread cannot be created. `threadId` (optional) receives its kernel id.
// An exception that leaves `body` is logged with the thread's name and ends the thread.
// The caller owns `thread`: it joins it (with a stop flag it set first) before the
// objects the body uses are gone.
bool StartNamedThread(const char* name, std::function<void()> body, std::thread& thread,
                      uint32_t* threadId = nullptr);

