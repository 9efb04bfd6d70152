/*
 * Tests that the shared-file store serves peers only verified bytes of a package, looked up by the
 * MD5 of the whole file. The bytes can come from a running task registered with AddWorkingFile,
 * from tables and completed files found in the download folder with no task, or from a task's
 * completed file once it has finished. Partly builds a task over pattern bytes and commits the
 * chosen blocks. Each test then checks VerifiedBlocks, ListShared and ReadVerified, and TearDown
 * frees the working-file mappings.
 */
#include "p2sp/shared_file_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/md5.h"
#include "p2sp/p2sp_config.h"
#include "p2sp/task_progress.h"
#include "tests/p2sp/block_description.h"
#include "tests/p2sp/download_driver.h"
#include "tests/support/temp_dir.h"

namespace {

// Every task here uses 16-byte blocks, so 40 bytes make blocks 1 and 2 of 16 bytes and block 3 of
// 8. Block N starts at (N-1)*16.
constexpr int64_t kBlock = 16;

class SharedFileStoreTest : public ::testing::Test {
 protected:
  // The .bp tables, .p2sp working files and completed files of every task resolve under work/,
  // which the folder scan below reads.
  void SetUp() override { ASSERT_TRUE(CP2SPConfig::SetDownloadDir(dir_.Path() + "work")); }
  void TearDown() override { CP2SPTaskProgress::FreeAllBusyFiles(); }

  std::string Work(const std::string& name) const { return dir_.Path() + "work/" + name; }

  // A task over `bytes` in 16-byte blocks whose blocks `ids` are committed.
  std::unique_ptr<CP2SPTaskProgress> Partly(const std::string& bytes, const std::string& name,
                                            const std::vector<int>& ids) {
    auto progress = std::make_unique<CP2SPTaskProgress>(name);
    EXPECT_TRUE(progress->CreateFileBreakPoint(kttest::MakeBlockDescription(bytes, kBlock)));
    EXPECT_TRUE(progress->PrepareQueues());
    // SelectBlock hands each block out once with reference 1 before it shares any, so the loop
    // ends at the first shared block and `taken` holds each block exactly once. Only blocks listed
    // in ids are fed: ids {2} over 40 bytes commits bytes 16..31 alone.
    std::vector<BlockRecord> taken;
    BlockRecord block;
    while (progress->SelectBlock(block) && block.reference == 1) taken.push_back(block);
    for (const BlockRecord& record : taken) {
      if (std::find(ids.begin(), ids.end(), record.blockId.Value()) != ids.end()) {
        EXPECT_TRUE(kttest::FeedBlock(*progress, record, bytes, kBlock, {}));
      }
    }
    return progress;
  }

  static std::string Read(const std::string& key, int64_t offset, int64_t length,
                          SharedRead::Status& status) {
    std::string buffer(static_cast<size_t>(length), '\0');
    const SharedRead read =
        CSharedFileStore::Instance().ReadVerified(key, offset, buffer.data(), length);
    status = read.status;
    // On success the buffer is cut to read.count. On any other status it is emptied, so a failed
    // read compares equal to "".
    buffer.resize(read.Ok() ? static_cast<size_t>(read.count) : 0);
    return buffer;
  }

