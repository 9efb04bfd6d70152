/*
 * Tests CP2SPTaskProgress, which keeps a download's block table in a .bp XML file beside a .p2sp
 * working file. It hands blocks to download threads, verifies and commits their bytes, and at the
 * end moves the working file to the completed name and copies it into a 0700 delivery folder under
 * TMPDIR. The fixture sets the download folder and TMPDIR inside a temp dir and installs
 * RecordingPrompt so user messages are recorded. The order exercised throughout is: construct
 * (which loads any existing table), CreateFileBreakPoint for a new one, PrepareQueues, then
 * SelectBlock, VerifyBlockData, CommitBlockData and ThrowBackBlock until TaskResult leaves
 * kRunning. FreeAllBusyFiles drops the process-wide working-file mappings the way a new process
 * would start.
 */
#include "p2sp/task_progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "common/file_mapping_file.h"
#include "common/md5.h"
#include "common/prompt.h"
#include "common/text.h"
#include "common/xml_tree.h"
#include "p2sp/shared_file_store.h"
#include "p2sp/p2sp_config.h"
#include "platform/event.h"
#include "platform/file.h"
#include "tests/p2sp/block_description.h"
#include "tests/p2sp/download_driver.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Registers itself in PromptSlot for its lifetime, so every message the code under test shows
// lands in `messages`. Each message must offer only OK, and the credential and account prompts
// always decline.
class RecordingPrompt : public IPrompt {
 public:
  RecordingPrompt() { PromptSlot::Set(this); }
  ~RecordingPrompt() override { PromptSlot::Set(nullptr); }
  PromptAnswer ShowMessage(const std::string& text, const std::string&, PromptButtons buttons,
                           PromptIcon) override {
    EXPECT_EQ(buttons, PromptButtons::kOk);
    messages.push_back(text);
    return PromptAnswer::kOk;
  }
  bool AskProxyCredentials(const std::string&, ProxyCredentials&) override { return false; }
  bool AskAccount(std::string&, std::string&) override { return false; }

  std::vector<std::string> messages;
};

// The exact prompt texts, compared verbatim. The first appears when a description is refused, the
// second when the table cannot be created.
const char kInvalidText[] = "无效的升级文件分块信息！";
const char kCreateFailedText[] = "创建升级文件分块信息文件失败！";

class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(CP2SPConfig::SetDownloadDir(dir_.Path() + "work")); }
  void TearDown() override { CP2SPTaskProgress::FreeAllBusyFiles(); }

  std::string Work(const std::string& name) const { return dir_.Path() + "work/" + name; }
  // The delivery copy lives in a fixed subfolder of TMPDIR, which is redirected into the temp dir
  // by tmp_.
  std::string Delivered(const std::string& name) const {
    return dir_.Path() + "tmp/Kaltosoft Upgrade/" + name;
  }
  // A progress with a fresh breakpoint file for `bytes`, its queues prepared.
  std::unique_ptr<CP2SPTaskProgress> Started(const std::string& bytes, int64_t blockSize,
                                             const std::string& name = "pkg.exe") {
    auto progress = std::make_unique<CP2SPTaskProgress>(name);
    EXPECT_TRUE(progress->CreateFileBreakPoint(kttest::MakeBlockDescription(bytes, blockSize)));
    EXPECT_TRUE(progress->PrepareQueues());
    return progress;
  }

  kttest::TempDir dir_;
  // Members are built in declaration order, so dir_ exists before TMPDIR is pointed into it, and
  // the prompt is installed before any progress object is made.
  kttest::ScopedEnv tmp_{"TMPDIR", (dir_.Path() + "tmp").c_str()};
  RecordingPrompt prompt_;
};

unsigned ModeOf(const std::string& path) {
  // Keeps only the permission bits, so a mode can be compared to an octal literal such as 0700.
  return static_cast<unsigned>(fs::status(path).permissions() & fs::perms::mask);
}

// ---------------------------------------------------------------------------------
// Paths and names

TEST_F(ProgressTest, PathsAndPrivateDeliveryFolder) {
  // A fresh object with no table reports -1 downloaded. The delivery folder already exists with
  // mode 0700 by the time the paths are asked for.
  CP2SPTaskProgress progress("pkg.exe");
  EXPECT_EQ(progress.BreakPointPath(), Work("pkg.exe.bp"));
  EXPECT_EQ(progress.WorkingPath(), Work("pkg.exe.p2sp"));
  EXPECT_EQ(progress.CompletedPath(), Work("pkg.exe"));
  EXPECT_EQ(progress.DeliveryPath(), Delivered("pkg.exe"));
  EXPECT_EQ(ModeOf(dir_.Path() + "tmp/Kaltosoft Upgrade"), 0700u);
  EXPECT_EQ(progress.DownloadedSize(), -1);
  EXPECT_EQ(progress.TaskResult(), CP2SPTaskProgress::kRunning);
}

TEST_F(ProgressTest, RejectsNamesThatLeaveTheFolder) {
  // Each of these names either leaves the download folder or names no file. Every path comes back
  // empty, nothing is created, and each of the five failed creates shows the create-failed prompt
  // once.
  for (const std::string name : {"../escape", "sub/escape", "..", ".", ""}) {
    CP2SPTaskProgress progress(name);
    EXPECT_EQ(progress.BreakPointPath(), "") << name;
    EXPECT_EQ(progress.DeliveryPath(), "") << name;
    EXPECT_FALSE(progress.CreateFileBreakPoint(kttest::MakeBlockDescription("0123456789", 4)));
  }
  EXPECT_FALSE(platform::FileExists(dir_.Path() + "escape.bp"));
  EXPECT_FALSE(fs::exists(Work("sub")));
  EXPECT_EQ(prompt_.messages, std::vector<std::string>(5, kCreateFailedText));
}

// ---------------------------------------------------------------------------------
// The breakpoint file

// The table as it is stored: the service's description with the client's
// bookkeeping added. Items are {tag, downloaded}.
std::string StoredTable(const std::string& bytes, int blockSize, const std::string& encoding,
                        long long rootDownloaded,
                        const std::vector<std::pair<const char*, int>>& items) {
  // Builds the stored table for `bytes` cut into blockSize blocks. For example, "0123456789" with
  // size 4 gives items for "0123", "4567" and "89", with ids 1 to 3 and their MD5s. The root
  // DownloadedSize and each item's tag and count come from the arguments.
  std::string text = StrFormat(
      "<?xml version=\"1.0\" encoding=\"%s\"?>\n<KTFileBlockInfo FileMD5=\"%s\" BlockSize=\"%d\" "
      "FileSize=\"%zu\" DownloadedSize=\"%lld\">\n",
      encoding.c_str(), MD5OfText(bytes).c_str(), blockSize, bytes.size(), rootDownloaded);
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string block = bytes.substr(i * blockSize, blockSize);
    text += StrFormat(
        "  <BlockItem FinishTag=\"%s\">\n    <BlockId>%zu</BlockId>\n    <BlockMD5>%s</BlockMD5>\n"
        "    <DownloadedSize>%d</DownloadedSize>\n  </BlockItem>\n",
        items[i].first, i + 1, MD5OfText(block).c_str(), items[i].second);
  }
  return text + "</KTFileBlockInfo>\n";
}

