/*
 * Drives CKTFileDownloader against a local SOAP simulator and checks two things: what goes on the
 * wire and what the downloader hands back. Wire checks search the simulator's JSON record of each
 * request for fragments built with Pair and JsonPair, so the expected text must match the record's
 * compact form exactly. Each test or case starts a simulator from a JSON scenario and makes it the
 * only server through UseServers. ServiceCallTest adds a product id, target version and platform
 * for account calls. FileListTest builds a small folder tree that the simulator lists as program
 * or patch files.
 */
#include "webservice/kt_file_downloader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <algorithm>
#include <filesystem>

#include "common/account_store.h"
#include "common/hardware_info.h"
#include "common/launch_records.h"
#include "common/md5.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "tests/support/child_process.h"
#include "tests/support/servers.h"
#include "tests/webservice/command_fixture.h"
#include "tests/webservice/vendor_soap_server.h"
#include "webservice/shared_cookies.h"

namespace kttest {
namespace {

// Compact JSON of the simulator's record, as the tests compare it.
std::string Pair(const std::string& name, const std::string& value) {
  // Builds a two-element JSON array without escaping, so it fits only names and values with no
  // quote or backslash. Json below escapes those.
  return "[\"" + name + "\",\"" + value + "\"]";
}

// The envelope's namespace prefixes in the order the record lists them. The ns1 to ns4 values come
// from build-time macros, so the same constants name each service's operation namespace below.
const std::string kEnvelopeNamespaces =
    "\"envelope_ns\":[" + Pair("SOAP-ENV", "http://schemas.xmlsoap.org/soap/envelope/") + "," +
    Pair("SOAP-ENC", "http://schemas.xmlsoap.org/soap/encoding/") + "," +
    Pair("xsi", "http://www.w3.org/2001/XMLSchema-instance") + "," + Pair("xsd", "http://www.w3.org/2001/XMLSchema") +
    "," + Pair("ns1", KT_SOAP_NS_VERSIONCHECK) + "," + Pair("ns2", KT_SOAP_NS_CLIENTINFO) + "," +
    Pair("ns3", KT_SOAP_NS_BASIC) + "," + Pair("ns4", KT_SOAP_NS_CLIENTACCOUNT) + "]";

class KTFileDownloaderTest : public CommandLayerTest {
 protected:
  void SetUp() override {
    CommandLayerTest::SetUp();
    // Every downloader test runs with lock number LN-42 in the global auth record, and the
    // requests carry it in their LockNumber header.
    SetFieldText(CreateGlobalAuthInfo().lockNumber, "LN-42");
  }
  // One simulator answering `scenario`, as the only server.
  void Serve(const std::string& scenario) {
    // A fatal assertion inside this void helper only returns from Serve, so the test body goes on
    // after a failed start and then fails on its own checks.
    ASSERT_TRUE(server_.Start(scenario));
    UseServers({server_.Host()});
  }
  std::string OnlyRecord() {
    std::vector<std::string> records = server_.Records();
    // Fails the test unless exactly one request reached the simulator, but still returns the first
    // record when there were several, so the later checks can print it.
    EXPECT_EQ(records.size(), 1u);
    return records.empty() ? "" : records.front();
  }

