// kt-release check against real nginx mirrors on loopback: one mirror per fault the
// updater would drop it for, and good mirrors over http and https.
#include "tools/release/mirror_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "common/tls_channel.h"
#include "tests/support/servers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trust_kit.h"
#include "tools/release/release_command.h"

namespace {

using kttest::NginxServer;
using kttest::ReadFile;
using kttest::SharedTrustKit;
using kttest::TempDir;
using kttest::TrustKit;
using kttest::WriteFile;

// The version the signatures are made for and the local package is checked against; kComment
// carries the same version as a token, so a mirror signed with it passes the updater's token
// check.
constexpr const char* kVersion = "3.3.0.12";
constexpr const char* kComment = "version:3.3.0.12 file:pkg.run";
// The mirror's copy in the kShorter case keeps 100000 - 10000 = 90000 of these bytes.
constexpr size_t kPackageSize = 100000;

// Deterministic bytes, so the local copy and each mirror's copy are equal unless FillMirror
// changes them; e.g. i=0 gives 0, i=1 gives 131, i=2 gives 262 % 256 = 6, and the i/977 term
// shifts the pattern every 977 bytes so that it does not repeat every 256.
std::string Package() {
  std::string bytes(kPackageSize, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + i / 977) % 256);
  return bytes;
}

// What one mirror's folder holds.
enum class Content {
  kRelease,             // the package and its signature
  kOtherBytes,          // a byte changed in the middle of the package
  kShorter,             // the package without its last 10000 bytes
  kNoSignature,         // the package alone
  kOtherVersion,        // signed for another version
  kOtherFileSignature,  // the signature of another file
};

// Writes and signs the package first, then rewrites pkg.run, so in the kOtherBytes and kShorter
// cases the signature still covers the original bytes. An ASSERT here returns only from this
// helper, not from the calling test.
void FillMirror(const TrustKit& kit, const std::string& root, Content content) {
  WriteFile(root + "pkg.run", Package());
  switch (content) {
    case Content::kNoSignature:
      break;
    case Content::kOtherVersion:
      // A valid signature over the right bytes whose version token differs from kVersion: only the
      // token check can reject it.
      ASSERT_TRUE(kit.Sign(root + "pkg.run", "version:3.2.0.1 file:pkg.run"));
      break;
    case Content::kOtherFileSignature:
      WriteFile(root + "other.run", "another file");
      ASSERT_TRUE(kit.Sign(root + "other.run", kComment));
      // A signature that is valid for other.run and carries the right comment, moved to where
      // pkg.run's is expected: it fails only on the signature check itself, not on its tokens.
      std::filesystem::rename(root + "other.run.minisig", root + "pkg.run.minisig");
      break;
    default:
      ASSERT_TRUE(kit.Sign(root + "pkg.run", kComment));
  }
  // The release's own signature beside bytes that are not the release's: only the
  // comparison finds them.
  std::string bytes = Package();
  // Flipping one byte keeps the size at 100000, so the mirror is reported for wrong bytes and not
  // for a wrong size.
  if (content == Content::kOtherBytes) bytes[kPackageSize / 2 + 1] ^= 0x5a;
  if (content == Content::kShorter) bytes.resize(kPackageSize - 10000);
  // For every other case this writes back the same bytes the signature was made over.
  WriteFile(root + "pkg.run", bytes);
}

// A mirror: nginx serving `root`, over https with the certificate `cert` when it is set.
struct Mirror {
  NginxServer nginx;
  std::string url;
  // When a certificate name is given, listen and certificate lines are added to the nginx server
  // block and the URL points at that TLS port; otherwise it points at nginx's plain port. Returns
  // false when nginx does not start.
  bool Start(const TrustKit& kit, const std::string& root, const std::string& cert,
             const std::string& config) {
    std::string server = config;
    int tlsPort = 0;
    if (!cert.empty()) {
      // A separate port, because nginx.Port() gives the plain listener's port, not the TLS one.
      tlsPort = kttest::FindFreePort();
      server += "    listen 127.0.0.1:" + std::to_string(tlsPort) + " ssl;\n    ssl_certificate " +
                kit.Cert(cert) + ";\n    ssl_certificate_key " + kit.Key(cert) + ";\n";
    }
    if (!nginx.Start(root, server)) return false;
    url = cert.empty() ? "http://127.0.0.1:" + std::to_string(nginx.Port()) + "/pkg.run"
                       : "https://127.0.0.1:" + std::to_string(tlsPort) + "/pkg.run";
    return true;
  }
};

