#include "app/upgrade_presenter.h"

#include <algorithm>
#include <cctype>

#include "app/size_text.h"
#include "common/log4c.h"
#include "common/named_thread.h"
#include "common/text.h"

namespace {

constexpr int kProgressPeriodMs = 1000;
constexpr int kInstallPeriodMs = 500;
constexpr int kPreparePollMs = 100;
constexpr size_t kSpeedWindow = 3;

constexpr const char* kQuitQuestion = "确定退出本次更新？";
constexpr const char* kQuitCaption = "在线升级";
constexpr const char* kBalloonTitle = "卡托软件提醒您:";
constexpr const char* kInstallerStartFailure = "启动失败";

bool HasFourNumbers(const std::string& version) {
  std::vector<std::string> parts = Split(version, '.');
  if (parts.size() != 4) return false;
  return std::all_of(parts.begin(), parts.end(), [](const std::string& part) {
    return !part.empty() && std::all_of(part.begin(), part.end(),
                                        [](unsigned char c) { return std::isdigit(c) != 0; });
  });
}

// The details link opens a web page; any other kind of address in the host's record
// (a local program, a file) is not handed to the system's opener.
bool IsWebAddress(const std::string& url) {
  std::string start = Lower(url.substr(0, 8));
  return start.rfind("http://", 0) == 0 || start.rfind("https://", 0) == 0;
}

}  // namespace

UpgradeDialogInfo MakeUpgradeDialogInfo(const UpdateInfo& update, int buildNumber) {
  UpgradeDialogInfo info;
  info.kind = update.kind;
  info.productName = FieldText(update.productName);
  info.versionFrom = FieldText(update.versionFrom);
  info.versionTo = FieldText(update.versionTo);
  info.description = FieldText(update.description);
  info.detailsUrl = FieldText(update.detailsUrl);
  info.buildNumber = buildNumber;
  return info;
}

std::string UpgradeListName(const UpgradeDialogInfo& info) {
  if (HasFourNumbers(info.versionTo)) return info.productName + info.versionTo;
  return StrFormat("%s%s.%d", info.productName.c_str(), info.versionTo.c_str(), info.buildNumber);
}

CUpgradePresenter::CUpgradePresenter(IUpgradeController& controller, IUpgradeView& view,
                                     UpgradeDialogInfo info, std::function<void()> sendReport)
    : controller_(controller),
      view_(view),
      info_(std::move(info)),
      sendReport_(std::move(sendReport)) {}

CUpgradePresenter::~CUpgradePresenter() {
  JoinPreparation();
}

void CUpgradePresenter::JoinPreparation() {
  if (!prepareThread_.joinable()) return;
  if (!prepareDone_.load()) controller_.StopPreparation();
  prepareThread_.join();
}

void CUpgradePresenter::OnInit() {
  view_.SetListName(UpgradeListName(info_));
  ShowInitialState();
  if (info_.kind != 0 && controller_.IsOldNetLibrary()) {
    // Hosts with an old network library expect the user to start the upgrade.
    oldNetLibrary_ = true;
    view_.Show(UpgradeControl::kFileList, false);
    return;
  }
  OnMainButton();
}

bool CUpgradePresenter::CanStartOrRetry() const {
  if (ended_ || preparing_ || !main_.shown || !main_.enabled) return false;
  switch (phase_) {
    case UpgradePhase::kInitial:
    case UpgradePhase::kFailed:
    case UpgradePhase::kInstallerFailed:
      return true;
    default:
      return false;
  }
}

void CUpgradePresenter::OnMainButton() {
  if (ended_ || askingToQuit_) return;
  switch (phase_) {
    case UpgradePhase::kFinished:
    case UpgradePhase::kFinishedFiles:
      // The upgrade is done either way; a product that does not start is still said.
      if (!controller_.RestartHost()) {
        Prompt().ShowMessage(StrFormat("“%s”启动失败，请手动启动。", info_.productName.c_str()),
                             kQuitCaption, PromptButtons::kOk, PromptIcon::kError);
      }
      End(true);
      break;
    default:
      if (CanStartOrRetry()) StartUpgrade();
      break;
  }
}

