// The updater process: start-up, the main dialog and the exit.
#pragma once

class CKTTUpgradApp {
 public:
  // Keeps the application name and installs the crash handler.
  CKTTUpgradApp();

  // Runs the process from its arguments to its end; returns the exit code.
  int Run(int argc, const char* const* argv);

 private:
  bool InitInstance(int argc, const char* const* argv);
  int ExitInstance();

  int exitCode_ = 0;
};
