// The block lists a task's download threads take their work from: blocks ready to be
// taken, the backlog behind them, the blocks being downloaded (with the threads on
// each) and the finished ids. One mutex ("AdjustWaitingQueue") guards them all; it is
// innermost: nothing else is taken while it is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <vector>

#include "common/block_flags.h"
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

  // Hands out the next block and counts the caller on it. A caller that has just read
  // block `after` to its end gets the block after it when that one is free, so that
  // it reads on in the answer it has open. Otherwise the highest blocks come first,
  // then the block in the middle of the longest run of free blocks, or the run's
  // first block when the block before the run is not being downloaded (nobody will
  // read on into the run). When every unfinished block is already being downloaded,
  // the first of them is handed out again with one more reference. False when nothing
  // is left.
  //
  // With `along` (a thread that reads from peers), a new run starts instead at the
  // first free block with a gap of free blocks from it on and none of the gap's
  // blocks before it being downloaded (the middle or head of the longest run as above
  // when there is none): the threads then move through the file together, a gap
  // apart, so the whole-file digest, which can only follow the finished front
  // of the file, is not left with most of the file to read after the last block. A
  // server thread keeps its long runs, since it reads a run in one answer. The gap is
  // a compromise: each new run costs a peer session over a long line a round trip of
  // requests asked early, and up to a gap's worth of bytes per thread is left for the
  // digest to read after the last block. It counts bytes, not blocks, so that small
  // blocks do not make the runs short: AlongGap(block size) blocks.
  static constexpr int64_t kAlongBytes = 16 * 1024 * 1024;
  static int AlongGap(int64_t blockSize);
  bool Select(BlockRecord& block, BlockId after = BlockId(), bool along = false);
  // With a seed other than 0, the highest blocks are handed out in a drawn order, and
  // a new run of reads starts at a block drawn from the longest run (its second half
  // when a thread reads on into it) instead of its head or middle: clients of one
  // package that start together then ask the servers for different blocks and have
  // more to give each other. 0 (the default): as above.
  void SetScatter(uint32_t seed);
  // Hands out the first free block (the ready ones first, then the backlog in order)
  // for which `wanted` holds, or with scatter a drawn one of them; false when there is
  // none. `wanted` must take no lock.
  bool SelectWhere(BlockRecord& block, const std::function<bool(BlockId)>& wanted);
  // Whether `blockId` waits to be handed out: neither taken nor finished. A look only;
  // another thread may take it the next moment.
  bool IsFree(BlockId blockId) const;
  // Gives a thread's block back; returns the bytes counted for it when the last
  // thread on it left (the block went back to the backlog), else 0.
  int64_t ThrowBack(BlockRecord block);
  bool IsFinished(BlockId blockId) const;
  // Stores the block's new downloaded count; returns the previous one, or -1 when the
  // block is not being downloaded.
  int64_t UpdateProgress(const BlockRecord& block);
  bool Finish(BlockId blockId);
  // The blocks most likely handed out next (at most ten): the highest blocks not yet
  // taken, the free blocks after those being downloaded, then free blocks in file
  // order. Peers are looked for by these.
  void CopyReady(std::vector<BlockRecord>& blocks) const;
  std::vector<BlockId> FinishedIds() const;
  // Every block not finished (taken or free), in file order.
  std::vector<BlockId> UnfinishedIds() const;
  // The blocks being downloaded.
  std::vector<BlockId> DownloadingIds() const;
  // Lock free.
  int FinishedCount() const { return finishedCount_.load(); }

 private:
  // mutex_ held by the callers of these.
  bool IsFreeLocked(BlockId blockId) const;
  bool IsDownloadingLocked(BlockId blockId) const;
  // The backlog block to start a new run of reads on (the backlog is not empty).
  BlockId RunStartLocked();
  // The run start for a thread that moves along with the others; none when no block
  // qualifies.
  BlockId AlongStartLocked() const;
  // Moves the block with `blockId` out of `from` into downloading_ with one
  // reference and copies it to `block`. False when `from` does not hold it.
  bool TakeLocked(std::deque<BlockRecord>& from, BlockId blockId, BlockRecord& block);

  mutable std::mutex mutex_;  // "AdjustWaitingQueue": the members below
  std::vector<BlockId> finishedIds_;
  BlockFlags isFinished_;
  BlockFlags isFree_;  // in ready_ or backlog_
  std::deque<BlockRecord> downloading_;
  std::deque<BlockRecord> ready_;    // the highest blocks, highest first
  std::deque<BlockRecord> backlog_;  // the other free blocks
  std::vector<BlockRecord> all_;
  std::atomic<int> finishedCount_{0};
  bool scatter_ = false;
  std::mt19937 draw_;
};
