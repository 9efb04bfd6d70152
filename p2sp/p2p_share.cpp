/*
 * Lets peers read a downloading task's committed blocks by installing, under the file's MD5 text,
 * a reader that maps file offsets to blocks.
 */
#include "p2sp/p2p_share.h"

#include "p2sp/task_progress.h"

void ShareWorkingFile(CP2SPTaskProgress& progress) {
  const std::string key = progress.FileMD5();
  if (key.empty()) return;
  P2PShare().SetWorkingReader(key, [&progress](int64_t offset, void* buffer, int64_t length) {
    const int64_t blockSize = progress.BlockSize();
    if (blockSize <= 0 || offset < 0 || length < 0) return int64_t{-1};
    // Only whole, verified blocks are served; a read is cut at its block's end.
    const int64_t blockId = offset / blockSize + 1;
    // Block ids start at 1: with 1024-byte blocks, offset 2500 reads block 3 from its byte 452.
    if (blockId > progress.BlockCount()) return int64_t{-1};
    return progress.ReadCommittedBlock(BlockId(static_cast<int>(blockId)), offset % blockSize, buffer,
                                       length);
  });
}

void UnshareWorkingFile(CP2SPTaskProgress& progress) {
  const std::string key = progress.FileMD5();
  if (!key.empty()) P2PShare().SetWorkingReader(key, {});
}
