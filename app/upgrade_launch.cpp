#include "app/upgrade_launch.h"

#include <algorithm>

#include "app/exit_status.h"
#include "app/launch_command.h"
#include "app/launch_intake.h"
#include "app/upgrade_report.h"
#include "common/log4c.h"
#include "common/prompt.h"
#include "fileupdate/file_update_service.h"

CUpgradeLaunch::CUpgradeLaunch() = default;
CUpgradeLaunch::~CUpgradeLaunch() = default;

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
    return 0;
  }

  if (!controller_) controller_ = std::make_unique<CAutoUpgrade>(items[0]);
  LaunchArguments& arguments = GlobalLaunchArguments();
  arguments.hostExeName = items[0];
  arguments.hostPid = static_cast<uint32_t>(LeadingInteger(items[1]));

  UpdateInfo update{};
  const RecordSource updateSource = ParseRecordSource(items[2]);
  arguments.updateByAddress = updateSource.isAddress;
  arguments.updateAddress = updateSource.address;
  if (!ReadLaunchRecord(updateSource, arguments.hostPid, &update, sizeof(update),
                        "[ERROR]: Get file mapping object for read update info in "
                        "CDlgSmartUpgrade::InitAutoUpgradeParam() failed!")) {
    return 0;
  }
  if (!StoreUpdateInfo(update)) return 0;

  if (items.size() >= 4) {
    AuthInfo auth{};
    if (!ReadLaunchRecord(ParseRecordSource(items[3]), arguments.hostPid, &auth, sizeof(auth),
                          "[ERROR]: Get file mapping object for read auth info in "
                          "CDlgSmartUpgrade::InitAutoUpgradeParam() failed!")) {
      return 0;
    }
    StoreAuthInfo(auth, update.productId);
  }
  if (items.size() >= 5) arguments.platform = static_cast<int>(LeadingInteger(items[4]));

  LogEvent("[INFO]: Upgrade '%s' of product %u from %s to %s requested by %s(%u).",
           FieldText(update.productName).c_str(), update.productId,
           FieldText(update.versionFrom).c_str(), FieldText(update.versionTo).c_str(),
           arguments.hostExeName.c_str(), arguments.hostPid);
  initialDownloaded_ = controller_->GetDownloadedSize();
  return 1;
}

bool CUpgradeLaunch::StoreUpdateInfo(const UpdateInfo& update) {
  GlobalUpdateInfo() = update;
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
  UpgradeDialogInfo info = MakeUpgradeDialogInfo(update, std::max(CFileUpdateService::FileSetVersion(), 0));
  if (!frontEnd) {
    LogEvent("[ERROR]: No front-end to run the upgrade.");
    return kExitInternalError;
  }
  return frontEnd(*controller, info,
             [controller] { ReportUpgradeDownload(controller->PackageFileName()); });
}
