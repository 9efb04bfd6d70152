// The main dialog of the updater. Start-up runs its intake of the launch parameters;
// the window itself belongs to the front-end.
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

  // Runs the dialog until the user closes it. Without a windowed front-end this is the
  // console: it shows what is to be updated and ends at the end of standard input or
  // the first line on it.
  int DoModal();

  CAutoUpgrade* Controller() const { return controller_.get(); }
  uint64_t InitialDownloaded() const { return initialDownloaded_; }

 private:
  bool StoreUpdateInfo(const UpdateInfo& update);

  std::unique_ptr<CAutoUpgrade> controller_;
  uint64_t initialDownloaded_ = 0;
};
