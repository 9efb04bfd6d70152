#include "consoleui/console_view.h"

#include <algorithm>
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
// Where someone can type, Enter is the window's cancel button.
constexpr const char* kQuitHint = "按回车键可退出本次更新";

std::string ClockText(uint64_t seconds) {
  return StrFormat("%02llu:%02llu:%02llu", static_cast<unsigned long long>(seconds / 3600),
                   static_cast<unsigned long long>(seconds / 60 % 60),
                   static_cast<unsigned long long>(seconds % 60));
}

std::string TimeLeftText(const UpgradeProgress& progress) {
  if (progress.downloaded >= progress.total) return "00:00:00";
  if (progress.averageSpeed == 0) return "--:--:--";
  return ClockText((progress.total - progress.downloaded) / progress.averageSpeed);
}

// Columns a character takes on a terminal: the wide East Asian ranges take two.
int CharColumns(uint32_t c) {
  const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
                    (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
                    (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
                    (c >= 0xFFE0 && c <= 0xFFE6);
  return wide ? 2 : 1;
}

// The longest start of the UTF-8 `text` that takes at most `columns` columns, and how
// many it takes.
std::string FitColumns(const std::string& text, int columns, int* used = nullptr) {
  int taken = 0;
  size_t at = 0;
  while (at < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    length = std::min(length, text.size() - at);
    uint32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i)
      c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    const int width = CharColumns(c);
    if (taken + width > columns) break;
    taken += width;
    at += length;
  }
  if (used != nullptr) *used = taken;
  return text.substr(0, at);
}

int TextColumns(const std::string& text) {
  int used = 0;
  FitColumns(text, 1 << 30, &used);
  return used;
}

std::string SizeOf(uint64_t bytes) {
  return FormatSizeText(static_cast<int64_t>(bytes));
}

}  // namespace

