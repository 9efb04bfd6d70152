/*
 * Answers which file keys this process can serve and reads their bytes from three places: a task
 * registered in running_, a partial file whose block table lists finished blocks, or a completed
 * file, the latter two kept in known_. A key with a task in running_ is answered through that
 * task, though VerifiedBlocks looks in known_ once the task no longer runs. ListShared scans the
 * download folder without the lock and records what it found under the exclusive lock. Only
 * OpenReader's completed-file reader reads with mutex_ not held.
 */
#include "p2sp/shared_file_store.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "common/log4c.h"
#include "common/md5.h"
#include "p2sp/block_table.h"
#include "p2sp/p2sp_config.h"
#include "p2sp/task_progress.h"
#include "platform/file.h"
#include "platform/process.h"

namespace {

constexpr char kTableSuffix[] = ".bp";
constexpr char kWorkingSuffix[] = ".p2sp";

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Reads from a file that exists, never creating or changing it.
SharedRead ReadExisting(const std::string& path, int64_t offset, void* buffer, int64_t length) {
  // A file that is missing or has no size is answered as not shared, not as a failed read.
  const std::optional<uint64_t> size = platform::FileSize(path);
  if (!size) return {SharedRead::Status::kNotShared, 0};
  if (offset < 0 || length < 0) return {SharedRead::Status::kNotShared, 0};
  // An offset at or past the end is end of file, so an empty file answers end of file for every
  // read.
  if (offset >= static_cast<int64_t>(*size)) return {SharedRead::Status::kEndOfFile, 0};
  platform::File file;
  if (!file.Open(path, platform::File::Mode::kRead)) {
    LogEvent("[ERROR]: Open shared file('%s') failed!Error code:%d", path.c_str(),
             platform::LastError());
    return {SharedRead::Status::kFailed, 0};
  }
  // Clamped to the bytes left: size 1000, offset 900, length 300 reads 100.
  length = std::min<int64_t>(length, static_cast<int64_t>(*size) - offset);
  const int64_t got = file.ReadAt(offset, buffer, length);
  // A short read is still data with the count read; zero or an error is a failure.
  if (got <= 0) return {SharedRead::Status::kFailed, 0};
  return {SharedRead::Status::kData, got};
}

// A completed file, held open: its bytes no longer change (a replaced file keeps the
// old one readable, whose bytes are still those of the key).
class CCompletedFileReader : public ISharedReader {
 public:
  bool Open(const std::string& path) {
    const std::optional<uint64_t> size = platform::FileSize(path);
    // size_ is fixed when opened; reads never look past it.
    if (!size || !file_.Open(path, platform::File::Mode::kRead)) return false;
    size_ = static_cast<int64_t>(*size);
    return true;
  }
  SharedRead Read(int64_t offset, void* buffer, int64_t length) override {
    if (offset < 0 || length < 0) return {SharedRead::Status::kNotShared, 0};
    if (offset >= size_) return {SharedRead::Status::kEndOfFile, 0};
    length = std::min(length, size_ - offset);
    // Peers ask in small pieces, mostly in order: one system call reads ahead for
    // the many requests that follow.
    if (length <= kReadAhead &&
        (offset < aheadStart_ || offset + length > aheadStart_ + aheadCount_)) {
      // A request that fits in kReadAhead but not in the current window refills it from `offset`:
      // a 16 KiB read at 0 loads bytes 0 to 256 KiB, and the following small requests inside that
      // range are copied without a system call.
      const int64_t got = file_.ReadAt(offset, ahead_.get(), std::min(kReadAhead, size_ - offset));
      aheadStart_ = offset;
      // A failed read leaves an empty window, so the check below falls through to a direct read.
      aheadCount_ = std::max<int64_t>(got, 0);
    }
    if (offset >= aheadStart_ && offset + length <= aheadStart_ + aheadCount_) {
      std::memcpy(buffer, ahead_.get() + (offset - aheadStart_), static_cast<size_t>(length));
      return {SharedRead::Status::kData, length};
    }
    // Reached for requests longer than kReadAhead or when the refill came up short.
    const int64_t got = file_.ReadAt(offset, buffer, length);
    if (got <= 0) return {SharedRead::Status::kFailed, 0};
    return {SharedRead::Status::kData, got};
  }

 private:
  static constexpr int64_t kReadAhead = 256 * 1024;
  platform::File file_;
  int64_t size_ = 0;
  // Left uninitialised; only the aheadCount_ bytes just read are ever copied out.
  std::unique_ptr<char[]> ahead_ = std::make_unique_for_overwrite<char[]>(kReadAhead);
  int64_t aheadStart_ = 0;
  int64_t aheadCount_ = 0;
};

// The block of `offset` in a file of `blockSize` blocks.
BlockId BlockOf(int64_t offset, int64_t blockSize) {
  // Ids start at 1: with 1 MiB blocks offset 0 is block 1 and offset 1048576 is block 2.
  return BlockId(static_cast<int>(offset / blockSize + 1));
}

}  // namespace

