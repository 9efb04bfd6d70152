// A real child process for cross-process tests, talking line by line over pipes.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kttest {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `program` with `args` (argv[0] is the program); stdin and stdout are pipes.
  bool Start(const std::string& program, const std::vector<std::string>& args);
  // Starts the test child program (kt_test_child) with a role and its arguments.
  bool StartHelper(const std::vector<std::string>& args);

  // The next line the child wrote (without '\n'); nothing on time-out or end of output.
  std::optional<std::string> ReadLine(int timeoutMs = 20000);
  bool WriteLine(const std::string& line);
  void CloseStdin();

  // Exit code (0..255), 128 + signal when killed, -1 on time-out.
  int Wait(int timeoutMs = 20000);
  void Kill();
  int Pid() const { return pid_; }

 private:
  int pid_ = -1;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  std::string buffer_;
};

}  // namespace kttest

#include <functional>

namespace kttest {

// Runs `work(i)` for i = 0 .. count-1, each in a forked child process, at the same
// time; true when every child returned true. The children only run `work` and leave
// with _exit, so only code without process-wide state of its own belongs there.
bool RunInForkedChildren(int count, const std::function<bool(int)>& work);

}  // namespace kttest
