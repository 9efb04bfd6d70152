// The package upgrade controller: logs in, learns the upgrade mode and how the package
// is cut into blocks, gets the download servers, runs the P2SP download of the package
// and the program-file update service, and starts the package installer.
//
// Threads: every public operation runs on the main thread, except Prepare, which runs
// on the presenter's preparation worker (StopPreparation may come from any thread while
// it runs). The package download runs on "StartP2SPTaskFunc" (the task's own threads
// below it), the installer's start on a thread of its own (the installer's run is then
// polled from the main thread); the main thread reads their progress without locks.
// Destruction stops both downloads cooperatively (the breakpoint file is saved) with
// bounded waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/upgrade_controller.h"
#include "common/launch_records.h"

class CP2SPTask;
class CKTFileDownloader;

class CAutoUpgrade : public IUpgradeController {
 public:
  // The folder in the user's temporary folder where the package is downloaded, and the
  // folder beside it from which the installer runs.
  static constexpr const char* kWorkingFolderName = "8D306428-5C3A-4fad-BEBC-76217704A7EB";
  static constexpr const char* kDeliveryFolderName = "Kaltosoft Upgrade";
  static constexpr const char* kInstallerStartFailed = "下载完毕，本地安装启动失败";
  static constexpr const char* kPackageDamaged = "升级包文件校验失败，请重试！";
  static constexpr const char* kPackageNotSigned =
      "升级包的签名验证失败，为了安全没有安装。升级包已保存在日志文件旁边，请联系软件供应商。";

  // Loads the web-service server list.
  explicit CAutoUpgrade(std::string hostExeName);
  ~CAutoUpgrade() override;
  CAutoUpgrade(const CAutoUpgrade&) = delete;
  CAutoUpgrade& operator=(const CAutoUpgrade&) = delete;

  // For a package upgrade: works out the local package name, creates the private
  // working folder, makes it the engine's download folder and sets the package paths.
  // False (logged, nothing touched) when the name would leave the working folder or
  // the folder cannot be made private.
  bool SetupPackagePaths(const UpdateInfo& update);

  // The local file name of the package: the record's name, or for a URL a name made
  // from the product and versions. Empty when that name is not a plain file name.
  static std::string LocalPackageName(const UpdateInfo& update);

  void SetUpgradeMode(int mode) { upgradeMode_ = mode; }
  void SetVersionTo(std::string versionTo) { versionTo_ = std::move(versionTo); }

  const std::string& WorkingDirectory() const { return workingDirectory_; }
  const std::string& PackageFileName() const { return packageFileName_; }
  const std::string& CompletedPackagePath() const { return completedPackagePath_; }
  std::string DeliveryPath() const;

  // True when the file at `path` (empty: the completed package) has the announced
  // package size; it then counts as downloaded. A file of another size is deleted.
  bool IsPackageComplete(const std::string& path = std::string());

  // IUpgradeController.
  PrepareResult Prepare() override;
  void StopPreparation() override { stopPreparation_ = true; }
  void StartDownload() override;
  uint64_t GetTotalSize() override;
  uint64_t GetDownloadedSize() override;
  int GetDownloadResult() override;
  std::string GetErrorText() const override { return errorText_; }
  ProgramFilesState GetProgramFilesState() override;
  int UpgradeMode() const override { return upgradeMode_; }
  const std::string& HostExeName() const override { return hostExeName_; }
  bool StartInstaller(bool wait) override;
  bool StartInstallerThread() override;
  InstallThreadState PollInstallerThread() override;
  bool InstallerStarted() const override { return installerStarted_.load(); }
  void ResetInstaller() override;
  bool RestartHost() override;
  bool FindRunningHost(const std::string& name, uint32_t* pid) override;
  bool IsOldNetLibrary() override;
  void WriteCloudVersion() override;
  std::string CompletedPackageFolder() const override { return workingDirectory_; }

  // The package size the host announced (later the size found complete), and the
  // package bytes downloaded before the task runs (-1: no usable breakpoint).
  static std::atomic<uint64_t> packageTotalSize;
  static std::atomic<int64_t> packageDownloadedSize;

 private:
  // The steps of Prepare; false when one failed (MarkFailedForGood says how).
  bool PrepareSteps();
  // Runs one service call; while it fails and the server-message handling answers
  // that it may be repeated (after a relogin, say), runs it again. A stop asked for
  // ends it before the next call.
  template <class Call>
  bool RunServiceStep(Call call);
  // 1 ready to download, 0 no task could be made, -2 the server list failed.
  int PreparePackageTask();
  // The package's download servers from the service; false when the call failed.
  bool FetchDownloadUrls(std::vector<std::string>& urls);
  // The whole-file MD5 the block description names (lower case); empty when unknown.
  std::string ExpectedPackageMD5() const;
  // A complete package of the right size whose bytes are not the described ones is
  // deleted, so that it is fetched again.
  bool PackageBytesMatch(const std::string& path);
  // The folders and the package are the user's own and private, right before the
  // package is run.
  bool InstallerIsSafeToRun(const std::string& path);
  void StopPackageDownload();
  // True (logged, marked a failure for good) once a stop of the preparation was asked.
  bool PreparationStopped();
  // The failure under way ends the dialog instead of offering a retry.
  void MarkFailedForGood() { failedForGood_ = true; }

  std::string hostExeName_;
  std::string workingDirectory_;
  std::string packageFileName_;
  std::string completedPackagePath_;
  std::string versionTo_;
  std::string blocksInfo_;
  std::string errorText_;
  std::vector<std::string> serverUrls_;
  std::atomic<bool> stopPreparation_{false};
  bool failedForGood_ = false;
  int upgradeMode_ = kModeUnknown;
  bool needsDownload_ = true;
  bool packageComplete_ = false;
  bool fileServiceStarted_ = false;
  std::unique_ptr<CKTFileDownloader> services_;

  std::unique_ptr<CP2SPTask> task_;
  std::thread downloadThread_;
  std::atomic<bool> stopDownload_{false};

  std::thread installerThread_;
  std::atomic<bool> installerThreadDone_{false};
  // The installer the thread started (0: none, or already reaped).
  std::atomic<uint32_t> installerPid_{0};
  std::atomic<bool> installerStarted_{true};
};
