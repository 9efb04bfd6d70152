/*
 * Checks account storage through the registry layer, which SetUp points at a file in a fresh
 * temporary directory for each test. The tests cover which key a lookup takes an account from,
 * what makes a key's values count as a whole account, and the order in which Write stores values.
 * Accounts are written with CAccountStore::Write or value by value through platform::RegistryKey,
 * then read back with ReadInLookupOrder.
 */
#include "common/account_store.h"

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "tests/support/temp_dir.h"

namespace {

class AccountStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::RegistryKey::SetStorePathForTesting(dir_.File("config/registry.reg")); }
  // TearDown runs before dir_ is destroyed, so the store path is replaced while the directory it
  // named still exists.
  void TearDown() override { platform::RegistryKey::SetStorePathForTesting(""); }

  // Builds an account with every field set; the login key carries the user name, so each read can
  // be traced to the key it came from.
  static StoredAccount Account(const std::string& user) {
    StoredAccount a;
    a.userName = user;
    a.password = "0c9669ec677a29edba9daea8a68227df";
    a.passwordLength = 1;
    a.rememberPassword = 1;
    a.loginKey = "key-" + user;
    a.hasLoginKey = true;
    return a;
  }

  kttest::TempDir dir_;
};

TEST_F(AccountStoreTest, LookupTakesTheFirstKeyThatHoldsAWholeAccount) {
  const std::string product = CAccountStore::ProductKey(7);
  EXPECT_EQ(product, "Software\\Kaltosoft\\KaltoNet\\Product_7");
  // Root and shared keys both hold whole accounts, so the product key's state alone decides what
  // the first lookup returns.
  ASSERT_TRUE(CAccountStore::Write(CAccountStore::kRootKey, Account("root")));
  ASSERT_TRUE(CAccountStore::Write(CAccountStore::kShareAccountKey, Account("shared")));
  // The product key has name and password but no "pwdlen": not an account.
  platform::RegistryKey key;
  ASSERT_EQ(key.Create(product), platform::kRegSuccess);
  key.SetString("username", "partial");
  key.SetString("password", "x");
  key.SetDword("RBPWD", 1);

  StoredAccount found;
  std::string from;
  // The third argument receives the key the account was read from; a product key without "pwdlen"
  // is passed over for the shared key, which is tried before the root key.
  ASSERT_TRUE(CAccountStore::ReadInLookupOrder(7, found, &from));
  EXPECT_EQ(found.userName, "shared");
  EXPECT_EQ(from, CAccountStore::kShareAccountKey);

  // Once the product key holds a whole account, it wins over the shared one, and every field
  // written comes back.
  ASSERT_TRUE(CAccountStore::Write(product, Account("product")));
  ASSERT_TRUE(CAccountStore::ReadInLookupOrder(7, found, &from));
  EXPECT_EQ(found.userName, "product");
  EXPECT_EQ(found.loginKey, "key-product");
  EXPECT_EQ(found.passwordLength, 1u);
  // Product 8 has no key of its own, so lookup falls through to the shared account.
  ASSERT_TRUE(CAccountStore::ReadInLookupOrder(8, found, &from));
  EXPECT_EQ(found.userName, "shared");
}

TEST_F(AccountStoreTest, AccountWithoutLoginKeyStillCountsAndNothingMeansNoAccount) {
  StoredAccount found;
  // An empty store yields no account at all.
  EXPECT_FALSE(CAccountStore::ReadInLookupOrder(1, found));
  platform::RegistryKey key;
  ASSERT_EQ(key.Create(CAccountStore::kRootKey), platform::kRegSuccess);
  key.SetString("username", "u");
  key.SetString("password", "p");
  key.SetDword("pwdlen", 4);
  key.SetDword("RBPWD", 0);
  // With only the root key present it is found, and the account counts even without "loginkey",
  // with hasLoginKey left false.
  ASSERT_TRUE(CAccountStore::ReadInLookupOrder(1, found));
  EXPECT_EQ(found.userName, "u");
  EXPECT_FALSE(found.hasLoginKey);
}

TEST_F(AccountStoreTest, WriteOrderIsTheStoredOrder) {
  ASSERT_TRUE(CAccountStore::Write(CAccountStore::ProductKey(3), Account("a")));
  platform::RegistryKey key;
  ASSERT_EQ(key.Open(CAccountStore::ProductKey(3)), platform::kRegSuccess);
  std::string names;
  platform::RegValue value;
  // EnumValue walks value indexes from 0 until it stops returning success, so names lists every
  // value in stored order.
  for (uint32_t i = 0; key.EnumValue(i, value) == platform::kRegSuccess; ++i) names += value.name + ";";
  EXPECT_EQ(names, "pwdlen;RBPWD;loginkey;username;password;");
}

}  // namespace
