/*
 * Runs the program-file update of one product folder on a worker thread and reports its progress
 * to other threads. A process-wide instance is built from the versions, folder and key set
 * beforehand; StartService launches the thread, which fetches the file list through
 * CFileListPager, keeps the entries whose local copy differs, downloads each into the temporary
 * folder, has it checked against the vendor's signature when a key is set, stages it under its MD5
 * and installs the staged copies with InstallStagedFile. lock_ guards the list, the current task
 * and the size sums; doneLock_ with doneChanged_ guards the end state, the write failure and the
 * refusal.
 */
#include "fileupdate/file_update_service.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "common/launch_records.h"
#include "common/live_conf.h"
#include "common/log4c.h"
#include "common/named_thread.h"
#include "common/md5.h"
#include "common/xml_tree.h"
#include "fileupdate/file_installer.h"
#include "fileupdate/file_list_pager.h"
#include "fileupdate/local_path.h"
#include "fileupdate/version_compare.h"
#include "http/http_sock_downloader.h"
#include "platform/file.h"
#include "platform/file_version.h"
#include "platform/named_mutex.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace {

constexpr char kUpdateSeed[] = "<?xml version=\"1.0\" encoding=\"gbk\"?>\n<FileList/>";

// Process-wide state: the service object and the versions of the launch record.
struct Globals {
  std::mutex lock;
  // Built on the first GetService call from the values set before it.
  std::unique_ptr<CFileUpdateService> service;
  std::string productVersion;
  int fileSetVersion = -1;
  std::string baseDirectory;
  std::optional<std::string> keyText;
};

Globals& State() {
  static Globals globals;
  return globals;
}

std::string WithTrailingSeparator(std::string folder) {
  // An empty folder becomes the separator alone.
  if (folder.empty() || folder.back() != platform::kPathSeparator) folder.push_back(platform::kPathSeparator);
  return folder;
}

// The decimal number `text` is made of, or nothing.
std::optional<int> DecimalComponent(const std::string& text) {
  // At most nine digits, so atoi cannot overflow an int: 999999999 is below 2147483647.
  if (text.empty() || text.size() > 9) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::atoi(text.c_str());
}

}  // namespace

// ---------------------------------------------------------------- process-wide

CFileUpdateService& CFileUpdateService::GetService() {
  Globals& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  // The values read here stay with the object: calling SetBaseDirectory, SetPublicKeyText or
  // IsNewServiceUsable after the first GetService changes nothing of it.
  if (!state.service) {
    state.service.reset(new CFileUpdateService(state.baseDirectory, state.productVersion,
                                               state.fileSetVersion, state.keyText));
  }
  return *state.service;
}

bool CFileUpdateService::IsNewServiceUsable(const std::string& versionTo) {
  std::vector<std::optional<int>> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = versionTo.find('.', start);
    // With no further dot, `dot - start` is a huge count and substr takes the rest of the text.
    parts.push_back(DecimalComponent(versionTo.substr(start, dot - start)));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  bool usable = parts.size() == 4 && std::all_of(parts.begin(), parts.end(), [](auto& p) { return p.has_value(); });
  if (!usable) {
    LogEvent("[INFO]: Host app is an old version(%s),use previous patch update service.", versionTo.c_str());
    return false;
  }
  Globals& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  state.productVersion = std::to_string(*parts[0]) + "." + std::to_string(*parts[1]) + "." + std::to_string(*parts[2]);
  state.fileSetVersion = *parts[3];
  return true;
}

std::string CFileUpdateService::ProductVersion() {
  Globals& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  return state.productVersion;
}

int CFileUpdateService::FileSetVersion() {
  Globals& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  return state.fileSetVersion;
}

void CFileUpdateService::SetBaseDirectory(const std::string& folder) {
  Globals& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  // An empty folder stays empty, so the constructor falls back to the host directory.
  state.baseDirectory = folder.empty() ? folder : WithTrailingSeparator(folder);
}

void CFileUpdateService::SetPublicKeyText(const std::optional<std::string>& keyText) {
  Globals& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  state.keyText = keyText;
}