  kttest::TempDir dir_;
};

// Returns a pointer into `entries`, valid only while that vector lives, or nullptr when no entry
// has the key.
const ISharedFiles::Entry* FindEntry(const std::vector<ISharedFiles::Entry>& entries,
                                     const std::string& key) {
  for (const auto& entry : entries) {
    if (entry.fileKey == key) return &entry;
  }
  return nullptr;
}

// Sorted, so the checks do not depend on the order in which the store lists ids.
std::vector<int> Values(const std::vector<BlockId>& ids) {
  std::vector<int> values;
  for (BlockId id : ids) values.push_back(id.Value());
  std::sort(values.begin(), values.end());
  return values;
}

TEST_F(SharedFileStoreTest, RunningTaskServesItsVerifiedBlocksOnly) {
  const std::string bytes = kttest::PatternBytes(40, 3);
  const std::string key = MD5OfText(bytes);
  auto progress = Partly(bytes, "run.exe", {2});
  CSharedFileStore& store = CSharedFileStore::Instance();
  store.AddWorkingFile(*progress);
  // Starts true so the check sees the store clear it for a partly downloaded file.
  bool full = true;
  std::vector<BlockId> ids;
  ASSERT_TRUE(store.VerifiedBlocks(key, full, ids));
  EXPECT_FALSE(full);
  EXPECT_EQ(Values(ids), std::vector<int>{2});

  // Only block 2 (bytes 16..31) is verified. Offset 20 with length 100 gets the 12 bytes up to
  // that block's end, offset 0 falls in unverified block 1, and offset 40 equals the file size.
  struct Case {
    int64_t offset, length;
    SharedRead::Status status;
    std::string bytes;
  } cases[] = {
      {16, 16, SharedRead::Status::kData, bytes.substr(16, 16)},
      {20, 100, SharedRead::Status::kData, bytes.substr(20, 12)},  // cut at the block's end
      {0, 4, SharedRead::Status::kNotShared, ""},                  // not verified yet
      {40, 4, SharedRead::Status::kEndOfFile, ""},
  };
  for (const Case& c : cases) {
    SharedRead::Status status;
    EXPECT_EQ(Read(key, c.offset, c.length, status), c.bytes) << c.offset;
    EXPECT_EQ(status, c.status) << c.offset;
  }
  // Once the task is unregistered the same range is no longer served, even though the task object
  // still exists.
  store.RemoveWorkingFile(*progress);
  SharedRead::Status status;
  Read(key, 16, 16, status);
  EXPECT_EQ(status, SharedRead::Status::kNotShared);
}

TEST_F(SharedFileStoreTest, FolderScanFindsPartialAndCompletedFilesWithoutATask) {
  const std::string partial = kttest::PatternBytes(48, 5);
  // Three blocks, with 1 and 3 committed. The task is destroyed at once, so the scan finds only
  // its files on disk.
  Partly(partial, "part.exe", {1, 3}).reset();  // its task is gone; the table stays
  const std::string complete = kttest::PatternBytes(30, 6);
  kttest::WriteFile(Work("done.exe"), complete);
  // A copy of the table taken before serving, compared again at the end.
  const std::string untouched = kttest::ReadFile(Work("part.exe.bp"));

  const std::vector<ISharedFiles::Entry> entries = CSharedFileStore::Instance().ListShared(nullptr);
  const ISharedFiles::Entry* part = FindEntry(entries, MD5OfText(partial));
  ASSERT_NE(part, nullptr);
  EXPECT_FALSE(part->full);
  EXPECT_EQ(Values(part->verified), (std::vector<int>{1, 3}));
  const ISharedFiles::Entry* done = FindEntry(entries, MD5OfText(complete));
  ASSERT_NE(done, nullptr);
  EXPECT_TRUE(done->full);

  SharedRead::Status status;
  // Offset 32 lies in verified block 3 (32..47), so 64 bytes are cut to 16, and offset 16 lies in
  // unverified block 2. The 30-byte completed file serves 20 bytes from offset 10 and reports end
  // of file at 30, and an unknown key is not shared.
  EXPECT_EQ(Read(MD5OfText(partial), 32, 64, status), partial.substr(32, 16));
  EXPECT_EQ(status, SharedRead::Status::kData);
  Read(MD5OfText(partial), 16, 4, status);
  EXPECT_EQ(status, SharedRead::Status::kNotShared);
  EXPECT_EQ(Read(MD5OfText(complete), 10, 100, status), complete.substr(10));
  Read(MD5OfText(complete), 30, 1, status);
  EXPECT_EQ(status, SharedRead::Status::kEndOfFile);
  Read(std::string(32, 'a'), 0, 1, status);
  EXPECT_EQ(status, SharedRead::Status::kNotShared);
  // Serving never writes the table.
  EXPECT_EQ(kttest::ReadFile(Work("part.exe.bp")), untouched);
}

// 32 bytes make exactly two blocks, so committing both finishes the task and moves the working
// file to whole.exe. After removal the store still serves it as a full file.
TEST_F(SharedFileStoreTest, FinishedTaskLeavesItsCompletedFileServedWhole) {
  const std::string bytes = kttest::PatternBytes(32, 7);
  auto progress = Partly(bytes, "whole.exe", {1, 2});
  ASSERT_EQ(progress->TaskResult(), CP2SPTaskProgress::kFinished);
  CSharedFileStore::Instance().RemoveWorkingFile(*progress);
  bool full = false;
  std::vector<BlockId> ids;
  ASSERT_TRUE(CSharedFileStore::Instance().VerifiedBlocks(MD5OfText(bytes), full, ids));
  EXPECT_TRUE(full);
  SharedRead::Status status;
  EXPECT_EQ(Read(MD5OfText(bytes), 0, 32, status), bytes);
}

}  // namespace
