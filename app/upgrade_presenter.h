// The behaviour of the upgrade dialog without widgets: it drives the controller from
// the main button and the timers, decides every text and control state and shows them
// through an IUpgradeView; message boxes and the install tip go through Prompt().
// Everything runs on the front-end's main thread; the presenter never blocks on a
// worker: the controller's preparation (login and server calls that may take minutes)
// runs on a worker the presenter owns, and the presenter polls it, the sizes, the
// download result and the installer thread from its timers.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "app/upgrade_controller.h"
#include "app/upgrade_view.h"
#include "common/launch_records.h"
#include "common/prompt.h"

// What the dialog shows of the update record.
struct UpgradeDialogInfo {
  int kind = 0;  // the record's kind: 0 decided by the service, 1 package, 2 program files
  std::string productName;
  std::string versionFrom;
  std::string versionTo;
  std::string description;
  std::string detailsUrl;
  // The target's build number where versionTo lacks its fourth number (0 unknown).
  int buildNumber = 0;
};

UpgradeDialogInfo MakeUpgradeDialogInfo(const UpdateInfo& update, int buildNumber);

// The file list's name: productName followed by versionTo when that has four numbers,
// else "%s%s.%d" of productName, versionTo and the build number.
std::string UpgradeListName(const UpgradeDialogInfo& info);

// How the upgrade ended (or stands); ExitStatusOf maps it to the exit status.
enum class UpgradeOutcome {
  kRunning,
  kFinished,           // installed, installer started (package only) or files updated
  kCancelled,          // the user quit
  kPreparationFailed,  // login, upgrade information, program-file list, package task
  kDownloadFailed,
  kInstallerFailed,
  kHostStillRunning,  // the install tip was answered with exit
  kInterrupted,       // a stop signal
  kLocalWriteFailed,  // a folder of the product could not be written
};

// The question that stands for the click a waiting dialog expects, for front-ends
// where nobody clicks (the console).
struct WaitingQuestion {
  std::string text;
  PromptButtons buttons = PromptButtons::kYesNo;
  PromptIcon icon = PromptIcon::kQuestion;
};

class CUpgradePresenter {
 public:
  // The button captions.
  static constexpr const char* kUpdateCaption = "更新";
  static constexpr const char* kRetryCaption = "重试";
  static constexpr const char* kFinishCaption = "完成";
  static constexpr const char* kExitCaption = "退出";
  static constexpr const char* kCancelCaption = "取消";

  // `sendReport` sends the download report; the presenter calls it at most once.
  CUpgradePresenter(IUpgradeController& controller, IUpgradeView& view, UpgradeDialogInfo info,
                    std::function<void()> sendReport);
  // Stops a preparation that still runs and joins its worker (within the time-outs of
  // the service call under way). A front-end whose questions need its event loop
  // answers them without it before this runs.
  ~CUpgradePresenter();
  CUpgradePresenter(const CUpgradePresenter&) = delete;
  CUpgradePresenter& operator=(const CUpgradePresenter&) = delete;

  // Shows the initial state and, unless an old network library makes the upgrade wait
  // for the user, presses the main button.
  void OnInit();
  void OnMainButton();
  // The cancel path: button 2 and the icon menu's close command. Asks whether to quit;
  // a front-end whose question runs its event loop keeps delivering ticks and clicks
  // meanwhile, and the presenter holds every step but the progress until the answer:
  // "yes" ends the run as cancelled whatever the download did meanwhile (a package
  // that completed stays for the next run), "no" goes on from where it stood.
  void OnCancelButton();
  // The window's close command.
  void OnClose();
  void OnTimer(int id);
  void OnDetailsLink();
  // The failure state's manual-installation link: opens the package folder and ends.
  void OnActionLink();
  void OnTrayDoubleClick();
  void OnBalloonClick();
  void OnTrayMenuOpen();
  void OnTrayMenuClose() { OnCancelButton(); }
  // Whether the icon menu's close command is offered (greyed while button 1 is
  // disabled, except while preparing: quitting then is allowed).
  bool TrayCloseEnabled() const { return main_.enabled || preparing_; }
  // Whether the cancel button is there to click (front-ends without buttons offer its
  // path only then: not while installing, not once finished).
  bool CancelOffered() const { return !ended_ && cancel_.shown && cancel_.enabled; }
  // A stop signal: the cancel path without the question (the user already asked to quit).
  void OnInterrupt();