TEST_F(ProgressTest, BreakPointFileByteForByte) {
  const std::string bytes = "0123456789";  // blocks of 4, 4 and 2 bytes
  // The encoding named in the description's XML declaration is kept in the saved table.
  for (const std::string encoding : {"UTF-8", "gbk"}) {
    SCOPED_TRACE(encoding);
    const std::string path = Work("pkg.exe.bp");
    {
      CP2SPTaskProgress progress("pkg.exe");
      ASSERT_TRUE(progress.CreateFileBreakPoint(kttest::MakeBlockDescription(bytes, 4, encoding)));
      EXPECT_EQ(kttest::ReadFile(path),
                StoredTable(bytes, 4, encoding, 0, {{"false", 0}, {"false", 0}, {"false", 0}}));
      EXPECT_EQ(progress.DownloadedSize(), 0);
      EXPECT_EQ(progress.FileSize(), 10);
      EXPECT_EQ(progress.BlockSize(), 4);
      EXPECT_EQ(progress.FileMD5(), MD5OfText(bytes));

      ASSERT_TRUE(progress.PrepareQueues());
      // SelectBlock serves the highest block first, so the three calls return blocks 3, 2 and 1.
      BlockRecord third, second, first;  // the highest block comes first
      ASSERT_TRUE(progress.SelectBlock(third));
      ASSERT_TRUE(progress.SelectBlock(second));
      ASSERT_TRUE(progress.SelectBlock(first));
      ASSERT_EQ(first.blockId.Value(), 1);
      // Block 1 gets 2 of its 4 bytes and stays unfinished. Block 3 is only 2 bytes long, so 2
      // verified bytes finish it and its tag turns "true".
      first.downloadedSize = 2;
      ASSERT_TRUE(progress.CommitBlockData(first, "01", 2));
      third.downloadedSize = 2;
      third.verified = progress.VerifyBlockData(third, "89", 2);
      ASSERT_TRUE(progress.CommitBlockData(third, "89", 2));
      // The root carries the total as it stood before the commit being saved.
      EXPECT_EQ(kttest::ReadFile(path),
                StoredTable(bytes, 4, encoding, 2, {{"false", 2}, {"false", 0}, {"true", 2}}));
      // Both commits have counted: 2 + 2.
      EXPECT_EQ(progress.DownloadedSize(), 4);
    }
    // An unfinished file keeps its exact total when the task goes away.
    EXPECT_EQ(kttest::ReadFile(path),
              StoredTable(bytes, 4, encoding, 4, {{"false", 2}, {"false", 0}, {"true", 2}}));
    // Releases the mapping of pkg.exe.p2sp so the next encoding starts as a new process would.
    CP2SPTaskProgress::FreeAllBusyFiles();
  }
}

// The table is the user's alone, whatever held its place: a link is replaced (its
// target's mode is not taken over, nor is the target written), and a file left with a
// wider mode is narrowed by the next save.
TEST_F(ProgressTest, BreakPointFileIsAlwaysPrivate) {
  const std::string bytes = kttest::PatternBytes(64);
  const std::string bp = Work("pkg.exe.bp");
  const std::string target = dir_.File("elsewhere.bp");
  kttest::WriteFile(target, "not a table");
  ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
  ::mkdir(Work("").c_str(), 0700);  // made already when the download folder was set
  ASSERT_EQ(::symlink(target.c_str(), bp.c_str()), 0);
  {
    auto progress = Started(bytes, 32);
    EXPECT_FALSE(fs::is_symlink(bp));
    EXPECT_EQ(ModeOf(bp), 0600u);
    EXPECT_EQ(kttest::ReadFile(target), "not a table");
  }
  CP2SPTaskProgress::FreeAllBusyFiles();

  ASSERT_EQ(::chmod(bp.c_str(), 0644), 0);
  CP2SPTaskProgress progress("pkg.exe");
  ASSERT_TRUE(progress.PrepareQueues());
  BlockRecord block;
  ASSERT_TRUE(progress.SelectBlock(block));
  block.downloadedSize = 8;
  ASSERT_TRUE(progress.CommitBlockData(block, bytes.data() + block.blockPos, 8));
  ASSERT_TRUE(progress.FlushBreakPoint());
  EXPECT_EQ(ModeOf(bp), 0600u);
}

TEST_F(ProgressTest, RefusesDescriptionsThatDoNotAddUp) {
  const std::string bytes = "0123456789";
  const std::string good = kttest::MakeBlockDescription(bytes, 4);
  // Replaces every occurrence, not just the first.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    for (size_t pos; (pos = text.find(from)) != std::string::npos;)
      text.replace(pos, from.size(), to);
    return text;
  };
  const std::string md5 = MD5OfText(bytes);
  // Each broken description must log its reason, show the invalid-description prompt exactly once,
  // write no table and leave DownloadedSize at -1. FileSize 13 with 4-byte blocks needs four items
  // where three exist. Id 1 repeated and id 4 of three blocks break the id set.
  struct Case {
    const char* name;
    std::string text;
    std::string logged;
  } cases[] = {
      {"not xml", "<KTFileBlockInfo", "[ERROR]: Load('"},
      {"other root", replaced("KTFileBlockInfo", "Other"),
       "[ERROR]: SetCurNodeByAbs('KTFileBlockInfo') on"},
      {"zero block size", replaced("BlockSize=\"4\"", "BlockSize=\"0\""), "does not add up"},
      {"no file digest", replaced(md5, ""), "does not add up"},
      {"block missing", replaced("FileSize=\"10\"", "FileSize=\"13\""), "does not add up"},
      {"repeated id", replaced("<BlockId>3</BlockId>", "<BlockId>1</BlockId>"), "does not add up"},
      {"id out of range", replaced("<BlockId>3</BlockId>", "<BlockId>4</BlockId>"),
       "does not add up"},
      {"no block digest", replaced("<BlockMD5>" + MD5OfText("89") + "</BlockMD5>", ""),
       "does not add up"},
      // A thread sharing a block holds the rest of it in memory: the server must not
      // choose that amount.
      {"block too large", replaced("BlockSize=\"4\"",
                                   "BlockSize=\"" +
                                       std::to_string(CP2SPTaskProgress::kMaxBlockSize + 1) + "\""),
       "is over"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prompt_.messages.clear();
    kttest::LogCapture log;
    CP2SPTaskProgress progress("pkg.exe");
    EXPECT_FALSE(progress.CreateFileBreakPoint(c.text));
    EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
    EXPECT_EQ(prompt_.messages, std::vector<std::string>{kInvalidText});
    EXPECT_FALSE(platform::FileExists(Work("pkg.exe.bp")));
    EXPECT_EQ(progress.DownloadedSize(), -1);
  }
}

