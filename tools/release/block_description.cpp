/*
 * Cuts a file into fixed-size blocks and writes its XML block description. One MD5 is kept per
 * block and one for the whole file, and both are fed from the same reads. No read crosses a block
 * boundary, so each block's digest ends exactly when its byte count reaches the block size.
 */
#include "tools/release/block_description.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "common/md5.h"
#include "common/text.h"
#include "platform/file.h"

bool IsBlockDescriptionEncoding(const std::string& encoding) {
  return EqualsNoCase(encoding, "UTF-8") || EqualsNoCase(encoding, "GBK");
}

bool DescribeBlocks(const std::string& path, int64_t blockSize, const std::string& encoding,
                    std::string& text, std::string& why) {
  if (blockSize < 1) {
    why = "the block size must be a positive number of bytes";
    return false;
  }
  // The name goes into the XML declaration as it stands, so only known names pass.
  if (!IsBlockDescriptionEncoding(encoding)) {
    why = "the encoding must be UTF-8 or GBK";
    return false;
  }
  platform::File file;
  if (!file.Open(path, platform::File::Mode::kRead)) {
    why = "the file '" + path + "' cannot be read";
    return false;
  }
  // Read in pieces of at most 1 MiB, so a large block size costs no more memory.
  std::vector<unsigned char> piece(static_cast<size_t>(std::min<int64_t>(blockSize, 1 << 20)));
  CMD5 whole;
  std::unique_ptr<CMD5> current;
  int64_t inBlock = 0;
  int64_t blockId = 0;
  int64_t size = 0;
  std::string items;
  auto endBlock = [&] {
    items += StrFormat("<BlockItem><BlockId>%lld</BlockId><BlockMD5>%s</BlockMD5></BlockItem>",
                       static_cast<long long>(blockId), current->HexDigest().c_str());
    current.reset();
    inBlock = 0;
  };
  for (;;) {
    // Only the bytes left in the current block are requested. With blockSize 3 MiB and 1 MiB
    // pieces, each block takes three full reads, and a short read simply loops again.
    const size_t want = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(piece.size()), blockSize - inBlock));
    const long got = file.Read(piece.data(), want);
    if (got < 0) {
      why = "reading '" + path + "' failed";
      return false;
    }
    if (got == 0) break;
    // A block's digest starts only once bytes arrive. A file of exactly two blocks therefore
    // yields two items and no empty third one, and an empty file yields no items and FileSize 0.
    if (!current) {
      current = std::make_unique<CMD5>();
      ++blockId;
    }
    current->Update(piece.data(), static_cast<size_t>(got));
    whole.Update(piece.data(), static_cast<size_t>(got));
    inBlock += got;
    size += got;
    if (inBlock == blockSize) endBlock();
  }
  // This closes the last, shorter block: 7 bytes in blocks of 3 give blocks 1, 2 and 3, the last
  // holding 1 byte.
  if (current) endBlock();
  text = StrFormat("<?xml version=\"1.0\" encoding=\"%s\"?>\n", encoding.c_str());
  text += StrFormat("<KTFileBlockInfo FileMD5=\"%s\" BlockSize=\"%lld\" FileSize=\"%lld\">",
                    whole.HexDigest().c_str(), static_cast<long long>(blockSize),
                    static_cast<long long>(size));
  text += items + "</KTFileBlockInfo>\n";
  return true;
}
