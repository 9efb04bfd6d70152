// kt-release keys: the keys it makes are taken by the updater's own readers (live.conf,
// the RSA and DES ciphers) without a complaint, the secret halves fit the public ones and
// stay in their files, and the keys docs/live.conf.example ships are usable too.
#include "tools/release/cipher_keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "common/live_conf.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/tool_run.h"
#include "webservice/proxy_data.h"
#include "webservice/rsa.h"

namespace {

using kttest::ReadFile;
using kttest::RunTool;
using kttest::TempDir;
using kttest::ToolRun;
using kttest::WriteFile;

unsigned ModeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0;
}

// The "[CIPHER OPTION]" block that the tool printed, from its header line on.
std::string PrintedLines(const std::string& out) {
  const size_t at = out.find("[CIPHER OPTION]");
  return at == std::string::npos ? std::string() : out.substr(at);
}

// The base64 lines of a PEM text, which must never be shown.
std::string PemBodyLine(const std::string& pem) {
  const size_t start = pem.find('\n') + 1;
  return pem.substr(start, pem.find('\n', start) - start);
}

// What the updater does with each key: none of it may complain, and each RSA public key
// must be the one whose secret half `secretFolder` holds (an empty folder: only usable).
void ExpectUpdaterUsesKeys(const CLiveConf& conf, const std::string& secretFolder) {
  kttest::ThreadLog log;
  CProxyData proxy(conf.ProxyDesKey());
  const std::string stored = proxy.EncipherPassword("proxy pass 1");
  EXPECT_FALSE(stored.empty());
  EXPECT_EQ(proxy.DecipherPassword(stored), "proxy pass 1");
  EXPECT_NE(proxy.EncipherPassword("proxy pass 1"),
            CProxyData(CLiveConf::kDefaultProxyDesKey).EncipherPassword("proxy pass 1"))
      << "the built-in proxy key is in use";

  struct KeyCase {
    const char* name;
    std::string exponent;
    std::string modulus;
    const char* secretFile;
    int radix;
  };
  const KeyCase keys[] = {
      {"report", conf.ReportRsaExponent(), conf.ReportRsaModulus(), "report-rsa.pem", 16},
      {"account", conf.AccountRsaExponent(), conf.AccountRsaModulus(), "account-rsa.pem", 10},
  };
  for (const KeyCase& key : keys) {
    SCOPED_TRACE(key.name);
    CRSA rsa;
    ASSERT_TRUE(rsa.SetPublicKey(key.exponent, key.modulus));
    EXPECT_EQ(rsa.UnitSize(), CRSA::kLargeUnit);
    // Longer than one unit, so that the units and their joints are checked too.
    const std::string plain = "username=vendor-user&password=" + std::string(120, 'f');
    std::string cipher;
    ASSERT_TRUE(rsa.Encrypt(plain, key.radix, cipher));
    EXPECT_NE(cipher.find('\t'), std::string::npos);
    if (secretFolder.empty()) continue;
    std::string decrypted;
    std::string why;
    ASSERT_TRUE(
        DecryptRsaUnits(ReadFile(secretFolder + key.secretFile), cipher, key.radix, decrypted, why))
        << why;
    EXPECT_EQ(decrypted, plain);
  }
  for (const char* complaint : {"[ERROR]", "[WARN", "[EXCEPTION]"}) {
    EXPECT_FALSE(log.Contains(complaint)) << log.Text();
  }
}

