// The upgrade dialog's behaviour, driven without widgets: a scripted controller, a
// recording view and a scripted prompt.
#include "app/upgrade_presenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/exit_status.h"
#include "app/size_text.h"
#include "tests/app/presenter_fakes.h"
#include "tests/support/eventually.h"

namespace {

using kttest::FakeController;
using kttest::RecordingView;
using kttest::ScriptedPrompt;
using C = UpgradeControl;

// Timer 1 is the once-a-second progress tick, timer 2 the install poll that also animates the
// title.
constexpr int kTimer1 = IUpgradeView::kProgressTimer;
constexpr int kTimer2 = IUpgradeView::kInstallTimer;

class PresenterTest : public ::testing::Test {
 public:  // the case tables below arrange through the fixture
  // install_ makes prompt_ the prompt for the fixture's lifetime; prompt_ is declared first, so it
  // exists before install_ uses it.
  PresenterTest() : install_(prompt_) {
    info_.kind = 1;
    info_.productName = "Foo";
    info_.versionFrom = "1.0.0.1";
    info_.versionTo = "1.0.0.2";
    info_.detailsUrl = "http://example.invalid/details";
  }

  CUpgradePresenter& Presenter() {
    // Created on first use, so a test can script controller_ and info_ beforehand; the report
    // callback counts calls in reports_.
    if (!presenter_) {
      presenter_ =
          std::make_unique<CUpgradePresenter>(controller_, view_, info_, [this] { ++reports_; });
    }
    return *presenter_;
  }

  // Initialises and lets the download run to completion on the next tick.
  void StartAndComplete(int mode) {
    controller_.mode = mode;
    controller_.total = 1000;
    Presenter().OnInit();
    kttest::SettlePreparation(Presenter(), view_);
    // With the downloaded count equal to the total and result 1, the next progress tick sees a
    // finished download.
    controller_.downloaded = 1000;
    controller_.result = 1;
    Presenter().OnTimer(kTimer1);
  }

  void ExpectFinishedPackageState() {
    EXPECT_EQ(view_.Text(C::kHeading), "点击\"完成\"按钮启动 Foo！");
    EXPECT_EQ(view_.title, "更新安装完成");
    EXPECT_EQ(view_.Text(C::kMainButton), "完成");
    EXPECT_TRUE(view_.IsShown(C::kMainButton));
    EXPECT_TRUE(view_.IsEnabled(C::kMainButton));
    EXPECT_TRUE(view_.mainMoved);
    EXPECT_FALSE(view_.IsShown(C::kCancelButton));
    EXPECT_FALSE(view_.IsShown(C::kHint));
    EXPECT_FALSE(view_.IsShown(C::kDetailsLink));
    EXPECT_GE(view_.showNormallyCalls, 1);
    ASSERT_FALSE(view_.balloons.empty());
    EXPECT_EQ(view_.balloons.back(),
              std::make_pair(std::string("卡托软件提醒您:"), std::string("更新程序已经安装完成")));
    EXPECT_EQ(Presenter().Phase(), UpgradePhase::kFinished);
    EXPECT_EQ(Presenter().Outcome(), UpgradeOutcome::kFinished);
    EXPECT_FALSE(view_.ended.has_value());
  }