// The progress is built while the folder exists, then the folder is swapped for a regular file, so
// opening the .bp inside it fails and the create-failed prompt is shown.
TEST_F(ProgressTest, CreateFailsWhenTheFolderIsNotAFolder) {
  CP2SPTaskProgress progress("pkg.exe");
  fs::remove_all(Work(""));
  kttest::WriteFile(dir_.Path() + "work", "a file where the folder was");
  kttest::LogCapture log;
  EXPECT_FALSE(progress.CreateFileBreakPoint(kttest::MakeBlockDescription("0123456789", 4)));
  EXPECT_TRUE(log.Contains("[ERROR]: fopen_s('" + Work("pkg.exe.bp") +
                           "') on CP2SPTaskProgress::CreateFileBreakPoint() failed!"))
      << log.Text();
  EXPECT_EQ(prompt_.messages, std::vector<std::string>{kCreateFailedText});
}

// An older working file that is longer than the new package must not leave its tail behind: the
// completed file equals the 40 new bytes exactly.
TEST_F(ProgressTest, NewBreakPointDiscardsAnOldWorkingFile) {
  kttest::WriteFile(Work("pkg.exe.p2sp"), "bytes of an older package, longer than this one");
  const std::string bytes = kttest::PatternBytes(40);
  auto progress = Started(bytes, 16);
  kttest::FeedAll(*progress, bytes, 16);
  EXPECT_EQ(progress->TaskResult(), CP2SPTaskProgress::kFinished);
  EXPECT_EQ(kttest::ReadFile(Work("pkg.exe")), bytes);
}

TEST_F(ProgressTest, LoadingTheHeader) {
  const std::string description = kttest::MakeBlockDescription("0123456789", 4);
  const std::string stale = "[EXCEPTION]: Can not find matched source file,restart task!\n";
  // A positive root DownloadedSize is believed only if the working file exists. Otherwise the
  // table is logged as stale, deleted and not loaded. A missing or unreadable value loads as 0.
  struct Case {
    const char* name;
    std::string rootAttribute;  // added to the root element
    bool workingFile;
    bool loaded;
    int64_t downloaded;
    std::string logged;
  } cases[] = {
      {"zero without working file", " DownloadedSize=\"0\"", false, true, 0, ""},
      {"missing counts as zero", "", false, true, 0, ""},
      {"unreadable counts as zero", " DownloadedSize=\"abc\"", false, true, 0, ""},
      {"positive with working file", " DownloadedSize=\"7\"", true, true, 7, ""},
      {"positive without working file is stale", " DownloadedSize=\"7\"", false, false, -1,
       stale + Work("pkg.exe.p2sp")},
      {"unusable sizes", " BlockSize=\"0\"", false, false, -1, "has no usable block size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = description;
    text.insert(text.find("FileMD5="), c.rootAttribute + " ");
    // Removes the original ` BlockSize="4"`, 14 characters, so only the inserted zero size is
    // left.
    if (c.rootAttribute == " BlockSize=\"0\"") {
      text.erase(text.find(" BlockSize=\"4\""), 14);
    }
    kttest::WriteFile(Work("pkg.exe.bp"), text);
    if (c.workingFile) kttest::WriteFile(Work("pkg.exe.p2sp"), "0123");
    kttest::LogCapture log;
    CP2SPTaskProgress progress("pkg.exe");
    EXPECT_EQ(progress.DownloadedSize(), c.downloaded);
    EXPECT_EQ(progress.LoadBreakPoint(), c.loaded);
    if (c.loaded) {
      EXPECT_EQ(progress.FileSize(), 10);
      EXPECT_EQ(progress.DownloadedAtLoad(), c.downloaded);
    }
    // The table survives every case except the stale one, which deletes it.
    EXPECT_EQ(platform::FileExists(Work("pkg.exe.bp")), c.logged != stale + Work("pkg.exe.p2sp"));
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
    }
    platform::RemoveFile(Work("pkg.exe.bp"));
    platform::RemoveFile(Work("pkg.exe.p2sp"));
  }
  kttest::LogCapture log;
  // A table that is not XML leaves the object unloaded, at -1, and PrepareQueues fails.
  kttest::WriteFile(Work("pkg.exe.bp"), "not xml");
  CP2SPTaskProgress broken("pkg.exe");
  EXPECT_EQ(broken.DownloadedSize(), -1);
  EXPECT_FALSE(broken.PrepareQueues());
  EXPECT_TRUE(log.Contains("[ERROR]: Load break point file failed!"));
}

TEST_F(ProgressTest, BlockGeometry) {
  // The block count is the file size divided by the block size, rounded up, and the last block
  // holds the remainder or a whole block. For example, 10/4 gives 3 blocks with the last 2 bytes
  // long, and 12/4 gives 3 whole blocks.
  struct Case {
    int fileSize;
    int blockSize;
    int blocks;
    int lastSize;
  } cases[] = {
      {12, 4, 3, 4},  // an exact multiple: the last block is a whole one
      {10, 4, 3, 2}, {3, 4, 1, 3}, {4, 4, 1, 4}, {1, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StrFormat("%d/%d", c.fileSize, c.blockSize));
    const std::string bytes = kttest::PatternBytes(c.fileSize);
    CP2SPTaskProgress progress("pkg.exe");
    ASSERT_TRUE(progress.CreateFileBreakPoint(kttest::MakeBlockDescription(bytes, c.blockSize)));
    EXPECT_EQ(progress.BlockCount(), c.blocks);
    std::vector<BlockRecord> blocks;
    progress.GetUnfinishedBlock(blocks);
    ASSERT_EQ(blocks.size(), static_cast<size_t>(c.blocks));
    for (const BlockRecord& block : blocks) {
      EXPECT_EQ(block.fileName, "pkg.exe");
      EXPECT_EQ(block.fileMD5, MD5OfText(bytes));
      // Block ids start at 1, so block N starts at (N-1)*blockSize.
      EXPECT_EQ(block.blockPos, (block.blockId.Value() - 1) * c.blockSize);
      EXPECT_EQ(block.blockSize, block.blockId.Value() == c.blocks ? c.lastSize : c.blockSize);
      EXPECT_EQ(block.blockMD5, MD5OfText(bytes.substr(block.blockPos, block.blockSize)));
      EXPECT_EQ(block.downloadedSize, 0);
    }
  }
}

TEST_F(ProgressTest, FinishTagReadingRules) {
  const std::string bytes = kttest::PatternBytes(5);
  // The description as the service sent it: no FinishTag at all on block 1.
  kttest::WriteFile(Work("pkg.exe.bp"), kttest::MakeBlockDescription(bytes, 1));
  std::unique_ptr<IXMLTree> tree;
  CreateXMLTree(tree);
  ASSERT_TRUE(tree->Load(Work("pkg.exe.bp")));
  // Five 1-byte blocks. Items are indexed from 0, so index i+1 tags block i+2, and block 1 keeps
  // the description's missing tag.
  const char* tags[] = {"", "false", "true", "yes"};  // blocks 2 to 5
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(tree->SetCurNodeByAbs("KTFileBlockInfo"));
    ASSERT_TRUE(tree->SetCurNodeByName("BlockItem", i + 1));
    ASSERT_TRUE(tree->SetAttribute("FinishTag", tags[i]));
  }
  ASSERT_TRUE(tree->Save(Work("pkg.exe.bp")));

  CP2SPTaskProgress progress("pkg.exe");
  std::vector<BlockId> finished;
  progress.GetFinishedBlock(finished);
  // Blocks 4 ("true") and 5 ("yes") are counted as finished, while missing, empty and "false" tags
  // are not.
  EXPECT_EQ(finished, (std::vector<BlockId>{BlockId(4), BlockId(5)}));
  std::vector<BlockRecord> unfinished;
  progress.GetUnfinishedBlock(unfinished);
  std::vector<int> ids;
  for (const BlockRecord& block : unfinished) ids.push_back(block.blockId.Value());
  // The unfinished list leaves out only "true", so block 5 appears in both lists.
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 5}));  // only "true" counts as done here
}