  VendorSoapServer server_;
  CKTFileDownloader downloader_;
};

TEST_F(KTFileDownloaderTest, DownloadUrlRequestMatchesTheWireFieldByField) {
  Serve(R"({"answers": {"getVersionDownloadURLList": {"return": ["http://d1/p.zip", "http://d2/p.zip"]}}})");
  std::vector<std::string> urls;
  // Product id 7, an empty client version, server version 2.0.1 and the lock number. The two
  // answered URLs must come back in order.
  ASSERT_TRUE(downloader_.GetDownloadURLList(7, "", "2.0.1", "LN-42", urls));
  EXPECT_EQ(urls, (std::vector<std::string>{"http://d1/p.zip", "http://d2/p.zip"}));
  std::string record = OnlyRecord();
  EXPECT_NE(record.find("\"path\":\"/webservice/upgrade/KTVersionCheck\""), std::string::npos) << record;
  // The SOAPAction header is an empty quoted string. Inside the JSON record its quotes appear
  // escaped.
  EXPECT_NE(record.find("\"soap_action\":\"\\\"\\\"\""), std::string::npos) << record;
  EXPECT_NE(record.find(kEnvelopeNamespaces), std::string::npos) << record;
  // Header entries unqualified, in this order; no session: "null".
  EXPECT_NE(record.find("\"header\":[" + Pair("LockNumber", "LN-42") + "," + Pair("KTTag", "Snts") + "," +
                        Pair("KTSessionId", "null") + "]"),
            std::string::npos)
      << record;
  EXPECT_NE(record.find("\"operation\":\"getVersionDownloadURLList\",\"operation_ns\":\"" +
                        std::string(KT_SOAP_NS_VERSIONCHECK) + "\""),
            std::string::npos);
  // The empty version still sends its (misspelt) element.
  EXPECT_NE(record.find("\"body\":[" + Pair("productId", "7") + "," + Pair("vsersion", "") + "," +
                        Pair("serverVersion", "2.0.1") + "," + Pair("lockNumber", "LN-42") + "]"),
            std::string::npos)
      << record;
  // No xsi:type attributes are sent. With no session name set, no cookie goes out either.
  EXPECT_NE(record.find("\"xsi_type\":false"), std::string::npos);
  EXPECT_NE(record.find("\"cookie\":null"), std::string::npos);
}

TEST_F(KTFileDownloaderTest, UnsetFieldsAreLeftOut) {
  Serve("{}");
  std::string version = "1.0";
  // The request is built by hand with only vsersion set and sent through TryCommand, bypassing
  // GetDownloadURLList. This shows that fields left null produce no element at all.
  ns1__getVersionDownloadURLList request;
  request.vsersion = &version;
  ns1__getVersionDownloadURLListResponse response;
  CGetDownloadURLListCmd command;
  ASSERT_TRUE(TryCommand(downloader_.Invoker(), command, &request, &response));
  std::string record = OnlyRecord();
  EXPECT_NE(record.find("\"body\":[" + Pair("vsersion", "1.0") + "]"), std::string::npos) << record;
}

TEST_F(KTFileDownloaderTest, TheSessionGoesOutAsHeaderAndCookie) {
  // A non-empty name makes FakeSession report a session, so the session id becomes this value
  // instead of "null".
  session_.name = "JSESSIONID";
  session_.value = "abc123";
  Serve("{}");
  std::vector<std::string> urls;
  ASSERT_TRUE(downloader_.GetDownloadURLList(7, "1.0", "2.0", "LN-42", urls));
  std::string record = OnlyRecord();
  EXPECT_NE(record.find(Pair("KTSessionId", "abc123") + "]"), std::string::npos) << record;
  EXPECT_NE(record.find("JSESSIONID=abc123"), std::string::npos) << record;
}

TEST_F(KTFileDownloaderTest, TheCookieGoesOnlyWhereItsDomainAndPathAllow) {
  struct Case {
    std::string domain;
    std::string path;
    bool sent;
  } cases[] = {
      {"", "", true},  // set without either: it belongs to the host that set it
      {"127.0.0.1", "/", true},
      {"", "/webservice", true},
      {"elsewhere.example", "/", false},
      {"", "/other", false},
  };
  session_.name = "JSESSIONID";
  session_.value = "abc123";
  for (const Case& c : cases) {
    session_.domain = c.domain;
    session_.path = c.path;
    VendorSoapServer server;
    ASSERT_TRUE(server.Start("{}"));
    UseServers({server.Host()});
    std::vector<std::string> urls;
    ASSERT_TRUE(downloader_.GetDownloadURLList(7, "1.0", "2.0", "LN-42", urls));
    std::vector<std::string> records = server.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].find("JSESSIONID=abc123") != std::string::npos, c.sent)
        << c.domain << " " << c.path << "\n" << records[0];
    // The header carries the session whatever the cookie's scope.
    EXPECT_NE(records[0].find(Pair("KTSessionId", "abc123")), std::string::npos);
  }
}

// The answers range from no return at all to a non-ASCII URL with an ampersand. Even with no
// return the call succeeds and yields an empty list.
TEST_F(KTFileDownloaderTest, DownloadUrlAnswers) {
  struct Case {
    std::string answer;
    std::vector<std::string> urls;
  } cases[] = {
      {"{}", {}},
      {R"({"return": []})", {}},
      {R"({"return": ["http://only/p.zip"]})", {"http://only/p.zip"}},
      // Text passes as UTF-8 bytes, unchanged, and XML escapes are undone.
      {R"({"return": ["http://下载.example/包.zip?a=1&b=2"]})", {"http://下载.example/包.zip?a=1&b=2"}},
  };
  for (const Case& c : cases) {
    VendorSoapServer server;
    ASSERT_TRUE(server.Start(R"({"answers": {"getVersionDownloadURLList": )" + c.answer + "}}"));
    UseServers({server.Host()});
    // The list is seeded with a stale entry to show that the call replaces the list rather than
    // appending to it.
    std::vector<std::string> urls = {"stale"};
    EXPECT_TRUE(downloader_.GetDownloadURLList(7, "1.0", "2.0", "LN-42", urls)) << c.answer;
    EXPECT_EQ(urls, c.urls) << c.answer;
  }
}

// Each optional field stays unset when the answer leaves it out, and an empty blocksInfo or a
// negative fileType is kept exactly as given. With no return at all the call still succeeds, but
// info stays empty.
TEST_F(KTFileDownloaderTest, FileBlockInfoAnswers) {
  struct Case {
    std::string answer;
    bool present;
    std::optional<std::string> blocksInfo;
    std::optional<int> fileType;
  } cases[] = {
      {"{}", false, std::nullopt, std::nullopt},
      {R"({"return": {"fileType": 2}})", true, std::nullopt, 2},
      {R"({"return": {"blocksInfo": "<KTFileBlockInfo/>"}})", true, "<KTFileBlockInfo/>", std::nullopt},
      {R"({"return": {"blocksInfo": "", "fileType": -1}})", true, "", -1},
  };
  for (const Case& c : cases) {
    VendorSoapServer server;
    ASSERT_TRUE(server.Start(R"({"answers": {"getKTUpgradeFileInfo": )" + c.answer + "}}"));
    UseServers({server.Host()});
    std::optional<KTUpgradeFileInfo> info;
    EXPECT_TRUE(downloader_.GetFileBlockInfo("1.0", "2.0", info)) << c.answer;
    ASSERT_EQ(info.has_value(), c.present) << c.answer;
    if (!info) continue;
    EXPECT_EQ(info->blocksInfo, c.blocksInfo) << c.answer;
    EXPECT_EQ(info->fileType, c.fileType) << c.answer;
  }
}

TEST_F(KTFileDownloaderTest, FileBlockInfoRequestAndABlockDescriptionOfARealFile) {
  std::string package(2500, '\0');
  // Fills 2500 bytes with the pattern i*7 mod 251 so the blocks differ. At 1024 bytes per block
  // this gives blocks of 1024, 1024 and 452 bytes.
  for (size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 7 % 251);
  WriteFile(dir_.File("package.zip"), package);
  // The $block_info directive makes the simulator describe that file itself, with 1024-byte
  // blocks, as the blocksInfo text, and report fileType 1.
  Serve(R"({"answers": {"getKTUpgradeFileInfo": {"return": {"blocksInfo": {"$block_info": {"file": ")" +
        dir_.File("package.zip") + R"(", "block_size": 1024}}, "fileType": 1}}}})");
  std::optional<KTUpgradeFileInfo> info;
  ASSERT_TRUE(downloader_.GetFileBlockInfo("1.0.0", "1.2.0", info));
  std::string record = OnlyRecord();
  EXPECT_NE(record.find("\"operation\":\"getKTUpgradeFileInfo\""), std::string::npos) << record;
  EXPECT_NE(record.find("\"body\":[" + Pair("version", "1.0.0") + "," + Pair("serverVersion", "1.2.0") + "]"),
            std::string::npos)
      << record;
  ASSERT_TRUE(info && info->blocksInfo);
  EXPECT_EQ(info->fileType, 1);

  // The same text as the vendor's release tool prints on its own.
  ChildProcess maker;
  // Runs the release tool's describe command on the same file, with the program name repeated as
  // the first argument. Its standard output is the expected blocksInfo text.
  ASSERT_TRUE(maker.Start(KT_RELEASE_TOOL, {KT_RELEASE_TOOL, "describe", dir_.File("package.zip"),
                                            "--block-size", "1024"}));
  std::string expected;
  while (auto line = maker.ReadLine()) expected += *line + "\n";
  // The tool must exit with 0, or its output is no reference.
  EXPECT_EQ(maker.Wait(), 0);
  EXPECT_EQ(*info->blocksInfo, expected);
  EXPECT_NE(expected.find("BlockSize=\"1024\" FileSize=\"2500\""), std::string::npos) << expected;
  // With 2500 bytes in 1024-byte blocks there are three block items. An id of 3 among them shows
  // the ids are not counted from 0.
  EXPECT_EQ(Count(expected, "<BlockItem><BlockId>"), 3u);
  EXPECT_NE(expected.find("<BlockId>3</BlockId>"), std::string::npos);
}

