#include "platform/spawn.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace platform {
namespace {

// Owns the attribute and file-action objects of one posix_spawn call.
class SpawnSetup {
 public:
  SpawnSetup() {
    attrOk_ = ::posix_spawnattr_init(&attr_) == 0;
    actionsOk_ = ::posix_spawn_file_actions_init(&actions_) == 0;
  }
  ~SpawnSetup() {
    if (attrOk_) ::posix_spawnattr_destroy(&attr_);
    if (actionsOk_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // A clean start: the installer or the host must not inherit our sockets or lock
  // files (an inherited lock-file descriptor would keep a named lock taken after we
  // end), nor a blocked signal or an ignored SIGPIPE.
  int Prepare() {
    if (!attrOk_ || !actionsOk_) return ENOMEM;
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    int rc = ::posix_spawnattr_setsigmask(&attr_, &none);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr_, &defaults);
    if (rc == 0) {
      rc = ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
    return rc;
  }

  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_{};
  posix_spawn_file_actions_t actions_{};
  bool attrOk_ = false;
  bool actionsOk_ = false;
};

// The exit code of a waitpid status: 128 + signal for a killed child, as a shell says.
int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// An http or https URL with a host part and no blanks or control characters, which a
// handler could otherwise read as a second argument or a different address.
bool IsWebUrl(std::string_view target) {
  size_t schemeEnd = 0;
  if (StartsWithNoCase(target, "http://")) {
    schemeEnd = 7;
  } else if (StartsWithNoCase(target, "https://")) {
    schemeEnd = 8;
  } else {
    return false;
  }
  if (target.size() == schemeEnd || target[schemeEnd] == '/') return false;
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

// The first executable "xdg-open" in an absolute PATH folder; a relative entry would
// make the current folder decide what runs.
std::string FindDesktopOpener() {
  const char* pathEnv = std::getenv("PATH");
  std::string_view dirs = (pathEnv != nullptr && *pathEnv != '\0') ? pathEnv : "/usr/bin:/bin";
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = (colon == std::string_view::npos) ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate(dir);
    if (candidate.back() != '/') candidate += '/';
    candidate += "xdg-open";
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

// How long OpenWithDesktop waits for the handler's verdict before it trusts it.
constexpr int kOpenerVerdictMs = 2000;

// Document handlers that stayed in the foreground. Nobody waits for them; they are
// reaped (without waiting) whenever a program is started or a document opened, so
// none lingers long as a zombie, and no thread is left behind to wait for them.
class LeftChildren {
 public:
  void Add(pid_t pid) {
    std::lock_guard<std::mutex> hold(mutex_);
    pids_.push_back(pid);
  }
  void ReapEnded() {
    std::lock_guard<std::mutex> hold(mutex_);
    std::erase_if(pids_, [](pid_t pid) {
      int status = 0;
      return ::waitpid(pid, &status, WNOHANG) != 0;  // ended, or not ours any more
    });
  }

 private:
  std::mutex mutex_;
  std::vector<pid_t> pids_;
};

LeftChildren& Left() {
  static auto* left = new LeftChildren();  // used until the process ends
  return *left;
}

}  // namespace

bool StartProgram(const std::string& path, const std::vector<std::string>& args, uint32_t* pid) {
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  Left().ReapEnded();
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  SpawnSetup setup;
  int rc = setup.Prepare();
  pid_t child = -1;
  // glibc's posix_spawn waits until the child has called exec, and returns exec's
  // error, so a missing or non-executable file fails here.
  if (rc == 0) rc = ::posix_spawn(&child, path.c_str(), setup.actions(), setup.attr(),
                                  argv.data(), environ);
  if (rc != 0) {
    errno = rc;
    return false;
  }
  if (pid != nullptr) *pid = static_cast<uint32_t>(child);
  return true;
}

ProcessWaitResult WaitProgram(uint32_t pid, int timeoutMs, int* exitCode) {
  if (pid == 0) {
    errno = ECHILD;
    return ProcessWaitResult::kFailed;
  }
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int status = 0;
    pid_t rc = ::waitpid(static_cast<pid_t>(pid), &status, timeoutMs < 0 ? 0 : WNOHANG);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return ProcessWaitResult::kFailed;
    }
    if (rc > 0) {
      if (exitCode != nullptr) *exitCode = ExitCodeOf(status);
      return ProcessWaitResult::kExited;
    }
    auto now = Clock::now();
    if (now >= deadline) return ProcessWaitResult::kRunning;
    // A child has no descriptor to wait on portably; a short, growing pause keeps
    // the poll cheap without delaying a quick child much.
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    if (pause < std::chrono::milliseconds(50)) pause *= 2;
  }
}

bool OpenWithDesktop(const std::string& target) {
  std::string argument;
  if (IsWebUrl(target)) {
    argument = target;
  } else if (!target.empty() && target.find("://") == std::string::npos &&
             target.find_first_of("\r\n") == std::string::npos) {
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) return false;  // errno from stat
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      errno = EINVAL;
      return false;
    }
    // An absolute path never starts with '-', so the handler cannot take it for an
    // option.
    if (target.front() == '/') {
      argument = target;
    } else {
      char* cwd = ::getcwd(nullptr, 0);
      if (cwd == nullptr) return false;
      argument = std::string(cwd) + "/" + target;
      std::free(cwd);
    }
  } else {
    errno = EINVAL;
    return false;
  }

  std::string opener = FindDesktopOpener();
  if (opener.empty()) {
    errno = ENOENT;
    return false;
  }
  uint32_t pid = 0;
  if (!StartProgram(opener, {argument}, &pid)) return false;
  int exitCode = -1;
  switch (WaitProgram(pid, kOpenerVerdictMs, &exitCode)) {
    case ProcessWaitResult::kExited:
      if (exitCode == 0) return true;
      errno = ECANCELED;
      return false;
    case ProcessWaitResult::kRunning:
      // Some handlers stay in the foreground while the document is open.
      Left().Add(static_cast<pid_t>(pid));
      return true;
    case ProcessWaitResult::kFailed:
      break;
  }
  return false;
}

bool IsPrivateAndOwned(const std::string& path, bool directory) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (st.st_uid != ::geteuid()) {
    errno = EPERM;
    return false;
  }
  bool ok = directory ? (S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0700)
                      : (S_ISREG(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0);
  if (!ok) errno = EPERM;
  return ok;
}

}  // namespace platform
