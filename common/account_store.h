// The user's account in the registry, shared with the host product. One key per
// scope, looked up in this order: the product's key, the account shared by all
// products, the common key.
#pragma once

#include <cstdint>
#include <string>

struct StoredAccount {
  std::string userName;
  std::string password;  // stored form: the MD5 text of the typed password
  uint32_t passwordLength = 0;
  uint32_t rememberPassword = 0;
  std::string loginKey;  // belongs to the host product; kept and written back as held
  bool hasLoginKey = false;
};

class CAccountStore {
 public:
  static constexpr const char* kRootKey = "Software\\Kaltosoft\\KaltoNet";
  static constexpr const char* kShareAccountKey = "Software\\Kaltosoft\\KaltoNet\\ShareAccount";
  static std::string ProductKey(uint32_t productId);  // "...\\Product_<id>"

  // The account of one key: only when "username", "password", "pwdlen" and "RBPWD"
  // can all be read.
  static bool Read(const std::string& keyPath, StoredAccount& account);
  // Writes "pwdlen", "RBPWD", "loginkey", "username", "password" in this order.
  static bool Write(const std::string& keyPath, const StoredAccount& account);
  // The first account of the lookup order; `keyPath` (optional) tells which key gave it.
  static bool ReadInLookupOrder(uint32_t productId, StoredAccount& account,
                                std::string* keyPath = nullptr);
};
