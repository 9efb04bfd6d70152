/*
 * Checks that each SOAP command reaches the right service path and operation with the right
 * envelope namespaces, using a local fake vendor server that records every request it receives.
 * Each row of the case table runs one command with empty records through TryCommand, then matches
 * fragments of the newest recorded request. The fixture's sink_ collects the updates handed to the
 * cookie store. Only a successful login is expected to hand one over, and it must carry the cookie
 * from the answer rather than the one sent.
 */
#include "webservice/soap_command.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/webservice/command_fixture.h"
#include "tests/webservice/vendor_soap_server.h"
#include "webservice/soap_invoker.h"

namespace kttest {
namespace {

// Runs one command with empty request and answer records.
template <class Command>
bool RunEmpty(CSoapInvoker& invoker) {
  // Both records are default-constructed, so each command sends its empty form; the table checks
  // only routing and the envelope, not the fields.
  typename Command::Request request;
  typename Command::Response response;
  Command command;
  return TryCommand(invoker, command, &request, &response);
}

// One row per command: how to run it, what the server must see, and whether the answer's cookies
// should reach the store.
struct CommandCase {
  const char* name;
  std::function<bool(CSoapInvoker&)> run;
  std::string path;
  std::string operation;
  std::string lastNamespace;  // the last declaration on the Envelope
  bool savesCookies;
};

std::vector<CommandCase> Cases() {
  // Builds the recorded form of the final prefix/URI pair, e.g. last("ns3", uri) gives
  // ["ns3","uri"]]. The closing "]]" matches only the last pair of the list, so the same pair
  // earlier in the list does not pass.
  auto last = [](const char* prefix, const char* uri) { return std::string("[\"") + prefix + "\",\"" + uri + "\"]]"; };
  return {
      {"login", &RunEmpty<CLoginCmd>, "/webservice/clientInfo/KTClient", "login", last("ns4", KT_SOAP_NS_CLIENTACCOUNT),
       true},
      {"check account", &RunEmpty<CCheckAccountCmd>, "/webservice/clientinfo/clientAccount", "checkAccountRTUserInfo",
       last("ns4", KT_SOAP_NS_CLIENTACCOUNT), false},
      {"download urls", &RunEmpty<CGetDownloadURLListCmd>, "/webservice/upgrade/KTVersionCheck",
       "getVersionDownloadURLList", last("ns4", KT_SOAP_NS_CLIENTACCOUNT), false},
      {"block info", &RunEmpty<CGetFileBlockInfoCmd>, "/webservice/upgrade/KTVersionCheck", "getKTUpgradeFileInfo",
       last("ns4", KT_SOAP_NS_CLIENTACCOUNT), false},
      // The basic service's table stops at ns3.
      {"patch files", &RunEmpty<CGetPatchFileListCmd>, "/webservice/ktcommon/KTBasic", "getPatchFileFiles",
       last("ns3", KT_SOAP_NS_BASIC), false},
      {"program files", &RunEmpty<CGetProgramFileListCmd>, "/webservice/ktcommon/KTBasic", "getProgramFiles",
       last("ns3", KT_SOAP_NS_BASIC), false},
      {"resources", &RunEmpty<GetKTResourceDefinitionListCmd>, "/webservice/ktcommon/KTBasic",
       "getKTResourceDefinitionList", last("ns3", KT_SOAP_NS_BASIC), false},
  };
}

// Maps a service path to the namespace expected on the operation element. The account path is
// spelled "clientinfo" in lower case, so it matches no branch and falls to the client-account
// namespace.
std::string OperationNamespace(const std::string& path) {
  if (path == "/webservice/upgrade/KTVersionCheck") return KT_SOAP_NS_VERSIONCHECK;
  if (path == "/webservice/clientInfo/KTClient") return KT_SOAP_NS_CLIENTINFO;
  if (path == "/webservice/ktcommon/KTBasic") return KT_SOAP_NS_BASIC;
  return KT_SOAP_NS_CLIENTACCOUNT;
}

using SoapCommandTest = CommandLayerTest;

TEST_F(SoapCommandTest, EachCommandCallsItsOperationAtItsServiceWithItsNamespaces) {
  VendorSoapServer server;
  // The "default" answer sets a cookie for every operation, so any command could pass cookies on;
  // the loop checks that only login does.
  ASSERT_TRUE(server.Start(R"({"default": {"set_cookie": "JSESSIONID=fresh; Path=/"}})"));
  UseServers({server.Host()});
  std::vector<CommandCase> cases = Cases();
  for (size_t i = 0; i < cases.size(); ++i) {
    const CommandCase& c = cases[i];
    CSoapInvoker invoker;
    // Cleared per case so the count at the end reflects only this command.
    sink_.updates.clear();
    ASSERT_TRUE(c.run(invoker)) << c.name << ": " << invoker.errorMessage;
    std::vector<std::string> records = server.Records();
    // One server serves all cases, so its records grow by one per case; i + 1 also shows that each
    // command sent exactly one request.
    ASSERT_EQ(records.size(), i + 1) << c.name;
    const std::string& record = records.back();
    EXPECT_NE(record.find("\"path\":\"" + c.path + "\""), std::string::npos) << c.name << "\n" << record;
    // The operation and its namespace must be adjacent in the record, which ties the namespace to
    // that element.
    EXPECT_NE(record.find("\"operation\":\"" + c.operation + "\",\"operation_ns\":\"" + OperationNamespace(c.path) +
                          "\""),
              std::string::npos)
        << c.name << "\n" << record;
    EXPECT_NE(record.find(c.lastNamespace), std::string::npos) << c.name << "\n" << record;
    // Only the login hands the answer's cookies to the cookie store.
    ASSERT_EQ(sink_.updates.size(), c.savesCookies ? 1u : 0u) << c.name;
    if (c.savesCookies) {
      ASSERT_EQ(sink_.updates[0].size(), 1u);
      EXPECT_EQ(sink_.updates[0][0].name, "JSESSIONID");
      EXPECT_EQ(sink_.updates[0][0].value, "fresh");
    }
  }
}

// The answer carries both a Set-Cookie and a fault; the failed login must not pass that cookie on.
TEST_F(SoapCommandTest, AFailedLoginSavesNoCookies) {
  VendorSoapServer server;
  ASSERT_TRUE(server.Start(
      R"({"default": {"set_cookie": "JSESSIONID=fresh; Path=/", "fault": {"code": "Server", "string": "no"}}})"));
  UseServers({server.Host()});
  CSoapInvoker invoker;
  EXPECT_FALSE(RunEmpty<CLoginCmd>(invoker));
  EXPECT_TRUE(sink_.updates.empty());
}

TEST_F(SoapCommandTest, ALoginThatRenewsTheSessionHandsOverTheNewCookie) {
  session_.name = "JSESSIONID";
  session_.value = "old";
  VendorSoapServer server;
  ASSERT_TRUE(server.Start(R"({"default": {"set_cookie": "JSESSIONID=new; Path=/"}})"));
  UseServers({server.Host()});
  CSoapInvoker invoker;
  ASSERT_TRUE(RunEmpty<CLoginCmd>(invoker));
  // The cookie store takes the first cookie: it must be the renewed one.
  ASSERT_EQ(sink_.updates.size(), 1u);
  ASSERT_FALSE(sink_.updates[0].empty());
  EXPECT_EQ(sink_.updates[0][0].name, "JSESSIONID");
  EXPECT_EQ(sink_.updates[0][0].value, "new");
  std::vector<std::string> records = server.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("JSESSIONID=old"), std::string::npos) << records[0];
}

}  // namespace
}  // namespace kttest