// ---------------------------------------------------------------- login and account

// A JSON string as the simulator's record writes it.
std::string Json(const std::string& text) {
  // Escapes only quote and backslash, which covers every text these tests place in a record,
  // including non-ASCII names passed through as bytes.
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string JsonPair(const std::string& name, const std::string& value) { return "[" + Json(name) + "," + Json(value) + "]"; }

// Both the account store and the simulator hold a password as its MD5 digest, so the test password
// is this digest.
const std::string kPassword = MD5OfText("wonderland");

class ServiceCallTest : public KTFileDownloaderTest {
 protected:
  void SetUp() override {
    KTFileDownloaderTest::SetUp();
    // Saves the global update info and launch platform so TearDown can restore them. Both globals
    // outlive a single test.
    savedUpdate_ = GlobalUpdateInfo();
    savedPlatform_ = GlobalLaunchArguments().platform;
    GlobalUpdateInfo().productId = 7;
    SetFieldText(GlobalUpdateInfo().versionTo, "2.0.1.3");
    // Platform 32 is the default here, and cases that need another value set it themselves.
    GlobalLaunchArguments().platform = 32;
  }
  void TearDown() override {
    GlobalUpdateInfo() = savedUpdate_;
    GlobalLaunchArguments().platform = savedPlatform_;
    KTFileDownloaderTest::TearDown();
  }
  void StoreAccount(const std::string& key, const std::string& user) {
    StoredAccount account;
    account.userName = user;
    account.password = kPassword;
    // The password length is written as well. The lookup-order test shows that an account key
    // without it is passed over.
    account.passwordLength = 10;
    ASSERT_TRUE(CAccountStore::Write(key, account));
  }
  // A scenario fragment under which the simulator accepts user with the kPassword digest.
  std::string Accounts(const std::string& user) { return "\"accounts\": {" + Json(user) + ": " + Json(kPassword) + "}"; }

  UpdateInfo savedUpdate_{};
  int savedPlatform_ = 32;
};

TEST_F(ServiceCallTest, LoginRequestOnA32And64BitHost) {
  StoreAccount(CAccountStore::ProductKey(7), "张三");
  CHardwareInfo& hardware = CHardwareInfo::Instance();
  int major = 0;
  int minor = 0;
  hardware.GetOSVersion(major, minor);
  // The expected softwareEnvironment text is built from the same hardware info singleton, so it
  // matches whatever machine runs the test. The host version is 0.0.0 because no updater program
  // sits in the test folder.
  const std::string environment = "hostType=KTTUpgrad;hostVer=0.0.0;OSName=" + hardware.GetOSName() +
                                  ";OSBit=" + std::to_string(hardware.GetOSBit()) + ";OSVer=" + std::to_string(major) +
                                  "-" + std::to_string(minor);
  struct Case {
    int platform;
    std::string platformElement;
  } cases[] = {{32, ""}, {64, JsonPair("platform", "64") + ","}, {0, ""}};
  for (const Case& c : cases) {
    VendorSoapServer server;
    ASSERT_TRUE(server.Start("{" + Accounts("张三") + "}"));
    UseServers({server.Host()});
    GlobalLaunchArguments().platform = c.platform;
    // A failed login prints the downloader's error message to help diagnose it.
    EXPECT_TRUE(downloader_.Login()) << downloader_.ErrorMessage();
    std::vector<std::string> records = server.Records();
    ASSERT_EQ(records.size(), 1u);
    const std::string& record = records[0];
    EXPECT_NE(record.find("\"path\":\"/webservice/clientInfo/KTClient\""), std::string::npos) << record;
    EXPECT_NE(record.find("\"operation\":\"login\",\"operation_ns\":\"" + std::string(KT_SOAP_NS_CLIENTINFO) + "\""),
              std::string::npos)
        << record;
    // Every element in wire order; kaltoNetVersion is never sent, platform only by a 64-bit host.
    const std::string body = "\"body\":[[\"KTLoginParam\",[" + JsonPair("computerName", hardware.GetComputerName()) +
                             "," + JsonPair("hardwareCodes", hardware.GetHardwareCodes()) + "," +
                             JsonPair("intranet_IP", hardware.GetIntranetIP()) + "," + JsonPair("password", kPassword) +
                             "," + c.platformElement + JsonPair("productId", "7") + "," +
                             JsonPair("softwareEnvironment", environment) + "," + JsonPair("username", "张三") + "," +
                             JsonPair("version", "2.0.1.3") + "]]]";
    // The body fragment also fixes the element order, so a reordered or extra element fails the
    // search.
    EXPECT_NE(record.find(body), std::string::npos) << record << "\n" << body;
  }
}

TEST_F(ServiceCallTest, LoginTakesTheFirstStoredAccountOfTheLookupOrder) {
  // The product's key lacks "pwdlen", so the shared account is next.
  {
    platform::RegistryKey key;
    // Writes username and password but no pwdlen straight into the product key, so that entry is
    // incomplete for the account store.
    ASSERT_EQ(key.Create(CAccountStore::ProductKey(7)), platform::kRegSuccess);
    ASSERT_EQ(key.SetString("username", "product-user"), platform::kRegSuccess);
    ASSERT_EQ(key.SetString("password", kPassword), platform::kRegSuccess);
  }
  StoreAccount(CAccountStore::kShareAccountKey, "shared-user");
  StoreAccount(CAccountStore::kRootKey, "common-user");
  // The simulator knows only shared-user, and the record must name shared-user: the shared key
  // wins over the root key.
  Serve("{" + Accounts("shared-user") + "}");
  EXPECT_TRUE(downloader_.Login());
  std::string record = OnlyRecord();
  EXPECT_NE(record.find(JsonPair("username", "shared-user")), std::string::npos) << record;
}

TEST_F(ServiceCallTest, OnlyAValidatedAnswerIsALogin) {
  StoreAccount(CAccountStore::ProductKey(7), "alice");
  struct Case {
    const char* answer;
    bool loggedIn;
  } cases[] = {
      {R"({"return": {"accountName": "alice", "isValidated": true}})", true},
      {R"({"return": {"accountName": "alice", "isValidated": false}})", false},
      {R"({"return": {"accountName": "alice"}})", false},
      {R"({"return": {}})", false},
      {R"({})", false},
      {R"({"fault": {"code": "Server", "string": "KTInfoTip::1003&&&&t&&wrong"}})", false},
  };
  for (const Case& c : cases) {
    VendorSoapServer server;
    ASSERT_TRUE(server.Start(std::string(R"({"answers": {"login": )") + c.answer + "}}"));
    UseServers({server.Host()});
    EXPECT_EQ(downloader_.Login(), c.loggedIn) << c.answer;
  }
  // After the loop the message is that of the last case, whose fault string comes back unchanged
  // as the error message.
  EXPECT_EQ(downloader_.ErrorMessage(), "KTInfoTip::1003&&&&t&&wrong");
}

TEST_F(ServiceCallTest, AWrongPasswordIsNotALogin) {
  StoreAccount(CAccountStore::ProductKey(7), "alice");
  VendorSoapServer server;
  // The simulator holds the digest of a different password for alice, so the stored digest does
  // not match.
  ASSERT_TRUE(server.Start("{\"accounts\": {\"alice\": \"" + MD5OfText("other") + "\"}}"));
  UseServers({server.Host()});
  EXPECT_FALSE(downloader_.Login());
}

TEST_F(ServiceCallTest, ALoginSetsTheSharedCookieAndTheNextCallCarriesIt) {
  StoreAccount(CAccountStore::ProductKey(7), "alice");
  VendorSoapServer server;
  // A session serves two calls, then expires.
  ASSERT_TRUE(server.Start("{" + Accounts("alice") + R"(, "session": {"required": true, "valid_calls": 2}, )" +
                           R"("resources": true})"));
  UseServers({server.Host()});
  // CSharedCookies replaces both fakes as the session source and the cookie sink. A cookie set by
  // the login answer is therefore stored and then read back for the following calls.
  CSharedCookies cookies(dir_.File("cookie.cki"), {"code"}, 1);
  SessionCookieSlot::Set(&cookies);
  SessionCookieSinkSlot::Set(&cookies);

  // Without a session the service refuses the call with the session-expired message.
  std::vector<KTResourceDefinition> resources;
  EXPECT_FALSE(downloader_.GetResourceDefinitionList(resources));
  // rfind with position 0 equals 0 only when the message starts with the given prefix.
  EXPECT_EQ(downloader_.ErrorMessage().rfind("KTInfoTip::1002&&", 0), 0u) << downloader_.ErrorMessage();

  ASSERT_TRUE(downloader_.Login()) << downloader_.ErrorMessage();
  const std::string session = cookies.GetSessionId();
  ASSERT_NE(session, "null");
  // The session is also written to the cookie file, under VALUE in the COOKIE section.
  EXPECT_EQ(platform::GetPrivateProfileString("COOKIE", "VALUE", "", 200, cookies.FilePath()), session);
  ASSERT_TRUE(downloader_.GetResourceDefinitionList(resources)) << downloader_.ErrorMessage();
  ASSERT_TRUE(downloader_.GetResourceDefinitionList(resources)) << downloader_.ErrorMessage();
  // The third call after login goes beyond the two valid calls and is refused again with the 1002
  // message.
  EXPECT_FALSE(downloader_.GetResourceDefinitionList(resources));
  EXPECT_EQ(downloader_.ErrorMessage().rfind("KTInfoTip::1002&&", 0), 0u) << downloader_.ErrorMessage();

  std::vector<std::string> records = server.Records();
  // Five requests in all: the first refused call, the login, two accepted calls and the last
  // refused call.
  ASSERT_EQ(records.size(), 5u);
  // Record 1 is the login, whose answer set JSESSIONID with path / on the client.
  EXPECT_NE(records[1].find("\"answer_cookies\":[\"JSESSIONID=" + session + "; Path=/\"]"), std::string::npos)
      << records[1];
  EXPECT_NE(records[2].find(JsonPair("KTSessionId", session)), std::string::npos) << records[2];
  // The runtime writes the cookie in its own attribute form ("$Version=1;NAME=value;...").
  EXPECT_NE(records[2].find("JSESSIONID=" + session + ";"), std::string::npos) << records[2];
}

TEST_F(ServiceCallTest, CheckAccountKeepsTheServersAccountName) {
  struct Case {
    const char* name;
    std::string scenario;
    std::string user;
    std::string password;
    bool ok;
    std::string accountName;  // as the server gives it
  } cases[] = {
      {"known", R"({"accounts": {"张三": {"password": "p1", "accountName": "Zhang San"}}})", "张三", "p1", true,
       "Zhang San"},
      {"no return", R"({"answers": {"checkAccountRTUserInfo": {}}})", "bob", "p2", true, "bob"},
      {"a long name fills the field", R"({"answers": {"checkAccountRTUserInfo": {"return": {"accountName": ")" +
                                      std::string(35, 'n') + R"("}}}})",
       "n", "p3", true, std::string(35, 'n')},
      {"wrong password", R"({"accounts": {"张三": "p1"}})", "张三", "wrong", false, ""},
  };
  // The auth fields are reset to "before" each round, so a failed check can be seen to leave them
  // untouched.
  for (const Case& c : cases) {
    VendorSoapServer server;
    ASSERT_TRUE(server.Start(c.scenario));
    UseServers({server.Host()});
    AuthInfo& auth = CreateGlobalAuthInfo();
    SetFieldText(auth.userName, "before");
    SetFieldText(auth.password, "before");
    std::string accountName = "stale";
    // accountName starts as "stale" so each case shows it being overwritten. When the answer has
    // no return, the given user name becomes the account name.
    EXPECT_EQ(downloader_.CheckAccount(c.user, c.password, &accountName), c.ok) << c.name;
    std::vector<std::string> records = server.Records();
    ASSERT_EQ(records.size(), 1u) << c.name;
    const std::string& record = records[0];
    EXPECT_NE(record.find("\"path\":\"/webservice/clientinfo/clientAccount\""), std::string::npos) << record;
    EXPECT_NE(record.find("\"body\":[" + JsonPair("username", c.user) + "," + JsonPair("password", c.password) + "]"),
              std::string::npos)
        << record;
    // A wrong password fails with a 1003 message and leaves the auth record as it was.
    if (!c.ok) {
      EXPECT_EQ(FieldText(auth.userName), "before") << c.name;
      EXPECT_EQ(downloader_.ErrorMessage().rfind("KTInfoTip::1003&&", 0), 0u) << downloader_.ErrorMessage();
      continue;
    }
    EXPECT_EQ(accountName, c.accountName) << c.name;
    // The record's field holds 30 bytes.
    EXPECT_EQ(FieldText(auth.userName), c.accountName.substr(0, 30)) << c.name;
    // On success the given password is stored in the auth record as well.
    EXPECT_EQ(FieldText(auth.password), c.password) << c.name;
  }
}

