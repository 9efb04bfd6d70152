// The console front-end: whole upgrades run against a scripted controller on a fake
// clock, with the output captured as a log of a headless run would keep it.
#include "consoleui/console_view.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <sstream>

#include "consoleui/console_prompt.h"
#include "common/account_store.h"
#include "common/launch_records.h"
#include "common/md5.h"
#include "platform/terminal.h"
#include "tests/app/presenter_fakes.h"
#include "tests/support/temp_dir.h"

namespace {

using kttest::FakeController;

class ConsoleUpgradeTest : public ::testing::Test {
 protected:
  ConsoleUpgradeTest() {
    info_.kind = 1;
    info_.productName = "Foo";
    info_.versionFrom = "1.0.0.1";
    info_.versionTo = "1.0.0.2";
    info_.description = "fixes";
    options_.out = &out_;
    options_.terminal = false;
    options_.now = [this] { return now_; };
    options_.sleep = [this](uint32_t ms) { now_ += ms; };
    options_.stopSignal = [this] { return stopAt_ != 0 && now_ >= stopAt_ ? SIGTERM : 0; };
    // Ten seconds of download at a steady 1,000,000 bytes a second from its start
    // (the preparation before it takes a tick or two of the fake clock).
    controller_.total = 10000000;
    controller_.onStartDownload = [this] { downloadStart_ = now_; };
    controller_.downloadedFn = [this] {
      if (controller_.startDownloadCalls == 0) return uint64_t{0};
      return std::min<uint64_t>(controller_.total, (now_ - downloadStart_) * 1000);
    };
    controller_.result = 1;
  }

  // Runs with a console prompt that reads `answers` (interactive) or nobody (headless).
  int Run(bool interactive = false, const std::string& answers = "") {
    answers_.str(answers);
    CConsolePrompt prompt(answers_, out_, interactive);
    kttest::PromptInstall install(prompt);
    return RunConsoleUpgrade(
        controller_, info_, [this] { ++reports_; }, options_);
  }

  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  int CountLines(const std::string& start) const {
    int count = 0;
    for (const std::string& line : Lines()) count += line.rfind(start, 0) == 0 ? 1 : 0;
    return count;
  }
  bool Has(const std::string& text) const { return out_.str().find(text) != std::string::npos; }

  UpgradeDialogInfo info_;
  FakeController controller_;
  ConsoleOptions options_;
  std::ostringstream out_;
  std::istringstream answers_;
  uint64_t now_ = 0;
  uint64_t downloadStart_ = 0;
  uint64_t stopAt_ = 0;
  int reports_ = 0;
};

TEST_F(ConsoleUpgradeTest, HeadlessPackageUpgradeWritesReadableLines) {
  EXPECT_EQ(Run(), kExitFinished) << out_.str();
  EXPECT_EQ(controller_.startInstallerWaits, std::vector<bool>{false});
  EXPECT_EQ(reports_, 1);

  const std::string log = out_.str();
  SCOPED_TRACE(log);
  // No cursor tricks in a log.
  EXPECT_EQ(log.find('\r'), std::string::npos);
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  std::vector<std::string> lines = Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "在线升级: Foo 1.0.0.1 -> 1.0.0.2");
  EXPECT_EQ(lines[1], "更新内容: fixes");
  EXPECT_TRUE(Has("[更新内容] 更新内容： Foo1.0.0.2 下载大小:9.54MB\n"));
  // Ten seconds of download: a line at the start, every five seconds and at the end,
  // not one a second.
  const int progressLines = CountLines("下载进度:");
  EXPECT_GE(progressLines, 2);
  EXPECT_LE(progressLines, 4);
  EXPECT_TRUE(Has("\n下载进度:10% 976.56KB/9.54MB 平均速率:976.56KB/S 剩余时间:00:00:09\n"));
  EXPECT_TRUE(Has("\n下载进度:60% 5.72MB/9.54MB 平均速率:976.56KB/S 剩余时间:00:00:04\n"));
  EXPECT_TRUE(Has("\n下载进度:100% 9.54MB/9.54MB 平均速率:976.56KB/S 剩余时间:00:00:00\n"));
}

