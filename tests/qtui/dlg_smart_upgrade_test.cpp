// The upgrade window drawn from the presenter: each state shows the controls and
// texts it must, the notification icon's menu and events reach the presenter, and
// the window ends through the presenter only.
#include "qtui/dlg_smart_upgrade.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <chrono>
#include <future>

#include "qtui/qt_prompt.h"
#include "skin/message_box.h"
#include "skin/theme.h"
#include "tests/app/presenter_fakes.h"
#include "tests/qtui/qt_test_support.h"

namespace {

using kttest::FakeController;

// Drives CDlgSmartUpgrade through a FakeController. info_ describes a kind-1 upgrade, the fake
// reports a 1000-byte total, and reports_ counts calls of the callback handed to the dialog.
class UpgradeWindowTest : public ::testing::Test {
 protected:
  UpgradeWindowTest() {
    info_.kind = 1;
    info_.productName = "卡托工作室";
    info_.versionFrom = "3.2";
    info_.versionTo = "3.3.0.12";
    info_.detailsUrl = "https://example.invalid/notes";
    controller_.total = 1000;
  }

  // Opens the window and lets the presenter initialise.
  CDlgSmartUpgrade& Open() {
    // The lambda is the dialog's report callback; InstallingAnimatesTheTitleThenFinishes expects
    // it to have run once by the time installation starts.
    dialog_ = std::make_unique<CDlgSmartUpgrade>(controller_, info_, [this] { ++reports_; });
    dialog_->Open();
    // Lets the initialisation posted by Open run before waiting on the preparation timer.
    QCoreApplication::processEvents();
    SettlePreparation();
    return *dialog_;
  }

  // Lets the preparation's worker end and the window's poll see it.
  void SettlePreparation() {
    // The preparation timer stops once the worker has ended and the poll has seen it. The wait
    // allows up to 60000 ms.
    ASSERT_TRUE(QTest::qWaitFor([this] { return !dialog_->TimerRunning(IUpgradeView::kPrepareTimer); }, 60000));
  }

  // Reads the text of a button, otherwise of a label.
  QString Text(UpgradeControl control) const {
    QWidget* widget = dialog_->Control(control);
    if (auto* button = qobject_cast<QPushButton*>(widget)) return button->text();
    return qobject_cast<QLabel*>(widget)->text();
  }
  bool Shown(UpgradeControl control) const { return !dialog_->Control(control)->isHidden(); }
  bool Enabled(UpgradeControl control) const { return dialog_->Control(control)->isEnabled(); }
  int Progress() const {
    return qobject_cast<QProgressBar*>(dialog_->Control(UpgradeControl::kProgress))->value();
  }

