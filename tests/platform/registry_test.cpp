/*
 * Tests RegistryKey, which keeps keys and values in one text file in the registry editor export
 * format. SetUp points the store into a cfg folder that does not exist yet, and TearDown clears
 * that setting. Every test therefore starts empty and checks that the folder gets created. The
 * tests cover the exact file text written and round trips of strings and dwords. They check
 * case-insensitive names, error codes for missing keys, values and short buffers, and damaged or
 * hand-written files. They also check that unknown lines are kept, that each call rereads the
 * file, that the store is private, that a symlinked store is refused, and that two processes can
 * write at once.
 */
#include "platform/registry.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace platform {
namespace {

using kttest::ReadFile;
using kttest::WriteFile;

// The path uses backslash separators. The expected file text shows keys under HKEY_CURRENT_USER.
constexpr const char* kProductKey = "Software\\Kaltosoft\\KaltoNet\\Product_5";

// Each test gets a store of its own in a folder that does not exist yet, so the
// registry has to make it.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_.Path() + "cfg/";
    store_ = folder_ + "registry.reg";
    // This only sets the path; nothing is written until a key is created.
    RegistryKey::SetStorePathForTesting(store_);
  }
  // Clears the override so the store path does not outlast this test's temporary folder.
  void TearDown() override { RegistryKey::SetStorePathForTesting(""); }

  static unsigned ModeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  kttest::TempDir dir_;
  std::string folder_;
  std::string store_;
};

TEST_F(RegistryTest, WritesRegeditTextByteForByte) {
  RegistryKey key;
  // Creating the key also writes a section for each parent, and every section is followed by a
  // blank line.
  ASSERT_EQ(key.Create(kProductKey), kRegSuccess);
  ASSERT_EQ(key.SetDword("pwdlen", 10), kRegSuccess);
  ASSERT_EQ(key.SetString("username", "a\"b\\c"), kRegSuccess);
  // An empty value name is the default value, written as @.
  ASSERT_EQ(key.SetString("", "default"), kRegSuccess);
  // A sibling created later stays with its parent's subtree, not after unrelated keys.
  RegistryKey other;
  ASSERT_EQ(other.Create("Software\\Other"), kRegSuccess);
  RegistryKey share;
  ASSERT_EQ(share.Create("Software\\Kaltosoft\\KaltoNet\\ShareAccount"), kRegSuccess);
  // 0xFFFFFFFF is written as eight lower-case hex digits, just as 10 becomes 0000000a.
  ASSERT_EQ(share.SetDword("RBPWD", 0xFFFFFFFFu), kRegSuccess);

  // String values escape '"' and '\' with a backslash, so a\"b\c is stored as "a\\\"b\\\\c" inside
  // quotes.
  EXPECT_EQ(ReadFile(store_),
            "Windows Registry Editor Version 5.00\n"
            "\n"
            "[HKEY_CURRENT_USER\\Software]\n"
            "\n"
            "[HKEY_CURRENT_USER\\Software\\Kaltosoft]\n"
            "\n"
            "[HKEY_CURRENT_USER\\Software\\Kaltosoft\\KaltoNet]\n"
            "\n"
            "[HKEY_CURRENT_USER\\Software\\Kaltosoft\\KaltoNet\\Product_5]\n"
            "\"pwdlen\"=dword:0000000a\n"
            "\"username\"=\"a\\\"b\\\\c\"\n"
            "@=\"default\"\n"
            "\n"
            "[HKEY_CURRENT_USER\\Software\\Kaltosoft\\KaltoNet\\ShareAccount]\n"
            "\"RBPWD\"=dword:ffffffff\n"
            "\n"
            "[HKEY_CURRENT_USER\\Software\\Other]\n"
            "\n");
}

