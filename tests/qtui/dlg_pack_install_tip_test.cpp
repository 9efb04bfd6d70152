// The install tip: its text, its two answers and the force-close button that never
// appears.
#include "qtui/dlg_pack_install_tip.h"

#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>

namespace {

TEST(InstallTipTest, RetryAndExitAreItsTwoResults) {
  struct Case {
    const char* name;
    bool retry;
    int result;
  };
  for (const Case& c : {Case{"retry", true, CDlgPackInstallTip::kRetry},
                        Case{"exit", false, CDlgPackInstallTip::kExit}}) {
    SCOPED_TRACE(c.name);
    CDlgPackInstallTip tip(nullptr, "卡托工作室", 4242);
    tip.show();
    EXPECT_TRUE(tip.ForceCloseButton()->isHidden());
    QTest::mouseClick(c.retry ? tip.RetryButton() : tip.ExitButton(), Qt::LeftButton);
    EXPECT_EQ(tip.result(), c.result);
    EXPECT_FALSE(tip.isVisible());
    EXPECT_TRUE(tip.ForceCloseButton()->isHidden());
  }
}

TEST(InstallTipTest, ShowsItsCaptionAndTheTwoLinesWithTheProduct) {
  CDlgPackInstallTip tip(nullptr, "卡托工作室", 4242);
  tip.show();
  EXPECT_EQ(tip.TitleText(), QStringLiteral("安装更新"));
  EXPECT_EQ(tip.Text(),
            QStringLiteral("您需要关闭正在运行的“卡托工作室”，才能继续剩下的安装。\n"
                           "请关闭“卡托工作室”后点击\"重试\"，点击\"退出\"将终止本次升级过程。"));
  EXPECT_EQ(tip.RetryButton()->text(), QStringLiteral("重试"));
  EXPECT_EQ(tip.ExitButton()->text(), QStringLiteral("退出"));
  EXPECT_EQ(tip.ForceCloseButton()->text(), QStringLiteral("强制关闭"));
  // The window's close is "退出": nobody there to close the host means no installer.
  tip.close();
  EXPECT_EQ(tip.result(), CDlgPackInstallTip::kExit);
}

}  // namespace