TEST(CipherKeysTest, KeysAreTakenByTheUpdaterAndTheSecretHalvesStayInTheirFiles) {
  TempDir dir;
  const ToolRun run = RunTool(dir.Path(), {"keys", "-o", "keys"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string folder = dir.File("keys/");
  EXPECT_EQ(ModeOf(folder), 0700u);
  for (const char* file : {"report-rsa.pem", "account-rsa.pem"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(ModeOf(folder + file), 0600u);
    const std::string pem = ReadFile(folder + file);
    ASSERT_NE(pem.find("PRIVATE KEY"), std::string::npos);
    for (const std::string* stream : {&run.out, &run.err}) {
      EXPECT_EQ(stream->find("PRIVATE KEY"), std::string::npos) << *stream;
      EXPECT_EQ(stream->find(PemBodyLine(pem)), std::string::npos) << *stream;
    }
  }

  // The printed lines, pasted into the product's live.conf as they are.
  const std::string lines = PrintedLines(run.out);
  ASSERT_FALSE(lines.empty()) << run.out;
  TempDir product;
  WriteFile(product.File("live.conf"), "[PRODUCT OPTION]\nPRODUCT APP=studio\n\n" + lines);
  const CLiveConf conf(product.Path());
  EXPECT_NE(conf.ReportRsaModulus(), CLiveConf::kDefaultReportRsaModulus);
  EXPECT_NE(conf.AccountRsaModulus(), CLiveConf::kDefaultAccountRsaModulus);
  EXPECT_NE(conf.ReportRsaModulus(), conf.AccountRsaModulus());
  EXPECT_EQ(conf.ProxyDesKey().size(), 8u);
  ExpectUpdaterUsesKeys(conf, folder);
}

TEST(CipherKeysTest, ExistingKeysAreReplacedOnlyWithForce) {
  TempDir dir;
  ASSERT_EQ(RunTool(dir.Path(), {"keys", "-o", "keys"}).status, 0);
  const std::string first = ReadFile(dir.File("keys/report-rsa.pem"));

  const ToolRun refused = RunTool(dir.Path(), {"keys", "-o", "keys"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("-f replaces it"), std::string::npos) << refused.err;
  EXPECT_EQ(ReadFile(dir.File("keys/report-rsa.pem")), first);

  const ToolRun forced = RunTool(dir.Path(), {"keys", "-o", "keys", "-f"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_NE(ReadFile(dir.File("keys/report-rsa.pem")), first);
  EXPECT_EQ(ModeOf(dir.File("keys/report-rsa.pem")), 0600u);
}

TEST(CipherKeysTest, ProxyKeysAreEightLettersOrDigitsAndDiffer) {
  std::string first;
  std::string second;
  std::string why;
  ASSERT_TRUE(MakeProxyDesKey(first, why)) << why;
  ASSERT_TRUE(MakeProxyDesKey(second, why)) << why;
  for (const std::string& key : {first, second}) {
    ASSERT_EQ(key.size(), 8u);
    EXPECT_EQ(
        key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
        std::string::npos)
        << key;
  }
  EXPECT_NE(first, second);
}

TEST(CipherKeysTest, DecryptionRefusesWhatIsNoCipherTextOfTheKey) {
  RsaKeyPair pair;
  std::string why;
  ASSERT_TRUE(MakeRsaKeyPair(1024, pair, why)) << why;
  struct Case {
    const char* name;
    std::string key;
    std::string cipher;
  };
  const Case cases[] = {
      {"not a key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", "1f"},
      {"not hex", pair.secretPem, "12zz"},
      {"empty unit", pair.secretPem, "1f\t"},
      {"above the modulus", pair.secretPem, std::string(300, 'f')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string plain;
    why.clear();
    bool beyondModulus = false;
    EXPECT_FALSE(DecryptRsaUnits(c.key, c.cipher, 16, plain, why, &beyondModulus));
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(beyondModulus, std::string(c.name) == "above the modulus");
  }
}

// The example vendors copy must not break the updater, though its keys are no one's.
TEST(CipherKeysTest, TheExamplesKeysAreTakenByTheUpdater) {
  TempDir product;
  WriteFile(product.File("live.conf"), ReadFile(KT_SOURCE_DIR "/docs/live.conf.example"));
  const CLiveConf conf(product.Path());
  ASSERT_EQ(conf.ReadRefusal(), 0);
  EXPECT_NE(conf.ReportRsaModulus(), CLiveConf::kDefaultReportRsaModulus);
  EXPECT_NE(conf.AccountRsaModulus(), CLiveConf::kDefaultAccountRsaModulus);
  ExpectUpdaterUsesKeys(conf, "");
}

}  // namespace
