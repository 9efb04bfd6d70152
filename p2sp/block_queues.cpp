#include "p2sp/block_queues.h"

#include <algorithm>

#include "common/log4c.h"
#include "platform/clock.h"

namespace {

// How many of the highest blocks are taken first: the end of the file is fetched
// early, so a short last block never ends up alone at the tail of the download.
constexpr int kHighestFirst = 10;

}  // namespace

void CBlockQueues::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  finishedIds_.clear();
  isFinished_.Clear();
  isFree_.Clear();
  downloading_.clear();
  ready_.clear();
  backlog_.clear();
  all_.clear();
  claimedBy_.clear();
  claimedCount_.clear();
  finishedCount_.store(0);
}

void CBlockQueues::SetFinished(std::vector<BlockId> finished) {
  std::lock_guard<std::mutex> lock(mutex_);
  finishedIds_ = std::move(finished);
  isFinished_.Clear();
  for (BlockId id : finishedIds_) isFinished_.Set(id, true);
  finishedCount_.store(static_cast<int>(finishedIds_.size()));
  isFree_.Clear();
  downloading_.clear();
  ready_.clear();
  backlog_.clear();
  claimedBy_.clear();
  claimedCount_.clear();
}

void CBlockQueues::Fill(std::vector<BlockRecord> unfinished) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const BlockRecord& record : unfinished) isFree_.Set(record.blockId, true);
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

bool CBlockQueues::SelectWhere(BlockRecord& block, const std::function<bool(BlockId)>& wanted) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A block another thread's answer is on its way to comes last.
  for (const bool claimedToo : {false, true}) {
    std::vector<BlockId> matching;
    for (std::deque<BlockRecord>* queue : {&ready_, &backlog_}) {
      for (const BlockRecord& record : *queue) {
        if (!claimedToo && IsClaimedLocked(record.blockId)) continue;
        if (!wanted(record.blockId)) continue;
        if (!scatter_) return TakeLocked(*queue, record.blockId, block);
        matching.push_back(record.blockId);
      }
    }
    if (matching.empty()) continue;
    // Scattered: a drawn one of them, so that clients looking for the same kind of
    // block do not all take the same one.
    std::uniform_int_distribution<size_t> pick(0, matching.size() - 1);
    const BlockId chosen = matching[pick(draw_)];
    return TakeLocked(ready_, chosen, block) || TakeLocked(backlog_, chosen, block);
  }
  return false;
}

BlockId CBlockQueues::ClaimRun(int owner, BlockId block, int maxBlocks, int claimers,
                               const std::function<bool(BlockId)>& eligible) {
  std::lock_guard<std::mutex> lock(mutex_);
  return ClaimRunLocked(owner, block, maxBlocks, claimers, eligible);
}

BlockId CBlockQueues::ClaimRunLocked(int owner, BlockId block, int maxBlocks, int claimers,
                                     const std::function<bool(BlockId)>& eligible) {
  auto available = [&](BlockId id) {
    const int claimer = ClaimerLocked(id);
    return IsFreeLocked(id) && eligible(id) && (claimer == 0 || claimer == owner);
  };
  // The stretch is shared with the claimers that hold no claim yet: each will start a
  // run of its own at the head of what is left.
  const int others = static_cast<int>(claimedCount_.size()) - (claimedCount_.count(owner) != 0 ? 1 : 0);
  const int sharers = std::max(1, claimers - others);
  int stretch = 0;
  for (BlockId next = block.Next(); stretch < sharers * maxBlocks && available(next); next = next.Next()) {
    ++stretch;
  }
  // The run is `block` and its share of the stretch: an even part of both together.
  const int share = (stretch + 1 + sharers - 1) / sharers - 1;
  BlockId last = block;
  for (int n = 0; n < std::min(share, maxBlocks); ++n) {
    last = last.Next();
    SetClaimerLocked(last, owner);
  }
  return last;
}

void CBlockQueues::ReleaseClaims(int owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  ReleaseClaimsLocked(owner);
}