// ---------------------------------------------------------------- program and patch files

class FileListTest : public KTFileDownloaderTest {
 protected:
  // Three files at three folder depths. The last name contains a space, so URL escaping is
  // exercised.
  void SetUp() override {
    KTFileDownloaderTest::SetUp();
    std::filesystem::create_directories(dir_.File("files/sub/deeper"));
    WriteFile(dir_.File("files/a.txt"), "alpha");
    WriteFile(dir_.File("files/sub/b.bin"), std::string(3000, 'b'));
    WriteFile(dir_.File("files/sub/deeper/c dat"), "gamma gamma");
  }
  std::string Spec(bool gzip) {
    // Describes the listing to the simulator: the files under files/, two URL prefixes, optional
    // gzip copies in gz/, a version override for one file, and a fixed sub-product version, update
    // text and link.
    return R"({"folder": ")" + dir_.File("files") + R"(", "url_prefixes": ["http://d1/files/", "http://d2/f/"], )" +
           R"("gzip": )" + (gzip ? "true" : "false") + R"(, "gzip_folder": ")" + dir_.File("gz") + R"(", )" +
           R"("versions": {"sub/b.bin": "2.0.0.7"}, "sub_product_version": 12, "update_info": "新功能", )" +
           R"("links": [{"linkName": "说明", "linkTo": "http://help/"}]})";
  }
};

