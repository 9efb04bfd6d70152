// The block description of a package: the text the upgrade-information service hands
// out as the package's "blocksInfo", from which the updater builds its breakpoint file
// and checks every block it downloads.
//
//   <?xml version="1.0" encoding="UTF-8"?>
//   <KTFileBlockInfo FileMD5=".." BlockSize=".." FileSize=".."><BlockItem>...
//
// The second line holds every block as
// <BlockItem><BlockId>1</BlockId><BlockMD5>..</BlockMD5></BlockItem>, with nothing between
// the items, and ends in "</KTFileBlockInfo>"; both lines end in "\n". Digests are
// lower-case hex, blocks count from 1.
#pragma once

#include <cstdint>
#include <string>

// The encodings the description may name in its XML declaration.
bool IsBlockDescriptionEncoding(const std::string& encoding);

// The description of the file at `path` cut into blocks of `blockSize` bytes (the last
// one shorter), with `encoding` as written in the declaration. False with `why` set for
// a block size below 1, an encoding other than UTF-8 or GBK, or a file that cannot be
// read.
bool DescribeBlocks(const std::string& path, int64_t blockSize, const std::string& encoding,
                    std::string& text, std::string& why);