  UpgradeDialogInfo info_;
  FakeController controller_;
  RecordingView view_;
  ScriptedPrompt prompt_;
  kttest::PromptInstall install_;
  int reports_ = 0;
  // Declared last, so the presenter is destroyed first, before the controller and view it refers
  // to.
  std::unique_ptr<CUpgradePresenter> presenter_;
};

// --- start ---

TEST_F(PresenterTest, StartsAtOnceIntoTheDownloadingState) {
  controller_.total = 10240;
  Presenter().OnInit();
  kttest::SettlePreparation(Presenter(), view_);

  EXPECT_EQ(controller_.prepareCalls, 1);
  EXPECT_EQ(controller_.startDownloadCalls, 1);
  // After preparation only the progress timer runs, at 1000 ms; the preparation timer has been
  // stopped.
  EXPECT_EQ(view_.timers, (std::map<int, int>{{kTimer1, 1000}}));
  // The list name is the product name followed by versionTo, with no separator.
  EXPECT_EQ(view_.listName, "Foo1.0.0.2");
  EXPECT_EQ(view_.title, "更新内容");
  EXPECT_EQ(view_.Text(C::kHeading), "更新内容：");
  // 10240 bytes is above 1024, so it is divided once: 10.00KB.
  EXPECT_EQ(view_.Text(C::kSize), "下载大小:10.00KB");
  EXPECT_TRUE(view_.IsShown(C::kProgress));
  EXPECT_TRUE(view_.IsShown(C::kFileList));
  EXPECT_FALSE(view_.IsShown(C::kDetailsLink));
  EXPECT_FALSE(view_.IsShown(C::kHint));
  EXPECT_FALSE(view_.IsShown(C::kMainButton));
  EXPECT_FALSE(view_.IsEnabled(C::kMainButton));
  EXPECT_EQ(view_.Text(C::kCancelButton), "取消");
  EXPECT_TRUE(view_.IsEnabled(C::kCancelButton));
  // While the download runs, the icon menu's close entry is disabled; it is enabled while
  // preparation runs (see below).
  EXPECT_FALSE(Presenter().TrayCloseEnabled());
  EXPECT_EQ(view_.phases,
            (std::vector<UpgradePhase>{UpgradePhase::kInitial, UpgradePhase::kDownloading}));
}

TEST_F(PresenterTest, OldNetworkLibraryWaitsForTheUserUnlessTheServiceDecides) {
  struct Case {
    int kind;
    bool oldLibrary;
    bool startsAtOnce;
  } cases[] = {{1, true, false}, {2, true, false}, {0, true, true}, {1, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " old " << c.oldLibrary);
    FakeController controller;
    RecordingView view;
    controller.oldNetLibrary = c.oldLibrary;
    info_.kind = c.kind;
    // An empty report callback is allowed; these cases never reach the report.
    CUpgradePresenter presenter(controller, view, info_, {});
    presenter.OnInit();
    kttest::SettlePreparation(presenter, view);
    EXPECT_EQ(controller.prepareCalls, c.startsAtOnce ? 1 : 0);
    if (!c.startsAtOnce) {
      EXPECT_EQ(view.title, "Foo");
      EXPECT_EQ(view.Text(C::kMainButton), "更新");
      EXPECT_TRUE(view.IsEnabled(C::kMainButton));
      EXPECT_TRUE(view.IsEnabled(C::kCancelButton));
      EXPECT_FALSE(view.IsShown(C::kFileList));
      EXPECT_FALSE(view.IsShown(C::kProgress));
      EXPECT_EQ(view.Text(C::kSize), "下载大小:");
      EXPECT_TRUE(presenter.CanStartOrRetry());
      // The user's click starts it, and the heading says the package is being fetched.
      presenter.OnMainButton();
      kttest::SettlePreparation(presenter, view);
      EXPECT_EQ(controller.prepareCalls, 1);
      EXPECT_EQ(view.Text(C::kHeading), "正在获取升级包文件，请稍候...");
    }
  }
}

TEST_F(PresenterTest, DetailsLinkOnlyForWebAddresses) {
  struct Case {
    const char* url;
    bool shown;
  } cases[] = {{"http://example.invalid/a", true},
               {"HTTPS://example.invalid/a", true},
               {"", false},
               {"file:///usr/bin/xterm", false},
               {"/usr/bin/xterm", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    FakeController controller;
    controller.oldNetLibrary = true;  // stay in the initial state
    RecordingView view;
    info_.detailsUrl = c.url;
    CUpgradePresenter presenter(controller, view, info_, {});
    presenter.OnInit();
    kttest::SettlePreparation(presenter, view);
    EXPECT_EQ(view.IsShown(C::kDetailsLink), c.shown);
    if (c.shown) {
      EXPECT_EQ(view.Text(C::kDetailsLink), "详情");
    }
    presenter.OnDetailsLink();
    EXPECT_EQ(view.links, c.shown ? std::vector<std::string>{c.url} : std::vector<std::string>{});
  }
}

TEST_F(PresenterTest, ListNameAddsTheBuildNumberToShortVersions) {
  struct Case {
    const char* versionTo;
    int build;
    const char* name;
  } cases[] = {
      {"2.2.0.5", 0, "Foo2.2.0.5"}, {"2.2.0", 7, "Foo2.2.0.7"}, {"2.2.0.x", 3, "Foo2.2.0.x.3"}};
  for (const Case& c : cases) {
    info_.versionTo = c.versionTo;
    info_.buildNumber = c.build;
    EXPECT_EQ(UpgradeListName(info_), c.name);
  }
}

TEST_F(PresenterTest, DialogInfoComesFromTheUpdateRecord) {
  UpdateInfo update{};
  update.kind = 2;
  SetFieldText(update.productName, "Bar");
  SetFieldText(update.versionFrom, "1.0");
  SetFieldText(update.versionTo, "2.0");
  SetFieldText(update.detailsUrl, "http://x.invalid");
  SetFieldText(update.description, "fixes");
  // The build number is passed in beside the update record and lands in the dialog info.
  UpgradeDialogInfo info = MakeUpgradeDialogInfo(update, 9);
  EXPECT_EQ(info.kind, 2);
  EXPECT_EQ(info.productName, "Bar");
  EXPECT_EQ(info.versionFrom, "1.0");
  EXPECT_EQ(info.versionTo, "2.0");
  EXPECT_EQ(info.detailsUrl, "http://x.invalid");
  EXPECT_EQ(info.description, "fixes");
  EXPECT_EQ(info.buildNumber, 9);
}

// --- preparation ---

TEST_F(PresenterTest, FinalPreparationFailureEndsThroughTheCancelPath) {
  // kFailedForGood ends the dialog rejected, with no download and no timer left running.
  controller_.prepareResult = PrepareResult::kFailedForGood;
  Presenter().OnInit();
  kttest::SettlePreparation(Presenter(), view_);
  EXPECT_EQ(view_.ended, std::optional<bool>(false));
  EXPECT_EQ(Presenter().Outcome(), UpgradeOutcome::kPreparationFailed);
  EXPECT_EQ(controller_.startDownloadCalls, 0);
  EXPECT_TRUE(view_.timers.empty());
}

TEST_F(PresenterTest, OtherPreparationFailureLeavesTheButtonToTryAgain) {
  controller_.prepareResult = PrepareResult::kFailed;
  Presenter().OnInit();
  kttest::SettlePreparation(Presenter(), view_);
  EXPECT_FALSE(view_.ended.has_value());
  EXPECT_EQ(Presenter().Outcome(), UpgradeOutcome::kPreparationFailed);
  EXPECT_TRUE(Presenter().CanStartOrRetry());
  EXPECT_TRUE(view_.timers.empty());
  // The retry prepares again, and this time succeeds, so the download starts and the outcome
  // returns to running.
  controller_.prepareResult = PrepareResult::kReady;
  Presenter().OnMainButton();
  kttest::SettlePreparation(Presenter(), view_);
  EXPECT_EQ(controller_.startDownloadCalls, 1);
  EXPECT_EQ(Presenter().Outcome(), UpgradeOutcome::kRunning);
}

// The controller's preparation waits for the servers: the dialog's thread goes on,
// and a quit while it waits ends the dialog and stops the preparation.
TEST_F(PresenterTest, PreparationRunsOnAWorkerAndQuittingWhileItWaitsStopsIt) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<std::thread::id> preparedOn;
  // Records the worker's thread id and then blocks until the test releases it.
  controller_.duringPrepare = [&] {
    preparedOn.set_value(std::this_thread::get_id());
    released.wait();
  };
  Presenter().OnInit();
  // OnInit came back while Prepare still waits on the worker.
  EXPECT_NE(preparedOn.get_future().get(), std::this_thread::get_id());
  EXPECT_TRUE(Presenter().Preparing());
  EXPECT_TRUE(view_.Running(IUpgradeView::kPrepareTimer));
  EXPECT_FALSE(view_.IsEnabled(C::kMainButton));
  // Unlike the download phase, the icon menu's close entry is enabled while preparation runs.
  EXPECT_TRUE(Presenter().TrayCloseEnabled());
  // Nothing is asked of a user who is not there while preparation runs.
  EXPECT_FALSE(Presenter().QuestionWhileWaiting().has_value());
  Presenter().OnTimer(IUpgradeView::kPrepareTimer);  // not done: nothing changes
  EXPECT_EQ(controller_.startDownloadCalls, 0);

  prompt_.answers = {PromptAnswer::kYes};
  Presenter().OnClose();
  ASSERT_EQ(prompt_.questions.size(), 1u);
  EXPECT_EQ(prompt_.questions[0].text, "确定退出本次更新？");
  EXPECT_EQ(view_.ended, std::optional<bool>(false));
  EXPECT_EQ(Presenter().Outcome(), UpgradeOutcome::kCancelled);
  EXPECT_TRUE(controller_.stopAsked.load());
  EXPECT_TRUE(view_.timers.empty());

  // The worker waits on the future and never checks the stop request, so it must be released
  // before the presenter's destructor joins it.
  release.set_value();
  presenter_.reset();  // joins the worker
  EXPECT_EQ(controller_.prepareCalls, 1);
  EXPECT_EQ(controller_.startDownloadCalls, 0);
}

TEST_F(PresenterTest, PresenterGoingWhilePreparingAsksTheStopAndJoins) {
  std::atomic<bool> entered{false};
  // Spins until the stop is requested, so destroying the presenter returns only if it asks for the
  // stop before joining.
  controller_.duringPrepare = [&] {
    entered = true;
    while (!controller_.stopAsked.load()) std::this_thread::yield();
  };
  Presenter().OnInit();
  while (!entered.load()) std::this_thread::yield();
  presenter_.reset();  // would wait for ever without the stop
  EXPECT_TRUE(controller_.stopAsked.load());
}

// Where nobody clicks, the presenter gives the question for the state it waits in and
// acts on the answer.
struct WaitingCase {
  const char* name;
  std::function<void(PresenterTest&)> arrange;
  // Empty when the state asks nothing; the test then expects the package folder to have been
  // opened instead.
  std::optional<std::string> question;  // none: nothing to ask
  PromptButtons buttons;
  PromptAnswer answer;
  // Restart and Prepare calls expected after the answer, the dialog's end and the outcome.
  int restarts;
  int prepares;  // Prepare calls after the answer
  std::optional<bool> ended;
  UpgradeOutcome outcome;
};

// Runs a download that fails on its first tick, then sets the result back to 0, so a retry's
// preparation and first tick see a download still running.
void FailDownload(PresenterTest& t) {
  t.controller_.errorText = "文件下载过程中出错，请重新升级！";
  t.controller_.result = -1;
  t.Presenter().OnInit();
  kttest::SettlePreparation(t.Presenter(), t.view_);
  t.Presenter().OnTimer(kTimer1);
  t.controller_.result = 0;
}

// Finished files ask to start the host, a failed download and a failed preparation offer retry or
// cancel, the old network library asks to start, and an installer that could not start asks
// nothing.
const WaitingCase kWaitingCases[] = {
    {"FinishedStartsTheHost", [](PresenterTest& t) { t.StartAndComplete(IUpgradeController::kModeProgramFilesOnly); },
     "更新已完成，现在启动“Foo”？", PromptButtons::kYesNo, PromptAnswer::kYes, 1, 1, true, UpgradeOutcome::kFinished},
    {"FinishedNo", [](PresenterTest& t) { t.StartAndComplete(IUpgradeController::kModeProgramFilesOnly); },
     "更新已完成，现在启动“Foo”？", PromptButtons::kYesNo, PromptAnswer::kNo, 0, 1, true, UpgradeOutcome::kFinished},
    {"DownloadFailedRetry", FailDownload, "文件下载过程中出错，请重新升级！", PromptButtons::kRetryCancel,
     PromptAnswer::kRetry, 0, 2, std::nullopt, UpgradeOutcome::kRunning},
    {"DownloadFailedCancel", FailDownload, "文件下载过程中出错，请重新升级！", PromptButtons::kRetryCancel,
     PromptAnswer::kCancel, 0, 1, false, UpgradeOutcome::kDownloadFailed},
    {"PreparationFailedNobodyThere",
     [](PresenterTest& t) {
       t.controller_.prepareResult = PrepareResult::kFailed;
       t.Presenter().OnInit();
       kttest::SettlePreparation(t.Presenter(), t.view_);
     },
     "更新准备失败", PromptButtons::kRetryCancel, PromptAnswer::kCancel, 0, 1, false,
     UpgradeOutcome::kPreparationFailed},
    {"OldNetworkLibraryStart",
     [](PresenterTest& t) {
       t.controller_.oldNetLibrary = true;
       t.Presenter().OnInit();
     },
     "当前有以下可用更新：Foo1.0.0.2。现在开始更新？", PromptButtons::kYesNo, PromptAnswer::kYes, 0, 1,
     std::nullopt, UpgradeOutcome::kRunning},
    {"OldNetworkLibraryDeclined",
     [](PresenterTest& t) {
       t.controller_.oldNetLibrary = true;
       t.Presenter().OnInit();
     },
     "当前有以下可用更新：Foo1.0.0.2。现在开始更新？", PromptButtons::kYesNo, PromptAnswer::kNo, 0, 0, false,
     UpgradeOutcome::kCancelled},
    {"InstallerCouldNotStartNamesThePackageFolder",
     [](PresenterTest& t) {
       t.controller_.installerStartOk = false;
       t.controller_.errorText = "下载完毕，本地安装启动失败";
       t.StartAndComplete(IUpgradeController::kModePackageOnly);
     },
     std::nullopt, PromptButtons::kOk, PromptAnswer::kCancel, 0, 1, false, UpgradeOutcome::kInstallerFailed},
};

// Gives gtest the case name to print instead of the structure's bytes.
void PrintTo(const WaitingCase& c, std::ostream* out) { *out << c.name; }

class WaitingQuestionTest : public PresenterTest, public ::testing::WithParamInterface<WaitingCase> {};

TEST_P(WaitingQuestionTest, QuestionAndAnswerFollowThePhase) {
  const WaitingCase& c = GetParam();
  c.arrange(*this);
  // Asked right after arranging, as a caller with nobody at the window would do.
  std::optional<WaitingQuestion> question = Presenter().QuestionWhileWaiting();
  ASSERT_EQ(question.has_value(), c.question.has_value());
  if (question) {
    EXPECT_EQ(question->text, *c.question);
    EXPECT_EQ(question->buttons, c.buttons);
  }
  Presenter().OnWaitingAnswer(c.answer);
  // Lets a preparation started by a retry or start answer run to its end before the counts are
  // checked.
  kttest::SettlePreparation(Presenter(), view_);
  EXPECT_EQ(controller_.restartHostCalls, c.restarts);
  EXPECT_EQ(controller_.prepareCalls, c.prepares);
  EXPECT_EQ(view_.ended, c.ended);
  EXPECT_EQ(Presenter().Outcome(), c.outcome);
  // With nothing to ask, the answer opens the package folder for a manual installation.
  if (!c.question) {
    EXPECT_EQ(view_.links, std::vector<std::string>{controller_.packageFolder});
  }
}

// The case names become the test names, so each case can be run on its own.
INSTANTIATE_TEST_SUITE_P(Phases, WaitingQuestionTest, ::testing::ValuesIn(kWaitingCases),
                         [](const ::testing::TestParamInfo<WaitingCase>& info) { return info.param.name; });

// --- timer 1: progress ---

TEST_F(PresenterTest, SpeedIsTheAverageOfTheLastThreeSecondsFromThePreparedBaseline) {
  // The speed is measured from the count preparation found, so a resumed download does not count
  // bytes it already had.
  controller_.total = 1000000;
  controller_.downloaded = 1000;  // what preparation found in the breakpoint
  Presenter().OnInit();
  kttest::SettlePreparation(Presenter(), view_);
  struct Tick {
    uint64_t downloaded;
    uint64_t speed;
  } ticks[] = {{2000, 1000},   // 1000 since the baseline
               {5000, 2000},   // (1000 + 3000) / 2
               {6000, 1666},   // (1000 + 3000 + 1000) / 3
               {10000, 2666},  // the first delta has dropped out: (3000 + 1000 + 4000) / 3
               {9000, 1666},   // a count that went back adds nothing: (1000 + 4000 + 0) / 3
               {1000000, 0}};  // everything is there: no speed
  // Each tick's delta joins the window of the last three; the comments in the table trace each
  // average.
  for (const Tick& t : ticks) {
    SCOPED_TRACE(t.downloaded);
    controller_.downloaded = t.downloaded;
    Presenter().OnTimer(kTimer1);
    ASSERT_FALSE(view_.figures.empty());
    EXPECT_EQ(view_.figures.back().averageSpeed, t.speed);
    EXPECT_EQ(view_.Text(C::kSpeed),
              "平均速率:" + FormatSizeText(static_cast<int64_t>(t.speed)) + "/S");
  }
}

// In modes 0 and 1 the bar shows one less than the percentage, so 50% gives 49, 1% gives 0 and
// 100% stays at 99 until the next step; mode 2 shows the percentage itself. A count above the
// total still reads 100%, and 2000 bytes read as 1.95KB since 2000 / 1024 is about 1.953.
TEST_F(PresenterTest, PercentageReachesHundredButTheBarStopsAtNinetyNine) {
  struct Case {
    int mode;
    uint64_t downloaded;
    uint64_t total;
    const char* percentText;
    int bar;
    const char* listStatus;
  } cases[] = {
      {1, 500, 1000, "下载进度:50%", 49, "500.00B/1000.00B"},
      {1, 10, 1000, "下载进度:1%", 0, "10.00B/1000.00B"},
      {1, 1000, 1000, "下载进度:100%", 99, "1000.00B/1000.00B"},
      {0, 1536, 3072, "下载进度:50%", 49, "1.50KB/3.00KB"},
      {2, 1000, 1000, "下载进度:100%", 100, "1000.00B/1000.00B"},
      {2, 333, 1000, "下载进度:33%", 33, "333.00B/1000.00B"},
      {1, 2000, 1000, "下载进度:100%", 99, "1.95KB/1000.00B"},  // more than the total
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.percentText);
    FakeController controller;
    RecordingView view;
    controller.mode = c.mode;
    controller.total = c.total;
    // Result 0 means the package task is still finishing, so a full count does not end the
    // download here.
    controller.result = 0;  // the package task is still finishing
    CUpgradePresenter presenter(controller, view, info_, {});
    presenter.OnInit();
    kttest::SettlePreparation(presenter, view);
    controller.downloaded = c.downloaded;
    presenter.OnTimer(kTimer1);
    EXPECT_EQ(view.Text(C::kHeading), c.percentText);
    EXPECT_EQ(view.progress, c.bar);
    EXPECT_EQ(view.listStatus, c.listStatus);
  }
}

