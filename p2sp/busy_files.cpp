// CP2SPTaskProgress: the process-wide registry of busy files, the one open mapping of
// each working file shared by its task and the readers that serve it to peers.
#include "p2sp/task_progress.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <vector>

#include "common/auto_lock.h"
#include "common/file_mapping_file.h"
#include "common/log4c.h"
#include "common/md5.h"
#include "common/prompt.h"
#include "common/text.h"
#include "common/xml_tree.h"
#include "p2sp/shared_file_store.h"
#include "p2sp/p2sp_config.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/process.h"

#include "p2sp/task_progress_internal.h"

using namespace task_progress_internal;

namespace {

// The busy files of the process: one mapping per file, keyed by path. The named locks
// guard each entry as the rest of the engine expects; the mutex guards the container
// itself, which entries of different paths change at the same time.
struct BusyFiles {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<CFileMappingFile>> files;
};

BusyFiles& Busy() {
  static auto* busy = new BusyFiles();  // outlives the statics that may still use it
  return *busy;
}

std::string UpdateFilePointerLock(const std::string& key) {
  return "UpdateFilePointer" + key;
}

// Closes and destroys the mapping of `path`; its locks are held by the caller.
void CloseBusyFileLocked(const std::string& path) {
  BusyFiles& busy = Busy();
  std::unique_ptr<CFileMappingFile> file;
  {
    std::lock_guard<std::mutex> guard(busy.mutex);
    auto it = busy.files.find(path);
    if (it == busy.files.end()) return;
    file = std::move(it->second);
    busy.files.erase(it);
  }
  if (file) file->Close();
}

}  // namespace

// ---------------------------------------------------------------------------------
// Busy files

void CP2SPTaskProgress::FreeBusyFile() {
  const std::string key = MD5OfText(workingPath_);
  CAutoLock freeLock(FreeFilePointerLockName(workingPath_));
  CAutoLock writeLock(WriteLockName());
  CAutoLock pointerLock(UpdateFilePointerLock(key));
  const std::string fileMD5 = FileMD5();
  // Peers asking for the file find nothing to read while it is closed or finished.
  if (!fileMD5.empty()) CSharedFileStore::Instance().SetFilename(fileMD5, "");
  CloseDataFileLocked();
  CloseBusyFileLocked(workingPath_);
  busyFile_.store(nullptr);
}

CFileMappingFile* CP2SPTaskProgress::AddBusyFile(const std::string& path, int64_t size) {
  LogTrace("[INFO]: Thread-0x%x begin to add a busy file.", platform::CurrentThreadId());
  const std::string key = MD5OfText(path);
  CAutoLock pointerLock(UpdateFilePointerLock(key));
  BusyFiles& busy = Busy();
  {
    std::lock_guard<std::mutex> guard(busy.mutex);
    auto it = busy.files.find(path);
    if (it != busy.files.end() && it->second) return it->second.get();
  }
  // Tried for 1 ms and then treated as held: the finisher takes the pointer lock
  // while holding this one, so waiting longer here could deadlock; the finish event
  // alone decides whether someone is finishing.
  CAutoLock eventLock(KernelEventLock(key), 1);
  platform::NamedEvent event;
  if (event.Open(FinishEventName(key), /*manualReset=*/true, /*initialState=*/true) &&
      !event.IsSet()) {
    LogEvent("[ERROR]: Other instance is finishing the file('%s').", path.c_str());
    return nullptr;
  }
  auto file = std::make_unique<CFileMappingFile>();
  // The folder holds what the installer later runs: it must be ours alone. The file's
  // space is reserved before it is mapped: a disk that is full or a file-size limit
  // then fails here, where it can be reported, rather than in a write to a mapped page
  // that has no disk block behind it.
  if (path.empty() || !platform::EnsurePrivateDirectory(platform::DirectoryOf(path)) ||
      !platform::ReserveFileSpace(path, size) ||
      !file->Open(path, CFileMappingFile::kGenericRead | CFileMappingFile::kGenericWrite, size,
                  0)) {
    LogEvent("[ERROR]: OpenFile('%s') failed!Error code:%d", path.c_str(), platform::LastError());
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(busy.mutex);
  auto& slot = busy.files[path];
  slot = std::move(file);
  return slot.get();
}

void CP2SPTaskProgress::FreeAllBusyFiles() {
  LogTrace("[INFO]: Thread-0x%x begin to free busy file.", platform::CurrentThreadId());
  BusyFiles& busy = Busy();
  std::vector<std::string> paths;
  {
    std::lock_guard<std::mutex> guard(busy.mutex);
    for (const auto& entry : busy.files) paths.push_back(entry.first);
  }
  // Each file under the locks its readers hold, so none is closed under a read.
  for (const std::string& path : paths) {
    const std::string key = MD5OfText(path);
    CAutoLock freeLock(FreeFilePointerLockName(path));
    CAutoLock writeLock(WriteFileLockName(platform::FileNameOf(path)));
    CAutoLock pointerLock(UpdateFilePointerLock(key));
    CloseBusyFileLocked(path);
  }
}