// ---------------------------------------------------------------- life

CFileUpdateService::CFileUpdateService(const std::string& baseDirectory,
                                       const std::string& productVersion, int fileSetVersion,
                                       const std::optional<std::string>& keyText)
    : fileSetVersion_(fileSetVersion),
      vendorSignature_(keyText ? *keyText : CLiveConf().PackagePublicKey()) {
  // A key text set through SetPublicKeyText replaces the configured package key. Example: base
  // "/opt/app/" with product version "5.2.1" gives update folder "/opt/app/update/5.2.1/",
  // temporary folder "/opt/app/update/5.2.1/tmp/" and list file
  // "/opt/app/update/5.2.1/Update.xml"; with no product version the update folder is
  // "/opt/app/update/".
  baseDirectory_ = baseDirectory.empty() ? WithTrailingSeparator(CLiveConf().HostDirectory()) : baseDirectory;
  updateDirectory_ = baseDirectory_ + "update/" + (productVersion.empty() ? "" : productVersion + "/");
  tempDirectory_ = updateDirectory_ + "tmp/";
  updateXmlPath_ = updateDirectory_ + "Update.xml";
}

CFileUpdateService::~CFileUpdateService() {
  if (!thread_.joinable()) return;
  // Only reached at process end with a thread that did not stop in time: it polls the
  // flags, so it ends.
  stop_ = true;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (currentTask_) currentTask_->cancel = 1;
  }
  vendorSignature_.Cancel();
  doneChanged_.notify_all();
  // Unlike StopService, the join here has no time limit.
  thread_.join();
}

void CFileUpdateService::SetPatchVersion(const std::string& fullPatchVersion) {
  std::lock_guard<std::mutex> guard(lock_);
  patchVersion_ = fullPatchVersion;
}

std::vector<FileEntry> CFileUpdateService::FileList() {
  std::lock_guard<std::mutex> guard(lock_);
  return fileList_;
}

bool CFileUpdateService::StartService() {
  {
    std::lock_guard<std::mutex> guard(doneLock_);
    // A thread still working makes this a no-op that reports success; a finished one is joined
    // below, so thread_ can take the new thread.
    if (thread_.joinable() && !done_) return true;
    done_ = false;
    started_ = true;
    // A new run starts with neither the write failure nor the refusal of the one before.
    writeFailure_.reset();
    refusal_.reset();
  }
  if (thread_.joinable()) thread_.join();
  if (!StartNamedThread("CheckUpdateService", [this] { ThreadMain(); }, thread_)) {
    LogEvent("[ERROR]: Create CheckUpdateService Thread failed!Error code:%d.", platform::LastError());
    std::lock_guard<std::mutex> guard(doneLock_);
    // Marking the run done lets Ended and WaitForExit treat the failed start as over instead of
    // waiting on it.
    done_ = true;
    return false;
  }
  return true;
}

bool CFileUpdateService::WaitForExit(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> guard(doneLock_);
  // True once done_ is set, false if `timeout` passes first.
  return doneChanged_.wait_for(guard, timeout, [this] { return done_; });
}

bool CFileUpdateService::Ended() {
  std::lock_guard<std::mutex> guard(doneLock_);
  // started_ keeps a service that was never started from counting as ended.
  return started_ && done_;
}

std::optional<LocalWriteFailure> CFileUpdateService::WriteFailure() {
  std::lock_guard<std::mutex> guard(doneLock_);
  return writeFailure_;
}

std::optional<std::string> CFileUpdateService::Refusal() {
  std::lock_guard<std::mutex> guard(doneLock_);
  return refusal_;
}

