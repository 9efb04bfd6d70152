#include "platform/file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "tests/support/temp_dir.h"

namespace {

TEST(FileTest, AtomicWriteReplacesWholeFileKeepsModeAndLeavesNoTemporaries) {
  kttest::TempDir dir;
  std::string path = dir.File("state.xml");
  ASSERT_TRUE(platform::WriteFileAtomic(path, "first", 0600));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::chmod(path.c_str(), 0640);
  ASSERT_TRUE(platform::WriteFileAtomic(path, "second, longer"));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(kttest::ReadFile(path), "second, longer");
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.Path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
  EXPECT_FALSE(platform::WriteFileAtomic(dir.File("missing/x"), "y"));
}

TEST(FileTest, SizeReadAndAppend) {
  kttest::TempDir dir;
  std::string path = dir.File("a.log");
  EXPECT_FALSE(platform::FileSize(path));
  platform::File file;
  ASSERT_TRUE(file.Open(path, platform::File::Mode::kAppend));
  ASSERT_TRUE(file.Write("one\n"));
  file.Close();
  ASSERT_TRUE(file.Open(path, platform::File::Mode::kAppend));
  ASSERT_TRUE(file.Write("two\n"));
  file.Close();
  EXPECT_EQ(platform::FileSize(path), 8u);
  std::string content;
  ASSERT_TRUE(platform::ReadWholeFile(path, content));
  EXPECT_EQ(content, "one\ntwo\n");
  ASSERT_TRUE(file.Open(path, platform::File::Mode::kCreateTruncate));
  file.Close();
  EXPECT_EQ(platform::FileSize(path), 0u);
  EXPECT_FALSE(platform::FileSize(dir.Path()));  // a folder is not a file
}

}  // namespace
