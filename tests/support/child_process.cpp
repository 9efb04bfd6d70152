/*
 * Spawns a program with its stdin and stdout wired to pipes, lets a test exchange lines with it,
 * and reaps it within time limits. Start keeps only the parent's pipe ends, ReadLine keeps partial
 * output in buffer_ between calls, and Wait clears pid_ once the child is reaped, so a later Wait
 * returns -1 and Kill and the destructor skip the process. RunInForkedChildren works apart from
 * the class: it forks workers with no pipes and only gathers their exit statuses.
 */
#include "tests/support/child_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kttest {

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    Kill();
    Wait(5000);
  }
  CloseStdin();
  if (stdoutFd_ >= 0) ::close(stdoutFd_);
}

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& args) {
  int in[2], out[2];
  // O_CLOEXEC keeps these pipe ends out of any other program this process starts; the dup2 copies
  // onto 0 and 1 do not carry the flag, so the child keeps them.
  if (::pipe2(in, O_CLOEXEC) != 0) return false;
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return false;
  }
  pid_ = pid;
  stdinFd_ = in[1];
  stdoutFd_ = out[0];
  return true;
}

bool ChildProcess::StartHelper(const std::vector<std::string>& args) {
  // argv[0] is the helper's own path, as Start expects.
  std::vector<std::string> full{KT_TEST_CHILD};
  full.insert(full.end(), args.begin(), args.end());
  return Start(KT_TEST_CHILD, full);
}

std::optional<std::string> ChildProcess::ReadLine(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // A line already buffered is returned without touching the pipe; anything after it stays for
    // the next call.
    size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0 || stdoutFd_ < 0) return std::nullopt;
    pollfd pfd{stdoutFd_, POLLIN, 0};
    // The wait is the time still left, worked out again each round, so several short reads never
    // run past timeoutMs in total; EINTR just retries.
    int rc = ::poll(&pfd, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t n = ::read(stdoutFd_, chunk, sizeof(chunk));
    // A read of 0 means the child closed stdout; an unterminated last line stays in buffer_ and is
    // never returned.
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

bool ChildProcess::WriteLine(const std::string& line) {
  if (stdinFd_ < 0) return false;
  std::string data = line + "\n";
  return ::write(stdinFd_, data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

void ChildProcess::CloseStdin() {
  if (stdinFd_ >= 0) {
    ::close(stdinFd_);
    stdinFd_ = -1;
  }
}

int ChildProcess::Wait(int timeoutMs) {
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    // WNOHANG polled every 5 ms, so a hung child cannot block the caller past the deadline.
    pid_t rc = ::waitpid(pid_, &status, WNOHANG);
    if (rc == pid_) {
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // A child killed by SIGKILL (9) gives 137.
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (rc < 0 || std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::Kill() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

}  // namespace kttest

namespace kttest {

bool RunInForkedChildren(int count, const std::function<bool(int)>& work) {
  std::vector<pid_t> children;
  bool ok = true;
  for (int i = 0; i < count; ++i) {
    pid_t pid = ::fork();
    // The child leaves with _exit, so it runs no atexit handlers or static destructors copied from
    // the parent.
    if (pid == 0) ::_exit(work(i) ? 0 : 1);
    if (pid < 0) {
      ok = false;
      break;
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    // Every started child is reaped, even after a fork failure or an earlier bad exit; the
    // trailing && ok keeps an earlier failure.
    ok = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
  }
  return ok;
}

}  // namespace kttest
