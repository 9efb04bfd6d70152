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
#include "p2sp/p2p_share.h"
#include "p2sp/p2sp_config.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace {

constexpr char kRoot[] = "KTFileBlockInfo";
constexpr char kItem[] = "BlockItem";
constexpr char kDeliveryFolder[] = "Kaltosoft Upgrade";
constexpr char kCaption[] = "在线升级";
constexpr char kCreateFailedText[] = "创建升级文件分块信息文件失败！";
constexpr char kInvalidText[] = "无效的升级文件分块信息！";

constexpr char kQueueLock[] = "AdjustWaitingQueue";
constexpr char kBreakPointLock[] = "UpdateBreakPoint";

// Reads and copies go in pieces of this size, so memory use does not grow with the
// block or file size.
constexpr int64_t kPiece = 1 << 20;

// Decimal text to integer as the breakpoint file has always been read: leading
// blanks and a sign are allowed, reading stops at the first non-digit, and
// unreadable text counts as 0.
int64_t ReadNumber(const std::string& text) {
  errno = 0;
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  return errno == ERANGE ? 0 : static_cast<int64_t>(value);
}

std::string Decimal(int64_t value) {
  return StrFormat("%lld", static_cast<long long>(value));
}

bool IsFinishedTag(bool present, const std::string& tag) {
  return present && !tag.empty() && tag != "false";
}

int64_t CountBlocks(int64_t fileSize, int64_t blockSize) {
  if (fileSize <= 0 || blockSize <= 0) return 0;
  return fileSize / blockSize + (fileSize % blockSize != 0 ? 1 : 0);
}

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

void ShowFailure(const char* text) {
  Prompt().ShowMessage(text, kCaption, PromptButtons::kOk, PromptIcon::kExclamation);
}

// Makes the index-th BlockItem of the root current.
bool SelectItem(IXMLTree& tree, int index) {
  return tree.SetCurNodeByAbs(kRoot) && tree.SetCurNodeByName(kItem, index);
}

int ItemCount(IXMLTree& tree) {
  int count = 0;
  if (!tree.SetCurNodeByAbs(kRoot) || !tree.GetChildCountByName(kItem, count)) return 0;
  return count;
}

std::string ChildText(IXMLTree& tree, const char* name) {
  std::string text;
  tree.GetChildText(name, text);
  return text;
}

std::string Attribute(IXMLTree& tree, const char* name, bool* present = nullptr) {
  std::string text;
  const bool found = tree.GetAttribute(name, text);
  if (present != nullptr) *present = found;
  return text;
}

// A block description the scheduler can finish: usable sizes, one item per block and
// every block id from 1 to the count exactly once, each with a digest. Anything else
// would divide by zero, leave blocks nobody fetches, or never finish.
bool DescriptionAddsUp(IXMLTree& tree, std::string& why) {
  if (!tree.SetCurNodeByAbs(kRoot)) {
    why = "no root";
    return false;
  }
  const int64_t blockSize = ReadNumber(Attribute(tree, "BlockSize"));
  const int64_t fileSize = ReadNumber(Attribute(tree, "FileSize"));
  if (Attribute(tree, "FileMD5").empty() || blockSize <= 0 || fileSize <= 0) {
    why = "missing file digest, block size or file size";
    return false;
  }
  const int64_t blocks = CountBlocks(fileSize, blockSize);
  const int items = ItemCount(tree);
  if (blocks != items) {
    why = StrFormat("%d block items for %lld blocks", items, static_cast<long long>(blocks));
    return false;
  }
  std::vector<bool> seen(static_cast<size_t>(items) + 1, false);
  for (int i = 0; i < items; ++i) {
    if (!SelectItem(tree, i)) return false;
    const int64_t id = ReadNumber(ChildText(tree, "BlockId"));
    if (id < 1 || id > items || seen[static_cast<size_t>(id)] ||
        ChildText(tree, "BlockMD5").empty()) {
      why = StrFormat("block item %d has a bad or repeated id or no digest", i + 1);
      return false;
    }
    seen[static_cast<size_t>(id)] = true;
  }
  return true;
}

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
std::string KernelEventLock(const std::string& key) {
  return "CREATE_KERNEL_EVENT" + key;
}
std::string FinishEventName(const std::string& key) {
  return "FinishFile" + key;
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

// The breakpoint file is the user's alone, whatever held its place before: an older
// file with a wider mode, or a symbolic link whose target's mode a plain replacement
// would copy (the link itself is replaced, never written through).
constexpr unsigned kBreakPointFileMode = 0600;

bool SaveBreakPointTree(IXMLTree& tree, const std::string& path) {
  return tree.Save(path) && platform::SetFileMode(path, kBreakPointFileMode);
}

}  // namespace

