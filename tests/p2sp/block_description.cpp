/*
 * Builds block-description XML for tests and seeded test bytes. The byte-based overload cuts the
 * bytes into blocks, hashes each block and the whole file, then passes those digests to the
 * digest-based overload, which writes the XML.
 */
#include "tests/p2sp/block_description.h"

#include <algorithm>

#include "common/md5.h"
#include "common/text.h"

namespace kttest {

std::string MakeBlockDescription(const std::string& fileMD5, int64_t blockSize, int64_t fileSize,
                                 const std::vector<std::string>& blockMD5s,
                                 const std::string& encoding) {
  std::string text = StrFormat("<?xml version=\"1.0\" encoding=\"%s\"?>\n", encoding.c_str());
  text += StrFormat("<KTFileBlockInfo FileMD5=\"%s\" BlockSize=\"%lld\" FileSize=\"%lld\">\n",
                    fileMD5.c_str(), static_cast<long long>(blockSize),
                    static_cast<long long>(fileSize));
  // Block ids are 1-based and follow the vector's order, so three digests become BlockId 1, 2 and
  // 3.
  for (size_t i = 0; i < blockMD5s.size(); ++i) {
    text += StrFormat(
        "  <BlockItem>\n    <BlockId>%zu</BlockId>\n    <BlockMD5>%s</BlockMD5>\n"
        "  </BlockItem>\n",
        i + 1, blockMD5s[i].c_str());
  }
  text += "</KTFileBlockInfo>\n";
  return text;
}

std::string MakeBlockDescription(const std::string& bytes, int64_t blockSize,
                                 const std::string& encoding) {
  std::vector<std::string> blocks;
  // blockSize must be positive, or pos never advances. For 10 bytes and blockSize 4, blocks start
  // at 0, 4 and 8 with sizes 4, 4 and 2, so only the last is short; empty bytes give no blocks.
  for (size_t pos = 0; pos < bytes.size(); pos += static_cast<size_t>(blockSize)) {
    const size_t size = std::min(bytes.size() - pos, static_cast<size_t>(blockSize));
    blocks.push_back(MD5OfBuffer(bytes.data() + pos, size));
  }
  return MakeBlockDescription(MD5OfBuffer(bytes.data(), bytes.size()), blockSize,
                              static_cast<int64_t>(bytes.size()), blocks, encoding);
}

std::string PatternBytes(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  // The seed is mixed first. Each byte is then the top 8 bits of a state advanced once per byte,
  // so the same seed always gives the same bytes.
  uint32_t state = seed * 2654435761u + 1;
  for (char& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

}  // namespace kttest
