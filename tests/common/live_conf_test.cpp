/*
 * Tests CLiveConf, which reads a live.conf file in the folder it is given and answers each setting
 * with the file's value or a built-in default. The fixture builds one CLiveConf over a fresh
 * temporary folder, and Write replaces live.conf between checks. The same conf_ object is reused
 * after every rewrite, so these tests rely on each accessor reading the file again rather than a
 * copy taken at construction. The cases cover defaults, section-and-key lookups, values cut to
 * length, paths derived from PRODUCT APP, logged errors, and CloudVer written back into the file.
 */
#include "common/live_conf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/paths.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

class LiveConfTest : public ::testing::Test {
 protected:
  // Overwrites live.conf whole, so each call drops whatever an earlier call wrote; an empty text
  // leaves an empty file, not an absent one.
  void Write(const std::string& text) { kttest::WriteFile(dir_.File("live.conf"), text); }
  kttest::TempDir dir_;
  // Declared after dir_ because members are built in declaration order: the temporary folder must
  // exist and have its path before the conf is built over it.
  CLiveConf conf_{dir_.Path()};
};

TEST_F(LiveConfTest, WithoutAFileEveryValueIsItsDefault) {
  // The file name is appended straight to the folder path, so that path must already end in a
  // separator.
  EXPECT_EQ(conf_.Path(), dir_.Path() + "live.conf");
  EXPECT_EQ(conf_.ProductApp(), "");
  EXPECT_EQ(conf_.HostExecutablePath(), dir_.Path());
  EXPECT_EQ(conf_.HostDirectory(), dir_.Path());
  std::string host;
  uint16_t port = 0;
  // The built-in P2P server text holds a port, so the split succeeds, and host plus ":" plus port
  // must give that text back exactly.
  ASSERT_TRUE(conf_.P2PServer(host, port));
  EXPECT_EQ(host + ":" + std::to_string(port), CLiveConf::kDefaultP2PServer);
  EXPECT_EQ(port, 6060);
  EXPECT_EQ(conf_.MainServer(), CLiveConf::kDefaultMainServer);
  EXPECT_EQ(conf_.BackupServers(), CLiveConf::kDefaultBackupServers);
  EXPECT_EQ(conf_.AllowedHostNames(), "");
  EXPECT_FALSE(conf_.ReadEnableHttpRangeHeader());
}

// A web-service call must never wait without end: a value that would mean "no limit"
// (or nothing) gives the default.
TEST_F(LiveConfTest, SoapTimeoutsComeFromTheFileWithDefaults) {
  struct Case {
    const char* label;
    std::string file;
    SoapTimeouts expected;
  };
  // A default-built SoapTimeouts carries the defaults that are checked just below: 10000 ms to
  // connect and 20000 ms each to send and receive.
  const SoapTimeouts defaults;
  // The "no file" case is really an empty file. In the bad-values case, 0, -5 and the text x each
  // fall back on their own field. In "one set", a key left out keeps its default while the key
  // given is used.
  const std::vector<Case> cases = {
      {"no file", "", defaults},
      {"all set", "[SOAP OPTION]\nCONNECT TIMEOUT MS=250\nSEND TIMEOUT MS=500\nRECEIVE TIMEOUT MS=1500\n",
       SoapTimeouts{250, 500, 1500}},
      {"zero and negative", "[SOAP OPTION]\nCONNECT TIMEOUT MS=0\nSEND TIMEOUT MS=-5\nRECEIVE TIMEOUT MS=x\n",
       defaults},
      {"one set", "[SOAP OPTION]\nRECEIVE TIMEOUT MS=100\n", SoapTimeouts{defaults.connectMs, defaults.sendMs, 100}},
  };
  EXPECT_EQ(defaults.connectMs, 10000);
  EXPECT_EQ(defaults.sendMs, 20000);
  EXPECT_EQ(defaults.receiveMs, 20000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Write(c.file);
    SoapTimeouts got = conf_.SoapCallTimeouts();
    EXPECT_EQ(got.connectMs, c.expected.connectMs);
    EXPECT_EQ(got.sendMs, c.expected.sendMs);
    EXPECT_EQ(got.receiveMs, c.expected.receiveMs);
  }
}

