#include "app/upgrade_app.h"

#include "app/dlg_smart_upgrade.h"
#include "app/instance_identity.h"
#include "app/launch_command.h"
#include "common/log4c.h"
#include "common/prompt.h"
#include "common/text.h"
#include "platform/crash_handler.h"
#include "platform/paths.h"
#include "webservice/shared_cookies.h"

namespace {

// Runs inside the fatal-signal handler: fixed buffers and hand-made digits only.
void LogCrash(uint32_t threadId) {
  char message[160] = "Unhandled exception has been catched by ";
  size_t used = 0;
  while (message[used] != '\0') ++used;
  for (const char* p = kApplicationName; *p != '\0';) message[used++] = *p++;
  for (const char* p = "!<TID=0x"; *p != '\0';) message[used++] = *p++;
  char digits[16];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[threadId % 16];
    threadId /= 16;
  } while (threadId != 0);
  while (n > 0) message[used++] = digits[--n];
  message[used++] = '>';
  message[used] = '\0';
  CLog4C::Instance().WriteFromCrashHandler(message);
}

}  // namespace

CKTTUpgradApp::CKTTUpgradApp() {
  // The logger must exist before a crash: the handler may not create it.
  CLog4C::Instance();
  std::string exe = platform::ExecutablePath();
  platform::CrashHandlerConfig crash;
  crash.dumpDirectory = platform::DirectoryOf(exe);
  crash.exeFileName = platform::FileNameOf(exe);
  crash.afterDump = LogCrash;
  platform::InstallCrashHandler(crash);
}

int CKTTUpgradApp::Run(int argc, const char* const* argv) {
  InitInstance(argc, argv);
  return ExitInstance();
}

bool CKTTUpgradApp::InitInstance(int argc, const char* const* argv) {
  // Sockets need no start-up here, and there is no debug privilege to enable: reading
  // the host's memory is allowed by the host itself.
  LogTrace("[INFO]: Adjust current privilege success!");

  auto dialog = std::make_unique<CDlgSmartUpgrade>();
  if (dialog->InitAutoUpgradeParam(BuildCommandLine(argc, argv)) == 0) return false;
  // The session cookie is shared by every updater process of the product; its file is
  // named from the launch records, so it can be set up only now.
  InstallSharedCookies();

  const UpdateInfo& update = GlobalUpdateInfo();
  CInstanceIdentity::Publish(GlobalLaunchArguments().hostExeName, update);
  if (CInstanceIdentity::AnotherInstanceRuns(update.productId)) {
    Prompt().ShowMessage(StrFormat("%s 在线升级程序已经运行", FieldText(update.productName).c_str()),
                         "在线升级", PromptButtons::kOk, PromptIcon::kExclamation);
    return false;
  }
  dialog->DoModal();
  return false;
}

int CKTTUpgradApp::ExitInstance() {
  LogEvent("[ERROR]: Exit upgrade app.");
  return 0;
}