void CUpgradePresenter::StartUpgrade() {
  view_.Show(UpgradeControl::kFileList, false);
  outcome_ = UpgradeOutcome::kRunning;
  preparing_ = true;
  // Clicked once: the button waits for the preparation's end.
  view_.Enable(UpgradeControl::kMainButton, false);
  main_.enabled = false;
  prepareDone_ = false;
  if (!StartNamedThread("PrepareUpgradeFunc", [this] {
        PrepareResult result = PrepareResult::kFailed;
        // The flag is set however the body ends, or the presenter would wait for ever.
        struct Done {
          CUpgradePresenter* self;
          PrepareResult* result;
          ~Done() {
            self->prepareResult_ = *result;
            self->prepareDone_ = true;
          }
        } done{this, &result};
        result = controller_.Prepare();
      }, prepareThread_)) {
    ContinueAfterPreparation(PrepareResult::kFailed);
    return;
  }
  view_.StartTimer(IUpgradeView::kPrepareTimer, kPreparePollMs);
}

void CUpgradePresenter::PollPreparation() {
  if (!prepareDone_.load()) return;
  view_.StopTimer(IUpgradeView::kPrepareTimer);
  prepareThread_.join();
  ContinueAfterPreparation(prepareResult_);
}

void CUpgradePresenter::ContinueAfterPreparation(PrepareResult result) {
  preparing_ = false;
  if (result == PrepareResult::kFailedForGood) {
    SetOutcomeIfRunning(UpgradeOutcome::kPreparationFailed);
    End(false);
    return;
  }
  if (result == PrepareResult::kFailed) {
    // Not final: the main button is offered again, so the user may try again.
    SetButton(UpgradeControl::kMainButton, main_.caption, main_.shown, true);
    outcome_ = UpgradeOutcome::kPreparationFailed;
    return;
  }
  if (controller_.GetTotalSize() == 0 &&
      controller_.UpgradeMode() == IUpgradeController::kModeProgramFilesOnly) {
    ShowFinishedFilesState();
    return;
  }
  lastDownloaded_ = controller_.GetDownloadedSize();
  runStartBytes_ = lastDownloaded_;
  speedWindow_.clear();
  view_.Show(UpgradeControl::kFileList, true);
  ShowDownloadingState();
  view_.StartTimer(IUpgradeView::kProgressTimer, kProgressPeriodMs);
  controller_.StartDownload();
}

void CUpgradePresenter::OnTimer(int id) {
  if (ended_) return;
  if (id == IUpgradeView::kPrepareTimer) {
    // A preparation that ends while the user is asked whether to quit waits for the
    // answer: "yes" must not find a download started behind the question.
    if (!askingToQuit_) PollPreparation();
    return;
  }
  const uint64_t total = controller_.GetTotalSize();
  if (total == 0) return;
  if (!installPhase_) UpdateProgress(total);
  // The download goes on behind the quit question, but its end (the installer, the
  // finished or failure state) waits for the answer. The result is not read either:
  // a failure is reported once, and must still be there after "no".
  if (askingToQuit_) return;
  if (installPhase_ && id == IUpgradeView::kInstallTimer) AnimateInstall();

  const int mode = controller_.UpgradeMode();
  const bool package = mode != IUpgradeController::kModeProgramFilesOnly;
  // Read once per tick: a failed result is reported once, then the task is gone.
  const int result = package ? controller_.GetDownloadResult() : 1;
  // A package task that failed never brings the sizes together, so its failure is
  // shown at once instead of waiting for the sizes to match.
  if (package && result < 0) {
    ShowFailureState(controller_.GetErrorText());
    return;
  }
  // A program-file service that has given up never brings the sizes together either.
  if (mode != IUpgradeController::kModePackageOnly && ShowProgramFilesFailure()) return;
  if (controller_.GetDownloadedSize() != total) return;
  if (package && result == 0) {
    LogTrace("[INFO]: File is in processing state.");
    return;
  }
  view_.StopTimer(IUpgradeView::kProgressTimer);
  if (package && result != 1) {
    ShowFailureState(controller_.GetErrorText());
    return;
  }
  installPhase_ = true;
  SendReportOnce();
  RunInstallStep();
}