// EXPECT rather than ASSERT because this helper returns a value; if parsing fails, the default key
// goes into the options and the check then fails visibly.
MirrorCheckOptions Options(const TrustKit& kit, const std::string& packagePath) {
  MirrorCheckOptions options;
  options.packagePath = packagePath;
  MinisignPublicKey key;
  std::string why;
  EXPECT_TRUE(ParseMinisignPublicKey(kit.PublicKey(), key, why)) << why;
  options.keys = {key};
  options.version = kVersion;
  // Ten seconds for each request to the loopback mirror.
  options.timeoutMs = 10000;
  return options;
}

struct MirrorCase {
  const char* name;
  const char* cert;  // "": plain http
  // Extra nginx directives placed in the server block, e.g. "max_ranges 0;" to make the server
  // answer range requests with the whole file.
  const char* config;
  Content content;
  std::vector<MirrorFault> faults;  // empty: ok
};

// Lets gtest print a case by its name instead of as raw bytes.
void PrintTo(const MirrorCase& c, std::ostream* os) {
  *os << c.name;
}

class MirrorCheckTest : public testing::TestWithParam<MirrorCase> {
 protected:
  // The CA file is set process-wide during each case; clearing it keeps later tests on the system
  // store.
  void TearDown() override { SetTlsCaFile(""); }
};

TEST_P(MirrorCheckTest, NamesEachFaultTheUpdaterWouldDropTheMirrorFor) {
  const MirrorCase& c = GetParam();
  const TrustKit& kit = SharedTrustKit();
  ASSERT_TRUE(kit.Ready()) << kit.Folder();
  TempDir local;
  TempDir root;
  WriteFile(local.File("pkg.run"), Package());
  FillMirror(kit, root.Path(), c.content);
  Mirror mirror;
  ASSERT_TRUE(mirror.Start(kit, root.Path(), c.cert, c.config));
  // Trusts the kit's CA, which signed the "good" certificate; the self-signed, other-host and
  // expired ones must still fail.
  SetTlsCaFile(kit.CaFile());

  const MirrorReport report = CheckMirror(mirror.url, Options(kit, local.File("pkg.run")));
  const std::string text = FormatMirrorReport(report);
  std::vector<MirrorFault> found;
  // Findings may come in any order, so both lists are sorted before they are compared.
  for (const MirrorFinding& finding : report.faults) found.push_back(finding.fault);
  std::sort(found.begin(), found.end());
  std::vector<MirrorFault> expected = c.faults;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected) << text;
  if (expected.empty()) {
    // A mirror with no faults is reported as exactly one line, the URL followed by ": ok".
    EXPECT_EQ(text, mirror.url + ": ok\n");
  } else {
    // Each expected fault must show up as its name, indented by two spaces and followed by a
    // colon, under the URL.
    for (MirrorFault fault : expected)
      EXPECT_NE(text.find(std::string("  ") + MirrorFaultName(fault) + ": "), std::string::npos)
          << text;
  }
  // Only for https cases whose first expected fault, after sorting, is kBadCertificate; each such
  // case has just that one fault.
  if (c.cert[0] != '\0' && !expected.empty() && expected[0] == MirrorFault::kBadCertificate) {
    // Nothing was asked of a server whose certificate failed.
    EXPECT_TRUE(mirror.nginx.Answers().empty());
  }
}