ConsoleOptions ProcessConsoleOptions() {
  ConsoleOptions options;
  options.out = &std::cout;
  options.terminal = platform::StdoutIsTerminal();
  options.columns = platform::StdoutColumns;
  if (platform::StdinIsTerminal()) {
    options.lineTyped = [] {
      std::string line;
      return platform::StdinLineWaiting() && platform::ReadStdinLine(line);
    };
  }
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
  if (options_.terminal && phase_ == UpgradePhase::kInstalling && !ended_) {
    DrawStatusLine(FitColumns(title, Columns() > 0 ? Columns() : 1 << 30));
  }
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

uint64_t CConsoleView::RunMs() const {
  return runEndMs_ > runStartMs_ ? runEndMs_ - runStartMs_ : 0;
}

uint64_t CConsoleView::RunBytes() const {
  return std::min(progress_.runBytes, progress_.downloaded);
}

uint64_t CConsoleView::ShownSpeed() const {
  if (progress_.downloaded < progress_.total || !runStarted_) return progress_.averageSpeed;
  // The presenter has no speed once the last byte is in; the run as a whole has one.
  const uint64_t ms = RunMs();
  const uint64_t bytes = RunBytes();
  return ms == 0 ? bytes : bytes * 1000 / ms;
}

std::string CConsoleView::ProgressText(int columns) const {
  const std::string done = SizeOf(progress_.downloaded);
  const std::string total = SizeOf(progress_.total);
  const std::string speed = SizeOf(ShownSpeed());
  const std::string left = TimeLeftText(progress_);
  const std::string forms[] = {
      StrFormat("下载进度:%d%% %s/%s 平均速率:%s/S 剩余时间:%s", progress_.percent, done.c_str(),
                total.c_str(), speed.c_str(), left.c_str()),
      StrFormat("%d%% %s/%s %s/S %s", progress_.percent, done.c_str(), total.c_str(), speed.c_str(),
                left.c_str()),
      StrFormat("%d%% %s/S %s", progress_.percent, speed.c_str(), left.c_str()),
      StrFormat("%d%%", progress_.percent),
  };
  if (columns <= 0) return forms[0];
  for (const std::string& form : forms) {
    if (TextColumns(form) <= columns) return form;
  }
  return FitColumns(forms[3], columns);
}

std::string CConsoleView::SummaryText() const {
  return StrFormat("下载完成: 本次下载 %s，用时 %s，平均速率 %s/S", SizeOf(RunBytes()).c_str(),
                   ClockText((RunMs() + 500) / 1000).c_str(), SizeOf(ShownSpeed()).c_str());
}

int CConsoleView::Columns() const {
  if (!options_.columns) return 0;
  // The last column is left free: a line that fills it wraps on some terminals, and
  // the next redraw would leave the wrapped part behind.
  const int columns = options_.columns();
  return columns > 1 ? columns - 1 : 0;
}

void CConsoleView::ShowProgressFigures(const UpgradeProgress& progress) {
  const bool reachedEnd = progress.percent == 100 && progress_.percent != 100;
  const uint64_t now = Now();
  if (!runStarted_) {
    runStarted_ = true;
    // The run began when the downloading state was shown, also when the first figure
    // comes after the last byte.
    runStartMs_ = downloadShown_ ? downloadShownMs_ : now;
  }
  if (progress.downloaded < progress.total || reachedEnd) runEndMs_ = now;
  progress_ = progress;
  const bool summary =
      progress.total > 0 && progress.downloaded >= progress.total && !summaryWritten_;
  if (options_.terminal) {
    DrawStatusLine(ProgressText(Columns()));
    if (summary) {
      summaryWritten_ = true;
      WriteLine(SummaryText());
    }
    return;
  }
  // A log of a headless run gets a line now and then, not one a second.
  if (!hasProgressLine_ || reachedEnd ||
      now - lastProgressLineMs_ >= options_.progressLineIntervalMs) {
    hasProgressLine_ = true;
    lastProgressLineMs_ = now;
    WriteLine(ProgressText(0));
  }
  if (summary) {
    summaryWritten_ = true;
    WriteLine(SummaryText());
  }
}

void CConsoleView::ShowPhase(UpgradePhase phase) {
  phase_ = phase;
  if (phase == UpgradePhase::kDownloading && !downloadShown_) {
    downloadShown_ = true;
    downloadShownMs_ = Now();
  }
  // The program-file finished state speaks through its two lines.
  if (phase == UpgradePhase::kFinishedFiles) return;
  std::string line = "[" + title_ + "]";
  auto add = [&](UpgradeControl control) {
    const std::string& text = TextOf(control);
    // A label still waiting for its value ("下载大小:") says nothing yet.
    if (IsShown(control) && !text.empty() && text.back() != ':') line += " " + text;
  };
  // The finished heading tells a window's user which button to click; here the
  // question that follows says what to type.
  if (phase != UpgradePhase::kFinished) add(UpgradeControl::kHeading);
  // What is downloaded is named once, as it starts.
  if (phase == UpgradePhase::kDownloading && !listName_.empty()) line += " " + listName_;
  add(UpgradeControl::kSize);
  add(UpgradeControl::kError);
  // The action link is something to click in a window; the console names its target
  // when the presenter opens it.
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
  // Nothing is opened from a console; the user gets the place to go and what to do.
  if (IsShown(UpgradeControl::kActionLink)) {
    WriteLine("手工安装: 请运行此文件夹中的升级包: " + target);
  } else {
    WriteLine(target);
  }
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

    if (options.lineTyped) view.WriteLine(kQuitHint);
    presenter.OnInit();
    while (!presenter.Ended()) {
      const int signal = options.stopSignal ? options.stopSignal() : platform::StopSignalReceived();
      if (signal != 0) {
        view.WriteLine(StrFormat("收到信号 %d，正在取消更新...", signal));
        presenter.OnInterrupt();
        break;
      }
      // A line typed is taken at once; it is the cancel button where the window's
      // can be clicked. The question comes from the presenter, and what the download
      // brings meanwhile waits there for its answer.
      if (view.AnyTimerRunning() && options.lineTyped && options.lineTyped() &&
          presenter.CancelOffered()) {
        view.BreakStatusLine();
        presenter.OnCancelButton();
      } else if (int id = view.TakeDueTimer(); id != 0) {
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