void CUpgradePresenter::UpdateProgress(uint64_t total) {
  const uint64_t downloaded = controller_.GetDownloadedSize();
  uint64_t speed = 0;
  if (downloaded != total) {
    // A count that went back (a restarted task) adds nothing rather than a huge delta.
    speedWindow_.push_back(downloaded > lastDownloaded_ ? downloaded - lastDownloaded_ : 0);
    if (speedWindow_.size() > kSpeedWindow) speedWindow_.pop_front();
    lastDownloaded_ = downloaded;
    uint64_t sum = 0;
    for (uint64_t delta : speedWindow_) sum += delta;
    speed = sum / speedWindow_.size();
  }
  view_.SetText(UpgradeControl::kSpeed,
                StrFormat("平均速率:%s/S", FormatSizeText(static_cast<int64_t>(speed)).c_str()));

  const int percent = static_cast<int>(std::min<uint64_t>(downloaded * 100 / total, 100));
  view_.SetText(UpgradeControl::kHeading, StrFormat("下载进度:%d%%", percent));
  // The bar stops short of the end until the installation has finished.
  const bool filesOnly = controller_.UpgradeMode() == IUpgradeController::kModeProgramFilesOnly;
  view_.SetProgress(filesOnly ? percent : static_cast<int>(percent * 0.99));
  view_.SetListStatus(StrFormat("%s/%s", FormatSizeText(static_cast<int64_t>(downloaded)).c_str(),
                                FormatSizeText(static_cast<int64_t>(total)).c_str()));
  view_.ShowProgressFigures(UpgradeProgress{
      downloaded, total, percent, speed,
      downloaded > runStartBytes_ ? downloaded - runStartBytes_ : 0});
}

bool CUpgradePresenter::ShowProgramFilesFailure() {
  switch (controller_.GetProgramFilesState()) {
    case ProgramFilesState::kWriteFailed:
      ShowFailureState(controller_.GetErrorText(), UpgradeOutcome::kLocalWriteFailed);
      return true;
    case ProgramFilesState::kRefused:
      // Ends as a refused package does: nothing of the vendor's was put in place.
      ShowFailureState(controller_.GetErrorText(), UpgradeOutcome::kInstallerFailed);
      return true;
    case ProgramFilesState::kFailed:
      ShowFailureState(controller_.GetErrorText());
      return true;
    case ProgramFilesState::kRunning:
    case ProgramFilesState::kDone:
      break;
  }
  return false;
}

void CUpgradePresenter::AnimateInstall() {
  animation_ = animation_ % 8 + 1;
  view_.SetTitle(std::string("正在安装更新") +
                 std::string(static_cast<size_t>(animation_ / 2), '.'));
  view_.SetListStatus("正在安装");
}

void CUpgradePresenter::RunInstallStep() {
  switch (controller_.UpgradeMode()) {
    case IUpgradeController::kModePackageOnly:
      // The installer runs on after the updater has ended.
      if (controller_.StartInstaller(false)) {
        SetOutcomeIfRunning(UpgradeOutcome::kFinished);
        End(true);
      } else {
        ShowInstallerFailureState();
      }
      break;
    case IUpgradeController::kModePackageAndFiles:
      RunPackageAndFilesInstall();
      break;
    case IUpgradeController::kModeProgramFilesOnly:
      ShowFinishedFilesState();
      break;
    default:
      // Another kind of upgrade has no install step.
      break;
  }
}

void CUpgradePresenter::RunPackageAndFilesInstall() {
  if (!installThread_) {
    ShowInstallingState();
    uint32_t pid = 0;
    if (controller_.FindRunningHost(controller_.HostExeName(), &pid)) {
      // The installer replaces the host's files: it must wait until the host is closed.
      if (Prompt().AskCloseRunningHost(info_.productName, pid) == PromptAnswer::kRetry) {
        view_.StartTimer(IUpgradeView::kProgressTimer, kProgressPeriodMs);
      } else {
        SetOutcomeIfRunning(UpgradeOutcome::kHostStillRunning);
        End(true);
      }
      return;
    }
    if (!controller_.StartInstallerThread()) {
      installPhase_ = false;
      ShowInstallerFailureState();
      return;
    }
    installThread_ = true;
    view_.SetProgress(99);
    view_.StartTimer(IUpgradeView::kInstallTimer, kInstallPeriodMs);
    return;
  }
  if (controller_.PollInstallerThread() == InstallThreadState::kRunning) {
    LogTrace("wait for upgrade thread exit.\n");
    return;
  }
  installThread_ = false;
  installPhase_ = false;
  view_.StopTimer(IUpgradeView::kInstallTimer);
  if (controller_.InstallerStarted()) {
    view_.SetListStatus("完成安装");
    controller_.WriteCloudVersion();
    ShowFinishedState();
  } else {
    ShowInstallerFailureState();
  }
}

void CUpgradePresenter::OnCancelButton() {
  if (ended_) return;
  AskToQuit();
}

