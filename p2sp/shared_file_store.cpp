#include "p2sp/shared_file_store.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <system_error>

#include "common/auto_lock.h"
#include "common/file_mapping_file.h"
#include "common/log4c.h"
#include "common/md5.h"
#include "p2sp/p2sp_config.h"
#include "p2sp/task_progress.h"
#include "platform/file.h"
#include "platform/process.h"

namespace {

// A file still downloading is written under its name with this suffix.
constexpr char kWorkingSuffix[] = ".p2sp";

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::vector<BlockId> ToBlockIds(const std::vector<int>& ids) {
  std::vector<BlockId> result;
  result.reserve(ids.size());
  for (int id : ids) result.push_back(BlockId(id));
  return result;
}

bool Stopping(const std::atomic<bool>* stop) {
  return stop != nullptr && stop->load();
}

}  // namespace

CSharedFileStore& CSharedFileStore::Instance() {
  static CSharedFileStore* store = new CSharedFileStore;  // lives as long as the process
  return *store;
}

void CSharedFileStore::SetFilename(const std::string& fileKey, const std::string& fileName) {
  std::lock_guard<std::mutex> guard(mapMutex_);
  files_[fileKey].fileName = fileName;
}

std::string CSharedFileStore::Filename(const std::string& fileKey) const {
  std::lock_guard<std::mutex> guard(mapMutex_);
  auto it = files_.find(fileKey);
  return it == files_.end() ? "" : it->second.fileName;
}

void CSharedFileStore::SetFull(const std::string& fileKey, bool full) {
  std::lock_guard<std::mutex> guard(mapMutex_);
  files_[fileKey].full = full;
}

bool CSharedFileStore::IsFull(const std::string& fileKey) const {
  std::lock_guard<std::mutex> guard(mapMutex_);
  auto it = files_.find(fileKey);
  return it != files_.end() && it->second.full;
}

void CSharedFileStore::AddFinished(const std::string& fileKey, const std::vector<BlockId>& ids) {
  // Each announcement names only the blocks finished since the last; the peers asking
  // which blocks we hold must hear all of them.
  std::lock_guard<std::mutex> guard(mapMutex_);
  std::vector<BlockId>& finished = files_[fileKey].finishedIds;
  for (BlockId id : ids) {
    if (std::find(finished.begin(), finished.end(), id) == finished.end()) finished.push_back(id);
  }
}

bool CSharedFileStore::SharePartial(const std::string& fileName, const std::string& fileKey,
                                    const std::vector<BlockId>& blockIds) {
  if (IsFull(fileKey)) {
    LogTrace("[INFO]: '%s'-'%s' has been shared with full type.", fileName.c_str(),
             fileKey.c_str());
    return true;
  }
  {
    std::lock_guard<std::mutex> guard(mapMutex_);
    SharedFile& entry = files_[fileKey];
    if (entry.fileName.empty()) entry.fileName = fileName + kWorkingSuffix;
  }
  if (!ShareAnnouncer().Announce(fileKey, blockIds)) return false;
  AddFinished(fileKey, blockIds);
  return true;
}

void CSharedFileStore::SetWorkingReader(const std::string& fileKey, WorkingReader reader) {
  std::unique_lock<std::shared_mutex> guard(readersMutex_);
  if (reader) {
    workingReaders_[fileKey] = std::move(reader);
  } else {
    workingReaders_.erase(fileKey);
  }
}

void CSharedFileStore::ShareWorkingFile(CP2SPTaskProgress& progress) {
  const std::string key = progress.FileMD5();
  if (key.empty()) return;
  SetWorkingReader(key, [&progress](int64_t offset, void* buffer, int64_t length) {
    const int64_t blockSize = progress.BlockSize();
    if (blockSize <= 0 || offset < 0 || length < 0) return int64_t{-1};
    // Only whole, verified blocks are served; a read is cut at its block's end.
    const int64_t blockId = offset / blockSize + 1;
    if (blockId > progress.BlockCount()) return int64_t{-1};
    return progress.ReadCommittedBlock(static_cast<int>(blockId), offset % blockSize, buffer,
                                       length);
  });
}

void CSharedFileStore::UnshareWorkingFile(CP2SPTaskProgress& progress) {
  const std::string key = progress.FileMD5();
  if (!key.empty()) SetWorkingReader(key, {});
}