// One case per fault the checker reports, plus good mirrors over http and https. The name lambda
// turns each case's name into the test's name, so the names must be valid gtest identifiers.
INSTANTIATE_TEST_SUITE_P(
    Mirrors, MirrorCheckTest,
    testing::Values(
        MirrorCase{"GoodHttp", "", "", Content::kRelease, {}},
        MirrorCase{"GoodHttps", "good", "", Content::kRelease, {}},
        MirrorCase{"IgnoresRanges",
                   "",
                   "    max_ranges 0;\n",
                   Content::kRelease,
                   {MirrorFault::kIgnoresRanges}},
        MirrorCase{"ServesOtherBytes", "", "", Content::kOtherBytes, {MirrorFault::kWrongBytes}},
        MirrorCase{"ServesAShorterFile", "", "", Content::kShorter, {MirrorFault::kWrongSize}},
        MirrorCase{"HasNoSignature", "", "", Content::kNoSignature, {MirrorFault::kNoSignature}},
        MirrorCase{"SignatureOfAnotherFile",
                   "",
                   "",
                   Content::kOtherFileSignature,
                   {MirrorFault::kBadSignature}},
        MirrorCase{
            "SignedForAnotherVersion", "", "", Content::kOtherVersion, {MirrorFault::kWrongTokens}},
        MirrorCase{"SelfSignedCertificate",
                   "selfsigned",
                   "",
                   Content::kRelease,
                   {MirrorFault::kBadCertificate}},
        MirrorCase{"CertificateForAnotherHost",
                   "otherhost",
                   "",
                   Content::kRelease,
                   {MirrorFault::kBadCertificate}},
        MirrorCase{"ExpiredCertificate",
                   "expired",
                   "",
                   Content::kRelease,
                   {MirrorFault::kBadCertificate}}),
    [](const testing::TestParamInfo<MirrorCase>& info) { return std::string(info.param.name); });

// Runs the whole check command over three mirrors: a good one over https, one over http without a
// signature, and a URL where nothing listens.
TEST(MirrorCheckCommandTest, ExitsZeroOnlyWhenEveryMirrorIsOk) {
  const TrustKit& kit = SharedTrustKit();
  ASSERT_TRUE(kit.Ready()) << kit.Folder();
  TempDir local;
  TempDir goodRoot;
  TempDir badRoot;
  WriteFile(local.File("pkg.run"), Package());
  FillMirror(kit, goodRoot.Path(), Content::kRelease);
  FillMirror(kit, badRoot.Path(), Content::kNoSignature);
  Mirror good;
  Mirror bad;
  ASSERT_TRUE(good.Start(kit, goodRoot.Path(), "good", ""));
  ASSERT_TRUE(bad.Start(kit, badRoot.Path(), "", ""));
  // The port was free when it was picked and no server is started on it, so connecting fails and
  // the mirror is reported as unreachable.
  const std::string closed =
      "http://127.0.0.1:" + std::to_string(kttest::FindFreePort()) + "/pkg.run";
  // Options that every run shares; run() appends the mirror URLs after them.
  const std::vector<std::string> common = {"check",  "--ca",          kit.CaFile(),
                                           "-P",     kit.PublicKey(), "--version",
                                           kVersion, "--package",     local.File("pkg.run")};
  // Runs the tool in-process and returns its exit status; stdout goes to `out` and stderr is
  // dropped.
  auto run = [&](const std::vector<std::string>& urls, std::string& out) {
    std::vector<std::string> args = common;
    args.insert(args.end(), urls.begin(), urls.end());
    std::ostringstream outStream;
    std::ostringstream errStream;
    const int status = RunReleaseTool(args, outStream, errStream);
    out = outStream.str();
    return status;
  };
  std::string out;
  // One failing mirror among three makes the whole run fail, but the good one is still reported as
  // ok.
  EXPECT_EQ(run({good.url, bad.url, closed}, out), kReleaseFailed);
  EXPECT_NE(out.find(good.url + ": ok\n"), std::string::npos) << out;
  // The missing .minisig is named by its URL together with the 404 that nginx answered for it.
  EXPECT_NE(out.find(bad.url + ":\n  no signature: " + bad.url + ".minisig answered status 404"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(closed + ":\n  unreachable: "), std::string::npos) << out;

  // With only the good mirror the run succeeds, and the output is that mirror's single line.
  EXPECT_EQ(run({good.url}, out), kReleaseOk) << out;
  EXPECT_EQ(out, good.url + ": ok\n");
  // Without --ca the system's store does not know the test CA.
  std::ostringstream outStream;
  std::ostringstream errStream;
  // Without --ca, the system store does not trust the test CA, so the https mirror is reported
  // with a bad certificate and the run fails.
  EXPECT_EQ(
      RunReleaseTool({"check", "--package", local.File("pkg.run"), good.url}, outStream, errStream),
      kReleaseFailed);
  EXPECT_NE(outStream.str().find("bad certificate: "), std::string::npos) << outStream.str();
  // This plain TEST has no fixture TearDown, so it clears the process-wide CA file itself.
  SetTlsCaFile("");
}

}  // namespace
