// CP2SPTaskProgress: the breakpoint file (the block table on disk) and its copy in
// memory.
#include "p2sp/task_progress.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <map>
#include <vector>

#include "common/auto_lock.h"
#include "common/file_mapping_file.h"
#include "common/log4c.h"
#include "common/md5.h"
#include "common/prompt.h"
#include "common/text.h"
#include "common/xml_tree.h"
#include "p2sp/p2sp_config.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/process.h"

#include "p2sp/task_progress_internal.h"

using namespace task_progress_internal;

namespace {

// CreateXMLTree throws when no document can be made at all (no memory left): that is
// answered as a table that cannot be read, so no exception leaves the engine.
bool NewTree(std::unique_ptr<IXMLTree>& tree) {
  try {
    return CreateXMLTree(tree);
  } catch (const std::exception& e) {
    LogEvent("[ERROR]: Create XML document failed:%s", e.what());
    tree.reset();
    return false;
  }
}

constexpr char kRoot[] = "KTFileBlockInfo";
constexpr char kItem[] = "BlockItem";
constexpr char kCaption[] = "在线升级";
constexpr char kCreateFailedText[] = "创建升级文件分块信息文件失败！";
constexpr char kInvalidText[] = "无效的升级文件分块信息！";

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

void ShowFailure(const char* text) {
  Prompt().ShowMessage(text, kCaption, PromptButtons::kOk, PromptIcon::kExclamation);
}

// Calls visit(index) with each BlockItem of the root current in turn, walking the
// list once (selecting each item by its index would rebuild the list every time and
// make a table of many blocks cost the square of its size). `visit` leaves the cursor
// on its item and answers false to stop. Returns the number of items visited.
template <typename Visit>
int ForEachItem(IXMLTree& tree, Visit&& visit) {
  if (!tree.SetCurNodeByAbs(kRoot) || !tree.SetCurNodeByName(kItem, 0)) return 0;
  int index = 0;
  do {
    if (!visit(index++)) break;
  } while (tree.SetCurNodeToNextSibling(kItem));
  return index;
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
  if (blockSize > CP2SPTaskProgress::kMaxBlockSize) {
    why = StrFormat("block size %lld is over %lld", static_cast<long long>(blockSize),
                    static_cast<long long>(CP2SPTaskProgress::kMaxBlockSize));
    return false;
  }
  const int64_t blocks = CountBlocks(fileSize, blockSize);
  const int items = ItemCount(tree);
  if (blocks != items) {
    why = StrFormat("%d block items for %lld blocks", items, static_cast<long long>(blocks));
    return false;
  }
  std::vector<bool> seen(static_cast<size_t>(items) + 1, false);
  bool good = true;
  ForEachItem(tree, [&](int i) {
    const int64_t id = ReadNumber(ChildText(tree, "BlockId"));
    if (id < 1 || id > items || seen[static_cast<size_t>(id)] ||
        ChildText(tree, "BlockMD5").empty()) {
      why = StrFormat("block item %d has a bad or repeated id or no digest", i + 1);
      good = false;
      return false;
    }
    seen[static_cast<size_t>(id)] = true;
    return true;
  });
  return good;
}

// The breakpoint file is the user's alone, whatever held its place before: an older
// file with a wider mode, or a symbolic link whose target's mode a plain replacement
// would copy (the link itself is replaced, never written through).
constexpr unsigned kBreakPointFileMode = 0600;

bool SaveBreakPointTree(IXMLTree& tree, const std::string& path) {
  return tree.Save(path) && platform::SetFileMode(path, kBreakPointFileMode);
}

}  // namespace

// ---------------------------------------------------------------------------------
// Breakpoint file

bool CP2SPTaskProgress::LoadBreakPoint() {
  std::unique_ptr<IXMLTree> tree;
  return LoadBreakPointTree(tree);
}