CSharedFileStore& CSharedFileStore::Instance() {
  // Never deleted, so no destructor runs at exit.
  static auto* store = new CSharedFileStore();  // outlives the threads that may still ask
  return *store;
}

void CSharedFileStore::AddWorkingFile(CP2SPTaskProgress& progress) {
  const std::string key = progress.FileMD5();
  // A task without a file digest has no key and is not served.
  if (key.empty()) return;
  std::unique_lock<std::shared_mutex> lock(mutex_);
  // A later task for the same key replaces the entry; RemoveWorkingFile erases only an entry that
  // still points at its caller.
  running_[key] = &progress;
}

void CSharedFileStore::RemoveWorkingFile(CP2SPTaskProgress& progress) {
  const std::string key = progress.FileMD5();
  std::unique_lock<std::shared_mutex> lock(mutex_);
  auto it = running_.find(key);
  if (it != running_.end() && it->second == &progress) running_.erase(it);
  // Done under the same exclusive lock as the erase, so a finished file's key moves into known_
  // with no moment in which it is unserved.
  if (progress.TaskResult() == CP2SPTaskProgress::kFinished && !key.empty()) {
    known_[key] = Known{progress.CompletedPath(), "", 0};
  }
}

void CSharedFileStore::AddCompletedFile(const std::string& fileKey, const std::string& path) {
  if (fileKey.empty()) return;
  std::unique_lock<std::shared_mutex> lock(mutex_);
  known_[fileKey] = Known{path, "", 0};
}

bool CSharedFileStore::KnownBlocksLocked(const Known& known, bool& full,
                                         std::vector<BlockId>& ids) const {
  ids.clear();
  // An empty tablePath marks a complete file: it counts while the file exists, with ids left
  // empty.
  full = known.tablePath.empty();
  if (full) return platform::FileExists(known.path);
  BlockTableHeader header;
  // A partial file counts only when its table reads and lists at least one finished block; the
  // header is read and discarded.
  return CBlockTable::ReadFinished(known.tablePath, header, ids) && !ids.empty();
}

bool CSharedFileStore::VerifiedBlocks(const std::string& fileKey, bool& full,
                                      std::vector<BlockId>& ids) {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  auto task = running_.find(fileKey);
  // Only a running task answers with its finished list; otherwise known_ is tried first, and a
  // finished task without a known_ entry is answered as a whole file at its completed path.
  if (task != running_.end() && task->second->TaskResult() == CP2SPTaskProgress::kRunning) {
    full = false;
    ids = task->second->FinishedBlocks();
    return !ids.empty();
  }
  auto known = known_.find(fileKey);
  if (known != known_.end()) return KnownBlocksLocked(known->second, full, ids);
  if (task != running_.end() && task->second->TaskResult() == CP2SPTaskProgress::kFinished) {
    full = true;
    ids.clear();
    return platform::FileExists(task->second->CompletedPath());
  }
  return false;
}

SharedRead CSharedFileStore::ReadVerified(const std::string& fileKey, int64_t offset,
                                          void* buffer, int64_t length) {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  auto task = running_.find(fileKey);
  if (task != running_.end()) {
    CP2SPTaskProgress& progress = *task->second;
    if (progress.TaskResult() == CP2SPTaskProgress::kFinished) {
      return ReadExisting(progress.CompletedPath(), offset, buffer, length);
    }
    const int64_t blockSize = progress.BlockSize();
    // Checked before the division and modulo below, which need a positive block size.
    if (blockSize <= 0 || offset < 0 || length < 0) return {SharedRead::Status::kNotShared, 0};
    if (offset >= progress.FileSize()) return {SharedRead::Status::kEndOfFile, 0};
    // Only whole, verified blocks are served; a read is cut at its block's end.
    const int64_t got = progress.ReadCommittedBlock(BlockOf(offset, blockSize),
                                                    offset % blockSize, buffer, length);
    if (got < 0) return {SharedRead::Status::kNotShared, 0};
    if (got == 0) return {SharedRead::Status::kFailed, 0};
    return {SharedRead::Status::kData, got};
  }
  auto found = known_.find(fileKey);
  if (found == known_.end()) return {SharedRead::Status::kNotShared, 0};
  const Known& known = found->second;
  if (!known.tablePath.empty()) {
    // Also guards the division below; the table is read again on each call, so blocks finished
    // since the scan count.
    if (known.blockSize <= 0 || offset < 0) return {SharedRead::Status::kNotShared, 0};
    bool full = false;
    std::vector<BlockId> ids;
    const BlockId id = BlockOf(offset, known.blockSize);
    if (!KnownBlocksLocked(known, full, ids) ||
        std::find(ids.begin(), ids.end(), id) == ids.end()) {
      return {SharedRead::Status::kNotShared, 0};
    }
    // Cut at the block's end: with 1 MiB blocks, offset 1048000 and length 4096 read 576 bytes.
    length = std::min(length, known.blockSize - offset % known.blockSize);
  }
  return ReadExisting(known.path, offset, buffer, length);
}

