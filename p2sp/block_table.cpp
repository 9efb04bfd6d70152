#include "p2sp/block_table.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>

#include "common/log4c.h"
#include "common/prompt.h"
#include "common/text.h"
#include "common/xml_tree.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/paths.h"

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

BlockId ItemId(IXMLTree& tree) {
  return BlockId(static_cast<int>(ReadNumber(ChildText(tree, "BlockId"))));
}

// Every item of the table, in table order.
std::vector<BlockTableItem> ReadTreeItems(IXMLTree& tree) {
  std::vector<BlockTableItem> items;
  ForEachItem(tree, [&](int) {
    bool present = false;
    const std::string tag = Attribute(tree, "FinishTag", &present);
    BlockTableItem item;
    item.id = ItemId(tree);
    item.blockMD5 = ChildText(tree, "BlockMD5");
    item.downloaded = ReadNumber(ChildText(tree, "DownloadedSize"));
    item.finished = present && !tag.empty() && tag != "false";
    item.taggedTrue = tag == "true";
    items.push_back(std::move(item));
    return true;
  });
  return items;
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
  if (blockSize > CBlockTable::kMaxBlockSize) {
    why = StrFormat("block size %lld is over %lld", static_cast<long long>(blockSize),
                    static_cast<long long>(CBlockTable::kMaxBlockSize));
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

int64_t CountBlocks(int64_t fileSize, int64_t blockSize) {
  if (fileSize <= 0 || blockSize <= 0) return 0;
  return fileSize / blockSize + (fileSize % blockSize != 0 ? 1 : 0);
}

struct CBlockTable::Cache {
  struct Note {
    int64_t downloaded = 0;
    bool finished = false;
  };
  std::unique_ptr<IXMLTree> tree;
  std::map<BlockId, int> itemOfBlock;  // block id -> position of its BlockItem
  std::map<BlockId, Note> notes;       // block id -> what the tree does not hold yet
  bool dirty = false;
  uint64_t lastSaveTick = 0;
  // Set once the file is finished: nothing may write the block table again.
  bool closed = false;
};

CBlockTable::CBlockTable(std::string path, std::string workingPath,
                         std::function<int64_t()> total)
    : path_(std::move(path)),
      workingPath_(std::move(workingPath)),
      total_(std::move(total)),
      cache_(std::make_unique<Cache>()) {}

CBlockTable::~CBlockTable() = default;

bool CBlockTable::Load(BlockTableHeader& header, std::vector<BlockTableItem>* items) {
  // The table in memory may be ahead of the file.
  Flush();
  std::unique_ptr<IXMLTree> tree;
  if (!NewTree(tree) || path_.empty() || !tree->Load(path_)) {
    LogEvent("[ERROR]: Load break point file failed!");
    return false;
  }
  if (!tree->SetCurNodeByAbs(kRoot)) return false;
  const int64_t downloaded = ReadNumber(Attribute(*tree, "DownloadedSize"));
  if (downloaded > 0 && !platform::FileExists(workingPath_)) {
    LogException("[EXCEPTION]: Can not find matched source file,restart task!\n%s",
                 workingPath_.c_str());
    Drop();
    platform::RemoveFile(path_);
    return false;
  }
  const int64_t blockSize = ReadNumber(Attribute(*tree, "BlockSize"));
  const int64_t fileSize = ReadNumber(Attribute(*tree, "FileSize"));
  if (blockSize <= 0 || blockSize > kMaxBlockSize || fileSize <= 0) {
    LogEvent("[ERROR]: Break point file('%s') has no usable block size or file size!",
             path_.c_str());
    return false;
  }
  header.fileMD5 = Attribute(*tree, "FileMD5");
  header.blockSize = blockSize;
  header.fileSize = fileSize;
  header.downloaded = downloaded;
  if (items != nullptr) *items = ReadTreeItems(*tree);
  std::lock_guard<std::mutex> lock(mutex_);
  cache_->closed = false;
  return true;
}

bool CBlockTable::ReadItems(std::vector<BlockTableItem>& items, const char* caller) {
  items.clear();
  Flush();
  std::unique_ptr<IXMLTree> tree;
  if (!NewTree(tree) || !tree->Load(path_)) {
    LogEvent("[ERROR]: Load('%s') on CP2SPTakProgress::%s() failed!\n", path_.c_str(), caller);
    return false;
  }
  items = ReadTreeItems(*tree);
  return true;
}

bool CBlockTable::ReadFinished(const std::string& path, BlockTableHeader& header,
                               std::vector<BlockId>& ids) {
  ids.clear();
  std::unique_ptr<IXMLTree> tree;
  if (path.empty() || !NewTree(tree) || !tree->Load(path) || !tree->SetCurNodeByAbs(kRoot)) {
    return false;
  }
  header.fileMD5 = Attribute(*tree, "FileMD5");
  header.blockSize = ReadNumber(Attribute(*tree, "BlockSize"));
  header.fileSize = ReadNumber(Attribute(*tree, "FileSize"));
  header.downloaded = ReadNumber(Attribute(*tree, "DownloadedSize"));
  for (const BlockTableItem& item : ReadTreeItems(*tree)) {
    if (item.finished) ids.push_back(item.id);
  }
  return true;
}

bool CBlockTable::Create(const std::string& text, const std::string& folder) {
  const char* path = path_.c_str();
  if (path_.empty() || !platform::EnsurePrivateDirectory(folder)) {
    LogEvent("[ERROR]: fopen_s('%s') on CP2SPTaskProgress::CreateFileBreakPoint() failed!\n", path);
    ShowFailure(kCreateFailedText);
    return false;
  }
  Drop();
  if (!platform::WriteFileAtomicWithMode(path_, text, kBreakPointFileMode)) {
    LogEvent("[ERROR]: fopen_s('%s') on CP2SPTaskProgress::CreateFileBreakPoint() failed!\n", path);
    ShowFailure(kCreateFailedText);
    return false;
  }
  auto fail = [&](const char* message, const char* userText) {
    LogEvent(message, path);
    ShowFailure(userText);
    platform::RemoveFile(path_);
    return false;
  };
  std::unique_ptr<IXMLTree> tree;
  if (!NewTree(tree) || !tree->Load(path_)) {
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
    platform::RemoveFile(path_);
    return false;
  }
  tree->SetCurNodeByAbs(kRoot);
  tree->SetAttribute("DownloadedSize", "0");
  ForEachItem(*tree, [&](int) {
    tree->SetAttribute("FinishTag", "false");
    tree->AddChildNode("DownloadedSize", "0");
    return true;
  });
  if (!SaveBreakPointTree(*tree, path_)) {
    return fail("[ERROR]: Save('%s') on CP2SPTaskProgress::CreateFileBreakPoint() failed!\n",
                kCreateFailedText);
  }
  return true;
}

bool CBlockTable::LoadCacheLocked() {
  Cache& cache = *cache_;
  if (cache.tree) return true;
  std::unique_ptr<IXMLTree> tree;
  if (!NewTree(tree) || path_.empty() || !tree->Load(path_)) return false;
  cache.itemOfBlock.clear();
  ForEachItem(*tree, [&](int i) {
    // The first item of an id is the one that counts.
    cache.itemOfBlock.emplace(ItemId(*tree), i);
    return true;
  });
  cache.tree = std::move(tree);
  cache.dirty = false;
  cache.lastSaveTick = platform::TickCount64();  // memory and disk agree right now
  return true;
}

bool CBlockTable::SaveCacheLocked() {
  Cache& cache = *cache_;
  if (!cache.tree) return false;
  IXMLTree& tree = *cache.tree;
  // The notes in item order, applied in one walk over the items.
  std::vector<std::pair<int, const Cache::Note*>> byItem;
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
      const Cache::Note& note = *byItem[next].second;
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
  tree.SetAttribute("DownloadedSize", Decimal(total_()));
  if (!SaveBreakPointTree(tree, path_)) return false;
  cache.dirty = false;
  cache.lastSaveTick = platform::TickCount64();
  return true;
}

void CBlockTable::DropCacheLocked() {
  cache_->tree.reset();
  cache_->itemOfBlock.clear();
  cache_->notes.clear();
  cache_->dirty = false;
}

void CBlockTable::Drop() {
  std::lock_guard<std::mutex> lock(mutex_);
  DropCacheLocked();
}

bool CBlockTable::Flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cache_->closed || !cache_->tree || !cache_->dirty) return true;
  return SaveCacheLocked();
}

