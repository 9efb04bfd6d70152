/*
 * Tests file helpers: atomic whole-file writes and their modes, a File handle for appending and
 * truncating, FileReplacement, which stages new content in a private temporary beside the target
 * and moves it into place on Commit, path resolution through links, space reservation and content
 * copying. Each test works in its own TempDir. Results are checked with stat, lstat and directory
 * listings, so stray temporaries or wrong modes show up.
 */
#include "platform/file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/paths.h"
#include "platform/process.h"

#include "tests/support/temp_dir.h"

namespace {

TEST(FileTest, AtomicWriteReplacesWholeFileKeepsModeAndLeavesNoTemporaries) {
  kttest::TempDir dir;
  std::string path = dir.File("state.xml");
  // The explicit mode applies to the newly created file; the second write passes no mode and must
  // keep the 0640 that chmod sets in between.
  ASSERT_TRUE(platform::WriteFileAtomic(path, "first", 0600));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::chmod(path.c_str(), 0640);
  ASSERT_TRUE(platform::WriteFileAtomic(path, "second, longer"));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(kttest::ReadFile(path), "second, longer");
  // Counting entries shows that the write leaves no temporary beside the file.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.Path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
  // A missing parent folder makes the write fail instead of being created.
  EXPECT_FALSE(platform::WriteFileAtomic(dir.File("missing/x"), "y"));
}

// Whatever held the place before, the file gets exactly the mode asked for, and a link
// there is replaced without its target being touched.
TEST(FileTest, AtomicWriteWithModeTakesNoModeFromWhatWasThere) {
  kttest::TempDir dir;
  const std::string path = dir.File("state.bp");
  const std::string target = dir.File("target");
  struct Case {
    const char* label;
    bool link;  // else a plain file of mode 0666
  };
  for (const Case& c : {Case{"link to a wide-open file", true}, Case{"wide-open file", false}}) {
    SCOPED_TRACE(c.label);
    ::unlink(path.c_str());
    kttest::WriteFile(c.link ? target : path, "old");
    ASSERT_EQ(::chmod((c.link ? target : path).c_str(), 0666), 0);
    if (c.link) {
      ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    }
    ASSERT_TRUE(platform::WriteFileAtomicWithMode(path, "new", 0600));
    struct stat st{};
    // lstat, not stat, so a link still in place would show as not regular.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(kttest::ReadFile(path), "new");
    if (c.link) {
      EXPECT_EQ(kttest::ReadFile(target), "old");
    }
  }
}

TEST(FileTest, SizeReadAndAppend) {
  kttest::TempDir dir;
  std::string path = dir.File("a.log");
  // No file exists yet, so the optional size is empty.
  EXPECT_FALSE(platform::FileSize(path));
  platform::File file;
  ASSERT_TRUE(file.Open(path, platform::File::Mode::kAppend));
  ASSERT_TRUE(file.Write("one\n"));
  file.Close();
  ASSERT_TRUE(file.Open(path, platform::File::Mode::kAppend));
  ASSERT_TRUE(file.Write("two\n"));
  file.Close();
  // Two appends of four bytes each give 8.
  EXPECT_EQ(platform::FileSize(path), 8u);
  std::string content;
  ASSERT_TRUE(platform::ReadWholeFile(path, content));
  EXPECT_EQ(content, "one\ntwo\n");
  ASSERT_TRUE(file.Open(path, platform::File::Mode::kCreateTruncate));
  file.Close();
  EXPECT_EQ(platform::FileSize(path), 0u);
  EXPECT_FALSE(platform::FileSize(dir.Path()));  // a folder is not a file
}

// Returns the permission and special bits (07777) without following a link, or 0 if the path
// cannot be examined.
unsigned ModeOf(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Lists bare entry names; the tests compare against lists of at most one name, so order does not
// matter.
std::vector<std::string> EntriesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  return names;
}

TEST(FileReplacementTest, CommitPutsNewContentInPlaceWithTheRightMode) {
  struct Case {
    const char* name;
    unsigned existingMode;  // 0: no file there yet
    unsigned newFileMode;
    unsigned expectedMode;
  };
  // A new file takes the mode passed to Commit, while an existing file keeps its own mode, setuid
  // bit included, whatever Commit is given.
  const Case cases[] = {
      {"new program", 0, 0755, 0755},
      {"new data", 0, 0644, 0644},
      {"replaced file keeps its mode", 0750, 0644, 0750},
      {"replaced file keeps special bits", 04750, 0644, 04750},
  };
  for (const Case& c : cases) {
    kttest::TempDir dir;
    const std::string path = dir.File("target");
    if (c.existingMode != 0) {
      kttest::WriteFile(path, "old content");
      ASSERT_EQ(::chmod(path.c_str(), c.existingMode), 0);
    }
    platform::FileReplacement replacement(path);
    ASSERT_TRUE(replacement.Ready()) << c.name;
    EXPECT_EQ(platform::DirectoryOf(replacement.TempPath()), dir.Path()) << c.name;
    EXPECT_EQ(ModeOf(replacement.TempPath()), 0600u) << c.name;  // private until it is in place
    kttest::WriteFile(replacement.TempPath(), "new content");
    if (c.existingMode != 0) {
      // Until Commit, the target still holds its old content.
      EXPECT_EQ(kttest::ReadFile(path), "old content") << c.name;
    }
    ASSERT_TRUE(replacement.Commit(c.newFileMode)) << c.name;
    EXPECT_EQ(kttest::ReadFile(path), "new content") << c.name;
    EXPECT_EQ(ModeOf(path), c.expectedMode) << c.name;
    // Only the target remains, so Commit used up the temporary.
    EXPECT_EQ(EntriesIn(dir.Path()), std::vector<std::string>{"target"}) << c.name;
  }
}

TEST(FileReplacementTest, UncommittedReplacementLeavesTheFileAsItWas) {
  kttest::TempDir dir;
  const std::string path = dir.File("program");
  kttest::WriteFile(path, "working program");
  {
    platform::FileReplacement replacement(path);
    ASSERT_TRUE(replacement.Ready());
    kttest::WriteFile(replacement.TempPath(), "content that failed its check");
  }
  EXPECT_EQ(kttest::ReadFile(path), "working program");
  EXPECT_EQ(EntriesIn(dir.Path()), std::vector<std::string>{"program"});
}

TEST(FileReplacementTest, FailsWithErrorWhenTheFolderIsMissingOrTheNewFileIsGone) {
  kttest::TempDir dir;
  // The folder does not exist, so Ready fails with ENOENT, and a later Commit fails too.
  platform::FileReplacement nowhere(dir.File("missing/program"));
  EXPECT_FALSE(nowhere.Ready());
  EXPECT_EQ(platform::LastError(), ENOENT);
  EXPECT_FALSE(nowhere.Commit(0644));

  platform::FileReplacement replacement(dir.File("program"));
  ASSERT_TRUE(replacement.Ready());
  // Removing the temporary behind the replacement's back makes Commit fail with ENOENT and create
  // nothing.
  ASSERT_EQ(::unlink(replacement.TempPath().c_str()), 0);
  EXPECT_FALSE(replacement.Commit(0644));
  EXPECT_EQ(platform::LastError(), ENOENT);
  EXPECT_TRUE(EntriesIn(dir.Path()).empty());
}

TEST(FileReplacementTest, ReplacesALinkItselfAndKeepsTheModeOfItsTarget) {
  kttest::TempDir dir;
  const std::string target = dir.File("real");
  kttest::WriteFile(target, "target content");
  ASSERT_EQ(::chmod(target.c_str(), 0700), 0);
  const std::string link = dir.File("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  platform::FileReplacement replacement(link);
  ASSERT_TRUE(replacement.Ready());
  kttest::WriteFile(replacement.TempPath(), "new content");
  ASSERT_TRUE(replacement.Commit(0644));
  // Commit leaves a regular file where the link was, with the target's mode 0700 instead of the
  // 0644 asked for, and the target's content is untouched.
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_EQ(kttest::ReadFile(link), "new content");
  EXPECT_EQ(ModeOf(link), 0700u);
  EXPECT_EQ(kttest::ReadFile(target), "target content");
}

TEST(FileTest, ResolvesPathsAndTheirExistingPartThroughLinks) {
  kttest::TempDir dir;
  std::filesystem::create_directories(dir.File("real/sub"));
  kttest::WriteFile(dir.File("real/sub/file"), "x");
  ASSERT_EQ(::symlink(dir.File("real").c_str(), dir.File("inside").c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent/x", dir.File("dangling").c_str()), 0);
  ASSERT_EQ(::symlink("sub", dir.File("real/relative").c_str()), 0);
  // canonical also resolves the temporary folder itself, which may sit behind links.
  const std::string real = std::filesystem::canonical(dir.File("real"));
  struct Case {
    std::string path;
    std::string resolved;          // ResolvedPath
    std::string existingResolved;  // ResolvedExistingPart
  };
  // ResolvedPath is empty unless every component exists. ResolvedExistingPart resolves the
  // existing leading folders below a missing tail, but it gives empty for a dangling link and for
  // names whose missing tail starts right below the root or the working folder.
  const Case cases[] = {
      {dir.File("real"), real, real},
      {dir.File("real/sub/file"), real + "/sub/file", real + "/sub/file"},
      {dir.File("inside/sub/../sub/file"), real + "/sub/file", real + "/sub/file"},
      {dir.File("real/relative/file"), real + "/sub/file", real + "/sub/file"},
      {dir.File("real/new/deeper/file"), "", real},
      {dir.File("inside/new"), "", real},
      {dir.File("dangling"), "", ""},
      {dir.File("dangling/below"), "", ""},
      {"no-such-relative-name", "", ""},
      {"/no-such-top-folder-kt/x", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::ResolvedPath(c.path), c.resolved) << c.path;
    EXPECT_EQ(platform::ResolvedExistingPart(c.path), c.existingResolved) << c.path;
  }
}

TEST(FileTest, ReserveFileSpaceCreatesOrGrowsAndKeepsTheBytes) {
  kttest::TempDir dir;
  const std::string fresh = dir.File("fresh");
  // 1 << 20 bytes is 1 MiB; a newly created file gets mode 0600.
  ASSERT_TRUE(platform::ReserveFileSpace(fresh, 1 << 20));
  EXPECT_EQ(platform::FileSize(fresh).value_or(0), 1u << 20);
  struct stat st{};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_GE(static_cast<int64_t>(st.st_blocks) * 512, 1 << 20);  // space taken, not sparse

  const std::string shorter = dir.File("short");
  kttest::WriteFile(shorter, "abc");
  ASSERT_TRUE(platform::ReserveFileSpace(shorter, 10));
  // Growing pads the three existing bytes with seven zero bytes, to 10 in all.
  EXPECT_EQ(kttest::ReadFile(shorter), std::string("abc") + std::string(7, '\0'));
  ASSERT_TRUE(platform::ReserveFileSpace(shorter, 2));  // never shrinks
  EXPECT_EQ(platform::FileSize(shorter).value_or(0), 10u);

  // More than any file system takes: refused with the reason.
  EXPECT_FALSE(platform::ReserveFileSpace(dir.File("huge"), int64_t{1} << 62));
  EXPECT_NE(platform::LastError(), 0);
  // A missing parent folder also makes the reservation fail.
  EXPECT_FALSE(platform::ReserveFileSpace(dir.File("missing/x"), 10));
}

TEST(FileTest, CopyFileContentsMakesAnIndependentCopy) {
  kttest::TempDir dir;
  const std::string from = dir.File("from");
  const std::string to = dir.File("to");
  // 3 MiB plus 7 bytes, so the size is not a multiple of any power-of-two block.
  std::string bytes(3 * 1024 * 1024 + 7, '\0');
  // The byte value depends on the position and shifts in every 4096-byte block, so blocks copied
  // out of order would not compare equal.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + i / 4096);
  kttest::WriteFile(from, bytes);
  kttest::WriteFile(to, std::string(5 * 1024 * 1024, 'x'));  // longer: replaced whole
  ASSERT_TRUE(platform::CopyFileContents(from, to, 0600));
  EXPECT_EQ(kttest::ReadFile(to), bytes);
  // Shared blocks or not, a write to one copy never shows in the other.
  {
    std::fstream copy(to, std::ios::in | std::ios::out | std::ios::binary);
    copy.write("changed", 7);  // in place: the same file, not a new one
  }
  EXPECT_EQ(kttest::ReadFile(to).substr(0, 7), "changed");
  EXPECT_EQ(kttest::ReadFile(from), bytes);

  // A missing source, or a missing folder for the destination, makes the copy fail.
  EXPECT_FALSE(platform::CopyFileContents(dir.File("missing"), to, 0600));
  EXPECT_FALSE(platform::CopyFileContents(from, dir.File("missing/to"), 0600));
}

}  // namespace