void CUpgradePresenter::OnClose() {
  if (ended_ || askingToQuit_) return;
  if (phase_ == UpgradePhase::kFinished || phase_ == UpgradePhase::kFinishedFiles) {
    End(true);
  } else if (main_.enabled || preparing_) {
    OnCancelButton();
  } else if (installPhase_) {
    // Quitting in the middle of the installation is not offered.
    HideWithBalloon();
  } else {
    AskToQuit();
  }
}

void CUpgradePresenter::AskToQuit() {
  // One question at a time: the icon menu still answers while it is open.
  if (askingToQuit_) return;
  PromptAnswer answer = PromptAnswer::kNo;
  {
    // Cleared however the question ends, or the upgrade would stand still for ever.
    struct Asking {
      bool& flag;
      explicit Asking(bool& f) : flag(f) { flag = true; }
      ~Asking() { flag = false; }
    } asking(askingToQuit_);
    answer = Prompt().ShowMessage(kQuitQuestion, kQuitCaption, PromptButtons::kYesNo,
                                  PromptIcon::kQuestion);
  }
  // A stop signal may have ended the run while the question was open.
  if (ended_) return;
  if (answer == PromptAnswer::kYes) {
    // Whatever came in meanwhile is not used: the upgrade ends as cancelled, and a
    // package that completed is kept for the next run.
    SetOutcomeIfRunning(UpgradeOutcome::kCancelled);
    End(false);
  } else {
    // The next tick goes on from where the question held the upgrade.
    HideWithBalloon();
  }
}

void CUpgradePresenter::HideWithBalloon() {
  view_.HideToTray();
  view_.ShowBalloon(kBalloonTitle, "更新程序正在运行中");
}

void CUpgradePresenter::OnInterrupt() {
  if (ended_) return;
  SetOutcomeIfRunning(UpgradeOutcome::kInterrupted);
  End(false);
}

std::optional<WaitingQuestion> CUpgradePresenter::QuestionWhileWaiting() const {
  if (ended_ || preparing_) return std::nullopt;
  switch (phase_) {
    case UpgradePhase::kFinished:
    case UpgradePhase::kFinishedFiles:
      return WaitingQuestion{StrFormat("更新已完成，现在启动“%s”？", info_.productName.c_str()),
                             PromptButtons::kYesNo, PromptIcon::kQuestion};
    default:
      break;
  }
  if (!CanStartOrRetry()) return std::nullopt;
  if (phase_ == UpgradePhase::kInitial && outcome_ == UpgradeOutcome::kRunning) {
    // The host asked for the user's consent before the upgrade starts.
    return WaitingQuestion{StrFormat("当前有以下可用更新：%s。现在开始更新？",
                                     UpgradeListName(info_).c_str()),
                           PromptButtons::kYesNo, PromptIcon::kQuestion};
  }
  return WaitingQuestion{errorShown_.empty() ? std::string("更新准备失败") : errorShown_,
                         PromptButtons::kRetryCancel, PromptIcon::kError};
}

void CUpgradePresenter::OnWaitingAnswer(PromptAnswer answer) {
  if (ended_ || preparing_) return;
  const bool agreed = answer == PromptAnswer::kYes || answer == PromptAnswer::kRetry;
  if (phase_ == UpgradePhase::kFinished || phase_ == UpgradePhase::kFinishedFiles) {
    // "No", the safe answer, ends without starting the host.
    if (agreed) {
      OnMainButton();
    } else {
      OnClose();
    }
  } else if (CanStartOrRetry()) {
    if (agreed) {
      OnMainButton();
    } else {
      EndByCancel();
    }
  } else if (manualInstall_) {
    OnActionLink();  // names the package folder and ends
  } else {
    EndByCancel();
  }
}

void CUpgradePresenter::EndByCancel() {
  if (ended_) return;
  SetOutcomeIfRunning(preparing_ ? UpgradeOutcome::kPreparationFailed : UpgradeOutcome::kCancelled);
  End(false);
}

void CUpgradePresenter::OnDetailsLink() {
  if (!ended_ && IsWebAddress(info_.detailsUrl)) view_.OpenLink(info_.detailsUrl);
}

void CUpgradePresenter::OnActionLink() {
  if (ended_ || askingToQuit_ || !manualInstall_) return;
  view_.OpenLink(controller_.CompletedPackageFolder());
  End(false);
}

void CUpgradePresenter::OnTrayDoubleClick() {
  if (ended_) return;
  if (view_.IsShownNormally()) {
    view_.HideToTray();
  } else {
    view_.ShowNormally();
  }
}

void CUpgradePresenter::OnBalloonClick() {
  if (!ended_ && !view_.IsShownNormally()) view_.ShowNormally();
}