TEST_F(PresenterTest, ZeroTotalMakesTheTickDoNothing) {
  controller_.total = 5;
  Presenter().OnInit();
  kttest::SettlePreparation(Presenter(), view_);
  // The total turns 0 only after preparation, so the tick itself meets the zero.
  controller_.total = 0;
  const auto textsBefore = view_.texts;
  Presenter().OnTimer(kTimer1);
  EXPECT_EQ(view_.texts, textsBefore);
  // The tick returns before it reads the download result or changes any text, and the timer keeps
  // running.
  EXPECT_EQ(controller_.resultCalls, 0);
  EXPECT_TRUE(view_.Running(kTimer1));
  EXPECT_TRUE(view_.figures.empty());
}

TEST_F(PresenterTest, WaitsWhileThePackageTaskIsStillFinishing) {
  Presenter().OnInit();
  kttest::SettlePreparation(Presenter(), view_);
  // A full count with result 0 is not yet an end: the timer goes on, and there is no report and no
  // installer start.
  controller_.downloaded = controller_.total;
  controller_.result = 0;
  Presenter().OnTimer(kTimer1);
  EXPECT_TRUE(view_.Running(kTimer1));
  EXPECT_EQ(reports_, 0);
  EXPECT_TRUE(controller_.startInstallerWaits.empty());
}

