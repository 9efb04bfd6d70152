#include "app/auto_upgrade.h"

#include "common/log4c.h"
#include "common/text.h"
#include "platform/paths.h"
#include "webservice/soap_server_conf.h"
#include "webservice/soap_server_mgr.h"

std::atomic<uint64_t> CAutoUpgrade::packageTotalSize{0};

CAutoUpgrade::CAutoUpgrade(std::string hostExeName) : hostExeName_(std::move(hostExeName)) {
  CSoapServerMgr::Instance().Init(std::make_unique<CSoapServerConf>());
}

std::string CAutoUpgrade::LocalPackageName(const UpdateInfo& update) {
  std::string name = FieldText(update.packageName);
  if (name.find("http://") != std::string::npos) {
    name = StrFormat("au%s%s2%s.exe", FieldText(update.productName).c_str(),
                     FieldText(update.versionFrom).c_str(), FieldText(update.versionTo).c_str());
  }
  // The name becomes a file in the working and delivery folders, and the installer is
  // run from there: it must not reach outside them.
  bool plain = !name.empty() && name != "." && name.find('/') == std::string::npos &&
               name.find('\\') == std::string::npos && name.find("..") == std::string::npos;
  return plain ? name : std::string();
}

bool CAutoUpgrade::SetupPackagePaths(const UpdateInfo& update) {
  std::string name = LocalPackageName(update);
  if (name.empty()) {
    LogEvent("[ERROR]: Package name('%s') is not a plain file name, upgrade refused!",
             FieldText(update.packageName).c_str());
    return false;
  }
  std::string temp = platform::TempFolder();
  std::string working = temp + kWorkingFolderName;
  if (temp.empty() || !platform::EnsurePrivateDirectory(working)) {
    LogEvent("[ERROR]: Create working directory('%s') failed!", working.c_str());
    return false;
  }
  workingDirectory_ = working;
  packageFileName_ = name;
  completedPackagePath_ = StrFormat("%s%c%s", working.c_str(), platform::kPathSeparator, name.c_str());
  return true;
}