TEST_F(RegistryTest, ValuesRoundTripThroughTheFile) {
  struct Case {
    const char* label;
    std::string name;
    std::string text;
  };
  // The line-break and forged-section cases would, if written raw, end the quote and open a new
  // section. The Open of Software\Forged at the end shows no such key appeared.
  const std::vector<Case> cases = {
      {"backslashes", "path", "C:\\Program Files\\Kalto\\"},
      {"quotes", "quoted \"name\"", "say \"hi\""},
      {"trailing backslash before quote", "tricky\\", "ends with \\"},
      {"chinese", "用户名", "张伟的账号"},
      {"empty", "loginkey", ""},
      {"line breaks", "multi", "first\nsecond\r\nthird"},
      {"forged section", "evil", "x\"\n[HKEY_CURRENT_USER\\Software\\Forged]\n\"a\"=\"b"},
      {"default value", "", "the default"},
  };
  RegistryKey writer;
  ASSERT_EQ(writer.Create(kProductKey), kRegSuccess);
  for (const auto& c : cases) ASSERT_EQ(writer.SetString(c.name, c.text), kRegSuccess) << c.label;
  ASSERT_EQ(writer.SetDword("zero", 0), kRegSuccess);
  ASSERT_EQ(writer.SetDword("max", 0xFFFFFFFFu), kRegSuccess);

  // A second RegistryKey reads the values, so they must come from the file rather than from the
  // writer.
  RegistryKey reader;
  ASSERT_EQ(reader.Open(kProductKey), kRegSuccess);
  for (const auto& c : cases) {
    std::string got;
    EXPECT_EQ(reader.QueryString(c.name, got), kRegSuccess) << c.label;
    EXPECT_EQ(got, c.text) << c.label;
  }
  // dword starts at 1, so reading 0 proves the stored value was used.
  uint32_t dword = 1;
  EXPECT_EQ(reader.QueryDword("zero", dword), kRegSuccess);
  EXPECT_EQ(dword, 0u);
  EXPECT_EQ(reader.QueryDword("max", dword), kRegSuccess);
  EXPECT_EQ(dword, 0xFFFFFFFFu);

  RegistryKey forged;
  EXPECT_EQ(forged.Open("Software\\Forged"), kRegNotFound);
}

TEST_F(RegistryTest, NamesCompareWithoutCaseAndKeepTheirCase) {
  RegistryKey key;
  ASSERT_EQ(key.Create("Software\\Kaltosoft\\KaltoNet"), kRegSuccess);
  ASSERT_EQ(key.SetString("UserName", "first"), kRegSuccess);
  // This snapshot shows that Create with a differently cased path adds nothing to the file.
  const std::string before = ReadFile(store_);

  RegistryKey again;
  ASSERT_EQ(again.Create("SOFTWARE\\kaltosoft\\KALTONET"), kRegSuccess);
  EXPECT_EQ(ReadFile(store_), before) << "an existing key must not get a second section";

  RegistryKey upper;
  // A trailing backslash and a different case still open the same key.
  ASSERT_EQ(upper.Open("software\\KALTOSOFT\\kaltonet\\"), kRegSuccess);
  // Setting "USERNAME" updates the existing value instead of adding one. Enumeration shows a
  // single value that keeps its first spelling, "UserName".
  ASSERT_EQ(upper.SetString("USERNAME", "second"), kRegSuccess);
  std::string text;
  EXPECT_EQ(key.QueryString("username", text), kRegSuccess);
  EXPECT_EQ(text, "second");

  RegValue value;
  ASSERT_EQ(key.EnumValue(0, value), kRegSuccess);
  EXPECT_EQ(value.name, "UserName");
  EXPECT_EQ(key.EnumValue(1, value), kRegNoMoreItems);
}

TEST_F(RegistryTest, MissingKeysAndValuesAreErrors) {
  RegistryKey key;
  EXPECT_EQ(key.Open(kProductKey), kRegNotFound);
  EXPECT_FALSE(key.IsOpen());
  // A failed Open on a missing store must leave no file behind.
  EXPECT_FALSE(::access(store_.c_str(), F_OK) == 0) << "reading must not create the store";

  ASSERT_EQ(key.Create(kProductKey), kRegSuccess);
  EXPECT_EQ(key.Open("Software\\Kaltosoft\\KaltoNet\\Product_6"), kRegNotFound);
  EXPECT_EQ(key.Path(), "Software\\Kaltosoft\\KaltoNet\\Product_5")
      << "a failed Open leaves the open key alone";

  // The outputs are preset so the test can see that failed queries leave them unchanged.
  std::string text = "untouched";
  uint32_t dword = 7;
  EXPECT_EQ(key.QueryString("username", text), kRegNotFound);
  EXPECT_EQ(key.QueryDword("pwdlen", dword), kRegNotFound);
  EXPECT_EQ(key.DeleteValue("username"), kRegNotFound);
  EXPECT_EQ(text, "untouched");
  EXPECT_EQ(dword, 7u);

  ASSERT_EQ(key.SetString("username", "bob"), kRegSuccess);
  ASSERT_EQ(key.SetDword("pwdlen", 3), kRegSuccess);
  // A type mismatch gives kRegInvalidData in both directions.
  EXPECT_EQ(key.QueryDword("username", dword), kRegInvalidData);
  EXPECT_EQ(key.QueryString("pwdlen", text), kRegInvalidData);

  RegistryKey closed;
  // A key that was never opened refuses writes; only "not success" is checked.
  EXPECT_NE(closed.SetString("x", "y"), kRegSuccess);
}

