// The updater process: start-up, the main dialog and the exit.
#pragma once

#include "app/upgrade_launch.h"

class CKTTUpgradApp {
 public:
  // Keeps the application name and installs the crash handler.
  CKTTUpgradApp();

  // Runs the process from its arguments to its end with `frontEnd`; returns the exit
  // code.
  int Run(int argc, const char* const* argv, UpgradeFrontEnd frontEnd);

 private:
  bool InitInstance(int argc, const char* const* argv);
  int ExitInstance();
  // Logs and shows the settings file that cannot be read; nothing when it can.
  void ReportUnreadableSettings();

  UpgradeFrontEnd frontEnd_;
  int exitCode_ = 0;
};
