// The whole-file MD5, computed as the committed front of the file grows, so that
// finishing needs no second pass over the file. Nothing of it is stored: after a
// restart it begins again at the first block (the finished blocks are read back as
// the front passes them). Reset when the lists are prepared; advanced by the commit
// thread after each finished block; taken (empty when incomplete or abandoned after a
// failed read, then the finish reads the file) when the file is finished. One mutex
// guards it; the working file's is taken inside it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/block_id.h"

class CMD5;

class CRunningDigest {
 public:
  // Adds every byte of block `id` to `md5`; false when they cannot be read.
  using HashBlock = std::function<bool(BlockId id, CMD5& md5)>;

  CRunningDigest();
  ~CRunningDigest();

  void Reset(int blockCount, const std::vector<BlockId>& finished);
  // Block `id` is finished: hashes every block the front can now pass.
  void Advance(BlockId id, const HashBlock& hashBlock);
  // The digest when every block went in; empty otherwise. Ends the running digest.
  std::string Take();

 private:
  std::mutex mutex_;
  std::unique_ptr<CMD5> md5_;
  int blocksHashed_ = 0;        // blocks 1..blocksHashed_ are in md5_
  std::vector<bool> finished_;  // by block id
};
