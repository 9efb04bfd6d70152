// Quitting through the real executable on a terminal: Enter asks whether to quit, and
// the package download completes while the question is open. "Yes" ends as a cancel
// without the installer and keeps the package for the next run; "no" goes on to the
// installer, once.
#include "tests/app/upgrade_flow_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace upgrade_flow;  // NOLINT: the fixture and its helpers

constexpr int kExitCancelled = 1;

TEST_F(UpgradeFlowTest, PackageCompletedWhileAskingToQuitWaitsForTheAnswer) {
  struct Case {
    const char* answer;
    int exitStatus;
  } cases[] = {{"y\n", kExitCancelled}, {"n\n", kExitFinished}};
  const UpgradeRun run = With([](UpgradeRun& r) {
    r.downloadQuery = "throttle=150000";  // a few seconds: time to ask
    r.packageSize = 12 * kBlockSize;
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    StartCaseAfresh();
    Serve(run, PackageBytes(run));
    TerminalRun terminal;
    ASSERT_TRUE(terminal.Start(HostArgs(run)));
    ASSERT_TRUE(terminal.ReadUntil("下载进度:", 60000)) << terminal.Output() << Log();
    terminal.Type("\n");
    ASSERT_TRUE(terminal.ReadUntil("确定退出本次更新？", 10000)) << terminal.Output() << Log();
    // The package completes behind the question, and nothing more happens.
    ASSERT_TRUE(kttest::Eventually(
        [&] {
          std::error_code error;
          const auto bytes = fs::file_size(Working(kPackageName), error);
          return !error && bytes == run.packageSize;
        },
        60000))
        << Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a tick or so, were one running
    EXPECT_EQ(InstallerRecord(), "");
    terminal.Type(c.answer);
    EXPECT_EQ(terminal.Finish(), c.exitStatus) << terminal.Output() << Log();
    const size_t requests = PackageRequests();

    if (c.exitStatus == kExitFinished) {
      EXPECT_EQ(Count(WaitForInstallerRecord(), "good path<"), 1u) << Log();
      continue;
    }
    EXPECT_EQ(InstallerRecord(), "");
    EXPECT_EQ(fs::file_size(Working(kPackageName)), run.packageSize);
    // The next run finds the package complete and installs it without downloading.
    soap_.reset();
    Serve(run, PackageBytes(run));
    EXPECT_EQ(RunUpgrade(run), kExitFinished) << Log();
    EXPECT_EQ(PackageRequests(), requests) << DownloadRecord();
    EXPECT_EQ(Count(WaitForInstallerRecord(), "good path<"), 1u) << Log();
  }
}

}  // namespace