TEST_F(RegistryTest, EnumValueFollowsStoredOrderUntilTheEnd) {
  RegistryKey key;
  ASSERT_EQ(key.Create(kProductKey), kRegSuccess);
  ASSERT_EQ(key.SetDword("pwdlen", 4), kRegSuccess);
  ASSERT_EQ(key.SetDword("RBPWD", 1), kRegSuccess);
  ASSERT_EQ(key.SetString("loginkey", "k"), kRegSuccess);
  ASSERT_EQ(key.SetString("username", "u"), kRegSuccess);
  ASSERT_EQ(key.SetDword("pwdlen", 8), kRegSuccess);  // an update keeps its place
  // Deleting RBPWD moves the values after it down one index.
  ASSERT_EQ(key.DeleteValue("RBPWD"), kRegSuccess);

  std::vector<std::string> names;
  RegValue value;
  uint32_t index = 0;
  long rc;
  // Indexes go up from 0 until a call returns something other than success, and that final code
  // must be kRegNoMoreItems.
  while ((rc = key.EnumValue(index, value)) == kRegSuccess) {
    names.push_back(value.name);
    ++index;
  }
  EXPECT_EQ(rc, kRegNoMoreItems);
  EXPECT_EQ(names, (std::vector<std::string>{"pwdlen", "loginkey", "username"}));

  ASSERT_EQ(key.EnumValue(0, value), kRegSuccess);
  EXPECT_EQ(value.type, RegType::kDword);
  EXPECT_EQ(value.dword, 8u);
  ASSERT_EQ(key.EnumValue(1, value), kRegSuccess);
  EXPECT_EQ(value.type, RegType::kString);
  EXPECT_EQ(value.text, "k");
  // An index far past the end also gives kRegNoMoreItems.
  EXPECT_EQ(key.EnumValue(100, value), kRegNoMoreItems);

  RegistryKey parent;
  // The parent exists because a child was created, but it has no values of its own.
  ASSERT_EQ(parent.Open("Software\\Kaltosoft"), kRegSuccess);
  EXPECT_EQ(parent.EnumValue(0, value), kRegNoMoreItems);
}

TEST_F(RegistryTest, LongerValueThanBufferGivesMoreData) {
  RegistryKey key;
  ASSERT_EQ(key.Create(kProductKey), kRegSuccess);
  ASSERT_EQ(key.SetString("username", "12345"), kRegSuccess);
  struct Case {
    size_t maxBytes;
    long expected;
  };
  // maxBytes counts the terminator, so 5 cannot hold "12345" but 6 can. The 0 case succeeds, so 0
  // acts as no limit. On kRegMoreData the output stays "old".
  for (const Case& c :
       {Case{5, kRegMoreData}, Case{1, kRegMoreData}, Case{6, kRegSuccess}, Case{0, kRegSuccess}}) {
    std::string out = "old";
    EXPECT_EQ(key.QueryString("username", out, c.maxBytes), c.expected) << c.maxBytes;
    EXPECT_EQ(out, c.expected == kRegSuccess ? "12345" : "old") << c.maxBytes;
  }
}