void CFileUpdateService::NoteWriteFailure(const std::string& folder, int error) {
  // The folder that refused is the deepest one that exists: a missing "update/" was
  // refused by the product folder above it.
  std::string refusing = WithTrailingSeparator(folder);
  // The walk ends at the first folder that exists or at a one-character path.
  while (refusing.size() > 1 && !platform::DirectoryExists(refusing)) {
    refusing = platform::DirectoryOf(refusing.substr(0, refusing.size() - 1));
  }
  // The refusing folder's own reason, when it gives one, replaces the code of the failed call.
  if (const int refusal = platform::WriteRefusal(refusing); refusal != 0) error = refusal;
  LogEvent("[ERROR]: Folder '%s' cannot be written(%s),application file update service exit now!",
           refusing.c_str(), platform::ErrorText(error).c_str());
  std::lock_guard<std::mutex> guard(doneLock_);
  writeFailure_ = LocalWriteFailure{refusing, error};
}

bool CFileUpdateService::PrepareWritableFolder(const std::string& folder) {
  if (!platform::MakeDirectories(folder)) {
    const int error = platform::LastError();
    LogEvent("[ERROR]: CreateDirectory('%s') failed!Error code:%d.", folder.c_str(), error);
    NoteWriteFailure(folder, error);
    return false;
  }
  // A folder can exist, or be made, and still not be writable; both cases become the recorded
  // write failure.
  if (const int refusal = platform::WriteRefusal(folder); refusal != 0) {
    NoteWriteFailure(folder, refusal);
    return false;
  }
  return true;
}

bool CFileUpdateService::WaitForStop(std::chrono::milliseconds pause) {
  std::unique_lock<std::mutex> guard(doneLock_);
  // True as soon as a stop is asked for, false when `pause` passed without one: a sleep that a
  // stop cuts short.
  return doneChanged_.wait_for(guard, pause, [this] { return stop_.load(); });
}

bool CFileUpdateService::StopService() {
  if (thread_.joinable()) {
    // Each blocking step of the thread gets its own wake-up: the flag for the loops, the task's
    // cancel for a running download, Cancel for a signature check and the notification for a retry
    // pause.
    stop_ = true;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (currentTask_) currentTask_->cancel = 1;
    }
    vendorSignature_.Cancel();
    {
      // Notifying under doneLock_ means a WaitForStop that saw stop_ still false is already
      // waiting when the notification comes, so it is not missed.
      std::lock_guard<std::mutex> guard(doneLock_);
      doneChanged_.notify_all();
    }
    LogTrace("[INFO]: Wait for file update service exit begin!");
    // A thread that does not end within a second is left running, the object stays and the caller
    // gets false.
    if (!WaitForExit(std::chrono::milliseconds(1000))) {
      LogEvent("[ERROR]: Wait for file update service exit failed!");
      return false;
    }
    thread_.join();
    LogTrace("[INFO]: Wait for file update service exit success!");
  }
  // The object goes now; nothing of it may be touched after this.
  std::unique_ptr<CFileUpdateService> doomed;
  {
    Globals& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    // The object is freed when `doomed` goes out of scope at the return, after state.lock is
    // released; this also happens when no thread ran, and an object that is not the process-wide
    // one is not freed.
    if (state.service.get() == this) doomed = std::move(state.service);
  }
  return true;
}

// ---------------------------------------------------------------- thread

void CFileUpdateService::ThreadMain() {
  bool ok = false;
  try {
    platform::NamedMutex mutex;
    bool alreadyExists = false;
    // The name ties the lock to the product folder and the target version, so updates of the same
    // folder to the same version exclude one another.
    const std::string name = MD5OfText(baseDirectory_) + "_Update" + FieldText(GlobalUpdateInfo().versionTo);
    if (!mutex.Create(name, &alreadyExists)) {
      if (alreadyExists) {
        LogEvent("[INFO]: Another process is updating the files of '%s',service exit now!", baseDirectory_.c_str());
        // Another process doing the work counts as success.
        ok = true;
      } else {
        LogEvent("[ERROR]: Create update mutex failed!Error code:%d.", platform::LastError());
      }
    } else {
      LogTrace("[INFO]:CheckUpdateService started");
      ok = UpdateRun();
      LogTrace("[INFO]:CheckUpdateService finished");
      if (ok) LogTrace("[INFO]:程序文件下载成功了!");
    }
  } catch (const std::exception& error) {
    LogEvent("[EXCEPTION]: File update service failed: %s", error.what());
  } catch (...) {
    LogEvent("[EXCEPTION]: File update service failed.");
  }
  // succeeded_ is stored before done_ is published under doneLock_, so whoever sees done_ set also
  // sees the result.
  succeeded_ = ok;
  std::lock_guard<std::mutex> guard(doneLock_);
  done_ = true;
  doneChanged_.notify_all();
}

