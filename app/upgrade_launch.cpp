/*
 * Turns the launch line into the upgrade's state and then hands the upgrade to a front-end.
 * InitAutoUpgradeParam splits the line into the host program name, the host pid, the update record
 * source, an optional account record source and an optional platform number. It reads the records
 * the host shared, stores them in globals and creates the controller. DoModal relies on that
 * state: it must follow a successful InitAutoUpgradeParam, because it dereferences the controller
 * and reads the stored update record.
 */
#include "app/upgrade_launch.h"

#include <algorithm>
#include <cstdio>

#include "app/exit_status.h"
#include "app/launch_command.h"
#include "app/launch_intake.h"
#include "app/upgrade_report.h"
#include "common/log4c.h"
#include "common/prompt.h"
#include "common/text.h"
#include "fileupdate/file_update_service.h"

namespace {

// A record the host named but did not provide: the host's start went wrong, and only
// starting the upgrade again from the product can mend it.
void ShowMissingRecord(const char* what, const std::string& source) {
  Prompt().ShowMessage(
      StrFormat("找不到启动参数中的%s（共享内存“%s”不存在），请从产品中重新启动在线升级。", what,
                source.c_str()),
      "在线升级", PromptButtons::kOk, PromptIcon::kExclamation);
}

}  // namespace

CUpgradeLaunch::CUpgradeLaunch() = default;
CUpgradeLaunch::~CUpgradeLaunch() = default;

// Every failure returns 0, usually after a prompt. With exactly three items no account record is
// read and the platform keeps its earlier value.
int CUpgradeLaunch::InitAutoUpgradeParam(const std::string& commandLine) {
  bool stripped = false;
  std::string tail = StripProgramPath(commandLine, &stripped);
  if (stripped) LogTrace("[INFO]: Command line is: '%s'.", commandLine.c_str());

  std::vector<std::string> items = SplitLaunchItems(tail);
  if (items.size() < 3) {
    // The operator reading the log sees it too, not only the person at the screen.
    LogEvent("[ERROR]: Launch line has %zu item(s), at least 3 are needed: '%s'.", items.size(),
             tail.c_str());
    Prompt().ShowMessage("进程启动参数不足", "在线升级", PromptButtons::kOk,
                         PromptIcon::kExclamation);
    // Someone at a terminal who tried the program by hand learns where to look.
    std::fprintf(stderr, "%s --help 说明启动方式。\n", kApplicationName);
    return 0;
  }

  // The controller is created only once, so a repeated call keeps the host name from the first
  // call.
  if (!controller_) controller_ = std::make_unique<CAutoUpgrade>(items[0]);
  LaunchArguments& arguments = GlobalLaunchArguments();
  arguments.hostExeName = items[0];
  // The pid is set before any record is read because ReadLaunchRecord takes it.
  arguments.hostPid = static_cast<uint32_t>(LeadingInteger(items[1]));

  UpdateInfo update{};
  const RecordSource updateSource = ParseRecordSource(items[2]);
  arguments.updateByAddress = updateSource.isAddress;
  arguments.updateAddress = updateSource.address;
  if (!ReadLaunchRecord(updateSource, arguments.hostPid, &update, sizeof(update),
                        "[ERROR]: Get file mapping object for read update info in "
                        "CDlgSmartUpgrade::InitAutoUpgradeParam() failed!")) {
    ShowMissingRecord("升级信息", items[2]);
    return 0;
  }
  // A failure here ends the launch with no prompt from this method.
  if (!StoreUpdateInfo(update)) return 0;

  if (items.size() >= 4) {
    AuthInfo auth{};
    if (!ReadLaunchRecord(ParseRecordSource(items[3]), arguments.hostPid, &auth, sizeof(auth),
                          "[ERROR]: Get file mapping object for read auth info in "
                          "CDlgSmartUpgrade::InitAutoUpgradeParam() failed!")) {
      ShowMissingRecord("账户信息", items[3]);
      return 0;
    }
    // The account record is stored under the update's productId, so the update record must be
    // stored first.
    StoreAuthInfo(auth, update.productId);
  }
  if (items.size() >= 5) arguments.platform = static_cast<int>(LeadingInteger(items[4]));

  LogEvent("[INFO]: Upgrade '%s' of product %u from %s to %s requested by %s(%u).",
           FieldText(update.productName).c_str(), update.productId,
           FieldText(update.versionFrom).c_str(), FieldText(update.versionTo).c_str(),
           arguments.hostExeName.c_str(), arguments.hostPid);
  // Records what the controller already counts as downloaded before any download of this run
  // starts.
  initialDownloaded_ = controller_->GetDownloadedSize();
  return 1;
}

bool CUpgradeLaunch::StoreUpdateInfo(const UpdateInfo& update) {
  GlobalUpdateInfo() = update;
  // Only kind 1 sets up package paths and only kind 2 switches to program-files-only; any other
  // kind leaves the mode untouched.
  if (update.kind == 1 && !controller_->SetupPackagePaths(update)) return false;
  if (update.kind == 2) controller_->SetUpgradeMode(CAutoUpgrade::kModeProgramFilesOnly);
  // Derives the three-part product version and the build number the services and
  // "CloudVer" use; an older host's version leaves them unset.
  CFileUpdateService::IsNewServiceUsable(FieldText(update.versionTo));
  CAutoUpgrade::packageTotalSize = update.packageSize;
  controller_->SetVersionTo(FieldText(update.versionTo));
  return true;
}

int CUpgradeLaunch::DoModal(const UpgradeFrontEnd& frontEnd) {
  const UpdateInfo& update = GlobalUpdateInfo();
  InstallUpgradeReportSender();
  CAutoUpgrade* controller = controller_.get();
  // A negative file-set version is clamped to 0. For example, with versionTo "3.2.1" and a version
  // of -1, the list name gets ".0" appended.
  UpgradeDialogInfo info = MakeUpgradeDialogInfo(update, std::max(CFileUpdateService::FileSetVersion(), 0));
  if (!frontEnd) {
    LogEvent("[ERROR]: No front-end to run the upgrade.");
    return kExitInternalError;
  }
  // The callback holds the raw controller pointer, so it is valid only while this object owns the
  // controller.
  return frontEnd(*controller, info,
             [controller] { ReportUpgradeDownload(controller->PackageFileName()); });
}