// --- download failure ---

TEST_F(PresenterTest, FailedDownloadShowsRetryAndRetryPreparesAgain) {
  // A failed task is shown whether or not the sizes met.
  for (uint64_t downloaded : {uint64_t{1000}, uint64_t{400}}) {
    SCOPED_TRACE(downloaded);
    FakeController controller;
    RecordingView view;
    CUpgradePresenter presenter(controller, view, info_, {});
    presenter.OnInit();
    kttest::SettlePreparation(presenter, view);
    controller.downloaded = downloaded;
    controller.result = -1;
    controller.errorText = "文件下载过程中出错，请重新升级！";
    presenter.OnTimer(kTimer1);

    EXPECT_FALSE(view.Running(kTimer1));
    EXPECT_EQ(view.Text(C::kError), controller.errorText);
    EXPECT_TRUE(view.IsShown(C::kError));
    EXPECT_FALSE(view.IsShown(C::kProgress));
    EXPECT_FALSE(view.IsShown(C::kHint));
    EXPECT_FALSE(view.IsShown(C::kDetailsLink));
    EXPECT_EQ(view.Text(C::kMainButton), "重试");
    EXPECT_TRUE(view.IsShown(C::kMainButton));
    EXPECT_TRUE(view.IsEnabled(C::kMainButton));
    EXPECT_EQ(view.Text(C::kCancelButton), "退出");
    EXPECT_TRUE(view.IsShown(C::kCancelButton));
    EXPECT_EQ(presenter.Phase(), UpgradePhase::kFailed);
    EXPECT_EQ(presenter.Outcome(), UpgradeOutcome::kDownloadFailed);

    // Result 0 so the retried download is running when the presenter looks again.
    controller.result = 0;
    presenter.OnMainButton();
    kttest::SettlePreparation(presenter, view);
    EXPECT_EQ(controller.prepareCalls, 2);
    // The retry both prepares and starts the download a second time, and hides the error.
    EXPECT_EQ(controller.startDownloadCalls, 2);
    EXPECT_TRUE(view.Running(kTimer1));
    EXPECT_FALSE(view.IsShown(C::kError));
    EXPECT_EQ(presenter.Phase(), UpgradePhase::kDownloading);
    EXPECT_EQ(presenter.Outcome(), UpgradeOutcome::kRunning);
  }
}

TEST_F(PresenterTest, UnknownPositiveResultIsAFailure) {
  Presenter().OnInit();
  kttest::SettlePreparation(Presenter(), view_);
  controller_.downloaded = controller_.total;
  // Only result 1 counts as success; 2 is treated as a failure and sends no report.
  controller_.result = 2;
  Presenter().OnTimer(kTimer1);
  EXPECT_EQ(Presenter().Phase(), UpgradePhase::kFailed);
  EXPECT_EQ(reports_, 0);
}

// --- install step ---

TEST_F(PresenterTest, PackageOnlyStartsTheInstallerWithoutWaitingAndAccepts) {
  StartAndComplete(IUpgradeController::kModePackageOnly);
  EXPECT_EQ(reports_, 1);
  // The package-only installer is started once without waiting, and the dialog ends accepted at
  // once.
  EXPECT_EQ(controller_.startInstallerWaits, std::vector<bool>{false});
  EXPECT_EQ(view_.ended, std::optional<bool>(true));
  EXPECT_EQ(Presenter().Outcome(), UpgradeOutcome::kFinished);
  EXPECT_TRUE(view_.timers.empty());
}

TEST_F(PresenterTest, PackageOnlyInstallerThatCannotStartOffersManualInstallation) {
  controller_.installerStartOk = false;
  controller_.errorText = "下载完毕，本地安装启动失败";
  StartAndComplete(IUpgradeController::kModePackageOnly);
  EXPECT_FALSE(view_.ended.has_value());
  EXPECT_EQ(Presenter().Phase(), UpgradePhase::kInstallerFailed);
  EXPECT_EQ(Presenter().Outcome(), UpgradeOutcome::kInstallerFailed);
  EXPECT_TRUE(view_.IsShown(C::kActionLink));
  EXPECT_EQ(view_.Text(C::kActionLink), "点此手工安装");

  // The manual-install link opens the package folder and ends the dialog rejected, keeping the
  // installer-failure outcome.
  Presenter().OnActionLink();
  EXPECT_EQ(view_.links, std::vector<std::string>{controller_.packageFolder});
  EXPECT_EQ(view_.ended, std::optional<bool>(false));
  EXPECT_EQ(Presenter().Outcome(), UpgradeOutcome::kInstallerFailed);
}

