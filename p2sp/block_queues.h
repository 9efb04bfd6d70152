// The block lists a task's download threads take their work from: blocks ready to be
// taken, the backlog behind them, the blocks being downloaded (with the threads on
// each) and the finished ids. One mutex ("AdjustWaitingQueue") guards them all; it is
// innermost: nothing else is taken while it is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "p2sp/block_record.h"

class CBlockQueues {
 public:
  // Forgets every list.
  void Clear();
  // The finished ids as the block table holds them; the other lists are emptied.
  void SetFinished(std::vector<BlockId> finished);
  // Up to ten of the highest unfinished blocks (highest first) ready to be taken and
  // the rest in file order behind them.
  void Fill(std::vector<BlockRecord> unfinished);
  // Every block of the table, as its last full read found them.
  void SetAll(std::vector<BlockRecord> all);

  // Hands out the next block and counts the caller on it. When every unfinished block
  // is already being downloaded, the first of them is handed out again with one more
  // reference. False when nothing is left.
  bool Select(BlockRecord& block);
  // Gives a thread's block back; returns the bytes counted for it when the last
  // thread on it left (the block went back to the backlog), else 0.
  int64_t ThrowBack(BlockRecord block);
  bool IsFinished(BlockId blockId) const;
  // Stores the block's new downloaded count; returns the previous one, or -1 when the
  // block is not being downloaded.
  int64_t UpdateProgress(const BlockRecord& block);
  bool Finish(BlockId blockId);
  void CopyReady(std::vector<BlockRecord>& blocks) const;
  std::vector<BlockId> FinishedIds() const;
  // Lock free.
  int FinishedCount() const { return finishedCount_.load(); }

 private:
  mutable std::mutex mutex_;  // "AdjustWaitingQueue": the members below
  std::vector<BlockId> finishedIds_;
  std::vector<bool> isFinished_;  // by block id, grown as ids come
  std::deque<BlockRecord> downloading_;
  std::deque<BlockRecord> ready_;
  std::deque<BlockRecord> backlog_;
  std::vector<BlockRecord> all_;
  std::atomic<int> finishedCount_{0};
};
