/*
 * Builds the whole-file MD5 strictly in block order: the front moves only over an unbroken run of
 * finished blocks from block 1, so blocks finished out of order wait until the gap before them
 * fills.
 */
#include "p2sp/running_digest.h"

#include "common/md5.h"

CRunningDigest::CRunningDigest() = default;
CRunningDigest::~CRunningDigest() = default;

void CRunningDigest::Reset(int blockCount, const std::vector<BlockId>& finished) {
  std::lock_guard<std::mutex> guard(mutex_);
  md5_ = std::make_unique<CMD5>();
  blocksHashed_ = 0;
  // Ids start at 1, so slot 0 stays unused; ids out of range are ignored.
  finished_.assign(static_cast<size_t>(blockCount) + 1, false);
  for (BlockId id : finished) {
    if (id.IsValid() && id.Value() < static_cast<int>(finished_.size())) {
      finished_[static_cast<size_t>(id.Value())] = true;
    }
  }
}

void CRunningDigest::Advance(BlockId id, const HashBlock& hashBlock) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!md5_ || !id.IsValid() || id.Value() >= static_cast<int>(finished_.size())) return;
  finished_[static_cast<size_t>(id.Value())] = true;
  const int blocks = static_cast<int>(finished_.size()) - 1;
  // After Reset with blocks 1 and 3 finished nothing is hashed; Advance(2) then hashes 1, 2 and 3
  // and stops before the first unfinished block.
  while (blocksHashed_ < blocks && finished_[static_cast<size_t>(blocksHashed_) + 1]) {
    if (!hashBlock(BlockId(blocksHashed_ + 1), *md5_)) {
      // Left to the pass over the whole file when it is finished.
      md5_.reset();
      return;
    }
    ++blocksHashed_;
  }
}

std::string CRunningDigest::Take() {
  std::lock_guard<std::mutex> guard(mutex_);
  const int blocks = static_cast<int>(finished_.size()) - 1;
  std::string text;
  if (md5_ && blocks > 0 && blocksHashed_ == blocks) text = md5_->HexDigest();
  // Reset either way, so Advance does nothing until the next Reset.
  md5_.reset();
  return text;
}
