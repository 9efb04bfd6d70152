// The block lists a task's download threads take their work from: blocks ready to be
// taken, the backlog behind them, the blocks being downloaded (with the threads on
// each) and the finished ids. One mutex ("AdjustWaitingQueue") guards them all; it is
// innermost: nothing else is taken while it is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <vector>

#include "common/block_flags.h"
#include "p2sp/block_record.h"

// A thread that reads runs from servers: its mark on the blocks its answers will
// reach, how many such threads share the file, and the most blocks one claim takes.
struct RunReader {
  int owner = 0;
  int claimers = 1;
  int maxBlocks = 0;
  // Another reader's claimed stretch is split only when it is at least this long: a
  // split cuts that reader's answer short (its connection goes) and starts a new one,
  // which over a long line needs round trips to come up to speed.
  int minSplitBlocks = 1;
};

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
  // then the block in the middle of the longest run of free blocks that nobody claims
  // (ClaimRun), or the run's first block when the block before the run is neither being
  // downloaded nor claimed (nobody will read on into the run); when every free block is
  // claimed, the last of them. When every unfinished block is already being downloaded,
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
  //
  // With `runs` (a thread that reads runs from servers, whose answers reach over the
  // blocks it claims), the highest blocks are not handed out first: a new run starts
  // at the head of the longest stretch nobody reads or claims (with scatter, at a block
  // drawn from it as above), so the threads share the file in long runs from the start
  // (the run that reaches the end of the file fetches the highest blocks early all the
  // same).
  // The run so started is claimed for the reader at once (see ClaimRun), so that the
  // next thread to start a run starts after it.
  bool Select(BlockRecord& block, BlockId after = BlockId(), bool along = false,
              const RunReader* runs = nullptr);
  // With a seed other than 0, the highest blocks are handed out in a drawn order, and
  // a new run of reads starts at a block drawn from the longest run (its second half
  // when a thread reads on into it) instead of its head or middle: clients of one
  // package that start together then ask the servers for different blocks and have
  // more to give each other. 0 (the default): as above.
  void SetScatter(uint32_t seed);
  // Claims for a server thread whose answer will go on past `block`: of the free blocks
  // right after it that no other thread claims and for which `eligible` holds, an even
  // share among the `claimers` (the server threads) that hold no claim yet, since each
  // of them will start a run at the head of what is left; at most `maxBlocks`. New runs
  // of reads start outside every claim, so the answer is not cut short by a thread that
  // started inside it; a claimed block stays free, and the claiming thread takes it next
  // when its read goes on. Claims made earlier by `owner` beyond the new run are kept.
  // Returns the last block of the run (`block` itself when nothing follows). `eligible`
  // must take no lock.
  BlockId ClaimRun(int owner, BlockId block, int maxBlocks, int claimers,
                   const std::function<bool(BlockId)>& eligible);
  // Ends every claim of `owner`: its answer was dropped.
  void ReleaseClaims(int owner);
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
  // Whether a thread without a block has something to do: a free block, or a block
  // being downloaded that has not moved for `stallMs` (its source stalls or crawls; a
  // second source may finish it sooner), or nothing left at all. A block whose source
  // delivers steadily is not worth a second request: it would share the line with it.
  // For a reader of runs (`runs`), a free block counts only when nobody claims it or
  // its claimed stretch is long enough to split.
  bool WorkFor(uint64_t stallMs, const RunReader* runs = nullptr) const;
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
  // The thread that claims `blockId`, 0 for none; SetClaimerLocked changes it and
  // keeps the count of blocks each claimer holds.
  int ClaimerLocked(BlockId blockId) const;
  void SetClaimerLocked(BlockId blockId, int owner);
  void ReleaseClaimsLocked(int owner);
  bool IsClaimedLocked(BlockId blockId) const { return ClaimerLocked(blockId) != 0; }
  // Free and claimed by nobody: where a new run of reads may start.
  bool IsOpenLocked(BlockId blockId) const { return IsFreeLocked(blockId) && !IsClaimedLocked(blockId); }
  // The backlog block to start a new run of reads on (the backlog is not empty).
  BlockId RunStartLocked();
  // With every free block claimed: the middle of the longest stretch of one claimer's
  // blocks, whose second half is no longer claimed (ready_ or backlog_ is not empty).
  // `minBlocks`: the shortest stretch split; none (an invalid id) when none is as long.
  BlockId SplitClaimLocked(int minBlocks = 1);
  // The longest stretch of free blocks claimed by one reader: its first block and length.
  std::pair<int, int> LongestClaimLocked() const;
  BlockId ClaimRunLocked(int owner, BlockId block, int maxBlocks, int claimers,
                         const std::function<bool(BlockId)>& eligible);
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
  std::vector<int> claimedBy_;  // by block number: the claiming thread, 0 for none
  std::map<int, int> claimedCount_;  // claiming thread -> blocks it claims (never 0)
  // By block number: when a block being downloaded was taken or last moved on (tick
  // count, ms).
  std::vector<uint64_t> movedAt_;
  void MarkMovedLocked(BlockId blockId);
  std::atomic<int> finishedCount_{0};
  bool scatter_ = false;
  std::mt19937 draw_;
};
