// The windowed front-end: the Qt application of the process, the theme, the UI
// service and the windowed prompt, and the run of the upgrade window.
#pragma once

#include <functional>
#include <memory>

#include "app/upgrade_controller.h"
#include "app/upgrade_presenter.h"

class QApplication;
class CQtPrompt;

class CWindowedFrontEnd {
 public:
  // Creates the application (from a command line of its own: Qt never sees, nor
  // rewrites, the host's launch line), applies the theme, starts the UI service and
  // installs the windowed prompt. GUI thread: the thread that creates it.
  CWindowedFrontEnd();
  // Removes the prompt and stops the UI service; waiting workers get safe answers.
  ~CWindowedFrontEnd();
  CWindowedFrontEnd(const CWindowedFrontEnd&) = delete;
  CWindowedFrontEnd& operator=(const CWindowedFrontEnd&) = delete;

  // True when a window can be shown: an X display that accepts a connection, a
  // Wayland display with Qt's Wayland support installed, or a platform chosen through
  // QT_QPA_PLATFORM that needs no display (offscreen).
  static bool DisplayAvailable();

 private:
  std::unique_ptr<QApplication> app_;
  std::unique_ptr<CQtPrompt> prompt_;
};

// Runs the upgrade in its window until the presenter ends it: a stop signal (SIGINT,
// SIGTERM) takes the cancel path without a question. Needs a CWindowedFrontEnd.
// Returns the exit status (ExitStatusOf the presenter's outcome).
int RunWindowedUpgrade(IUpgradeController& controller, const UpgradeDialogInfo& info,
                       std::function<void()> sendReport);