void CUpgradePresenter::OnTrayMenuOpen() {
  if (!ended_) view_.ShowNormally();
}

// --- states ---

void CUpgradePresenter::ShowInitialState() {
  view_.SetTitle(info_.productName);
  view_.SetText(UpgradeControl::kHeading, "当前有以下可用更新");
  view_.Show(UpgradeControl::kHeading, true);
  view_.SetText(UpgradeControl::kHint, "点击“更新”将开始升级");
  view_.SetText(UpgradeControl::kSize, "下载大小:");
  view_.Show(UpgradeControl::kSize, true);
  view_.Show(UpgradeControl::kSpeed, false);
  const bool details = IsWebAddress(info_.detailsUrl);
  if (details) view_.SetText(UpgradeControl::kDetailsLink, "详情");
  view_.Show(UpgradeControl::kDetailsLink, details);
  view_.Show(UpgradeControl::kHint, false);
  view_.Show(UpgradeControl::kProgress, false);
  view_.Show(UpgradeControl::kError, false);
  errorShown_.clear();
  view_.Show(UpgradeControl::kActionLink, false);
  SetButton(UpgradeControl::kMainButton, kUpdateCaption, true, true);
  SetButton(UpgradeControl::kCancelButton, kCancelCaption, true, true);
  EnterPhase(UpgradePhase::kInitial);
}

void CUpgradePresenter::ShowDownloadingState() {
  view_.SetText(UpgradeControl::kHeading,
                oldNetLibrary_ ? "正在获取升级包文件，请稍候..." : "更新内容：");
  view_.Show(UpgradeControl::kHeading, true);
  view_.SetTitle("更新内容");
  view_.Show(UpgradeControl::kDetailsLink, false);
  view_.Show(UpgradeControl::kHint, false);
  // A retry leaves the failure's texts behind.
  view_.Show(UpgradeControl::kError, false);
  errorShown_.clear();
  view_.Show(UpgradeControl::kActionLink, false);
  view_.Show(UpgradeControl::kProgress, true);
  SetButton(UpgradeControl::kMainButton, main_.caption, false, false);
  SetButton(UpgradeControl::kCancelButton, kCancelCaption, true, true);
  view_.SetText(
      UpgradeControl::kSize,
      StrFormat("下载大小:%s",
                FormatSizeText(static_cast<int64_t>(controller_.GetTotalSize())).c_str()));
  view_.Show(UpgradeControl::kSize, true);
  view_.Show(UpgradeControl::kSpeed, true);
  EnterPhase(UpgradePhase::kDownloading);
}

void CUpgradePresenter::ShowInstallingState() {
  view_.SetText(UpgradeControl::kHeading, "正在更新应用程序文件，请稍候...");
  view_.Show(UpgradeControl::kHeading, true);
  view_.SetTitle("正在安装更新");
  view_.Show(UpgradeControl::kDetailsLink, false);
  view_.Show(UpgradeControl::kHint, false);
  view_.Show(UpgradeControl::kProgress, true);
  SetButton(UpgradeControl::kMainButton, main_.caption, false, false);
  SetButton(UpgradeControl::kCancelButton, cancel_.caption, cancel_.shown, false);
  view_.Show(UpgradeControl::kSpeed, false);
  view_.Show(UpgradeControl::kSize, false);
  EnterPhase(UpgradePhase::kInstalling);
}

void CUpgradePresenter::ShowFinishedState() {
  view_.SetText(UpgradeControl::kHeading,
                StrFormat("点击\"完成\"按钮启动 %s！", info_.productName.c_str()));
  view_.Show(UpgradeControl::kHeading, true);
  view_.SetTitle("更新安装完成");
  view_.Show(UpgradeControl::kDetailsLink, false);
  view_.Show(UpgradeControl::kHint, false);
  view_.Show(UpgradeControl::kProgress, true);
  view_.SetProgress(100);
  SetButton(UpgradeControl::kMainButton, kFinishCaption, true, true);
  view_.MoveMainButtonToCancelPlace();
  SetButton(UpgradeControl::kCancelButton, cancel_.caption, false, cancel_.enabled);
  LogTrace("在更新完成后再次显示 完成 按钮！");
  SetOutcomeIfRunning(UpgradeOutcome::kFinished);
  EnterPhase(UpgradePhase::kFinished);
  view_.ShowNormally();
  view_.ShowBalloon(kBalloonTitle, "更新程序已经安装完成");
}

