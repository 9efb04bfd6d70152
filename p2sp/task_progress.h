// The part of a package download that survives between runs and decides which bytes
// are still missing: the breakpoint file (an XML block table), the working file the
// bytes are written into, the block lists the download threads take their work from,
// the per-block MD5 check and the finishing of the file (whole-file check, delivery
// copy, rename).
//
// For a package named N in the download folder D:
//   breakpoint file  D/N.bp      the block table
//   working file     D/N.p2sp    downloaded bytes at their final offsets
//   completed file   D/N         the working file after a successful finish
//   delivery copy    <temp>/Kaltosoft Upgrade/N, what the installer runs from
//
// One entry point, composed of parts that each own their state and their lock:
// CBlockTable (p2sp/block_table.h: the breakpoint file and its copy in memory),
// CBlockQueues (p2sp/block_queues.h: the block lists), CWorkingFile
// (p2sp/working_file.h: the task's reads and writes, registered with the process's
// CBusyFiles), CRunningDigest (p2sp/running_digest.h: the whole-file MD5 as the file
// grows) and the finish (p2sp/file_delivery.h under p2sp/finish_event.h).
//
// Offsets and sizes are 64-bit, so a package over 2 GiB neither wraps nor corrupts;
// the breakpoint file stores them as plain decimals as it always has.
//
// Threads. Download threads call SelectBlock, ThrowBackBlock and IsBlockFinished; one
// commit thread calls VerifyBlockData and CommitBlockData (it is the only writer of
// the working file); the controller reads DownloadedSize, FileSize and TaskResult at
// any time without a lock. The locks, always taken in this order when nested (all but
// the finish lock are mutexes of this process, named here as the design names them):
//   totalMutex_ ("UpdateDownloadedSize")
//   < "CREATE_KERNEL_EVENT"+MD5(path) (named: finishing, shared with other processes)
//   < CRunningDigest's mutex
//   < CWorkingFile's mutex ("WriteFile"+N)
//   < CBusyFiles' registry mutex ("UpdateFilePointer")
//   < "CREATE_KERNEL_EVENT"+MD5(path) (opening: a 1 ms try that never blocks)
//   and, apart, a busy file's own mutex ("FreeFilePointer"), taken with no other held.
// CBlockQueues' mutex ("AdjustWaitingQueue") and CBlockTable's ("UpdateBreakPoint")
// are innermost and never held while another of these is taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/block_id.h"
#include "p2sp/block_queues.h"
#include "p2sp/block_record.h"
#include "p2sp/block_table.h"
#include "p2sp/running_digest.h"
#include "p2sp/working_file.h"

class CFileMappingFile;
struct BlockTableItem;

class CP2SPTaskProgress {
 public:
  // TaskResult values.
  static constexpr int kRunning = 0;
  static constexpr int kFinished = 1;
  static constexpr int kFileMD5Mismatch = -1;
  static constexpr int kMoveFailed = -2;
  static constexpr int kDeliveryCopyFailed = -3;
  // The working file cannot be created at its size or written (a full disk, a file-size
  // limit, an absurd size): the task ends instead of fetching bytes it cannot keep. It
  // shares -1 with the whole-file mismatch, whose text ("an error occurred while
  // downloading") is what the controller shows for it; the breakpoint file and the
  // bytes already written are kept for a later run.
  static constexpr int kWorkingFileFailed = -1;
  // Every source of the package was dropped for good (servers that ignore ranges or
  // keep sending wrong blocks) and no peer has it: the task ends instead of asking
  // them again and again. The bytes committed so far are kept for a later run.
  static constexpr int kNoSourceLeft = -4;

  // The largest block size accepted. A thread that shares a block with another holds
  // the rest of the block in memory until it is checked, so the block size bounds the
  // task's memory; descriptions with larger blocks are refused as invalid.
  static constexpr int64_t kMaxBlockSize = CBlockTable::kMaxBlockSize;

  // Sets the paths from the download folder (CP2SPConfig) and `fileName`, creates
  // the private delivery folder (a failure is ignored here and caught when copying)
  // and loads the breakpoint file if there is a usable one. A file name that is not
  // one plain path component leaves every path empty, so nothing is read or written.
  explicit CP2SPTaskProgress(const std::string& fileName);
  // Records the downloaded total in the breakpoint file when the file is unfinished.
  ~CP2SPTaskProgress();
  CP2SPTaskProgress(const CP2SPTaskProgress&) = delete;
  CP2SPTaskProgress& operator=(const CP2SPTaskProgress&) = delete;

