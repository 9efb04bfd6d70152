// The key files and signatures of common/package_signing.h, called directly: what the
// tool's commands are made of. (Against the real minisign: release_keys_test.cpp.)
#include "common/package_signing.h"

#include <gtest/gtest.h>

#include "common/base64.h"
#include "tests/support/temp_dir.h"

namespace {

using kttest::TempDir;
using kttest::WriteFile;

// Cheap enough for many cases; the tool itself always writes the strong default.
constexpr ScryptCost kTestCost{32768, 16u << 20};

// Two secret keys are taken as the same when both their key id and their secret bytes are equal.
bool SameKey(const MinisignSecretKey& a, const MinisignSecretKey& b) {
  return a.keyId == b.keyId && a.secret == b.secret;
}

TEST(PackageSigningTest, SecretKeyFilesOpenOnlyWithTheirPassword) {
  MinisignSecretKey key;
  std::string why;
  ASSERT_TRUE(MakeMinisignKeyPair(key, why)) << why;
  std::string locked;
  std::string open;
  // The locked file uses the cheap test cost. The open file is written without a password and with
  // the default cost.
  ASSERT_TRUE(MinisignSecretKeyFile(key, std::string_view("pass word"), locked, why, kTestCost))
      << why;
  ASSERT_TRUE(MinisignSecretKeyFile(key, std::nullopt, open, why)) << why;

  bool needs = false;
  // Whether a file needs a password can be read from its text alone, before any password is asked
  // for.
  ASSERT_TRUE(SecretKeyNeedsPassword(locked, needs, why));
  EXPECT_TRUE(needs);
  ASSERT_TRUE(SecretKeyNeedsPassword(open, needs, why));
  EXPECT_FALSE(needs);

  struct Case {
    const char* name;
    const std::string* text;
    const char* password;
    const char* refusal;  // nullptr: opens to the same key
  };
  const Case cases[] = {
      {"right password", &locked, "pass word", nullptr},
      {"wrong password", &locked, "pass word ", "wrong password"},
      {"empty password", &locked, "", "wrong password"},
      {"no password needed", &open, "ignored", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MinisignSecretKey opened;
    // `why` is shared across cases but is only read after a failed parse, which sets it.
    const bool ok = ParseMinisignSecretKey(*c.text, c.password, opened, why);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(ok) << why;
      EXPECT_TRUE(SameKey(opened, key));
    } else {
      EXPECT_FALSE(ok);
      EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
    }
  }
}

TEST(PackageSigningTest, RefusesTextThatIsNoUsableSecretKey) {
  MinisignSecretKey key;
  std::string why;
  ASSERT_TRUE(MakeMinisignKeyPair(key, why));
  std::string open;
  ASSERT_TRUE(MinisignSecretKeyFile(key, std::nullopt, open, why));
  // The Base64 blob is the second line: it starts after the first newline, and size - lineStart -
  // 1 drops the file's final newline.
  const size_t lineStart = open.find('\n') + 1;
  std::string blob;
  ASSERT_TRUE(Base64Decode(open.substr(lineStart, open.size() - lineStart - 1), blob));
  // Rebuilds a key file from the original first line and a changed blob, so that each case changes
  // only what it means to change.
  auto withBlob = [&](std::string changed) {
    return open.substr(0, lineStart) + Base64Encode(changed) + "\n";
  };
  std::string otherAlgorithm = blob;
  // A different byte in the algorithm field at the blob's start is refused for its algorithms
  // rather than parsed.
  otherAlgorithm[2] = 'X';
  std::string damagedSecret = blob;
  // Flipping one bit leaves the layout intact, so the refusal must come from checking the key's
  // contents, not from parsing.
  damagedSecret[54 + 8 + 40] ^= 1;  // in the public half of the secret key
  std::string withChecksum = blob;
  withChecksum[blob.size() - 1] = 1;  // a checksum that is not the key's
  const std::pair<std::string, const char*> cases[] = {
      {"", "not a minisign secret key"},
      {"untrusted comment: x\nRWQ=\n", "not a minisign secret key"},
      {MinisignPublicKeyFile(key.PublicKey()), "not a minisign secret key"},
      {withBlob(otherAlgorithm), "algorithms"},
      {withBlob(damagedSecret), "damaged"},
      {withBlob(withChecksum), "damaged"},
  };
  for (const auto& [text, refusal] : cases) {
    SCOPED_TRACE(text);
    MinisignSecretKey opened;
    // The empty password is enough here, since every case is refused before any password would
    // matter.
    EXPECT_FALSE(ParseMinisignSecretKey(text, "", opened, why));
    EXPECT_NE(why.find(refusal), std::string::npos) << why;
  }
}

TEST(PackageSigningTest, SignaturesVerifyWithThePublicKeyFileAndBindTheComment) {
  TempDir dir;
  WriteFile(dir.File("pkg.run"), std::string(70000, 'x'));
  MinisignSecretKey key;
  std::string why;
  ASSERT_TRUE(MakeMinisignKeyPair(key, why));
  MinisignPublicKey publicKey;
  ASSERT_TRUE(ParseMinisignPublicKey(MinisignPublicKeyFile(key.PublicKey()), publicKey, why))
      << why;
  std::string comment;
  // The comment holds the timestamp first, then the version, then the file, each as one key:value
  // token.
  ASSERT_TRUE(MakeReleaseComment(1700000000, "3.3.0.12", "pkg.run", comment, why)) << why;
  EXPECT_EQ(comment, "timestamp:1700000000 version:3.3.0.12 file:pkg.run");
  std::string signature;
  ASSERT_TRUE(SignFile(key, dir.File("pkg.run"), comment, signature, why)) << why;
  const SignatureCheck check = VerifyFileSignature(publicKey, signature, dir.File("pkg.run"));
  ASSERT_TRUE(check.verified) << check.why;
  EXPECT_EQ(check.trustedComment, comment);

  // Another comment under the same signature, or another file, does not verify.
  std::string edited = signature;
  // The version in the signature's trusted comment is changed in place; the signature covers that
  // comment, so the changed text must not verify.
  edited.replace(edited.find("3.3.0.12"), 8, "3.3.0.13");
  EXPECT_FALSE(VerifyFileSignature(publicKey, edited, dir.File("pkg.run")).verified);
  // Same size, other content: the signature is bound to the bytes, not just the length.
  WriteFile(dir.File("pkg.run"), std::string(70000, 'y'));
  EXPECT_FALSE(VerifyFileSignature(publicKey, signature, dir.File("pkg.run")).verified);

  // A missing file and a comment that spans two lines are both refused.
  EXPECT_FALSE(SignFile(key, dir.File("missing.run"), comment, signature, why));
  EXPECT_FALSE(SignFile(key, dir.File("pkg.run"), "two\nlines", signature, why));
}

// A version may not be empty or hold blanks such as a space or a tab. A file may hold a space but
// not a newline, which could start a forged second comment line; an empty file is refused.
TEST(PackageSigningTest, ReleaseCommentsHoldOnlyWhatStaysOneTokenEach) {
  struct Case {
    const char* version;
    const char* file;
    const char* comment;  // nullptr: refused
  };
  const Case cases[] = {
      {"3.3.0.12", "studio-setup.run", "timestamp:5 version:3.3.0.12 file:studio-setup.run"},
      {"2.0", "bin/tool.dat", "timestamp:5 version:2.0 file:bin/tool.dat"},
      {"2.0", "my setup.run", "timestamp:5 version:2.0 file:my setup.run"},
      {"", "pkg.run", nullptr},
      {"1.0", "", nullptr},
      {"1.0 beta", "pkg.run", nullptr},
      {"1.0", "pkg.run\ntrusted comment: forged", nullptr},
      {"1.0\t", "pkg.run", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + "|" + c.file);
    std::string comment;
    std::string why;
    const bool made = MakeReleaseComment(5, c.version, c.file, comment, why);
    EXPECT_EQ(made, c.comment != nullptr) << why;
    if (made) {
      EXPECT_EQ(comment, c.comment);
    }
  }
}

}  // namespace