TEST_F(RegistryTest, ReadsHandWrittenFilesAndSkipsDamage) {
  ::mkdir(folder_.c_str(), 0700);
  // The hand-written file uses CRLF and has a machine-root section and broken value lines. It also
  // has blanks around '=', an upper-case DWORD prefix, and a hex value continued on an indented
  // second line.
  WriteFile(store_,
            "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
            "\r\n"
            "; written by hand\r\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Kaltosoft\\KaltoNet]\r\n"
            "\"username\"=\"machine\"\r\n"
            "\r\n"
            "[HKEY_CURRENT_USER\\Software\\Kaltosoft\\KaltoNet\\Product_5]\r\n"
            "\"broken\"=\"no closing quote\r\n"
            "\"baddword\"=dword:xyz\r\n"
            "\"toolong\"=dword:123456789\r\n"
            "just some text\r\n"
            "\"username\" = \"alice\"\r\n"
            "\"pwdlen\"=DWORD:0000FFFF\r\n"
            "\"blob\"=hex:01,02,\\\r\n"
            "  03,04\r\n"
            "\"RBPWD\"=dword:00000001\r\n"
            "@=\"dflt\"\r\n");

  RegistryKey machine;
  // ShareAccount appears in no section, so it is not found even though its parents exist.
  EXPECT_EQ(machine.Open("Software\\Kaltosoft\\KaltoNet\\ShareAccount"), kRegNotFound);
  // A parent without a section of its own still exists.
  ASSERT_EQ(machine.Open("Software\\Kaltosoft"), kRegSuccess);

  RegistryKey key;
  ASSERT_EQ(key.Open(kProductKey), kRegSuccess);
  std::string text;
  uint32_t dword = 0;
  EXPECT_EQ(key.QueryString("username", text), kRegSuccess);
  // "alice" wins over "machine" because that line sits under HKEY_LOCAL_MACHINE, not the
  // current-user root.
  EXPECT_EQ(text, "alice");
  EXPECT_EQ(key.QueryDword("pwdlen", dword), kRegSuccess);
  EXPECT_EQ(dword, 0xFFFFu);
  EXPECT_EQ(key.QueryDword("RBPWD", dword), kRegSuccess);
  EXPECT_EQ(dword, 1u);
  EXPECT_EQ(key.QueryString("", text), kRegSuccess);
  EXPECT_EQ(text, "dflt");
  // Lines that do not parse give no value: an unclosed quote, non-hex digits, and nine hex digits.
  for (const char* name : {"broken", "baddword", "toolong"}) {
    EXPECT_EQ(key.QueryString(name, text), kRegNotFound) << name;
  }
  RegValue value;
  // The hex value is kept in the key but is neither a string nor a dword here, so QueryValue
  // reports kRegInvalidData.
  EXPECT_EQ(key.QueryValue("blob", value), kRegInvalidData);

  // A write keeps the binary value another tool put there, as it was written.
  ASSERT_EQ(key.SetString("loginkey", "k"), kRegSuccess);
  // After a write, the continuation lines must still be there with their CRLF and indentation.
  EXPECT_NE(ReadFile(store_).find("\"blob\"=hex:01,02,\\\r\n  03,04\r\n"), std::string::npos);
  EXPECT_EQ(key.QueryValue("blob", value), kRegInvalidData);
  EXPECT_EQ(key.QueryString("username", text), kRegSuccess);
  EXPECT_EQ(text, "alice");
}

