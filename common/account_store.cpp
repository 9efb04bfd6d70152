/*
 * Reads and writes a StoredAccount as named values under one registry key, and finds the first key
 * in the lookup order that holds a complete account. Read fills a local copy and hands it over
 * only at the end, so ReadInLookupOrder can try key after key without a failed key leaving partial
 * values behind.
 */
#include "common/account_store.h"

#include "common/text.h"
#include "platform/registry.h"

namespace {

// Strings are read into buffers of this size (terminating zero included).
constexpr size_t kValueBuffer = 1024;

}  // namespace

std::string CAccountStore::ProductKey(uint32_t productId) {
  return StrFormat("%s\\Product_%u", kRootKey, productId);
}

bool CAccountStore::Read(const std::string& keyPath, StoredAccount& account) {
  platform::RegistryKey key;
  if (key.Open(keyPath) != platform::kRegSuccess) return false;
  // Collected here and moved into `account` only on success, so a key missing any of the four
  // required values leaves the caller's account untouched.
  StoredAccount found;
  if (key.QueryString("username", found.userName, kValueBuffer) != platform::kRegSuccess ||
      key.QueryString("password", found.password, kValueBuffer) != platform::kRegSuccess ||
      key.QueryDword("pwdlen", found.passwordLength) != platform::kRegSuccess ||
      key.QueryDword("RBPWD", found.rememberPassword) != platform::kRegSuccess) {
    return false;
  }
  // The login key is optional: its absence only clears hasLoginKey.
  found.hasLoginKey =
      key.QueryString("loginkey", found.loginKey, kValueBuffer) == platform::kRegSuccess;
  account = std::move(found);
  return true;
}

bool CAccountStore::Write(const std::string& keyPath, const StoredAccount& account) {
  platform::RegistryKey key;
  // The && chain stops at the first failed step, so the values after it are not written.
  return key.Create(keyPath) == platform::kRegSuccess &&
         key.SetDword("pwdlen", account.passwordLength) == platform::kRegSuccess &&
         key.SetDword("RBPWD", account.rememberPassword) == platform::kRegSuccess &&
         key.SetString("loginkey", account.loginKey) == platform::kRegSuccess &&
         key.SetString("username", account.userName) == platform::kRegSuccess &&
         key.SetString("password", account.password) == platform::kRegSuccess;
}

bool CAccountStore::ReadInLookupOrder(uint32_t productId, StoredAccount& account,
                                      std::string* keyPath) {
  for (const std::string& path : {ProductKey(productId), std::string(kShareAccountKey),
                                  std::string(kRootKey)}) {
    if (Read(path, account)) {
      if (keyPath != nullptr) *keyPath = path;
      return true;
    }
  }
  return false;
}