TEST_F(ConsoleUpgradeTest, TerminalRedrawsOneStatusLine) {
  options_.terminal = true;
  EXPECT_EQ(Run(), kExitFinished);
  const std::string log = out_.str();
  EXPECT_NE(log.find("\r下载进度:10% 976.56KB/9.54MB"), std::string::npos) << log;
  EXPECT_NE(log.find("\x1b[K"), std::string::npos);
  // Every second redraws the line instead of adding one.
  EXPECT_EQ(CountLines("下载进度:"), 0);
}

TEST_F(ConsoleUpgradeTest, FinishedWithoutAnyoneThereDoesNotRestartTheHost) {
  controller_.mode = IUpgradeController::kModePackageAndFiles;
  EXPECT_EQ(Run(), kExitFinished);
  SCOPED_TRACE(out_.str());
  EXPECT_EQ(controller_.restartHostCalls, 0);
  EXPECT_EQ(controller_.cloudVersionWrites, 1);
  // The window's "click the button" heading is not for a console.
  EXPECT_TRUE(Has("[更新安装完成]\n"));
  EXPECT_FALSE(Has("点击"));
  EXPECT_TRUE(Has("卡托软件提醒您: 更新程序已经安装完成\n"));
}

// Columns a terminal gives the UTF-8 `text`: East Asian characters take two.
int TerminalColumns(const std::string& text) {
  int columns = 0;
  for (size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++columns;
      ++i;
    } else {
      // Every non-ASCII character the status line uses is a wide one (U+3000 and up).
      columns += lead >= 0xE3 ? 2 : 1;
      i += lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    }
  }
  return columns;
}

// Every drawing of the status line: the text after a carriage return, up to the next.
std::vector<std::string> StatusDrawings(const std::string& output) {
  std::vector<std::string> drawings;
  size_t at = 0;
  while ((at = output.find('\r', at)) != std::string::npos) {
    const size_t end = output.find_first_of("\r\n", at + 1);
    std::string text =
        output.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    if (size_t erase = text.find("\x1b[K"); erase != std::string::npos) text.erase(erase);
    drawings.push_back(text);
    at += 1;
  }
  return drawings;
}

TEST_F(ConsoleUpgradeTest, StatusLineFitsTheTerminalAndFollowsAResize) {
  options_.terminal = true;
  // A wide terminal, narrowed to 40 columns halfway through the download.
  options_.columns = [this] { return now_ < downloadStart_ + 5000 ? 120 : 40; };
  EXPECT_EQ(Run(), kExitFinished);
  const std::vector<std::string> drawings = StatusDrawings(out_.str());
  ASSERT_GE(drawings.size(), 8u) << out_.str();
  bool wide = false;
  bool narrow = false;
  for (const std::string& drawing : drawings) {
    SCOPED_TRACE(drawing);
    // A line as wide as the terminal would wrap, and the next redraw leave it behind.
    EXPECT_LT(TerminalColumns(drawing), 120);
    if (drawing.rfind("下载进度:", 0) == 0) wide = true;
    if (TerminalColumns(drawing) < 40 && drawing.find('%') != std::string::npos &&
        drawing.find("下载进度") == std::string::npos) {
      narrow = true;
    }
  }
  EXPECT_TRUE(wide) << out_.str();
  EXPECT_TRUE(narrow) << out_.str();
  for (size_t i = drawings.size() / 2 + 1; i < drawings.size(); ++i) {
    EXPECT_LT(TerminalColumns(drawings[i]), 40) << drawings[i];
  }
}

TEST_F(ConsoleUpgradeTest, EndOfTheDownloadGivesTimeTakenAndTheTrueAverage) {
  EXPECT_EQ(Run(), kExitFinished);
  SCOPED_TRACE(out_.str());
  // The presenter has no speed once the last byte is in; the run's average stands.
  EXPECT_FALSE(Has("平均速率:0.00B/S"));
  EXPECT_TRUE(Has("\n下载进度:100% 9.54MB/9.54MB 平均速率:976.56KB/S 剩余时间:00:00:00\n"));
  EXPECT_EQ(CountLines("下载完成: "), 1);
  EXPECT_TRUE(Has("，平均速率 976.56KB/S\n"));
}

