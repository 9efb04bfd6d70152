// The program-file update service: brings the product's program files up to the
// server's list. It pages through the list, keeps the files whose local copy is
// missing, older or different, downloads each into a staging area in the product
// folder ("update/<product version>/", download files in its "tmp/") and installs a
// staged file when a run finds its download already complete. A file downloaded during
// a run stays staged until a later run installs it.
//
// Threads: one service thread per start; the upgrade application calls
// GetDownloadedSize, FetchFileList and StopService from its own threads. `lock_`
// guards the current download task, the size counters and the file list. The stop
// flag and the task's cancel flag are polled by the service thread.
//
// Only one process works on one product folder at a time: a second process's
// service thread ends at once (a named mutex per product folder and target version).
//
// With the vendor's public key in live.conf every file is the vendor's: a download is
// checked against the signature beside its URL before it becomes a staged copy, and
// every staged copy a run is to install is checked again before the first of them is
// installed. A file that does not verify ends the run with Refusal() set, and nothing
// of the run is installed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fileupdate/vendor_signature.h"
#include "http/download_task.h"

// One program file of the list that is to be updated.
struct FileEntry {
  std::string name;
  std::string relativeDir;
  std::string md5;  // lower-case digest text; also names the staged copy
  std::string version;
  std::vector<std::string> urls;
  int64_t size = 0;
  bool compressed = false;  // the download is gzip-packed
  bool added = false;       // no local copy yet
  std::string localPath;
  std::string stagedPath;
};

// A folder of the product that this process could not write: retrying the download
// cannot help, the user has to change the folder (or free the disk).
struct LocalWriteFailure {
  std::string folder;  // the folder that refused, with its trailing separator
  int error = 0;       // errno: EACCES, EROFS, ENOSPC, ...
};

class CFileUpdateService {
 public:
  // List states.
  static constexpr int kListNotFetched = 0;
  static constexpr int kListFetched = 1;
  static constexpr int kListFailed = 2;
  static constexpr std::chrono::seconds kFirstRetryPause{1};
  static constexpr std::chrono::seconds kMaxRetryPause{30};

  // The process-wide service, created on first call. StopService destroys it; the next
  // call makes a new one. Do not keep the reference across calls.
  static CFileUpdateService& GetService();

  // `versionTo` of the launch record: with exactly four dot-separated numbers the first
  // three become the product version and the fourth the file set version (kept
  // process-wide); otherwise logs that the host is old and answers false.
  static bool IsNewServiceUsable(const std::string& versionTo);
  // "%d.%d.%d"; empty until IsNewServiceUsable accepted a version.
  static std::string ProductVersion();
  // -1 until IsNewServiceUsable accepted a version.
  static int FileSetVersion();

  // The product folder for services made from now on (tests and tools); empty
  // returns to the rule of the updater's live.conf.
  static void SetBaseDirectory(const std::string& folder);
  // The vendor's key text for services made from now on (tests and tools; "" for no
  // key); nothing returns to live.conf's "PACKAGE PUBLIC KEY".
  static void SetPublicKeyText(const std::optional<std::string>& keyText);

  ~CFileUpdateService();
  CFileUpdateService(const CFileUpdateService&) = delete;
  CFileUpdateService& operator=(const CFileUpdateService&) = delete;

  // The full version of the patch whose files are wanted; empty: the program files.
  void SetPatchVersion(const std::string& fullPatchVersion);

  // Fetches the list, selects the files to update and writes Update.xml. False
  // (logged) when the list could not be fetched; the list state is then kListFailed.
  bool FetchFileList();
  // Starts the service thread; false (logged) when it cannot be created. True without
  // a new thread while one is running.
  bool StartService();

  int64_t GetTotalSize();
  // Bytes of the selected files present so far. Never the total before the run has
  // finished.
  int64_t GetDownloadedSize();

  // Asks the thread to stop and waits up to a second. True when it ended: the service
  // object is then destroyed. False when it still runs (the object stays).
  bool StopService();
  bool Finished() const { return finished_; }

