// Questions from worker threads: the dialog runs on the GUI thread, the answer comes
// back to the worker, and the GUI thread keeps handling events while the worker
// waits. A GUI that has stopped answers at once with the safe default.
#include "qtui/qt_prompt.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "common/account_store.h"
#include "common/launch_records.h"
#include "common/md5.h"
#include "common/text.h"
#include "platform/process.h"
#include "qtui/dlg_auth.h"
#include "qtui/dlg_pack_install_tip.h"
#include "qtui/ui_service.h"
#include "skin/hyperlink.h"
#include "skin/message_box.h"
#include "tests/qtui/qt_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

class WorkerPromptTest : public ::testing::Test {
 protected:
  WorkerPromptTest() { PromptSlot::Set(&prompt_); }
  ~WorkerPromptTest() override { PromptSlot::Set(nullptr); }

  // Runs `ask` on a worker thread while the GUI thread keeps its event loop going;
  // returns once the worker is done. Counts the GUI's timer ticks meanwhile.
  template <typename T>
  T AskFromWorker(std::function<T()> ask) {
    std::packaged_task<T()> task(std::move(ask));
    std::future<T> answer = task.get_future();
    std::thread worker(std::move(task));
    QTimer heartbeat;
    QObject::connect(&heartbeat, &QTimer::timeout, [this] { ++guiTicks_; });
    heartbeat.start(5);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        10000));
    worker.join();
    return answer.get();
  }

  CQtPrompt prompt_;
  std::atomic<int> guiTicks_{0};
};

TEST_F(WorkerPromptTest, InstallTipRunsOnTheGuiThreadAndAnswersTheWorker) {
  QThread* dialogThread = nullptr;
  int ticksWhileShown = 0;
  kttest::AnswerWhenShown<CDlgPackInstallTip>([&](CDlgPackInstallTip* tip) {
    dialogThread = tip->thread();
    ticksWhileShown = guiTicks_;
    // Let the GUI run on for a while with the dialog up: it is not blocked.
    QTimer::singleShot(100, tip->RetryButton(), [tip] { tip->RetryButton()->click(); });
  });
  std::thread::id workerId;
  const PromptAnswer answer = AskFromWorker<PromptAnswer>([&] {
    workerId = std::this_thread::get_id();
    return Prompt().AskCloseRunningHost("卡托工作室", 4242);
  });
  EXPECT_EQ(answer, PromptAnswer::kRetry);
  EXPECT_EQ(dialogThread, QCoreApplication::instance()->thread());
  EXPECT_NE(workerId, std::this_thread::get_id());
  EXPECT_GT(guiTicks_.load(), ticksWhileShown);  // the heartbeat went on while it waited
}

TEST_F(WorkerPromptTest, LinkBoxShowsTheLinksUnderTheText) {
  QStringList shown;
  QString text;
  kttest::AnswerWhenShown<CSkinMessageBox>([&](CSkinMessageBox* box) {
    text = box->Text();
    for (CSkinHyperlink* link : box->findChildren<CSkinHyperlink*>()) shown << link->text();
    box->ButtonAt(0)->click();
  });
  const PromptAnswer answer = AskFromWorker<PromptAnswer>([] {
    return Prompt().ShowLinkMessage("Body", "注意", {{"Site", "http://s/a"}, {"Help", "https://s/h"}},
                                    PromptButtons::kRetryCancel, PromptIcon::kExclamation);
  });
  EXPECT_EQ(answer, PromptAnswer::kRetry);
  EXPECT_EQ(text, "Body");
  EXPECT_EQ(shown, (QStringList{"Site", "Help"}));
}

TEST(OpenLinkTest, RefusesWhatIsNotAWebPage) {
  for (const char* target : {"file:///etc/passwd", "javascript:alert(1)", "/usr/bin/xterm", "--version"}) {
    SCOPED_TRACE(target);
    EXPECT_FALSE(OpenLink(target));
  }
}

TEST_F(WorkerPromptTest, AccountComesBackAsItsMD5) {
  kttest::TempDir dir;
  kttest::ScopedEnv config("XDG_CONFIG_HOME", dir.Path().c_str());
  kttest::AnswerWhenShown<CDlgAuth>([](CDlgAuth* dialog) {
    dialog->AccountEdit()->setText("worker-user");
    dialog->PasswordEdit()->setText("worker-pw");
    dialog->OkButton()->click();
  });
  std::pair<std::string, std::string> given;
  const bool ok = AskFromWorker<bool>([&] { return Prompt().AskAccount(given.first, given.second); });
  EXPECT_TRUE(ok);
  EXPECT_EQ(given.first, "worker-user");
  EXPECT_EQ(given.second, MD5OfText("worker-pw"));
}