void CBlockQueues::ReleaseClaimsLocked(int owner) {
  if (claimedCount_.erase(owner) == 0) return;
  for (int& claimer : claimedBy_) {
    if (claimer == owner) claimer = 0;
  }
}

int CBlockQueues::ClaimerLocked(BlockId blockId) const {
  if (!blockId.IsValid()) return 0;
  const size_t index = static_cast<size_t>(blockId.Value());
  return index < claimedBy_.size() ? claimedBy_[index] : 0;
}

void CBlockQueues::SetClaimerLocked(BlockId blockId, int owner) {
  const int was = ClaimerLocked(blockId);
  if (was == owner || !blockId.IsValid()) return;
  if (was != 0 && --claimedCount_[was] == 0) claimedCount_.erase(was);
  if (owner != 0) ++claimedCount_[owner];
  const size_t index = static_cast<size_t>(blockId.Value());
  if (claimedBy_.size() <= index) claimedBy_.resize(index + 1, 0);
  claimedBy_[index] = owner;
}

std::pair<int, int> CBlockQueues::LongestClaimLocked() const {
  int bestFirst = 0;
  int bestLength = 0;
  const int end = isFree_.End();
  for (int id = 1; id < end;) {
    const int claimer = IsFreeLocked(BlockId(id)) ? ClaimerLocked(BlockId(id)) : 0;
    if (claimer == 0) {
      ++id;
      continue;
    }
    const int first = id;
    while (id < end && IsFreeLocked(BlockId(id)) && ClaimerLocked(BlockId(id)) == claimer) ++id;
    if (id - first > bestLength) {
      bestFirst = first;
      bestLength = id - first;
    }
  }
  return {bestFirst, bestLength};
}

BlockId CBlockQueues::SplitClaimLocked(int minBlocks) {
  const auto [first, length] = LongestClaimLocked();
  if (length == 0) return !backlog_.empty() ? backlog_.front().blockId : ready_.front().blockId;
  if (length < minBlocks) return BlockId();
  const int middle = first + length / 2;
  for (int id = middle; id < first + length; ++id) SetClaimerLocked(BlockId(id), 0);
  return BlockId(middle);
}

bool CBlockQueues::Select(BlockRecord& block, BlockId after, bool along, const RunReader* runs) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ready_.empty() && backlog_.empty() && downloading_.empty()) return false;
  // Reading on costs the source nothing: no new request, no new connection.
  if (after.IsValid() && IsFreeLocked(after.Next()) &&
      (TakeLocked(ready_, after.Next(), block) || TakeLocked(backlog_, after.Next(), block))) {
    return true;
  }
  if (runs != nullptr) {
    // A thread that reads runs starts at the head of the longest stretch nobody reads
    // or claims (scattered: at a block drawn from it), the highest blocks included: the
    // threads then share the file in long runs from the start, and the run that
    // reaches the end of the file fetches the highest blocks early as well.
    // The reader's earlier claims end with the run it leaves.
    ReleaseClaimsLocked(runs->owner);
    const BlockId start = RunStartLocked();
    if (TakeLocked(ready_, start, block) || TakeLocked(backlog_, start, block)) {
      ClaimRunLocked(runs->owner, start, runs->maxBlocks, runs->claimers, [](BlockId) { return true; });
      return true;
    }
  } else if (!ready_.empty()) {
    // Scattered: any of the highest blocks, so clients that start together do not all
    // ask the servers for the same few first; the last block is still among the first.
    if (scatter_) {
      std::vector<BlockId> open;
      for (const BlockRecord& record : ready_) {
        if (!IsClaimedLocked(record.blockId)) open.push_back(record.blockId);
      }
      if (!open.empty()) {
        std::uniform_int_distribution<size_t> pick(0, open.size() - 1);
        return TakeLocked(ready_, open[pick(draw_)], block);
      }
    } else {
      return TakeLocked(ready_, ready_.front().blockId, block);
    }
  }
  if (along && !backlog_.empty() && TakeLocked(backlog_, AlongStartLocked(), block)) return true;
  if (!backlog_.empty() && TakeLocked(backlog_, RunStartLocked(), block)) return true;
  // Every free block is claimed: the middle of the longest claimed stretch, whose
  // second half changes hands (its claimer's answer stops being of use there). With
  // nothing being read (the claimers are between blocks) there is no block to share
  // and no answer in flight to cut: any claim is split.
  if (!ready_.empty() || !backlog_.empty()) {
    const int minBlocks = runs != nullptr && !downloading_.empty() ? runs->minSplitBlocks : 1;
    const BlockId split = SplitClaimLocked(minBlocks);
    if (TakeLocked(ready_, split, block) || TakeLocked(backlog_, split, block)) return true;
  }
  if (downloading_.empty()) return false;
  // The end game: the block that moved on least recently gets a second source.
  BlockRecord* shared = &downloading_.front();
  for (BlockRecord& record : downloading_) {
    const size_t index = static_cast<size_t>(record.blockId.Value());
    const size_t sharedIndex = static_cast<size_t>(shared->blockId.Value());
    if (index < movedAt_.size() && sharedIndex < movedAt_.size() && movedAt_[index] < movedAt_[sharedIndex]) {
      shared = &record;
    }
  }
  ++shared->reference;
  block = *shared;
  return true;
}