// A cap of 0 means no limit. 6000000000 is beyond 32-bit range, so the caps are int64_t. A value
// that is not positive, is not a number, or sits under a section other than SERVER OPTION gives 0.
TEST_F(LiveConfTest, PeerRateCapsComeFromTheFileAndMeanNoneOtherwise) {
  struct Case {
    const char* label;
    std::string file;
    int64_t upload;
    int64_t download;
  };
  const std::vector<Case> cases = {
      {"no file", "", 0, 0},
      {"both set", "[SERVER OPTION]\nP2P UPLOAD LIMIT=1000000\nP2P DOWNLOAD LIMIT=6000000000\n",
       1000000, 6000000000},
      {"one set", "[SERVER OPTION]\nP2P DOWNLOAD LIMIT=250000\n", 0, 250000},
      {"zero, negative, text", "[SERVER OPTION]\nP2P UPLOAD LIMIT=-5\nP2P DOWNLOAD LIMIT=fast\n", 0, 0},
      {"another section", "[HTTP OPTION]\nP2P UPLOAD LIMIT=1000\n", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Write(c.file);
    const PeerRateCaps caps = conf_.P2PRateCaps();
    EXPECT_EQ(caps.uploadBytesPerSecond, c.upload);
    EXPECT_EQ(caps.downloadBytesPerSecond, c.download);
  }
}

// Built with no folder, the conf looks for live.conf in the running program's folder.
TEST_F(LiveConfTest, DefaultConfigurationIsTheProgramDirectorys) {
  EXPECT_EQ(CLiveConf().Path(), platform::ProgramDirectory() + "live.conf");
}

TEST_F(LiveConfTest, HostDirectoryFromProductApp) {
  struct Case {
    const char* app;
    std::string directory;
    bool logged;
  } cases[] = {
      {"Studio", dir_.Path(), false},
      {"bin\\Studio", dir_.Path() + "bin/", true},
      {"bin/sub//Studio", dir_.Path() + "bin/sub/", true},
      {"bin\\sub\\\\Studio", dir_.Path() + "bin/sub/", true},
  };
  for (const Case& c : cases) {
    Write(std::string("[PRODUCT OPTION]\nPRODUCT APP=") + c.app + "\n");
    // The capture starts after Write, so only lines logged by the two accessor calls are seen.
    kttest::LogCapture log;
    EXPECT_EQ(conf_.HostDirectory(), c.directory) << c.app;
    EXPECT_EQ(conf_.HostExecutablePath(), dir_.Path() + c.app);
    EXPECT_EQ(log.Contains(std::string("[INFO]: KaltoNet is not stored in the same directory with host app(") +
                           c.app + ")."),
              c.logged)
        << c.app;
  }
}

// Each over-long value keeps only its first bytes: 150 'a' come back as 99, 600 'h' as 499 and
// 2000 'b' as 1023. NAME under HOST OPTION feeds AllowedHostNames, and ZAVOZO BACKUP under SERVER
// OPTION feeds BackupServers.
TEST_F(LiveConfTest, ValuesAreCutToTheirBuffers) {
  Write("[PRODUCT OPTION]\nPRODUCT APP=" + std::string(150, 'a') + "\n[HOST OPTION]\nNAME=" +
        std::string(600, 'h') + "\n[SERVER OPTION]\nZAVOZO BACKUP=" + std::string(2000, 'b') +
        "\n");
  EXPECT_EQ(conf_.ProductApp(), std::string(99, 'a'));
  EXPECT_EQ(conf_.AllowedHostNames(), std::string(499, 'h'));
  EXPECT_EQ(conf_.BackupServers(), std::string(1023, 'b'));
}

// The value is split at the colon into host and numeric port. Text without a colon makes P2PServer
// return false and log the missing port.
TEST_F(LiveConfTest, P2PServerNeedsAPort) {
  Write("[SERVER OPTION]\nP2P SERVER=10.1.2.3:7000\n");
  std::string host;
  uint16_t port = 0;
  ASSERT_TRUE(conf_.P2PServer(host, port));
  EXPECT_EQ(host, "10.1.2.3");
  EXPECT_EQ(port, 7000);

  Write("[SERVER OPTION]\nP2P SERVER=p2p.example\n");
  kttest::LogCapture log;
  EXPECT_FALSE(conf_.P2PServer(host, port));
  EXPECT_TRUE(log.Contains("[ERROR]: P2P server config error!Missing server port!"));
}

// Only the key spelled ENABLE_HTTP_RNAGE_HEADER is read, and a nonzero value such as 2 turns the
// switch on. A key spelled with RANGE is not seen, so the default of off remains.
TEST_F(LiveConfTest, RangeHeaderSwitchUsesTheFilesSpelling) {
  struct Case {
    const char* text;
    bool on;
  } cases[] = {
      {"[HTTP OPTION]\nENABLE_HTTP_RNAGE_HEADER=2\n", true},
      {"[HTTP OPTION]\nENABLE_HTTP_RNAGE_HEADER=0\n", false},
      {"[HTTP OPTION]\nENABLE_HTTP_RANGE_HEADER=1\n", false},
  };
  for (const Case& c : cases) {
    Write(c.text);
    EXPECT_EQ(conf_.ReadEnableHttpRangeHeader(), c.on) << c.text;
  }
}

// With no CIPHER OPTION section, each accessor returns its built-in constant: the proxy DES key
// has 8 bytes and the account exponent is 65537. Values in the file replace them, and a 400-digit
// report modulus comes back whole.
TEST_F(LiveConfTest, CipherSettingsDefaultToTheBuiltInKeys) {
  EXPECT_EQ(conf_.ProxyDesKey(), CLiveConf::kDefaultProxyDesKey);
  EXPECT_EQ(conf_.ProxyDesKey().size(), 8u);
  EXPECT_EQ(conf_.ReportRsaExponent(), CLiveConf::kDefaultReportRsaExponent);
  EXPECT_EQ(conf_.ReportRsaModulus(), CLiveConf::kDefaultReportRsaModulus);
  EXPECT_EQ(conf_.AccountRsaExponent(), "65537");
  EXPECT_EQ(conf_.AccountRsaModulus(), CLiveConf::kDefaultAccountRsaModulus);
  EXPECT_EQ(conf_.MachineTagNumber(), CLiveConf::kDefaultMachineTagNumber);
  // The download report's key has a 308-digit modulus, the account links' a 236-digit one.
  EXPECT_EQ(std::string(CLiveConf::kDefaultReportRsaModulus).size(), 308u);
  EXPECT_EQ(std::string(CLiveConf::kDefaultAccountRsaModulus).size(), 236u);

  Write("[CIPHER OPTION]\nPROXY DES KEY=12345678\nREPORT RSA EXPONENT=3\nREPORT RSA MODULUS=" +
        std::string(400, '7') + "\nACCOUNT RSA EXPONENT=17\nACCOUNT RSA MODULUS=991\nMACHINE TAG NUMBER=42\n");
  EXPECT_EQ(conf_.ProxyDesKey(), "12345678");
  EXPECT_EQ(conf_.ReportRsaExponent(), "3");
  EXPECT_EQ(conf_.ReportRsaModulus(), std::string(400, '7'));
  EXPECT_EQ(conf_.AccountRsaExponent(), "17");
  EXPECT_EQ(conf_.AccountRsaModulus(), "991");
  // MACHINE TAG NUMBER is returned as an integer, not as text.
  EXPECT_EQ(conf_.MachineTagNumber(), 42);
}

TEST_F(LiveConfTest, CloudVerIsWrittenAndAFailedWriteIsLogged) {
  Write("; shipped by the product\n[PRODUCT OPTION]\nPRODUCT APP=Studio\n");
  // The CloudVer=1234 line is added while the leading comment line stays and the PRODUCT OPTION
  // section is still read afterwards.
  ASSERT_TRUE(conf_.WriteCloudVer(1234));
  std::string text = kttest::ReadFile(conf_.Path());
  EXPECT_NE(text.find("CloudVer=1234"), std::string::npos) << text;
  EXPECT_NE(text.find("; shipped by the product\n"), std::string::npos);
  EXPECT_EQ(conf_.ProductApp(), "Studio");

  // A folder that does not exist makes the write fail: false is returned and an error line is
  // logged.
  CLiveConf nowhere(dir_.Path() + "missing/");
  kttest::LogCapture log;
  EXPECT_FALSE(nowhere.WriteCloudVer(5));
  EXPECT_TRUE(log.Contains("[ERROR]: Write cloud file version failed in upgrade process!"));
}

}  // namespace
