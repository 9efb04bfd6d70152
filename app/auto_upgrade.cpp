#include "app/auto_upgrade.h"

#include "app/package_trust.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <random>

#include "app/local_file_text.h"
#include "common/live_conf.h"
#include "common/log4c.h"
#include "common/md5.h"
#include "common/named_thread.h"
#include "common/server_message.h"
#include "common/text.h"
#include "common/xml_tree.h"
#include "fileupdate/file_update_service.h"
#include "fileupdate/version_compare.h"
#include "p2sp/p2p_peer_services.h"
#include "p2sp/p2sp_config.h"
#include "p2sp/p2sp_task.h"
#include "platform/file.h"
#include "platform/file_version.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/spawn.h"
#include "webservice/kt_file_downloader.h"
#include "webservice/soap_server_conf.h"
#include "webservice/soap_server_mgr.h"

std::atomic<uint64_t> CAutoUpgrade::packageTotalSize{0};
std::atomic<int64_t> CAutoUpgrade::packageDownloadedSize{0};

CAutoUpgrade::CAutoUpgrade(std::string hostExeName)
    : hostExeName_(std::move(hostExeName)), services_(std::make_unique<CKTFileDownloader>()) {
  CSoapServerMgr::Instance().Init(std::make_unique<CSoapServerConf>());
}

CAutoUpgrade::~CAutoUpgrade() {
  // The account is not needed any more; its password (in stored form) goes with it.
  if (AuthInfo* auth = GlobalAuthInfo()) SetFieldText(auth->password, "");
  if (fileServiceStarted_ && !CFileUpdateService::GetService().StopService()) {
    // Nothing can end a thread by force here: it is left to the process exit.
    LogEvent("[ERROR]: Wait for file update service exit failed!Terminate it!");
  }
  StopPackageDownload();
  // The installer thread only checks and starts the installer, so it ends soon; the
  // installer itself is watched by PollInstallerThread and runs on after we are gone.
  if (installerThread_.joinable()) installerThread_.join();
}

