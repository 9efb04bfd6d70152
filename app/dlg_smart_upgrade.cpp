/*
 * Turns the launch command line into the process-wide launch arguments, update record and optional
 * account record, and creates the upgrade controller from the host executable name. DoModal then
 * prints a summary of that update record to the console and waits for one line of input.
 * InitAutoUpgradeParam must run first, since DoModal only reads the global update record it fills
 * in. Any failure during intake answers 0, and the caller then ends without showing the dialog.
 */
#include "app/dlg_smart_upgrade.h"

#include <iostream>

#include "app/launch_command.h"
#include "app/launch_intake.h"
#include "common/log4c.h"
#include "common/prompt.h"
#include "platform/terminal.h"

CDlgSmartUpgrade::CDlgSmartUpgrade() = default;
CDlgSmartUpgrade::~CDlgSmartUpgrade() = default;

int CDlgSmartUpgrade::InitAutoUpgradeParam(const std::string& commandLine) {
  bool stripped = false;
  // When the quoted program path is not recognised, the whole line is split, so the path stays
  // inside the first item.
  std::string tail = StripProgramPath(commandLine, &stripped);
  if (stripped) LogTrace("[INFO]: Command line is: '%s'.", commandLine.c_str());

  std::vector<std::string> items = SplitLaunchItems(tail);
  // At least host name, host pid and update-record source are needed; "host.exe:1234:5678" gives
  // exactly three items.
  if (items.size() < 3) {
    Prompt().ShowMessage("进程启动参数不足", "在线升级", PromptButtons::kOk,
                         PromptIcon::kExclamation);
    return 0;
  }

  // The controller is created only once, so a repeated call keeps the first host name's
  // controller.
  if (!controller_) controller_ = std::make_unique<CAutoUpgrade>(items[0]);
  LaunchArguments& arguments = GlobalLaunchArguments();
  arguments.hostExeName = items[0];
  // The pid must be set before the records are read, because the address form reads the host's
  // memory by this pid. "1234" gives 1234, and text without leading digits gives 0.
  arguments.hostPid = static_cast<uint32_t>(LeadingInteger(items[1]));

  UpdateInfo update{};
  if (!ReadLaunchRecord(ParseRecordSource(items[2]), arguments.hostPid, &update, sizeof(update),
                        "[ERROR]: Get file mapping object for read update info in "
                        "CDlgSmartUpgrade::InitAutoUpgradeParam() failed!")) {
    return 0;
  }
  // StoreUpdateInfo uses the controller, so it must come after its creation.
  if (!StoreUpdateInfo(update)) return 0;

  if (items.size() >= 4) {
    AuthInfo auth{};
    if (!ReadLaunchRecord(ParseRecordSource(items[3]), arguments.hostPid, &auth, sizeof(auth),
                          "[ERROR]: Get file mapping object for read auth info in "
                          "CDlgSmartUpgrade::InitAutoUpgradeParam() failed!")) {
      return 0;
    }
    // The product id comes from the update record, so the account can only be settled after that
    // record is read.
    StoreAuthInfo(auth, update.productId);
  }
  if (items.size() >= 5) arguments.platform = static_cast<int>(LeadingInteger(items[4]));

  LogEvent("[INFO]: Upgrade '%s' of product %u from %s to %s requested by %s(%u).",
           FieldText(update.productName).c_str(), update.productId,
           FieldText(update.versionFrom).c_str(), FieldText(update.versionTo).c_str(),
           arguments.hostExeName.c_str(), arguments.hostPid);
  // Records the controller's downloaded size as it stands once intake has finished.
  initialDownloaded_ = controller_->GetDownloadedSize();
  return 1;
}

// Kind 1 needs package paths, and failing to set them aborts intake. Kind 2 limits the controller
// to program files. Any other kind only stores the record, total size and target version.
bool CDlgSmartUpgrade::StoreUpdateInfo(const UpdateInfo& update) {
  GlobalUpdateInfo() = update;
  if (update.kind == 1 && !controller_->SetupPackagePaths(update)) return false;
  if (update.kind == 2) controller_->SetUpgradeMode(CAutoUpgrade::kModeProgramFilesOnly);
  CAutoUpgrade::packageTotalSize = update.packageSize;
  controller_->SetVersionTo(FieldText(update.versionTo));
  return true;
}

int CDlgSmartUpgrade::DoModal() {
  const UpdateInfo& update = GlobalUpdateInfo();
  std::cout << "在线升级: " << FieldText(update.productName) << " " << FieldText(update.versionFrom)
            << " -> " << FieldText(update.versionTo) << std::endl;
  std::string description = FieldText(update.description);
  if (!description.empty()) std::cout << description << std::endl;
  // The hint shows only on a terminal, but a line is read either way, and the result is always 0.
  if (platform::StdinIsTerminal()) std::cout << "Press Enter to close." << std::endl;
  std::string line;
  platform::ReadStdinLine(line);
  return 0;
}
