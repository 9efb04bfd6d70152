#include "webservice/kt_file_downloader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/launch_records.h"
#include "tests/support/child_process.h"
#include "tests/support/servers.h"
#include "tests/webservice/command_fixture.h"
#include "tests/webservice/vendor_soap_server.h"

namespace kttest {
namespace {

// Compact JSON of the simulator's record, as the tests compare it.
std::string Pair(const std::string& name, const std::string& value) {
  return "[\"" + name + "\",\"" + value + "\"]";
}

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
    SetFieldText(CreateGlobalAuthInfo().lockNumber, "LN-42");
  }
  // One simulator answering `scenario`, as the only server.
  void Serve(const std::string& scenario) {
    ASSERT_TRUE(server_.Start(scenario));
    UseServers({server_.Host()});
  }
  std::string OnlyRecord() {
    std::vector<std::string> records = server_.Records();
    EXPECT_EQ(records.size(), 1u);
    return records.empty() ? "" : records.front();
  }

  VendorSoapServer server_;
  CKTFileDownloader downloader_;
};

TEST_F(KTFileDownloaderTest, DownloadUrlRequestMatchesTheWireFieldByField) {
  Serve(R"({"answers": {"getVersionDownloadURLList": {"return": ["http://d1/p.zip", "http://d2/p.zip"]}}})");
  std::vector<std::string> urls;
  ASSERT_TRUE(downloader_.GetDownloadURLList(7, "", "2.0.1", "LN-42", urls));
  EXPECT_EQ(urls, (std::vector<std::string>{"http://d1/p.zip", "http://d2/p.zip"}));
  std::string record = OnlyRecord();
  EXPECT_NE(record.find("\"path\":\"/webservice/upgrade/KTVersionCheck\""), std::string::npos) << record;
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
  EXPECT_NE(record.find("\"xsi_type\":false"), std::string::npos);
  EXPECT_NE(record.find("\"cookie\":null"), std::string::npos);
}

TEST_F(KTFileDownloaderTest, UnsetFieldsAreLeftOut) {
  Serve("{}");
  std::string version = "1.0";
  ns1__getVersionDownloadURLList request;
  request.vsersion = &version;
  ns1__getVersionDownloadURLListResponse response;
  CGetDownloadURLListCmd command;
  ASSERT_TRUE(TryCommand(downloader_.Invoker(), command, &request, &response));
  std::string record = OnlyRecord();
  EXPECT_NE(record.find("\"body\":[" + Pair("vsersion", "1.0") + "]"), std::string::npos) << record;
}

TEST_F(KTFileDownloaderTest, TheSessionGoesOutAsHeaderAndCookie) {
  session_.name = "JSESSIONID";
  session_.value = "abc123";
  Serve("{}");
  std::vector<std::string> urls;
  ASSERT_TRUE(downloader_.GetDownloadURLList(7, "1.0", "2.0", "LN-42", urls));
  std::string record = OnlyRecord();
  EXPECT_NE(record.find(Pair("KTSessionId", "abc123") + "]"), std::string::npos) << record;
  EXPECT_NE(record.find("JSESSIONID=abc123"), std::string::npos) << record;
}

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
    std::vector<std::string> urls = {"stale"};
    EXPECT_TRUE(downloader_.GetDownloadURLList(7, "1.0", "2.0", "LN-42", urls)) << c.answer;
    EXPECT_EQ(urls, c.urls) << c.answer;
  }
}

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
  for (size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 7 % 251);
  WriteFile(dir_.File("package.zip"), package);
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

  // The same text as the maker writes on its own.
  ChildProcess maker;
  ASSERT_TRUE(maker.Start(kPython, {kPython, std::string(KT_VENDOR_SIM_DIR) + "/block_info.py",
                                    dir_.File("package.zip"), "--block-size", "1024"}));
  std::string expected;
  while (auto line = maker.ReadLine()) expected += *line + "\n";
  EXPECT_EQ(maker.Wait(), 0);
  EXPECT_EQ(*info->blocksInfo, expected);
  EXPECT_NE(expected.find("BlockSize=\"1024\" FileSize=\"2500\""), std::string::npos) << expected;
  EXPECT_EQ(Count(expected, "<BlockItem><BlockId>"), 3u);
  EXPECT_NE(expected.find("<BlockId>3</BlockId>"), std::string::npos);
}

}  // namespace
}  // namespace kttest