// ---------------------------------------------------------------------------------
// Block lists

TEST_F(ProgressTest, SelectionOrderOfTwentyFiveBlocks) {
  // 25 one-byte blocks.
  auto progress = Started(kttest::PatternBytes(25), 1);
  std::vector<int> order;
  BlockRecord block;
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(progress->SelectBlock(block));
    EXPECT_EQ(block.reference, 1);
    order.push_back(block.blockId.Value());
  }
  // The ten highest, then (no thread reads on) the head of the rest and the middles of
  // the longest runs left between blocks being read, so that each thread that reads
  // on has a run of its own.
  std::vector<int> expected;
  // After the ten highest, block 1 is handed out, then the middle of each longest free run, which
  // the order matches as start + length/2. Runs 2..15 give 9, 2..8 give 5 and 10..15 give 13, then
  // 3, 7, 11 and 15, then the single blocks left.
  for (int id = 25; id >= 16; --id) expected.push_back(id);
  for (int id : {1, 9, 5, 13, 3, 7, 11, 15, 2, 4, 6, 8, 10, 12, 14}) expected.push_back(id);
  EXPECT_EQ(order, expected);
  // Everything is being downloaded: the first block in progress is shared.
  ASSERT_TRUE(progress->SelectBlock(block));
  EXPECT_EQ(block.blockId.Value(), 25);
  EXPECT_EQ(block.reference, 2);
}

TEST_F(ProgressTest, ThrowingBlocksBack) {
  const std::string bytes = kttest::PatternBytes(8);
  // Two 4-byte blocks, handed out as 2, then 1, then 2 again, shared.
  auto progress = Started(bytes, 4);
  BlockRecord second, first, shared;
  ASSERT_TRUE(progress->SelectBlock(second));
  ASSERT_TRUE(progress->SelectBlock(first));
  ASSERT_TRUE(progress->SelectBlock(shared));
  ASSERT_EQ(shared.blockId.Value(), 2);
  ASSERT_EQ(shared.reference, 2);

  // With another thread still on it, the block stays; only its failure count moves.
  shared.verifyFailures = 2;
  // The failure count set on this copy is kept for the block, since the next select returns it
  // with 2.
  progress->ThrowBackBlock(shared, false);
  ASSERT_TRUE(progress->SelectBlock(shared));
  EXPECT_EQ(shared.blockId.Value(), 2);
  EXPECT_EQ(shared.reference, 2);  // it had 1 left
  EXPECT_EQ(shared.verifyFailures, 2);
  progress->ThrowBackBlock(shared, false);
  // Both holders of block 2 are now out, so it is queued again with a single reference.
  progress->ThrowBackBlock(second, false);
  // The last one out puts it back in the queue.
  BlockRecord again;
  ASSERT_TRUE(progress->SelectBlock(again));
  EXPECT_EQ(again.blockId.Value(), 2);
  EXPECT_EQ(again.reference, 1);

  // A roll-back takes the block's counted bytes off the total.
  first.downloadedSize = 3;
  // The 3 bytes count toward the total even though the block is incomplete.
  ASSERT_TRUE(progress->CommitBlockData(first, bytes.data(), 3));
  EXPECT_EQ(progress->DownloadedSize(), 3);
  first.downloadedSize = 0;
  first.verifyFailures = 1;
  // A roll-back (true) removes the block's 3 counted bytes, and the block is no longer in the set
  // being downloaded.
  progress->ThrowBackBlock(first, true);
  EXPECT_EQ(progress->DownloadedSize(), 0);
  EXPECT_EQ(progress->UpdateBlockProgress(first), -1);  // no longer being downloaded

  kttest::LogCapture log;
  // Throwing back a block that is no longer handed out is logged as possibly finished.
  progress->ThrowBackBlock(first, false);
  EXPECT_TRUE(log.Contains("[EXCEPTION]: Block-1 may be finished!")) << log.Text();
}

TEST_F(ProgressTest, ProgressAndFinishingOfBlocks) {
  auto progress = Started(kttest::PatternBytes(8), 4);
  std::vector<BlockRecord> ready;
  // The ready queue lists the highest block first.
  progress->CopyReadyQueue(ready);
  ASSERT_EQ(ready.size(), 2u);
  EXPECT_EQ(ready[0].blockId.Value(), 2);
  BlockRecord block;
  ASSERT_TRUE(progress->SelectBlock(block));
  block.downloadedSize = 3;
  // The test expects 0 when 3 of 4 bytes are reported and 3 once the whole block is reported.
  EXPECT_EQ(progress->UpdateBlockProgress(block), 0);
  block.downloadedSize = 4;
  EXPECT_EQ(progress->UpdateBlockProgress(block), 3);
  EXPECT_FALSE(progress->IsBlockFinished(BlockId(2)));
  EXPECT_TRUE(progress->FinishBlock(BlockId(2)));
  // Finishing the same block twice is refused the second time. With block 1 still open, the task
  // is not finished.
  EXPECT_FALSE(progress->FinishBlock(BlockId(2)));
  EXPECT_TRUE(progress->IsBlockFinished(BlockId(2)));
  EXPECT_FALSE(progress->IsFinished());
}

// ---------------------------------------------------------------------------------
// Downloading and finishing

