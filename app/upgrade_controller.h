// What the upgrade presenter asks of the package upgrade controller. CAutoUpgrade
// implements it; tests drive the presenter with a fake. Every call runs on the main
// (presenter) thread except Prepare, which runs on the presenter's preparation worker
// while the main thread calls nothing but StopPreparation; progress values are read
// without locks from what the download threads write.
#pragma once

#include <cstdint>
#include <string>

// How the controller's installer thread stands when the presenter polls it.
enum class InstallThreadState { kNone, kRunning, kEnded };

// Where the program-file service of a run stands. kRefused: a file is not signed by
// the vendor for this release, and nothing was installed.
enum class ProgramFilesState { kRunning, kDone, kWriteFailed, kRefused, kFailed };

// How a preparation ended: ready to download, failed with a retry offered, or failed
// for good (the dialog ends through its cancel path).
enum class PrepareResult { kReady, kFailed, kFailedForGood };

class IUpgradeController {
 public:
  // -1 not known yet, 0 package and program files, 1 package only, 2 program files only.
  static constexpr int kModeUnknown = -1;
  static constexpr int kModePackageAndFiles = 0;
  static constexpr int kModePackageOnly = 1;
  static constexpr int kModeProgramFilesOnly = 2;

  virtual ~IUpgradeController() = default;

  // Logs in, learns the mode and block description, prepares the program-file list
  // and the package task. Runs on a worker: it may wait for the servers for long.
  virtual PrepareResult Prepare() = 0;
  // Any thread: asks a running (or coming) Prepare to give up before its next service
  // call; the call under way ends within its time-outs. For good: it is asked when the
  // dialog ends.
  virtual void StopPreparation() = 0;
  // Starts the program-file service and the package download as the mode asks.
  virtual void StartDownload() = 0;
  virtual uint64_t GetTotalSize() = 0;
  virtual uint64_t GetDownloadedSize() = 0;
  // 0 running, 1 finished, negative failed (GetErrorText says why).
  virtual int GetDownloadResult() = 0;
  virtual std::string GetErrorText() const = 0;
  // How the program-file service stands: kRunning while it works (or the mode has
  // none), kDone when the files are in place, kWriteFailed / kRefused / kFailed when it ended
  // without them (GetErrorText then says why and what to do).
  virtual ProgramFilesState GetProgramFilesState() = 0;
  virtual int UpgradeMode() const = 0;
  virtual const std::string& HostExeName() const = 0;

  // Starts the package installer; with `wait`, until it has ended. False (error text
  // set, InstallerStarted() false) when it could not be started.
  virtual bool StartInstaller(bool wait) = 0;
  // Starts the installer (as StartInstaller does) on a thread of its own; while the
  // installer runs PollInstallerThread says kRunning. False when it cannot start.
  virtual bool StartInstallerThread() = 0;
  // Zero-wait poll of that thread; kEnded once (the thread is joined and forgotten,
  // later polls answer kNone).
  virtual InstallThreadState PollInstallerThread() = 0;
  virtual bool InstallerStarted() const = 0;
  // Forgets a failed installer start so that a retry starts afresh.
  virtual void ResetInstaller() = 0;

  virtual bool RestartHost() = 0;
  virtual bool FindRunningHost(const std::string& name, uint32_t* pid) = 0;
  virtual bool IsOldNetLibrary() = 0;
  virtual void WriteCloudVersion() = 0;
  // The folder that holds the completed package (the manual-install link opens it).
  virtual std::string CompletedPackageFolder() const = 0;
};