// What was typed is kept once it has logged in, with the "记住密码" choice, for the
// host and for later runs; a login that was not confirmed keeps nothing.
TEST_F(WorkerPromptTest, TypedAccountIsSavedOnceItLogsIn) {
  kttest::TempDir dir;
  kttest::ScopedEnv config("XDG_CONFIG_HOME", dir.Path().c_str());
  GlobalUpdateInfo().productId = 5150;
  const std::string keys[] = {CAccountStore::ProductKey(5150), CAccountStore::kShareAccountKey};
  auto typeAccount = [this](const char* user, bool remember) {
    kttest::AnswerWhenShown<CDlgAuth>([user, remember](CDlgAuth* dialog) {
      dialog->AccountEdit()->setText(user);
      dialog->PasswordEdit()->setText("typed-pw");
      dialog->RememberBox()->setChecked(remember);
      dialog->OkButton()->click();
    });
    std::pair<std::string, std::string> given;
    EXPECT_TRUE(AskFromWorker<bool>([&] { return Prompt().AskAccount(given.first, given.second); }));
  };

  typeAccount("typed-user", true);
  StoredAccount stored;
  for (const std::string& key : keys) EXPECT_FALSE(CAccountStore::Read(key, stored)) << key;
  Prompt().KeepLoggedInAccount();
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(CAccountStore::Read(key, stored));
    EXPECT_EQ(stored.userName, "typed-user");
    EXPECT_EQ(stored.password, MD5OfText("typed-pw"));
    EXPECT_EQ(stored.passwordLength, 8u);
    EXPECT_EQ(stored.rememberPassword, 1u);
  }

  // Declined: the confirmation of another login saves nothing over it.
  kttest::AnswerWhenShown<CDlgAuth>([](CDlgAuth* dialog) { dialog->Dismiss(); });
  std::pair<std::string, std::string> given;
  EXPECT_FALSE(AskFromWorker<bool>([&] { return Prompt().AskAccount(given.first, given.second); }));
  Prompt().KeepLoggedInAccount();
  ASSERT_TRUE(CAccountStore::Read(keys[0], stored));
  EXPECT_EQ(stored.userName, "typed-user");
  GlobalUpdateInfo().productId = 0;
}

TEST_F(WorkerPromptTest, MessageBoxClosedGivesTheSafeAnswer) {
  struct Case {
    PromptButtons buttons;
    int clickButton;  // -1: close the box
    PromptAnswer expected;
  };
  const Case cases[] = {
      {PromptButtons::kYesNo, 0, PromptAnswer::kYes},
      {PromptButtons::kYesNo, -1, PromptAnswer::kNo},
      {PromptButtons::kRetryCancel, 0, PromptAnswer::kRetry},
      {PromptButtons::kRetryCancel, -1, PromptAnswer::kCancel},
      {PromptButtons::kOk, -1, PromptAnswer::kOk},
  };
  for (const Case& c : cases) {
    QString shownText;
    kttest::AnswerWhenShown<CSkinMessageBox>([&](CSkinMessageBox* box) {
      shownText = box->Text();
      if (c.clickButton < 0) {
        box->close();
      } else {
        box->ButtonAt(static_cast<size_t>(c.clickButton))->click();
      }
    });
    const PromptAnswer answer = AskFromWorker<PromptAnswer>([&] {
      return Prompt().ShowMessage("第一行\r\n第二行", "在线升级", c.buttons, PromptIcon::kQuestion);
    });
    EXPECT_EQ(answer, c.expected);
    EXPECT_EQ(shownText, QStringLiteral("第一行\n第二行"));
  }
}

TEST_F(WorkerPromptTest, StoppedServiceAnswersAtOnceWithTheSafeDefault) {
  CUIService::Instance().Stop();
  ProxyCredentials credentials{"kept", "kept-pw", false};
  const bool given = AskFromWorker<bool>([&] {
    return Prompt().AskProxyCredentials("proxy", credentials);
  });
  const PromptAnswer answer = AskFromWorker<PromptAnswer>([] {
    return Prompt().ShowMessage("?", "在线升级", PromptButtons::kYesNo, PromptIcon::kQuestion);
  });
  CUIService::Instance().Start();
  EXPECT_FALSE(given);
  EXPECT_EQ(credentials.user, "kept");
  EXPECT_EQ(answer, PromptAnswer::kNo);
}

// The service's lines name the thread that runs its tasks and its exit signal, and say
// when its loop runs and when it leaves.
TEST(UIServiceLogTest, StartRunningExitAndStopLinesNameTheirHandles) {
  CUIService::Instance().Stop();
  kttest::ThreadLog log;
  CUIService::Instance().Start();
  QCoreApplication::processEvents();
  CUIService::Instance().Stop();
  CUIService::Instance().Start();
  const std::string thread = StrFormat("Thread handle:0x%x,Exit signal handle:0x", platform::CurrentThreadId());
  const std::string text = log.Text();
  for (const char* line : {"[INFO]: Start UIService success!", "[INFO]: UIService is running!",
                           "[INFO]: Wait ui service exit!", "[INFO]: UIService exit now!"}) {
    SCOPED_TRACE(line);
    const size_t at = text.find(std::string(line) + thread);
    ASSERT_NE(at, std::string::npos) << text;
    const size_t handle = at + std::strlen(line) + thread.size();
    EXPECT_NE(text.substr(handle, 2), "0.") << "placeholder exit signal handle";
  }
  EXPECT_LT(text.find("UIService is running!"), text.find("Wait ui service exit!"));
  EXPECT_LT(text.find("UIService exit now!"), text.find("Wait ui service exit ok!."));
}

TEST_F(WorkerPromptTest, StopReleasesAWorkerWhoseQuestionWasNotRunYet) {
  // The worker queues its question; the GUI stops the service before running it.
  std::atomic<bool> ran{false};
  std::promise<bool> result;
  std::thread worker([&] {
    result.set_value(CUIService::Instance().Run([&] { ran = true; }));
  });
  // Give the worker time to queue without letting the GUI run the task.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  CUIService::Instance().Stop();
  worker.join();
  CUIService::Instance().Start();
  EXPECT_FALSE(result.get_future().get());
  EXPECT_FALSE(ran);
}

}  // namespace