  // Reads the header of the breakpoint file. False (DownloadedSize left as it was)
  // when there is none, it cannot be read, its sizes are unusable, or it says bytes
  // were downloaded but the working file is gone (then it is deleted as stale).
  bool LoadBreakPoint();
  // Writes a new breakpoint file from the service's block description `text` (kept
  // byte for byte, with the client's bookkeeping added) and loads its header. Any
  // working file left from before is removed: none of its bytes are accounted for.
  // A description that is not well-formed or whose blocks do not add up to the file
  // is refused. Failures are logged, shown to the user, and leave no breakpoint file.
  bool CreateFileBreakPoint(const std::string& text);

  // Header. DownloadedSize is -1 until a breakpoint file has been read.
  int64_t DownloadedSize() const { return downloadedSize_.load(); }
  int64_t FileSize() const { return fileSize_.load(); }
  int TaskResult() const { return taskResult_.load(); }
  int64_t BlockSize() const { return blockSize_.load(); }
  std::string FileMD5() const;
  const std::string& FileName() const { return fileName_; }
  int64_t DownloadedAtLoad() const { return downloadedAtLoad_.load(); }
  // ceil(FileSize / BlockSize); 0 until a usable header was read.
  int BlockCount() const;
  const std::string& WorkingPath() const { return workingPath_; }
  const std::string& DeliveryPath() const { return deliveryPath_; }
  const std::string& BreakPointPath() const { return breakPointPath_; }
  const std::string& CompletedPath() const { return completedPath_; }

  // Block lists (under queueMutex_).
  // Fills the lists from the breakpoint file at task start: the finished ids, then
  // up to ten of the highest unfinished blocks (highest first) ready to be taken and
  // the rest in file order behind them; opens the working file. When every block is
  // already finished it finishes the file at once. False when there is no usable
  // breakpoint file.
  bool PrepareQueues();
  // Hands out the next block and counts the caller on it. A thread that has just read
  // block `after` to its end gets the block after it when that one is free (it reads
  // on in the same answer); otherwise the highest blocks come first, then the middle
  // of the longest run of free blocks (its first block when nobody reads on into it).
  // When every unfinished block is already being downloaded, the first of them is
  // handed out again with one more reference, so a second source works on it. False
  // when nothing is left.
  // With `along` a new run starts close behind the other threads, with `runs` the
  // highest blocks go out from the lowest (see CBlockQueues::Select).
  bool SelectBlock(BlockRecord& block, BlockId after = BlockId(), bool along = false,
                   const RunReader* runs = nullptr);
  // See CBlockQueues::SetScatter.
  void SetBlockScatter(uint32_t seed) { queues_.SetScatter(seed); }
  // The first free block for which `wanted` holds, or a drawn one of them with scatter
  // (it must take no lock).
  bool SelectBlockWhere(BlockRecord& block, const std::function<bool(BlockId)>& wanted) {
    return queues_.SelectWhere(block, wanted);
  }
  // See CBlockQueues::WorkFor.
  bool WorkForAThread(uint64_t stallMs, const RunReader* runs = nullptr) const {
    return queues_.WorkFor(stallMs, runs);
  }
  // See CBlockQueues::ClaimRun and ReleaseClaims.
  BlockId ClaimRun(int owner, BlockId block, int maxBlocks, int claimers,
                   const std::function<bool(BlockId)>& eligible) {
    return queues_.ClaimRun(owner, block, maxBlocks, claimers, eligible);
  }
  void ReleaseClaims(int owner) { queues_.ReleaseClaims(owner); }
  // Whether `blockId` waits to be handed out (neither taken nor finished); a look only.
  bool IsBlockFree(BlockId blockId) const { return queues_.IsFree(blockId); }
  // Gives a thread's block back. With other threads still on it only the reference
  // goes; the last one out puts the block back in the queue. With `rollBack` (its
  // MD5 failed) the bytes counted for it are taken off the downloaded total.
  void ThrowBackBlock(BlockRecord block, bool rollBack);
  bool IsBlockFinished(BlockId blockId);
  // Stores the block's new downloaded count; returns the previous one, or -1 when the
  // block is not being downloaded.
  int64_t UpdateBlockProgress(const BlockRecord& block);
  bool FinishBlock(BlockId blockId);
  void CopyReadyQueue(std::vector<BlockRecord>& blocks);
  // The blocks finished (verified and committed) so far, as the lists know them.
  std::vector<BlockId> FinishedBlocks() const { return queues_.FinishedIds(); }
  // The blocks not finished (being downloaded or waiting), in file order.
  std::vector<BlockId> UnfinishedBlocks() const { return queues_.UnfinishedIds(); }
  // The blocks being downloaded now.
  std::vector<BlockId> BlocksBeingDownloaded() const { return queues_.DownloadingIds(); }
  // True once every block is finished. Lock free and without side effects; false
  // while nothing is known about the file.
  bool IsFinished() const;