// A hand-edited store holds lines that this store cannot read or does not own. Our
// writes must keep each of them byte for byte: dropping them would lose another
// tool's data, or the user's own.
TEST_F(RegistryTest, WritesKeepLinesTheyDoNotUnderstandByteForByte) {
  // Each line is placed between username and RBPWD in the Product_5 section.
  const std::vector<std::pair<const char*, std::string>> lines = {
      {"comment", "; keep this note\r\n"},
      {"string ending in a backslash", "\"Path\"=\"C:\\\"\n"},
      {"nine-digit dword", "\"toolong\"=dword:123456789\n"},
      {"line with a trailing backslash", "\"half\"=\"open\" \\\n"},
      {"text without a value", "just words\n"},
      {"deletion", "\"gone\"=-\n"},
  };
  // A machine section with a comment, a deletion header [-...], and a header without its closing
  // bracket must all survive unchanged.
  const std::string foreign =
      "[HKEY_LOCAL_MACHINE\\Software\\Kaltosoft]\n\"username\"=\"machine\"\n; theirs\n\n"
      "[-HKEY_CURRENT_USER\\Software\\Old]\n\n"
      "[HKEY_CURRENT_USER\\Software\\Half\n\"x\"=\"y\"\n\n";
  for (const auto& [label, line] : lines) {
    SCOPED_TRACE(label);
    ::mkdir(folder_.c_str(), 0700);
    const std::string original = "Windows Registry Editor Version 5.00\n\n" + foreign +
                                 "[HKEY_CURRENT_USER\\Software\\Kaltosoft\\KaltoNet\\Product_5]\n"
                                 "\"username\"=\"alice\"\n" + line + "\"RBPWD\"=dword:00000001\n\n";
    WriteFile(store_, original);
    RegistryKey key;
    ASSERT_EQ(key.Open(kProductKey), kRegSuccess);
    ASSERT_EQ(key.SetString("username", "bob"), kRegSuccess);
    ASSERT_EQ(key.SetDword("pwdlen", 4), kRegSuccess);
    RegistryKey other;
    ASSERT_EQ(other.Create("Software\\Kaltosoft\\KaltoNet\\ShareAccount"), kRegSuccess);
    ASSERT_EQ(other.SetString("username", "carol"), kRegSuccess);

    std::string expected = original;
    // The username line is edited in place; 7 is the length of "\"alice\"".
    expected.replace(expected.find("\"alice\""), 7, "\"bob\"");
    // 23 is the length of "\"RBPWD\"=dword:00000001\n", so pwdlen is expected right after the
    // section's last value and before its blank line.
    expected.insert(expected.find("\"RBPWD\"=dword:00000001\n") + 23, "\"pwdlen\"=dword:00000004\n");
    // The parents that had no section of their own get one, after everything else.
    expected +=
        "[HKEY_CURRENT_USER\\Software]\n\n"
        "[HKEY_CURRENT_USER\\Software\\Kaltosoft]\n\n"
        "[HKEY_CURRENT_USER\\Software\\Kaltosoft\\KaltoNet]\n\n"
        "[HKEY_CURRENT_USER\\Software\\Kaltosoft\\KaltoNet\\ShareAccount]\n\"username\"=\"carol\"\n\n";
    EXPECT_EQ(ReadFile(store_), expected);
    std::string text;
    EXPECT_EQ(key.QueryString("username", text), kRegSuccess);
    EXPECT_EQ(text, "bob");
    ASSERT_EQ(::unlink(store_.c_str()), 0);
  }
}

// A name written twice by hand reads as its last line; removing it must not bring the
// earlier line back as the value.
TEST_F(RegistryTest, AHiddenEarlierLineNeverComesBack) {
  ::mkdir(folder_.c_str(), 0700);
  // The same name appears on two lines, and a read takes the last one.
  WriteFile(store_,
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_CURRENT_USER\\Software\\Kaltosoft\\KaltoNet\\Product_5]\n"
            "\"username\"=\"first\"\n"
            "\"username\"=\"second\"\n");
  RegistryKey key;
  ASSERT_EQ(key.Open(kProductKey), kRegSuccess);
  std::string text;
  ASSERT_EQ(key.QueryString("username", text), kRegSuccess);
  EXPECT_EQ(text, "second");
  ASSERT_EQ(key.SetString("username", "third"), kRegSuccess);
  ASSERT_EQ(key.QueryString("username", text), kRegSuccess);
  EXPECT_EQ(text, "third");
  RegValue value;
  ASSERT_EQ(key.EnumValue(0, value), kRegSuccess);
  // After the set there is only one value, so the earlier "first" line did not survive as a second
  // entry.
  EXPECT_EQ(key.EnumValue(1, value), kRegNoMoreItems);
  ASSERT_EQ(key.DeleteValue("username"), kRegSuccess);
  EXPECT_EQ(key.QueryString("username", text), kRegNotFound);
}