bool CFileUpdateService::UpdateRun() {
  LogEvent("[INFO]: Application file update service is running now!");
  // A list already fetched by an earlier run of this object is reused; a failed fetch is tried
  // again.
  if (listState_ != kListFetched && !FetchFileList()) return false;
  std::vector<FileEntry> entries = FileList();
  // Downloads first, installation after: a download that is refused ends the run
  // before anything of it is in place.
  std::vector<const FileEntry*> staged;
  for (const FileEntry& entry : entries) {
    if (stop_) return false;
    // The task's downloaded size comes from the download file on disk, or is the listed size when
    // the local file already has the listed MD5 (see MakeTask).
    DownloadTask* task = ReplaceCurrentTask(entry);
    const bool complete = task->totalSize > 0 ? task->downloadedSize >= task->totalSize
                                              : platform::FileExists(entry.stagedPath);
    // A packed download's size is not the listed size; a staged copy as large as the
    // download file was made from a complete one.
    const bool stagedFromComplete =
        task->downloadedSize > 0 &&
        platform::FileSize(entry.stagedPath) == platform::FileSize(task->downloadPath);
    if (complete || stagedFromComplete) {
      // Already installed with the listed content: nothing to do.
      if (platform::FileExists(entry.localPath) && VerifyFileMD5(entry.localPath, entry.md5, ""))
        continue;
      // A staged copy from a complete download is installed after this loop.
      if (platform::FileExists(entry.stagedPath)) {
        staged.push_back(&entry);
        continue;
      }
    }
    // A file downloaded now waits, staged, for a later run to install it.
    if (!DownloadAndStage(entry, *task)) return false;
  }
  // The staged copies may come from an earlier run, or from one without the key: each
  // is checked before the first is installed.
  std::vector<const FileEntry*> toInstall;
  for (const FileEntry* entry : staged) {
    // The folder may have changed since the list was made.
    if (!StaysInFolder(baseDirectory_, entry->localPath)) {
      LogEvent("[ERROR]: '%s' is outside the product folder now,step it!",
               entry->localPath.c_str());
      continue;
    }
    // A single refused file ends the run before anything is installed.
    if (!IsVendorsFile(*entry, entry->stagedPath)) return false;
    toInstall.push_back(entry);
  }
  std::vector<const FileEntry*> fetchAgain;
  for (const FileEntry* entry : toInstall) {
    if (stop_) return false;
    InstallResult result =
        InstallStagedFile(entry->stagedPath, entry->localPath, entry->md5, entry->compressed,
                          static_cast<uint64_t>(std::max<int64_t>(entry->size, 0)));
    if (result == InstallResult::kInstalled) continue;
    if (result == InstallResult::kWriteFailed) {
      // The error code is the last platform error left by the installer.
      NoteWriteFailure(platform::DirectoryOf(entry->localPath), platform::LastError());
      return false;
    }
    // A bad staged copy and its download file go, so the file is fetched afresh.
    if (!DiscardStagedCopies(*entry)) {
      LogEvent("[ERROR]: Staged file of '%s' is bad,service exit now!", entry->localPath.c_str());
      return false;
    }
    fetchAgain.push_back(entry);
  }
  for (const FileEntry* entry : fetchAgain) {
    // Fetched again and staged for a later run, like the downloads above.
    if (!DownloadAndStage(*entry, *ReplaceCurrentTask(*entry))) return false;
  }
  // Lets GetDownloadedSize report the full total.
  finished_ = true;
  LogEvent("[INFO]: Application files has been updated success,service exit now!");
  return true;
}

