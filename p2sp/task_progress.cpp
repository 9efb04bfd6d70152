#include "p2sp/task_progress.h"

#include <algorithm>
#include <cerrno>

#include "common/log4c.h"
#include "common/md5.h"
#include "common/text.h"
#include "p2sp/busy_files.h"
#include "p2sp/file_delivery.h"
#include "p2sp/finish_event.h"
#include "p2sp/p2sp_config.h"
#include "p2sp/shared_file_store.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace {

constexpr char kDeliveryFolder[] = "Kaltosoft Upgrade";

// A package name that stays inside the folder it is put in.
bool IsPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find(platform::kPathSeparator) == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::string WithoutTrailingSeparators(std::string path) {
  while (path.size() > 1 && path.back() == platform::kPathSeparator) path.pop_back();
  return path;
}

std::string Joined(const std::string& folder, const std::string& name) {
  return StrFormat("%s%c%s", folder.c_str(), platform::kPathSeparator, name.c_str());
}

// A path in the download folder for the package `fileName` with `suffix`; empty for a
// name that is not one plain path component or without a download folder.
std::string TaskPath(const std::string& folder, const std::string& fileName,
                     const char* suffix) {
  if (!IsPlainFileName(fileName) || folder.empty()) return {};
  return Joined(folder, fileName + suffix);
}

}  // namespace

CP2SPTaskProgress::CP2SPTaskProgress(const std::string& fileName)
    : fileName_(fileName),
      downloadDir_(CP2SPConfig::DownloadDir()),
      workingPath_(TaskPath(downloadDir_, fileName_, ".p2sp")),
      breakPointPath_(TaskPath(downloadDir_, fileName_, ".bp")),
      completedPath_(TaskPath(downloadDir_, fileName_, "")),
      table_(breakPointPath_, workingPath_, [this] { return downloadedSize_.load(); }),
      working_(workingPath_) {
  if (!IsPlainFileName(fileName_)) {
    LogEvent("[ERROR]: Invalid package file name('%s')!", fileName_.c_str());
  }
  const std::string temp = platform::TempFolder();
  if (!temp.empty() && IsPlainFileName(fileName_)) {
    const std::string folder = Joined(WithoutTrailingSeparators(temp), kDeliveryFolder);
    platform::EnsurePrivateDirectory(folder);
    deliveryPath_ = Joined(folder, fileName_);
  }
  LoadBreakPoint();
}

CP2SPTaskProgress::~CP2SPTaskProgress() {
  if (taskResult_.load() != kRunning || downloadedSize_.load() < 0 || breakPointPath_.empty()) {
    return;
  }
  if (IsFinished()) return;
  table_.SaveUnlessClosed();  // with the exact total
}

std::string CP2SPTaskProgress::FileMD5() const {
  std::lock_guard<std::mutex> guard(headerMutex_);
  return fileMD5_;
}

int CP2SPTaskProgress::BlockCount() const {
  return static_cast<int>(CountBlocks(fileSize_.load(), blockSize_.load()));
}

bool CP2SPTaskProgress::IsFinished() const {
  const int blocks = BlockCount();
  return blocks > 0 && queues_.FinishedCount() == blocks;
}

BlockRecord CP2SPTaskProgress::MakeRecord(BlockId blockId, const std::string& blockMD5,
                                          int64_t downloaded) const {
  BlockRecord record;
  record.fileName = fileName_;
  record.fileMD5 = FileMD5();
  record.blockId = blockId;
  const int64_t blockSize = blockSize_.load();
  record.blockPos = blockId.Offset(blockSize);
  record.blockSize = blockSize;
  if (blockId.Value() == BlockCount()) record.blockSize = fileSize_.load() - record.blockPos;
  record.blockMD5 = blockMD5;
  record.downloadedSize = downloaded;
  return record;
}

// ---------------------------------------------------------------------------------
// Block table