bool CP2SPTaskProgress::LoadBreakPointTree(std::unique_ptr<IXMLTree>& tree) {
  // The table in memory may be ahead of the file.
  FlushBreakPoint();
  if (!NewTree(tree) || breakPointPath_.empty() || !tree->Load(breakPointPath_)) {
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
  if (blockSize <= 0 || blockSize > kMaxBlockSize || fileSize <= 0) {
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
  std::lock_guard<std::mutex> lock(breakPointMutex_);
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
  if (!NewTree(tree) || !tree->Load(breakPointPath_)) {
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
  ForEachItem(*tree, [&](int) {
    tree->SetAttribute("FinishTag", "false");
    tree->AddChildNode("DownloadedSize", "0");
    return true;
  });
  if (!SaveBreakPointTree(*tree, breakPointPath_)) {
    return fail("[ERROR]: Save('%s') on CP2SPTaskProgress::CreateFileBreakPoint() failed!\n",
                kCreateFailedText);
  }
  {
    // Lists from an earlier preparation describe the old table.
    std::lock_guard<std::mutex> lock(queueMutex_);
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
  std::unique_ptr<IXMLTree> tree = LoadSavedTable("GetFinishedBlock");
  if (tree) ReadBlockTable(*tree, &blockIds, nullptr);
}

void CP2SPTaskProgress::GetUnfinishedBlock(std::vector<BlockRecord>& blocks) {
  blocks.clear();
  std::unique_ptr<IXMLTree> tree = LoadSavedTable("GetUnfinishedBlock");
  if (tree) ReadBlockTable(*tree, nullptr, &blocks);
}

std::unique_ptr<IXMLTree> CP2SPTaskProgress::LoadSavedTable(const char* caller) {
  FlushBreakPoint();
  std::unique_ptr<IXMLTree> tree;
  if (!NewTree(tree) || !tree->Load(breakPointPath_)) {
    LogEvent("[ERROR]: Load('%s') on CP2SPTakProgress::%s() failed!\n", breakPointPath_.c_str(),
             caller);
    return nullptr;
  }
  return tree;
}

void CP2SPTaskProgress::ReadBlockTable(IXMLTree& tree, std::vector<int>* finished,
                                       std::vector<BlockRecord>* unfinished) {
  std::vector<BlockRecord> all;
  int64_t total = 0;
  const std::string fileMD5 = FileMD5();
  ForEachItem(tree, [&](int) {
    bool present = false;
    const std::string tag = Attribute(tree, "FinishTag", &present);
    const int blockId = static_cast<int>(ReadNumber(ChildText(tree, "BlockId")));
    if (finished != nullptr && IsFinishedTag(present, tag)) finished->push_back(blockId);
    if (unfinished == nullptr) return true;
    BlockRecord record = MakeRecord(blockId, ChildText(tree, "BlockMD5"),
                                    ReadNumber(ChildText(tree, "DownloadedSize")));
    record.fileMD5 = fileMD5;
    total += record.downloadedSize;
    all.push_back(record);
    if (tag != "true") unfinished->push_back(std::move(record));
    return true;
  });
  if (unfinished == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    allBlocks_ = std::move(all);
  }
  downloadedSize_.store(total);
}

bool CP2SPTaskProgress::LoadCacheLocked() {
  BreakPointCache& cache = *cache_;
  if (cache.tree) return true;
  std::unique_ptr<IXMLTree> tree;
  if (!NewTree(tree) || breakPointPath_.empty() || !tree->Load(breakPointPath_)) return false;
  cache.itemOfBlock.clear();
  ForEachItem(*tree, [&](int i) {
    // The first item of an id is the one that counts.
    cache.itemOfBlock.emplace(static_cast<int>(ReadNumber(ChildText(*tree, "BlockId"))), i);
    return true;
  });
  cache.tree = std::move(tree);
  cache.dirty = false;
  cache.lastSaveTick = platform::TickCount64();  // memory and disk agree right now
  return true;
}

bool CP2SPTaskProgress::SaveCacheLocked() {
  BreakPointCache& cache = *cache_;
  if (!cache.tree) return false;
  IXMLTree& tree = *cache.tree;
  // The notes in item order, applied in one walk over the items.
  std::vector<std::pair<int, const BreakPointCache::Note*>> byItem;
  for (const auto& [blockId, note] : cache.notes) {
    auto item = cache.itemOfBlock.find(blockId);
    if (item != cache.itemOfBlock.end()) byItem.emplace_back(item->second, &note);
  }
  std::sort(byItem.begin(), byItem.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t next = 0;
  if (!byItem.empty()) {
    ForEachItem(tree, [&](int i) {
      if (i != byItem[next].first) return true;
      const BreakPointCache::Note& note = *byItem[next].second;
      // The count is a child element of its own; replace it. An item without one (a
      // table saved before its bookkeeping was added) simply gets one.
      if (tree.SetCurNodeByName("DownloadedSize", 0)) tree.RemoveCurNode();
      tree.AddChildNode("DownloadedSize", Decimal(note.downloaded));
      if (note.finished) tree.SetAttribute("FinishTag", "true");
      return ++next < byItem.size();
    });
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
  std::lock_guard<std::mutex> lock(breakPointMutex_);
  DropCacheLocked();
}

bool CP2SPTaskProgress::FlushBreakPoint() {
  std::lock_guard<std::mutex> lock(breakPointMutex_);
  if (cache_->closed || !cache_->tree || !cache_->dirty) return true;
  return SaveCacheLocked();
}

bool CP2SPTaskProgress::UpdateBPFile(const BlockRecord& block) {
  std::lock_guard<std::mutex> lock(breakPointMutex_);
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