  // For front-ends where nobody clicks, once the dialog waits (no timer runs): the
  // question to ask in place of the click the state expects, or none when the state
  // has nothing to ask (the run then ends or names the package folder).
  std::optional<WaitingQuestion> QuestionWhileWaiting() const;
  // The answer to that question (its safe default when nobody could be asked, or
  // kCancel when there was none): the presenter acts as its state says. The safe
  // answers end the run without restarting the host, end a failure with its status,
  // and do not start an upgrade nobody agreed to.
  void OnWaitingAnswer(PromptAnswer answer);

  UpgradePhase Phase() const { return phase_; }
  UpgradeOutcome Outcome() const { return outcome_; }
  bool Ended() const { return ended_; }
  bool Preparing() const { return preparing_; }
  // True while the quit question is open: the download goes on, but nothing else moves
  // on (no installer, no finished or failure state) until it is answered.
  bool AskingToQuit() const { return askingToQuit_; }
  const std::string& MainCaption() const { return main_.caption; }
  // True when a click on the main button would (re)start the upgrade.
  bool CanStartOrRetry() const;
  bool ManualInstallOffered() const { return manualInstall_; }

 private:
  struct Button {
    std::string caption;
    bool shown = true;
    bool enabled = true;
  };

  void StartUpgrade();
  void PollPreparation();
  void ContinueAfterPreparation(PrepareResult result);
  void JoinPreparation();
  void EndByCancel();
  void UpdateProgress(uint64_t total);
  void AnimateInstall();
  void RunInstallStep();
  void RunPackageAndFilesInstall();

  void ShowInitialState();
  void ShowDownloadingState();
  void ShowInstallingState();
  void ShowFinishedState();
  void ShowFinishedFilesState();
  // The download's failure, with retry and exit; `outcome` is what exit now means.
  void ShowFailureState(const std::string& text,
                        UpgradeOutcome outcome = UpgradeOutcome::kDownloadFailed);
  // Ends the failed program-file service's run as its failure; false while it runs or
  // after it succeeded.
  bool ShowProgramFilesFailure();
  void ShowInstallerFailureState();
  void EnterPhase(UpgradePhase phase);

  void SetButton(UpgradeControl control, const std::string& caption, bool shown, bool enabled);
  Button& ButtonOf(UpgradeControl control);
  void AskToQuit();
  void HideWithBalloon();
  void SendReportOnce();
  void SetOutcomeIfRunning(UpgradeOutcome outcome);
  void End(bool accepted);

  IUpgradeController& controller_;
  IUpgradeView& view_;
  UpgradeDialogInfo info_;
  std::function<void()> sendReport_;

  Button main_;
  Button cancel_;
  UpgradePhase phase_ = UpgradePhase::kInitial;
  UpgradeOutcome outcome_ = UpgradeOutcome::kRunning;

  uint64_t lastDownloaded_ = 0;       // the speed baseline
  uint64_t runStartBytes_ = 0;        // where this run's download began
  std::deque<uint64_t> speedWindow_;  // the last three one-second deltas
  int animation_ = 0;
  bool installPhase_ = false;
  bool installThread_ = false;
  bool oldNetLibrary_ = false;
  bool reportSent_ = false;
  bool preparing_ = false;
  bool askingToQuit_ = false;
  std::string errorShown_;  // the error line while it is shown

  // The preparation worker: it writes its result and then sets the flag.
  std::thread prepareThread_;
  std::atomic<bool> prepareDone_{false};
  PrepareResult prepareResult_ = PrepareResult::kFailed;
  bool manualInstall_ = false;
  bool ended_ = false;
};
