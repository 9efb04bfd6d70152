/*
 * Thin wrappers over POSIX and Linux calls for process and thread identity, errno access and error
 * text. It also lists processes from /proc, probes whether a process is alive, and reads another
 * process's memory.
 */
#include "platform/process.h"

#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

uint32_t CurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

uint32_t CurrentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

void SetCurrentThreadName(const std::string& name) {
  if (name.empty()) return;
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

uint32_t CurrentUserId() { return static_cast<uint32_t>(::geteuid()); }

int LastError() { return errno; }

void SetLastError(int error) { errno = error; }

std::string ErrorText(int error) {
  char buffer[256];
  // The GNU variant returns a pointer that may or may not be into the buffer.
  const char* text = ::strerror_r(error, buffer, sizeof(buffer));
  // The text is copied into the string before buffer goes out of scope.
  return text != nullptr ? std::string(text) : std::string();
}

}  // namespace platform

#include <cstring>
#include <dirent.h>
#include <fstream>
#include <signal.h>
#include <sys/uio.h>

namespace platform {

std::vector<ProcessEntry> ListProcesses() {
  std::vector<ProcessEntry> result;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return result;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(entry->d_name, &end, 10);
    // Only all-digit entries are processes, which skips ".", "..", "self" and the other files.
    if (end == entry->d_name || *end != '\0' || pid == 0) continue;
    std::string base = std::string("/proc/") + entry->d_name;
    ProcessEntry process;
    process.pid = static_cast<uint32_t>(pid);
    char target[4096];
    ssize_t n = ::readlink((base + "/exe").c_str(), target, sizeof(target) - 1);
    if (n > 0) {
      std::string path(target, static_cast<size_t>(n));
      // A replaced executable shows as "path (deleted)"; its name is still the name.
      const std::string deleted = " (deleted)";
      if (path.size() > deleted.size() &&
          path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
        path.resize(path.size() - deleted.size());
      }
      // With no '/', rfind gives npos, and npos + 1 wraps to 0, keeping the whole text.
      process.imageName = path.substr(path.rfind('/') + 1);
    } else {
      // When exe cannot be read, as for kernel threads or other users' processes, comm gives the
      // short name.
      std::ifstream comm(base + "/comm");
      std::getline(comm, process.imageName);
    }
    if (!process.imageName.empty()) result.push_back(std::move(process));
  }
  ::closedir(dir);
  return result;
}

bool ProcessExists(uint32_t pid) {
  // Signal 0 only checks. EPERM means the process exists but belongs to someone else.
  return pid != 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

bool ReadProcessMemory(uint32_t pid, uint64_t address, void* buffer, size_t size) {
  std::memset(buffer, 0, size);
  if (pid == 0) {
    errno = ESRCH;
    return false;
  }
  iovec local{buffer, size};
  iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(address)), size};
  ssize_t n = ::process_vm_readv(static_cast<pid_t>(pid), &local, 1, &remote, 1, 0);
  if (n < 0) {
    int error = errno;
    // Cleared again so that a failed read never leaves partial data. errno is saved around the
    // memset so the caller still sees the read's error.
    std::memset(buffer, 0, size);
    errno = error;
    return false;
  }
  return true;
}

}  // namespace platform
