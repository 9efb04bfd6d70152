// kt-release verify-report against reports made by the updater's own report code: one
// as sent verifies and shows its fields; one changed anywhere (a byte of the body, the
// address, the signature, another vendor's key) does not.
#include "tools/release/report_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/upgrade_report.h"
#include "common/live_conf.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/tool_run.h"
#include "tools/release/cipher_keys.h"

namespace {

using kttest::RunTool;
using kttest::TempDir;
using kttest::ToolRun;
using kttest::WriteFile;

// A vendor's report key: the secret half in `folder`/name, the public half in the
// live.conf of `folder`, as `kt-release keys` leaves them.
std::string InstallReportKey(const TempDir& folder, const std::string& name) {
  // The secret half is written as PEM; the public exponent and modulus are written in decimal to
  // live.conf, where CLiveConf reads the updater's report key.
  RsaKeyPair pair;
  std::string why;
  EXPECT_TRUE(MakeRsaKeyPair(kCipherRsaBits, pair, why)) << why;
  WriteFile(folder.File(name), pair.secretPem);
  WriteFile(folder.File("live.conf"),
            "[CIPHER OPTION]\nREPORT RSA EXPONENT=" + pair.exponentDecimal +
                "\nREPORT RSA MODULUS=" + pair.modulusDecimal + "\n");
  return folder.File(name);
}

struct SentReport {
  std::string address;
  std::string body;
  std::string signature;
};

// What the updater POSTs for two downloads, signed with the key of `conf`.
SentReport MakeReport(const CLiveConf& conf) {
  // Two entries: the second copies the first but has an empty username and another platform, so
  // the output must show both entries distinctly.
  ClientUpgradeLog first;
  first.username = "张工";
  first.platform = "64";
  first.hardwarecode = "HW-0042";
  first.productid = 17;
  first.versionfrom = NormalizeReportVersion("3.2.0.7");
  first.versionto = NormalizeReportVersion("3.3.0.12");
  first.filename = "studio-setup.run";
  ClientUpgradeLog second = first;
  second.username = "";
  second.platform = "32";
  SentReport report;
  report.address = UpgradeReportAddress("reports.example.com/report/KTUpgradePackageDownloadLog");
  report.body = UpgradeReportBody({first, second});
  EXPECT_TRUE(SignUpgradeReport(report.address, report.body, conf, report.signature));
  return report;
}

// Writes the body to report.json and runs verify-report on it with the secret key, the address and
// the signature.
ToolRun Verify(const TempDir& dir, const std::string& keyFile, const SentReport& report) {
  WriteFile(dir.File("report.json"), report.body);
  return RunTool(dir.Path(), {"verify-report", "-k", keyFile, "--address", report.address,
                              "--signature", report.signature, "report.json"});
}

class ReportCheckTest : public testing::Test {
 protected:
  TempDir vendor_;
  // Members are initialized in declaration order: vendor_ first, then the key and live.conf, then
  // a report signed with that live.conf. Reordering them would sign before the key exists.
  std::string keyFile_ = InstallReportKey(vendor_, "report-rsa.pem");
  SentReport sent_ = MakeReport(CLiveConf(vendor_.Path()));
};

TEST_F(ReportCheckTest, AReportAsSentVerifiesAndShowsItsFields) {
  const ToolRun run = Verify(vendor_, keyFile_, sent_);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("signature: ok"), std::string::npos) << run.out;
  for (const char* shown : {"entry 1:\n  username: 张工\n  platform: 64\n  hardwarecode: HW-0042\n"
                            "  productid: 17\n  versionfrom: 3.2.0\n  versionto: 3.3.0\n"
                            "  filename: studio-setup.run\n",
                            "entry 2:\n  username: \n  platform: 32\n"}) {
    EXPECT_NE(run.out.find(shown), std::string::npos) << run.out;
  }
  // The address with its scheme, as the updater posted to it.
  EXPECT_EQ(sent_.address, "http://reports.example.com/report/KTUpgradePackageDownloadLog");
}

