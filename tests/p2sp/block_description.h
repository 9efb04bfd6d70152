// Block descriptions as the version-check service hands them over, made from a
// file's bytes (or from its digests, for files too large to hold in memory).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kttest {

// <KTFileBlockInfo FileMD5 BlockSize FileSize> with one
// <BlockItem><BlockId/><BlockMD5/></BlockItem> per block, in block order, under an
// XML declaration naming `encoding`.
std::string MakeBlockDescription(const std::string& fileMD5, int64_t blockSize, int64_t fileSize,
                                 const std::vector<std::string>& blockMD5s,
                                 const std::string& encoding = "UTF-8");
std::string MakeBlockDescription(const std::string& bytes, int64_t blockSize,
                                 const std::string& encoding = "UTF-8");

// Reproducible bytes that differ from block to block.
std::string PatternBytes(size_t size, uint32_t seed = 1);

}  // namespace kttest
