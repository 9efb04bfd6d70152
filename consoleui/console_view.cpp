#include "consoleui/console_view.h"

#include <exception>
#include <iostream>
#include <optional>

#include "app/size_text.h"
#include "common/log4c.h"
#include "common/prompt.h"
#include "common/text.h"
#include "platform/clock.h"
#include "platform/terminal.h"

namespace {

constexpr uint32_t kLoopStepMs = 100;
constexpr const char* kQuestionCaption = "在线升级";

std::string TimeLeftText(const UpgradeProgress& progress) {
  if (progress.downloaded >= progress.total) return "00:00:00";
  if (progress.averageSpeed == 0) return "--:--:--";
  uint64_t seconds = (progress.total - progress.downloaded) / progress.averageSpeed;
  return StrFormat("%02llu:%02llu:%02llu", static_cast<unsigned long long>(seconds / 3600),
                   static_cast<unsigned long long>(seconds / 60 % 60),
                   static_cast<unsigned long long>(seconds % 60));
}

std::string SizeOf(uint64_t bytes) {
  return FormatSizeText(static_cast<int64_t>(bytes));
}

}  // namespace

ConsoleOptions ProcessConsoleOptions() {
  ConsoleOptions options;
  options.out = &std::cout;
  options.terminal = platform::StdoutIsTerminal();
  platform::InstallStopSignalHandlers();
  return options;
}

CConsoleView::CConsoleView(const ConsoleOptions& options)
    : out_(options.out != nullptr ? *options.out : std::cout), options_(options) {}

uint64_t CConsoleView::Now() const {
  return options_.now ? options_.now() : platform::TickCount64();
}

void CConsoleView::SetTitle(const std::string& title) {
  title_ = title;
  // The installation's animated title is the status line while it runs.
  if (options_.terminal && phase_ == UpgradePhase::kInstalling && !ended_) DrawStatusLine(title);
}

void CConsoleView::SetText(UpgradeControl control, const std::string& text) {
  texts_[control] = text;
}

void CConsoleView::Show(UpgradeControl control, bool shown) {
  shownControls_[control] = shown;
}

const std::string& CConsoleView::TextOf(UpgradeControl control) const {
  static const std::string empty;
  auto found = texts_.find(control);
  return found != texts_.end() ? found->second : empty;
}

bool CConsoleView::IsShown(UpgradeControl control) const {
  auto found = shownControls_.find(control);
  return found != shownControls_.end() && found->second;
}

std::string CConsoleView::ProgressText() const {
  return StrFormat("下载进度:%d%% %s/%s 平均速率:%s/S 剩余时间:%s", progress_.percent,
                   SizeOf(progress_.downloaded).c_str(), SizeOf(progress_.total).c_str(),
                   SizeOf(progress_.averageSpeed).c_str(), TimeLeftText(progress_).c_str());
}

void CConsoleView::ShowProgressFigures(const UpgradeProgress& progress) {
  const bool reachedEnd = progress.percent == 100 && progress_.percent != 100;
  progress_ = progress;
  if (options_.terminal) {
    DrawStatusLine(ProgressText());
    return;
  }
  // A log of a headless run gets a line now and then, not one a second.
  const uint64_t now = Now();
  if (!hasProgressLine_ || reachedEnd ||
      now - lastProgressLineMs_ >= options_.progressLineIntervalMs) {
    hasProgressLine_ = true;
    lastProgressLineMs_ = now;
    WriteLine(ProgressText());
  }
}

void CConsoleView::ShowPhase(UpgradePhase phase) {
  phase_ = phase;
  // The program-file finished state speaks through its two lines.
  if (phase == UpgradePhase::kFinishedFiles) return;
  std::string line = "[" + title_ + "]";
  auto add = [&](UpgradeControl control) {
    const std::string& text = TextOf(control);
    // A label still waiting for its value ("下载大小:") says nothing yet.
    if (IsShown(control) && !text.empty() && text.back() != ':') line += " " + text;
  };
  add(UpgradeControl::kHeading);
  // What is downloaded is named once, as it starts.
  if (phase == UpgradePhase::kDownloading && !listName_.empty()) line += " " + listName_;
  add(UpgradeControl::kSize);
  add(UpgradeControl::kError);
  add(UpgradeControl::kActionLink);
  // A state entered again (the host is still running, look again) is not repeated.
  if (line == lastStateLine_) return;
  lastStateLine_ = line;
  WriteLine(line);
}