TEST_F(RegistryTest, EveryCallSeesTheFileAsItIsNow) {
  RegistryKey key;
  ASSERT_EQ(key.Create(kProductKey), kRegSuccess);
  ASSERT_EQ(key.SetString("username", "old"), kRegSuccess);
  // The file is replaced behind the open key without going through RegistryKey.
  WriteFile(store_,
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_CURRENT_USER\\Software\\Kaltosoft\\KaltoNet\\Product_5]\n"
            "\"username\"=\"changed elsewhere\"\n");
  std::string text;
  EXPECT_EQ(key.QueryString("username", text), kRegSuccess);
  EXPECT_EQ(text, "changed elsewhere");

  // Removing the store removes the key under an open handle.
  ASSERT_EQ(::unlink(store_.c_str()), 0);
  EXPECT_EQ(key.QueryString("username", text), kRegNotFound);
  // Once the store is gone, even a write through an open key gives kRegNotFound instead of
  // re-creating the store.
  EXPECT_EQ(key.SetString("username", "again"), kRegNotFound);
}

TEST_F(RegistryTest, StoreAndFolderArePrivate) {
  RegistryKey key;
  ASSERT_EQ(key.Create(kProductKey), kRegSuccess);
  ASSERT_EQ(key.SetString("password", "5f933566e6a228758725650790720349"), kRegSuccess);
  // After the first write, the store is 0600 and its folder 0700.
  EXPECT_EQ(ModeOf(store_), 0600u);
  EXPECT_EQ(ModeOf(folder_), 0700u);

  // A store and folder that others were given access to are tightened by the next write.
  ASSERT_EQ(::chmod(store_.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
  ASSERT_EQ(key.SetDword("pwdlen", 8), kRegSuccess);
  EXPECT_EQ(ModeOf(store_), 0600u);
  EXPECT_EQ(ModeOf(folder_), 0700u);
}

TEST_F(RegistryTest, RefusesAStoreThatIsNotAPlainFile) {
  ::mkdir(folder_.c_str(), 0700);
  const std::string elsewhere = dir_.Path() + "elsewhere.reg";
  WriteFile(elsewhere,
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_CURRENT_USER\\Software\\Kaltosoft]\n");
  // store_ is a symlink to a valid store elsewhere. Open and Create must both give
  // kRegAccessDenied, and the target must keep its text.
  ASSERT_EQ(::symlink(elsewhere.c_str(), store_.c_str()), 0);
  RegistryKey key;
  EXPECT_EQ(key.Open("Software\\Kaltosoft"), kRegAccessDenied);
  EXPECT_EQ(key.Create("Software\\Kaltosoft\\KaltoNet"), kRegAccessDenied);
  EXPECT_EQ(ReadFile(elsewhere),
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_CURRENT_USER\\Software\\Kaltosoft]\n");
}

// Two processes write interleaved into the same key; the lock around read-modify-write
// must keep every value of both.
TEST_F(RegistryTest, ConcurrentWritersFromTwoProcessesLoseNothing) {
  constexpr int kWrites = 40;
  RegistryKey key;
  // The parent creates the key before forking, so both children only Open it.
  ASSERT_EQ(key.Create(kProductKey), kRegSuccess);

  ASSERT_TRUE(kttest::RunInForkedChildren(2, [](int child) {
    const char writer = "ab"[child];
    RegistryKey own;
    // ok becomes false once any Open or set fails, but every write is still attempted.
    bool ok = own.Open(kProductKey) == kRegSuccess;
    for (int i = 0; i < kWrites; ++i) {
      std::string name = std::string(1, writer) + std::to_string(i);
      if (i % 2 == 0) {
        ok = own.SetString(name, name + "-value") == kRegSuccess && ok;
      } else {
        ok = own.SetDword(name, static_cast<uint32_t>(i)) == kRegSuccess && ok;
      }
    }
    return ok;
  }));

  // Every name of both writers must read back with the type it was written with.
  for (char writer : {'a', 'b'}) {
    for (int i = 0; i < kWrites; ++i) {
      std::string name = std::string(1, writer) + std::to_string(i);
      if (i % 2 == 0) {
        std::string text;
        EXPECT_EQ(key.QueryString(name, text), kRegSuccess) << name;
        EXPECT_EQ(text, name + "-value");
      } else {
        uint32_t dword = 0;
        EXPECT_EQ(key.QueryDword(name, dword), kRegSuccess) << name;
        EXPECT_EQ(dword, static_cast<uint32_t>(i));
      }
    }
  }
}

}  // namespace
}  // namespace platform