bool CBlockQueues::WorkFor(uint64_t stallMs, const RunReader* runs) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (downloading_.empty()) return true;
  for (const std::deque<BlockRecord>* queue : {&ready_, &backlog_}) {
    for (const BlockRecord& record : *queue) {
      const int claimer = ClaimerLocked(record.blockId);
      if (runs == nullptr || claimer == 0 || claimer == runs->owner) return true;
    }
  }
  if (runs != nullptr && LongestClaimLocked().second >= runs->minSplitBlocks) return true;
  const uint64_t now = platform::TickCount64();
  for (const BlockRecord& record : downloading_) {
    const size_t index = static_cast<size_t>(record.blockId.Value());
    if (index >= movedAt_.size() || now - movedAt_[index] >= stallMs) return true;
  }
  return false;
}

void CBlockQueues::MarkMovedLocked(BlockId blockId) {
  if (!blockId.IsValid()) return;
  const size_t index = static_cast<size_t>(blockId.Value());
  if (movedAt_.size() <= index) movedAt_.resize(index + 1, 0);
  movedAt_[index] = platform::TickCount64();
}

bool CBlockQueues::IsFree(BlockId blockId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return IsFreeLocked(blockId);
}

bool CBlockQueues::IsFreeLocked(BlockId blockId) const {
  return isFree_.Get(blockId) && !isFinished_.Get(blockId);
}

bool CBlockQueues::IsDownloadingLocked(BlockId blockId) const {
  return std::any_of(downloading_.begin(), downloading_.end(),
                     [&](const BlockRecord& r) { return r.blockId == blockId; });
}

void CBlockQueues::SetScatter(uint32_t seed) {
  std::lock_guard<std::mutex> lock(mutex_);
  scatter_ = seed != 0;
  draw_.seed(seed);
}

BlockId CBlockQueues::RunStartLocked() {
  // The longest run of free blocks (the first of equal ones) is where a new stream of
  // reads has the most room before it meets another.
  int bestFirst = 0;
  int bestLength = 0;
  const int end = isFree_.End();
  for (int id = 1; id < end;) {
    if (!IsOpenLocked(BlockId(id))) {
      ++id;
      continue;
    }
    const int first = id;
    while (id < end && IsOpenLocked(BlockId(id))) ++id;
    if (id - first > bestLength) {
      bestFirst = first;
      bestLength = id - first;
    }
  }
  if (bestLength == 0) return BlockId();
  // A thread reading the block before the run reads on into it: start halfway, so the
  // two streams meet as late as possible. Nobody reads into it (a claim ends before
  // it, and with it the answer of its claimer): start at its head.
  const bool readInto = IsDownloadingLocked(BlockId(bestFirst - 1));
  if (scatter_) {
    const int from = readInto ? bestLength / 2 : 0;
    std::uniform_int_distribution<int> pick(from, bestLength - 1);
    return BlockId(bestFirst + pick(draw_));
  }
  if (readInto) return BlockId(bestFirst + bestLength / 2);
  return BlockId(bestFirst);
}

