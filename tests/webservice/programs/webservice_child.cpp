// The other updater process in the cross-process tests of the web-service client.
//
//   login REGISTRY HOST PRODUCT VERSION PLATFORM
//       logs in at HOST with the account stored in REGISTRY, through the process-wide
//       shared cookie store, and prints "login ok <session id>" or "login failed"
//   session PRODUCT VERSION PLATFORM
//       prints the session id the process-wide store took from the cookie file
//   expire REGISTRY HOST PRODUCT VERSION PLATFORM
//       renews an expired session for all processes of the product; once it holds the
//       handling, it prints "in login" and waits for a line on stdin before it logs
//       in; then prints "expire ok <session id>" or "expire failed"
//
// The cookie file lies in $TMPDIR, which the parent sets.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "common/launch_records.h"
#include "common/session_cookie.h"
#include "platform/registry.h"
#include "webservice/kt_file_downloader.h"
#include "webservice/shared_cookies.h"
#include "webservice/soap_server_mgr.h"
#include "webservice/user_action.h"

namespace {

class OneServer : public ISoapServerConf {
 public:
  explicit OneServer(std::string host) : host_(std::move(host)) {}
  void GetServerList(std::vector<std::string>& servers) override { servers = {host_}; }
  std::string ReadValidServer() override { return ""; }
  bool SaveValidServer(const std::string&) override { return true; }

 private:
  std::string host_;
};

void SetLaunchRecords(const char* product, const char* version, const char* platform) {
  GlobalUpdateInfo().productId = static_cast<uint32_t>(std::atoi(product));
  SetFieldText(GlobalUpdateInfo().versionTo, version);
  GlobalLaunchArguments().platform = std::atoi(platform);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 6 && args[0] == "login") {
    platform::RegistryKey::SetStorePathForTesting(args[1]);
    SetLaunchRecords(argv[4], argv[5], argv[6]);
    CSoapServerMgr::Instance().Init(std::make_unique<OneServer>(args[2]));
    InstallSharedCookies();
    CKTFileDownloader downloader;
    if (!downloader.Login()) {
      std::cout << "login failed" << std::endl;
      return 1;
    }
    std::cout << "login ok " << SessionCookies().GetSessionId() << std::endl;
    return 0;
  }
  if (args.size() == 6 && args[0] == "expire") {
    platform::RegistryKey::SetStorePathForTesting(args[1]);
    SetLaunchRecords(argv[4], argv[5], argv[6]);
    CSoapServerMgr::Instance().Init(std::make_unique<OneServer>(args[2]));
    InstallSharedCookies();
    CUserAction action("KTInfoTip::1002&&&&会话过期&&登录已过期，正在重新登录。", true);
    action.SetLogin([] {
      std::cout << "in login" << std::endl;
      std::string go;
      std::getline(std::cin, go);
      return CKTFileDownloader().Login();
    });
    if (!action.SolveSessionExpired()) {
      std::cout << "expire failed" << std::endl;
      return 1;
    }
    std::cout << "expire ok " << SessionCookies().GetSessionId() << std::endl;
    return 0;
  }
  if (args.size() == 4 && args[0] == "session") {
    SetLaunchRecords(argv[2], argv[3], argv[4]);
    std::cout << "session " << CSharedCookies::Instance().GetSessionId() << std::endl;
    return 0;
  }
  std::cerr
      << "roles: login REGISTRY HOST PRODUCT VERSION PLATFORM | session PRODUCT VERSION PLATFORM"
         " | expire REGISTRY HOST PRODUCT VERSION PLATFORM\n";
  return 2;
}
