// The exit status the host reads: one per way an upgrade ends.
#include "app/exit_status.h"

#include <gtest/gtest.h>

#include <iterator>
#include <set>

namespace {

TEST(ExitStatusTest, EachKindOfEndHasItsOwnStatus) {
  const UpgradeOutcome failures[] = {
      UpgradeOutcome::kCancelled,        UpgradeOutcome::kPreparationFailed,
      UpgradeOutcome::kDownloadFailed,   UpgradeOutcome::kInstallerFailed,
      UpgradeOutcome::kHostStillRunning, UpgradeOutcome::kInterrupted,
      UpgradeOutcome::kLocalWriteFailed};
  std::set<int> statuses;
  for (UpgradeOutcome outcome : failures) {
    int status = ExitStatusOf(outcome);
    EXPECT_NE(status, 0);
    statuses.insert(status);
  }
  EXPECT_EQ(statuses.size(), std::size(failures));
  EXPECT_EQ(ExitStatusOf(UpgradeOutcome::kFinished), 0);
  // The host and the help text know a folder that cannot be written by this number.
  EXPECT_EQ(ExitStatusOf(UpgradeOutcome::kLocalWriteFailed), 8);
}

}  // namespace