void CConsoleView::ShowFinishedLines(const std::string& first, const std::string& second) {
  WriteLine(first);
  WriteLine(second);
}

void CConsoleView::ShowBalloon(const std::string& title, const std::string& text) {
  WriteLine(title + " " + text);
}

void CConsoleView::OpenLink(const std::string& target) {
  // Nothing is opened from a console; the user gets the place to go.
  const std::string& label =
      IsShown(UpgradeControl::kActionLink) ? TextOf(UpgradeControl::kActionLink) : std::string();
  WriteLine(label.empty() ? target : label + ": " + target);
}

void CConsoleView::StartTimer(int id, int periodMs) {
  const uint64_t period = periodMs > 0 ? static_cast<uint64_t>(periodMs) : 1;
  timers_[id] = Timer{period, Now() + period};
}

void CConsoleView::StopTimer(int id) {
  timers_.erase(id);
}

int CConsoleView::TakeDueTimer() {
  const uint64_t now = Now();
  for (auto& [id, timer] : timers_) {
    if (now >= timer.dueMs) {
      // Late ticks are not caught up: one tick, then a full period.
      timer.dueMs = now + timer.periodMs;
      return id;
    }
  }
  return 0;
}

void CConsoleView::EndDialog(bool) {
  timers_.clear();
  ended_ = true;
  BreakStatusLine();
}

void CConsoleView::DrawStatusLine(const std::string& text) {
  out_ << "\r" << text << "\x1b[K" << std::flush;
  statusLineDrawn_ = true;
}

void CConsoleView::BreakStatusLine() {
  if (!statusLineDrawn_) return;
  out_ << "\n" << std::flush;
  statusLineDrawn_ = false;
}

void CConsoleView::WriteLine(const std::string& line) {
  BreakStatusLine();
  out_ << line << std::endl;
}

namespace {

// Where the dialog would wait for a click, asks what the presenter gives to ask and
// hands it the answer; with nothing to ask, the presenter ends the run its own way.
void AnswerWaitingDialog(CUpgradePresenter& presenter, CConsoleView& view) {
  view.BreakStatusLine();
  std::optional<WaitingQuestion> question = presenter.QuestionWhileWaiting();
  PromptAnswer answer = PromptAnswer::kCancel;
  if (question) {
    answer = Prompt().ShowMessage(question->text, kQuestionCaption, question->buttons, question->icon);
  }
  presenter.OnWaitingAnswer(answer);
}

}  // namespace

int RunConsoleUpgrade(IUpgradeController& controller, const UpgradeDialogInfo& info,
                      std::function<void()> sendReport, const ConsoleOptions& options) {
  try {
    CConsoleView view(options);
    CUpgradePresenter presenter(controller, view, info, std::move(sendReport));
    view.WriteLine(StrFormat("在线升级: %s %s -> %s", info.productName.c_str(),
                             info.versionFrom.c_str(), info.versionTo.c_str()));
    if (!info.description.empty()) view.WriteLine("更新内容: " + info.description);

    presenter.OnInit();
    while (!presenter.Ended()) {
      const int signal = options.stopSignal ? options.stopSignal() : platform::StopSignalReceived();
      if (signal != 0) {
        view.WriteLine(StrFormat("收到信号 %d，正在取消更新...", signal));
        presenter.OnInterrupt();
        break;
      }
      if (int id = view.TakeDueTimer(); id != 0) {
        presenter.OnTimer(id);
      } else if (!view.AnyTimerRunning()) {
        AnswerWaitingDialog(presenter, view);
      } else if (options.sleep) {
        options.sleep(kLoopStepMs);
      } else {
        platform::SleepMs(kLoopStepMs);
      }
    }
    return ExitStatusOf(presenter.Outcome());
  } catch (const std::exception& error) {
    LogException("[EXCEPTION]: Console upgrade failed: %s", error.what());
  } catch (...) {
    LogException("[EXCEPTION]: Console upgrade failed.");
  }
  return kExitInternalError;
}

int RunConsoleUpgrade(IUpgradeController& controller, const UpgradeDialogInfo& info,
                      std::function<void()> sendReport) {
  return RunConsoleUpgrade(controller, info, std::move(sendReport), ProcessConsoleOptions());
}

UpgradeFrontEnd ConsoleFrontEnd() {
  return [](IUpgradeController& controller, const UpgradeDialogInfo& info,
            std::function<void()> sendReport) {
    return RunConsoleUpgrade(controller, info, std::move(sendReport));
  };
}
