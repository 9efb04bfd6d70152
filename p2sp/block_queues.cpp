#include "p2sp/block_queues.h"

#include <algorithm>

#include "common/log4c.h"

namespace {

// How many of the highest blocks are taken first: the end of the file is fetched
// early, so a short last block never ends up alone at the tail of the download.
constexpr int kHighestFirst = 10;

void Mark(std::vector<bool>& flags, BlockId id) {
  if (!id.IsValid()) return;
  const size_t index = static_cast<size_t>(id.Value());
  if (flags.size() <= index) flags.resize(index + 1, false);
  flags[index] = true;
}

}  // namespace

void CBlockQueues::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  finishedIds_.clear();
  isFinished_.clear();
  downloading_.clear();
  ready_.clear();
  backlog_.clear();
  all_.clear();
  finishedCount_.store(0);
}

void CBlockQueues::SetFinished(std::vector<BlockId> finished) {
  std::lock_guard<std::mutex> lock(mutex_);
  finishedIds_ = std::move(finished);
  isFinished_.clear();
  for (BlockId id : finishedIds_) Mark(isFinished_, id);
  finishedCount_.store(static_cast<int>(finishedIds_.size()));
  downloading_.clear();
  ready_.clear();
  backlog_.clear();
}

void CBlockQueues::Fill(std::vector<BlockRecord> unfinished) {
  std::lock_guard<std::mutex> lock(mutex_);
  backlog_.assign(std::make_move_iterator(unfinished.begin()),
                  std::make_move_iterator(unfinished.end()));
  for (int i = 0; i < kHighestFirst && !backlog_.empty(); ++i) {
    ready_.push_back(std::move(backlog_.back()));
    backlog_.pop_back();
  }
}

void CBlockQueues::SetAll(std::vector<BlockRecord> all) {
  std::lock_guard<std::mutex> lock(mutex_);
  all_ = std::move(all);
}

bool CBlockQueues::Select(BlockRecord& block) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ready_.empty() && backlog_.empty() && downloading_.empty()) return false;
  if (!backlog_.empty()) {
    ready_.push_back(std::move(backlog_.front()));
    backlog_.pop_front();
  }
  if (ready_.empty()) {
    BlockRecord& shared = downloading_.front();
    ++shared.reference;
    block = shared;
    return true;
  }
  ready_.front().reference = 1;
  block = ready_.front();
  downloading_.push_back(std::move(ready_.front()));
  ready_.pop_front();
  return true;
}

int64_t CBlockQueues::ThrowBack(BlockRecord block) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find_if(downloading_.begin(), downloading_.end(),
                         [&](const BlockRecord& r) { return r.blockId == block.blockId; });
  if (it == downloading_.end()) {
    LogException("[EXCEPTION]: Block-%d may be finished!", block.blockId.Value());
    return 0;
  }
  if (--it->reference > 0) {
    it->verifyFailures = block.verifyFailures;
    return 0;
  }
  const int64_t counted = it->downloadedSize;
  downloading_.erase(it);
  backlog_.push_back(std::move(block));
  return counted;
}

bool CBlockQueues::IsFinished(BlockId blockId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t index = static_cast<size_t>(std::max(blockId.Value(), 0));
  return index < isFinished_.size() && isFinished_[index];
}

int64_t CBlockQueues::UpdateProgress(const BlockRecord& block) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (BlockRecord& record : downloading_) {
    if (record.blockId == block.blockId) {
      const int64_t previous = record.downloadedSize;
      record.downloadedSize = block.downloadedSize;
      return previous;
    }
  }
  return -1;
}

bool CBlockQueues::Finish(BlockId blockId) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find_if(downloading_.begin(), downloading_.end(),
                         [&](const BlockRecord& r) { return r.blockId == blockId; });
  if (it == downloading_.end()) return false;
  downloading_.erase(it);
  finishedIds_.push_back(blockId);
  Mark(isFinished_, blockId);
  finishedCount_.store(static_cast<int>(finishedIds_.size()));
  return true;
}

void CBlockQueues::CopyReady(std::vector<BlockRecord>& blocks) const {
  std::lock_guard<std::mutex> lock(mutex_);
  blocks.assign(ready_.begin(), ready_.end());
}

std::vector<BlockId> CBlockQueues::FinishedIds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return finishedIds_;
}
