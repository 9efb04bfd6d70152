/*
 * Tests for InstallStagedFile, which puts a staged file at a local path once its bytes match the
 * listed MD5, unpacking it first when it is flagged as gzip. A new file gets its mode from its
 * content: an executable or script gets 0755 and data gets 0644. A replaced file keeps its own
 * mode, and the staged file stays where it was. A rejected staged file returns kBadStagedFile and
 * leaves the existing file and its folder unchanged.
 */
#include "fileupdate/file_installer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "common/md5.h"
#include "tests/http/http_fixtures.h"
#include "tests/support/temp_dir.h"

namespace kttest {
namespace {

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits; a path that cannot be
// stat'ed reads as 0.
unsigned ModeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Counts only the folder's direct entries, which is enough to see whether a temporary file was
// left next to an installed one.
size_t EntriesIn(const std::string& folder) {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    (void)entry;
    ++count;
  }
  return count;
}

TEST(FileInstallerTest, NewFilesGetTheModeOfTheirKind) {
  struct Case {
    const char* name;
    std::string content;
    unsigned mode;
  };
  const Case cases[] = {
      {"program", std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(100, '\0'), 0755},
      {"script", "#!/bin/sh\necho hi\n", 0755},
      {"data", "plain data", 0644},
  };
  TempDir dir;
  for (const Case& c : cases) {
    WriteFile(dir.File("staged"), c.content);
    const std::string local = dir.File("product/new/") + c.name;
    ASSERT_EQ(InstallStagedFile(dir.File("staged"), local, MD5OfBuffer(c.content.data(), c.content.size()), false),
              InstallResult::kInstalled);
    EXPECT_EQ(ReadFile(local), c.content);
    EXPECT_EQ(ModeOf(local), c.mode) << c.name;
  }
  // Three different names went into one folder, so anything more than three entries would be a
  // leftover.
  EXPECT_EQ(EntriesIn(dir.File("product/new")), 3u);  // no temporaries left behind
}

TEST(FileInstallerTest, ReplacedFileKeepsItsModeAndPackedFilesAreUnpacked) {
  TempDir dir;
  const std::string content = TestBytes(5000);
  WriteFile(dir.File("staged.gz"), GzipBytes(content));
  WriteFile(dir.File("tool"), "old");
  ::chmod(dir.File("tool").c_str(), 0750);
  ASSERT_EQ(InstallStagedFile(dir.File("staged.gz"), dir.File("tool"), MD5OfBuffer(content.data(), content.size()),
                              true),
            InstallResult::kInstalled);
  EXPECT_EQ(ReadFile(dir.File("tool")), content);
  EXPECT_EQ(ModeOf(dir.File("tool")), 0750u);
  EXPECT_TRUE(std::filesystem::exists(dir.File("staged.gz")));
}

TEST(FileInstallerTest, RejectsStagedFileThatIsNotTheListedContent) {
  const std::string content = "the right bytes";
  const std::string md5 = MD5OfBuffer(content.data(), content.size());
  struct Case {
    const char* name;
    std::string staged;
    bool compressed;
  };
  const Case cases[] = {
      {"wrong bytes", "the wrong bytes", false},
      {"packed entry that is not gzip", content, true},
      {"damaged gzip", GzipBytes(content).substr(0, 12), true},
      {"gzip of other bytes", GzipBytes("other"), true},
  };
  TempDir dir;
  for (const Case& c : cases) {
    WriteFile(dir.File("staged"), c.staged);
    WriteFile(dir.File("program"), "working program");
    EXPECT_EQ(InstallStagedFile(dir.File("staged"), dir.File("program"), md5, c.compressed),
              InstallResult::kBadStagedFile)
        << c.name;
    EXPECT_EQ(ReadFile(dir.File("program")), "working program") << c.name;
    // Only "staged" and "program" may remain, so a rejected install leaves no partial output
    // behind.
    EXPECT_EQ(EntriesIn(dir.Path()), 2u) << c.name;
  }
  // A staged path that does not exist is also reported as a bad staged file, not as some other
  // failure.
  EXPECT_EQ(InstallStagedFile(dir.File("missing"), dir.File("program"), md5, false), InstallResult::kBadStagedFile);
}

}  // namespace
}  // namespace kttest