  // For tests and tools: waits up to `timeout` for the thread to end; true when it has.
  bool WaitForExit(std::chrono::milliseconds timeout);
  // Whether the last run of the thread succeeded.
  bool Succeeded() const { return succeeded_; }
  // Whether the thread has run and ended (false while it runs, and before it starts).
  bool Ended();
  // Set when the last run ended because a folder could not be written.
  std::optional<LocalWriteFailure> WriteFailure();
  // Set, with why, when the last run ended because a file is not signed by the vendor
  // for this release; the file is kept beside the log as "<name>.refused".
  std::optional<std::string> Refusal();
  int ListState() const { return listState_; }
  std::vector<FileEntry> FileList();
  const std::string& BaseDirectory() const { return baseDirectory_; }
  const std::string& UpdateDirectory() const { return updateDirectory_; }

 private:
  // Called with the process-wide lock held: takes the settings instead of reading them.
  CFileUpdateService(const std::string& baseDirectory, const std::string& productVersion,
                     int fileSetVersion, const std::optional<std::string>& keyText);

  void ThreadMain();
  bool UpdateRun();
  // Download one entry until complete; false on stop.
  bool Download(DownloadTask& task);
  // Waits `pause` unless stop is asked first; true when stop was asked.
  bool WaitForStop(std::chrono::milliseconds pause);
  // Makes the entry's task current (accounting the progress of the one it replaces).
  DownloadTask* ReplaceCurrentTask(const FileEntry& entry);
  std::unique_ptr<DownloadTask> MakeTask(const FileEntry& entry) const;
  // Whether the entry's file needs to be fetched at all, by version and MD5.
  bool Select(FileEntry& entry) const;
  void WriteUpdateXml(const std::vector<FileEntry>& entries) const;
  bool DiscardStagedCopies(const FileEntry& entry) const;
  // Downloads the entry with its current `task` and makes the download its staged copy
  // once the vendor's signature verifies; false on stop or refusal.
  bool DownloadAndStage(const FileEntry& entry, DownloadTask& task);
  // Whether the file at `path` is the vendor's `entry` of this release (true without a
  // key). A refused file is kept beside the log, its copies are discarded and the
  // refusal is noted for the run.
  bool IsVendorsFile(const FileEntry& entry, const std::string& path);
  // Where the download goes before it is checked: with a key, beside the download
  // file; without one, straight to the staged copy.
  std::string UncheckedPath(const FileEntry& entry) const;
  // Makes `folder` ready to take files; false (noted as the run's write failure, logged)
  // when it cannot be made or written.
  bool PrepareWritableFolder(const std::string& folder);
  // Notes that `folder` (or the nearest existing folder above it) refused a write.
  void NoteWriteFailure(const std::string& folder, int error);

  // Helpers that assume lock_ is held.
  int64_t GetDownloadedSizeLocked();
  void RedoSizeSumsLocked();

  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::unique_ptr<DownloadTask> currentTask_;
  std::vector<FileEntry> fileList_;
  int64_t totalSize_ = 0;
  int64_t baseDownloaded_ = 0;
  int64_t downloadedThisTime_ = 0;

  std::string baseDirectory_;
  std::string updateDirectory_;
  std::string tempDirectory_;
  std::string updateXmlPath_;
  std::string patchVersion_;
  std::atomic<int> fileSetVersion_;
  std::atomic<int> listState_{kListNotFetched};
  std::atomic<bool> finished_{false};
  std::atomic<bool> succeeded_{false};

  // The done event: cleared when the thread starts, set when it ends. Also wakes a
  // retry pause when stop is asked.
  std::mutex doneLock_;
  std::condition_variable doneChanged_;
  bool done_ = false;
  bool started_ = false;                           // under doneLock_
  std::optional<LocalWriteFailure> writeFailure_;  // under doneLock_
  std::optional<std::string> refusal_;             // under doneLock_
  // Fetches and checks the signatures; StopService cancels a fetch under way.
  CVendorSignature vendorSignature_;
  std::thread thread_;
};
