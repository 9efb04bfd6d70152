// CP2SPTaskProgress: checking and writing the downloaded bytes, the whole-file digest,
// and finishing the file (whole-file check, delivery copy, rename).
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

// Streams `from` into the digest and, when `to` is not empty, into a new file `to`.
// `readOk` is false when `from` cannot be read; `copyError` is the error number of a
// failed copy, 0 when the copy succeeded (or none was asked).
void HashAndCopy(const std::string& from, const std::string& to, CMD5& md5, bool& readOk,
                 int& copyError) {
  readOk = false;
  copyError = 0;
  platform::File source;
  if (!source.Open(from, platform::File::Mode::kRead)) {
    LogEvent("[ERROR]: Open file('%s') for MD5 verify failed!Error code:%d.", from.c_str(),
             platform::LastError());
    copyError = platform::LastError();
    return;
  }
  platform::File target;
  bool copying = !to.empty();
  if (copying && !target.Open(to, platform::File::Mode::kCreateTruncate, 0600)) {
    copyError = platform::LastError() != 0 ? platform::LastError() : EIO;
    copying = false;
  }
  std::vector<char> piece(static_cast<size_t>(kPiece));
  for (;;) {
    const long got = source.Read(piece.data(), piece.size());
    if (got < 0) {
      copyError = platform::LastError();
      return;
    }
    if (got == 0) break;
    md5.Update(piece.data(), static_cast<size_t>(got));
    if (copying && !target.Write(std::string_view(piece.data(), static_cast<size_t>(got)))) {
      copyError = platform::LastError() != 0 ? platform::LastError() : EIO;
      copying = false;
    }
  }
  readOk = true;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Data

CFileMappingFile* CP2SPTaskProgress::EnsureBusyFileLocked() {
  CFileMappingFile* file = busyFile_.load();
  if (file == nullptr) {
    file = AddBusyFile(workingPath_, fileSize_.load());
    busyFile_.store(file);
  }
  if (file != nullptr && !dataFile_.IsOpen()) {
    // The task's own reads and writes go through a descriptor: writing through the
    // mapping would make the kernel zero every fresh page before it is overwritten.
    // Both see the same page cache, so readers of the mapping see what is written.
    dataFile_.Open(workingPath_, platform::File::Mode::kReadWrite);
  }
  return file;
}

void CP2SPTaskProgress::CloseDataFileLocked() {
  dataFile_.Close();
}

int64_t CP2SPTaskProgress::ReadWorkingLocked(CFileMappingFile& file, int64_t position,
                                             void* buffer, int64_t length) {
  if (!dataFile_.IsOpen()) return file.Read(position, buffer, length);
  if (position < 0 || length < 0 || position > file.Size()) return 0;
  length = std::min(length, file.Size() - position);
  return std::max<int64_t>(dataFile_.ReadAt(position, buffer, length), 0);
}

int64_t CP2SPTaskProgress::ReadCommittedBlock(int blockId, int64_t offset, void* buffer,
                                              int64_t length) {
  if (!IsBlockFinished(blockId)) return -1;
  const BlockRecord block = MakeRecord(blockId, std::string(), 0);
  if (offset < 0 || length < 0 || offset > block.blockSize) return -1;
  length = std::min(length, block.blockSize - offset);
  // The file is neither closed nor written under the read.
  CAutoLock freeLock(FreeFilePointerLockName(workingPath_));
  CAutoLock writeLock(WriteLockName());
  CFileMappingFile* file = busyFile_.load();
  if (file == nullptr) return -1;
  return ReadWorkingLocked(*file, block.blockPos + offset, buffer, length);
}

bool CP2SPTaskProgress::VerifyBlockData(const BlockRecord& block, const void* data,
                                        int64_t length) {
  CAutoLock lock(WriteLockName());
  if (length < 0 || block.blockSize < length) {
    LogEvent("[ERROR]: Block size(%lld) is less than append data length(%lld).",
             static_cast<long long>(block.blockSize), static_cast<long long>(length));
    return false;
  }
  CMD5 md5;
  const int64_t before = block.blockSize - length;
  if (before > 0) {
    CFileMappingFile* file = EnsureBusyFileLocked();
    if (file == nullptr) {
      LogEvent("[ERROR]: MD5 verify failed,because open file failed('%s')!", fileName_.c_str());
      return false;
    }
    std::vector<char> piece(static_cast<size_t>(std::min(before, kPiece)));
    int64_t done = 0;
    while (done < before) {
      const int64_t want = std::min<int64_t>(before - done, static_cast<int64_t>(piece.size()));
      const int64_t got = ReadWorkingLocked(*file, block.blockPos + done, piece.data(), want);
      if (got > 0) md5.Update(piece.data(), static_cast<size_t>(got));
      done += std::max<int64_t>(got, 0);
      if (got < want) {
        LogEvent("[ERROR]: MD5 verify failed,because read size is unmatched(%lld,%lld)!",
                 static_cast<long long>(done), static_cast<long long>(before));
        return false;
      }
    }
  }
  if (length > 0) md5.Update(data, static_cast<size_t>(length));
  return CheckBlockDigest(block, md5.HexDigest());
}

bool CP2SPTaskProgress::CheckBlockDigest(const BlockRecord& block,
                                         const std::string& digest) const {
  if (digest != block.blockMD5) {
    LogEvent("[ERROR]: Block-%d md5 verify failed!\nRaw md5: %s\nActually md5: %s.", block.blockId,
             block.blockMD5.c_str(), digest.c_str());
    return false;
  }
  return true;
}

bool CP2SPTaskProgress::WriteBlockData(int64_t offset, const void* data, int64_t length) {
  CAutoLock lock(WriteLockName());
  CFileMappingFile* file = EnsureBusyFileLocked();
  if (file == nullptr) return false;
  if (!dataFile_.IsOpen()) return file->Write(offset, data, length) == length;
  // A write that would be cut short by the end of the file loses bytes; saying it
  // succeeded would mark them downloaded.
  if (offset < 0 || length < 0 || offset > file->Size() || length > file->Size() - offset) {
    LogEvent("[ERROR]: Write of %lld bytes at %lld is outside the file('%s')!",
             static_cast<long long>(length), static_cast<long long>(offset), workingPath_.c_str());
    return false;
  }
  return dataFile_.WriteAt(offset, data, length);
}

bool CP2SPTaskProgress::CommitBlockData(const BlockRecord& block, const void* data,
                                        int64_t length) {
  const bool completesBlock = block.downloadedSize == block.blockSize;
  // Checked before anything is written: the table must never call a block finished
  // whose digest was not checked.
  if (completesBlock && !block.verified) {
    LogEvent("[EXCEPTION]: Block size has exception!");
    return false;
  }
  if (!WriteBlockData(block.blockPos + block.downloadedSize - length, data, length)) {
    // Nothing written can ever be counted: going on would fetch the same bytes for ever.
    // (No open file at all means another process is finishing it; that passes.)
    if (busyFile_.load() != nullptr) FailWorkingFile("can not be written");
    return false;
  }
  if (!UpdateBPFile(block)) return false;
  const int64_t previous = UpdateBlockProgress(block);
  if (previous == -1) return false;
  if (completesBlock) {
    FinishBlock(block.blockId);
    AdvanceFileDigest(block.blockId);
    LogEvent("[INFO]: Block-%d has been finished!", block.blockId);
  }
  std::lock_guard<std::mutex> lock(downloadedSizeMutex_);
  const int64_t downloaded = downloadedSize_.load();
  const int64_t newTotal = downloaded - previous + block.downloadedSize;
  if (newTotal > fileSize_.load()) {
    LogEvent(
        "[EXCEPTION]: Thread(0x%x) downloaded size can not be greater than total size.\n"
        "%lld=%lld-%lld+%lld(%lld).",
        platform::CurrentThreadId(), static_cast<long long>(newTotal),
        static_cast<long long>(downloaded), static_cast<long long>(previous),
        static_cast<long long>(block.downloadedSize), static_cast<long long>(fileSize_.load()));
  } else {
    downloadedSize_.store(newTotal);
  }
  // After the total: finishing sets the final figure (the file size, or 0 when the
  // file turned out corrupt), which no later store may overwrite.
  if (IsFinished()) {
    FinishUnderEvent();
    LogEvent("[INFO]: File('%s') downloading is completed!", fileName_.c_str());
  }
  return true;
}

void CP2SPTaskProgress::ResetFileDigest(const std::vector<int>& finishedIds) {
  std::lock_guard<std::mutex> guard(digestMutex_);
  FileDigest& digest = fileDigest_;
  digest.md5 = std::make_unique<CMD5>();
  digest.blocksHashed = 0;
  digest.finished.assign(static_cast<size_t>(BlockCount()) + 1, false);
  for (int id : finishedIds) {
    if (id >= 1 && id < static_cast<int>(digest.finished.size())) {
      digest.finished[static_cast<size_t>(id)] = true;
    }
  }
}

void CP2SPTaskProgress::AdvanceFileDigest(int finishedBlockId) {
  std::lock_guard<std::mutex> guard(digestMutex_);
  FileDigest& digest = fileDigest_;
  if (!digest.md5 || finishedBlockId < 1 ||
      finishedBlockId >= static_cast<int>(digest.finished.size())) {
    return;
  }
  digest.finished[static_cast<size_t>(finishedBlockId)] = true;
  const int blocks = static_cast<int>(digest.finished.size()) - 1;
  std::vector<char> piece;
  while (digest.blocksHashed < blocks &&
         digest.finished[static_cast<size_t>(digest.blocksHashed) + 1]) {
    const BlockRecord block = MakeRecord(digest.blocksHashed + 1, std::string(), 0);
    piece.resize(static_cast<size_t>(std::min(block.blockSize, kPiece)));
    CAutoLock lock(WriteLockName());
    CFileMappingFile* file = EnsureBusyFileLocked();
    for (int64_t done = 0; file != nullptr && done < block.blockSize;) {
      const int64_t want = std::min<int64_t>(block.blockSize - done, kPiece);
      if (ReadWorkingLocked(*file, block.blockPos + done, piece.data(), want) != want) {
        file = nullptr;
      }
      if (file != nullptr) digest.md5->Update(piece.data(), static_cast<size_t>(want));
      done += want;
    }
    if (file == nullptr) {
      // Left to the pass over the whole file when it is finished.
      digest.md5.reset();
      return;
    }
    ++digest.blocksHashed;
  }
}

std::string CP2SPTaskProgress::TakeFileDigest() {
  std::lock_guard<std::mutex> guard(digestMutex_);
  FileDigest& digest = fileDigest_;
  const int blocks = static_cast<int>(digest.finished.size()) - 1;
  std::string text;
  if (digest.md5 && blocks > 0 && digest.blocksHashed == blocks) text = digest.md5->HexDigest();
  digest.md5.reset();
  return text;
}

void CP2SPTaskProgress::FailWorkingFile(const char* why) {
  const int error = platform::LastError();
  int running = kRunning;
  if (!taskResult_.compare_exchange_strong(running, kWorkingFileFailed)) return;
  LogEvent("[ERROR]: Working file('%s') %s(%lld bytes),the download is given up!Error code:%d",
           workingPath_.c_str(), why, static_cast<long long>(fileSize_.load()), error);
}

// ---------------------------------------------------------------------------------
// Finishing

void CP2SPTaskProgress::FinishUnderEvent() {
  const std::string key = MD5OfText(workingPath_);
  // Openers hold this lock only while they test the event and open the file, and
  // try it for 1 ms without ever blocking on it; waiting here until it is free keeps
  // an opener that already saw the event clear from opening the file mid-finish.
  std::unique_ptr<CAutoLock> lock;
  do {
    lock = std::make_unique<CAutoLock>(KernelEventLock(key), 1);
  } while (!lock->Acquired());
  platform::NamedEvent event;
  const bool opened =
      event.Open(FinishEventName(key), /*manualReset=*/true, /*initialState=*/false);
  if (opened) event.Reset();
  FinishFile();
  if (opened) event.Set();
}

bool CP2SPTaskProgress::FinishFile() {
  // Every block is in; a whole-file mismatch below sets 0 instead.
  downloadedSize_.store(fileSize_.load());
  FreeBusyFile();
  {
    // The table goes to disk first, with the final total, so that a finish that fails
    // below leaves every block recorded and the next run only has to finish again.
    std::lock_guard<std::mutex> lock(breakPointMutex_);
    if (!cache_->closed && LoadCacheLocked()) SaveCacheLocked();
    DropCacheLocked();
    cache_->closed = true;
  }
  const std::string fileMD5 = FileMD5();
  std::string deliveryTemp;
  if (!deliveryPath_.empty() &&
      platform::EnsurePrivateDirectory(platform::DirectoryOf(deliveryPath_))) {
    deliveryTemp = deliveryPath_ + ".part";
  }
  // One pass over the file both checks it and writes the delivery copy.
  bool readOk = false;
  int copyError = 0;
  std::string actual = TakeFileDigest();
  if (!actual.empty()) {
    // The digest grew with the committed front of the file: only the copy is left,
    // which the file system makes without the bytes passing through here.
    readOk = true;
    if (!deliveryTemp.empty() && !platform::CopyFileContents(workingPath_, deliveryTemp, 0600)) {
      copyError = platform::LastError() != 0 ? platform::LastError() : EIO;
    }
  } else {
    // One pass over the file both checks it and writes the delivery copy.
    CMD5 md5;
    HashAndCopy(workingPath_, deliveryTemp, md5, readOk, copyError);
    if (readOk) actual = md5.HexDigest();
  }
  if (!readOk || actual != fileMD5) {
    if (!deliveryTemp.empty()) platform::RemoveFile(deliveryTemp);
    if (readOk && VerifyFileMD5(workingPath_, fileMD5, "")) {
      LogEvent("[EXCEPTION]: Exception occur!MD5Verify function may be error!");
    }
    taskResult_.store(kFileMD5Mismatch);
    downloadedSize_.store(0);
    platform::RemoveFile(workingPath_);
    platform::RemoveFile(breakPointPath_);
    LogEvent("[ERROR]: File('%s') MD5 verify failed!\n-'%s':'%s'", workingPath_.c_str(),
             fileMD5.c_str(), actual.c_str());
    return false;
  }
  if (deliveryTemp.empty() || copyError != 0 ||
      !platform::RenameFile(deliveryTemp, deliveryPath_)) {
    const int error = deliveryTemp.empty() ? EACCES
                      : copyError != 0     ? copyError
                                           : platform::LastError();
    if (!deliveryTemp.empty()) platform::RemoveFile(deliveryTemp);
    LogException("[EXCEPTION]: CopyFile('%s','%s') failed!Error code:%d", workingPath_.c_str(),
                 deliveryPath_.c_str(), error);
    taskResult_.store(kDeliveryCopyFailed);
    return false;
  }
  if (!MoveCompletedFile()) return false;
  if (platform::FileExists(breakPointPath_) && !platform::RemoveFile(breakPointPath_)) {
    LogEvent("[ERROR]: DeleteFile('%s') failed!", breakPointPath_.c_str());
  }
  taskResult_.store(kFinished);
  CSharedFileStore::Instance().SetFilename(fileMD5, fileName_);
  return true;
}

bool CP2SPTaskProgress::MoveCompletedFile() {
  if (platform::FileExists(completedPath_) && !platform::RemoveFile(completedPath_)) {
    LogEvent("[ERROR]: DeleteFile('%s') for complete downloading failed!Error code:%d",
             completedPath_.c_str(), platform::LastError());
    taskResult_.store(kMoveFailed);
    return false;
  }
  if (!platform::RenameFile(workingPath_, completedPath_)) {
    LogEvent("[ERROR]: MoveFile('%s','%s') failed!Error code:%d", workingPath_.c_str(),
             completedPath_.c_str(), platform::LastError());
    taskResult_.store(kMoveFailed);
    return false;
  }
  return true;
}

void CP2SPTaskProgress::DeleteTaskFiles() {
  FreeBusyFile();
  DropCache();
  for (const std::string& path : {workingPath_, breakPointPath_}) {
    if (platform::FileExists(path) && !platform::RemoveFile(path)) {
      LogEvent("[ERROR]: Delete file('%s') failed!Error code:%d.", path.c_str(),
               platform::LastError());
    }
  }
  downloadedSize_.store(-1);
}