TEST_F(FileListTest, ProgramFilesPageByPage) {
  Serve(R"({"program_files": )" + Spec(false) + "}");
  std::optional<KTProgramFilePage> first;
  // Page 1 of size 2 holds two of the three files, and page 2 holds the remaining one.
  ASSERT_TRUE(downloader_.GetProgramFileList(1, 2, first)) << downloader_.ErrorMessage();
  std::optional<KTProgramFilePage> second;
  ASSERT_TRUE(downloader_.GetProgramFileList(2, 2, second));
  std::vector<std::string> records = server_.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[1].find("\"body\":[" + Pair("pageNumber", "2") + "," + Pair("pageSize", "2") + "]"),
            std::string::npos)
      << records[1];

  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->totalCount, 3);
  EXPECT_EQ(first->subProductVersion, 12);
  EXPECT_EQ(first->updateInfo, "新功能");
  ASSERT_EQ(first->links.size(), 1u);
  EXPECT_EQ(first->links[0].linkName, "说明");
  EXPECT_EQ(first->links[0].linkTo, "http://help/");
  ASSERT_EQ(first->files.size(), 2u);
  ASSERT_EQ(second->files.size(), 1u);

  const KTFileInfo& a = first->files[0];
  EXPECT_EQ(a.fileName, "a.txt");
  EXPECT_EQ(a.relativeDirAtClient, "");
  EXPECT_EQ(a.fileMD5, MD5OfText("alpha"));
  EXPECT_EQ(a.fileSize, 5);
  // A file with no entry in the spec's versions map reports version 1.0.0.0.
  EXPECT_EQ(a.fileVersion, "1.0.0.0");
  EXPECT_EQ(a.compressType, "");
  EXPECT_EQ(a.downloadURLList, (std::vector<std::string>{"http://d1/files/a.txt", "http://d2/f/a.txt"}));
  // In path order: the file in a deeper folder comes last.
  const KTFileInfo& b = first->files[1];
  EXPECT_EQ(b.fileName, "b.bin");
  EXPECT_EQ(b.relativeDirAtClient, "sub");
  EXPECT_EQ(b.fileSize, 3000);
  const KTFileInfo& c = second->files[0];
  EXPECT_EQ(c.fileName, "c dat");
  EXPECT_EQ(c.relativeDirAtClient, "sub/deeper");
  // The space in the file name goes into the URL as %20, while fileName keeps the plain space.
  EXPECT_EQ(c.downloadURLList[0], "http://d1/files/sub/deeper/c%20dat");
  EXPECT_EQ(b.fileVersion, "2.0.0.7");
}