bool CFileUpdateService::DownloadAndStage(const FileEntry& entry, DownloadTask& task) {
  if (!Download(task)) return false;
  const std::string unchecked = UncheckedPath(entry);
  // Without a key the download already lands on the staged path, unchecked.
  if (unchecked == entry.stagedPath) return true;
  if (!IsVendorsFile(entry, unchecked)) return false;
  // Only a checked file reaches the staged path, which is where UpdateRun installs from.
  if (!platform::RenameFile(unchecked, entry.stagedPath)) {
    const int error = platform::LastError();
    LogEvent("[ERROR]: MoveFile('%s','%s') failed!Error code:%d.", unchecked.c_str(),
             entry.stagedPath.c_str(), error);
    NoteWriteFailure(updateDirectory_, error);
    return false;
  }
  return true;
}

std::string CFileUpdateService::UncheckedPath(const FileEntry& entry) const {
  // With a key, downloads land on tmp/<md5>.unchecked until checked; without one, directly on
  // update/<md5>.
  return vendorSignature_.KeySet() ? tempDirectory_ + entry.md5 + ".unchecked" : entry.stagedPath;
}

bool CFileUpdateService::IsVendorsFile(const FileEntry& entry, const std::string& path) {
  if (!vendorSignature_.KeySet()) return true;
  // Signed as the vendor ships it: its path below the product folder, and the version
  // of the file set (of the patch, for a patch's files).
  const std::string relative = entry.localPath.substr(baseDirectory_.size());
  std::string version;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // A patch's files are signed with the patch version, program files with the file-set version.
    version = patchVersion_.empty() ? std::to_string(fileSetVersion_.load()) : patchVersion_;
  }
  std::vector<SignatureSource> sources;
  // Each download URL becomes a signature source carrying the same two tags.
  for (const std::string& url : entry.urls)
    sources.push_back({url, {"file:" + relative, "version:" + version}});
  VendorSignatureCheck check = vendorSignature_.Check(sources, path, relative);
  // A stop ends the fetch: that is no refusal.
  if (stop_) return false;
  if (check.trust == VendorTrust::kVerified) {
    LogTrace("[INFO]: Program file('%s') is signed by the vendor: %s", relative.c_str(),
             check.trustedComment.c_str());
    return true;
  }
  LogEvent("[ERROR]: Program file('%s') is refused, nothing of this update is installed: %s.",
           relative.c_str(), check.why.c_str());
  if (platform::FileExists(path)) {
    // A copy of the refused file is kept in the log folder, named after the entry with ".refused".
    KeepRefusedFile(path, entry.name + ".refused",
                    platform::DirectoryOf(CLog4C::Instance().Path()));
  }
  // Not the vendor's: no later run may install it, it is fetched afresh.
  DiscardStagedCopies(entry);
  std::lock_guard<std::mutex> guard(doneLock_);
  // The reason is left for Refusal(); the caller then ends the run.
  refusal_ = check.why;
  return false;
}

bool CFileUpdateService::DiscardStagedCopies(const FileEntry& entry) const {
  bool ok = true;
  // The staged copy, the partial download and an unchecked copy all go; one failed deletion makes
  // the result false, but the other paths are still tried.
  for (const std::string& path : {entry.stagedPath, tempDirectory_ + entry.md5 + ".tmp",
                                  tempDirectory_ + entry.md5 + ".unchecked"}) {
    if (platform::FileExists(path) && !platform::RemoveFile(path)) {
      LogEvent("[ERROR]: DeleteFile('%s') failed!Error code:%d.", path.c_str(), platform::LastError());
      ok = false;
    }
  }
  return ok;
}

