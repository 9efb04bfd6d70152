#include "p2sp/busy_files.h"

#include <algorithm>
#include <vector>

#include "common/file_mapping_file.h"
#include "common/log4c.h"
#include "p2sp/finish_event.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/process.h"

struct CBusyFiles::Entry {
  std::mutex mutex;  // "FreeFilePointer": `file` is not closed under a read
  std::unique_ptr<CFileMappingFile> file;
};

CBusyFiles& CBusyFiles::Instance() {
  static auto* busy = new CBusyFiles();  // outlives the statics that may still use it
  return *busy;
}

std::shared_ptr<CBusyFiles::Entry> CBusyFiles::Find(const std::string& path) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : it->second;
}

CFileMappingFile* CBusyFiles::Open(const std::string& path, int64_t size) {
  LogTrace("[INFO]: Thread-0x%x begin to add a busy file.", platform::CurrentThreadId());
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = files_.find(path);
  if (it != files_.end()) return it->second->file.get();
  CFinishEvent finishing(path);
  if (finishing.Finishing()) {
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
  auto entry = std::make_shared<Entry>();
  entry->file = std::move(file);
  CFileMappingFile* raw = entry->file.get();
  files_[path] = std::move(entry);
  return raw;
}

void CBusyFiles::Close(const std::string& path) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = files_.find(path);
    if (it == files_.end()) return;
    entry = std::move(it->second);
    files_.erase(it);
  }
  std::lock_guard<std::mutex> lock(entry->mutex);
  if (entry->file) entry->file->Close();
  entry->file.reset();
}

void CBusyFiles::CloseAll() {
  LogTrace("[INFO]: Thread-0x%x begin to free busy file.", platform::CurrentThreadId());
  std::vector<std::string> paths;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& entry : files_) paths.push_back(entry.first);
  }
  for (const std::string& path : paths) Close(path);
}

int64_t CBusyFiles::Read(const std::string& path, int64_t size, int64_t offset, void* buffer,
                         int64_t length) {
  if (Open(path, size) == nullptr) return -1;
  std::shared_ptr<Entry> entry = Find(path);
  if (!entry) return -1;
  std::lock_guard<std::mutex> lock(entry->mutex);
  CFileMappingFile* file = entry->file.get();
  if (file == nullptr || offset < 0 || length < 0 || offset >= file->Size()) return -1;
  return file->Read(offset, buffer, std::min(length, file->Size() - offset));
}