TEST_F(ProgressTest, DownloadDeliversTheFile) {
  struct Case {
    int fileSize;
    int blockSize;
    int unit;
  } cases[] = {{10, 4, 4}, {12, 4, 3}, {1000, 64, 10}, {100, 100, 7}, {3000, 1024, 5000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(StrFormat("%d/%d/%d", c.fileSize, c.blockSize, c.unit));
    const std::string bytes = kttest::PatternBytes(c.fileSize, c.fileSize);
    auto progress = Started(bytes, c.blockSize);
    int64_t peak = 0;
    // Samples the total after every fed piece, which must never pass the file size.
    kttest::FeedAll(*progress, bytes, c.unit, [&](const BlockRecord&, int64_t) {
      peak = std::max(peak, progress->DownloadedSize());
    });
    EXPECT_LE(peak, c.fileSize);
    EXPECT_TRUE(progress->IsFinished());
    EXPECT_EQ(progress->TaskResult(), CP2SPTaskProgress::kFinished);
    EXPECT_EQ(progress->DownloadedSize(), c.fileSize);
    EXPECT_EQ(kttest::ReadFile(Work("pkg.exe")), bytes);
    EXPECT_EQ(kttest::ReadFile(Delivered("pkg.exe")), bytes);
    // On success the table and the working file are gone, and no partial delivery copy is left.
    for (const char* gone : {"pkg.exe.bp", "pkg.exe.p2sp"}) {
      EXPECT_FALSE(platform::FileExists(Work(gone))) << gone;
    }
    EXPECT_FALSE(platform::FileExists(Delivered("pkg.exe.part")));
    // The completed file is what peers are served now, whole.
    bool full = false;
    std::vector<BlockId> ids;
    EXPECT_TRUE(CSharedFileStore::Instance().VerifiedBlocks(MD5OfText(bytes), full, ids));
    EXPECT_TRUE(full);
  }
}

TEST_F(ProgressTest, CorruptBlockIsRolledBackAndFetchedAgain) {
  const std::string bytes = kttest::PatternBytes(64);
  std::string corrupt = bytes;
  // Offset 21 lies in block 2 (bytes 16..31).
  corrupt[21] ^= 0x40;  // inside block 2
  auto progress = Started(bytes, 16);
  BlockRecord fourth, third, block;
  ASSERT_TRUE(progress->SelectBlock(fourth));
  ASSERT_TRUE(progress->SelectBlock(third));
  ASSERT_TRUE(progress->SelectBlock(block));
  ASSERT_EQ(block.blockId.Value(), 2);
  kttest::LogCapture log;
  // Feeding in 5-byte units, the final verify fails. The log carries the expected MD5 of the
  // block, the block stays unfinished and its counted bytes are rolled back to 0.
  EXPECT_FALSE(kttest::FeedBlock(*progress, block, corrupt, 5));
  EXPECT_TRUE(log.Contains("[ERROR]: Block-2 md5 verify failed!\nRaw md5: " +
                           MD5OfText(bytes.substr(16, 16))))
      << log.Text();
  EXPECT_FALSE(progress->IsBlockFinished(BlockId(2)));
  EXPECT_EQ(progress->DownloadedSize(), 0);
  // The other blocks were handed out above; give them back and fetch everything.
  progress->ThrowBackBlock(third, false);
  progress->ThrowBackBlock(fourth, false);
  kttest::FeedAll(*progress, bytes, 5);
  EXPECT_EQ(progress->TaskResult(), CP2SPTaskProgress::kFinished);
  EXPECT_EQ(kttest::ReadFile(Work("pkg.exe")), bytes);
}

TEST_F(ProgressTest, VerifyReadsTheBlockStartFromTheWorkingFile) {
  const std::string bytes = kttest::PatternBytes(32);
  auto progress = Started(bytes, 32);
  BlockRecord block;
  ASSERT_TRUE(progress->SelectBlock(block));
  block.downloadedSize = 20;
  // 20 bytes are on disk, so verifying 12 more means hashing those 20 from the working file plus
  // the new tail.
  ASSERT_TRUE(progress->CommitBlockData(block, bytes.data(), 20));
  block.downloadedSize = 32;
  EXPECT_TRUE(progress->VerifyBlockData(block, bytes.data() + 20, 12));
  std::string tail = bytes.substr(20);
  tail[0] ^= 1;
  EXPECT_FALSE(progress->VerifyBlockData(block, tail.data(), 12));
  kttest::LogCapture log;
  // 33 bytes cannot fit a 32-byte block and are refused with a log line.
  EXPECT_FALSE(progress->VerifyBlockData(block, bytes.data(), 33));
  EXPECT_TRUE(log.Contains("[ERROR]: Block size(32) is less than append data length(33)."));
  // A whole block that was not verified is never recorded as finished.
  block.verified = false;
  EXPECT_FALSE(progress->CommitBlockData(block, bytes.data() + 20, 12));
  EXPECT_FALSE(progress->IsBlockFinished(BlockId(1)));
  EXPECT_NE(kttest::ReadFile(Work("pkg.exe.bp")).find("FinishTag=\"false\""), std::string::npos);
}

TEST_F(ProgressTest, WholeFileMismatchDeletesBothFiles) {
  const std::string bytes = kttest::PatternBytes(40);
  std::string description = kttest::MakeBlockDescription(bytes, 16);
  const std::string md5 = MD5OfText(bytes);
  // The description names a different whole-file MD5, so every block verifies but the final check
  // fails.
  description.replace(description.find(md5), md5.size(), MD5OfText("something else"));
  CP2SPTaskProgress progress("pkg.exe");
  ASSERT_TRUE(progress.CreateFileBreakPoint(description));
  ASSERT_TRUE(progress.PrepareQueues());
  kttest::LogCapture log;
  kttest::FeedAll(progress, bytes, 16);
  EXPECT_EQ(progress.TaskResult(), CP2SPTaskProgress::kFileMD5Mismatch);
  EXPECT_EQ(progress.DownloadedSize(), 0);
  // A whole-file mismatch resets the total to 0 and removes the table, the working file and any
  // completed or delivery copy.
  for (const std::string& gone : {Work("pkg.exe.bp"), Work("pkg.exe.p2sp"), Work("pkg.exe"),
                                  Delivered("pkg.exe"), Delivered("pkg.exe.part")}) {
    EXPECT_FALSE(platform::FileExists(gone)) << gone;
  }
  EXPECT_TRUE(log.Contains("[ERROR]: File('" + Work("pkg.exe.p2sp") + "') MD5 verify failed!\n-'" +
                           MD5OfText("something else") + "':'" + md5 + "'"))
      << log.Text();
}

TEST_F(ProgressTest, ResumesFromTheBreakPointFile) {
  const std::string bytes = kttest::PatternBytes(100);
  int64_t committed = 0;
  {
    // 100 bytes in 8-byte blocks make 12 blocks of 8 plus block 13 of 4. The first five selected
    // are 13 to 9, so 4 + 4*8 = 36 bytes are committed, then 3 bytes of block 8, for 39 in total.
    auto progress = Started(bytes, 8);  // 13 blocks
    BlockRecord block;
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(progress->SelectBlock(block));
      ASSERT_TRUE(kttest::FeedBlock(*progress, block, bytes, 3));
      committed += block.blockSize;
    }
    ASSERT_TRUE(progress->SelectBlock(block));
    block.downloadedSize = 3;
    ASSERT_TRUE(progress->CommitBlockData(block, bytes.data() + block.blockPos, 3));
    committed += 3;
    EXPECT_EQ(progress->DownloadedSize(), committed);
  }
  CP2SPTaskProgress::FreeAllBusyFiles();  // as a new process would find it

  // The constructor loads the saved table, and the total at load equals what was committed before.
  CP2SPTaskProgress progress("pkg.exe");
  EXPECT_EQ(progress.DownloadedSize(), committed);
  EXPECT_EQ(progress.DownloadedAtLoad(), committed);
  ASSERT_TRUE(progress.PrepareQueues());
  int64_t fetched = 0;
  kttest::FeedAll(progress, bytes, 3, [&](const BlockRecord&, int64_t n) { fetched += n; });
  // Only the 61 missing bytes are fetched again.
  EXPECT_EQ(fetched, 100 - committed);
  EXPECT_EQ(progress.TaskResult(), CP2SPTaskProgress::kFinished);
  EXPECT_EQ(kttest::ReadFile(Work("pkg.exe")), bytes);
}