TEST_F(PresenterTest, PackageAndFilesInstallsOnAThreadAndFinishes) {
  // Two running polls, so the installer thread is seen ended on the third install tick.
  controller_.polls = {InstallThreadState::kRunning, InstallThreadState::kRunning};
  StartAndComplete(IUpgradeController::kModePackageAndFiles);

  // Installing: the thread runs, the bar waits at 99, timer 2 animates and polls.
  EXPECT_EQ(controller_.lastHostName, "host");
  EXPECT_EQ(controller_.installerThreadStarts, 1);
  EXPECT_EQ(view_.progress, 99);
  EXPECT_EQ(view_.timers, (std::map<int, int>{{kTimer2, 500}}));
  EXPECT_EQ(view_.Text(C::kHeading), "正在更新应用程序文件，请稍候...");
  EXPECT_EQ(view_.title, "正在安装更新");
  EXPECT_FALSE(view_.IsShown(C::kMainButton));
  EXPECT_FALSE(view_.IsEnabled(C::kMainButton));
  EXPECT_FALSE(view_.IsEnabled(C::kCancelButton));
  EXPECT_FALSE(view_.IsShown(C::kSpeed));
  EXPECT_FALSE(view_.IsShown(C::kSize));
  EXPECT_EQ(Presenter().Phase(), UpgradePhase::kInstalling);

  Presenter().OnTimer(kTimer2);
  Presenter().OnTimer(kTimer2);
  // No cloud version is written while the thread still runs.
  EXPECT_EQ(controller_.cloudVersionWrites, 0);
  EXPECT_EQ(view_.listStatus, "正在安装");

  // The end of the thread writes the cloud version once, stops timer 2 and moves to the finished
  // package state.
  Presenter().OnTimer(kTimer2);  // the thread has ended
  EXPECT_EQ(view_.listStatus, "完成安装");
  EXPECT_EQ(controller_.cloudVersionWrites, 1);
  EXPECT_TRUE(view_.timers.empty());
  ExpectFinishedPackageState();
  EXPECT_EQ(reports_, 1);
  EXPECT_EQ(controller_.installerThreadStarts, 1);
}

TEST_F(PresenterTest, InstallAnimationCyclesThroughFourFullStops) {
  // Nine running polls keep the thread alive through all nine ticks, so only the animation
  // changes.
  controller_.polls.assign(9, InstallThreadState::kRunning);
  StartAndComplete(IUpgradeController::kModePackageAndFiles);
  view_.titles.clear();
  for (int i = 0; i < 9; ++i) Presenter().OnTimer(kTimer2);
  const std::string base = "正在安装更新";
  // After nine ticks: no stops once, then one to four full stops for two ticks each, then none
  // again.
  EXPECT_EQ(view_.titles,
            (std::vector<std::string>{base, base + ".", base + ".", base + "..", base + "..",
                                      base + "...", base + "...", base + "....", base}));
}

TEST_F(PresenterTest, RunningHostHoldsTheInstallerUntilTheUserClosesIt) {
  // The host is found running on the first check only, so the retry a second later finds it
  // closed.
  controller_.hostRunningChecks = 1;
  prompt_.answers = {PromptAnswer::kRetry};
  StartAndComplete(IUpgradeController::kModePackageAndFiles);

  ASSERT_EQ(prompt_.questions.size(), 1u);
  EXPECT_EQ(prompt_.questions[0].caption, "安装更新");
  EXPECT_EQ(prompt_.questions[0].buttons, PromptButtons::kRetryCancel);
  // The prompt's message text is fixed down to its line break and the quoted button names.
  EXPECT_EQ(prompt_.questions[0].text,
            "您需要关闭正在运行的“Foo”，才能继续剩下的安装。\r\n"
            "请关闭“Foo”后点击\"重试\"，点击\"退出\"将终止本次升级过程。");
  EXPECT_EQ(controller_.installerThreadStarts, 0);
  EXPECT_EQ(Presenter().Phase(), UpgradePhase::kInstalling);
  // "Retry" looks again a second later.
  EXPECT_EQ(view_.timers, (std::map<int, int>{{kTimer1, 1000}}));

  Presenter().OnTimer(kTimer1);  // the host has been closed
  EXPECT_EQ(controller_.installerThreadStarts, 1);
  EXPECT_TRUE(view_.Running(kTimer2));
  EXPECT_FALSE(view_.Running(kTimer1));
  Presenter().OnTimer(kTimer2);
  ExpectFinishedPackageState();
  EXPECT_EQ(reports_, 1);
}

TEST_F(PresenterTest, RunningHostAndExitEndsWithoutInstalling) {
  // The host stays running, and choosing exit ends the dialog accepted with the host-still-running
  // outcome, without any installer or cloud version.
  controller_.hostRunningChecks = 5;
  prompt_.answers = {PromptAnswer::kCancel};
  StartAndComplete(IUpgradeController::kModePackageAndFiles);
  EXPECT_EQ(view_.ended, std::optional<bool>(true));
  EXPECT_EQ(Presenter().Outcome(), UpgradeOutcome::kHostStillRunning);
  EXPECT_EQ(controller_.installerThreadStarts, 0);
  EXPECT_EQ(controller_.cloudVersionWrites, 0);
}