  UpgradeDialogInfo info_;
  FakeController controller_;
  kttest::ScriptedPrompt prompt_;
  kttest::PromptInstall install_{prompt_};
  std::unique_ptr<CDlgSmartUpgrade> dialog_;
  int reports_ = 0;
};

TEST_F(UpgradeWindowTest, WithoutANotificationAreaHidingMinimisesSoTheWindowStaysReachable) {
  // The offscreen display has no notification area, as some desktops have none.
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
  Open();
  ASSERT_EQ(dialog_->ShownPhase(), UpgradePhase::kDownloading);
  // Answering No minimises the window instead of hiding it. The presenter keeps running, and the
  // window stays reachable from the taskbar.
  prompt_.answers = {PromptAnswer::kNo};  // "quit this upgrade?" no: hide instead
  emit dialog_->closeRequested();
  QCoreApplication::processEvents();
  EXPECT_FALSE(dialog_->Presenter().Ended());
  EXPECT_TRUE(dialog_->isVisible()) << "a hidden window could not be brought back";
  EXPECT_TRUE(dialog_->isMinimized());
  EXPECT_FALSE(dialog_->IsShownNormally());
}

TEST_F(UpgradeWindowTest, HasTheTemplateSizeAndTheIconWithItsToolTip) {
  Open();
  // 328 by 175 dialog units convert to 492 by 284 pixels, and both forms are checked.
  EXPECT_EQ(dialog_->size(), skin::DialogUnitsToPixels(328, 175));
  EXPECT_EQ(dialog_->size(), QSize(492, 284));
  EXPECT_EQ(dialog_->TrayIcon()->toolTip(), QStringLiteral("卡托自动更新程序"));
  EXPECT_TRUE(dialog_->TrayIcon()->isVisible());
  ASSERT_EQ(dialog_->TrayMenu()->actions().size(), 2);
  EXPECT_EQ(dialog_->TrayOpenAction()->text(), QStringLiteral("打开"));
  EXPECT_EQ(dialog_->TrayCloseAction()->text(), QStringLiteral("关闭"));
}

TEST_F(UpgradeWindowTest, WaitingForTheUserShowsTheUpdateOnOffer) {
  // With oldNetLibrary set, the window waits for the user instead of preparing at once.
  // prepareCalls stays 0 until Update is clicked.
  controller_.oldNetLibrary = true;
  Open();
  EXPECT_EQ(dialog_->TitleText(), QStringLiteral("卡托工作室"));
  EXPECT_EQ(Text(UpgradeControl::kHeading), QStringLiteral("当前有以下可用更新"));
  EXPECT_EQ(Text(UpgradeControl::kSize), QStringLiteral("下载大小:"));
  EXPECT_EQ(Text(UpgradeControl::kDetailsLink), QStringLiteral("详情"));
  EXPECT_TRUE(Shown(UpgradeControl::kDetailsLink));
  EXPECT_FALSE(Shown(UpgradeControl::kProgress));
  EXPECT_FALSE(Shown(UpgradeControl::kHint));
  EXPECT_FALSE(Shown(UpgradeControl::kFileList));
  EXPECT_EQ(Text(UpgradeControl::kMainButton), QStringLiteral("更新"));
  EXPECT_TRUE(Enabled(UpgradeControl::kMainButton));
  EXPECT_EQ(Text(UpgradeControl::kCancelButton), QStringLiteral("取消"));
  EXPECT_EQ(controller_.prepareCalls, 0);

  // The user's click starts it.
  QTest::mouseClick(qobject_cast<QPushButton*>(dialog_->Control(UpgradeControl::kMainButton)),
                    Qt::LeftButton);
  // The click starts preparation, which is waited for again before its one call and the download
  // phase are checked.
  SettlePreparation();
  EXPECT_EQ(controller_.prepareCalls, 1);
  EXPECT_EQ(dialog_->ShownPhase(), UpgradePhase::kDownloading);
}

// The servers take their time: the window goes on handling its events, and the close
// command asks and ends it while the preparation still waits.
TEST_F(UpgradeWindowTest, AnswersEventsAndQuitsWhilePreparing) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The fake's preparation blocks for up to 30 s, or until release is set, so the window can be
  // checked mid-preparation.
  controller_.duringPrepare = [released] { released.wait_for(std::chrono::seconds(30)); };
  dialog_ = std::make_unique<CDlgSmartUpgrade>(controller_, info_, [this] { ++reports_; });
  dialog_->Open();
  bool answered = false;
  // A zero-delay timer fires only when the event loop runs again. Its firing proves the window
  // still handles events while preparation waits.
  QTimer::singleShot(0, dialog_.get(), [&answered] { answered = true; });  // after the initialisation
  EXPECT_TRUE(QTest::qWaitFor([&answered] { return answered; }, 10000));
  EXPECT_TRUE(dialog_->Presenter().Preparing());
  EXPECT_TRUE(dialog_->TimerRunning(IUpgradeView::kPrepareTimer));
  EXPECT_EQ(dialog_->TitleText(), QStringLiteral("卡托工作室"));

