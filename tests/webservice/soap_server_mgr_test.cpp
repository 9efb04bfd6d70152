/*
 * Checks the process-wide server manager: which host it starts at for a new list, when a
 * remembered valid host survives a new list, and what it logs for an empty list. Each test starts
 * and ends by giving the singleton an empty list, so no host or list leaks from one test into the
 * next.
 */
#include "webservice/soap_server_mgr.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/webservice/command_fixture.h"

namespace kttest {
namespace {

// The process-wide manager, emptied before and after each test.
class SoapServerMgrTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  // Reset installs an empty list rather than passing null, because Init(nullptr) leaves the
  // current state unchanged (see the end of the second test).
  static void Reset() { manager().Init(std::make_unique<FixedServerConf>(std::vector<std::string>{})); }
  static CSoapServerMgr& manager() { return CSoapServerMgr::Instance(); }
};

TEST_F(SoapServerMgrTest, AFreshListStartsAtItsMainServer) {
  manager().Init(std::make_unique<FixedServerConf>(std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_TRUE(manager().Initialised());
  EXPECT_EQ(manager().GetValidHost(), "a:1");
  std::vector<std::string> list;
  manager().GetServerList(list);
  EXPECT_EQ(list, (std::vector<std::string>{"a:1", "b:2"}));
}

TEST_F(SoapServerMgrTest, ANewListKeepsTheValidHostOnlyWhenItIsInIt) {
  std::vector<std::string> saved;
  // The second argument of FixedServerConf collects what the manager saves; after
  // SetValidHost("b:2") it must hold exactly that one host.
  manager().Init(std::make_unique<FixedServerConf>(std::vector<std::string>{"a:1", "b:2"}, &saved));
  manager().SetValidHost("b:2");
  EXPECT_EQ(saved, (std::vector<std::string>{"b:2"}));

  ThreadLog kept;
  // "b:2" is in the new list {"c:3", "b:2"}, so it stays valid even though it is not first, and
  // nothing is logged.
  manager().Init(std::make_unique<FixedServerConf>(std::vector<std::string>{"c:3", "b:2"}));
  EXPECT_EQ(manager().GetValidHost(), "b:2");
  EXPECT_FALSE(kept.Contains("Last valid server"));

  ThreadLog dropped;
  // "b:2" is not in {"c:3", "d:4"}, so the manager falls back to the first entry, "c:3", and logs
  // the error line checked below.
  manager().Init(std::make_unique<FixedServerConf>(std::vector<std::string>{"c:3", "d:4"}));
  EXPECT_EQ(manager().GetValidHost(), "c:3");
  EXPECT_TRUE(dropped.Contains("[ERROR]: Last valid server 'b:2' is not in current server list,ignore it!"))
      << dropped.Text();

  // A null configuration changes nothing.
  manager().Init(nullptr);
  EXPECT_EQ(manager().GetValidHost(), "c:3");
}

TEST_F(SoapServerMgrTest, AnEmptyListIsLogged) {
  ThreadLog log;
  // The list is filled beforehand to show that GetServerList empties its output even when it has
  // nothing to give.
  std::vector<std::string> list = {"stale"};
  manager().GetServerList(list);
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(log.Contains("[ERROR]: Server host list is empty，please call 'Init' method first!")) << log.Text();
}

}  // namespace
}  // namespace kttest