void CBlockTable::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!cache_->closed && LoadCacheLocked()) SaveCacheLocked();
  DropCacheLocked();
  cache_->closed = true;
}

void CBlockTable::SaveUnlessClosed() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cache_->closed) return;
  if (!LoadCacheLocked()) {
    LogEvent("[ERROR]: Load break point file failed('%s')!", path_.c_str());
    return;
  }
  SaveCacheLocked();
}

bool CBlockTable::Note(BlockId id, int64_t downloaded, bool whole) {
  std::lock_guard<std::mutex> lock(mutex_);
  Cache& cache = *cache_;
  if (cache.closed) return false;
  if (!LoadCacheLocked()) {
    LogEvent("[ERROR]: Load('%s') on CP2SPTakProgress::UpdateBPFile() failed!\n", path_.c_str());
    return false;
  }
  if (cache.itemOfBlock.count(id) == 0) return false;
  Cache::Note& note = cache.notes[id];
  note.downloaded = downloaded;
  // A finished block stays finished.
  note.finished = note.finished || whole;
  cache.dirty = true;
  const uint32_t interval = saveIntervalMs_.load();
  const bool first = !noted_;
  noted_ = true;
  if (!first && interval != 0 && platform::TickCount64() - cache.lastSaveTick < interval) {
    return true;
  }
  return SaveCacheLocked();
}