TEST_F(ConsoleUpgradeTest, ADownloadDoneBeforeTheFirstTickStillHasItsBytesAndSpeed) {
  // The whole package arrives at once: the first figure the view gets is the last.
  bool started = false;
  controller_.onStartDownload = [&started] { started = true; };
  controller_.downloadedFn = [this, &started] { return started ? controller_.total : 0; };
  EXPECT_EQ(Run(), kExitFinished);
  SCOPED_TRACE(out_.str());
  EXPECT_EQ(CountLines("下载完成: 本次下载 9.54MB，"), 1);
  EXPECT_FALSE(Has("平均速率:0.00B/S"));
  EXPECT_FALSE(Has("平均速率 0.00B/S"));
}

TEST_F(ConsoleUpgradeTest, AProductThatDoesNotStartIsSaid) {
  controller_.mode = IUpgradeController::kModeProgramFilesOnly;
  controller_.restartHostOk = false;
  EXPECT_EQ(Run(true, "y\n"), kExitFinished) << out_.str();
  EXPECT_EQ(controller_.restartHostCalls, 1);
  EXPECT_TRUE(Has("[在线升级] (error) “Foo”启动失败，请手动启动。\n")) << out_.str();
}

TEST_F(ConsoleUpgradeTest, ProgramFilesThatCannotBeWrittenEndTheRun) {
  struct Case {
    ProgramFilesState state;
    const char* text;
    int exitStatus;
  } cases[] = {
      {ProgramFilesState::kWriteFailed, "无法写入文件夹“/p/update/”（只读文件系统）。",
       kExitLocalWriteFailed},
      {ProgramFilesState::kFailed, "程序文件更新失败，请重新升级！", kExitDownloadFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    out_.str("");
    controller_ = FakeController();
    controller_.mode = IUpgradeController::kModeProgramFilesOnly;
    controller_.total = 1000;
    controller_.downloaded = 999;  // what the service reports until it has finished
    controller_.programFiles = c.state;
    controller_.errorText = c.text;
    EXPECT_EQ(Run(), c.exitStatus) << out_.str();
    EXPECT_TRUE(Has(c.text)) << out_.str();
    EXPECT_FALSE(Has("更新完成"));
  }
}

TEST_F(ConsoleUpgradeTest, FinishedOnATerminalAsksToRestartTheHost) {
  controller_.mode = IUpgradeController::kModeProgramFilesOnly;
  EXPECT_EQ(Run(true, "y\n"), kExitFinished) << out_.str();
  EXPECT_EQ(controller_.restartHostCalls, 1);
  EXPECT_TRUE(Has("Foo更新完成\n重启软件后生效！\n"));
}

TEST_F(ConsoleUpgradeTest, DownloadFailureEndsWithItsStatus) {
  controller_.result = -1;
  controller_.errorText = "文件下载过程中出错，请重新升级！";
  EXPECT_EQ(Run(), kExitDownloadFailed) << out_.str();
  EXPECT_EQ(controller_.prepareCalls, 1);
  EXPECT_TRUE(Has(controller_.errorText));
  EXPECT_TRUE(controller_.startInstallerWaits.empty());
}

TEST_F(ConsoleUpgradeTest, DownloadFailureOnATerminalCanBeRetried) {
  controller_.result = -1;
  EXPECT_EQ(Run(true, "r\n"), kExitDownloadFailed) << out_.str();
  EXPECT_EQ(controller_.prepareCalls, 2);  // retried once, then the input ended
}

TEST_F(ConsoleUpgradeTest, OldNetworkLibraryStartsOnlyWithConsent) {
  controller_.oldNetLibrary = true;
  EXPECT_EQ(Run(), kExitCancelled) << out_.str();
  EXPECT_EQ(controller_.prepareCalls, 0);

  out_.str("");
  EXPECT_EQ(Run(true, "y\n"), kExitFinished) << out_.str();
  EXPECT_EQ(controller_.prepareCalls, 1);
}

TEST_F(ConsoleUpgradeTest, PreparationFailures) {
  struct Case {
    bool final;
  } cases[] = {{true}, {false}};
  for (const Case& c : cases) {
    FakeController controller;
    controller.prepareResult = c.final ? PrepareResult::kFailedForGood : PrepareResult::kFailed;
    CConsolePrompt prompt(answers_, out_, false);
    kttest::PromptInstall install(prompt);
    EXPECT_EQ(RunConsoleUpgrade(controller, info_, {}, options_), kExitPreparationFailed)
        << out_.str();
    EXPECT_EQ(controller.prepareCalls, 1);
  }
}

TEST_F(ConsoleUpgradeTest, HostStillRunningEndsWithItsStatus) {
  controller_.mode = IUpgradeController::kModePackageAndFiles;
  controller_.hostRunningChecks = 100;
  EXPECT_EQ(Run(), kExitHostStillRunning) << out_.str();
  EXPECT_TRUE(Has("[安装更新] (pid 4242) 您需要关闭正在运行的“Foo”"));
  EXPECT_EQ(controller_.installerThreadStarts, 0);
}

TEST_F(ConsoleUpgradeTest, InstallerThatCannotStartNamesThePackageFolder) {
  controller_.installerStartOk = false;
  controller_.errorText = "下载完毕，本地安装启动失败";
  EXPECT_EQ(Run(), kExitInstallerFailed) << out_.str();
  EXPECT_TRUE(Has("手工安装: 请运行此文件夹中的升级包: /tmp/package-folder\n"));
  // A console has nothing to click.
  EXPECT_FALSE(Has("点此"));
}

TEST_F(ConsoleUpgradeTest, StopSignalCancelsWithoutAQuestion) {
  stopAt_ = 3000;
  EXPECT_EQ(Run(true, "y\n"), kExitInterrupted) << out_.str();
  EXPECT_TRUE(Has("收到信号 15"));
  EXPECT_FALSE(Has("确定退出本次更新？"));
  EXPECT_TRUE(controller_.startInstallerWaits.empty());
  EXPECT_EQ(reports_, 0);
}

// Enter on a terminal is the window's cancel button: the presenter's question is asked
// there, "yes" ends as a cancel without the installer, "no" goes on to it once.
TEST_F(ConsoleUpgradeTest, ALineTypedWhileDownloadingAsksWhetherToQuit) {
  struct Case {
    const char* answer;
    int exitStatus;
    size_t installerStarts;
  } cases[] = {{"y\n", kExitCancelled, 0}, {"n\n", kExitFinished, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    out_.str("");
    now_ = 0;
    controller_ = FakeController{};
    controller_.total = 10000000;
    controller_.result = 1;
    controller_.onStartDownload = [this] { downloadStart_ = now_; };
    controller_.downloadedFn = [this] {
      if (controller_.startDownloadCalls == 0) return uint64_t{0};
      return std::min<uint64_t>(controller_.total, (now_ - downloadStart_) * 1000);
    };
    bool typed = false;
    options_.lineTyped = [&] {
      if (typed || now_ < 3000) return false;
      typed = true;
      return true;
    };
    EXPECT_EQ(Run(true, c.answer), c.exitStatus) << out_.str();
    EXPECT_TRUE(Has("按回车键可退出本次更新\n")) << out_.str();
    EXPECT_EQ(CountLines("[在线升级] (question) 确定退出本次更新？"), 1) << out_.str();
    EXPECT_EQ(controller_.startInstallerWaits.size(), c.installerStarts);
  }
  // Without a terminal to type on, nothing is offered.
  out_.str("");
  options_.lineTyped = nullptr;
  controller_.startInstallerWaits.clear();
  EXPECT_EQ(Run(), kExitFinished);
  EXPECT_FALSE(Has("按回车键"));
}

TEST_F(ConsoleUpgradeTest, RealSignalIsNotedAndTakesTheCancelPath) {
  options_.stopSignal = nullptr;
  platform::ClearStopSignal();
  platform::InstallStopSignalHandlers();
  std::raise(SIGINT);
  EXPECT_EQ(platform::StopSignalReceived(), SIGINT);
  EXPECT_EQ(Run(), kExitInterrupted) << out_.str();
  platform::ClearStopSignal();
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
}

TEST_F(ConsoleUpgradeTest, UpgradeKindWithoutAnInstallStepEnds) {
  controller_.mode = 7;
  EXPECT_EQ(Run(), kExitCancelled) << out_.str();
  EXPECT_TRUE(controller_.startInstallerWaits.empty());
}

// --- the install tip through the prompts ---

TEST(InstallTipPromptTest, ConsoleAsksRetryOrExitAndExitsWithoutAnyone) {
  struct Case {
    bool interactive;
    const char* input;
    PromptAnswer answer;
  } cases[] = {{false, "r\n", PromptAnswer::kCancel},
               {true, "x\nr\n", PromptAnswer::kRetry},
               {true, "e\n", PromptAnswer::kCancel},
               {true, "", PromptAnswer::kCancel}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::istringstream in(c.input);
    std::ostringstream out;
    CConsolePrompt prompt(in, out, c.interactive);
    EXPECT_EQ(prompt.AskCloseRunningHost("Foo", 42), c.answer);
    EXPECT_NE(out.str().find("[安装更新] (pid 42) 您需要关闭正在运行的“Foo”，才能继续剩下的安装。\n"
                             "请关闭“Foo”后点击\"重试\"，点击\"退出\"将终止本次升级过程。"),
              std::string::npos)
        << out.str();
    EXPECT_EQ(out.str().find('\r'), std::string::npos);
  }
}

// The console prints the web links under the text; anything else is left out.
TEST(ConsoleLinkPromptTest, ListsWebLinksAndLeavesOutTheRest) {
  std::istringstream in("r\n");
  std::ostringstream out;
  CConsolePrompt prompt(in, out, true);
  EXPECT_EQ(prompt.ShowLinkMessage("Body", "注意",
                                   {{"Site", "http://s/a"}, {"Local", "file:///etc/passwd"}, {"Help", "https://s/h"}},
                                   PromptButtons::kRetryCancel, PromptIcon::kExclamation),
            PromptAnswer::kRetry);
  EXPECT_NE(out.str().find("[注意] (warning) Body\nSite: http://s/a\nHelp: https://s/h\n"), std::string::npos)
      << out.str();
  EXPECT_EQ(out.str().find("file://"), std::string::npos);
}

// The account leaves the console as the login window gives it: the typed password's
// MD5 text, never the password itself.
TEST(ConsoleAccountPromptTest, GivesTheStoredFormOfThePassword) {
  std::istringstream in("carol\nS3cret!\n");
  std::ostringstream out;
  CConsolePrompt prompt(in, out, true);
  std::string user, password;
  ASSERT_TRUE(prompt.AskAccount(user, password));
  EXPECT_EQ(user, "carol");
  EXPECT_EQ(password, MD5OfText("S3cret!"));
  EXPECT_EQ(out.str().find("S3cret!"), std::string::npos);
}

// A typed account is kept once its login is confirmed, with the remember choice; a
// question nobody answered keeps nothing.
TEST(ConsoleAccountPromptTest, TypedAccountIsSavedOnceItLogsIn) {
  kttest::TempDir dir;
  kttest::ScopedEnv config("XDG_CONFIG_HOME", dir.Path().c_str());
  GlobalUpdateInfo().productId = 5151;
  const std::string keys[] = {CAccountStore::ProductKey(5151), CAccountStore::kShareAccountKey};
  struct Case {
    const char* input;
    bool interactive;
    bool saved;
    uint32_t remember;
  } cases[] = {{"carol\nS3cret!\ny\n", true, true, 1}, {"dave\nS3cret!\n", true, true, 0},
               {"erin\nS3cret!\ny\n", false, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::filesystem::remove_all(dir.Path());
    std::filesystem::create_directories(dir.Path());
    std::istringstream in(c.input);
    std::ostringstream out;
    CConsolePrompt prompt(in, out, c.interactive);
    std::string user, password;
    EXPECT_EQ(prompt.AskAccount(user, password), c.saved);
    StoredAccount stored;
    EXPECT_FALSE(CAccountStore::Read(keys[0], stored));  // not before the login
    prompt.KeepLoggedInAccount();
    for (const std::string& key : keys) {
      SCOPED_TRACE(key);
      ASSERT_EQ(CAccountStore::Read(key, stored), c.saved);
      if (!c.saved) continue;
      EXPECT_EQ(stored.userName, user);
      EXPECT_EQ(stored.password, MD5OfText("S3cret!"));
      EXPECT_EQ(stored.passwordLength, 7u);
      EXPECT_EQ(stored.rememberPassword, c.remember);
    }
  }
  GlobalUpdateInfo().productId = 0;
}

TEST(InstallTipPromptTest, SilentPromptExits) {
  CSilentPrompt silent;
  EXPECT_EQ(silent.AskCloseRunningHost("Foo", 1), PromptAnswer::kCancel);
}

}  // namespace
