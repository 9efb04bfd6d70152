/*
 * Tests the INI-style profile functions on files in a temporary folder. Reads are checked for
 * their section and key rules, buffer limits and integer parsing. Writes and deletes must keep
 * every other byte, the line ends, the file mode and the owner. They must refuse text that would
 * not read back, replace a symlink instead of writing through it, and lose no keys when two
 * processes write at once. Each test writes a starting file, calls one profile function, and
 * compares either the whole file or the value read back. The expected strings are byte-exact, so
 * any change in how lines, line ends or blank lines are written shows up here.
 */
#include "platform/profile.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace platform {
namespace {

using kttest::ReadFile;
using kttest::WriteFile;

class ProfileTest : public ::testing::Test {
 protected:
  // Masks with 07777 so set-id and sticky bits are compared too. It returns 0 when stat fails, so
  // a missing file matches no expected mode.
  static unsigned ModeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  kttest::TempDir dir_;
  // dir_ is declared first, so it exists when path_ is built from it.
  std::string path_ = dir_.File("live.conf");
};

TEST_F(ProfileTest, ReadsValuesWithProfileSemantics) {
  // The file mixes what the parser must skip or resolve: a comment, a key before any section, a
  // line without '=', duplicate keys, and a header with blanks inside its brackets. It also
  // repeats a section name, and only the first section of that name is read.
  WriteFile(path_,
            "; installed by the host product\n"
            "orphan=before any section\n"
            "[PRODUCT OPTION]\n"
            "PRODUCT APP = bin/host.exe  \n"
            "Quoted=\"  spaced  \"\n"
            "HalfQuoted=\"open\n"
            "Empty=\n"
            "a line without an equals sign\n"
            "Dup=first\n"
            "Dup=second\n"
            "\n"
            "[ SERVER OPTION ]\n"
            "P2P SERVER=p2p.example.test:6060\n"
            "[PRODUCT OPTION]\n"
            "Later=ignored, only the first section counts\n");
  struct Case {
    const char* label;
    std::string section, key, def;
    size_t buffer;
    std::string expected;
  };
  // buffer acts as a C buffer size that counts the terminator. 5 gives at most 4 characters
  // ("bin/"), and 1 or 0 give "". The default is cut the same way (4 gives "abc") and loses
  // trailing blanks just as a read value does.
  const std::vector<Case> cases = {
      {"blanks around key and value", "PRODUCT OPTION", "PRODUCT APP", "d", 100, "bin/host.exe"},
      {"names without case", "product option", "product app", "d", 100, "bin/host.exe"},
      {"blanks in section header", "server option", "P2P SERVER", "", 100, "p2p.example.test:6060"},
      {"one pair of quotes removed", "PRODUCT OPTION", "Quoted", "d", 100, "  spaced  "},
      {"unpaired quote kept", "PRODUCT OPTION", "HalfQuoted", "d", 100, "\"open"},
      {"empty value is a value", "PRODUCT OPTION", "Empty", "d", 100, ""},
      {"first of duplicate keys", "PRODUCT OPTION", "Dup", "d", 100, "first"},
      {"missing key", "PRODUCT OPTION", "CloudVer", "dflt", 100, "dflt"},
      {"missing section", "HOST OPTION", "NAME", "dflt", 100, "dflt"},
      {"key of another section", "SERVER OPTION", "PRODUCT APP", "dflt", 100, "dflt"},
      {"key before any section", "PRODUCT OPTION", "orphan", "dflt", 100, "dflt"},
      {"line without equals", "PRODUCT OPTION", "a line without an equals sign", "dflt", 100,
       "dflt"},
      {"second section of the same name", "PRODUCT OPTION", "Later", "dflt", 100, "dflt"},
      {"value cut to buffer", "PRODUCT OPTION", "PRODUCT APP", "d", 5, "bin/"},
      {"buffer of one", "PRODUCT OPTION", "PRODUCT APP", "d", 1, ""},
      {"buffer of zero", "PRODUCT OPTION", "PRODUCT APP", "d", 0, ""},
      {"default cut to buffer", "HOST OPTION", "NAME", "abcdef", 4, "abc"},
      {"default loses trailing blanks", "HOST OPTION", "NAME", "abc  ", 100, "abc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetPrivateProfileString(c.section, c.key, c.def, c.buffer, path_), c.expected)
        << c.label;
  }
  // A missing file is not an error; the default comes back.
  EXPECT_EQ(GetPrivateProfileString("PRODUCT OPTION", "PRODUCT APP", "dflt", 100,
                                    dir_.File("missing.conf")),
            "dflt");
}

TEST_F(ProfileTest, ReadsLeadingIntegers) {
  WriteFile(path_,
            "[HTTP OPTION]\n"
            "two=2\n"
            "negative=-5\n"
            "plus=+12\n"
            "trailing= 7x\n"
            "letters=abc\n"
            "empty=\n"
            "quoted=\"9\"\n"
            "sign only=-\n"
            "huge=99999999999999\n"
            "hugeneg=-99999999999999\n");
  struct Case {
    const char* key;
    int expected;
  };
  // Leading blanks and a sign are accepted and digits are read up to the first non-digit, so " 7x"
  // gives 7. Quotes are removed first, so "\"9\"" gives 9. Letters, an empty value and a bare sign
  // give 0. Values out of range clamp to the int limits, and only a missing key returns the
  // default 42.
  for (const Case& c :
       {Case{"two", 2}, Case{"negative", -5}, Case{"plus", 12}, Case{"trailing", 7},
        Case{"letters", 0}, Case{"empty", 0}, Case{"quoted", 9}, Case{"sign only", 0},
        Case{"huge", 2147483647}, Case{"hugeneg", -2147483647 - 1}, Case{"missing", 42}}) {
    EXPECT_EQ(GetPrivateProfileInt("HTTP OPTION", c.key, 42, path_), c.expected) << c.key;
  }
  // A missing file also gives the default, -1 here.
  EXPECT_EQ(GetPrivateProfileInt("HTTP OPTION", "two", -1, dir_.File("missing.conf")), -1);
}

TEST_F(ProfileTest, WriteCreatesFileSectionAndKey) {
  ASSERT_TRUE(WritePrivateProfileString("PRODUCT OPTION", "CloudVer", "1234", path_));
  // A new file gets exactly the header and the key, each ending in "\n".
  EXPECT_EQ(ReadFile(path_), "[PRODUCT OPTION]\nCloudVer=1234\n");

  ASSERT_TRUE(WritePrivateProfileString("PRODUCT OPTION", "PRODUCT APP", "host.exe", path_));
  ASSERT_TRUE(WritePrivateProfileString("COOKIE", "NAME", "sid", path_));
  // "cookie" lands in the "[COOKIE]" section because section names compare without case. The
  // header keeps the spelling it was first written with, and a new section is preceded by a blank
  // line.
  ASSERT_TRUE(WritePrivateProfileString("cookie", "VALUE", "", path_));
  EXPECT_EQ(ReadFile(path_),
            "[PRODUCT OPTION]\n"
            "CloudVer=1234\n"
            "PRODUCT APP=host.exe\n"
            "\n"
            "[COOKIE]\n"
            "NAME=sid\n"
            "VALUE=\n");
  // An empty value is stored and read back as "", not treated as a missing key.
  EXPECT_EQ(GetPrivateProfileString("COOKIE", "value", "dflt", 100, path_), "");
}

TEST_F(ProfileTest, WriteKeepsEveryOtherByte) {
  struct Case {
    const char* label;
    std::string before;
    std::string section, key, value;
    std::string after;
  };
  // The CRLF sample has an indented key with blanks around '=', a '#' line, a blank line before
  // [B], and a last line without a line end.
  const std::string crlf =
      "; comment\r\n"
      "[A]\r\n"
      "  x = 1 \r\n"
      "# odd line\r\n"
      "\r\n"
      "[B]\r\n"
      "y=2";
  // An update rewrites the whole "  x = 1 " line as "X=9" and keeps CRLF. A new key goes after the
  // section's last non-blank line, so the blank line before [B] stays where it was. After "y=2" a
  // line end is added first. A new section gets a blank line before it and uses the file's CRLF.
  const std::vector<Case> cases = {
      {"update keeps line end", crlf, "a", "X", "9",
       "; comment\r\n[A]\r\nX=9\r\n# odd line\r\n\r\n[B]\r\ny=2"},
      {"new key before trailing blank lines", crlf, "A", "z", "3",
       "; comment\r\n[A]\r\n  x = 1 \r\n# odd line\r\nz=3\r\n\r\n[B]\r\ny=2"},
      {"new key after a last line without line end", crlf, "B", "w", "4",
       "; comment\r\n[A]\r\n  x = 1 \r\n# odd line\r\n\r\n[B]\r\ny=2\r\nw=4\r\n"},
      {"new section at the end", crlf, "C", "k", "v",
       "; comment\r\n[A]\r\n  x = 1 \r\n# odd line\r\n\r\n[B]\r\ny=2\r\n\r\n[C]\r\nk=v\r\n"},
      {"empty section", "[A]\n[B]\nb=1\n", "A", "a", "1", "[A]\na=1\n[B]\nb=1\n"},
      {"file ending in a blank line", "[A]\na=1\n\n", "B", "b", "2", "[A]\na=1\n\n[B]\nb=2\n"},
  };
  for (const auto& c : cases) {
    WriteFile(path_, c.before);
    ASSERT_TRUE(WritePrivateProfileString(c.section, c.key, c.value, path_)) << c.label;
    EXPECT_EQ(ReadFile(path_), c.after) << c.label;
  }
}

TEST_F(ProfileTest, NewFileModeFollowsTheCallersWish) {
  // Independent of the umask the tests were started with.
  mode_t oldMask = ::umask(022);
  ASSERT_TRUE(WritePrivateProfileString("PRODUCT OPTION", "CloudVer", "1", path_));
  // Under umask 022, kShared creates the file with mode 0644 and kPrivate with mode 0600.
  EXPECT_EQ(ModeOf(path_), 0644u);
  std::string secret = dir_.File("secret.cki");
  ASSERT_TRUE(WritePrivateProfileString("COOKIE", "NAME", "sid", secret, ProfileFileMode::kPrivate));
  EXPECT_EQ(ModeOf(secret), 0600u);
  // The umask still has its say over a shared file.
  ::umask(077);
  std::string tight = dir_.File("tight.conf");
  ASSERT_TRUE(WritePrivateProfileString("A", "a", "1", tight));
  // Under umask 077 even a shared file comes out 0600, which shows the umask is applied on top of
  // the requested mode.
  EXPECT_EQ(ModeOf(tight), 0600u);
  ::umask(oldMask);
}

TEST_F(ProfileTest, WriteKeepsModeOfExistingFile) {
  for (unsigned mode : {0644u, 0664u, 0640u, 0600u, 0666u}) {
    WriteFile(path_, "[A]\na=1\n");
    ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
    // The new-file mode only applies when a file is created, so both modes must leave an existing
    // file's mode as it was.
    for (auto newFileMode : {ProfileFileMode::kShared, ProfileFileMode::kPrivate}) {
      ASSERT_TRUE(WritePrivateProfileString("A", "a", "2", path_, newFileMode));
      EXPECT_EQ(ModeOf(path_), mode) << std::oct << mode;
    }
    // A delete also rewrites the file and must keep the mode too.
    ASSERT_TRUE(DeletePrivateProfileKey("A", "a", path_));
    EXPECT_EQ(ModeOf(path_), mode) << std::oct << mode;
  }
}

// A live.conf that the host product's user owns stays theirs when the updater, run
// with more rights, writes "CloudVer" into it.
TEST_F(ProfileTest, WriteKeepsOwnerAndGroupOfExistingFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  const uid_t otherUser = 65534;
  const gid_t otherGroup = 65534;
  WriteFile(path_, "[PRODUCT OPTION]\nPRODUCT APP=host\n");
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  ASSERT_EQ(::chown(path_.c_str(), otherUser, otherGroup), 0);
  // Both the write and the delete rewrite the file, and both must keep the owner, group and mode
  // set above.
  ASSERT_TRUE(WritePrivateProfileString("PRODUCT OPTION", "CloudVer", "5", path_));
  ASSERT_TRUE(DeletePrivateProfileKey("PRODUCT OPTION", "PRODUCT APP", path_));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, otherUser);
  EXPECT_EQ(st.st_gid, otherGroup);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(ReadFile(path_), "[PRODUCT OPTION]\nCloudVer=5\n");
}

TEST_F(ProfileTest, DeleteRemovesOnlyThatKey) {
  // Key names compare without case, so "GONE" removes both "Gone" and "gone" from [A]. The "gone"
  // line in [B] stays.
  WriteFile(path_, "[A]\r\nkeep=1\r\nGone=2\r\ngone=3\r\n[B]\r\ngone=4\r\n");
  ASSERT_TRUE(DeletePrivateProfileKey("a", "GONE", path_));
  EXPECT_EQ(ReadFile(path_), "[A]\r\nkeep=1\r\n[B]\r\ngone=4\r\n");
  EXPECT_EQ(GetPrivateProfileString("A", "gone", "dflt", 100, path_), "dflt");

  // Deleting an absent key succeeds and leaves the bytes unchanged.
  ASSERT_TRUE(DeletePrivateProfileKey("A", "never there", path_));
  EXPECT_EQ(ReadFile(path_), "[A]\r\nkeep=1\r\n[B]\r\ngone=4\r\n");

  const std::string missing = dir_.File("missing.conf");
  // A delete on a missing file reports success.
  EXPECT_TRUE(DeletePrivateProfileKey("A", "keep", missing));
  EXPECT_NE(::access(missing.c_str(), F_OK), 0) << "a delete must not create the file";
}

TEST_F(ProfileTest, WriteFailsWhereTheFileCannotBe) {
  // A missing parent folder makes the write fail with LastError ENOENT.
  EXPECT_FALSE(WritePrivateProfileString("A", "a", "1", dir_.File("no/such/dir/live.conf")));
  EXPECT_EQ(LastError(), ENOENT);

  // Text that would not read back as written is refused rather than corrupting the file.
  WriteFile(path_, "[A]\na=1\n");
  struct Case {
    const char* label;
    std::string section, key, value;
  };
  // Each case would change the file's structure when read back. A line break starts a new line,
  // '=' or ']' cut a name short, a leading '[' or ';' makes a header or comment, and blanks would
  // be trimmed. All must fail with EINVAL, and the file is compared only once, after the loop.
  for (const Case& c :
       {Case{"line break in value", "A", "b", "1\n[B]\nc=2"},
        Case{"equals in key", "A", "b=c", "1"}, Case{"bracket in section", "A]x", "b", "1"},
        Case{"key forging a section header", "A", "[Forged", "x]"}, Case{"comment key", "A", ";note", "1"},
        Case{"blank before key", "A", " b", "1"}, Case{"tab after key", "A", "b\t", "1"},
        Case{"blanks around section", " A ", "b", "1"}}) {
    EXPECT_FALSE(WritePrivateProfileString(c.section, c.key, c.value, path_)) << c.label;
    EXPECT_EQ(LastError(), EINVAL) << c.label;
  }
  EXPECT_EQ(ReadFile(path_), "[A]\na=1\n");
}

// A link at the file's place is replaced, never written through: one that points
// nowhere must not have the write create its target outside the folder, and the file
// it points at must stay as it was. The new file is ours, with the new-file mode.
TEST_F(ProfileTest, WriteReplacesALinkInsteadOfWritingThroughIt) {
  kttest::TempDir outside;
  const std::string target = outside.File("target.conf");
  struct Case {
    const char* label;
    const char* targetText;  // nullptr: the link points nowhere
    ProfileFileMode mode;
    unsigned expectedMode;
    std::string expectedText;
  };
  // A dangling link becomes a fresh regular file holding only the new key, with the new-file mode.
  // A link to a file contributes that file's text, so the result has [B], a blank line, then [A].
  // It gets mode 0600 rather than the target's 0666, and the target stays unchanged.
  const std::vector<Case> cases = {
      {"dangling link", nullptr, ProfileFileMode::kShared, 0644, "[A]\na=1\n"},
      {"dangling link to a private file", nullptr, ProfileFileMode::kPrivate, 0600, "[A]\na=1\n"},
      {"link to a file", "[B]\nb=2\n", ProfileFileMode::kPrivate, 0600, "[B]\nb=2\n\n[A]\na=1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ::unlink(target.c_str());
    ::unlink(path_.c_str());
    if (c.targetText != nullptr) {
      WriteFile(target, c.targetText);
      ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
    }
    ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
    ASSERT_TRUE(WritePrivateProfileString("A", "a", "1", path_, c.mode));
    struct stat st {};
    // lstat is used so that a path still left as a link would show up as one and fail S_ISREG.
    ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, c.expectedMode);
    EXPECT_EQ(ReadFile(path_), c.expectedText);
    if (c.targetText == nullptr) {
      EXPECT_NE(::access(target.c_str(), F_OK), 0) << "the write created the link's target";
    } else {
      EXPECT_EQ(ReadFile(target), c.targetText);
    }
  }
  // Removing a key through a link that points nowhere has nothing to remove.
  ::unlink(path_.c_str());
  ::unlink(target.c_str());
  ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
  // Deleting through a dangling link reports success and creates nothing at the target.
  EXPECT_TRUE(DeletePrivateProfileKey("A", "a", path_));
  EXPECT_NE(::access(target.c_str(), F_OK), 0);
}

// Each writer replaces the file by renaming; a writer that waited for the lock on the
// old file must notice and start again, or the other writer's keys get lost.
TEST_F(ProfileTest, ConcurrentWritersFromTwoProcessesLoseNothing) {
  constexpr int kWrites = 40;
  // Two forked children each write kWrites keys; the child index picks the writer letter 'a' or
  // 'b'.
  ASSERT_TRUE(kttest::RunInForkedChildren(2, [this](int child) {
    const char writer = "ab"[child];
    bool ok = true;
    for (int i = 0; i < kWrites; ++i) {
      std::string key = std::string(1, writer) + std::to_string(i);
      // Half in a shared section, half in a section of each writer's own.
      std::string section = i % 2 == 0 ? "COOKIE" : std::string("OWN ") + writer;
      // ok becomes false once any write fails. Every write is still attempted because the call
      // sits before &&.
      ok = WritePrivateProfileString(section, key, key + "-value", path_) && ok;
    }
    return ok;
  }));
  // Once both children finish, every key of both writers must read back; the default "lost" would
  // mark a dropped key.
  for (char writer : {'a', 'b'}) {
    for (int i = 0; i < kWrites; ++i) {
      std::string key = std::string(1, writer) + std::to_string(i);
      std::string section = i % 2 == 0 ? "COOKIE" : std::string("OWN ") + writer;
      EXPECT_EQ(GetPrivateProfileString(section, key, "lost", 100, path_), key + "-value");
    }
  }
}

}  // namespace
}  // namespace platform
