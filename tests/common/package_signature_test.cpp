// The signature check against signatures made by the minisign tool itself.
#include "common/package_signature.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/temp_dir.h"
#include "tests/support/trust_kit.h"

namespace {

MinisignPublicKey KeyOf(const std::string& line) {
  MinisignPublicKey key;
  std::string why;
  EXPECT_TRUE(ParseMinisignPublicKey(line, key, why)) << why;
  return key;
}

TEST(PackageSignatureTest, ParsesKeyLinesAndRefusesOtherText) {
  const kttest::TrustKit& kit = kttest::SharedTrustKit();
  ASSERT_TRUE(kit.Ready()) << kit.Folder();
  MinisignPublicKey key;
  std::string why;
  EXPECT_TRUE(ParseMinisignPublicKey(kit.PublicKey(), key, why));
  // The whole .pub file as the tool writes it.
  EXPECT_TRUE(ParseMinisignPublicKey(kttest::ReadFile(kit.Folder() + "minisign.pub"), key, why));
  for (const char* bad : {"", "not base64 !", "RWQ=", "untrusted comment: only a comment\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseMinisignPublicKey(bad, key, why));
    EXPECT_FALSE(why.empty());
  }
}

TEST(PackageSignatureTest, VerifiesWhatTheToolSignedAndRefusesTheRest) {
  const kttest::TrustKit& kit = kttest::SharedTrustKit();
  ASSERT_TRUE(kit.Ready()) << kit.Folder();
  kttest::TempDir dir;
  struct Case {
    const char* name;
    bool legacy;
    // Changes the file, the signature text or the key after signing.
    std::function<void(const std::string& file, std::string& signature, std::string& key)> change;
    bool verified;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"prehashed signature", false, nullptr, true, ""},
      {"legacy signature", true, nullptr, true, ""},
      {"file changed after signing", false,
       [](const std::string& file, std::string&, std::string&) {
         std::string bytes = kttest::ReadFile(file);
         bytes[bytes.size() / 2] ^= 0x01;
         kttest::WriteFile(file, bytes);
       },
       false, "does not match the file"},
      {"legacy file changed after signing", true,
       [](const std::string& file, std::string&, std::string&) {
         kttest::WriteFile(file, kttest::ReadFile(file) + "x");
       },
       false, "does not match the file"},
      {"trusted comment changed", false,
       [](const std::string&, std::string& signature, std::string&) {
         signature.replace(signature.find("release 7"), 9, "release 8");
       },
       false, "trusted comment"},
      {"key of another vendor", false,
       [&kit](const std::string&, std::string&, std::string& key) { key = kit.OtherPublicKey(); },
       false, "another key"},
      {"signature lines missing", false,
       [](const std::string&, std::string& signature, std::string&) {
         signature.resize(signature.find("trusted"));
       },
       false, "not in minisign form"},
      {"signature that is no Base64", false,
       [](const std::string&, std::string& signature, std::string&) {
         signature.insert(signature.find('\n') + 1, "*");
       },
       false, "not in minisign form"},
      {"file gone", false,
       [](const std::string& file, std::string&, std::string&) { std::remove(file.c_str()); },
       false, "could not be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.File("package.run");
    std::string bytes(300000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
    kttest::WriteFile(file, bytes);
    ASSERT_TRUE(kit.Sign(file, "release 7 of package.run", c.legacy));
    std::string signature = kttest::ReadFile(file + ".minisig");
    std::string keyLine = kit.PublicKey();
    if (c.change) c.change(file, signature, keyLine);
    const SignatureCheck check = VerifyFileSignature(KeyOf(keyLine), signature, file);
    EXPECT_EQ(check.verified, c.verified) << check.why;
    if (c.verified) {
      EXPECT_EQ(check.trustedComment, "release 7 of package.run");
    } else {
      EXPECT_NE(check.why.find(c.why), std::string::npos) << check.why;
      EXPECT_EQ(check.trustedComment, "");
    }
  }
}

}  // namespace
