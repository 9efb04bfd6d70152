// The engine's shared files as the P2P client sees them: what the download folder
// holds, what the tasks register and announce, and reads of verified bytes only.
#include "p2sp/shared_file_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <utility>

#include "common/md5.h"
#include "p2sp/p2sp_config.h"
#include "p2sp/task_progress.h"
#include "platform/file.h"
#include "tests/support/block_ids.h"
#include "tests/support/temp_dir.h"

namespace {

using kttest::Ids;

// Stands in for the P2P client: records what the engine announces.
class RecordingAnnouncer : public IShareAnnouncer {
 public:
  RecordingAnnouncer() { ShareAnnouncerSlot::Set(this); }
  ~RecordingAnnouncer() override { ShareAnnouncerSlot::Set(nullptr); }
  bool Announce(const std::string& key, const std::vector<BlockId>& ids) override {
    std::lock_guard<std::mutex> guard(mutex);
    calls.emplace_back(key, ids);
    return true;
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::vector<BlockId>>> calls;
};

class SharedFileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CP2SPConfig::SetDownloadDir(dir_.Path().substr(0, dir_.Path().size() - 1)));
  }
  void TearDown() override { CP2SPTaskProgress::FreeAllBusyFiles(); }

  // A file of the download folder with content unique to the test; its key.
  std::string Put(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_.File(name), std::ios::binary) << bytes;
    return MD5OfBuffer(bytes.data(), bytes.size());
  }

  CSharedFileStore& store_ = CSharedFileStore::Instance();
  kttest::TempDir dir_;
};

TEST_F(SharedFileStoreTest, FolderScanListsCompletedFilesAndClearsStaleShares) {
  const std::string bytes = "completed package " + dir_.Path();
  const std::string key = Put("done.bin", bytes);
  Put("old.shr", "stale");
  const std::vector<ISharedFiles::Entry> entries = store_.ListShared(nullptr);
  bool listed = false;
  for (const ISharedFiles::Entry& entry : entries) {
    if (entry.fileKey != key) continue;
    listed = true;
    EXPECT_TRUE(entry.full);
    EXPECT_TRUE(entry.verified.empty());
  }
  EXPECT_TRUE(listed);
  EXPECT_FALSE(platform::FileExists(dir_.File("old.shr")));
  EXPECT_EQ(store_.Filename(key), "done.bin");
  bool full = false;
  std::vector<BlockId> ids;
  ASSERT_TRUE(store_.VerifiedBlocks(key, full, ids));
  EXPECT_TRUE(full);

  struct Case {
    int64_t offset;
    int64_t length;
    SharedRead::Status status;
    int64_t count;
  } cases[] = {
      {0, 5, SharedRead::Status::kData, 5},
      {9, 100, SharedRead::Status::kData, static_cast<int64_t>(bytes.size()) - 9},
      {static_cast<int64_t>(bytes.size()), 5, SharedRead::Status::kEndOfFile, 0},
  };
  for (const Case& c : cases) {
    char buffer[256] = {};
    const SharedRead read = store_.ReadVerified(key, c.offset, buffer, c.length);
    ASSERT_EQ(read.status, c.status) << c.offset;
    ASSERT_EQ(read.count, c.count) << c.offset;
    EXPECT_EQ(std::string(buffer, read.count), bytes.substr(c.offset, read.count)) << c.offset;
  }
  char buffer[8];
  EXPECT_EQ(store_.ReadVerified(std::string(32, 'b'), 0, buffer, 8).status,
            SharedRead::Status::kNotShared);
  EXPECT_FALSE(store_.VerifiedBlocks(std::string(32, 'b'), full, ids));
}

TEST_F(SharedFileStoreTest, PartialSharesAddUpAndAFullFileIsLeftAlone) {
  RecordingAnnouncer announcer;
  const std::string key = MD5OfText("partial " + dir_.Path());
  ASSERT_TRUE(store_.SharePartial("pkg.bin", key, Ids({1, 2})));
  ASSERT_TRUE(store_.SharePartial("pkg.bin", key, Ids({2, 3})));
  EXPECT_EQ(store_.Filename(key), "pkg.bin.p2sp");
  bool full = true;
  std::vector<BlockId> ids;
  ASSERT_TRUE(store_.VerifiedBlocks(key, full, ids));
  EXPECT_FALSE(full);
  EXPECT_EQ(ids, Ids({1, 2, 3}));
  ASSERT_EQ(announcer.calls.size(), 2u);
  EXPECT_EQ(announcer.calls[1], std::make_pair(key, Ids({2, 3})));

  // A full file is announced once and then left alone.
  store_.SetFull(key, true);
  EXPECT_TRUE(store_.SharePartial("pkg.bin", key, Ids({4})));
  EXPECT_EQ(announcer.calls.size(), 2u);
  ASSERT_TRUE(store_.VerifiedBlocks(key, full, ids));
  EXPECT_TRUE(full);
  EXPECT_EQ(ids, Ids({1, 2, 3}));
  // Withdrawn (the file is closed): served no more.
  store_.SetFilename(key, "");
  EXPECT_FALSE(store_.VerifiedBlocks(key, full, ids));
}

TEST_F(SharedFileStoreTest, FileStillDownloadingIsServedThroughItsTasksReads) {
  RecordingAnnouncer announcer;
  const std::string content(4000, 'c');
  const std::string key = MD5OfText("working " + dir_.Path());
  std::ofstream(dir_.File("pkg.bin.p2sp"), std::ios::binary) << content;
  ASSERT_TRUE(store_.SharePartial("pkg.bin", key, Ids({1, 2})));
  // The task's reader: only what it has committed (here: from offset 1000 on).
  store_.SetWorkingReader(key, [](int64_t offset, void* buffer, int64_t length) -> int64_t {
    if (offset < 1000) return -1;
    std::memset(buffer, 'Z', static_cast<size_t>(length));
    return length;
  });
  char bytes[100] = {};
  EXPECT_FALSE(store_.ReadVerified(key, 0, bytes, 100).Ok());
  const SharedRead committed = store_.ReadVerified(key, 2000, bytes, 100);
  ASSERT_TRUE(committed.Ok());
  ASSERT_EQ(committed.count, 100);
  EXPECT_EQ(std::string(bytes, 100), std::string(100, 'Z'));
  // Withdrawn when the task stops: the file itself is read again.
  store_.SetWorkingReader(key, {});
  const SharedRead file = store_.ReadVerified(key, 0, bytes, 100);
  ASSERT_TRUE(file.Ok());
  EXPECT_EQ(std::string(bytes, file.count), content.substr(0, 100));
  // The download finished meanwhile (its task closed the file first): the completed
  // file is read.
  CP2SPTaskProgress::FreeAllBusyFiles();
  ASSERT_TRUE(platform::RenameFile(dir_.File("pkg.bin.p2sp"), dir_.File("pkg.bin")));
  EXPECT_TRUE(store_.ReadVerified(key, 10, bytes, 10).Ok());
}

}  // namespace