void CUpgradePresenter::ShowFinishedFilesState() {
  SetButton(UpgradeControl::kMainButton, kFinishCaption, true, true);
  SetButton(UpgradeControl::kCancelButton, cancel_.caption, false, cancel_.enabled);
  for (UpgradeControl control :
       {UpgradeControl::kHeading, UpgradeControl::kHint, UpgradeControl::kDetailsLink,
        UpgradeControl::kSpeed, UpgradeControl::kSize, UpgradeControl::kError,
        UpgradeControl::kActionLink, UpgradeControl::kFileList, UpgradeControl::kProgress}) {
    view_.Show(control, false);
  }
  view_.ShowFinishedLines(info_.productName + "更新完成", "重启软件后生效！");
  SetOutcomeIfRunning(UpgradeOutcome::kFinished);
  EnterPhase(UpgradePhase::kFinishedFiles);
  view_.ShowNormally();
  view_.ShowBalloon(kBalloonTitle, "软件已经完成更新");
}

void CUpgradePresenter::ShowFailureState(const std::string& text, UpgradeOutcome outcome) {
  view_.StopTimer(IUpgradeView::kProgressTimer);
  errorShown_ = text;
  view_.SetText(UpgradeControl::kError, text);
  view_.Show(UpgradeControl::kError, true);
  view_.Show(UpgradeControl::kDetailsLink, false);
  view_.Show(UpgradeControl::kHint, false);
  view_.Show(UpgradeControl::kProgress, false);
  SetButton(UpgradeControl::kMainButton, kRetryCaption, true, true);
  SetButton(UpgradeControl::kCancelButton, kExitCaption, true, true);
  outcome_ = outcome;
  EnterPhase(UpgradePhase::kFailed);
}

void CUpgradePresenter::ShowInstallerFailureState() {
  const std::string error = controller_.GetErrorText();
  view_.Show(UpgradeControl::kProgress, false);
  view_.Show(UpgradeControl::kHint, false);
  view_.SetText(UpgradeControl::kError, error);
  view_.Show(UpgradeControl::kError, true);
  errorShown_ = error;
  installPhase_ = false;
  if (error.find(kInstallerStartFailure) != std::string::npos) {
    // The package is complete: the user can still run it by hand.
    manualInstall_ = true;
    SetButton(UpgradeControl::kMainButton, main_.caption, false, false);
    SetButton(UpgradeControl::kCancelButton, kExitCaption, true, true);
    view_.SetText(UpgradeControl::kActionLink, "点此手工安装");
    view_.Show(UpgradeControl::kActionLink, true);
  } else {
    SetButton(UpgradeControl::kMainButton, kRetryCaption, true, true);
    SetButton(UpgradeControl::kCancelButton, kExitCaption, true, true);
    lastDownloaded_ = 0;
    speedWindow_.clear();
    installThread_ = false;
    controller_.ResetInstaller();
  }
  outcome_ = UpgradeOutcome::kInstallerFailed;
  EnterPhase(UpgradePhase::kInstallerFailed);
}

void CUpgradePresenter::EnterPhase(UpgradePhase phase) {
  phase_ = phase;
  view_.ShowPhase(phase);
}

// --- helpers ---

CUpgradePresenter::Button& CUpgradePresenter::ButtonOf(UpgradeControl control) {
  return control == UpgradeControl::kMainButton ? main_ : cancel_;
}

void CUpgradePresenter::SetButton(UpgradeControl control, const std::string& caption, bool shown,
                                  bool enabled) {
  Button& button = ButtonOf(control);
  button = Button{caption, shown, enabled};
  view_.SetText(control, caption);
  view_.Show(control, shown);
  view_.Enable(control, enabled);
}

void CUpgradePresenter::SendReportOnce() {
  if (reportSent_) return;
  reportSent_ = true;
  if (sendReport_) sendReport_();
}

void CUpgradePresenter::SetOutcomeIfRunning(UpgradeOutcome outcome) {
  if (outcome_ == UpgradeOutcome::kRunning) outcome_ = outcome;
}

void CUpgradePresenter::End(bool accepted) {
  if (ended_) return;
  ended_ = true;
  // A preparation under way gives up before its next service call; its worker is
  // joined when the presenter goes.
  if (preparing_) controller_.StopPreparation();
  view_.StopTimer(IUpgradeView::kProgressTimer);
  view_.StopTimer(IUpgradeView::kInstallTimer);
  view_.StopTimer(IUpgradeView::kPrepareTimer);
  view_.EndDialog(accepted);
}
