#include "app/upgrade_app.h"

#include <cstdlib>

#include "app/exit_status.h"
#include "app/instance_identity.h"
#include "app/launch_command.h"
#include "app/local_file_text.h"
#include "app/upgrade_launch.h"
#include "app/upgrade_report.h"
#include "common/live_conf.h"
#include "common/log4c.h"
#include "common/prompt.h"
#include "common/server_message.h"
#include "common/text.h"
#include "proxy/system_proxy.h"
#include "p2p/client.h"
#include "platform/crash_handler.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "webservice/proxy_data.h"
#include "webservice/shared_cookies.h"
#include "webservice/user_action.h"

namespace {

// Reacts to the server messages of every service call and download of this process.
CUserActionHandler g_serverMessageHandler;

// The transport reports a declined account message here: nothing this process does can
// succeed any more. Other threads are still running, so the process ends without
// running destructors under them.
class CEndOnDeclinedMessage : public IProcessExit {
 public:
  void ExitAfterDeclinedMessage(int) override { std::_Exit(0); }
};
CEndOnDeclinedMessage g_processExit;

// Runs inside the fatal-signal handler: a fixed buffer and async-signal-safe text only.
void LogCrash(uint32_t threadId) {
  char buffer[160];
  platform::AsyncSafeText message(buffer, sizeof(buffer));
  message.Text("Unhandled exception has been catched by ").Text(kApplicationName);
  message.Text("!<TID=").Hex(threadId).Text(">");
  CLog4C::Instance().WriteFromCrashHandler(message.Data());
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

int CKTTUpgradApp::Run(int argc, const char* const* argv, UpgradeFrontEnd frontEnd) {
  frontEnd_ = std::move(frontEnd);
  InitInstance(argc, argv);
  return ExitInstance();
}

bool CKTTUpgradApp::InitInstance(int argc, const char* const* argv) {
  // Sockets need no start-up here, and there is no debug privilege to enable: reading
  // the host's memory is allowed by the host itself.
  LogTrace("[INFO]: Adjust current privilege success!");

  auto dialog = std::make_unique<CUpgradeLaunch>();
  if (dialog->InitAutoUpgradeParam(BuildCommandLine(argc, argv)) == 0) {
    exitCode_ = kExitPreparationFailed;
    return false;
  }
  ReportUnreadableSettings();
  // The session cookie is shared by every updater process of the product; its file is
  // named from the launch records, so it can be set up only now.
  InstallSharedCookies();
  ServerMessageSlot::Set(&g_serverMessageHandler);
  ProcessExitSlot::Set(&g_processExit);
  // Every SOAP call, download and report follows the system's proxy settings, with the
  // proxy credentials kept from earlier runs.
  static CSystemProxy systemProxy(CProxyData::Instance());
  ProxyProviderSlot::Set(&systemProxy);

  const UpdateInfo& update = GlobalUpdateInfo();
  CInstanceIdentity::Publish(GlobalLaunchArguments().hostExeName, update);
  if (CInstanceIdentity::AnotherInstanceRuns(update.productId)) {
    Prompt().ShowMessage(StrFormat("%s 在线升级程序已经运行", FieldText(update.productName).c_str()),
                         "在线升级", PromptButtons::kOk, PromptIcon::kExclamation);
    exitCode_ = kExitCancelled;
    return false;
  }
  exitCode_ = dialog->DoModal(frontEnd_);
  // The dialog takes the controller with it: downloads stop, the breakpoint is saved.
  dialog.reset();
  return false;
}

void CKTTUpgradApp::ReportUnreadableSettings() {
  // The built-in servers stand in, as for any missing key; but a file that was meant
  // to point elsewhere and could not be read explains every error that follows.
  CLiveConf settings;
  if (const int refusal = settings.ReadRefusal(); refusal != 0) {
    LogEvent("[ERROR]: Settings file '%s' cannot be read(%s),built-in values are used!",
             settings.Path().c_str(), platform::ErrorText(refusal).c_str());
    Prompt().ShowMessage(SettingsUnreadableText(settings.Path(), refusal), "在线升级",
                         PromptButtons::kOk, PromptIcon::kExclamation);
  }
}

int CKTTUpgradApp::ExitInstance() {
  // A report queued at the end (mode 1 ends right after starting the installer) still
  // leaves, but the exit is never held up for long.
  WaitForUpgradeReports(5000);
  // The P2P client (when a task made one) stops serving this machine's blocks.
  CP2PClient::ShutdownInstance();
  ServerMessageSlot::Set(nullptr);
  ProcessExitSlot::Set(nullptr);
  ProxyProviderSlot::Set(nullptr);
  LogEvent("[ERROR]: Exit upgrade app.");
  return exitCode_;
}