  // Breakpoint file access.
  void GetFinishedBlock(std::vector<BlockId>& blockIds);
  // Every block not marked finished; also recomputes DownloadedSize as the sum of the
  // blocks' counts.
  void GetUnfinishedBlock(std::vector<BlockRecord>& blocks);
  // Records the block's downloaded count (and, when the block is whole, that it is
  // finished) in the breakpoint file. The file is replaced whole on every save, so a
  // crash leaves the old or the new table, never a part of one.
  bool UpdateBPFile(const BlockRecord& block);
  // 0 (the default): UpdateBPFile saves on every call. A save rewrites and syncs the
  // whole table, which costs milliseconds for a thousand blocks. Otherwise it saves
  // when the last save is at least `milliseconds` old and keeps the rest in memory
  // until the next save or FlushBreakPoint (reads of the file, finishing, destruction
  // and the first commit of the object's life flush too); a crash then costs at most
  // that much progress (the bytes are fetched again), never a block table that
  // disagrees with itself.
  void SetSaveInterval(uint32_t milliseconds) { table_.SetSaveInterval(milliseconds); }
  // Saves what UpdateBPFile kept in memory. True when nothing is left unsaved.
  bool FlushBreakPoint();

  // Data (the commit thread).
  // Checks the block's MD5 over the bytes already in the working file followed by
  // `data`, which must end the block.
  bool VerifyBlockData(const BlockRecord& block, const void* data, int64_t length);
  // The check of a block whose reader hashed all of its bytes: compares `digest` with
  // the block's MD5 (a mismatch is logged as VerifyBlockData logs it).
  bool CheckBlockDigest(const BlockRecord& block, const std::string& digest) const;
  // Reads `length` bytes from `offset` within finished block `blockId` of the working
  // file, for a peer that asked for them; the file is neither written nor closed
  // meanwhile. Returns the count read (cut at the block's end), -1 when the block is not
  // finished or the file is not open.
  int64_t ReadCommittedBlock(BlockId blockId, int64_t offset, void* buffer, int64_t length);
  // Writes into the working file; false unless every byte was written.
  bool WriteBlockData(int64_t offset, const void* data, int64_t length);
  // Commits one reservation: `data` holds the bytes that end at block.downloadedSize.
  // Writes them, records the progress, finishes the block when it is whole and
  // verified, and finishes the file after its last block.
  bool CommitBlockData(const BlockRecord& block, const void* data, int64_t length);
  // Whole-file check, delivery copy and rename into the completed file; sets
  // TaskResult. The breakpoint file goes only once the file is delivered (or found
  // corrupt), so a crash or a failed copy never throws a verified download away.
  bool FinishFile();
  // Removes the working file and the breakpoint file (a package that no longer
  // matches the server's); DownloadedSize becomes -1.
  void DeleteTaskFiles();
  // Ends a running task with kNoSourceLeft (once, logged).
  void FailNoSourceLeft();
  // Closes this task's working file and stops serving it to peers.
  void FreeBusyFile();

  // Process-wide (CBusyFiles): the one open mapping of a file, shared by the task's
  // writer and the readers that serve peers. Opens (creating at `size` bytes when new)
  // the file on first use; null (logged) when it cannot, or while another thread or
  // process is finishing that file.
  static CFileMappingFile* AddBusyFile(const std::string& path, int64_t size);
  // Closes every file AddBusyFile opened (task destruction).
  static void FreeAllBusyFiles();


 private:
  // The header read from the table; items (when given) fill the lists' view of
  // every block and the downloaded total.
  bool LoadHeader(std::vector<BlockTableItem>* items);
  // Records from the table's items: the finished ids and/or the unfinished blocks
  // (the latter also refreshes the list of every block and DownloadedSize).
  void SortItems(const std::vector<BlockTableItem>& items, std::vector<BlockId>* finished,
                 std::vector<BlockRecord>* unfinished);
  // Finishes under the cross-process finish event, so that nobody opens the file
  // while it is checked, copied and renamed.
  void FinishUnderEvent();
  // Ends the task with kWorkingFileFailed (once) and logs why.
  void FailWorkingFile(const char* why);
  BlockRecord MakeRecord(BlockId blockId, const std::string& blockMD5, int64_t downloaded) const;

  const std::string fileName_;
  std::string downloadDir_;
  std::string workingPath_;
  std::string deliveryPath_;
  std::string breakPointPath_;
  std::string completedPath_;

  mutable std::mutex headerMutex_;  // fileMD5_
  std::string fileMD5_;
  std::atomic<int64_t> blockSize_{0};
  std::atomic<int64_t> downloadedSize_{-1};
  std::atomic<int64_t> fileSize_{0};
  std::atomic<int> taskResult_{kRunning};
  std::atomic<bool> committedThisRun_{false};
  std::atomic<int64_t> downloadedAtLoad_{0};
  std::mutex totalMutex_;  // "UpdateDownloadedSize": read-modify-writes of the total

  CBlockTable table_;
  CBlockQueues queues_;
  CWorkingFile working_;
  CRunningDigest digest_;
};
