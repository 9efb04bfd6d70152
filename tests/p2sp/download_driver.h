// Plays a download task's threads against a progress object, from bytes in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "p2sp/task_progress.h"

namespace kttest {

// Reads `block` from `source` in pieces of `unit` bytes (from where the block
// stands) and commits each piece as the commit thread does; the piece that ends the
// block is verified first and, when its check fails, the block is rolled back.
// `afterCommit` runs after every commit with the block and the bytes committed.
// False when the check failed or a commit was refused.
bool FeedBlock(CP2SPTaskProgress& progress, BlockRecord block, const std::string& source,
               int64_t unit,
               const std::function<void(const BlockRecord&, int64_t)>& afterCommit = {});

// Takes and feeds blocks until SelectBlock hands out none; the number of blocks fed.
int FeedAll(CP2SPTaskProgress& progress, const std::string& source, int64_t unit,
            const std::function<void(const BlockRecord&, int64_t)>& afterCommit = {});

}  // namespace kttest