TEST_F(FileListTest, CompressedProgramFilesNameTheirGzipCopies) {
  Serve(R"({"program_files": )" + Spec(true) + "}");
  std::optional<KTProgramFilePage> page;
  ASSERT_TRUE(downloader_.GetProgramFileList(1, 30, page));
  ASSERT_TRUE(page);
  ASSERT_EQ(page->files.size(), 3u);
  for (const KTFileInfo& file : page->files) {
    // Rebuilds the path relative to files/, with no leading slash for a file in the top folder.
    std::string relative = (file.relativeDirAtClient.empty() ? "" : file.relativeDirAtClient + "/") + file.fileName;
    EXPECT_EQ(file.compressType, "gzip");
    EXPECT_EQ(file.compressedFileMd5, MD5OfFile(dir_.File("gz/" + relative + ".gz"))) << relative;
    EXPECT_EQ(file.fileMD5, MD5OfFile(dir_.File("files/" + relative))) << relative;
  }
  // With gzip on, each URL points at the .gz copy instead of the original file.
  EXPECT_EQ(page->files[0].downloadURLList[0], "http://d1/files/a.txt.gz");
}

TEST_F(FileListTest, PatchFilesSendTheVersionAfterThePagingNumbers) {
  std::string spec = Spec(false);
  // Inserts patch_version just after the spec's opening brace, so the simulator lists files only
  // for that version.
  spec.insert(1, R"("patch_version": "3.0.0.1", )");
  Serve(R"({"patch_files": )" + spec + "}");
  std::optional<KTPatchFilePage> page;
  ASSERT_TRUE(downloader_.GetPatchFileList(1, 30, "3.0.0.1", page)) << downloader_.ErrorMessage();
  std::optional<KTPatchFilePage> other;
  // A different version gets a page with a count of zero and no files, and the call still
  // succeeds.
  ASSERT_TRUE(downloader_.GetPatchFileList(1, 30, "2.9.0.0", other));
  std::vector<std::string> records = server_.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[0].find("\"operation\":\"getPatchFileFiles\""), std::string::npos);
  EXPECT_NE(records[0].find("\"body\":[" + Pair("pageNumber", "1") + "," + Pair("pageSize", "30") + "," +
                            Pair("fullPatchFileVersion", "3.0.0.1") + "]"),
            std::string::npos)
      << records[0];
  ASSERT_TRUE(page && other);
  EXPECT_EQ(page->totalCount, 3);
  ASSERT_EQ(page->files.size(), 3u);
  EXPECT_EQ(page->files[2].fileName, "c dat");
  EXPECT_EQ(page->files[2].relativeDirAtClient, "sub/deeper");
  EXPECT_EQ(page->files[2].fileMD5, MD5OfText("gamma gamma"));
  EXPECT_EQ(other->totalCount, 0);
  EXPECT_TRUE(other->files.empty());
}