int CBlockQueues::AlongGap(int64_t blockSize) {
  if (blockSize <= 0 || blockSize >= kAlongBytes) return 1;
  return static_cast<int>((kAlongBytes + blockSize - 1) / blockSize);
}

BlockId CBlockQueues::AlongStartLocked() const {
  const int gap = AlongGap(backlog_.front().blockSize);
  const int end = isFree_.End();
  int freeFrom = 0;      // first block of the free stretch that `id` is in
  int lastTaken = -gap;  // last block seen being downloaded
  for (int id = 1; id < end; ++id) {
    if (!IsOpenLocked(BlockId(id))) {
      if (IsDownloadingLocked(BlockId(id)) || IsClaimedLocked(BlockId(id))) lastTaken = id;
      freeFrom = 0;
      continue;
    }
    if (freeFrom == 0) freeFrom = id;
    // `id` closes a stretch of `gap` free blocks that starts far enough behind the
    // last block being read.
    const int start = id - gap + 1;
    if (start >= freeFrom && start - lastTaken > gap) return BlockId(start);
  }
  // The file's last free blocks, when the stretch reaches its end.
  if (freeFrom != 0 && freeFrom - lastTaken > gap) return BlockId(freeFrom);
  return BlockId();
}

bool CBlockQueues::TakeLocked(std::deque<BlockRecord>& from, BlockId blockId, BlockRecord& block) {
  auto it = std::find_if(from.begin(), from.end(),
                         [&](const BlockRecord& r) { return r.blockId == blockId; });
  if (it == from.end()) return false;
  it->reference = 1;
  block = *it;
  isFree_.Set(blockId, false);
  SetClaimerLocked(blockId, 0);
  MarkMovedLocked(blockId);
  downloading_.push_back(std::move(*it));
  from.erase(it);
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
  isFree_.Set(block.blockId, true);
  backlog_.push_back(std::move(block));
  return counted;
}

bool CBlockQueues::IsFinished(BlockId blockId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return isFinished_.Get(blockId);
}

int64_t CBlockQueues::UpdateProgress(const BlockRecord& block) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (BlockRecord& record : downloading_) {
    if (record.blockId == block.blockId) {
      const int64_t previous = record.downloadedSize;
      record.downloadedSize = block.downloadedSize;
      MarkMovedLocked(block.blockId);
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
  isFinished_.Set(blockId, true);
  finishedCount_.store(static_cast<int>(finishedIds_.size()));
  return true;
}

void CBlockQueues::CopyReady(std::vector<BlockRecord>& blocks) const {
  std::lock_guard<std::mutex> lock(mutex_);
  blocks.assign(ready_.begin(), ready_.end());
  auto full = [&] { return blocks.size() >= static_cast<size_t>(kHighestFirst); };
  auto listed = [&](BlockId id) {
    return std::any_of(blocks.begin(), blocks.end(),
                       [&](const BlockRecord& r) { return r.blockId == id; });
  };
  auto addFromBacklog = [&](BlockId id) {
    auto it = std::find_if(backlog_.begin(), backlog_.end(),
                           [&](const BlockRecord& r) { return r.blockId == id; });
    if (it != backlog_.end() && !listed(id)) blocks.push_back(*it);
  };
  for (const BlockRecord& record : downloading_) {
    if (full()) return;
    if (IsFreeLocked(record.blockId.Next())) addFromBacklog(record.blockId.Next());
  }
  for (const BlockRecord& record : backlog_) {
    if (full()) return;
    if (!listed(record.blockId)) blocks.push_back(record);
  }
}

std::vector<BlockId> CBlockQueues::UnfinishedIds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<BlockId> ids;
  for (const std::deque<BlockRecord>* queue : {&downloading_, &ready_, &backlog_}) {
    for (const BlockRecord& record : *queue) ids.push_back(record.blockId);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<BlockId> CBlockQueues::DownloadingIds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<BlockId> ids;
  for (const BlockRecord& record : downloading_) ids.push_back(record.blockId);
  return ids;
}

std::vector<BlockId> CBlockQueues::FinishedIds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return finishedIds_;
}