std::unique_ptr<ISharedReader> CSharedFileStore::OpenReader(const std::string& fileKey) {
  std::string completed;
  {
    // Only the path is taken under the lock; the file is opened after the lock is released.
    std::shared_lock<std::shared_mutex> lock(mutex_);
    auto task = running_.find(fileKey);
    if (task != running_.end()) {
      if (task->second->TaskResult() == CP2SPTaskProgress::kFinished) {
        completed = task->second->CompletedPath();
      }
    } else if (auto found = known_.find(fileKey);
               found != known_.end() && found->second.tablePath.empty()) {
      completed = found->second.path;
    }
  }
  if (!completed.empty()) {
    auto reader = std::make_unique<CCompletedFileReader>();
    if (reader->Open(completed)) return reader;
  }
  // For a running or partial file, or a completed file that will not open, the ISharedFiles
  // default is returned.
  return ISharedFiles::OpenReader(fileKey);
}

std::vector<ISharedFiles::Entry> CSharedFileStore::ListShared(const std::atomic<bool>* stop) {
  std::vector<Entry> entries;
  {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    // A running task is listed with its finished blocks, and only when it has at least one.
    for (const auto& [key, progress] : running_) {
      if (progress->TaskResult() != CP2SPTaskProgress::kRunning) continue;
      Entry entry{key, false, progress->FinishedBlocks()};
      if (!entry.verified.empty()) entries.push_back(std::move(entry));
    }
  }
  // Checked before each folder entry; a stop returns what was collected and records nothing in
  // known_.
  auto stopped = [stop] { return stop != nullptr && stop->load(); };
  const std::string dir = CP2SPConfig::DownloadDir();
  std::error_code error;
  // The error_code overloads do not throw: a missing or unreadable folder leaves only the running
  // tasks.
  std::filesystem::directory_iterator it(dir, error);
  if (dir.empty() || error) return entries;
  std::map<std::string, Known> found;
  for (const auto& item : it) {
    if (stopped()) return entries;
    if (!item.is_regular_file(error)) continue;
    const std::string name = item.path().filename().string();
    const std::string path = item.path().string();
    // A working file is reached through its table, never hashed as a complete file; .shr files are
    // skipped too.
    if (EndsWith(name, kWorkingSuffix) || EndsWith(name, ".shr")) continue;
    if (EndsWith(name, kTableSuffix)) {
      // The table's path without its three-character suffix: for movie.bp the working file is
      // movie.p2sp.
      const std::string base = path.substr(0, path.size() - (sizeof(kTableSuffix) - 1));
      BlockTableHeader header;
      std::vector<BlockId> ids;
      // A table is kept only with a digest, a positive block size, at least one finished block and
      // its working file present.
      if (!CBlockTable::ReadFinished(path, header, ids) || header.fileMD5.empty() ||
          ids.empty() || header.blockSize <= 0 || !platform::FileExists(base + kWorkingSuffix)) {
        continue;
      }
      // Keyed by the digest in the table's header, so a partial file needs no hashing.
      found[header.fileMD5] = Known{base + kWorkingSuffix, path, header.blockSize};
      continue;
    }
    // Any other regular file is hashed in full to get its key; an empty digest leaves it out.
    const std::string key = MD5OfFile(path);
    if (!key.empty()) found[key] = Known{path, "", 0};
  }
  // Where two files of the folder share a key, the one reached later in the scan overwrote the
  // earlier in `found`.
  std::unique_lock<std::shared_mutex> lock(mutex_);
  for (auto& [key, known] : found) {
    if (running_.count(key) != 0) continue;  // served through its task
    bool full = false;
    std::vector<BlockId> ids;
    // Checked again under the lock, as the file or table may have changed since the scan.
    if (!KnownBlocksLocked(known, full, ids)) continue;
    known_[key] = known;
    // A complete file is listed as full with no ids; a partial one with the ids its table lists
    // now.
    entries.push_back(Entry{key, full, full ? std::vector<BlockId>{} : ids});
  }
  return entries;
}
