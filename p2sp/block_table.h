// The block table of a package: the breakpoint file (an XML table with the file's
// digest, sizes and downloaded total, and per block its id, digest, downloaded count
// and finish tag) and its copy in memory.
//
// Commits only note their block's new count; the notes go into the tree when it is
// saved, so a commit costs a map update however many blocks the file has. The file is
// replaced whole on every save, so a crash leaves the old or the new table, never a
// part of one. Every operation takes the table's mutex ("UpdateBreakPoint"), which is
// innermost: nothing else is taken while it is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/block_id.h"

class IXMLTree;

// What the root of the table says.
struct BlockTableHeader {
  std::string fileMD5;
  int64_t blockSize = 0;
  int64_t fileSize = 0;
  int64_t downloaded = 0;
};

// One item of the table as it stands.
struct BlockTableItem {
  BlockId id;
  std::string blockMD5;
  int64_t downloaded = 0;
  bool finished = false;      // any finish tag but "false" (what finished blocks are)
  bool taggedTrue = false;    // the tag is exactly "true" (what leaves the unfinished list)
};

// ceil(fileSize / blockSize); 0 for unusable sizes.
int64_t CountBlocks(int64_t fileSize, int64_t blockSize);

class CBlockTable {
 public:
  // The largest block size accepted; see CP2SPTaskProgress::kMaxBlockSize.
  static constexpr int64_t kMaxBlockSize = 16 * 1024 * 1024;

  // `path` is the breakpoint file, `workingPath` the file its counts describe;
  // `total` gives the downloaded total that every save writes into the root.
  CBlockTable(std::string path, std::string workingPath, std::function<int64_t()> total);
  ~CBlockTable();
  CBlockTable(const CBlockTable&) = delete;
  CBlockTable& operator=(const CBlockTable&) = delete;

  const std::string& Path() const { return path_; }

  // Reads the header (and, with `items`, every item) of the saved table; what memory
  // holds ahead of the file is saved first. False when there is no file, it cannot be
  // read or its sizes are unusable; a table that counts bytes whose working file is
  // gone is deleted as stale. A table read here may be written again.
  bool Load(BlockTableHeader& header, std::vector<BlockTableItem>* items);
  // Every item of the saved table; false (logged with `caller`) when it cannot be read.
  bool ReadItems(std::vector<BlockTableItem>& items, const char* caller);
  // Writes a new table from the service's block description `text` (kept byte for
  // byte, with the client's bookkeeping added). Refuses, logs, shows the user and
  // leaves no file for a description that is not well-formed or does not add up.
  bool Create(const std::string& text, const std::string& folder);

  // Notes the block's downloaded count (and, once `whole`, that it is finished) and
  // saves when the save interval has passed, and always on the first note of this
  // object's life: a run killed within its first interval keeps what it committed. False when the table cannot be loaded,
  // the block is not in it, or the table was closed by finishing.
  bool Note(BlockId id, int64_t downloaded, bool whole);
  // See CP2SPTaskProgress::SetSaveInterval.
  void SetSaveInterval(uint32_t milliseconds) { saveIntervalMs_.store(milliseconds); }
  // Saves what Note kept in memory. True when nothing is left unsaved.
  bool Flush();
  // Saves with the final total and closes the table: nothing writes it again.
  void Close();
  // Saves with the exact total unless the table was closed (the task's end).
  void SaveUnlessClosed();
  // Forgets the copy in memory (the file is about to be replaced or removed).
  void Drop();

  // Reads the saved table at `path` without taking part in any task (nothing is
  // written or removed): its header and the ids of its finished blocks. False when it
  // cannot be read.
  static bool ReadFinished(const std::string& path, BlockTableHeader& header,
                           std::vector<BlockId>& ids);

 private:
  struct Cache;
  bool LoadCacheLocked();
  bool SaveCacheLocked();
  void DropCacheLocked();

  const std::string path_;
  const std::string workingPath_;
  const std::function<int64_t()> total_;
  std::atomic<uint32_t> saveIntervalMs_{0};
  bool noted_ = false;  // a note was made since this object was made; under mutex_
  std::mutex mutex_;  // "UpdateBreakPoint": cache_
  std::unique_ptr<Cache> cache_;
};
