/*
 * Feeds a task's progress from an in-memory copy of the file. FeedAll keeps selecting blocks, and
 * FeedBlock commits each one in unit-sized pieces, verifying the block when its last piece
 * arrives.
 */
#include "tests/p2sp/download_driver.h"

#include <algorithm>

namespace kttest {

bool FeedBlock(CP2SPTaskProgress& progress, BlockRecord block, const std::string& source,
               int64_t unit, const std::function<void(const BlockRecord&, int64_t)>& afterCommit) {
  // The block is a copy, so its progress is only reported through CommitBlockData and afterCommit.
  // With blockSize 10 and unit 4, the pieces are 4, 4 and 2.
  while (block.downloadedSize < block.blockSize) {
    const int64_t n = std::min(unit, block.blockSize - block.downloadedSize);
    const std::string data = source.substr(
        static_cast<size_t>(block.blockPos + block.downloadedSize), static_cast<size_t>(n));
    block.downloadedSize += n;
    if (block.downloadedSize == block.blockSize) {
      // Verification comes before the final commit; on failure the block restarts at zero and is
      // given back uncommitted.
      block.verified = progress.VerifyBlockData(block, data.data(), n);
      if (!block.verified) {
        block.verifyFailures += 1;
        block.downloadedSize = 0;
        progress.ThrowBackBlock(block, true);
        return false;
      }
    }
    if (!progress.CommitBlockData(block, data.data(), n)) return false;
    if (afterCommit) afterCommit(block, n);
  }
  return true;
}

int FeedAll(CP2SPTaskProgress& progress, const std::string& source, int64_t unit,
            const std::function<void(const BlockRecord&, int64_t)>& afterCommit) {
  int fed = 0;
  BlockRecord block;
  // Blocks that fail verification still count in fed, and a block given back may be selected
  // again.
  while (!progress.IsFinished() && progress.SelectBlock(block)) {
    FeedBlock(progress, block, source, unit, afterCommit);
    ++fed;
  }
  return fed;
}

}  // namespace kttest