TEST_F(PresenterTest, InstallerFailureOnAThread) {
  struct Case {
    const char* error;
    bool manual;
  } cases[] = {{"下载完毕，本地安装启动失败", true}, {"something else", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    FakeController controller;
    RecordingView view;
    int reports = 0;
    CUpgradePresenter presenter(controller, view, info_, [&] { ++reports; });
    controller.mode = IUpgradeController::kModePackageAndFiles;
    controller.installerStartOk = false;
    controller.errorText = c.error;
    presenter.OnInit();
    kttest::SettlePreparation(presenter, view);
    controller.downloaded = controller.total;
    controller.result = 1;
    presenter.OnTimer(kTimer1);
    presenter.OnTimer(kTimer2);

    EXPECT_EQ(controller.cloudVersionWrites, 0);
    EXPECT_EQ(presenter.Phase(), UpgradePhase::kInstallerFailed);
    EXPECT_EQ(presenter.Outcome(), UpgradeOutcome::kInstallerFailed);
    EXPECT_TRUE(view.timers.empty());
    EXPECT_EQ(view.Text(C::kError), c.error);
    EXPECT_TRUE(view.IsShown(C::kError));
    EXPECT_FALSE(view.IsShown(C::kProgress));
    EXPECT_EQ(view.Text(C::kCancelButton), "退出");
    EXPECT_TRUE(view.IsEnabled(C::kCancelButton));
    EXPECT_EQ(view.IsShown(C::kActionLink), c.manual);
    EXPECT_EQ(view.IsShown(C::kMainButton), !c.manual);
    EXPECT_EQ(presenter.ManualInstallOffered(), c.manual);
    // ResetInstaller is called only on the retry path, where the installer is to run again.
    EXPECT_EQ(controller.resetInstallerCalls, c.manual ? 0 : 1);
    if (!c.manual) {
      // A retry starts afresh: a new download check, a new installer thread, no new report.
      EXPECT_EQ(view.Text(C::kMainButton), "重试");
      controller.installerStartOk = true;
      presenter.OnMainButton();
      kttest::SettlePreparation(presenter, view);
      presenter.OnTimer(kTimer1);
      EXPECT_EQ(controller.installerThreadStarts, 2);
      presenter.OnTimer(kTimer2);
      EXPECT_EQ(presenter.Phase(), UpgradePhase::kFinished);
      EXPECT_EQ(controller.cloudVersionWrites, 1);
    }
    // Exactly one report in both cases: the report follows the finished download, not the
    // installation, and a retry sends no second one.
    EXPECT_EQ(reports, 1);
  }
}

TEST_F(PresenterTest, InstallerThreadThatCannotStartIsAnInstallerFailure) {
  // The installer thread cannot start at all, which ends in the same installer-failure phase with
  // no timer left.
  controller_.installerThreadOk = false;
  controller_.errorText = "x";
  StartAndComplete(IUpgradeController::kModePackageAndFiles);
  EXPECT_EQ(Presenter().Phase(), UpgradePhase::kInstallerFailed);
  EXPECT_TRUE(view_.timers.empty());
}

TEST_F(PresenterTest, ProgramFilesOnlyShowsItsFinishedState) {
  StartAndComplete(IUpgradeController::kModeProgramFilesOnly);
  EXPECT_EQ(controller_.resultCalls, 0);  // no package task to ask
  EXPECT_EQ(reports_, 1);
  EXPECT_TRUE(controller_.startInstallerWaits.empty());
  EXPECT_EQ(Presenter().Phase(), UpgradePhase::kFinishedFiles);
  EXPECT_EQ(Presenter().Outcome(), UpgradeOutcome::kFinished);
  EXPECT_EQ(
      view_.finishedLines,
      (std::vector<std::pair<std::string, std::string>>{{"Foo更新完成", "重启软件后生效！"}}));
  EXPECT_EQ(view_.Text(C::kMainButton), "完成");
  EXPECT_TRUE(view_.IsShown(C::kMainButton));
  for (C control :
       {C::kCancelButton, C::kHeading, C::kProgress, C::kSpeed, C::kSize, C::kFileList}) {
    EXPECT_FALSE(view_.IsShown(control));
  }
  EXPECT_EQ(view_.balloons.back().second, "软件已经完成更新");
}

// A program-file update that ended without its files ends the run before any
// installer starts, with the outcome of why: a file that is not the vendor's ends it as
// a refused package does.
TEST_F(PresenterTest, ProgramFilesEndedWithoutTheirFilesEndTheRunWithTheirOutcome) {
  // A write failure maps to its own outcome, a refused file to the installer failure and any other
  // failure to the download failure, in both modes that update program files.
  const struct {
    ProgramFilesState state;
    UpgradeOutcome outcome;
  } cases[] = {
      {ProgramFilesState::kWriteFailed, UpgradeOutcome::kLocalWriteFailed},
      {ProgramFilesState::kRefused, UpgradeOutcome::kInstallerFailed},
      {ProgramFilesState::kFailed, UpgradeOutcome::kDownloadFailed},
  };
  for (int mode :
       {IUpgradeController::kModePackageAndFiles, IUpgradeController::kModeProgramFilesOnly}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message()
                   << "mode " << mode << ", state " << static_cast<int>(c.state));
      // The presenter holds a reference to the controller, so it goes before the controller is
      // replaced; SharedFlag's assignment is what makes that replacement compile.
      presenter_.reset();
      controller_ = FakeController();
      controller_.programFiles = c.state;
      controller_.errorText = "why it ended";
      StartAndComplete(mode);
      EXPECT_EQ(Presenter().Outcome(), c.outcome);
      EXPECT_EQ(view_.Text(C::kError), "why it ended");
      EXPECT_TRUE(controller_.startInstallerWaits.empty());
      EXPECT_EQ(controller_.installerThreadStarts, 0);
    }
  }
}

TEST_F(PresenterTest, ProgramFilesOnlyWithNothingToDownloadFinishesAtOnce) {
  controller_.mode = IUpgradeController::kModeProgramFilesOnly;
  // Program-files-only mode with a total of 0 finishes at once: no download is started and no
  // timer runs.
  controller_.total = 0;
  Presenter().OnInit();
  kttest::SettlePreparation(Presenter(), view_);
  EXPECT_EQ(controller_.startDownloadCalls, 0);
  EXPECT_TRUE(view_.timers.empty());
  EXPECT_EQ(Presenter().Phase(), UpgradePhase::kFinishedFiles);
}

// --- buttons and end paths ---

TEST_F(PresenterTest, FinishButtonRestartsTheHost) {
  StartAndComplete(IUpgradeController::kModeProgramFilesOnly);
  // In the finished files state the main button restarts the host and ends the dialog accepted.
  Presenter().OnMainButton();
  kttest::SettlePreparation(Presenter(), view_);
  EXPECT_EQ(controller_.restartHostCalls, 1);
  EXPECT_EQ(view_.ended, std::optional<bool>(true));
  EXPECT_EQ(Presenter().Outcome(), UpgradeOutcome::kFinished);
}

TEST_F(PresenterTest, CancelPathAsksBeforeQuitting) {
  struct Case {
    PromptAnswer answer;
    bool ends;
  } cases[] = {{PromptAnswer::kYes, true}, {PromptAnswer::kNo, false}};
  for (const Case& c : cases) {
    FakeController controller;
    RecordingView view;
    ScriptedPrompt prompt;
    kttest::PromptInstall install(prompt);
    prompt.answers = {c.answer};
    CUpgradePresenter presenter(controller, view, info_, {});
    presenter.OnInit();
    kttest::SettlePreparation(presenter, view);
    presenter.OnCancelButton();
    ASSERT_EQ(prompt.questions.size(), 1u);
    EXPECT_EQ(prompt.questions[0].text, "确定退出本次更新？");
    EXPECT_EQ(prompt.questions[0].caption, "在线升级");
    EXPECT_EQ(prompt.questions[0].buttons, PromptButtons::kYesNo);
    EXPECT_EQ(prompt.questions[0].icon, PromptIcon::kQuestion);
    if (c.ends) {
      EXPECT_EQ(view.ended, std::optional<bool>(false));
      EXPECT_EQ(presenter.Outcome(), UpgradeOutcome::kCancelled);
      EXPECT_TRUE(view.timers.empty());
    } else {
      EXPECT_FALSE(view.ended.has_value());
      EXPECT_FALSE(view.visible);
      EXPECT_EQ(view.balloons.back(),
                std::make_pair(std::string("卡托软件提醒您:"), std::string("更新程序正在运行中")));
      EXPECT_TRUE(view.Running(kTimer1));
    }
  }
}