bool CFileUpdateService::Download(DownloadTask& task) {
  // The pause doubles after each failed attempt up to kMaxRetryPause. There is no attempt limit:
  // only success, a stop or an unwritable folder end the loop.
  std::chrono::milliseconds pause = kFirstRetryPause;
  for (int attempt = 1;; ++attempt) {
    LogTrace("[INFO]: Application file task('%s') begin for %d times.", task.name.c_str(), attempt);
    if (stop_) return false;
    // A folder that cannot take the download fails every attempt alike: no retry helps.
    if (!PrepareWritableFolder(tempDirectory_)) return false;
    CHttpSockDownloader downloader(&task);
    if (downloader.Download() == CHttpSockDownloader::kComplete) return true;
    // A download that failed because the folder refused it ends here too instead of being retried.
    if (!PrepareWritableFolder(tempDirectory_)) return false;
    LogEvent("[ERROR]: Application file task('%s') downloaded failed for %d times,retry!", task.name.c_str(), attempt);
    // A dead server is not asked again at once; stop ends the pause.
    if (WaitForStop(pause)) return false;
    pause = std::min<std::chrono::milliseconds>(pause * 2, kMaxRetryPause);
  }
}

DownloadTask* CFileUpdateService::ReplaceCurrentTask(const FileEntry& entry) {
  // Built before lock_ is taken, since MakeTask reads file sizes and may hash the local file.
  std::unique_ptr<DownloadTask> task = MakeTask(entry);
  std::lock_guard<std::mutex> guard(lock_);
  if (currentTask_) {
    LogTrace("[INFO]: Save downloaded size info before destroy the current task!");
    // Folds the old task's last progress into downloadedThisTime_ so it is not lost with the task.
    GetDownloadedSizeLocked();
  }
  currentTask_ = std::move(task);
  return currentTask_.get();
}

std::unique_ptr<DownloadTask> CFileUpdateService::MakeTask(const FileEntry& entry) const {
  auto task = std::make_unique<DownloadTask>();
  task->urls = entry.urls;
  task->name = entry.name;
  task->downloadPath = tempDirectory_ + entry.md5 + ".tmp";
  // The download file is kept in tmp/<md5>.tmp and copied to the destination, so its size can be
  // read back by the next MakeTask and by UpdateRun.
  task->destinationPath = UncheckedPath(entry);
  task->copyToDestination = true;
  task->deleteDownloadFile = false;
  task->totalSize = entry.size;
  task->unpackedSize = entry.compressed ? entry.size : 0;
  int64_t downloaded = 0;
  // A partial download on disk counts as downloaded bytes; with none, a local file that already
  // matches counts as fully downloaded.
  if (std::optional<uint64_t> length = platform::FileSize(task->downloadPath)) {
    downloaded = static_cast<int64_t>(*length);
  } else if (platform::FileExists(entry.localPath) && VerifyFileMD5(entry.localPath, entry.md5, "")) {
    downloaded = entry.size;
  }
  task->downloadedSize = downloaded;
  task->lastSavedSize = downloaded;
  LogTrace("[INFO]: On InitTaskInfo(),Task name:%s,Downloade size:%lld.", task->downloadPath.c_str(),
           static_cast<long long>(downloaded));
  return task;
}

// ---------------------------------------------------------------- list