TEST_F(ProgressTest, FailedDeliveryKeepsTheVerifiedDownload) {
  const std::string bytes = kttest::PatternBytes(40);
  {
    // A non-empty directory at the delivery path makes the copy fail.
    fs::create_directories(Delivered("pkg.exe") + "/blocker");  // cannot be replaced
    auto progress = Started(bytes, 16);
    kttest::LogCapture log;
    kttest::FeedAll(*progress, bytes, 16);
    // The delivery failure keeps the table so the verified download is not lost, and leaves no
    // partial copy.
    EXPECT_EQ(progress->TaskResult(), CP2SPTaskProgress::kDeliveryCopyFailed);
    EXPECT_TRUE(log.Contains("[EXCEPTION]: CopyFile('" + Work("pkg.exe.p2sp") + "','" +
                             Delivered("pkg.exe") + "') failed!Error code:"))
        << log.Text();
    EXPECT_FALSE(platform::FileExists(Delivered("pkg.exe.part")));
    EXPECT_TRUE(platform::FileExists(Work("pkg.exe.bp")));
  }
  CP2SPTaskProgress::FreeAllBusyFiles();
  fs::remove_all(Delivered("pkg.exe"));
  // The next run finds every block done and only finishes.
  CP2SPTaskProgress progress("pkg.exe");
  // The reloaded table counts all 40 bytes, so PrepareQueues finds nothing to fetch and finishes
  // at once.
  EXPECT_EQ(progress.DownloadedSize(), 40);
  ASSERT_TRUE(progress.PrepareQueues());
  EXPECT_EQ(progress.TaskResult(), CP2SPTaskProgress::kFinished);
  EXPECT_EQ(kttest::ReadFile(Delivered("pkg.exe")), bytes);
  EXPECT_EQ(kttest::ReadFile(Work("pkg.exe")), bytes);
  EXPECT_FALSE(platform::FileExists(Work("pkg.exe.bp")));
}

TEST_F(ProgressTest, FailedRenameReportsMinusTwo) {
  const std::string bytes = kttest::PatternBytes(40);
  // A non-empty directory at the completed path makes the rename of the working file fail.
  fs::create_directories(Work("pkg.exe/blocker"));
  auto progress = Started(bytes, 16);
  kttest::LogCapture log;
  kttest::FeedAll(*progress, bytes, 16);
  EXPECT_EQ(progress->TaskResult(), CP2SPTaskProgress::kMoveFailed);
  EXPECT_TRUE(log.Contains("[ERROR]: MoveFile('" + Work("pkg.exe.p2sp") + "','" + Work("pkg.exe") +
                           "') failed!Error code:"))
      << log.Text();
  // After the failed rename the working file still holds every byte and the table is kept.
  EXPECT_EQ(kttest::ReadFile(Work("pkg.exe.p2sp")), bytes);
  EXPECT_TRUE(platform::FileExists(Work("pkg.exe.bp")));
}

TEST_F(ProgressTest, DeleteTaskFiles) {
  const std::string bytes = kttest::PatternBytes(40);
  auto progress = Started(bytes, 16);
  BlockRecord block;
  ASSERT_TRUE(progress->SelectBlock(block));
  ASSERT_TRUE(kttest::FeedBlock(*progress, block, bytes, 16));
  // Removes both files and marks the object unloaded (-1).
  progress->DeleteTaskFiles();
  EXPECT_FALSE(platform::FileExists(Work("pkg.exe.bp")));
  EXPECT_FALSE(platform::FileExists(Work("pkg.exe.p2sp")));
  EXPECT_EQ(progress->DownloadedSize(), -1);
  // Nothing written afterwards brings the old file back.
  EXPECT_FALSE(progress->UpdateBPFile(block));
  EXPECT_FALSE(platform::FileExists(Work("pkg.exe.bp")));
}

// The first commit of a run is saved at once, so a run killed within its first
// interval still moves the download on; later commits wait for the interval, a read
// or a flush.
TEST_F(ProgressTest, SaveIntervalSavesTheFirstCommitAndKeepsTheRestUntilFlushed) {
  const std::string bytes = kttest::PatternBytes(64);
  auto progress = Started(bytes, 32);
  // An hour-long interval, so only the first commit, a read or a flush saves within this test.
  progress->SetSaveInterval(3600 * 1000);
  // Checks whether the saved item for block 2 (bytes 32..63) shows the given byte count.
  auto onDisk = [&](int downloaded) {
    return kttest::ReadFile(Work("pkg.exe.bp"))
               .find(StrFormat("<BlockId>2</BlockId>\n    <BlockMD5>%s</BlockMD5>\n"
                               "    <DownloadedSize>%d</DownloadedSize>",
                               MD5OfText(bytes.substr(32)).c_str(), downloaded)) !=
           std::string::npos;
  };
  BlockRecord block;
  ASSERT_TRUE(progress->SelectBlock(block));
  ASSERT_EQ(block.blockId.Value(), 2);
  block.downloadedSize = 8;
  ASSERT_TRUE(progress->CommitBlockData(block, bytes.data() + 32, 8));
  EXPECT_TRUE(onDisk(8));
  block.downloadedSize = 16;
  ASSERT_TRUE(progress->CommitBlockData(block, bytes.data() + 40, 8));
  EXPECT_TRUE(onDisk(8));
  std::vector<BlockRecord> unfinished;
  // Reading the block list sees the unsaved 16 bytes and saves them too.
  progress->GetUnfinishedBlock(unfinished);  // reads see what was kept, and save it
  ASSERT_EQ(unfinished.size(), 2u);
  EXPECT_EQ(unfinished[1].downloadedSize, 16);
  EXPECT_TRUE(onDisk(16));
  block.downloadedSize = 24;
  ASSERT_TRUE(progress->CommitBlockData(block, bytes.data() + 48, 8));
  EXPECT_TRUE(onDisk(16));
  // Flushing writes the pending 24.
  EXPECT_TRUE(progress->FlushBreakPoint());
  EXPECT_TRUE(onDisk(24));
}

