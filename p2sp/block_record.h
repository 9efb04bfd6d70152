// One block of the package as the scheduler hands it around.
#pragma once

#include <cstdint>
#include <string>

#include "common/block_id.h"

struct BlockRecord {
  std::string fileName;
  std::string fileMD5;
  BlockId blockId;             // from 1
  int64_t blockPos = 0;        // where the block starts: blockId.Offset(header block size)
  int64_t blockSize = 0;       // the header block size; the last block holds the rest
  std::string blockMD5;        // expected digest text of the block's bytes
  int64_t downloadedSize = 0;  // bytes of the block counted so far
  bool verified = false;       // the commit of the block's last bytes checked its MD5
  int reference = 0;           // download threads working on the block
  int verifyFailures = 0;
};
