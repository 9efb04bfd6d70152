// CP2SPTaskProgress: the block lists the download threads take their work from.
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
#include "p2sp/p2sp_config.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/process.h"

#include "p2sp/task_progress_internal.h"

using namespace task_progress_internal;

// ---------------------------------------------------------------------------------
// Block lists

bool CP2SPTaskProgress::PrepareQueues() {
  // One read of the table serves the header and both lists.
  std::unique_ptr<IXMLTree> tree;
  if (!LoadBreakPointTree(tree)) return false;
  std::vector<int> finished;
  std::vector<BlockRecord> unfinished;
  ReadBlockTable(*tree, &finished, &unfinished);
  tree.reset();
  // Must come before the move below, which empties `finished`.
  ResetFileDigest(finished);
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    finishedBlockIds_ = std::move(finished);
    // Mirrors the list's size so IsFinished can read it without queueMutex_.
    finishedCount_.store(static_cast<int>(finishedBlockIds_.size()));
    downloadingList_.clear();
    readyQueue_.clear();
    backlogQueue_.clear();
  }
  // A table that already lists every block finishes at once, with the whole file counted as
  // downloaded.
  if (IsFinished()) {
    downloadedSize_.store(fileSize_.load());
    FinishUnderEvent();
    return true;
  }
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    backlogQueue_.assign(unfinished.begin(), unfinished.end());
    // The highest blocks go first: the end of the file is taken early, so a short
    // last block never ends up alone at the tail of the download.
    for (int i = 0; i < 10 && !backlogQueue_.empty(); ++i) {
      // If the table lists blocks 1 to 30 in order, ready holds 30 down to 21 and the backlog 1 to
      // 20.
      readyQueue_.push_back(std::move(backlogQueue_.back()));
      backlogQueue_.pop_back();
    }
  }
  // Checked here, where it can end the task: a file that cannot get its size would
  // fail every commit, and every failed block would be fetched again.
  if (!platform::EnsurePrivateDirectory(downloadDir_) ||
      !platform::ReserveFileSpace(workingPath_, fileSize_.load())) {
    FailWorkingFile("can not be created at its full size");
    return true;
  }
  // Registered only once, however often the lists are prepared.
  if (busyFile_.load() == nullptr) busyFile_.store(AddBusyFile(workingPath_, fileSize_.load()));
  return true;
}

bool CP2SPTaskProgress::SelectBlock(BlockRecord& block) {
  std::lock_guard<std::mutex> lock(queueMutex_);
  // False only when no block waits or is under way.
  if (readyQueue_.empty() && backlogQueue_.empty() && downloadingList_.empty()) return false;
  // Each call moves one backlog block to the end of ready and then takes ready's front: after the
  // example above the first call moves block 1 and takes block 30.
  if (!backlogQueue_.empty()) {
    readyQueue_.push_back(std::move(backlogQueue_.front()));
    backlogQueue_.pop_front();
  }
  if (readyQueue_.empty()) {
    // Nothing waits: this thread joins the oldest block under way and raises its reference count,
    // so the last blocks may be fetched by several threads at once.
    BlockRecord& shared = downloadingList_.front();
    ++shared.reference;
    block = shared;
    return true;
  }
  // The taker is so far the only thread on this block.
  readyQueue_.front().reference = 1;
  block = readyQueue_.front();
  downloadingList_.push_back(std::move(readyQueue_.front()));
  readyQueue_.pop_front();
  return true;
}

void CP2SPTaskProgress::ThrowBackBlock(BlockRecord block, bool rollBack) {
  int64_t counted = 0;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    auto it = std::find_if(downloadingList_.begin(), downloadingList_.end(),
                           [&](const BlockRecord& r) { return r.blockId == block.blockId; });
    if (it == downloadingList_.end()) {
      LogException("[EXCEPTION]: Block-%d may be finished!", block.blockId);
      return;
    }
    // Other threads still hold the block, so it stays under way and only the caller's
    // verify-failure count is kept.
    if (--it->reference > 0) {
      it->verifyFailures = block.verifyFailures;
      return;
    }
    // The last holder: the bytes counted for the block are read before its record is erased, and
    // the caller's copy goes to the end of the backlog, after every block waiting there.
    counted = it->downloadedSize;
    downloadingList_.erase(it);
    backlogQueue_.push_back(std::move(block));
  }
  if (rollBack && counted != 0) {
    std::lock_guard<std::mutex> lock(downloadedSizeMutex_);
    // Taken outside queueMutex_ and never below zero: 300 KiB counted against a 2 MiB total leaves
    // 1.7 MiB.
    downloadedSize_.store(std::max<int64_t>(0, downloadedSize_.load() - counted));
  }
}

bool CP2SPTaskProgress::IsBlockFinished(int blockId) {
  std::lock_guard<std::mutex> lock(queueMutex_);
  // A linear search of the finished list.
  return std::find(finishedBlockIds_.begin(), finishedBlockIds_.end(), blockId) !=
         finishedBlockIds_.end();
}

int64_t CP2SPTaskProgress::UpdateBlockProgress(const BlockRecord& block) {
  std::lock_guard<std::mutex> lock(queueMutex_);
  for (BlockRecord& record : downloadingList_) {
    if (record.blockId == block.blockId) {
      const int64_t previous = record.downloadedSize;
      record.downloadedSize = block.downloadedSize;
      return previous;
    }
  }
  // No block under way has that id; otherwise the size recorded before this update is returned.
  return -1;
}

bool CP2SPTaskProgress::FinishBlock(int blockId) {
  std::lock_guard<std::mutex> lock(queueMutex_);
  auto it = std::find_if(downloadingList_.begin(), downloadingList_.end(),
                         [&](const BlockRecord& r) { return r.blockId == blockId; });
  // The record is erased whatever its reference count, so of several threads sharing a block only
  // the first to finish it records it.
  if (it == downloadingList_.end()) return false;
  downloadingList_.erase(it);
  finishedBlockIds_.push_back(blockId);
  finishedCount_.store(static_cast<int>(finishedBlockIds_.size()));
  return true;
}

void CP2SPTaskProgress::CopyReadyQueue(std::vector<BlockRecord>& blocks) {
  std::lock_guard<std::mutex> lock(queueMutex_);
  blocks.assign(readyQueue_.begin(), readyQueue_.end());
}

bool CP2SPTaskProgress::IsFinished() const {
  const int blocks = BlockCount();
  // A file of zero blocks never counts as finished.
  return blocks > 0 && finishedCount_.load() == blocks;
}