bool CP2SPTaskProgress::LoadBreakPoint() {
  return LoadHeader(nullptr);
}

bool CP2SPTaskProgress::LoadHeader(std::vector<BlockTableItem>* items) {
  BlockTableHeader header;
  if (!table_.Load(header, items)) return false;
  {
    std::lock_guard<std::mutex> guard(headerMutex_);
    fileMD5_ = header.fileMD5;
  }
  blockSize_.store(header.blockSize);
  fileSize_.store(header.fileSize);
  working_.SetSize(header.fileSize);
  downloadedSize_.store(header.downloaded);
  downloadedAtLoad_.store(header.downloaded);
  return true;
}

bool CP2SPTaskProgress::CreateFileBreakPoint(const std::string& text) {
  if (!breakPointPath_.empty() && platform::EnsurePrivateDirectory(downloadDir_)) {
    // A new table accounts for no bytes, so whatever an old working file holds is
    // unknown; keeping it would deliver a file of the wrong size or content.
    FreeBusyFile();
    table_.Drop();
    if (platform::FileExists(workingPath_)) platform::RemoveFile(workingPath_);
  }
  if (!table_.Create(text, downloadDir_)) return false;
  // Lists from an earlier preparation describe the old table.
  queues_.Clear();
  taskResult_.store(kRunning);
  return LoadBreakPoint();
}

void CP2SPTaskProgress::SortItems(const std::vector<BlockTableItem>& items,
                                  std::vector<BlockId>* finished,
                                  std::vector<BlockRecord>* unfinished) {
  std::vector<BlockRecord> all;
  int64_t total = 0;
  for (const BlockTableItem& item : items) {
    if (finished != nullptr && item.finished) finished->push_back(item.id);
    if (unfinished == nullptr) continue;
    BlockRecord record = MakeRecord(item.id, item.blockMD5, item.downloaded);
    total += record.downloadedSize;
    all.push_back(record);
    if (!item.taggedTrue) unfinished->push_back(std::move(record));
  }
  if (unfinished == nullptr) return;
  queues_.SetAll(std::move(all));
  downloadedSize_.store(total);
}

void CP2SPTaskProgress::GetFinishedBlock(std::vector<BlockId>& blockIds) {
  blockIds.clear();
  std::vector<BlockTableItem> items;
  if (table_.ReadItems(items, "GetFinishedBlock")) SortItems(items, &blockIds, nullptr);
}

void CP2SPTaskProgress::GetUnfinishedBlock(std::vector<BlockRecord>& blocks) {
  blocks.clear();
  std::vector<BlockTableItem> items;
  if (table_.ReadItems(items, "GetUnfinishedBlock")) SortItems(items, nullptr, &blocks);
}

bool CP2SPTaskProgress::UpdateBPFile(const BlockRecord& block) {
  return table_.Note(block.blockId, block.downloadedSize,
                     block.downloadedSize == block.blockSize);
}

bool CP2SPTaskProgress::FlushBreakPoint() {
  return table_.Flush();
}

// ---------------------------------------------------------------------------------
// Block lists

bool CP2SPTaskProgress::PrepareQueues() {
  // One read of the table serves the header and both lists.
  std::vector<BlockTableItem> items;
  if (!LoadHeader(&items)) return false;
  std::vector<BlockId> finished;
  std::vector<BlockRecord> unfinished;
  SortItems(items, &finished, &unfinished);
  items.clear();
  digest_.Reset(BlockCount(), finished);
  queues_.SetFinished(std::move(finished));
  if (IsFinished()) {
    downloadedSize_.store(fileSize_.load());
    FinishUnderEvent();
    return true;
  }
  queues_.Fill(std::move(unfinished));
  // Checked here, where it can end the task: a file that cannot get its size would
  // fail every commit, and every failed block would be fetched again.
  if (!platform::EnsurePrivateDirectory(downloadDir_) ||
      !platform::ReserveFileSpace(workingPath_, fileSize_.load())) {
    FailWorkingFile("can not be created at its full size");
    return true;
  }
  working_.Open();
  return true;
}

