// The signature check against signatures made by the minisign tool itself.
#include "common/package_signature.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/temp_dir.h"
#include "tests/support/trust_kit.h"

namespace {

// Parses one key line and fails the current test on a refused parse, still returning a key so
// callers can go on.
MinisignPublicKey KeyOf(const std::string& line) {
  MinisignPublicKey key;
  std::string why;
  EXPECT_TRUE(ParseMinisignPublicKey(line, key, why)) << why;
  return key;
}

TEST(PackageSignatureTest, ParsesKeyLinesAndRefusesOtherText) {
  // One shared set of keys serves every test; Ready is false when the keys could not be made, and
  // the folder is reported.
  const kttest::TrustKit& kit = kttest::SharedTrustKit();
  ASSERT_TRUE(kit.Ready()) << kit.Folder();
  MinisignPublicKey key;
  std::string why;
  EXPECT_TRUE(ParseMinisignPublicKey(kit.PublicKey(), key, why));
  // The whole .pub file as the tool writes it.
  EXPECT_TRUE(ParseMinisignPublicKey(kttest::ReadFile(kit.Folder() + "minisign.pub"), key, why));
  // An empty text, text that is not Base64, Base64 too short for a key and a comment line alone
  // are each refused, and each refusal sets a reason.
  for (const char* bad : {"", "not base64 !", "RWQ=", "untrusted comment: only a comment\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseMinisignPublicKey(bad, key, why));
    EXPECT_FALSE(why.empty());
  }
}

// live.conf's key text: the current key, or the current and the next one.
TEST(PackageSignatureTest, ParsesOneOrTwoKeysAndRefusesOtherLists) {
  const kttest::TrustKit& kit = kttest::SharedTrustKit();
  ASSERT_TRUE(kit.Ready()) << kit.Folder();
  const std::string current = kit.PublicKey();
  const std::string next = kit.OtherPublicKey();
  struct Case {
    std::string text;
    std::vector<std::string> keys;  // the key lines parsed, in order; empty: refused
    const char* why;
  };
  // Keys are comma-separated, trimmed of spaces and tabs, and kept in the order written. More than
  // two keys, or any empty or bad entry, refuses the whole list, with a reason that names the
  // entry's position out of the count.
  const std::vector<Case> cases = {
      {current, {current}, ""},
      {current + "," + next, {current, next}, ""},
      {"  " + next + " ,  " + current + "\t", {next, current}, ""},
      {current + "," + next + "," + current, {}, "holds 3 keys, at most 2"},
      {current + ",RWQ=", {}, "key 2 of 2: the public key is not a minisign public key"},
      {current + ",", {}, "key 2 of 2"},
      {",", {}, "key 1 of 2"},
      {"RWQ=", {}, "the public key is not a minisign public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts with one element to show that parsing replaces the contents: a refusal ends with an
    // empty vector, not the leftover element.
    std::vector<MinisignPublicKey> keys{MinisignPublicKey{}};
    std::string why;
    EXPECT_EQ(ParseMinisignPublicKeys(c.text, keys, why), !c.keys.empty()) << why;
    ASSERT_EQ(keys.size(), c.keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      // Keys are compared by id and key bytes against a single parse of the same line.
      const MinisignPublicKey expected = KeyOf(c.keys[i]);
      EXPECT_EQ(keys[i].keyId, expected.keyId);
      EXPECT_EQ(keys[i].key, expected.key);
    }
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
}

// During a rotation a signature by either trusted key verifies; the key id in the
// signature picks the key.
TEST(PackageSignatureTest, EitherTrustedKeyVerifiesItsOwnSignatures) {
  const kttest::TrustKit& kit = kttest::SharedTrustKit();
  ASSERT_TRUE(kit.Ready()) << kit.Folder();
  kttest::TempDir dir;
  const std::string file = dir.File("package.run");
  kttest::WriteFile(file, "the release");
  using Key = kttest::TrustKit::SigningKey;
  const std::vector<MinisignPublicKey> both = {KeyOf(kit.PublicKey()), KeyOf(kit.OtherPublicKey())};
  const std::vector<MinisignPublicKey> nextFirst = {both[1], both[0]};
  struct Case {
    const char* name;
    Key signer;
    std::vector<MinisignPublicKey> trusted;
    bool verified;
  };
  // The third case signs with the current key while listing it second, so the key is found by id,
  // not by position. A signer whose key is not listed fails with a reason naming another key.
  const Case cases[] = {
      {"current key, both trusted", Key::kVendor, both, true},
      {"next key, both trusted", Key::kOther, both, true},
      {"next key listed first", Key::kVendor, nextFirst, true},
      {"next key, only the current trusted", Key::kOther, {both[0]}, false},
      {"current key, only the next trusted", Key::kVendor, {both[1]}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case signs again, overwriting the .minisig file beside the package.
    ASSERT_TRUE(kit.Sign(file, "version:1 file:package.run", false, c.signer));
    const SignatureCheck check =
        VerifyFileSignature(c.trusted, kttest::ReadFile(file + ".minisig"), file);
    EXPECT_EQ(check.verified, c.verified) << check.why;
    if (!c.verified) {
      EXPECT_NE(check.why.find("another key"), std::string::npos) << check.why;
    }
  }
}

// The release tokens of a trusted comment, as words among free ones.
TEST(PackageSignatureTest, FindsTheFirstTokenTheCommentDoesNotHold) {
  const std::vector<std::string> package = {"version:3.3.0.12", "file:studio-setup.run"};
  struct Case {
    const char* name;
    const char* comment;
    std::vector<std::string> expected;
    const char* missing;  // the token reported; "" when all are held
    const char* found;    // the word reported in its place
  };
  // Tokens match whole words in any order among free words. The reported word is the one starting
  // with the same text up to the token's colon, or empty when no word does. Tokens are checked in
  // the order given. A token containing a space, as in the space case, is still found in the
  // comment.
  const std::vector<Case> cases = {
      {"match", "version:3.3.0.12 file:studio-setup.run", package, "", ""},
      {"other order with free words",
       "studio release file:studio-setup.run built today version:3.3.0.12", package, "", ""},
      {"several spaces and tabs", "  version:3.3.0.12 \t  file:studio-setup.run  ", package, "",
       ""},
      {"wrong version", "version:3.2.0.1 file:studio-setup.run", package, "version:3.3.0.12",
       "version:3.2.0.1"},
      {"wrong file", "version:3.3.0.12 file:other.run", package, "file:studio-setup.run",
       "file:other.run"},
      {"missing token", "file:studio-setup.run timestamp:1700000000", package, "version:3.3.0.12",
       ""},
      {"token as a prefix of a longer word", "version:3.3.0.120 file:studio-setup.run", package,
       "version:3.3.0.12", "version:3.3.0.120"},
      {"token as the end of a longer word", "xversion:3.3.0.12 file:studio-setup.run", package,
       "version:3.3.0.12", ""},
      {"file in a folder",
       "file:bin/tool.dat version:12",
       {"file:tool.dat", "version:12"},
       "file:tool.dat",
       "file:bin/tool.dat"},
      {"file name with a space",
       "version:12 file:bin/my tool.dat",
       {"file:bin/my tool.dat", "version:12"},
       "",
       ""},
      {"empty comment", "", package, "version:3.3.0.12", ""},
      {"no tokens asked for", "anything", {}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<TokenMismatch> mismatch = FindTokenMismatch(c.comment, c.expected);
    // An empty missing text means no mismatch is expected; otherwise the first token not held and
    // the word in its place are compared.
    if (*c.missing == '\0') {
      EXPECT_FALSE(mismatch) << mismatch->expected;
      continue;
    }
    ASSERT_TRUE(mismatch);
    EXPECT_EQ(mismatch->expected, c.missing);
    EXPECT_EQ(mismatch->found, c.found);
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
         // Both texts are 9 characters, so only the trusted comment changes, and its own signature
         // no longer matches.
         signature.replace(signature.find("release 7"), 9, "release 8");
       },
       false, "trusted comment"},
      {"key of another vendor", false,
       [&kit](const std::string&, std::string&, std::string& key) { key = kit.OtherPublicKey(); },
       false, "another key"},
      {"signature lines missing", false,
       [](const std::string&, std::string& signature, std::string&) {
         // Cutting before "trusted" drops the trusted comment line and its signature.
         signature.resize(signature.find("trusted"));
       },
       false, "not in minisign form"},
      {"signature that is no Base64", false,
       [](const std::string&, std::string& signature, std::string&) {
         // A '*' at the start of the second line, the Base64 signature, makes that line
         // unreadable.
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
    // Rebuilt for each case, because earlier cases change or delete the file.
    std::string bytes(300000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
    kttest::WriteFile(file, bytes);
    // When legacy is true, the signature uses minisign's legacy form, which signs the file's bytes
    // themselves rather than their hash.
    ASSERT_TRUE(kit.Sign(file, "release 7 of package.run", c.legacy));
    std::string signature = kttest::ReadFile(file + ".minisig");
    std::string keyLine = kit.PublicKey();
    // The change comes after signing, so the signature was made over the original file, text and
    // key.
    if (c.change) c.change(file, signature, keyLine);
    const SignatureCheck check = VerifyFileSignature(KeyOf(keyLine), signature, file);
    EXPECT_EQ(check.verified, c.verified) << check.why;
    // Only a verified check carries the trusted comment; a refusal leaves it empty.
    if (c.verified) {
      EXPECT_EQ(check.trustedComment, "release 7 of package.run");
    } else {
      EXPECT_NE(check.why.find(c.why), std::string::npos) << check.why;
      EXPECT_EQ(check.trustedComment, "");
    }
  }
}

}  // namespace
