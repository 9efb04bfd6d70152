/*
 * Checks the launch-command helpers case by case: building a command line from argv, removing the
 * quoted program path from a raw command line, splitting the rest into colon-separated items,
 * reading leading digits, and telling an address item from a mapping name. The tables pin the edge
 * cases: unquoted or renamed programs, trailing and empty items, zero and empty input.
 */
#include "app/launch_command.h"

#include <gtest/gtest.h>

namespace {

TEST(LaunchCommandTest, CommandLineIsTheQuotedProgramThenTheArguments) {
  const char* argv[] = {"/opt/kt/KTLiveUpgrade", "Studio:12:Map:Auth", "64"};
  // Only the program path is quoted; the arguments are joined with single spaces as they are.
  EXPECT_EQ(BuildCommandLine(3, argv), "\"/opt/kt/KTLiveUpgrade\" Studio:12:Map:Auth 64");
}

TEST(LaunchCommandTest, ProgramPathIsStrippedOnlyWhenQuotedUnderItsOwnName) {
  struct Case {
    const char* line;
    const char* tail;
    bool stripped;
  } cases[] = {
      {"\"/opt/kt/KTLiveUpgrade\" a:1234:Map", "a:1234:Map", true},
      {"\"KTLiveUpgrade\"    a:1:M", "a:1:M", true},
      // A folder of the same name earlier in the path does not end the path.
      {"\"/opt/KTLiveUpgrade/bin/KTLiveUpgrade\" a:1:M", "a:1:M", true},
      // Not quoted: nothing is removed and the first item starts with the path.
      {"/opt/kt/KTLiveUpgrade a:1:M", "/opt/kt/KTLiveUpgrade a:1:M", false},
      // Started under another name: not recognised.
      {"\"/opt/kt/updater-copy\" a:1:M", "\"/opt/kt/updater-copy\" a:1:M", false},
      {"\"/opt/kt/MyKTLiveUpgrade\" a:1:M", "\"/opt/kt/MyKTLiveUpgrade\" a:1:M", false},
      {"\"/opt/kt/ktliveupgrade\" a:1:M", "\"/opt/kt/ktliveupgrade\" a:1:M", false},
  };
  for (const Case& c : cases) {
    // The flag starts at the opposite of the expected value, so the check proves StripProgramPath
    // wrote it.
    bool stripped = !c.stripped;
    EXPECT_EQ(StripProgramPath(c.line, &stripped), c.tail) << c.line;
    EXPECT_EQ(stripped, c.stripped) << c.line;
  }
}

TEST(LaunchCommandTest, ItemsSplitAtEveryColon) {
  struct Case {
    const char* tail;
    std::vector<std::string> items;
  } cases[] = {
      {"a:1234:MapName", {"a", "1234", "MapName"}},
      {"a:1234:MapName:", {"a", "1234", "MapName"}},
      {"a::MapName", {"a", "", "MapName"}},
      {"a:1:U:A:64", {"a", "1", "U", "A", "64"}},
      {"a:1", {"a", "1"}},
      {"", {}},
      {"::", {"", ""}},
  };
  // A trailing colon adds no empty item, but an empty item between colons is kept; "::" gives two
  // empty items and an empty tail gives none.
  for (const Case& c : cases) EXPECT_EQ(SplitLaunchItems(c.tail), c.items) << c.tail;
  EXPECT_EQ(LeadingInteger(""), 0);
  // Digits are read up to the first non-digit; no digits give 0.
  EXPECT_EQ(LeadingInteger("1234x"), 1234);
}

TEST(LaunchCommandTest, RecordSourceIsAnAddressOnlyWithNonZeroLeadingDigits) {
  struct Case {
    const char* item;
    bool isAddress;
    uint64_t address;
  } cases[] = {
      {"140737488355328", true, 140737488355328ull},  // a 64-bit address stays whole
      {"4096abc", true, 4096},
      {"0", false, 0},
      {"000", false, 0},
      {"MapName", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    // An item is an address only when its leading digits read as non-zero; otherwise the whole
    // item is the mapping name and the address stays 0.
    RecordSource source = ParseRecordSource(c.item);
    EXPECT_EQ(source.isAddress, c.isAddress) << c.item;
    EXPECT_EQ(source.address, c.address) << c.item;
    EXPECT_EQ(source.mappingName, c.isAddress ? "" : c.item);
  }
}

}  // namespace