bool CFileUpdateService::FetchFileList() {
  std::string patchVersion;
  {
    std::lock_guard<std::mutex> guard(lock_);
    finished_ = false;
    // Everything of an earlier list is dropped before the server is asked again.
    totalSize_ = baseDownloaded_ = downloadedThisTime_ = 0;
    fileList_.clear();
    currentTask_.reset();
    patchVersion = patchVersion_;
  }
  CKTFileDownloader downloader;
  FileListPages pages;
  if (!CFileListPager(downloader, &stop_).Fetch(patchVersion, pages)) {
    LogEvent("[ERROR]: Get application file list from server failed!");
    listState_ = kListFailed;
    return false;
  }
  // Only a program-file list carries the file-set version; for a patch the one given at
  // construction stays.
  if (patchVersion.empty() && pages.subProductVersion) fileSetVersion_ = *pages.subProductVersion;

  std::vector<FileEntry> selected;
  for (const KTFileInfo& info : pages.files) {
    if (stop_) {
      selected.clear();
      break;
    }
    FileEntry entry;
    entry.name = info.fileName;
    entry.relativeDir = info.relativeDirAtClient;
    entry.version = info.fileVersion;
    entry.urls = info.downloadURLList;
    // A missing or negative size counts as 0.
    entry.size = std::max(info.fileSize.value_or(0), 0);
    entry.compressed = info.compressType == "gzip";
    std::optional<std::string> md5 = NormalizedMd5Text(info.fileMD5);
    if (!md5) {
      LogEvent("[ERROR]: File('%s') of the list has a bad MD5(%s),refuse it!", info.fileName.c_str(),
               info.fileMD5.c_str());
      // An entry without a usable MD5 is left out; the others still go on.
      continue;
    }
    entry.md5 = *md5;
    std::optional<std::string> local = LocalPathInFolder(baseDirectory_, entry.relativeDir, entry.name);
    // An entry for which LocalPathInFolder gives no path is left out.
    if (!local) continue;
    entry.localPath = *local;
    // The staged copy is named by the MD5, so entries with the same content share one.
    entry.stagedPath = updateDirectory_ + entry.md5;
    if (Select(entry)) selected.push_back(std::move(entry));
  }

  {
    std::lock_guard<std::mutex> guard(lock_);
    fileList_ = selected;
    // The sums are rebuilt from the disk for the new list.
    RedoSizeSumsLocked();
  }
  if (selected.empty()) {
    LogEvent("[INFO]: There is no program files needed to be updated.");
  } else {
    WriteUpdateXml(selected);
  }
  listState_ = kListFetched;
  std::lock_guard<std::mutex> guard(lock_);
  LogEvent("[INFO]: Application file(v%d) total size is:%lldB,downloaded size is:%lldB.", fileSetVersion_.load(),
           static_cast<long long>(totalSize_), static_cast<long long>(baseDownloaded_));
  return true;
}

bool CFileUpdateService::Select(FileEntry& entry) const {
  // A file not there yet is always taken and marked added.
  if (!platform::FileExists(entry.localPath)) {
    entry.added = true;
    return true;
  }
  entry.added = false;
  std::string localVersion;
  if (!platform::ReadFileVersion(entry.localPath, localVersion)) {
    // An unreadable version does not skip the file; the MD5 comparison decides.
    LogEvent("[INFO]: GetFileVersionInfoSize failed!Error code:%d.File name:'%s'.", platform::LastError(),
             entry.localPath.c_str());
  } else if (CompareVersion(entry.version, localVersion) == VersionOrder::kOlder) {
    LogEvent("[INFO]: '%s' file version(%s) is greater than server version(%s),step it!", entry.localPath.c_str(),
             localVersion.c_str(), entry.version.c_str());
    return false;
  }
  if (VerifyFileMD5(entry.localPath, entry.md5, "")) {
    LogEvent("[INFO]: '%s' file is identical with local,step it!", entry.localPath.c_str());
    return false;
  }
  return true;
}

void CFileUpdateService::WriteUpdateXml(const std::vector<FileEntry>& entries) const {
  std::unique_ptr<IXMLTree> tree;
  if (!CreateXMLTree(tree) || !tree->LoadXML(kUpdateSeed) || !tree->SetCurNodeByAbs("/FileList")) {
    LogEvent("[EXP]: Load UpdateSeed error!");
    return;
  }
  tree->SetAttribute("ProductId", std::to_string(GlobalUpdateInfo().productId));
  tree->SetAttribute("CloudVer", std::to_string(fileSetVersion_.load()));
  for (size_t i = 0; i < entries.size(); ++i) {
    const FileEntry& entry = entries[i];
    // The new child is reached by its index among the File nodes, and MoveToParent returns to the
    // list for the next entry.
    if (!tree->AddChildNode("File", "") || !tree->SetCurNodeByName("File", static_cast<int>(i))) continue;
    tree->SetAttribute("Name", entry.name);
    tree->SetAttribute("Ver", entry.version);
    tree->SetAttribute("MD5", entry.md5);
    tree->SetAttribute("Path", entry.relativeDir);
    tree->SetAttribute("Size", std::to_string(entry.size));
    tree->SetAttribute("Added", entry.added ? "1" : "0");
    tree->MoveToParent();
  }
  // Making the temporary folder also makes the update folder above it, where Update.xml is saved.
  if (!platform::MakeDirectories(tempDirectory_)) {
    LogEvent("[ERROR]: CreateDirectory failed.\nerror code:%d", platform::LastError());
    return;
  }
  if (!tree->Save(updateXmlPath_)) LogEvent("[ERROR]: Save('%s') failed!", updateXmlPath_.c_str());
}

