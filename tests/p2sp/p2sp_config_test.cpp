#include "p2sp/p2sp_config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(P2SPConfigTest, DownloadDirIsMadePrivate) {
  kttest::TempDir dir;
  ASSERT_TRUE(CP2SPConfig::SetDownloadDir(dir.Path() + "a/work//"));
  EXPECT_EQ(CP2SPConfig::DownloadDir(), dir.Path() + "a/work");
  EXPECT_EQ(fs::status(dir.Path() + "a/work").permissions() & fs::perms::mask,
            fs::perms::owner_all);

  // Somebody else's folder can be planted as a link; it is refused and the old
  // setting stays.
  fs::create_directory(dir.Path() + "elsewhere");
  fs::create_directory_symlink(dir.Path() + "elsewhere", dir.Path() + "link");
  kttest::WriteFile(dir.Path() + "file", "");
  for (const std::string& bad : {dir.Path() + "link", dir.Path() + "file", std::string()}) {
    EXPECT_FALSE(CP2SPConfig::SetDownloadDir(bad)) << bad;
    EXPECT_EQ(CP2SPConfig::DownloadDir(), dir.Path() + "a/work");
  }
}

}  // namespace
