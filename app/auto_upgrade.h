// The package upgrade controller. What start-up needs of it is here: the host name,
// the package location for a package upgrade, the upgrade mode and the sizes shown
// first; logging in, downloading and installing build on this.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/launch_records.h"

class CAutoUpgrade {
 public:
  // The folder in the user's temporary folder where the package is downloaded.
  static constexpr const char* kWorkingFolderName = "8D306428-5C3A-4fad-BEBC-76217704A7EB";
  static constexpr const char* kDeliveryFolderName = "Kaltosoft Upgrade";

  // -1 not known yet, 0 package and program files, 1 package only, 2 program files only.
  static constexpr int kModeUnknown = -1;
  static constexpr int kModeProgramFilesOnly = 2;

  explicit CAutoUpgrade(std::string hostExeName);

  // For a package upgrade: works out the local package name, creates the private
  // working folder and sets the package paths. False (logged, nothing touched) when
  // the name would leave the working folder or the folder cannot be made private.
  bool SetupPackagePaths(const UpdateInfo& update);

  // The local file name of the package: the record's name, or for a URL a name made
  // from the product and versions. Empty when that name is not a plain file name.
  static std::string LocalPackageName(const UpdateInfo& update);

  void SetUpgradeMode(int mode) { upgradeMode_ = mode; }
  int UpgradeMode() const { return upgradeMode_; }
  void SetVersionTo(std::string versionTo) { versionTo_ = std::move(versionTo); }

  const std::string& HostExeName() const { return hostExeName_; }
  const std::string& WorkingDirectory() const { return workingDirectory_; }
  const std::string& PackageFileName() const { return packageFileName_; }
  const std::string& CompletedPackagePath() const { return completedPackagePath_; }

  // Bytes downloaded so far (nothing is downloaded before the controller runs).
  uint64_t GetDownloadedSize() const { return 0; }

  // The package size the host announced, shared with the dialog.
  static std::atomic<uint64_t> packageTotalSize;

 private:
  std::string hostExeName_;
  std::string workingDirectory_;
  std::string packageFileName_;
  std::string completedPackagePath_;
  std::string versionTo_;
  int upgradeMode_ = kModeUnknown;
};
