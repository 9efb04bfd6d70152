/*
 * Checks CFileMappingFile's bounds handling, the log lines it writes on bad positions, lengths and
 * open failures, sharing on open, and how a size given to Open applies. The fixture opens a
 * 100-byte file read-write with no sharing, and each byte holds its own offset, so any read can be
 * checked by position.
 */
#include "common/file_mapping_file.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/file.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr uint32_t kReadWrite = CFileMappingFile::kGenericRead | CFileMappingFile::kGenericWrite;

class FileMappingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string data(100, '\0');
    for (int i = 0; i < 100; ++i) data[i] = static_cast<char>(i);
    kttest::WriteFile(path_, data);
    // The last argument is the share mode; with 0, a second opener is refused, as
    // WithoutSharingASecondOpenerIsRefused shows.
    ASSERT_TRUE(file_.Open(path_, kReadWrite, 0, 0));
  }
  kttest::TempDir dir_;
  std::string path_ = dir_.File("work.p2sp");
  CFileMappingFile file_;
};

// Each case runs as a read and then as a write; a length past the end is cut to the bytes left (90
// + 20 copies 10) and logged, and a position past the size is refused, logged as position:size
// ("101:100.").
TEST_F(FileMappingFileTest, BoundsRules) {
  const std::string kPosition = "[ERROR]: Specified file position is invalid!";
  const std::string kLength =
      "[ERROR]: Specified file access length exceeds file total size,set as left size.";
  struct Case {
    int64_t position;
    int64_t length;
    int64_t copied;
    std::string logged;  // empty: neither message
  } cases[] = {
      {0, 100, 100, ""},
      {90, 20, 10, kLength},
      {101, 1, 0, kPosition + "101:100."},
      {100, 5, 0, kLength},  // the end itself is a valid position
      {100, 0, 0, ""},
  };
  // Only this thread's lines: tests in other processes write the same messages.
  kttest::ThreadLog all;
  for (const Case& c : cases) {
    for (bool write : {false, true}) {
      kttest::ThreadLog log;
      // Writes put back the bytes that are there, so later cases read the same file.
      char buffer[128] = {};
      // Byte i of a write buffer is position + i, the same value the file already holds there.
      for (int i = 0; write && i < 128; ++i) buffer[i] = static_cast<char>(c.position + i);
      int64_t n = write ? file_.Write(c.position, buffer, c.length)
                        : file_.Read(c.position, buffer, c.length);
      EXPECT_EQ(n, c.copied) << c.position << "+" << c.length;
      if (c.logged.empty()) {
        EXPECT_EQ(log.Text(), "");
      } else {
        EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
      }
      // The last byte read must equal its own offset, which shows the read started at the
      // requested position.
      if (!write && c.copied > 0) {
        EXPECT_EQ(buffer[c.copied - 1], static_cast<char>(c.position + c.copied - 1));
      }
    }
  }
  // No position error is ever logged for 100, confirming that the end of the file is not treated
  // as out of range.
  EXPECT_FALSE(all.Contains(kPosition + "100:")) << all.Text();
}

TEST_F(FileMappingFileTest, WritesReachTheFile) {
  ASSERT_EQ(file_.Write(50, "block", 5), 5);
  ASSERT_TRUE(file_.Close());
  EXPECT_EQ(kttest::ReadFile(path_).substr(50, 5), "block");
}

TEST_F(FileMappingFileTest, WithoutSharingASecondOpenerIsRefused) {
  CFileMappingFile second;
  kttest::LogCapture log;
  EXPECT_FALSE(second.Open(path_, kReadWrite, 0, 0));
  EXPECT_TRUE(log.Contains("[ERROR]: Create file('" + path_ + "') failed!Error code:")) << log.Text();
}

// A new file is created at the given size; reopening the existing file with a smaller size keeps
// its 4096 bytes.
TEST(FileMappingFileOpenTest, NewFileGetsTheGivenSizeExistingFileKeepsItsOwn) {
  kttest::TempDir dir;
  CFileMappingFile file;
  ASSERT_TRUE(file.Open(dir.File("new"), kReadWrite, 4096, 0));
  EXPECT_EQ(file.Size(), 4096);
  ASSERT_TRUE(file.Close());
  EXPECT_EQ(platform::FileSize(dir.File("new")), 4096u);
  ASSERT_TRUE(file.Open(dir.File("new"), kReadWrite, 10, 0));
  EXPECT_EQ(file.Size(), 4096);
}

TEST(FileMappingFileOpenTest, EmptyFileWithoutSizeCannotBeMappedAndReadOnlyRefusesWrites) {
  kttest::TempDir dir;
  CFileMappingFile file;
  kttest::LogCapture log;
  // An empty file opened with size 0 fails when the mapping is created.
  EXPECT_FALSE(file.Open(dir.File("empty"), kReadWrite, 0, 0));
  EXPECT_TRUE(log.Contains("[ERROR]: Create file mapping failed!Error code:")) << log.Text();

  kttest::WriteFile(dir.File("ro"), "readonly");
  ASSERT_TRUE(file.Open(dir.File("ro"), CFileMappingFile::kGenericRead, 0,
                        CFileMappingFile::kShareRead));
  // A file opened only for reading takes no bytes on Write, while Read still returns its content.
  EXPECT_EQ(file.Write(0, "X", 1), 0);
  char c = 0;
  EXPECT_EQ(file.Read(0, &c, 1), 1);
  EXPECT_EQ(c, 'r');
}

}  // namespace
