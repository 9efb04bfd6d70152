/*
 * Tests how CSoapServerConf reads the main server and server list from a live.conf in a given
 * folder, and how it saves and reads back the valid server. The registry emulation is redirected
 * in SetUp to a file in a per-test temporary folder and reset in TearDown. Values are stored under
 * one fixed key, with the main server's name as the value name, so each main server keeps its own
 * valid server.
 */
#include "webservice/soap_server_conf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/registry.h"
#include "tests/webservice/command_fixture.h"

namespace kttest {
namespace {

class SoapServerConfTest : public ::testing::Test {
 protected:
  // Each test gets its own registry file, so stored values do not leak between tests.
  void SetUp() override { platform::RegistryKey::SetStorePathForTesting(dir_.File("registry.reg")); }
  void TearDown() override { platform::RegistryKey::SetStorePathForTesting(""); }

  TempDir dir_;
};

TEST_F(SoapServerConfTest, ServerListFromLiveConf) {
  // Rows cover the default with no file and a scheme stripped from the main server. They also
  // cover a comma-separated backup list with empty entries dropped, whitespace trimmed and entries
  // equal to the main server removed.
  struct Case {
    const char* conf;  // live.conf text; nullptr: no file
    std::string mainServer;
    std::vector<std::string> list;
  } cases[] = {
      {nullptr, "www.kaltosoft.com", {"www.kaltosoft.com", "backup.kaltosoft.com"}},
      {"[SERVER OPTION]\nZAVOZO SERVER=http://main.example:8080/ws\n", "main.example:8080/ws",
       {"main.example:8080/ws", "backup.kaltosoft.com"}},
      {"[SERVER OPTION]\nZAVOZO SERVER=A\nZAVOZO BACKUP=B,,A,C\n", "A", {"A", "B", "C"}},
      {"[SERVER OPTION]\nZAVOZO SERVER=backup.kaltosoft.com\n", "backup.kaltosoft.com", {"backup.kaltosoft.com"}},
      {"[SERVER OPTION]\nZAVOZO SERVER=A\nZAVOZO BACKUP=\n", "A", {"A"}},
      {"[SERVER OPTION]\nZAVOZO SERVER=A\nZAVOZO BACKUP=,B,\n", "A", {"A", "B"}},
      {"[SERVER OPTION]\nZAVOZO SERVER=A\nZAVOZO BACKUP=B, C ,\tA\n", "A", {"A", "B", "C"}},
      // Only the main server loses its scheme.
      {"[SERVER OPTION]\nZAVOZO SERVER=http://A\nZAVOZO BACKUP=http://A,A\n", "A", {"A", "http://A"}},
  };
  for (const Case& c : cases) {
    TempDir folder;
    if (c.conf != nullptr) WriteFile(folder.File("live.conf"), c.conf);
    CSoapServerConf conf{CLiveConf(folder.Path())};
    // Seeded with a stale entry to show that GetServerList replaces the list rather than appending
    // to it.
    std::vector<std::string> list = {"stale"};
    conf.GetServerList(list);
    EXPECT_EQ(list, c.list) << (c.conf ? c.conf : "(no file)");
    EXPECT_EQ(conf.MainServer(), c.mainServer);
  }
}

TEST_F(SoapServerConfTest, ValidServerIsStoredPerMainServer) {
  WriteFile(dir_.File("live.conf"), "[SERVER OPTION]\nZAVOZO SERVER=http://main.example\n");
  CSoapServerConf conf{CLiveConf(dir_.Path())};
  EXPECT_EQ(conf.ValidServerKey(), "Software\\Kaltosoft\\KaltoNet\\ValidServer");

  ThreadLog missingKey;
  EXPECT_EQ(conf.ReadValidServer(), "");
  // With no key stored yet, reading returns empty and logs error code 2.
  EXPECT_TRUE(missingKey.Contains("[ERROR]: RegOpenKeyEx() failed!Error code: 2.")) << missingKey.Text();

  EXPECT_TRUE(conf.SaveValidServer("backup.example:81"));
  EXPECT_EQ(conf.ReadValidServer(), "backup.example:81");
  platform::RegistryKey key;
  ASSERT_EQ(key.Open(conf.ValidServerKey()), platform::kRegSuccess);
  std::string stored;
  EXPECT_EQ(key.QueryString("main.example", stored), platform::kRegSuccess);
  EXPECT_EQ(stored, "backup.example:81");

  // Another main server has no value of its own yet.
  TempDir other;
  WriteFile(other.File("live.conf"), "[SERVER OPTION]\nZAVOZO SERVER=other.example\n");
  CSoapServerConf otherConf{CLiveConf(other.Path())};
  ThreadLog missingValue;
  // The key now exists, but it has no value for this main server, so the query fails with code 2.
  EXPECT_EQ(otherConf.ReadValidServer(), "");
  EXPECT_TRUE(missingValue.Contains("[ERROR]: RegQueryValueEx() failed!Error code: 2.")) << missingValue.Text();
}

TEST_F(SoapServerConfTest, AStoreThatCannotBeWrittenIsLoggedNotFatal) {
  WriteFile(dir_.File("file"), "not a folder");
  // The store path lies under a regular file, so the key cannot be created.
  platform::RegistryKey::SetStorePathForTesting(dir_.File("file") + "/registry.reg");
  CSoapServerConf conf{CLiveConf(dir_.Path())};
  ThreadLog log;
  // Saving reports failure and logs it instead of stopping.
  EXPECT_FALSE(conf.SaveValidServer("backup.example"));
  EXPECT_TRUE(log.Contains("[ERROR]: RegCreateKeyEx() failed!Error code: ")) << log.Text();
}

}  // namespace
}  // namespace kttest
