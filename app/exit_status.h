// The updater's exit status, one per way an upgrade can end; every front-end ends the
// process with it, and the host reads it.
#pragma once

#include "app/upgrade_presenter.h"

enum UpgradeExitStatus : int {
  kExitFinished = 0,           // installed, installer started, or program files updated
  kExitCancelled = 1,          // the user quit, or declined to start
  kExitPreparationFailed = 2,  // login, upgrade information, file list or package task
  kExitDownloadFailed = 3,
  kExitInstallerFailed = 4,   // the package installer could not be started
  kExitHostStillRunning = 5,  // the host product was not closed for the installer
  kExitInterrupted = 6,       // SIGINT or SIGTERM
  kExitInternalError = 7,     // an unexpected exception
  kExitLocalWriteFailed = 8,  // a folder of the product could not be written
};

int ExitStatusOf(UpgradeOutcome outcome);
