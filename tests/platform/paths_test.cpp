/*
 * Checks the path helpers against real files. The program directory follows a loaded product
 * library when one is present. The temp, runtime, config and state folders come from the XDG and
 * TMPDIR variables and are created with mode 0700. Read and write refusals carry errno reasons.
 * EnsurePrivateDirectory tightens modes and refuses symlinks and foreign owners. The string
 * helpers split paths and make a name usable as one file component. Environment changes go through
 * ScopedEnv, so each one is undone when its scope ends.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <filesystem>

#include "tests/support/temp_dir.h"

namespace {

// Keeps only the permission bits. On a failed stat the expectation marks the test failed, and the
// zeroed struct gives 0.
mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(PathsTest, ProgramDirectoryIsTheExecutablesFolderWithoutTheProductLibraries) {
  std::string exe = platform::ExecutablePath();
  ASSERT_FALSE(exe.empty());
  // rfind('/') + 1 keeps the trailing slash, so "/x/bin/app" gives "/x/bin/".
  EXPECT_EQ(platform::ProgramDirectory(), exe.substr(0, exe.rfind('/') + 1));
}

TEST(PathsTest, ProgramDirectoryFollowsALoadedProductLibrary) {
  kttest::TempDir dir;
  std::string product = dir.Path() + "product/";
  std::filesystem::create_directories(product);
  // Any shared object will do; what counts is the name it is loaded under.
  std::filesystem::copy_file(KT_TEST_SHARED_OBJECT, product + "libKaltoNet.so");
  void* handle = ::dlopen((product + "libKaltoNet.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  // The expected value ends in "/" because product was built with one.
  EXPECT_EQ(platform::ProgramDirectory(), product);
  ::dlclose(handle);
}

TEST(PathsTest, TempFolderIsTmpdirOrAPrivateCacheFolder) {
  kttest::TempDir dir;
  {
    kttest::ScopedEnv tmp("TMPDIR", (dir.Path() + "given").c_str());
    EXPECT_EQ(platform::TempFolder(), dir.Path() + "given/");
  }
  // With TMPDIR unset, the folder comes from XDG_CACHE_HOME plus two fixed components, and it must
  // be created private.
  kttest::ScopedEnv tmp("TMPDIR", nullptr);
  kttest::ScopedEnv cache("XDG_CACHE_HOME", (dir.Path() + "cache").c_str());
  std::string temp = platform::TempFolder();
  EXPECT_EQ(temp, dir.Path() + "cache/Kaltosoft/Temp/");
  EXPECT_EQ(ModeOf(temp), 0700u);
}

TEST(PathsTest, RuntimeAndConfigFoldersArePrivate) {
  kttest::TempDir dir;
  kttest::ScopedEnv run("XDG_RUNTIME_DIR", dir.Path().c_str());
  kttest::ScopedEnv config("XDG_CONFIG_HOME", (dir.Path() + "config").c_str());
  // The runtime folder is a subfolder of XDG_RUNTIME_DIR. Config and state are built from their
  // own XDG variables, and each is checked for mode 0700 after the call.
  EXPECT_EQ(platform::RuntimeFolder(), dir.Path() + "kaltosoft/");
  EXPECT_EQ(ModeOf(dir.Path() + "kaltosoft"), 0700u);
  EXPECT_EQ(platform::ConfigFolder(), dir.Path() + "config/Kaltosoft/");
  EXPECT_EQ(ModeOf(dir.Path() + "config/Kaltosoft"), 0700u);
  kttest::ScopedEnv state("XDG_STATE_HOME", (dir.Path() + "state").c_str());
  EXPECT_EQ(platform::StateFolder(), dir.Path() + "state/Kaltosoft/");
  EXPECT_EQ(ModeOf(dir.Path() + "state/Kaltosoft"), 0700u);
}

TEST(PathsTest, ReadAndWriteRefusalsGiveTheirReason) {
  kttest::TempDir dir;
  kttest::WriteFile(dir.File("file"), "x");
  std::filesystem::create_directories(dir.File("folder"));
  struct Case {
    std::string path;
    int read;
    int write;
  } cases[] = {
      {dir.File("file"), 0, EACCES},  // not a folder one can enter
      {dir.File("folder"), EISDIR, 0},
      {dir.File("missing"), ENOENT, ENOENT},
  };
  // A result of 0 means no refusal. A missing path gives ENOENT for both read and write.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(platform::ReadRefusal(c.path), c.read);
    EXPECT_EQ(platform::WriteRefusal(c.path), c.write);
  }
}

TEST(PathsTest, PrivateFolderIsTightenedAndASymlinkIsRefused) {
  kttest::TempDir dir;
  std::string open = dir.Path() + "open";
  ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
  ::chmod(open.c_str(), 0777);
  EXPECT_TRUE(platform::EnsurePrivateDirectory(open));
  EXPECT_EQ(ModeOf(open), 0700u);

  std::string link = dir.Path() + "link";
  ASSERT_EQ(::symlink(open.c_str(), link.c_str()), 0);
  // The link points at a folder that just passed, so the refusal comes from the link itself.
  EXPECT_FALSE(platform::EnsurePrivateDirectory(link));
}

TEST(PathsTest, FolderOwnedBySomeoneElseIsRefused) {
  // Only root can chown a folder to another uid, so the test skips otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  kttest::TempDir dir;
  std::string foreign = dir.Path() + "foreign";
  ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
  ASSERT_EQ(::chown(foreign.c_str(), 12345, 12345), 0);
  EXPECT_FALSE(platform::EnsurePrivateDirectory(foreign));
}

TEST(PathsTest, SplittingAndSafeNames) {
  EXPECT_EQ(platform::DirectoryOf("/a/b/c.log"), "/a/b/");
  EXPECT_EQ(platform::DirectoryOf("c.log"), "");
  EXPECT_EQ(platform::FileNameOf("/a/b/c.log"), "c.log");
  EXPECT_EQ(platform::SafeFileComponent("AUTOLOCK_X_12"), "AUTOLOCK_X_12");
  // Slashes and a leading dot are percent-encoded, so "a/../b" stays one name and ".hidden" no
  // longer starts with a dot.
  EXPECT_EQ(platform::SafeFileComponent("a/../b"), "a%2F..%2Fb");
  EXPECT_EQ(platform::SafeFileComponent(".hidden"), "%2Ehidden");
  // The two 300-character names differ only in their last character. They must still map to
  // different results once cut to at most 200 characters, so plain truncation would fail this
  // check.
  std::string longA(300, 'a'), longB = std::string(299, 'a') + "b";
  EXPECT_LE(platform::SafeFileComponent(longA).size(), 200u);
  EXPECT_NE(platform::SafeFileComponent(longA), platform::SafeFileComponent(longB));
}

}  // namespace