std::string CAutoUpgrade::LocalPackageName(const UpdateInfo& update) {
  std::string name = FieldText(update.packageName);
  if (name.find("http://") != std::string::npos || name.find("https://") != std::string::npos) {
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
  if (temp.empty() || !platform::EnsurePrivateDirectory(working) || !CP2SPConfig::SetDownloadDir(working)) {
    LogEvent("[ERROR]: Create working directory('%s') failed!", working.c_str());
    return false;
  }
  workingDirectory_ = working;
  packageFileName_ = name;
  completedPackagePath_ = StrFormat("%s%c%s", working.c_str(), platform::kPathSeparator, name.c_str());
  return true;
}

std::string CAutoUpgrade::DeliveryPath() const {
  if (packageFileName_.empty()) return std::string();
  std::string temp = platform::TempFolder();
  while (!temp.empty() && temp.back() == platform::kPathSeparator) temp.pop_back();
  return StrFormat("%s%c%s%c%s", temp.c_str(), platform::kPathSeparator, kDeliveryFolderName,
                   platform::kPathSeparator, packageFileName_.c_str());
}

bool CAutoUpgrade::PreparationStopped() {
  if (!stopPreparation_.load()) return false;
  LogEvent("[INFO]: Preparation stopped before its next service call.");
  MarkFailedForGood();
  return true;
}

template <class Call>
bool CAutoUpgrade::RunServiceStep(Call call) {
  for (;;) {
    if (PreparationStopped()) return false;
    if (call(*services_)) return true;
    if (!ServerMessageHandler().Handle(services_->ErrorMessage())) {
      errorText_ = services_->ErrorMessage();
      return false;
    }
  }
}

PrepareResult CAutoUpgrade::Prepare() {
  failedForGood_ = false;
  if (PrepareSteps()) return PrepareResult::kReady;
  return failedForGood_ ? PrepareResult::kFailedForGood : PrepareResult::kFailed;
}

bool CAutoUpgrade::PrepareSteps() {
  const UpdateInfo& update = GlobalUpdateInfo();
  const std::string versionFrom = FieldText(update.versionFrom);
  if (upgradeMode_ == kModeUnknown) {
    std::optional<KTUpgradeFileInfo> info;
    bool ok = RunServiceStep([](CKTFileDownloader& s) { return s.Login(); }) &&
              RunServiceStep([&](CKTFileDownloader& s) {
                return s.GetFileBlockInfo(versionFrom, CFileUpdateService::ProductVersion(), info);
              });
    if (ok && !info) {
      LogEvent("[ERROR]: Upgrade file information is missing in the answer!");
      ok = false;
    }
    if (!ok) {
      MarkFailedForGood();
      return false;
    }
    blocksInfo_ = info->blocksInfo.value_or("");
    int fileType = info->fileType.value_or(kModePackageOnly);
    // A kind of upgrade this updater does not know is handled as a package upgrade.
    upgradeMode_ = fileType >= kModePackageAndFiles && fileType <= kModeProgramFilesOnly ? fileType
                                                                                      : kModePackageOnly;
    LogEvent("[INFO]: Upgrade mode is %d.", upgradeMode_);
  }
  if (upgradeMode_ != kModeProgramFilesOnly && packageFileName_.empty() && !SetupPackagePaths(update)) {
    errorText_ = "创建升级包下载目录失败！";
    MarkFailedForGood();
    return false;
  }

  // On a retry after a failed package download the program-file service may still be
  // running on its list: that list stays, it is not made again under the service.
  if ((upgradeMode_ == kModePackageAndFiles || upgradeMode_ == kModeProgramFilesOnly) && !fileServiceStarted_) {
    if (PreparationStopped()) return false;
    if (!CFileUpdateService::GetService().FetchFileList()) {
      MarkFailedForGood();
      return false;
    }
  }
  if (upgradeMode_ == kModeProgramFilesOnly) return true;
  if (IsPackageComplete(completedPackagePath_) && PackageBytesMatch(completedPackagePath_)) {
    // A signed package's signature is fetched from its download servers.
    if (CLiveConf().PackagePublicKey().empty()) return true;
    std::vector<std::string> urls;
    if (!FetchDownloadUrls(urls)) {
      MarkFailedForGood();
      return false;
    }
    serverUrls_ = urls;
    return true;
  }
  packageComplete_ = false;
  if (PreparePackageTask() != 1) return false;
  needsDownload_ = true;
  return true;
}

int CAutoUpgrade::PreparePackageTask() {
  const UpdateInfo& update = GlobalUpdateInfo();
  // Peers of the same package are found through the P2P server and read beside the
  // download servers.
  if (!task_) {
    task_ = std::make_unique<CP2SPTask>(packageFileName_, std::vector<std::string>(),
                                        std::make_unique<CP2PPeerServices>());
    // Clients that fetch the same package at the same time ask the servers for
    // different blocks, and then have blocks to give each other.
    task_->SetBlockScatter(std::random_device{}() | 1u);
  }
  int64_t downloaded = task_->Progress().DownloadedSize();
  if (downloaded != -1 && task_->Progress().FileSize() != static_cast<int64_t>(update.packageSize)) {
    LogException("[EXCEPTION]: Local breakpoint file is unmatched with server package!");
    downloaded = -1;
  }
  if (downloaded == -1) {
    if (blocksInfo_.empty()) {
      LogEvent("[ERROR]: There is no block information of the upgrade package!");
      task_.reset();
      return 0;
    }
    // Writing a new breakpoint file also drops the old working file.
    if (!task_->CreateBreakPoint(blocksInfo_)) {
      LogEvent("[ERROR]: Create break point file failed!");
      MarkFailedForGood();
      task_.reset();
      return 0;
    }
  }
  packageDownloadedSize = std::max<int64_t>(task_->Progress().DownloadedSize(), 0);

  std::vector<std::string> urls;
  if (!FetchDownloadUrls(urls)) {
    task_.reset();
    MarkFailedForGood();
    return -2;
  }
  serverUrls_ = urls;
  task_->SetServerUrls(urls);
  const AuthInfo* auth = GlobalAuthInfo();
  task_->SetHeader("lockNumber", auth != nullptr ? FieldText(auth->lockNumber) : std::string());
  task_->SetHeader("ktTag", "Snts");
  return 1;
}

bool CAutoUpgrade::FetchDownloadUrls(std::vector<std::string>& urls) {
  const UpdateInfo& update = GlobalUpdateInfo();
  const AuthInfo* auth = GlobalAuthInfo();
  const std::string lockNumber = auth != nullptr ? FieldText(auth->lockNumber) : std::string();
  if (!RunServiceStep([&](CKTFileDownloader& s) {
        return s.GetDownloadURLList(static_cast<int>(update.productId), FieldText(update.versionFrom),
                                    CFileUpdateService::ProductVersion(), lockNumber, urls);
      })) {
    return false;
  }
  LogEvent("[INFO]: Checked %d download servers!", static_cast<int>(urls.size()));
  return true;
}

void CAutoUpgrade::StartDownload() {
  if (upgradeMode_ == kModePackageAndFiles || upgradeMode_ == kModeProgramFilesOnly) {
    fileServiceStarted_ = CFileUpdateService::GetService().StartService() || fileServiceStarted_;
  }
  if (upgradeMode_ == kModeProgramFilesOnly) return;
  if (!packageComplete_ && task_) {
    if (downloadThread_.joinable()) return;  // already running
    stopDownload_ = false;
    CP2SPTask* task = task_.get();
    StartNamedThread("StartP2SPTaskFunc", [this, task] {
      if (!task->Start()) return;
      // The task runs to its end: the file is finished (or failed), or we stop it.
      while (!stopDownload_.load() && !task->WaitCommitExit(200)) {
      }
      task->Stop();
    }, downloadThread_);
    return;
  }
  const std::string delivery = DeliveryPath();
  if (!IsPackageComplete(delivery)) {
    std::string folder = platform::DirectoryOf(delivery);
    while (folder.size() > 1 && folder.back() == platform::kPathSeparator) folder.pop_back();
    if (!platform::EnsurePrivateDirectory(folder) ||
        !platform::CopyFileAtomic(completedPackagePath_, delivery, 0700)) {
      LogException("[EXCEPTION]: CopyFile('%s','%s') failed!Error code:%d.", completedPackagePath_.c_str(),
                   delivery.c_str(), platform::LastError());
    }
  }
}

void CAutoUpgrade::StopPackageDownload() {
  // While "StartP2SPTaskFunc" runs, it alone stops the task (within one wait of its
  // loop): two threads stopping one task would both join its threads.
  stopDownload_ = true;
  if (downloadThread_.joinable()) {
    downloadThread_.join();
  } else if (task_) {
    task_->Stop();
  }
}

bool CAutoUpgrade::IsPackageComplete(const std::string& path) {
  const std::string& file = path.empty() ? completedPackagePath_ : path;
  if (file.empty()) return false;
  std::optional<uint64_t> size = platform::FileSize(file);
  if (!size) return false;
  const uint64_t expected = GlobalUpdateInfo().packageSize;
  if (*size == expected) {
    packageTotalSize = expected;
    packageDownloadedSize = static_cast<int64_t>(expected);
    packageComplete_ = true;
    LogTrace("[INFO]: Update package('%s') has been done,package size:%llu.", file.c_str(),
             static_cast<unsigned long long>(expected));
    return true;
  }
  // A file of the wrong size is never resumed from here.
  if (!platform::RemoveFile(file)) {
    LogEvent("[ERROR]: DeleteFile('%s') failed!Error code:%d", file.c_str(), platform::LastError());
  }
  return false;
}

std::string CAutoUpgrade::ExpectedPackageMD5() const {
  if (task_) {
    std::string md5 = Lower(task_->Progress().FileMD5());
    if (!md5.empty()) return md5;
  }
  std::unique_ptr<IXMLTree> tree;
  std::string md5;
  if (blocksInfo_.empty() || !CreateXMLTree(tree) || !tree->LoadXML(blocksInfo_) ||
      !tree->SetCurNodeByAbs("/KTFileBlockInfo") || !tree->GetAttribute("FileMD5", md5)) {
    return std::string();
  }
  return Lower(md5);
}

bool CAutoUpgrade::PackageBytesMatch(const std::string& path) {
  const std::string expected = ExpectedPackageMD5();
  if (!expected.empty() && MD5OfFile(path) == expected) return true;
  // Right size, other bytes (a damaged disk, another local process): never run it;
  // fetch it again.
  LogEvent("[ERROR]: Package('%s') does not match its MD5(%s), download it again!", path.c_str(),
           expected.c_str());
  platform::RemoveFile(path);
  packageComplete_ = false;
  packageDownloadedSize = 0;
  return false;
}

int CAutoUpgrade::GetDownloadResult() {
  if (!task_) return packageComplete_ ? 1 : 0;
  int result = task_->Progress().TaskResult();
  if (result >= 0) return result;
  StopPackageDownload();
  task_.reset();
  switch (result) {
    case -1:
      errorText_ = "文件下载过程中出错，请重新升级！";
      break;
    case -2:
      errorText_ = "拷贝升级包文件出错，请重试！";
      break;
    case -3:
      errorText_ = "拷贝升级包文件到安装目录出错，请重试！";
      break;
    case CP2SPTaskProgress::kNoSourceLeft:
      errorText_ = "下载服务器无法提供升级包，请稍后重新升级！";
      break;
    default:
      break;
  }
  return result;
}

ProgramFilesState CAutoUpgrade::GetProgramFilesState() {
  if (!fileServiceStarted_ || upgradeMode_ == kModePackageOnly) return ProgramFilesState::kRunning;
  CFileUpdateService& service = CFileUpdateService::GetService();
  if (!service.Ended()) return ProgramFilesState::kRunning;
  if (service.Succeeded()) return ProgramFilesState::kDone;
  if (std::optional<LocalWriteFailure> failure = service.WriteFailure()) {
    errorText_ = LocalWriteFailureText(failure->folder, failure->error);
    return ProgramFilesState::kWriteFailed;
  }
  if (service.Refusal()) {
    errorText_ = kPackageNotSigned;
    return ProgramFilesState::kRefused;
  }
  errorText_ = "程序文件更新失败，请重新升级！";
  return ProgramFilesState::kFailed;
}

uint64_t CAutoUpgrade::GetTotalSize() {
  uint64_t total = 0;
  if (upgradeMode_ == kModePackageAndFiles || upgradeMode_ == kModeProgramFilesOnly) {
    total += static_cast<uint64_t>(std::max<int64_t>(CFileUpdateService::GetService().GetTotalSize(), 0));
  }
  if (upgradeMode_ != kModeProgramFilesOnly) {
    int64_t fileSize = task_ ? task_->Progress().FileSize() : 0;
    total += fileSize > 0 ? static_cast<uint64_t>(fileSize) : packageTotalSize.load();
  }
  return total;
}

uint64_t CAutoUpgrade::GetDownloadedSize() {
  uint64_t downloaded = 0;
  if (upgradeMode_ == kModePackageAndFiles || upgradeMode_ == kModeProgramFilesOnly) {
    downloaded += static_cast<uint64_t>(std::max<int64_t>(CFileUpdateService::GetService().GetDownloadedSize(), 0));
  }
  if (upgradeMode_ != kModeProgramFilesOnly) {
    int64_t package = task_ ? task_->Progress().DownloadedSize() : packageDownloadedSize.load();
    downloaded += static_cast<uint64_t>(std::max<int64_t>(package, 0));
  }
  return downloaded;
}

bool CAutoUpgrade::InstallerIsSafeToRun(const std::string& path) {
  // Nobody else may swap the program between this check and its start: the folders
  // are the user's own and closed to others, and the package is no link.
  const std::string delivery = platform::DirectoryOf(path);
  for (const std::string& folder : {workingDirectory_, delivery}) {
    std::string bare = folder;
    while (bare.size() > 1 && bare.back() == platform::kPathSeparator) bare.pop_back();
    if (!platform::IsPrivateAndOwned(bare, true)) {
      LogEvent("[ERROR]: Folder('%s') is not private to the user, the package is not run!", bare.c_str());
      return false;
    }
  }
  if (!platform::IsPrivateAndOwned(path, false)) {
    LogEvent("[ERROR]: Package('%s') is not private to the user, it is not run!", path.c_str());
    return false;
  }
  return true;
}

bool CAutoUpgrade::StartInstaller(bool wait) {
  const std::string file = DeliveryPath();
  const std::string arguments = StrFormat("path<%s>", CLiveConf().HostDirectory().c_str());
  if (!IsPackageComplete(file) || !InstallerIsSafeToRun(file)) {
    installerStarted_ = false;
    errorText_ = kInstallerStartFailed;
    LogEvent("[ERROR] : Start package installer failed(%s).", arguments.c_str());
    return false;
  }
  // Only the described bytes are ever run.
  if (!PackageBytesMatch(file)) {
    platform::RemoveFile(completedPackagePath_);
    installerStarted_ = false;
    errorText_ = kPackageDamaged;
    return false;
  }
  // The MD5 came from the same servers as the package; only the vendor's signature
  // proves the vendor made it. A refused package is kept for inspection, never run.
  std::string why;
  if (CheckPackageTrust(CLiveConf().PackagePublicKey(), serverUrls_, file,
                        FieldText(GlobalUpdateInfo().versionTo), why) == PackageTrust::kRefused) {
    KeepRefusedPackage(file, platform::DirectoryOf(CLog4C::Instance().Path()));
    platform::RemoveFile(file);
    platform::RemoveFile(completedPackagePath_);
    installerStarted_ = false;
    errorText_ = kPackageNotSigned;
    return false;
  }
  // The installer is run by the user alone.
  platform::SetFileMode(file, 0700);
  uint32_t pid = 0;
  if (!platform::StartProgram(file, {arguments}, &pid)) {
    LogEvent("[ERROR]: ShellExecuteEx(%s) failed!error code is %d.", file.c_str(), platform::LastError());
    LogEvent("[ERROR] : Start package installer failed(%s).", arguments.c_str());
    installerStarted_ = false;
    errorText_ = kInstallerStartFailed;
    return false;
  }
  installerStarted_ = true;
  installerPid_ = pid;
  if (wait) platform::WaitProgram(pid, -1);
  return true;
}

bool CAutoUpgrade::StartInstallerThread() {
  if (installerThread_.joinable()) return true;
  installerThreadDone_ = false;
  installerPid_ = 0;
  uint32_t threadId = 0;
  // The thread starts the installer without waiting for it: a thread that waited
  // would outlive this object when the user closes the window first. The wait for the
  // installer is PollInstallerThread's look at its process.
  if (!StartNamedThread("StartInstallerFunc", [this] {
        StartInstaller(false);
        installerThreadDone_ = true;
      }, installerThread_, &threadId)) {
    LogEvent("[INFO]: Create thread for package downloading failed!Error code:%d.", platform::LastError());
    return false;
  }
  LogEvent("[INFO]: Thread-0x%x for package downloading is startup!", threadId);
  return true;
}

InstallThreadState CAutoUpgrade::PollInstallerThread() {
  if (!installerThread_.joinable()) return InstallThreadState::kNone;
  if (!installerThreadDone_.load()) return InstallThreadState::kRunning;
  const uint32_t pid = installerPid_.load();
  if (pid != 0 && platform::WaitProgram(pid, 0) == platform::ProcessWaitResult::kRunning) {
    return InstallThreadState::kRunning;
  }
  installerPid_ = 0;
  installerThread_.join();
  return InstallThreadState::kEnded;
}

void CAutoUpgrade::ResetInstaller() {
  if (installerThread_.joinable() && installerThreadDone_.load()) installerThread_.join();
  installerStarted_ = true;
}

bool CAutoUpgrade::RestartHost() {
  const std::string path = CLiveConf().HostExecutablePath();
  uint32_t pid = 0;
  if (!platform::StartProgram(path, {}, &pid)) {
    LogEvent("[ERROR]: ShellExecuteEx(%s) failed!error code is %d.", path.c_str(), platform::LastError());
    return false;
  }
  return true;
}

bool CAutoUpgrade::FindRunningHost(const std::string& name, uint32_t* pid) {
  if (pid != nullptr) *pid = 0;
  const LaunchArguments& launch = GlobalLaunchArguments();
  const uint32_t productId = GlobalUpdateInfo().productId;
  for (const platform::ProcessEntry& process : platform::ListProcesses()) {
    if (process.pid == platform::CurrentProcessId() || !EqualsNoCase(process.imageName, name)) continue;
    if (launch.updateByAddress) {
      // Another product's host of the same name does not block this installation.
      UpdateInfo record{};
      if (!platform::ReadProcessMemory(process.pid, launch.updateAddress, &record, sizeof(record)) ||
          record.productId != productId) {
        continue;
      }
    }
    if (pid != nullptr) *pid = process.pid;
    return true;
  }
  return false;
}

bool CAutoUpgrade::IsOldNetLibrary() {
  std::string version;
  if (!platform::ReadFileVersion(platform::ProgramDirectory() + "libKaltoNet.so", version)) {
    LogEvent("[EXCEPTION]: Get 'KaltoNet.dll' file version failed.\nTreating as file lost.");
    return false;
  }
  // Its first three numbers decide.
  const std::string threePart = version.substr(0, version.rfind('.'));
  if (CompareVersion("2.2.0", threePart) == VersionOrder::kNewer) {
    LogTrace("低于2.2.0版本的KaltoNet.dll, 显示用户更新界面");
    return true;
  }
  return false;
}

void CAutoUpgrade::WriteCloudVersion() {
  const int build = CFileUpdateService::FileSetVersion();
  if (build < 0 || !CLiveConf().WriteCloudVer(build)) {
    LogEvent("[ERROR]: Write cloud file version failed in upgrade process!");
  }
}