TEST_F(ReportCheckTest, AReportChangedAnywhereDoesNotVerify) {
  TempDir otherVendor;
  InstallReportKey(otherVendor, "report-rsa.pem");
  const SentReport byOtherKey = MakeReport(CLiveConf(otherVendor.Path()));
  struct Case {
    const char* name;
    SentReport report;
  };
  std::vector<Case> cases;
  // The first byte, a byte inside the versionto value and the last byte of the body.
  for (size_t at : {size_t{0}, sent_.body.find("3.3.0"), sent_.body.size() - 1}) {
    SentReport changed = sent_;
    // XOR with 0x01 always changes the byte by its lowest bit.
    changed.body[at] = static_cast<char>(changed.body[at] ^ 0x01);
    cases.push_back({"a byte of the body", changed});
  }
  SentReport otherAddress = sent_;
  // Only the scheme differs; since the address is signed, the report no longer verifies.
  otherAddress.address = "https://reports.example.com/report/KTUpgradePackageDownloadLog";
  cases.push_back({"another address", otherAddress});
  SentReport otherSignature = sent_;
  // The last character becomes '2' if it was '1' and '1' otherwise, so it always differs.
  otherSignature.signature.back() = otherSignature.signature.back() == '1' ? '2' : '1';
  cases.push_back({"a digit of the signature", otherSignature});
  SentReport otherKey = sent_;
  otherKey.signature = byOtherKey.signature;
  cases.push_back({"another vendor's key", otherKey});
  // Another key's modulus may be the larger: its signature is then beyond this one's.
  SentReport beyondModulus = sent_;
  // Two more hex digits than a real signature, all 'f', give a number larger than this key's
  // modulus; it must be read as a mismatch, not an error.
  beyondModulus.signature = std::string(sent_.signature.size() + 2, 'f');
  cases.push_back({"a number beyond the key's modulus", beyondModulus});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun run = Verify(vendor_, keyFile_, c.report);
    // The tool exits with 1 and states the mismatch, for every change.
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("signature: does not match"), std::string::npos) << run.out;
  }
}

TEST_F(ReportCheckTest, WhatIsNoSignatureOrNoKeyIsAFailureNotAMatch) {
  struct Case {
    const char* name;
    std::string keyText;
    std::string signature;
  };
  const Case cases[] = {
      {"signature not hex", kttest::ReadFile(keyFile_), "not-a-number"},
      {"empty signature", kttest::ReadFile(keyFile_), ""},
      {"public key given", "[CIPHER OPTION]\n", sent_.signature},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportCheck check;
    std::string why;
    EXPECT_FALSE(CheckUpgradeReport(c.keyText, sent_.address, sent_.body, c.signature, check, why));
    EXPECT_FALSE(check.signatureMatches);
    EXPECT_FALSE(why.empty());
  }
}

TEST_F(ReportCheckTest, ABodyThatIsNotTheReportsArrayIsSaidSo) {
  // Each body is signed correctly, so the signature matches; the problem is reported separately in
  // bodyProblem and no entries are listed.
  const struct {
    const char* body;
    const char* problem;
  } cases[] = {
      {"{\"username\": \"x\"}\n", "not a JSON array"},
      {"[1, 2]\n", "not a JSON object"},
      {"[ {", "not JSON"},
  };
  std::string secret = kttest::ReadFile(keyFile_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::string signature;
    ASSERT_TRUE(SignUpgradeReport(sent_.address, c.body, CLiveConf(vendor_.Path()), signature));
    ReportCheck check;
    std::string why;
    ASSERT_TRUE(CheckUpgradeReport(secret, sent_.address, c.body, signature, check, why)) << why;
    EXPECT_TRUE(check.signatureMatches);
    EXPECT_NE(check.bodyProblem.find(c.problem), std::string::npos) << check.bodyProblem;
    EXPECT_TRUE(check.entries.empty());
  }
}

}  // namespace
