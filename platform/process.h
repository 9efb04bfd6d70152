// Identity of the running process and thread, and the last system error.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

uint32_t CurrentProcessId();
// Kernel thread id of the calling thread (what a log line shows as TID).
uint32_t CurrentThreadId();
// Names the calling thread for debuggers and ps (the system keeps 15 bytes; the rest
// is cut). An empty name leaves the thread's name as it is.
void SetCurrentThreadName(const std::string& name);
uint32_t CurrentUserId();

// The calling thread's last system error number (errno here).
int LastError();
void SetLastError(int error);
std::string ErrorText(int error);

}  // namespace platform

#include <vector>

namespace platform {

struct ProcessEntry {
  uint32_t pid = 0;
  std::string imageName;  // file name of the executable
};

// Every process of the system that can be seen, with its executable's file name
// (from /proc/<pid>/exe, else /proc/<pid>/comm).
std::vector<ProcessEntry> ListProcesses();

bool ProcessExists(uint32_t pid);

// Copies `size` bytes at `address` in process `pid` into `buffer`, which is zeroed
// first. False with LastError set when the process cannot be read (it does not
// exist, or it has not allowed this process to read it).
bool ReadProcessMemory(uint32_t pid, uint64_t address, void* buffer, size_t size);

}  // namespace platform
