// The console front-end of the upgrade: the dialog's states as lines of text and, on
// a terminal, one status line redrawn in place. Used where there is no display, or
// when chosen. Questions go through Prompt(); with nobody at the terminal they get
// their safe answers, so a headless run always comes to an end.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <string>

#include "app/exit_status.h"
#include "app/upgrade_launch.h"
#include "app/upgrade_presenter.h"
#include "app/upgrade_view.h"

// Where the console writes and how it tells time; tests replace the clock and sleep.
struct ConsoleOptions {
  std::ostream* out = nullptr;          // null: standard output
  bool terminal = false;                // redraw a status line in place
  std::function<uint64_t()> now;        // milliseconds; null: the monotonic clock
  std::function<void(uint32_t)> sleep;  // null: a real sleep
  std::function<int()> stopSignal;      // null: the noted SIGINT/SIGTERM
  std::function<int()> columns;         // the terminal's width; null or 0: not known
  // Takes a line the user typed while the upgrade runs, without waiting; false when
  // none waits. Null: nobody types (no terminal on standard input).
  std::function<bool()> lineTyped;
  // Without a terminal, progress is written at most this often.
  uint32_t progressLineIntervalMs = 5000;
};

// The options for this process: standard output, whether it is a terminal, and the
// stop-signal handlers installed.
ConsoleOptions ProcessConsoleOptions();

class CConsoleView : public IUpgradeView {
 public:
  explicit CConsoleView(const ConsoleOptions& options);

  void SetTitle(const std::string& title) override;
  void SetText(UpgradeControl control, const std::string& text) override;
  void Show(UpgradeControl control, bool shown) override;
  void Enable(UpgradeControl, bool) override {}
  void MoveMainButtonToCancelPlace() override {}
  void SetProgress(int) override {}
  void ShowProgressFigures(const UpgradeProgress& progress) override;
  void SetListName(const std::string& name) override { listName_ = name; }
  void SetListStatus(const std::string&) override {}
  void ShowFinishedLines(const std::string& first, const std::string& second) override;
  void ShowPhase(UpgradePhase phase) override;
  bool IsShownNormally() const override { return shown_; }
  void ShowNormally() override { shown_ = true; }
  void HideToTray() override { shown_ = false; }
  void ShowBalloon(const std::string& title, const std::string& text) override;
  void OpenLink(const std::string& target) override;
  void StartTimer(int id, int periodMs) override;
  void StopTimer(int id) override;
  void EndDialog(bool accepted) override;

  bool Ended() const { return ended_; }
  bool AnyTimerRunning() const { return !timers_.empty(); }
  // The id of a timer that is due (and schedules its next tick), or 0.
  int TakeDueTimer();
  // Ends the status line, so that the next output starts on a line of its own.
  void BreakStatusLine();
  // Writes one line of its own.
  void WriteLine(const std::string& line);
  const std::string& TextOf(UpgradeControl control) const;
  bool IsShown(UpgradeControl control) const;

 private:
  uint64_t Now() const;
  // The progress in as many columns as `columns` allows (0: no limit): the labels go
  // first, then the less needed figures, then the line is cut.
  std::string ProgressText(int columns) const;
  // The speed shown: the presenter's, or once everything is in, the average of the run.
  // The run's time so far and what it fetched (not what earlier runs left).
  uint64_t RunMs() const;
  uint64_t RunBytes() const;
  uint64_t ShownSpeed() const;
  std::string SummaryText() const;
  int Columns() const;
  void DrawStatusLine(const std::string& text);

  struct Timer {
    uint64_t periodMs;
    uint64_t dueMs;
  };

  std::ostream& out_;
  ConsoleOptions options_;
  std::map<UpgradeControl, std::string> texts_;
  std::map<UpgradeControl, bool> shownControls_;
  std::map<int, Timer> timers_;
  std::string title_;
  std::string listName_;
  std::string lastStateLine_;
  UpgradeProgress progress_;
  UpgradePhase phase_ = UpgradePhase::kInitial;
  bool hasProgressLine_ = false;
  // When the run began, for the average of the whole run (its bytes come with the
  // figures).
  bool runStarted_ = false;
  uint64_t runStartMs_ = 0;
  // When the downloading state was first shown: the run's time counts from there.
  bool downloadShown_ = false;
  uint64_t downloadShownMs_ = 0;
  uint64_t runEndMs_ = 0;
  bool summaryWritten_ = false;
  uint64_t lastProgressLineMs_ = 0;
  bool statusLineDrawn_ = false;
  bool shown_ = true;
  bool ended_ = false;
};

// Runs the upgrade in the console until the presenter ends it: the presenter's timers
// tick on time, a stop signal takes the cancel path without a question, a line typed
// while the upgrade runs is the window's cancel button (the presenter asks whether to
// quit, through Prompt(), and acts on the answer), and where the dialog would wait for
// a click the console asks through Prompt() the question the presenter gives and hands
// it the answer. Returns the exit status.
int RunConsoleUpgrade(IUpgradeController& controller, const UpgradeDialogInfo& info,
                      std::function<void()> sendReport, const ConsoleOptions& options);
int RunConsoleUpgrade(IUpgradeController& controller, const UpgradeDialogInfo& info,
                      std::function<void()> sendReport);

// The console front-end as an UpgradeFrontEnd.
UpgradeFrontEnd ConsoleFrontEnd();