  prompt_.answers = {PromptAnswer::kYes};
  QSignalSpy finished(dialog_.get(), &QDialog::finished);
  // Yes ends the dialog at once, records a cancel and asks the controller to stop, all before the
  // preparation is released.
  emit dialog_->closeRequested();
  ASSERT_EQ(prompt_.questions.size(), 1u);
  EXPECT_EQ(prompt_.questions[0].text, "确定退出本次更新？");
  EXPECT_EQ(finished.count(), 1);
  EXPECT_EQ(dialog_->Presenter().Outcome(), UpgradeOutcome::kCancelled);
  EXPECT_TRUE(controller_.stopAsked.load());
  release.set_value();
  // No download was started after the cancelled preparation.
  dialog_.reset();  // joins the preparation
  EXPECT_EQ(controller_.startDownloadCalls, 0);
}

TEST_F(UpgradeWindowTest, DownloadingShowsProgressSpeedAndTheListRow) {
  Open();
  EXPECT_EQ(dialog_->ShownPhase(), UpgradePhase::kDownloading);
  EXPECT_EQ(dialog_->TitleText(), QStringLiteral("更新内容"));
  EXPECT_EQ(Text(UpgradeControl::kHeading), QStringLiteral("更新内容："));
  EXPECT_FALSE(Shown(UpgradeControl::kMainButton));
  EXPECT_FALSE(Enabled(UpgradeControl::kMainButton));
  EXPECT_TRUE(Enabled(UpgradeControl::kCancelButton));
  EXPECT_TRUE(Shown(UpgradeControl::kProgress));
  EXPECT_TRUE(Shown(UpgradeControl::kFileList));
  // Before any progress, the size line shows the 1000-byte total formatted as 1000.00B.
  EXPECT_EQ(Text(UpgradeControl::kSize), QStringLiteral("下载大小:1000.00B"));
  EXPECT_TRUE(dialog_->TimerRunning(IUpgradeView::kProgressTimer));

  controller_.downloaded = 500;
  // 500 of 1000 bytes gives 50% in the heading and 500.00B/S as the average speed.
  dialog_->Presenter().OnTimer(IUpgradeView::kProgressTimer);
  EXPECT_EQ(Text(UpgradeControl::kHeading), QStringLiteral("下载进度:50%"));
  EXPECT_EQ(Text(UpgradeControl::kSpeed), QStringLiteral("平均速率:500.00B/S"));
  EXPECT_EQ(Progress(), 49);  // the bar holds back until the installation is done
  const QString name = QStringLiteral("卡托工作室3.3.0.12");
  EXPECT_EQ(dialog_->RowText(), name + QString(48 - name.size(), ' ') + "500.00B/1000.00B");

  // The icon's "关闭" is greyed while the main button is disabled.
  emit dialog_->TrayMenu()->aboutToShow();
  EXPECT_FALSE(dialog_->TrayCloseAction()->isEnabled());
}