TEST_F(ProgressTest, OffsetsBeyondTwoGiB) {
  constexpr int64_t kBlock = 1 << 20;
  // 2^31 + 1000 bytes in 1 MiB blocks give 2048 whole blocks plus block 2049 of 1000 bytes. The
  // whole-file MD5 is never checked because the task does not finish.
  constexpr int64_t kFileSize = (int64_t{1} << 31) + 1000;  // 2049 blocks
  const std::string zeros(kBlock, '\0');
  const std::string last = kttest::PatternBytes(1000);
  std::vector<std::string> digests(2048, MD5OfText(zeros));
  digests.push_back(MD5OfText(last));
  CP2SPTaskProgress progress("big.bin");
  ASSERT_TRUE(progress.CreateFileBreakPoint(
      kttest::MakeBlockDescription(MD5OfText("unused"), kBlock, kFileSize, digests)));
  EXPECT_EQ(progress.FileSize(), kFileSize);
  EXPECT_EQ(progress.BlockCount(), 2049);
  ASSERT_TRUE(progress.PrepareQueues());
  BlockRecord block;
  ASSERT_TRUE(progress.SelectBlock(block));
  ASSERT_EQ(block.blockId.Value(), 2049);
  // Block 2049 starts at 2048 * 2^20 = 2^31, an offset that needs 64 bits.
  EXPECT_EQ(block.blockPos, int64_t{1} << 31);
  EXPECT_EQ(block.blockSize, 1000);
  block.downloadedSize = 1000;
  block.verified = progress.VerifyBlockData(block, last.data(), 1000);
  ASSERT_TRUE(progress.CommitBlockData(block, last.data(), 1000));
  EXPECT_TRUE(progress.IsBlockFinished(BlockId(2049)));
  ASSERT_TRUE(progress.SelectBlock(block));
  // The next block handed out is 2048, one MiB lower.
  EXPECT_EQ(block.blockPos, (int64_t{1} << 31) - kBlock);
  block.downloadedSize = kBlock;
  block.verified = true;
  ASSERT_TRUE(progress.CommitBlockData(block, zeros.data(), kBlock));
  EXPECT_EQ(progress.DownloadedSize(), 1000 + kBlock);

  std::ifstream working(Work("big.bin.p2sp"), std::ios::binary);
  working.seekg(int64_t{1} << 31);
  std::string tail(1000, '\0');
  working.read(tail.data(), 1000);
  EXPECT_EQ(tail, last);
  // The working file is sized to the whole package even though only two blocks are written.
  EXPECT_EQ(fs::file_size(Work("big.bin.p2sp")), static_cast<uintmax_t>(kFileSize));
  const std::string table = kttest::ReadFile(Work("big.bin.bp"));
  // The root shows 1000, the total before the commit being saved, as in BreakPointFileByteForByte.
  EXPECT_NE(table.find("FileSize=\"2147484648\" DownloadedSize=\"1000\""), std::string::npos);
}

// ---------------------------------------------------------------------------------
// The working file and the finish event

TEST_F(ProgressTest, OpeningIsRefusedWhileAnotherProcessFinishes) {
  const std::string path = Work("pkg.exe.p2sp");
  platform::NamedEvent finishing;
  // A named event derived from the working file's path, held reset, marks another process as
  // finishing that file.
  ASSERT_TRUE(finishing.Open("FinishFile" + MD5OfText(path), true, false));
  finishing.Reset();
  kttest::LogCapture log;
  // While the event is reset, opening the working file is refused both here and in a forked child.
  EXPECT_EQ(CP2SPTaskProgress::AddBusyFile(path, 10), nullptr);
  EXPECT_TRUE(log.Contains("[ERROR]: Other instance is finishing the file('" + path + "')."));
  EXPECT_TRUE(kttest::RunInForkedChildren(
      1, [&](int) { return CP2SPTaskProgress::AddBusyFile(path, 10) == nullptr; }));
  finishing.Set();
  // Once the event is set, the file is mapped at the requested size.
  CFileMappingFile* file = CP2SPTaskProgress::AddBusyFile(path, 10);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->Size(), 10);
  // A second request for the same path returns the same mapping.
  EXPECT_EQ(CP2SPTaskProgress::AddBusyFile(path, 10), file);  // one mapping per file
  // The working file has no group or other permission bits.
  EXPECT_EQ(ModeOf(path) & 077, 0u);
}

TEST_F(ProgressTest, ShortWorkingFileIsGrownAndWritesPastItsEndFail) {
  const std::string bytes = kttest::PatternBytes(40);
  // A 30-byte working file under a table for 40 bytes.
  kttest::WriteFile(Work("pkg.exe.p2sp"), std::string(30, 'x'));  // shorter than the file
  kttest::WriteFile(Work("pkg.exe.bp"), kttest::MakeBlockDescription(bytes, 16));
  CP2SPTaskProgress progress("pkg.exe");
  ASSERT_TRUE(progress.PrepareQueues());
  EXPECT_EQ(progress.TaskResult(), CP2SPTaskProgress::kRunning);
  // PrepareQueues grows the file to the full 40 bytes without touching the existing 30.
  EXPECT_EQ(platform::FileSize(Work("pkg.exe.p2sp")).value_or(0), 40u);
  EXPECT_TRUE(progress.WriteBlockData(32, bytes.data() + 32, 8));
  // A write cut short by the end of the file lost bytes: it must not count as done.
  EXPECT_FALSE(progress.WriteBlockData(36, bytes.data() + 32, 8));
  EXPECT_EQ(kttest::ReadFile(Work("pkg.exe.p2sp")).substr(0, 30), std::string(30, 'x'));
}