// ---------------------------------------------------------------- progress

int64_t CFileUpdateService::GetTotalSize() {
  std::lock_guard<std::mutex> guard(lock_);
  return totalSize_;
}

int64_t CFileUpdateService::GetDownloadedSize() {
  std::lock_guard<std::mutex> guard(lock_);
  return GetDownloadedSizeLocked();
}

void CFileUpdateService::RedoSizeSumsLocked() {
  // Everything on disk now counts as baseDownloaded_, and the bytes of this run start over at 0.
  totalSize_ = baseDownloaded_ = downloadedThisTime_ = 0;
  for (const FileEntry& entry : fileList_) {
    totalSize_ += entry.size;
    // MakeTask reads each file's size and may hash the local file, all while lock_ is held.
    baseDownloaded_ += MakeTask(entry)->downloadedSize;
  }
  // The current task's bytes are part of baseDownloaded_ now; moving lastSavedSize up keeps them
  // from being counted again as delta.
  if (currentTask_) currentTask_->lastSavedSize = currentTask_->downloadedSize;
}

int64_t CFileUpdateService::GetDownloadedSizeLocked() {
  const bool finished = finished_;
  // Never report the total before the run has finished: the caller takes it for "done".
  auto answer = [&](int64_t value) { return value == totalSize_ && value != 0 && !finished ? value - 1 : value; };
  // Everything was already on disk when the sums were taken.
  if (totalSize_ == baseDownloaded_) return answer(totalSize_);
  if (currentTask_) {
    int64_t downloaded = currentTask_->downloadedSize;
    // Only the bytes since the last call are added: with lastSavedSize 100 and 250 downloaded,
    // delta is 150 and lastSavedSize becomes 250.
    int64_t delta = downloaded - int64_t{currentTask_->lastSavedSize};
    // A sum that would pass the total means the counts drifted; they are rebuilt from the disk and
    // this delta is dropped.
    if (totalSize_ < downloadedThisTime_ + baseDownloaded_ + delta) {
      LogEvent(
          "[ERROR]: Application file downloaded size is error!\nLast time size:%lld\nThis time size:%lld\nTask "
          "current size:%lld\nTask last size:%lld\n",
          static_cast<long long>(baseDownloaded_), static_cast<long long>(downloadedThisTime_),
          static_cast<long long>(downloaded), static_cast<long long>(currentTask_->lastSavedSize));
      RedoSizeSumsLocked();
      delta = 0;
    }
    currentTask_->lastSavedSize = downloaded;
    downloadedThisTime_ += delta;
  }
  int64_t current = downloadedThisTime_ + baseDownloaded_;
  // After the rebuild, what is on disk is reported.
  if (current > totalSize_) {
    LogEvent("[ERROR]: Application file downloaded size is greater than total size(%lldB-%lldB),refresh it!",
             static_cast<long long>(current), static_cast<long long>(totalSize_));
    RedoSizeSumsLocked();
    return answer(baseDownloaded_);
  }
  bool done;
  {
    // doneLock_ is taken while lock_ is held here, so lock_ comes first when both are needed.
    std::lock_guard<std::mutex> guard(doneLock_);
    done = done_;
  }
  // A thread that has ended with less counted rebuilds the sums and reports the total, which
  // answer still lowers by one unless the run finished.
  if (done && current < totalSize_) {
    LogEvent(
        "[INFO]: Application file update service has exit,but downloaded size is less than total "
        "size(%lldB-%lldB),refresh it!",
        static_cast<long long>(current), static_cast<long long>(totalSize_));
    RedoSizeSumsLocked();
    return answer(totalSize_);
  }
  return answer(current);
}