TEST_F(FileListTest, EachListReadsTheNameUnderItsOwnSpelling) {
  // Both spellings in both answers: each list takes only its own.
  const std::string entry = R"({"fileName": "Upper.dll", "filename": "lower.dll", "fileSize": 9})";
  Serve(R"({"answers": {"getProgramFiles": {"return": {"programFileInfos": [)" + entry +
        R"(], "totalCount": 1}}, "getPatchFileFiles": {"return": {"patchFileInfoList": [)" + entry +
        R"(], "totalCount": 1}}}})");
  std::optional<KTProgramFilePage> program;
  ASSERT_TRUE(downloader_.GetProgramFileList(1, 30, program));
  std::optional<KTPatchFilePage> patch;
  ASSERT_TRUE(downloader_.GetPatchFileList(1, 30, "1", patch));
  ASSERT_TRUE(program && patch);
  ASSERT_EQ(program->files.size(), 1u);
  ASSERT_EQ(patch->files.size(), 1u);
  EXPECT_EQ(program->files[0].fileName, "Upper.dll");
  EXPECT_EQ(patch->files[0].fileName, "lower.dll");
  EXPECT_EQ(program->files[0].fileSize, 9);
  EXPECT_EQ(patch->files[0].fileSize, 9);
}

TEST_F(FileListTest, AnswersWithoutReturnOrCounts) {
  // getProgramFiles answers without a return, so no page is produced. getPatchFileFiles answers
  // with an empty return, which gives a page with no count and no files.
  Serve(R"({"answers": {"getProgramFiles": {}, "getPatchFileFiles": {"return": {}}}})");
  std::optional<KTProgramFilePage> program;
  ASSERT_TRUE(downloader_.GetProgramFileList(1, 30, program));
  EXPECT_FALSE(program.has_value());
  std::optional<KTPatchFilePage> patch;
  ASSERT_TRUE(downloader_.GetPatchFileList(1, 30, "", patch));
  ASSERT_TRUE(patch.has_value());
  EXPECT_FALSE(patch->totalCount.has_value());
  EXPECT_TRUE(patch->files.empty());
}