std::vector<ISharedFiles::Entry> CSharedFileStore::ListShared(const std::atomic<bool>* stop) {
  std::vector<Entry> entries;
  {
    std::lock_guard<std::mutex> guard(mapMutex_);
    for (const auto& [key, file] : files_) {
      if (file.fileName.empty() || (!file.full && file.finishedIds.empty())) continue;
      entries.push_back(Entry{key, file.full, file.full ? std::vector<BlockId>{} : file.finishedIds});
    }
  }
  const std::string dir = CP2SPConfig::DownloadDir();
  if (dir.empty()) return entries;
  std::set<std::string> partial;
  std::vector<std::string> complete;
  std::error_code error;
  std::filesystem::directory_iterator it(dir, error);
  if (error) {
    LogEvent("[ERROR]: FindFirstFile(%s) failed.\nError code:%d", dir.c_str(), error.value());
    return entries;
  }
  for (const auto& entry : it) {
    if (!entry.is_regular_file(error)) continue;
    const std::string name = entry.path().filename().string();
    const size_t dot = name.rfind('.');
    const std::string extension = dot == std::string::npos ? "" : name.substr(dot + 1);
    if (extension == "shr") {
      if (platform::RemoveFile(entry.path().string())) {
        LogEvent("[INFO]: Clear sharing file '%s' ok!", name.c_str());
      } else {
        LogEvent("[ERROR]: Clear sharing file '%s' failed!Error code:%d", name.c_str(),
                 platform::LastError());
      }
    } else if (extension == "bp" || extension == "p2sp") {
      partial.insert(name.substr(0, dot));
    } else {
      complete.push_back(name);
    }
  }
  for (const std::string& base : partial) {
    if (Stopping(stop)) return entries;
    CP2SPTaskProgress progress(base);
    std::vector<int> ids;
    progress.GetFinishedBlock(ids);
    const std::string key = progress.FileMD5();
    if (key.empty() || ids.empty()) continue;
    SetFilename(key, base + kWorkingSuffix);
    entries.push_back(Entry{key, false, ToBlockIds(ids)});
  }
  for (const std::string& name : complete) {
    if (Stopping(stop)) return entries;
    const std::string key = MD5OfFile(dir + "/" + name);
    if (key.empty() || IsFull(key)) continue;
    // Registered before it is announced: a peer that hears of the file asks at once.
    SetFilename(key, name);
    SetFull(key, true);
    entries.push_back(Entry{key, true, {}});
  }
  return entries;
}

bool CSharedFileStore::VerifiedBlocks(const std::string& fileKey, bool& full,
                                      std::vector<BlockId>& ids) {
  std::lock_guard<std::mutex> guard(mapMutex_);
  auto it = files_.find(fileKey);
  if (it == files_.end() || it->second.fileName.empty()) return false;
  full = it->second.full;
  ids = it->second.finishedIds;
  return true;
}

SharedRead CSharedFileStore::ReadVerified(const std::string& fileKey, int64_t offset,
                                          void* buffer, int64_t length) {
  SharedRead read;
  // Only a name this engine registered is opened; nothing from the datagram becomes
  // part of a path.
  const std::string name = Filename(fileKey);
  if (name.empty()) {
    LogEvent("[ERROR]: Can not find shared file('%s').", fileKey.c_str());
    read.status = SharedRead::Status::kNotShared;
    return read;
  }
  if (offset < 0 || length < 0) return read;
  const int64_t got = ReadFile(fileKey, name, offset, buffer, length);
  if (got > 0) {
    read.status = SharedRead::Status::kData;
    read.count = got;
  } else if (got == 0) {
    read.status = SharedRead::Status::kEndOfFile;
  } else {
    read.status = SharedRead::Status::kNotShared;
  }
  return read;
}

int64_t CSharedFileStore::ReadFile(const std::string& fileKey, std::string name, int64_t offset,
                                   void* buffer, int64_t length) {
  const std::string dir = CP2SPConfig::DownloadDir();
  if (dir.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return -1;
  std::string path = dir + "/" + name;
  if (EndsWith(name, kWorkingSuffix)) {
    if (platform::FileExists(path)) {
      // While the task runs, its own reads serve committed blocks only.
      std::shared_lock<std::shared_mutex> readers(readersMutex_);
      auto reader = workingReaders_.find(fileKey);
      if (reader != workingReaders_.end()) return reader->second(offset, buffer, length);
    } else {
      // The download finished meanwhile: its working file became the completed one.
      name.resize(name.size() - (sizeof(kWorkingSuffix) - 1));
      path = dir + "/" + name;
    }
  }
  const std::optional<uint64_t> size = platform::FileSize(path);
  if (!size || *size == 0) return -1;
  // A working file is read under its task's write lock, and with the lock that keeps
  // it from being closed under the read; AddBusyFile shares the task's own mapping.
  // Both kinds are only opened when they exist: a read never creates a file.
  std::unique_ptr<CAutoLock> freeLock;
  if (EndsWith(name, kWorkingSuffix)) {
    freeLock = std::make_unique<CAutoLock>(CP2SPTaskProgress::FreeFilePointerLockName(path));
  }
  CFileMappingFile* file = CP2SPTaskProgress::AddBusyFile(path, static_cast<int64_t>(*size));
  if (file == nullptr) return -1;
  CAutoLock writeLock(CP2SPTaskProgress::WriteFileLockName(name));
  if (offset >= file->Size()) return 0;
  return file->Read(offset, static_cast<char*>(buffer),
                    std::min(length, file->Size() - offset));
}
