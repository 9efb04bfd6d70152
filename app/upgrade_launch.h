// The launch of an upgrade: start-up runs its intake of the launch parameters, which
// creates the controller, and then hands the upgrade to a front-end (the console or
// the window), which draws the presenter's dialog until it ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/auto_upgrade.h"
#include "app/upgrade_presenter.h"

// Runs the upgrade dialog until it ends and returns the exit status (ExitStatusOf the
// presenter's outcome): the console's RunConsoleUpgrade or the window's
// RunWindowedUpgrade. `sendReport` sends the download report.
using UpgradeFrontEnd = std::function<int(IUpgradeController& controller,
                                          const UpgradeDialogInfo& info,
                                          std::function<void()> sendReport)>;

class CUpgradeLaunch {
 public:
  CUpgradeLaunch();
  ~CUpgradeLaunch();

  // Reads the command line and both records and creates the controller. Non-zero on
  // success; zero when the process must end without showing the dialog.
  int InitAutoUpgradeParam(const std::string& commandLine);

  // Runs the upgrade with `frontEnd` until it ends; returns the exit status (0 for a
  // finished upgrade, the internal-error status without a front-end).
  int DoModal(const UpgradeFrontEnd& frontEnd);

  CAutoUpgrade* Controller() const { return controller_.get(); }
  uint64_t InitialDownloaded() const { return initialDownloaded_; }

 private:
  bool StoreUpdateInfo(const UpdateInfo& update);

  std::unique_ptr<CAutoUpgrade> controller_;
  uint64_t initialDownloaded_ = 0;
};
