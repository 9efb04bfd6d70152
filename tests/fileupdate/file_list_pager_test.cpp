// Paging of the program-file list through the service's FetchFileList, against the
// simulator's basic service.
#include "fileupdate/file_list_pager.h"

#include <gtest/gtest.h>

#include "tests/fileupdate/update_fixture.h"
#include "tests/support/log_capture.h"

namespace kttest {
namespace {

class FileListPagerTest : public FileUpdateTest {
 protected:
  void SetUp() override {
    FileUpdateTest::SetUp();
    // 75 files, f100.dat to f174.dat; pages of 30 make them three pages, 30, 30 and 15.
    for (int i = 0; i < 75; ++i) ServerFile("f" + std::to_string(100 + i) + ".dat", "file " + std::to_string(i));
    StartDownloads();
  }
  // The count the list answers on each call, as a JSON list.
  std::string Counts(const std::vector<int>& counts) {
    std::string text = "[";
    // The comma goes only before the second and later numbers: 75 and 76 give [75,76].
    for (size_t i = 0; i < counts.size(); ++i) text += (i ? "," : "") + std::to_string(counts[i]);
    return text + "]";
  }
};

TEST_F(FileListPagerTest, SeventyFiveFilesTakeThreePages) {
  Serve(R"({"program_files": )" + FolderSpec() + "}");
  CFileUpdateService& service = CFileUpdateService::GetService();
  ASSERT_TRUE(service.FetchFileList());
  EXPECT_EQ(RequestedPages(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(service.FileList().size(), 75u);
  EXPECT_EQ(service.ListState(), CFileUpdateService::kListFetched);
  EXPECT_TRUE(handling_.Messages().empty());
}

TEST_F(FileListPagerTest, CountChangeBetweenPagesRestartsFromPageOne) {
  // Each call answers the next count: page 1 reports 75 and page 2 reports 76, so the count
  // changed in the middle of the reading.
  Serve(R"({"program_files": )" + FolderSpec(R"("total_counts": )" + Counts({75, 76, 75})) + "}");
  ThreadLog log;
  CFileUpdateService& service = CFileUpdateService::GetService();
  ASSERT_TRUE(service.FetchFileList());
  EXPECT_EQ(RequestedPages(), (std::vector<int>{1, 2, 1, 2, 3}));
  EXPECT_EQ(service.FileList().size(), 75u);
  // The version stays at 7, the sub_product_version of FolderSpec, while the count moves from 75
  // to 76.
  EXPECT_TRUE(log.Contains("[ERROR]: Program file version(7-7) or count(75-76) has been changed!Go back to 1st page!"));
  // The change is passed once to the handling, whose default answer lets the paging restart.
  EXPECT_EQ(handling_.Messages(), std::vector<std::string>{""});
}

TEST_F(FileListPagerTest, CountChangeFailsWhenTheHandlingGivesUp) {
  // The handling refuses, so the first count change ends the fetch as a failure after page 2.
  handling_.answer = false;
  Serve(R"({"program_files": )" + FolderSpec(R"("total_counts": )" + Counts({75, 76})) + "}");
  ThreadLog log;
  CFileUpdateService& service = CFileUpdateService::GetService();
  EXPECT_FALSE(service.FetchFileList());
  EXPECT_EQ(RequestedPages(), (std::vector<int>{1, 2}));
  EXPECT_EQ(service.ListState(), CFileUpdateService::kListFailed);
  EXPECT_TRUE(log.Contains("[ERROR]: Get application file list from server failed!"));
}

TEST_F(FileListPagerTest, ListThatKeepsChangingIsGivenUp) {
  std::vector<int> counts;
  // The counts alternate 75, 76, 75, …, so every page 2 reports another count than the page 1
  // before it and page 3 is never asked for.
  for (int i = 0; i < 40; ++i) counts.push_back(75 + i % 2);
  Serve(R"({"program_files": )" + FolderSpec(R"("total_counts": )" + Counts(counts)) + "}");
  ThreadLog log;
  EXPECT_FALSE(CFileUpdateService::GetService().FetchFileList());
  // Page 1 and 2 of the first reading and of each of the ten restarts.
  EXPECT_EQ(RequestedPages().size(), 2u * (CFileListPager::kMaxRestarts + 1));
  EXPECT_TRUE(log.Contains("while reading it,give up!"));
}

TEST_F(FileListPagerTest, ListEndCodeEndsThePagingWithWhatWasGathered) {
  Serve(R"({"program_files": )" +
        FolderSpec(R"("faults": {"2": "KTInfoTip::1005&&&&列表结束&&没有更多文件"})") + "}");
  CFileUpdateService& service = CFileUpdateService::GetService();
  ASSERT_TRUE(service.FetchFileList());
  EXPECT_EQ(RequestedPages(), (std::vector<int>{1, 2}));
  EXPECT_EQ(service.FileList().size(), 30u);
  EXPECT_TRUE(handling_.Messages().empty());
}

TEST_F(FileListPagerTest, FailedPageIsRepeatedOnlyWhenTheHandlingSaysSo) {
  const std::string fault = "KTInfoTip::1002&&&&会话过期&&登录已过期";
  Serve(R"({"program_files": )" + FolderSpec(R"("faults": {"2": ")" + fault + R"("})") + "}");
  CFileUpdateService& service = CFileUpdateService::GetService();
  ASSERT_TRUE(service.FetchFileList());
  // The handling's default answer repeats page 2 once, after which page 3 completes all 75 files.
  EXPECT_EQ(RequestedPages(), (std::vector<int>{1, 2, 2, 3}));
  EXPECT_EQ(service.FileList().size(), 75u);
  EXPECT_EQ(handling_.Messages(), std::vector<std::string>{fault});
}

TEST_F(FileListPagerTest, PatchFilesAskForTheirVersion) {
  Serve(R"({"patch_files": )" + FolderSpec(R"("patch_version": "5.1.0.9")") + "}");
  CFileUpdateService& service = CFileUpdateService::GetService();
  service.SetPatchVersion("5.1.0.9");
  ASSERT_TRUE(service.FetchFileList());
  EXPECT_EQ(service.FileList().size(), 75u);
  ASSERT_FALSE(soap_.Records().empty());
  // The first request is the patch-file call, not the program-file one.
  EXPECT_NE(soap_.Records().front().find("getPatchFileFiles"), std::string::npos);
}

}  // namespace
}  // namespace kttest
