/*
 * Checks the path and digest helpers that turn list entries into local paths. LocalPathInFolder
 * builds a path from the product folder, a server folder and a file name, and refuses with an
 * empty optional whatever would leave the product folder or is not a plain name. NormalizedMd5Text
 * accepts only 32 hexadecimal digits and returns them in lowercase.
 */
#include "fileupdate/local_path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "tests/support/temp_dir.h"

namespace kttest {
namespace {

TEST(LocalPathTest, BuildsPathsBelowTheProductFolder) {
  TempDir dir;
  const std::string product = dir.File("product/");
  std::filesystem::create_directories(product + "bin");
  struct Case {
    const char* dir;
    const char* name;
    const char* path;
  };
  const Case cases[] = {
      {"", "a.txt", "a.txt"},
      {"bin", "a.exe", "bin/a.exe"},
      {"bin\\plugins", "p.dll", "bin/plugins/p.dll"},
      {"bin//x/./y/", "f", "bin/x/y/f"},
      {"new\\folder", "f", "new/folder/f"},
      // The server's separator in front of the folder keeps it below the product folder.
      {"\\bin", "a.exe", "bin/a.exe"},
      {"\\\\new\\sub\\", "f", "new/sub/f"},
      {"\\", "top.txt", "top.txt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LocalPathInFolder(product, c.dir, c.name).value_or("(refused)"), product + c.path) << c.dir;
  }
}

TEST(LocalPathTest, RejectsEntryEscapingProductFolder) {
  TempDir dir;
  const std::string product = dir.File("product/");
  std::filesystem::create_directories(product + "bin");
  std::filesystem::create_directories(dir.File("outside"));
  // link points out of the product folder, filelink is a file link to the outside, and dangling
  // points to a missing target; all three must be refused.
  ASSERT_EQ(::symlink(dir.File("outside").c_str(), (product + "link").c_str()), 0);
  ASSERT_EQ(::symlink((dir.File("outside") + "/f").c_str(), (product + "bin/filelink").c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent/x", (product + "dangling").c_str()), 0);
  struct Case {
    std::string dir;
    std::string name;
  };
  // Refused are .. parts, absolute paths even after a leading backslash, drive letters, a colon in
  // a name, empty, . and .. names, a slash in a name, links on the way or at the end, and embedded
  // NUL bytes.
  const Case cases[] = {
      {"", "../x"},         {"..", "x"},          {"/etc", "x"},        {"", "/etc/x"},
      {"a/../../", "x"},    {"a\\..\\..", "x"},   {"C:\\", "x"},        {"", "C:\\x"},
      {"", "C:x"},          {"bin", "a:stream"},  {"bin", ""},          {"bin", "."},
      {"bin", ".."},        {"\\..", "y"},        {"link", "x"},        {"link/deeper", "x"},
      {"\\/etc", "x"},      {"\\C:\\x", "y"},     {"\\a\\..\\..", "x"}, {"\\link", "x"},
      {"bin", "filelink"},  {"dangling", "x"},    {"", "dangling"},     {"", "sub/x"},
      {std::string("a\0b", 3), "x"},              {"", std::string("x\0y", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(LocalPathInFolder(product, c.dir, c.name).has_value()) << "'" << c.dir << "' '" << c.name << "'";
  }
}

TEST(LocalPathTest, Md5TextIsThirtyTwoHexDigits) {
  // Uppercase digits are lowercased; any other length than 32 or any non-hex character, slash
  // included, is refused.
  EXPECT_EQ(NormalizedMd5Text("0123456789ABCDEFabcdef0123456789").value_or(""), "0123456789abcdefabcdef0123456789");
  for (const std::string bad : {"", "../../x", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0",
                                "0123456789abcdef0123456789abcdeg", "0123456789abcdef/123456789abcdef"}) {
    EXPECT_FALSE(NormalizedMd5Text(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace kttest
