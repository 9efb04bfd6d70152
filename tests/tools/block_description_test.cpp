// The block description that the upgrade-information service hands out, byte for byte
// as the simulator's earlier maker wrote it (the texts below are its output).
#include "tools/release/block_description.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/tools/tool_run.h"

namespace {

using kttest::TempDir;
using kttest::WriteFile;

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + 3) % 251);
  return bytes;
}

struct DescribeCase {
  const char* name;
  size_t fileSize;
  int64_t blockSize;
  const char* encoding;
  const char* expected;
};

const DescribeCase kCases[] = {
    {"EmptyFile", 0, 4, "UTF-8",
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<KTFileBlockInfo "
     "FileMD5=\"d41d8cd98f00b204e9800998ecf8427e\" "
     "BlockSize=\"4\" FileSize=\"0\"></KTFileBlockInfo>\n"},
    {"OneShortBlock", 5, 8, "UTF-8",
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<KTFileBlockInfo "
     "FileMD5=\"e318134e0ab2b7ab76c3876039f1c956\" "
     "BlockSize=\"8\" "
     "FileSize=\"5\"><BlockItem><BlockId>1</BlockId><BlockMD5>e318134e0ab2b7ab76c3876039f1c956"
     "</BlockMD5></BlockItem></KTFileBlockInfo>\n"},
    {"ExactMultiple", 12, 4, "UTF-8",
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<KTFileBlockInfo "
     "FileMD5=\"f872e64a6563c1fbdd486519ceda7581\" "
     "BlockSize=\"4\" "
     "FileSize=\"12\"><BlockItem><BlockId>1</BlockId><BlockMD5>12508583d13baad57b58e0726ea91e98"
     "</BlockMD5></BlockItem><BlockItem><BlockId>2</"
     "BlockId><BlockMD5>da6c56969ff19daf215df520e6739e19</BlockMD5>"
     "</BlockItem><BlockItem><BlockId>3</BlockId><BlockMD5>4a6336e3f4b1e26c31c98279f6163218</"
     "BlockMD5></BlockItem>"
     "</KTFileBlockInfo>\n"},
    {"LastShortBlockGbk", 10, 4, "GBK",
     "<?xml version=\"1.0\" encoding=\"GBK\"?>\n<KTFileBlockInfo "
     "FileMD5=\"de1951cfd0dbdefcba237c7fd286b9e0\" "
     "BlockSize=\"4\" "
     "FileSize=\"10\"><BlockItem><BlockId>1</BlockId><BlockMD5>12508583d13baad57b58e0726ea91e98"
     "</BlockMD5></BlockItem><BlockItem><BlockId>2</"
     "BlockId><BlockMD5>da6c56969ff19daf215df520e6739e19</BlockMD5>"
     "</BlockItem><BlockItem><BlockId>3</BlockId><BlockMD5>7caf5d419e01d88e60af6d2f0d15a950</"
     "BlockMD5></BlockItem>"
     "</KTFileBlockInfo>\n"},
    {"EncodingAsWritten", 10, 4, "utf-8",
     "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KTFileBlockInfo "
     "FileMD5=\"de1951cfd0dbdefcba237c7fd286b9e0\" "
     "BlockSize=\"4\" "
     "FileSize=\"10\"><BlockItem><BlockId>1</BlockId><BlockMD5>12508583d13baad57b58e0726ea91e98"
     "</BlockMD5></BlockItem><BlockItem><BlockId>2</"
     "BlockId><BlockMD5>da6c56969ff19daf215df520e6739e19</BlockMD5>"
     "</BlockItem><BlockItem><BlockId>3</BlockId><BlockMD5>7caf5d419e01d88e60af6d2f0d15a950</"
     "BlockMD5></BlockItem>"
     "</KTFileBlockInfo>\n"},
    // Blocks larger than the pieces the file is read in.
    {"BlocksLargerThanOneRead", 2621440, 1572864, "UTF-8",
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<KTFileBlockInfo "
     "FileMD5=\"a77d95d7b8235e4f174745a9c7bfe5da\" "
     "BlockSize=\"1572864\" FileSize=\"2621440\"><BlockItem><BlockId>1</BlockId><BlockMD5>"
     "f57042bbc379ed2e9fa5dee9ef319dc5</BlockMD5></BlockItem><BlockItem><BlockId>2</"
     "BlockId><BlockMD5>"
     "22f4fa99db0dc40f5f09b0a0e59a7509</BlockMD5></BlockItem></KTFileBlockInfo>\n"},
};

void PrintTo(const DescribeCase& c, std::ostream* os) {
  *os << c.name;
}

class BlockDescriptionTest : public testing::TestWithParam<DescribeCase> {};

TEST_P(BlockDescriptionTest, MatchesTheServiceTextByteForByte) {
  const DescribeCase& c = GetParam();
  TempDir dir;
  WriteFile(dir.File("pkg.bin"), Pattern(c.fileSize));
  std::string text;
  std::string why;
  ASSERT_TRUE(DescribeBlocks(dir.File("pkg.bin"), c.blockSize, c.encoding, text, why)) << why;
  EXPECT_EQ(text, c.expected);
  // The command prints exactly that, trailing line end included.
  const kttest::ToolRun run =
      kttest::RunTool(dir.Path(), {"describe", "pkg.bin", "--block-size",
                                   std::to_string(c.blockSize), "--encoding", c.encoding});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Sizes, BlockDescriptionTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<DescribeCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