TEST_F(KTFileDownloaderTest, ResourceDefinitionsIncludeTheDownloadReportAddress) {
  Serve(R"({"resources": true})");
  std::vector<KTResourceDefinition> resources;
  ASSERT_TRUE(downloader_.GetResourceDefinitionList(resources));
  std::string record = OnlyRecord();
  EXPECT_NE(record.find("\"operation\":\"getKTResourceDefinitionList\",\"operation_ns\":\"" +
                        std::string(KT_SOAP_NS_BASIC) + "\",\"body\":[]"),
            std::string::npos)
      << record;
  // Finds the report entry by name. Its URI prefix points back at the simulator's own host.
  auto report = std::find_if(resources.begin(), resources.end(), [](const KTResourceDefinition& r) {
    return r.resourceName == "KTUpgradePackageDownloadLog";
  });
  ASSERT_NE(report, resources.end());
  EXPECT_EQ(report->resourceURIPrefix, "http://" + server_.Host() + "/report/KTUpgradePackageDownloadLog");
  EXPECT_EQ(report->description, "升级包下载日志");
}

// UpdaterVersion reads the file version of KTLiveUpgrade in the given folder and drops its last
// part. A file with no version gives 0.0.0, whether it is an ELF without one, a script or a
// missing file.
TEST(UpdaterVersionTest, TheUpdatersFileVersionWithoutItsLastPart) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string program;  // copied in as the updater; empty: none there
    std::string version;
  } cases[] = {
      {"versioned", KT_VERSIONED_PROGRAM, "3.1.4"},
      {"elf without version", KT_WEBSERVICE_CHILD, "0.0.0"},
      {"not a program", "text", "0.0.0"},
      {"missing", "", "0.0.0"},
  };
  for (const Case& c : cases) {
    // Clears the copy from the previous case. Removing a file that does not exist is not an error.
    std::filesystem::remove(dir.File("KTLiveUpgrade"));
    if (c.program == "text") {
      WriteFile(dir.File("KTLiveUpgrade"), "#!/bin/sh\n");
    } else if (!c.program.empty()) {
      std::filesystem::copy_file(c.program, dir.File("KTLiveUpgrade"));
    }
    EXPECT_EQ(CKTFileDownloader::UpdaterVersion(dir.Path()), c.version) << c.name;
  }
  // The missing case ran last, so no updater is left in the folder and the environment's hostVer
  // is 0.0.0.
  std::string environment = CKTFileDownloader::SoftwareEnvironment(dir.Path());
  EXPECT_EQ(environment.rfind("hostType=KTTUpgrad;hostVer=0.0.0;OSName=" + CHardwareInfo::Instance().GetOSName() +
                                  ";OSBit=",
                              0),
            0u)
      << environment;
}

}  // namespace
}  // namespace kttest