bool CP2SPTaskProgress::SelectBlock(BlockRecord& block, BlockId after, bool along, const RunReader* runs) {
  return queues_.Select(block, after, along, runs);
}

void CP2SPTaskProgress::ThrowBackBlock(BlockRecord block, bool rollBack) {
  const int64_t counted = queues_.ThrowBack(std::move(block));
  if (rollBack && counted != 0) {
    std::lock_guard<std::mutex> lock(totalMutex_);
    downloadedSize_.store(std::max<int64_t>(0, downloadedSize_.load() - counted));
  }
}

bool CP2SPTaskProgress::IsBlockFinished(BlockId blockId) {
  return queues_.IsFinished(blockId);
}

int64_t CP2SPTaskProgress::UpdateBlockProgress(const BlockRecord& block) {
  return queues_.UpdateProgress(block);
}

bool CP2SPTaskProgress::FinishBlock(BlockId blockId) {
  return queues_.Finish(blockId);
}

void CP2SPTaskProgress::CopyReadyQueue(std::vector<BlockRecord>& blocks) {
  queues_.CopyReady(blocks);
}

// ---------------------------------------------------------------------------------
// Data

int64_t CP2SPTaskProgress::ReadCommittedBlock(BlockId blockId, int64_t offset, void* buffer,
                                              int64_t length) {
  if (!IsBlockFinished(blockId)) return -1;
  const BlockRecord block = MakeRecord(blockId, std::string(), 0);
  if (offset < 0 || length < 0 || offset > block.blockSize) return -1;
  length = std::min(length, block.blockSize - offset);
  // The file is neither closed nor written under the read.
  return working_.Read(block.blockPos + offset, buffer, length, /*open=*/false);
}

bool CP2SPTaskProgress::VerifyBlockData(const BlockRecord& block, const void* data,
                                        int64_t length) {
  if (length < 0 || block.blockSize < length) {
    LogEvent("[ERROR]: Block size(%lld) is less than append data length(%lld).",
             static_cast<long long>(block.blockSize), static_cast<long long>(length));
    return false;
  }
  CMD5 md5;
  const int64_t before = block.blockSize - length;
  if (before > 0) {
    if (!working_.Open()) {
      LogEvent("[ERROR]: MD5 verify failed,because open file failed('%s')!", fileName_.c_str());
      return false;
    }
    int64_t done = 0;
    if (!working_.Hash(block.blockPos, before, md5, &done)) {
      LogEvent("[ERROR]: MD5 verify failed,because read size is unmatched(%lld,%lld)!",
               static_cast<long long>(done), static_cast<long long>(before));
      return false;
    }
  }
  if (length > 0) md5.Update(data, static_cast<size_t>(length));
  return CheckBlockDigest(block, md5.HexDigest());
}

bool CP2SPTaskProgress::CheckBlockDigest(const BlockRecord& block,
                                         const std::string& digest) const {
  if (digest != block.blockMD5) {
    LogEvent("[ERROR]: Block-%d md5 verify failed!\nRaw md5: %s\nActually md5: %s.",
             block.blockId.Value(), block.blockMD5.c_str(), digest.c_str());
    return false;
  }
  return true;
}

