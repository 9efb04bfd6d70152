// What the parts of the task progress share: the piece size of reads and copies, the
// names of the finish lock and event, and the block table held in memory. Only the
// files of CP2SPTaskProgress include this; everyone else uses p2sp/task_progress.h.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/md5.h"
#include "common/xml_tree.h"
#include "p2sp/task_progress.h"

namespace task_progress_internal {

// Reads and copies go in pieces of this size, so memory use does not grow with the
// block or file size.
inline constexpr int64_t kPiece = 1 << 20;

inline int64_t CountBlocks(int64_t fileSize, int64_t blockSize) {
  if (fileSize <= 0 || blockSize <= 0) return 0;
  return fileSize / blockSize + (fileSize % blockSize != 0 ? 1 : 0);
}

// The cross-process finish of a working file (key: MD5 of its path): the lock its
// openers try and the event that is clear while someone finishes it.
inline std::string KernelEventLock(const std::string& key) {
  return "CREATE_KERNEL_EVENT" + key;
}
inline std::string FinishEventName(const std::string& key) {
  return "FinishFile" + key;
}

}  // namespace task_progress_internal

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