TEST_F(UpgradeWindowTest, InstallingAnimatesTheTitleThenFinishes) {
  // Reaching the total in package-and-files mode with result 1 moves to installing. It hides the
  // speed, disables cancel, starts the install timer and calls the report callback once.
  controller_.mode = IUpgradeController::kModePackageAndFiles;
  controller_.result = 1;
  controller_.polls = {InstallThreadState::kRunning, InstallThreadState::kRunning};
  Open();
  controller_.downloaded = controller_.total;
  dialog_->Presenter().OnTimer(IUpgradeView::kProgressTimer);
  EXPECT_EQ(dialog_->ShownPhase(), UpgradePhase::kInstalling);
  EXPECT_EQ(Text(UpgradeControl::kHeading), QStringLiteral("正在更新应用程序文件，请稍候..."));
  EXPECT_FALSE(Shown(UpgradeControl::kSpeed));
  EXPECT_FALSE(Enabled(UpgradeControl::kCancelButton));
  EXPECT_TRUE(dialog_->TimerRunning(IUpgradeView::kInstallTimer));
  EXPECT_EQ(reports_, 1);

  // Each install tick while the thread runs adds one dot to the title, starting from none.
  dialog_->Presenter().OnTimer(IUpgradeView::kInstallTimer);
  EXPECT_EQ(dialog_->TitleText(), QStringLiteral("正在安装更新"));
  dialog_->Presenter().OnTimer(IUpgradeView::kInstallTimer);
  EXPECT_EQ(dialog_->TitleText(), QStringLiteral("正在安装更新."));
  EXPECT_TRUE(dialog_->RowText().endsWith(QStringLiteral("正在安装")));

  // Closing during the installation only hides (or minimises) the window.
  emit dialog_->closeRequested();
  // Closing during installation leaves the window not shown normally, and the presenter goes on.
  EXPECT_FALSE(dialog_->IsShownNormally());
  EXPECT_FALSE(dialog_->Presenter().Ended());

  // The two scripted kRunning polls are used up, so this third tick finds the installer ended and
  // shows the finished view normally again.
  dialog_->Presenter().OnTimer(IUpgradeView::kInstallTimer);  // the installer thread ended
  EXPECT_EQ(dialog_->ShownPhase(), UpgradePhase::kFinished);
  EXPECT_TRUE(dialog_->IsShownNormally());
  EXPECT_EQ(dialog_->TitleText(), QStringLiteral("更新安装完成"));
  EXPECT_EQ(Text(UpgradeControl::kHeading), QStringLiteral("点击\"完成\"按钮启动 卡托工作室！"));
  EXPECT_EQ(Text(UpgradeControl::kMainButton), QStringLiteral("完成"));
  EXPECT_TRUE(Shown(UpgradeControl::kMainButton));
  EXPECT_FALSE(Shown(UpgradeControl::kCancelButton));
  // The Done button takes the place of the hidden Cancel button, so the two share one geometry.
  EXPECT_EQ(dialog_->Control(UpgradeControl::kMainButton)->geometry(),
            dialog_->Control(UpgradeControl::kCancelButton)->geometry());
  EXPECT_EQ(Progress(), 100);
  EXPECT_TRUE(dialog_->RowText().endsWith(QStringLiteral("完成安装")));
  EXPECT_EQ(dialog_->LastBalloon(), QStringLiteral("更新程序已经安装完成"));

  // "完成" restarts the host and ends the window: accepted, icon removed.
  QSignalSpy finished(dialog_.get(), &QDialog::finished);
  // Done restarts the host once, finishes Accepted and hides the tray icon.
  QTest::mouseClick(qobject_cast<QPushButton*>(dialog_->Control(UpgradeControl::kMainButton)),
                    Qt::LeftButton);
  ASSERT_EQ(finished.size(), 1);
  EXPECT_EQ(finished.front().front().toInt(), QDialog::Accepted);
  EXPECT_EQ(controller_.restartHostCalls, 1);
  EXPECT_FALSE(dialog_->TrayIcon()->isVisible());
}

TEST_F(UpgradeWindowTest, ProgramFilesFinishedDrawsTwoLinesInTheHighlightColour) {
  // Files-only mode with a zero total skips downloading and lands straight on the finished-files
  // view. That view has two lines in place of the heading, progress, list, speed and cancel.
  info_.kind = 2;
  controller_.mode = IUpgradeController::kModeProgramFilesOnly;
  controller_.total = 0;
  Open();
  EXPECT_EQ(dialog_->ShownPhase(), UpgradePhase::kFinishedFiles);
  for (UpgradeControl hidden : {UpgradeControl::kHeading, UpgradeControl::kProgress,
                                UpgradeControl::kFileList, UpgradeControl::kSpeed,
                                UpgradeControl::kCancelButton}) {
    EXPECT_FALSE(Shown(hidden));
  }
  EXPECT_EQ(Text(UpgradeControl::kMainButton), QStringLiteral("完成"));
  ASSERT_FALSE(dialog_->FinishedLine(0)->isHidden());
  EXPECT_EQ(dialog_->FinishedLine(0)->text(), QStringLiteral("卡托工作室更新完成"));
  EXPECT_EQ(dialog_->FinishedLine(1)->text(), QStringLiteral("重启软件后生效！"));
  // The second finished line must contain a pixel near RGB(2, 97, 171).
  EXPECT_TRUE(kttest::HasPixelNear(dialog_->FinishedLine(1)->grab().toImage(), QColor(2, 97, 171)));
  EXPECT_EQ(dialog_->LastBalloon(), QStringLiteral("软件已经完成更新"));
}

