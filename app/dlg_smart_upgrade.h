// The main dialog of the updater. Start-up runs its intake of the launch parameters and
// creates the controller; the dialog's behaviour is the presenter's, its drawing the
// front-end's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/auto_upgrade.h"

class CDlgSmartUpgrade {
 public:
  CDlgSmartUpgrade();
  ~CDlgSmartUpgrade();

  // Reads the command line and both records and creates the controller. Non-zero on
  // success; zero when the process must end without showing the dialog.
  int InitAutoUpgradeParam(const std::string& commandLine);

  // Runs the upgrade with its front-end (today the console) until it ends; returns the
  // exit status (0 for a finished upgrade).
  int DoModal();

  CAutoUpgrade* Controller() const { return controller_.get(); }
  uint64_t InitialDownloaded() const { return initialDownloaded_; }

 private:
  bool StoreUpdateInfo(const UpdateInfo& update);

  std::unique_ptr<CAutoUpgrade> controller_;
  uint64_t initialDownloaded_ = 0;
};
