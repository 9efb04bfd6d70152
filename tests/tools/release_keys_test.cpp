// kt-release keygen and sign against the real minisign, both ways, with and without a
// password: the files each tool writes are the other's, and what either signs the
// updater's verifier accepts with the tokens it checks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/package_signature.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/tool_run.h"

namespace {

using kttest::ReadFile;
using kttest::RunProgram;
using kttest::RunTool;
using kttest::TempDir;
using kttest::ToolRun;
using kttest::WriteFile;

// The password holds spaces so that a password read only up to the first blank would fail. The
// tests expect minisign installed at this path.
constexpr const char* kPassword = "correct horse 7";
constexpr const char* kMinisign = "/usr/bin/minisign";

// The password twice, as key creation asks for it and then asks again to confirm it; signing is
// sent it only once.
std::string Lines(const std::string& line) {
  return line + "\n" + line + "\n";
}

// The Base64 line of a key file: what must never be shown.
std::string SecretLine(const std::string& keyFile) {
  // The Base64 line lies between the first and second newlines, after the untrusted comment line.
  const std::string text = ReadFile(keyFile);
  const size_t start = text.find('\n') + 1;
  return text.substr(start, text.find('\n', start) - start);
}

// Neither stdout nor stderr may hold the password or the first 40 characters of the key's Base64
// line.
void ExpectNoSecretShown(const ToolRun& run, const std::string& secretLine) {
  for (const std::string* stream : {&run.out, &run.err}) {
    EXPECT_EQ(stream->find(kPassword), std::string::npos) << *stream;
    EXPECT_EQ(stream->find(secretLine.substr(0, 40)), std::string::npos) << *stream;
  }
}

struct InteropCase {
  const char* name;
  bool password;
  bool minisignMakesKey;  // else kt-release makes the key and minisign signs with it
};

void PrintTo(const InteropCase& c, std::ostream* os) {
  *os << c.name;
}

class ReleaseKeysTest : public testing::TestWithParam<InteropCase> {};

TEST_P(ReleaseKeysTest, EachToolSignsWithTheOthersKeyAndBothVerify) {
  const InteropCase& c = GetParam();
  TempDir dir;
  WriteFile(dir.File("studio-setup.run"), std::string(300000, 'p') + "end");
  // No input without a password: -W, added below, makes both tools write the key unencrypted.
  const std::string input = c.password ? Lines(kPassword) : "";
  std::vector<std::string> keyArgs = {"-p", "vendor.pub", "-s", "vendor.key"};
  if (!c.password) keyArgs.push_back("-W");

  std::string expectedComment;
  if (c.minisignMakesKey) {
    // Prefixing -G makes minisign generate the pair; kt-release gets the same arguments after
    // "keygen" in the other branch.
    keyArgs.insert(keyArgs.begin(), "-G");
    ASSERT_EQ(RunProgram(dir.Path(), kMinisign, keyArgs, input).status, 0);
    // kt-release builds its own timestamped comment from --version and --file, so expectedComment
    // stays empty here and the comment is checked by its prefix further down.
    const ToolRun sign = RunTool(dir.Path(),
                                 {"sign", "-s", "vendor.key", "-m", "studio-setup.run", "--version",
                                  "3.3.0.12", "--file", "studio-setup.run"},
                                 c.password ? std::string(kPassword) + "\n" : "");
    ASSERT_EQ(sign.status, 0) << sign.err;
    // The key was written by minisign, but kt-release, which read it, must not echo any of it.
    ExpectNoSecretShown(sign, SecretLine(dir.File("vendor.key")));
  } else {
    keyArgs.insert(keyArgs.begin(), "keygen");
    const ToolRun keygen = RunTool(dir.Path(), keyArgs, input);
    ASSERT_EQ(keygen.status, 0) << keygen.err;
    ExpectNoSecretShown(keygen, SecretLine(dir.File("vendor.key")));
    struct stat info {};
    ASSERT_EQ(::stat(dir.File("vendor.key").c_str(), &info), 0);
    // The secret key file is readable and writable by its owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The line the tool tells the vendor to put into live.conf is the .pub file's key.
    EXPECT_NE(keygen.out.find("PACKAGE PUBLIC KEY=" + SecretLine(dir.File("vendor.pub"))),
              std::string::npos)
        << keygen.out;
    // Given -t, minisign signs this trusted comment exactly as written, with no timestamp added.
    expectedComment = "version:3.3.0.12 file:studio-setup.run";
    const ToolRun sign =
        RunProgram(dir.Path(), kMinisign,
                   {"-S", "-s", "vendor.key", "-m", "studio-setup.run", "-t", expectedComment},
                   c.password ? std::string(kPassword) + "\n" : "");
    ASSERT_EQ(sign.status, 0) << sign.out << sign.err;
  }

  // minisign verifies against the pair's .pub file and the .minisig written beside the package,
  // whichever tool made the key or signed.
  const ToolRun verify =
      RunProgram(dir.Path(), kMinisign, {"-V", "-p", "vendor.pub", "-m", "studio-setup.run"});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;

  MinisignPublicKey key;
  std::string why;
  ASSERT_TRUE(ParseMinisignPublicKey(ReadFile(dir.File("vendor.pub")), key, why)) << why;
  // The updater's own verifier must accept the same signature and return the trusted comment.
  const SignatureCheck check = VerifyFileSignature(
      key, ReadFile(dir.File("studio-setup.run.minisig")), dir.File("studio-setup.run"));
  ASSERT_TRUE(check.verified) << check.why;
  // minisign prints the trusted comment it verified; it must be the same text the updater's
  // verifier found.
  EXPECT_NE(verify.out.find("Trusted comment: " + check.trustedComment), std::string::npos)
      << verify.out;
  if (c.minisignMakesKey) {
    // kt-release puts the time first, as minisign does, then the release's tokens.
    EXPECT_EQ(check.trustedComment.rfind("timestamp:", 0), 0u) << check.trustedComment;
  } else {
    EXPECT_EQ(check.trustedComment, expectedComment);
  }
  // No mismatch means both tokens the updater checks are present in the comment.
  EXPECT_FALSE(
      FindTokenMismatch(check.trustedComment, {"version:3.3.0.12", "file:studio-setup.run"}))
      << check.trustedComment;
}

// Every pairing of who makes the key and whether it has a password.
INSTANTIATE_TEST_SUITE_P(Keys, ReleaseKeysTest,
                         testing::Values(InteropCase{"MinisignKeyNoPassword", false, true},
                                         InteropCase{"MinisignKeyWithPassword", true, true},
                                         InteropCase{"ToolKeyNoPassword", false, false},
                                         InteropCase{"ToolKeyWithPassword", true, false}),
                         [](const testing::TestParamInfo<InteropCase>& info) {
                           return std::string(info.param.name);
                         });

// --file names the path the updater will check, here bin/tool.dat, while -m names the local file
// that is actually signed.
TEST(ReleaseSignTest, ProgramFileTokensNameItsPathUnderTheProductFolder) {
  TempDir dir;
  ASSERT_EQ(RunTool(dir.Path(), {"keygen", "-W", "-p", "vendor.pub", "-s", "vendor.key"}).status,
            0);
  WriteFile(dir.File("tool.dat"), "program file");
  const ToolRun sign = RunTool(dir.Path(), {"sign", "-s", "vendor.key", "-m", "tool.dat",
                                            "--version", "2.0.1", "--file", "bin/tool.dat"});
  ASSERT_EQ(sign.status, 0) << sign.err;
  MinisignPublicKey key;
  std::string why;
  ASSERT_TRUE(ParseMinisignPublicKey(ReadFile(dir.File("vendor.pub")), key, why)) << why;
  const SignatureCheck check =
      VerifyFileSignature(key, ReadFile(dir.File("tool.dat.minisig")), dir.File("tool.dat"));
  ASSERT_TRUE(check.verified) << check.why;
  // Both tokens are present exactly as the updater would look for them.
  EXPECT_FALSE(FindTokenMismatch(check.trustedComment, {"version:2.0.1", "file:bin/tool.dat"}));
  // The release's version must not pass for another one it begins with.
  EXPECT_TRUE(FindTokenMismatch(check.trustedComment, {"version:2.0"}));
}

// A minisign key protected by the password, signed by kt-release with a different password given
// on stdin.
TEST(ReleaseSignTest, WrongPasswordSignsNothing) {
  TempDir dir;
  ASSERT_EQ(RunProgram(dir.Path(), kMinisign, {"-G", "-p", "vendor.pub", "-s", "vendor.key"},
                       Lines(kPassword))
                .status,
            0);
  WriteFile(dir.File("pkg.run"), "package");
  const ToolRun sign =
      RunTool(dir.Path(), {"sign", "-s", "vendor.key", "-m", "pkg.run", "-t", "free text"},
              "not the password\n");
  // A wrong password is a failure at run time, status 1, not a usage error with status 2.
  EXPECT_EQ(sign.status, 1);
  EXPECT_NE(sign.err.find("wrong password"), std::string::npos) << sign.err;
  // No signature file is left behind after the refusal.
  EXPECT_FALSE(std::ifstream(dir.File("pkg.run.minisig")).good());
}

// Usage mistakes exit with 2; failures while running, such as a key that already exists, a missing
// file, a public key given as a secret key or a missing CA file, exit with 1. Each case also names
// its problem on stderr.
TEST(ReleaseToolTest, RefusesBadCommandLinesWithUsage) {
  TempDir dir;
  // The key pair made here lets the sign cases reach their own checks, and lets the keygen repeat
  // hit the existing files.
  ASSERT_EQ(RunTool(dir.Path(), {"keygen", "-W", "-p", "vendor.pub", "-s", "vendor.key"}).status,
            0);
  WriteFile(dir.File("pkg.run"), "package");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {{}, 2, "no command"},
      {{"publish"}, 2, "unknown command"},
      {{"keygen", "-p", "a.pub"}, 2, "needs -p and -s"},
      {{"keygen", "-W", "-p", "vendor.pub", "-s", "vendor.key"}, 1, "exists"},
      {{"sign", "-s", "vendor.key", "-m", "pkg.run"}, 2, "either --version and --file, or -t"},
      {{"sign", "-s", "vendor.key", "-m", "pkg.run", "--version", "1"},
       2,
       "both a version and a file"},
      {{"sign", "-s", "vendor.key", "-m", "pkg.run", "-t", "x", "--version", "1", "--file", "f"},
       2,
       "either"},
      {{"sign", "-s", "vendor.key", "-m", "pkg.run", "-t", "two\nlines"}, 2, "one line"},
      {{"sign", "-s", "vendor.key", "-m", "pkg.run", "--version", "1 2", "--file", "f"},
       2,
       "blank"},
      {{"sign", "-s", "vendor.key", "-m", "missing.run", "-t", "x"}, 1, "does not exist"},
      {{"sign", "-s", "vendor.pub", "-m", "pkg.run", "-t", "x"}, 1, "not a minisign secret key"},
      {{"sign", "-s", "vendor.key", "-m"}, 2, "-m needs a value"},
      {{"describe", "pkg.run"}, 2, "--block-size"},
      {{"describe", "pkg.run", "--block-size", "0"}, 2, "positive"},
      {{"describe", "pkg.run", "--block-size", "4k"}, 2, "positive"},
      {{"describe", "pkg.run", "--block-size", "4", "--encoding", "latin1\"?>"}, 2, "UTF-8 or GBK"},
      {{"describe", "missing.run", "--block-size", "4"}, 1, "cannot be read"},
      {{"check", "http://127.0.0.1:1/pkg.run"}, 2, "--package"},
      {{"check", "--package", "pkg.run"}, 2, "URL"},
      {{"check", "--package", "pkg.run", "--version", "1", "http://127.0.0.1:1/p"},
       2,
       "public key"},
      {{"check", "--package", "pkg.run", "-P", "RWQ=", "http://127.0.0.1:1/p"}, 2, "public key"},
      {{"check", "--package", "pkg.run", "--ca", "none.pem", "http://127.0.0.1:1/p"}, 1, "CA file"},
  };
  for (const Case& c : cases) {
    const ToolRun run = RunTool(dir.Path(), c.args);
    std::string line;
    // The trace shows each case's arguments joined by spaces.
    for (const std::string& arg : c.args) line += arg + " ";
    SCOPED_TRACE(line);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
  // Help is an answer, not an error.
  for (const char* command : {"keygen", "sign", "describe", "check"}) {
    const ToolRun help = RunTool(dir.Path(), {command, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find(std::string("Usage: kt-release ") + command), std::string::npos)
        << help.out;
  }
}

}  // namespace