// The download goes on behind the quit question, but nothing else does: its end waits
// for the answer. "Yes" ends as a cancel whatever came in meanwhile; "no" goes on from
// where the question held the upgrade, on to the installer exactly once.
TEST_F(PresenterTest, QuitQuestionHoldsTheUpgradeUntilItIsAnswered) {
  using Mode = IUpgradeController;
  // The quit question is open while the download ends behind it; each case gives the download's
  // result, the answer and the phase and outcome after a "no".
  struct Case {
    const char* name;
    int mode;
    int result;  // what the download ends with behind the question
    PromptAnswer answer;
    // After "no" and the ticks that follow.
    UpgradePhase phaseAfterNo;
    UpgradeOutcome outcomeAfterNo;
  } cases[] = {
      {"PackageYes", Mode::kModePackageOnly, 1, PromptAnswer::kYes, {}, {}},
      {"PackageAndFilesYes", Mode::kModePackageAndFiles, 1, PromptAnswer::kYes, {}, {}},
      {"ProgramFilesYes", Mode::kModeProgramFilesOnly, 1, PromptAnswer::kYes, {}, {}},
      {"FailedDownloadYes", Mode::kModePackageOnly, -1, PromptAnswer::kYes, {}, {}},
      {"PackageNo", Mode::kModePackageOnly, 1, PromptAnswer::kNo, UpgradePhase::kDownloading,
       UpgradeOutcome::kFinished},
      {"PackageAndFilesNo", Mode::kModePackageAndFiles, 1, PromptAnswer::kNo,
       UpgradePhase::kFinished, UpgradeOutcome::kFinished},
      {"ProgramFilesNo", Mode::kModeProgramFilesOnly, 1, PromptAnswer::kNo,
       UpgradePhase::kFinishedFiles, UpgradeOutcome::kFinished},
      {"FailedDownloadNo", Mode::kModePackageOnly, -1, PromptAnswer::kNo, UpgradePhase::kFailed,
       UpgradeOutcome::kDownloadFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeController controller;
    controller.mode = c.mode;
    RecordingView view;
    kttest::NestedLoopPrompt prompt;
    kttest::PromptInstall install(prompt);
    int reports = 0;
    CUpgradePresenter presenter(controller, view, info_, [&] { ++reports; });
    presenter.OnInit();
    kttest::SettlePreparation(presenter, view);
    // The reads made before the question are noted, so the ticks inside it can be shown to read no
    // result.
    const int resultReads = controller.resultCalls;

    // Runs while the question box is open, as the box's event loop would deliver ticks and icon
    // events.
    prompt.whileAsking = [&] {
      EXPECT_TRUE(presenter.AskingToQuit());
      controller.downloaded = controller.total;
      controller.result = c.result;
      for (int tick = 0; tick < 3; ++tick) presenter.OnTimer(kTimer1);
      presenter.OnTimer(kTimer2);
      // The icon menu and the window answer meanwhile, but ask nothing more.
      presenter.OnTrayMenuClose();
      presenter.OnClose();
      presenter.OnMainButton();
      EXPECT_TRUE(prompt.questions.empty());
      EXPECT_EQ(view.Text(C::kHeading), "下载进度:100%");
      EXPECT_EQ(controller.resultCalls, resultReads);
      EXPECT_TRUE(controller.startInstallerWaits.empty());
      EXPECT_EQ(controller.installerThreadStarts, 0);
      EXPECT_EQ(controller.cloudVersionWrites, 0);
      EXPECT_EQ(reports, 0);
      EXPECT_EQ(presenter.Phase(), UpgradePhase::kDownloading);
      EXPECT_EQ(presenter.Outcome(), UpgradeOutcome::kRunning);
      EXPECT_TRUE(view.balloons.empty());
      EXPECT_FALSE(view.ended.has_value());
      EXPECT_TRUE(view.Running(kTimer1));
    };
    prompt.answers = {c.answer};
    presenter.OnCancelButton();
    ASSERT_EQ(prompt.questions.size(), 1u);
    EXPECT_EQ(prompt.questions[0].text, "确定退出本次更新？");
    // Once the box has returned, the presenter no longer counts itself as asking.
    EXPECT_FALSE(presenter.AskingToQuit());

    if (c.answer == PromptAnswer::kYes) {
      EXPECT_EQ(view.ended, std::optional<bool>(false));
      EXPECT_EQ(presenter.Outcome(), UpgradeOutcome::kCancelled);
      // A cancel maps to exit status 1.
      EXPECT_EQ(ExitStatusOf(presenter.Outcome()), 1);
      EXPECT_TRUE(view.timers.empty());
      presenter.OnTimer(kTimer1);  // a tick already queued does nothing
      EXPECT_TRUE(controller.startInstallerWaits.empty());
      EXPECT_EQ(controller.installerThreadStarts, 0);
      EXPECT_EQ(controller.cloudVersionWrites, 0);
      EXPECT_EQ(presenter.Phase(), UpgradePhase::kDownloading);
      continue;
    }
    EXPECT_FALSE(view.ended.has_value());
    EXPECT_EQ(view.balloons.back().second, "更新程序正在运行中");
    // The ticks of the timers that run, a few times over.
    for (int tick = 0; tick < 3; ++tick) {
      for (int timer : {kTimer1, kTimer2}) {
        if (view.Running(timer)) presenter.OnTimer(timer);
      }
    }
    // Only package-only mode with a successful download starts the installer, once; the thread and
    // the cloud version belong to package-and-files mode, and the report needs result 1.
    const bool package = c.mode == Mode::kModePackageOnly && c.result == 1;
    EXPECT_EQ(controller.startInstallerWaits.size(), package ? 1u : 0u);
    EXPECT_EQ(controller.installerThreadStarts, c.mode == Mode::kModePackageAndFiles ? 1 : 0);
    EXPECT_EQ(controller.cloudVersionWrites, c.mode == Mode::kModePackageAndFiles ? 1 : 0);
    EXPECT_EQ(reports, c.result == 1 ? 1 : 0);
    EXPECT_EQ(presenter.Phase(), c.phaseAfterNo);
    EXPECT_EQ(presenter.Outcome(), c.outcomeAfterNo);
  }
}

// A preparation that ends behind the quit question starts no download before the answer.
TEST_F(PresenterTest, PreparationEndingBehindTheQuitQuestionWaitsForTheAnswer) {
  for (PromptAnswer answer : {PromptAnswer::kYes, PromptAnswer::kNo}) {
    SCOPED_TRACE(answer == PromptAnswer::kYes ? "yes" : "no");
    FakeController controller;
    RecordingView view;
    kttest::NestedLoopPrompt prompt;
    kttest::PromptInstall install(prompt);
    std::atomic<bool> prepared{false};
    // Sets an atomic flag so the nested loop can tell when the worker has run Prepare.
    controller.duringPrepare = [&] { prepared = true; };
    auto presenter = std::make_unique<CUpgradePresenter>(controller, view, info_, nullptr);
    presenter->OnInit();
    ASSERT_TRUE(presenter->Preparing());
    prompt.whileAsking = [&] {
      // Waits until the worker has run, then ticks the preparation timer 20 times, about 100 ms,
      // while the question stays open.
      ASSERT_TRUE(kttest::Eventually([&] { return prepared.load(); }));
      for (int tick = 0; tick < 20; ++tick) {
        presenter->OnTimer(IUpgradeView::kPrepareTimer);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_EQ(controller.startDownloadCalls, 0);
      EXPECT_TRUE(presenter->Preparing());
    };
    prompt.answers = {answer};
    presenter->OnCancelButton();
    if (answer == PromptAnswer::kYes) {
      EXPECT_EQ(presenter->Outcome(), UpgradeOutcome::kCancelled);
      // Destroying the presenter joins the worker; after "yes" no download ever starts.
      presenter.reset();
      EXPECT_EQ(controller.startDownloadCalls, 0);
    } else {
      kttest::SettlePreparation(*presenter, view);
      EXPECT_EQ(controller.startDownloadCalls, 1);
      EXPECT_EQ(presenter->Phase(), UpgradePhase::kDownloading);
    }
  }
}

// A stop signal while the question is open ends the run as interrupted; the box's
// safe answer that follows changes nothing.
TEST_F(PresenterTest, StopSignalWhileAskingToQuitEndsAsInterrupted) {
  kttest::NestedLoopPrompt prompt;
  kttest::PromptInstall install(prompt);
  Presenter().OnInit();
  kttest::SettlePreparation(Presenter(), view_);
  // The interrupt arrives while the question box is open; the box's later answer leaves the
  // interrupted outcome, with no balloon and no hiding.
  prompt.whileAsking = [&] { Presenter().OnInterrupt(); };
  Presenter().OnCancelButton();
  EXPECT_EQ(view_.ended, std::optional<bool>(false));
  EXPECT_EQ(Presenter().Outcome(), UpgradeOutcome::kInterrupted);
  EXPECT_TRUE(view_.balloons.empty());
  EXPECT_EQ(view_.hideCalls, 0);
}

TEST_F(PresenterTest, QuittingAFailedDownloadKeepsItsOutcome) {
  prompt_.answers = {PromptAnswer::kYes};
  Presenter().OnInit();
  kttest::SettlePreparation(Presenter(), view_);
  controller_.result = -1;
  Presenter().OnTimer(kTimer1);
  Presenter().OnCancelButton();
  EXPECT_EQ(view_.ended, std::optional<bool>(false));
  // Quitting after a failed download keeps the download-failure outcome instead of turning it into
  // a cancel.
  EXPECT_EQ(Presenter().Outcome(), UpgradeOutcome::kDownloadFailed);
}

TEST_F(PresenterTest, ClosingDuringTheInstallationOnlyHides) {
  // One running poll keeps the installation going when the close arrives.
  controller_.polls = {InstallThreadState::kRunning};
  StartAndComplete(IUpgradeController::kModePackageAndFiles);
  Presenter().OnClose();
  EXPECT_TRUE(prompt_.questions.empty());
  EXPECT_FALSE(view_.ended.has_value());
  EXPECT_FALSE(view_.visible);
  EXPECT_EQ(view_.balloons.back().second, "更新程序正在运行中");
}

TEST_F(PresenterTest, ClosePathByState) {
  // While downloading (button 1 disabled, not installing) the close asks first.
  Presenter().OnInit();
  kttest::SettlePreparation(Presenter(), view_);
  Presenter().OnClose();
  EXPECT_EQ(prompt_.questions.size(), 1u);
  EXPECT_FALSE(view_.ended.has_value());

  // Finished: the close accepts without restarting the host.
  controller_.downloaded = controller_.total;
  controller_.result = 1;
  // Switching to program-files-only makes this completion finish in the files state, where a close
  // ends without asking.
  controller_.mode = IUpgradeController::kModeProgramFilesOnly;
  Presenter().OnTimer(kTimer1);
  Presenter().OnClose();
  EXPECT_EQ(view_.ended, std::optional<bool>(true));
  EXPECT_EQ(controller_.restartHostCalls, 0);
  // The question count stays at 1: the close after finishing asked nothing.
  EXPECT_EQ(prompt_.questions.size(), 1u);
}

TEST_F(PresenterTest, CloseWithTheMainButtonEnabledTakesTheCancelPath) {
  // With the old network library the initial state keeps the main button enabled, and a close then
  // asks before ending.
  controller_.oldNetLibrary = true;
  prompt_.answers = {PromptAnswer::kYes};
  Presenter().OnInit();
  kttest::SettlePreparation(Presenter(), view_);
  Presenter().OnClose();
  EXPECT_EQ(prompt_.questions.size(), 1u);
  EXPECT_EQ(view_.ended, std::optional<bool>(false));
}

TEST_F(PresenterTest, InterruptEndsWithoutAsking) {
  Presenter().OnInit();
  kttest::SettlePreparation(Presenter(), view_);
  Presenter().OnInterrupt();
  EXPECT_TRUE(prompt_.questions.empty());
  EXPECT_EQ(view_.ended, std::optional<bool>(false));
  EXPECT_EQ(Presenter().Outcome(), UpgradeOutcome::kInterrupted);
  // Nothing reaches the controller after the end.
  Presenter().OnTimer(kTimer1);
  Presenter().OnMainButton();
  kttest::SettlePreparation(Presenter(), view_);
  EXPECT_EQ(controller_.resultCalls, 0);
  // Prepare was called once, by OnInit; after the interrupt neither the tick nor the main button
  // reaches the controller.
  EXPECT_EQ(controller_.prepareCalls, 1);
}

TEST_F(PresenterTest, InterruptAfterFinishingKeepsTheSuccess) {
  StartAndComplete(IUpgradeController::kModeProgramFilesOnly);
  Presenter().OnInterrupt();
  EXPECT_EQ(Presenter().Outcome(), UpgradeOutcome::kFinished);
}

// --- notification-area icon ---

TEST_F(PresenterTest, IconEventsShowAndHideTheWindow) {
  Presenter().OnInit();
  kttest::SettlePreparation(Presenter(), view_);
  // A double click on the icon hides the shown window and shows the hidden one.
  Presenter().OnTrayDoubleClick();
  EXPECT_FALSE(view_.visible);
  Presenter().OnTrayDoubleClick();
  EXPECT_TRUE(view_.visible);

  const int shows = view_.showNormallyCalls;
  Presenter().OnBalloonClick();  // already shown: nothing to do
  EXPECT_EQ(view_.showNormallyCalls, shows);
  // The window is marked hidden by hand, so the balloon click has something to show.
  view_.visible = false;
  Presenter().OnBalloonClick();
  EXPECT_TRUE(view_.visible);

  view_.visible = false;
  Presenter().OnTrayMenuOpen();
  EXPECT_TRUE(view_.visible);

  prompt_.answers = {PromptAnswer::kYes};
  // The icon menu's close takes the cancel path: with the scripted "yes" the dialog ends rejected.
  Presenter().OnTrayMenuClose();
  EXPECT_EQ(view_.ended, std::optional<bool>(false));
}

}  // namespace