// The two failure states: what the user is offered next.
TEST_F(UpgradeWindowTest, FailuresOfferRetryOrManualInstallation) {
  struct Case {
    const char* name;
    int result;
    int mode;
    bool installerStarts;
    const char* error;
    bool retryOffered;
    bool manualInstall;
  };
  // Result -1 is a failed download and is offered Retry. The last two cases differ only in
  // errorText, so the choice between Retry and the manual-install link follows the error text.
  const Case cases[] = {
      {"download failed", -1, IUpgradeController::kModePackageOnly, true, "下载失败", true, false},
      {"installer not started", 1, IUpgradeController::kModePackageOnly, false, "安装程序启动失败",
       false, true},
      {"installer failed otherwise", 1, IUpgradeController::kModePackageOnly, false, "安装出错", true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake is rebuilt for each case, and dialog_ is reset at the end of each, so every Open
    // builds a fresh window.
    controller_ = FakeController{};
    controller_.total = 1000;
    controller_.downloaded = 1000;
    controller_.result = c.result;
    controller_.mode = c.mode;
    controller_.installerStartOk = c.installerStarts;
    controller_.errorText = c.error;
    Open();
    dialog_->Presenter().OnTimer(IUpgradeView::kProgressTimer);
    EXPECT_TRUE(Shown(UpgradeControl::kError));
    EXPECT_EQ(Text(UpgradeControl::kError), QString::fromUtf8(c.error));
    EXPECT_FALSE(Shown(UpgradeControl::kProgress));
    EXPECT_EQ(Text(UpgradeControl::kCancelButton), QStringLiteral("退出"));
    EXPECT_EQ(Shown(UpgradeControl::kMainButton), c.retryOffered);
    if (c.retryOffered) {
      EXPECT_EQ(Text(UpgradeControl::kMainButton), QStringLiteral("重试"));
    }
    EXPECT_EQ(Shown(UpgradeControl::kActionLink), c.manualInstall);
    if (c.manualInstall) {
      EXPECT_EQ(Text(UpgradeControl::kActionLink), QStringLiteral("点此手工安装"));
    }
    dialog_.reset();
  }
}

// A double-click toggles between hidden and shown. The balloon click and the Open action only
// show, so a shown window stays shown.
TEST_F(UpgradeWindowTest, IconDoubleClickHidesAndRestores) {
  Open();
  ASSERT_TRUE(dialog_->IsShownNormally());
  emit dialog_->TrayIcon()->activated(QSystemTrayIcon::DoubleClick);
  EXPECT_FALSE(dialog_->IsShownNormally());
  emit dialog_->TrayIcon()->activated(QSystemTrayIcon::DoubleClick);
  EXPECT_TRUE(dialog_->IsShownNormally());
  emit dialog_->TrayIcon()->activated(QSystemTrayIcon::DoubleClick);
  emit dialog_->TrayIcon()->messageClicked();
  EXPECT_TRUE(dialog_->IsShownNormally());
  dialog_->TrayOpenAction()->trigger();
  EXPECT_TRUE(dialog_->IsShownNormally());
}

TEST_F(UpgradeWindowTest, CancelAsksAndEndsOnlyOnYes) {
  Open();
  QSignalSpy finished(dialog_.get(), &QDialog::finished);
  auto* cancel = qobject_cast<QPushButton*>(dialog_->Control(UpgradeControl::kCancelButton));
  prompt_.answers = {PromptAnswer::kNo, PromptAnswer::kYes};
  // No hides the window with the "running" balloon and leaves the dialog alive.
  QTest::mouseClick(cancel, Qt::LeftButton);
  ASSERT_EQ(prompt_.questions.size(), 1u);
  EXPECT_EQ(prompt_.questions[0].text, "确定退出本次更新？");
  EXPECT_EQ(prompt_.questions[0].caption, "在线升级");
  EXPECT_EQ(finished.size(), 0);
  EXPECT_FALSE(dialog_->IsShownNormally());  // "No" hides with the balloon
  EXPECT_EQ(dialog_->LastBalloon(), QStringLiteral("更新程序正在运行中"));

  dialog_->ShowNormally();
  // This takes the queued Yes and ends Rejected with a cancel and the progress timer stopped.
  dialog_->TrayCloseAction()->trigger();  // the icon menu's close is the cancel path
  ASSERT_EQ(finished.size(), 1);
  EXPECT_EQ(finished.front().front().toInt(), QDialog::Rejected);
  EXPECT_EQ(dialog_->Presenter().Outcome(), UpgradeOutcome::kCancelled);
  EXPECT_FALSE(dialog_->TimerRunning(IUpgradeView::kProgressTimer));
}

// The quit question is the window's own box: modal, owned by the window (its transient
// for a window manager) and put back on top when the window is brought to the front,
// as nothing else keeps it there without a window manager. The download that ends
// behind it waits for the answer: "no" goes on to the installer once, "yes" ends as a
// cancel without it.
TEST_F(UpgradeWindowTest, QuitQuestionIsTheWindowsTransientAndHoldsTheUpgrade) {
  // The real Qt prompt replaces the scripted one here, so the question is a CSkinMessageBox that
  // the handler answers once it appears.
  CQtPrompt windowedPrompt;
  kttest::PromptInstall install(windowedPrompt);
  for (PromptAnswer answer : {PromptAnswer::kNo, PromptAnswer::kYes}) {
    SCOPED_TRACE(answer == PromptAnswer::kYes ? "yes" : "no");
    controller_ = FakeController{};
    controller_.total = 1000;
    Open();
    QSignalSpy finished(dialog_.get(), &QDialog::finished);
    bool asked = false;
    kttest::AnswerWhenShown<CSkinMessageBox>([&](CSkinMessageBox* box) {
      asked = true;
      EXPECT_EQ(box->Text(), QStringLiteral("确定退出本次更新？"));
      EXPECT_TRUE(box->isModal());
      EXPECT_EQ(box->parentWidget(), dialog_.get());
      ASSERT_NE(box->windowHandle(), nullptr);
      EXPECT_EQ(box->windowHandle()->transientParent(), dialog_->windowHandle());
      // The download ends while the user thinks; the window's ticks go on.
      controller_.downloaded = controller_.total;
      controller_.result = 1;
      const int ticks = controller_.resultCalls;
      // With the box open for 2.5 s, resultCalls must not move: the finished download is not acted
      // on, and no installer starts while the question waits.
      QTest::qWait(2500);
      EXPECT_EQ(controller_.resultCalls, ticks);
      EXPECT_TRUE(controller_.startInstallerWaits.empty());
      EXPECT_EQ(dialog_->ShownPhase(), UpgradePhase::kDownloading);
      EXPECT_EQ(Text(UpgradeControl::kHeading), QStringLiteral("下载进度:100%"));
      // Brought to the front (the icon, the balloon): the question stays on top of it.
      dialog_->ShowNormally();
      EXPECT_TRUE(box->isVisible());
      EXPECT_EQ(QApplication::activeModalWidget(), box);
      // In this box, button 0 answers Yes and button 1 answers No.
      box->ButtonAt(answer == PromptAnswer::kYes ? 0 : 1)->click();
    });
    auto* cancel = qobject_cast<QPushButton*>(dialog_->Control(UpgradeControl::kCancelButton));
    QTest::mouseClick(cancel, Qt::LeftButton);
    ASSERT_TRUE(asked);
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.size() == 1; }, 10000));
    const bool yes = answer == PromptAnswer::kYes;
    // Yes ends Rejected as a cancel with no installer. No resumes the upgrade, starts the
    // installer once and ends Accepted as finished.
    EXPECT_EQ(finished.front().front().toInt(), yes ? QDialog::Rejected : QDialog::Accepted);
    EXPECT_EQ(controller_.startInstallerWaits.size(), yes ? 0u : 1u);
    EXPECT_EQ(dialog_->Presenter().Outcome(),
              yes ? UpgradeOutcome::kCancelled : UpgradeOutcome::kFinished);
    dialog_.reset();
  }
}

}  // namespace
