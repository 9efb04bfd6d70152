/*
 * Checks how StoreAuthInfo chooses the account it writes into the process's global record and what
 * it saves back to the account store. The fixture points the registry store at a file in a
 * temporary folder for each test, and each table case deletes that file first so it starts from an
 * empty store. The cases cover stored product and shared accounts, a password already in
 * lower-case 32-digit digest form, incomplete records, the stored password length and that a plain
 * password never reaches the file.
 */
#include "app/launch_intake.h"

#include <cctype>
#include <cstdio>

#include <gtest/gtest.h>

#include "common/account_store.h"
#include "common/md5.h"
#include "platform/registry.h"
#include "tests/support/temp_dir.h"

namespace {

class AccountResolutionTest : public ::testing::Test {
 protected:
  // Every registry read and write in these tests goes to this file instead of the real store.
  void SetUp() override { platform::RegistryKey::SetStorePathForTesting(dir_.File("registry.reg")); }
  // The store path is set back to empty after each test, so no later test uses this folder's file.
  void TearDown() override { platform::RegistryKey::SetStorePathForTesting(""); }

  static AuthInfo Record(const std::string& user, const std::string& password) {
    AuthInfo auth{};
    // A fixed lock number lets each case check that choosing an account leaves it untouched.
    SetFieldText(auth.lockNumber, "LOCK-42");
    SetFieldText(auth.userName, user);
    SetFieldText(auth.password, password);
    return auth;
  }
  static void Store(const std::string& key, const std::string& user, const std::string& password) {
    StoredAccount account;
    account.userName = user;
    account.password = password;
    // The length is arbitrary here; StoredLengthIsTypedLengthWhenKnown checks the lengths
    // StoreAuthInfo writes.
    account.passwordLength = 3;
    ASSERT_TRUE(CAccountStore::Write(key, account));
  }
  static std::string StoredUser(const std::string& key) {
    StoredAccount account;
    // "-" marks a key with no readable account; otherwise the result is "user/password" as stored.
    return CAccountStore::Read(key, account) ? account.userName + "/" + account.password : "-";
  }

  kttest::TempDir dir_;
};

TEST_F(AccountResolutionTest, Matrix) {
  const std::string product = CAccountStore::ProductKey(9);
  const std::string shared = CAccountStore::kShareAccountKey;
  const std::string hashed = MD5OfText("pw");
  std::string upperHex = hashed;
  // The upper-case copy of the digest shows that only lower-case digits count as the stored form
  // and get no further hashing.
  for (char& c : upperHex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string storedKey;  // where an account is stored before, empty: nowhere
    std::string storedPassword;
    std::string recordUser, recordPassword;
    std::string chosen;  // user/password in the process's record afterwards
    std::string productAfter, sharedAfter;
  } cases[] = {
      {"stored product account wins", product, "stored-md5", "rec", "pw", "bob/stored-md5",
       "bob/stored-md5", "-"},
      {"shared account when the product has none", shared, "stored-md5", "rec", "pw",
       "bob/stored-md5", "-", "bob/stored-md5"},
      {"record saved to product then shared", "", "", "rec", "pw", "rec/" + hashed,
       "rec/" + hashed, "rec/" + hashed},
      {"stored account without password gives way", product, "", "rec", "pw", "rec/" + hashed,
       "rec/" + hashed, "rec/" + hashed},
      {"stored form from the host is not hashed again", "", "", "rec", hashed, "rec/" + hashed,
       "rec/" + hashed, "rec/" + hashed},
      {"upper-case digits are a plain password", "", "", "rec", upperHex,
       "rec/" + MD5OfText(upperHex), "rec/" + MD5OfText(upperHex), "rec/" + MD5OfText(upperHex)},
      {"31 digits are a plain password", "", "", "rec", hashed.substr(1),
       "rec/" + MD5OfText(hashed.substr(1)), "rec/" + MD5OfText(hashed.substr(1)),
       "rec/" + MD5OfText(hashed.substr(1))},
      {"incomplete record is used but not saved", "", "", "rec", "", "rec/", "-", "-"},
      {"nothing anywhere", "", "", "", "", "/", "-", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file empties the store, so a case sees only what it stores itself.
    std::remove(dir_.File("registry.reg").c_str());
    if (!c.storedKey.empty()) Store(c.storedKey, "bob", c.storedPassword);
    // Product 9 matches ProductKey(9) above, so the product account read afterwards is the one
    // StoreAuthInfo chose.
    StoreAuthInfo(Record(c.recordUser, c.recordPassword), 9);
    AuthInfo* auth = GlobalAuthInfo();
    ASSERT_NE(auth, nullptr);
    // "nothing anywhere" yields "/" because both the user name and the password are empty.
    EXPECT_EQ(FieldText(auth->userName) + "/" + FieldText(auth->password), c.chosen);
    EXPECT_EQ(FieldText(auth->lockNumber), "LOCK-42");
    EXPECT_EQ(StoredUser(product), c.productAfter);
    EXPECT_EQ(StoredUser(shared), c.sharedAfter);
  }
}

TEST_F(AccountResolutionTest, StoredLengthIsTypedLengthWhenKnown) {
  const std::string product = CAccountStore::ProductKey(9);
  // A 39-character password shows the typed length is saved as it is, not capped at some box size.
  const std::string longPlain(39, 'x');
  struct Case {
    std::string recordPassword;
    uint32_t length;
  } cases[] = {
      {"pw", 2},
      {longPlain, 39},
      // The typed length behind a stored form is unknown: a placeholder length that
      // fits the password box, not the length of the digest text.
      {MD5OfText("pw"), 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recordPassword);
    std::remove(dir_.File("registry.reg").c_str());
    StoreAuthInfo(Record("rec", c.recordPassword), 9);
    StoredAccount account;
    ASSERT_TRUE(CAccountStore::Read(product, account));
    // 2 and 39 are the typed lengths; a digest's length is unknown, so 8 is stored instead of its
    // 32 digits.
    EXPECT_EQ(account.passwordLength, c.length);
    EXPECT_EQ(account.rememberPassword, 1u);
  }
}

TEST_F(AccountResolutionTest, PlainPasswordNeverReachesTheStore) {
  StoreAuthInfo(Record("alice", "Secret-Password-1"), 3);
  // The raw file is searched, so the plain text is absent in any field or form the store writes.
  EXPECT_EQ(kttest::ReadFile(dir_.File("registry.reg")).find("Secret-Password-1"), std::string::npos);
}

}  // namespace
