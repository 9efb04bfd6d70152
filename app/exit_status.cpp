/*
 * Maps each way an upgrade ends to the exit status that the process returns to its host.
 */
#include "app/exit_status.h"

int ExitStatusOf(UpgradeOutcome outcome) {
  switch (outcome) {
    case UpgradeOutcome::kFinished:
      return kExitFinished;
    case UpgradeOutcome::kPreparationFailed:
      return kExitPreparationFailed;
    case UpgradeOutcome::kDownloadFailed:
      return kExitDownloadFailed;
    case UpgradeOutcome::kInstallerFailed:
      return kExitInstallerFailed;
    case UpgradeOutcome::kHostStillRunning:
      return kExitHostStillRunning;
    case UpgradeOutcome::kInterrupted:
      return kExitInterrupted;
    case UpgradeOutcome::kLocalWriteFailed:
      return kExitLocalWriteFailed;
    // A still-running or cancelled outcome, and any value not listed, falls through to
    // kExitCancelled.
    case UpgradeOutcome::kRunning:
    case UpgradeOutcome::kCancelled:
      break;
  }
  return kExitCancelled;
}