bool CP2SPTaskProgress::WriteBlockData(int64_t offset, const void* data, int64_t length) {
  return working_.Write(offset, data, length);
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
    if (working_.IsOpen()) FailWorkingFile("can not be written");
    return false;
  }
  if (!UpdateBPFile(block)) return false;
  const int64_t previous = UpdateBlockProgress(block);
  if (previous == -1) return false;
  if (completesBlock) {
    FinishBlock(block.blockId);
    digest_.Advance(block.blockId, [this](BlockId id, CMD5& md5) {
      const BlockRecord whole = MakeRecord(id, std::string(), 0);
      return working_.Hash(whole.blockPos, whole.blockSize, md5);
    });
    LogEvent("[INFO]: Block-%d has been finished!", block.blockId.Value());
  }
  std::lock_guard<std::mutex> lock(totalMutex_);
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
  // The first commit of a run is saved at once (with the total that counts it): a
  // run killed within the save interval still keeps what it committed.
  if (!committedThisRun_.exchange(true)) table_.Flush();
  // After the total: finishing sets the final figure (the file size, or 0 when the
  // file turned out corrupt), which no later store may overwrite.
  if (IsFinished()) {
    FinishUnderEvent();
    LogEvent("[INFO]: File('%s') downloading is completed!", fileName_.c_str());
  }
  return true;
}

void CP2SPTaskProgress::FailWorkingFile(const char* why) {
  const int error = platform::LastError();
  int running = kRunning;
  if (!taskResult_.compare_exchange_strong(running, kWorkingFileFailed)) return;
  LogEvent("[ERROR]: Working file('%s') %s(%lld bytes),the download is given up!Error code:%d",
           workingPath_.c_str(), why, static_cast<long long>(fileSize_.load()), error);
}

void CP2SPTaskProgress::FailNoSourceLeft() {
  int running = kRunning;
  if (!taskResult_.compare_exchange_strong(running, kNoSourceLeft)) return;
  LogEvent("[ERROR]: No source is left for '%s',the download is given up!", fileName_.c_str());
}

// ---------------------------------------------------------------------------------
// Finishing

void CP2SPTaskProgress::FinishUnderEvent() {
  CFinishEvent::RunFinish(workingPath_, [this] { FinishFile(); });
}

bool CP2SPTaskProgress::FinishFile() {
  // Every block is in; a whole-file mismatch below sets 0 instead.
  downloadedSize_.store(fileSize_.load());
  FreeBusyFile();
  // The table goes to disk first, with the final total, so that a finish that fails
  // below leaves every block recorded and the next run only has to finish again.
  table_.Close();
  const std::string fileMD5 = FileMD5();
  const DeliveryPaths paths{workingPath_, completedPath_, deliveryPath_, breakPointPath_};
  switch (DeliverWorkingFile(paths, fileMD5, digest_.Take())) {
    case DeliveryResult::kFileMD5Mismatch:
      taskResult_.store(kFileMD5Mismatch);
      downloadedSize_.store(0);
      return false;
    case DeliveryResult::kDeliveryCopyFailed:
      taskResult_.store(kDeliveryCopyFailed);
      return false;
    case DeliveryResult::kMoveFailed:
      taskResult_.store(kMoveFailed);
      return false;
    case DeliveryResult::kDelivered:
      break;
  }
  taskResult_.store(kFinished);
  CSharedFileStore::Instance().AddCompletedFile(fileMD5, completedPath_);
  return true;
}

void CP2SPTaskProgress::DeleteTaskFiles() {
  FreeBusyFile();
  table_.Drop();
  for (const std::string& path : {workingPath_, breakPointPath_}) {
    if (platform::FileExists(path) && !platform::RemoveFile(path)) {
      LogEvent("[ERROR]: Delete file('%s') failed!Error code:%d.", path.c_str(),
               platform::LastError());
    }
  }
  downloadedSize_.store(-1);
}

// ---------------------------------------------------------------------------------
// Busy files

void CP2SPTaskProgress::FreeBusyFile() {
  // Peers asking for the file find nothing to read while it is closed: reads of
  // committed blocks go through the same descriptor.
  working_.Close();
}

CFileMappingFile* CP2SPTaskProgress::AddBusyFile(const std::string& path, int64_t size) {
  return CBusyFiles::Instance().Open(path, size);
}

void CP2SPTaskProgress::FreeAllBusyFiles() {
  CBusyFiles::Instance().CloseAll();
}