// The block table in memory. Commits only note their block's new count; the notes
// go into the tree when it is saved, so a commit costs a map update however many
// blocks the file has.
struct CP2SPTaskProgress::BreakPointCache {
  struct Note {
    int64_t downloaded = 0;
    bool finished = false;
  };
  std::unique_ptr<IXMLTree> tree;
  std::map<int, int> itemOfBlock;  // block id -> position of its BlockItem
  std::map<int, Note> notes;       // block id -> what the tree does not hold yet
  bool dirty = false;
  uint64_t lastSaveTick = 0;
  // Set once the file is finished: nothing may write the block table again.
  bool closed = false;
};

CP2SPTaskProgress::CP2SPTaskProgress(const std::string& fileName)
    : fileName_(fileName), cache_(std::make_unique<BreakPointCache>()) {
  downloadDir_ = CP2SPConfig::DownloadDir();
  if (!IsPlainFileName(fileName_)) {
    LogEvent("[ERROR]: Invalid package file name('%s')!", fileName_.c_str());
  } else if (!downloadDir_.empty()) {
    breakPointPath_ =
        StrFormat("%s%c%s.bp", downloadDir_.c_str(), platform::kPathSeparator, fileName_.c_str());
    workingPath_ =
        StrFormat("%s%c%s.p2sp", downloadDir_.c_str(), platform::kPathSeparator, fileName_.c_str());
    completedPath_ = Joined(downloadDir_, fileName_);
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
  const int blocks = BlockCount();
  if (blocks > 0 && finishedCount_.load() == blocks) return;
  CAutoLock lock(kBreakPointLock);
  if (cache_->closed) return;
  if (!LoadCacheLocked()) {
    LogEvent("[ERROR]: Load break point file failed('%s')!", breakPointPath_.c_str());
    return;
  }
  SaveCacheLocked();  // with the exact total
}

std::string CP2SPTaskProgress::FileMD5() const {
  std::lock_guard<std::mutex> guard(headerMutex_);
  return fileMD5_;
}

int CP2SPTaskProgress::BlockCount() const {
  return static_cast<int>(CountBlocks(fileSize_.load(), blockSize_.load()));
}

std::string CP2SPTaskProgress::WriteFileLockName(const std::string& fileNameInFolder) {
  return "WriteFile" + fileNameInFolder;
}

std::string CP2SPTaskProgress::FreeFilePointerLockName(const std::string& path) {
  return "FreeFilePointer" + MD5OfText(path);
}

std::string CP2SPTaskProgress::WriteLockName() const {
  return WriteFileLockName(fileName_ + ".p2sp");
}

// ---------------------------------------------------------------------------------
// Breakpoint file

bool CP2SPTaskProgress::LoadBreakPoint() {
  // The table in memory may be ahead of the file.
  FlushBreakPoint();
  std::unique_ptr<IXMLTree> tree;
  CreateXMLTree(tree);
  if (breakPointPath_.empty() || !tree->Load(breakPointPath_)) {
    LogEvent("[ERROR]: Load break point file failed!");
    return false;
  }
  if (!tree->SetCurNodeByAbs(kRoot)) return false;
  const int64_t downloaded = ReadNumber(Attribute(*tree, "DownloadedSize"));
  if (downloaded > 0 && !platform::FileExists(workingPath_)) {
    LogException("[EXCEPTION]: Can not find matched source file,restart task!\n%s",
                 workingPath_.c_str());
    DropCache();
    platform::RemoveFile(breakPointPath_);
    return false;
  }
  const int64_t blockSize = ReadNumber(Attribute(*tree, "BlockSize"));
  const int64_t fileSize = ReadNumber(Attribute(*tree, "FileSize"));
  if (blockSize <= 0 || fileSize <= 0) {
    LogEvent("[ERROR]: Break point file('%s') has no usable block size or file size!",
             breakPointPath_.c_str());
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(headerMutex_);
    fileMD5_ = Attribute(*tree, "FileMD5");
  }
  blockSize_.store(blockSize);
  fileSize_.store(fileSize);
  downloadedSize_.store(downloaded);
  downloadedAtLoad_.store(downloaded);
  CAutoLock lock(kBreakPointLock);
  cache_->closed = false;
  return true;
}

bool CP2SPTaskProgress::CreateFileBreakPoint(const std::string& text) {
  const char* path = breakPointPath_.c_str();
  if (breakPointPath_.empty() || !platform::EnsurePrivateDirectory(downloadDir_)) {
    LogEvent("[ERROR]: fopen_s('%s') on CP2SPTaskProgress::CreateFileBreakPoint() failed!\n", path);
    ShowFailure(kCreateFailedText);
    return false;
  }
  // A new table accounts for no bytes, so whatever an old working file holds is
  // unknown; keeping it would deliver a file of the wrong size or content.
  FreeBusyFile();
  DropCache();
  if (platform::FileExists(workingPath_)) platform::RemoveFile(workingPath_);

  if (!platform::WriteFileAtomicWithMode(breakPointPath_, text, kBreakPointFileMode)) {
    LogEvent("[ERROR]: fopen_s('%s') on CP2SPTaskProgress::CreateFileBreakPoint() failed!\n", path);
    ShowFailure(kCreateFailedText);
    return false;
  }
  auto fail = [&](const char* message, const char* userText) {
    LogEvent(message, path);
    ShowFailure(userText);
    platform::RemoveFile(breakPointPath_);
    return false;
  };
  std::unique_ptr<IXMLTree> tree;
  CreateXMLTree(tree);
  if (!tree->Load(breakPointPath_)) {
    return fail("[ERROR]: Load('%s') on CP2SPTaskProgress::CreateFileBreakPoint() failed!\n",
                kInvalidText);
  }
  if (!tree->SetCurNodeByAbs(kRoot)) {
    return fail(
        "[ERROR]: SetCurNodeByAbs('KTFileBlockInfo') on CP2SPTaskProgress::CreateFileBreakPoint() "
        "failed!\n",
        kInvalidText);
  }
  std::string why;
  if (!DescriptionAddsUp(*tree, why)) {
    LogEvent("[ERROR]: Block description('%s') does not add up: %s.", path, why.c_str());
    ShowFailure(kInvalidText);
    platform::RemoveFile(breakPointPath_);
    return false;
  }
  tree->SetCurNodeByAbs(kRoot);
  tree->SetAttribute("DownloadedSize", "0");
  const int items = ItemCount(*tree);
  for (int i = 0; i < items; ++i) {
    if (!SelectItem(*tree, i)) break;
    tree->SetAttribute("FinishTag", "false");
    tree->AddChildNode("DownloadedSize", "0");
  }
  if (!SaveBreakPointTree(*tree, breakPointPath_)) {
    return fail("[ERROR]: Save('%s') on CP2SPTaskProgress::CreateFileBreakPoint() failed!\n",
                kCreateFailedText);
  }
  {
    // Lists from an earlier preparation describe the old table.
    CAutoLock lock(kQueueLock);
    finishedBlockIds_.clear();
    downloadingList_.clear();
    readyQueue_.clear();
    backlogQueue_.clear();
    allBlocks_.clear();
    finishedCount_.store(0);
  }
  taskResult_.store(kRunning);
  return LoadBreakPoint();
}

BlockRecord CP2SPTaskProgress::MakeRecord(int blockId, const std::string& blockMD5,
                                          int64_t downloaded) const {
  BlockRecord record;
  record.fileName = fileName_;
  record.fileMD5 = FileMD5();
  record.blockId = blockId;
  const int64_t blockSize = blockSize_.load();
  record.blockPos = static_cast<int64_t>(blockId - 1) * blockSize;
  record.blockSize = blockSize;
  if (blockId == BlockCount()) record.blockSize = fileSize_.load() - record.blockPos;
  record.blockMD5 = blockMD5;
  record.downloadedSize = downloaded;
  return record;
}

void CP2SPTaskProgress::GetFinishedBlock(std::vector<int>& blockIds) {
  blockIds.clear();
  FlushBreakPoint();
  std::unique_ptr<IXMLTree> tree;
  CreateXMLTree(tree);
  if (!tree->Load(breakPointPath_)) {
    LogEvent("[ERROR]: Load('%s') on CP2SPTakProgress::GetFinishedBlock() failed!\n",
             breakPointPath_.c_str());
    return;
  }
  const int items = ItemCount(*tree);
  for (int i = 0; i < items; ++i) {
    if (!SelectItem(*tree, i)) break;
    bool present = false;
    const std::string tag = Attribute(*tree, "FinishTag", &present);
    if (IsFinishedTag(present, tag)) {
      blockIds.push_back(static_cast<int>(ReadNumber(ChildText(*tree, "BlockId"))));
    }
  }
}

void CP2SPTaskProgress::GetUnfinishedBlock(std::vector<BlockRecord>& blocks) {
  blocks.clear();
  FlushBreakPoint();
  std::unique_ptr<IXMLTree> tree;
  CreateXMLTree(tree);
  if (!tree->Load(breakPointPath_)) {
    LogEvent("[ERROR]: Load('%s') on CP2SPTakProgress::GetUnfinishedBlock() failed!\n",
             breakPointPath_.c_str());
    return;
  }
  std::vector<BlockRecord> all;
  int64_t total = 0;
  const int items = ItemCount(*tree);
  for (int i = 0; i < items; ++i) {
    if (!SelectItem(*tree, i)) break;
    BlockRecord record =
        MakeRecord(static_cast<int>(ReadNumber(ChildText(*tree, "BlockId"))),
                   ChildText(*tree, "BlockMD5"), ReadNumber(ChildText(*tree, "DownloadedSize")));
    total += record.downloadedSize;
    all.push_back(record);
    if (Attribute(*tree, "FinishTag") != "true") blocks.push_back(std::move(record));
  }
  {
    CAutoLock lock(kQueueLock);
    allBlocks_ = std::move(all);
  }
  downloadedSize_.store(total);
}

bool CP2SPTaskProgress::LoadCacheLocked() {
  BreakPointCache& cache = *cache_;
  if (cache.tree) return true;
  std::unique_ptr<IXMLTree> tree;
  CreateXMLTree(tree);
  if (breakPointPath_.empty() || !tree->Load(breakPointPath_)) return false;
  cache.itemOfBlock.clear();
  const int items = ItemCount(*tree);
  for (int i = 0; i < items; ++i) {
    if (!SelectItem(*tree, i)) break;
    // The first item of an id is the one that counts.
    cache.itemOfBlock.emplace(static_cast<int>(ReadNumber(ChildText(*tree, "BlockId"))), i);
  }
  cache.tree = std::move(tree);
  cache.dirty = false;
  cache.lastSaveTick = platform::TickCount64();  // memory and disk agree right now
  return true;
}

bool CP2SPTaskProgress::SaveCacheLocked() {
  BreakPointCache& cache = *cache_;
  if (!cache.tree) return false;
  IXMLTree& tree = *cache.tree;
  for (const auto& [blockId, note] : cache.notes) {
    auto item = cache.itemOfBlock.find(blockId);
    if (item == cache.itemOfBlock.end() || !SelectItem(tree, item->second)) continue;
    // The count is a child element of its own; replace it. An item without one (a
    // table saved before its bookkeeping was added) simply gets one.
    if (tree.SetCurNodeByName("DownloadedSize", 0)) tree.RemoveCurNode();
    tree.AddChildNode("DownloadedSize", Decimal(note.downloaded));
    if (note.finished) tree.SetAttribute("FinishTag", "true");
  }
  cache.notes.clear();
  tree.SetCurNodeByAbs(kRoot);
  tree.SetAttribute("DownloadedSize", Decimal(downloadedSize_.load()));
  if (!SaveBreakPointTree(tree, breakPointPath_)) return false;
  cache.dirty = false;
  cache.lastSaveTick = platform::TickCount64();
  return true;
}

void CP2SPTaskProgress::DropCacheLocked() {
  cache_->tree.reset();
  cache_->itemOfBlock.clear();
  cache_->notes.clear();
  cache_->dirty = false;
}

void CP2SPTaskProgress::DropCache() {
  CAutoLock lock(kBreakPointLock);
  DropCacheLocked();
}

bool CP2SPTaskProgress::FlushBreakPoint() {
  CAutoLock lock(kBreakPointLock);
  if (cache_->closed || !cache_->tree || !cache_->dirty) return true;
  return SaveCacheLocked();
}

bool CP2SPTaskProgress::UpdateBPFile(const BlockRecord& block) {
  CAutoLock lock(kBreakPointLock);
  BreakPointCache& cache = *cache_;
  if (cache.closed) return false;
  if (!LoadCacheLocked()) {
    LogEvent("[ERROR]: Load('%s') on CP2SPTakProgress::UpdateBPFile() failed!\n",
             breakPointPath_.c_str());
    return false;
  }
  if (cache.itemOfBlock.count(block.blockId) == 0) return false;
  BreakPointCache::Note& note = cache.notes[block.blockId];
  note.downloaded = block.downloadedSize;
  // A finished block stays finished.
  note.finished = note.finished || block.downloadedSize == block.blockSize;
  cache.dirty = true;
  const uint32_t interval = saveIntervalMs_.load();
  if (interval != 0 && platform::TickCount64() - cache.lastSaveTick < interval) return true;
  return SaveCacheLocked();
}

// ---------------------------------------------------------------------------------
// Block lists

bool CP2SPTaskProgress::PrepareQueues() {
  if (!LoadBreakPoint()) return false;
  std::vector<int> finished;
  GetFinishedBlock(finished);
  {
    CAutoLock lock(kQueueLock);
    finishedBlockIds_ = finished;
    finishedCount_.store(static_cast<int>(finishedBlockIds_.size()));
    downloadingList_.clear();
    readyQueue_.clear();
    backlogQueue_.clear();
  }
  if (IsFinished()) {
    downloadedSize_.store(fileSize_.load());
    FinishUnderEvent();
    return true;
  }
  std::vector<BlockRecord> unfinished;
  GetUnfinishedBlock(unfinished);
  {
    CAutoLock lock(kQueueLock);
    backlogQueue_.assign(unfinished.begin(), unfinished.end());
    // The highest blocks go first: the end of the file is taken early, so a short
    // last block never ends up alone at the tail of the download.
    for (int i = 0; i < 10 && !backlogQueue_.empty(); ++i) {
      readyQueue_.push_back(std::move(backlogQueue_.back()));
      backlogQueue_.pop_back();
    }
  }
  if (busyFile_.load() == nullptr) busyFile_.store(AddBusyFile(workingPath_, fileSize_.load()));
  return true;
}

bool CP2SPTaskProgress::SelectBlock(BlockRecord& block) {
  CAutoLock lock(kQueueLock);
  if (readyQueue_.empty() && backlogQueue_.empty() && downloadingList_.empty()) return false;
  if (!backlogQueue_.empty()) {
    readyQueue_.push_back(std::move(backlogQueue_.front()));
    backlogQueue_.pop_front();
  }
  if (readyQueue_.empty()) {
    BlockRecord& shared = downloadingList_.front();
    ++shared.reference;
    block = shared;
    return true;
  }
  readyQueue_.front().reference = 1;
  block = readyQueue_.front();
  downloadingList_.push_back(std::move(readyQueue_.front()));
  readyQueue_.pop_front();
  return true;
}

void CP2SPTaskProgress::ThrowBackBlock(BlockRecord block, bool rollBack) {
  int64_t counted = 0;
  {
    CAutoLock lock(kQueueLock);
    auto it = std::find_if(downloadingList_.begin(), downloadingList_.end(),
                           [&](const BlockRecord& r) { return r.blockId == block.blockId; });
    if (it == downloadingList_.end()) {
      LogException("[EXCEPTION]: Block-%d may be finished!", block.blockId);
      return;
    }
    if (--it->reference > 0) {
      it->verifyFailures = block.verifyFailures;
      return;
    }
    counted = it->downloadedSize;
    downloadingList_.erase(it);
    backlogQueue_.push_back(std::move(block));
  }
  if (rollBack && counted != 0) {
    CAutoLock lock("UpdateDownloadedSize" + fileName_);
    downloadedSize_.store(std::max<int64_t>(0, downloadedSize_.load() - counted));
  }
}

bool CP2SPTaskProgress::IsBlockFinished(int blockId) {
  CAutoLock lock(kQueueLock);
  return std::find(finishedBlockIds_.begin(), finishedBlockIds_.end(), blockId) !=
         finishedBlockIds_.end();
}

int64_t CP2SPTaskProgress::UpdateBlockProgress(const BlockRecord& block) {
  CAutoLock lock(kQueueLock);
  for (BlockRecord& record : downloadingList_) {
    if (record.blockId == block.blockId) {
      const int64_t previous = record.downloadedSize;
      record.downloadedSize = block.downloadedSize;
      return previous;
    }
  }
  return -1;
}

bool CP2SPTaskProgress::FinishBlock(int blockId) {
  CAutoLock lock(kQueueLock);
  auto it = std::find_if(downloadingList_.begin(), downloadingList_.end(),
                         [&](const BlockRecord& r) { return r.blockId == blockId; });
  if (it == downloadingList_.end()) return false;
  downloadingList_.erase(it);
  finishedBlockIds_.push_back(blockId);
  finishedCount_.store(static_cast<int>(finishedBlockIds_.size()));
  return true;
}

void CP2SPTaskProgress::CopyReadyQueue(std::vector<BlockRecord>& blocks) {
  CAutoLock lock(kQueueLock);
  blocks.assign(readyQueue_.begin(), readyQueue_.end());
}

bool CP2SPTaskProgress::IsFinished() {
  const int blocks = BlockCount();
  if (blocks <= 0 || finishedCount_.load() != blocks) return false;
  // A file that failed its whole-file check was deleted: 0 bytes is the truth then.
  if (taskResult_.load() != kFileMD5Mismatch) downloadedSize_.store(fileSize_.load());
  return true;
}

// ---------------------------------------------------------------------------------
// Data

CFileMappingFile* CP2SPTaskProgress::EnsureBusyFileLocked() {
  CFileMappingFile* file = busyFile_.load();
  if (file == nullptr) {
    file = AddBusyFile(workingPath_, fileSize_.load());
    busyFile_.store(file);
  }
  return file;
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
      const int64_t got = file->Read(block.blockPos + done, piece.data(), want);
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
  const std::string& actual = md5.HexDigest();
  if (actual != block.blockMD5) {
    LogEvent("[ERROR]: Block-%d md5 verify failed!\nRaw md5: %s\nActually md5: %s.", block.blockId,
             block.blockMD5.c_str(), actual.c_str());
    return false;
  }
  return true;
}

bool CP2SPTaskProgress::WriteBlockData(int64_t offset, const void* data, int64_t length) {
  CAutoLock lock(WriteLockName());
  CFileMappingFile* file = EnsureBusyFileLocked();
  if (file == nullptr) return false;
  // A write cut short by the end of the file lost bytes; saying it succeeded would
  // mark them downloaded.
  return file->Write(offset, data, length) == length;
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
  if (!WriteBlockData(block.blockPos + block.downloadedSize - length, data, length)) return false;
  if (!UpdateBPFile(block)) return false;
  const int64_t previous = UpdateBlockProgress(block);
  if (previous == -1) return false;
  if (completesBlock) {
    FinishBlock(block.blockId);
    LogEvent("[INFO]: Block-%d has been finished!", block.blockId);
  }
  CAutoLock lock("UpdateDownloadedSize" + fileName_);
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
  FreeBusyFile();
  {
    // The table goes to disk first, with the final total, so that a finish that fails
    // below leaves every block recorded and the next run only has to finish again.
    CAutoLock lock(kBreakPointLock);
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
  CMD5 md5;
  bool readOk = false;
  int copyError = 0;
  HashAndCopy(workingPath_, deliveryTemp, md5, readOk, copyError);
  const std::string actual = readOk ? md5.HexDigest() : std::string();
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
  P2PShare().SetFilename(fileMD5, fileName_);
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

// ---------------------------------------------------------------------------------
// Busy files

void CP2SPTaskProgress::FreeBusyFile() {
  const std::string key = MD5OfText(workingPath_);
  CAutoLock freeLock(FreeFilePointerLockName(workingPath_));
  CAutoLock writeLock(WriteLockName());
  CAutoLock pointerLock(UpdateFilePointerLock(key));
  const std::string fileMD5 = FileMD5();
  // Peers asking for the file find nothing to read while it is closed or finished.
  if (!fileMD5.empty()) P2PShare().SetFilename(fileMD5, "");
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
  // The folder holds what the installer later runs: it must be ours alone.
  if (path.empty() || !platform::EnsurePrivateDirectory(platform::DirectoryOf(path)) ||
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