TEST_F(ProgressTest, ReadCommittedBlockServesFinishedBlocksOnly) {
  const std::string bytes = kttest::PatternBytes(40);
  kttest::WriteFile(Work("pkg.exe.bp"), kttest::MakeBlockDescription(bytes, 16));
  CP2SPTaskProgress progress("pkg.exe");
  ASSERT_TRUE(progress.PrepareQueues());
  BlockRecord block;
  ASSERT_TRUE(progress.SelectBlock(block));
  char buffer[64];
  // The selected block is block 3, 8 bytes at offset 32, and it cannot be read before it is
  // committed as finished.
  EXPECT_EQ(progress.ReadCommittedBlock(block.blockId, 0, buffer, 16), -1);  // not finished
  block.downloadedSize = block.blockSize;
  const char* blockBytes = bytes.data() + block.blockPos;
  block.verified = progress.VerifyBlockData(block, blockBytes, block.blockSize);
  ASSERT_TRUE(block.verified);
  ASSERT_TRUE(progress.CommitBlockData(block, blockBytes, block.blockSize));
  const int64_t size = block.blockSize;
  struct Case {
    int64_t offset, length, expected;
  } cases[] = {{0, size, size}, {2, 100, size - 2}, {size, 4, 0}, {-1, 4, -1}, {size + 1, 1, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    ASSERT_EQ(progress.ReadCommittedBlock(block.blockId, c.offset, buffer, c.length), c.expected);
    if (c.expected > 0) {
      EXPECT_EQ(std::string(buffer, static_cast<size_t>(c.expected)),
                std::string(blockBytes + c.offset, static_cast<size_t>(c.expected)));
    }
  }
}

// ---------------------------------------------------------------------------------
// Crashes and threads

TEST_F(ProgressTest, KilledInTheMiddleResumesWithAConsistentTable) {
  const std::string bytes = kttest::PatternBytes(1 << 20);
  const std::string source = dir_.Path() + "source.bin";
  kttest::WriteFile(source, bytes);
  const std::vector<std::string> args = {
      dir_.Path() + "work", dir_.Path() + "tmp", "pkg.exe", source, "65536", "4096"};
  // Each run is killed after a set number of commit lines and resumes from the files the last run
  // left.
  for (int killAfter : {3, 40, 150}) {
    SCOPED_TRACE(killAfter);
    kttest::ChildProcess child;
    ASSERT_TRUE(child.Start(KT_P2SP_COMMIT_CHILD, {KT_P2SP_COMMIT_CHILD, args[0], args[1], args[2],
                                                   args[3], args[4], args[5]}));
    for (int commits = 0; commits < killAfter;) {
      auto line = child.ReadLine();
      ASSERT_TRUE(line.has_value());
      if (line->rfind("commit ", 0) == 0) ++commits;
    }
    child.Kill();
    child.Wait();

    // Whatever moment the kill hit, the table is whole and tells no lies.
    std::unique_ptr<IXMLTree> tree;
    CreateXMLTree(tree);
    ASSERT_TRUE(tree->Load(Work("pkg.exe.bp")));
    ASSERT_TRUE(tree->SetCurNodeByAbs("KTFileBlockInfo"));
    std::string value;
    ASSERT_TRUE(tree->GetAttribute("DownloadedSize", value));
    // The table must still load after a kill, with a root total no larger than the file.
    EXPECT_LE(std::stoll(value), static_cast<long long>(bytes.size()));
    const std::string working = kttest::ReadFile(Work("pkg.exe.p2sp"));
    for (int i = 0; i < 16; ++i) {
      ASSERT_TRUE(tree->SetCurNodeByAbs("KTFileBlockInfo"));
      ASSERT_TRUE(tree->SetCurNodeByName("BlockItem", i));
      std::string tag, downloaded;
      ASSERT_TRUE(tree->GetAttribute("FinishTag", tag));
      ASSERT_TRUE(tree->GetChildText("DownloadedSize", downloaded));
      ASSERT_TRUE(tree->GetChildText("BlockId", value));
      const size_t pos = (std::stoul(value) - 1) * 65536;
      const size_t counted = std::stoul(downloaded);
      EXPECT_LE(counted, 65536u);
      EXPECT_EQ(working.substr(pos, counted), bytes.substr(pos, counted)) << "block " << value;
      // Every item's counted bytes must match the source in the working file, and FinishTag is
      // "true" exactly when all 65536 bytes are counted.
      EXPECT_EQ(tag == "true", counted == 65536u);
    }
  }
  kttest::ChildProcess child;
  ASSERT_TRUE(child.Start(KT_P2SP_COMMIT_CHILD, {KT_P2SP_COMMIT_CHILD, args[0], args[1], args[2],
                                                 args[3], args[4], args[5]}));
  std::optional<std::string> line;
  // A last run reads until the line starting with "done ".
  while ((line = child.ReadLine()) && line->rfind("done ", 0) != 0) {
  }
  ASSERT_TRUE(line.has_value());
  long long fetched = 0;
  int result = 0;
  ASSERT_EQ(std::sscanf(line->c_str(), "done %d %lld", &result, &fetched), 2);
  EXPECT_EQ(result, CP2SPTaskProgress::kFinished);
  // Fewer bytes than the whole file are fetched because earlier runs' committed bytes are kept.
  EXPECT_LT(fetched, static_cast<long long>(bytes.size()));
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(kttest::ReadFile(Work("pkg.exe")), bytes);
  EXPECT_EQ(kttest::ReadFile(Delivered("pkg.exe")), bytes);
}

// Download threads reserve pieces, one commit thread verifies and writes them, the
// controller reads the progress meanwhile; some first reads of a block are corrupt.
TEST_F(ProgressTest, ThreadsDownloadAndCommitConcurrently) {
  // 200000 bytes in 4096-byte blocks make 48 whole blocks plus one of 3392 bytes. Saves may happen
  // every 20 ms while threads run.
  const std::string bytes = kttest::PatternBytes(200000, 7);
  auto progress = Started(bytes, 4096);
  progress->SetSaveInterval(20);

  // One piece of a block, queued for the commit thread. `last` marks the piece that completes the
  // block and must be verified before it is committed.
  struct Reservation {
    BlockRecord block;
    std::string data;
    bool last;
  };
  std::mutex mutex;
  std::condition_variable reserved;
  std::vector<Reservation> pending;
  std::atomic<int> running{4};

  auto download = [&](int thread) {
    BlockRecord block;
    while (!progress->IsFinished() && progress->SelectBlock(block)) {
      // A block shared with another thread is fetched in one piece from where it
      // stands, or from its start once it failed its check more than once (the bytes
      // before it may be the bad ones).
      int64_t unit = 1000 + 500 * thread;
      if (block.reference > 1) {
        if (block.verifyFailures > 1) block.downloadedSize = 0;
        unit = block.blockSize - block.downloadedSize;
      }
      // Blocks whose id is a multiple of 7 are corrupted on their first attempt only, with the
      // last byte of each fetched unit flipped.
      const bool corrupt = block.verifyFailures == 0 && block.blockId.Value() % 7 == 0;
      std::string piece;
      while (block.downloadedSize < block.blockSize && !progress->IsBlockFinished(block.blockId)) {
        const int64_t n = std::min(unit, block.blockSize - block.downloadedSize);
        piece += bytes.substr(block.blockPos + block.downloadedSize, n);
        if (corrupt) piece.back() ^= 1;
        block.downloadedSize += n;
        const bool last = block.downloadedSize == block.blockSize;
        // Pieces are queued once they reach 3000 bytes or when they complete the block.
        if (last || static_cast<int64_t>(piece.size()) >= 3000) {
          std::lock_guard<std::mutex> guard(mutex);
          pending.push_back({block, std::move(piece), last});
          piece.clear();
          reserved.notify_one();
        }
      }
    }
    // The decrement is followed by a notify so the commit thread can see that every downloader has
    // stopped.
    --running;
    reserved.notify_one();
  };
  auto commit = [&] {
    while (!progress->IsFinished()) {
      std::vector<Reservation> batch;
      {
        std::unique_lock<std::mutex> lock(mutex);
        reserved.wait_for(lock, std::chrono::milliseconds(50),
                          [&] { return !pending.empty() || running == 0; });
        batch.swap(pending);
        // The commit thread ends only when nothing is pending and no downloader is left.
        if (batch.empty() && running == 0) break;
      }
      for (Reservation& r : batch) {
        // Pieces for a block already finished, for example by a thread sharing it, are dropped.
        if (progress->IsBlockFinished(r.block.blockId)) continue;
        const int64_t length = static_cast<int64_t>(r.data.size());
        if (r.last) {
          r.block.verified = progress->VerifyBlockData(r.block, r.data.data(), length);
          if (!r.block.verified) {
            // A failed verify rolls the block back and requeues it with one more failure, which a
            // thread that later selects it uses to refetch from byte 0.
            r.block.verifyFailures += 1;
            r.block.downloadedSize = 0;
            progress->ThrowBackBlock(r.block, true);
            continue;
          }
        }
        progress->CommitBlockData(r.block, r.data.data(), length);
      }
    }
  };
  std::atomic<bool> done{false};
  std::atomic<int64_t> peak{0};
  std::thread controller([&] {
    while (!done) {
      const int64_t now = progress->DownloadedSize();
      // The controller samples the total alongside the commits. The peak must never exceed the
      // file size, even across roll-backs.
      if (now > peak) peak = now;
      std::this_thread::yield();
    }
  });
  std::thread committer(commit);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(download, i);
  for (std::thread& t : threads) t.join();
  committer.join();
  done = true;
  controller.join();

  EXPECT_LE(peak.load(), static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(progress->TaskResult(), CP2SPTaskProgress::kFinished);
  EXPECT_EQ(progress->DownloadedSize(), static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(kttest::ReadFile(Work("pkg.exe")), bytes);
}

}  // namespace
