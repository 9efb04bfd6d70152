/*
 * Holds one proxy user name and password for the process, read from and written to a registry key,
 * with the password kept there as DES cipher text in Base64. Instance builds the single object
 * with the configured key and loads it once; Load and Save move the two fields to and from the
 * registry, and GetAuthInfo and SetAuthInfo serve the connections. The fields are touched only
 * under the named lock kLockName, which is held for the copies alone and never during registry or
 * cipher work.
 */
#include "webservice/proxy_data.h"

#include <cstring>

#include "common/base64.h"
#include "common/auto_lock.h"
#include "common/live_conf.h"
#include "common/log4c.h"
#include "common/text.h"
#include "platform/code_page.h"
#include "platform/registry.h"
#include "webservice/des_cipher.h"

CProxyData& CProxyData::Instance() {
  // Never destroyed: connections of other singletons may still ask at process end.
  static CProxyData* instance = [] {
    auto* data = new CProxyData(CLiveConf().ProxyDesKey());
    data->Load();
    return data;
  }();
  return *instance;
}

CProxyData::CProxyData(const std::string& desKey) : key_(desKey) {
  // A key of any other length, say 10 characters, is replaced by the built-in one before any use.
  if (key_.size() != des::kBlockSize) {
    LogEvent("[ERROR]: Proxy password key must have %d characters, the built-in key is used.",
             static_cast<int>(des::kBlockSize));
    key_ = CLiveConf::kDefaultProxyDesKey;
  }
}

std::string CProxyData::EncipherPassword(const std::string& password) const {
  std::string cipher;
  // A failed enciphering gives an empty text, which Save then stores as the password.
  if (!des::EncryptEcb(key_, password, cipher)) return {};
  return Base64Encode(cipher);
}

std::string CProxyData::DecipherPassword(const std::string& stored) const {
  std::string cipher;
  std::string plain;
  if (!Base64Decode(stored, cipher) || !des::DecryptEcb(key_, cipher, plain)) return {};
  // Keeps the bytes up to the first zero byte, so zero bytes filling the last block are dropped:
  // "abc" followed by five zeros comes back as "abc".
  return std::string(plain.c_str(), ::strnlen(plain.c_str(), plain.size()));
}

void CProxyData::Load() {
  std::string user;
  std::string stored;
  platform::RegistryKey key;
  long result = key.Open(kRegistryKey);
  if (result == platform::kRegSuccess) result = key.QueryString(kUserValue, user, kValueBuffer);
  if (result != platform::kRegSuccess) {
    user.clear();
    // No stored proxy account is the usual case, not a fault.
    std::string line = StrFormat("%s获取proxyname失败, 用户名长度:%d 失败码：%d",
                                 result == platform::kRegNotFound ? "[INFO]: " : "[ERROR]: ",
                                 static_cast<int>(kValueBuffer), static_cast<int>(result));
    platform::Utf8ToAnsi(line);
    LogEvent("%s", line.c_str());
  }
  // The password is read only from an opened key; a failed read leaves it empty, as does a key
  // that never opened.
  if (key.IsOpen() &&
      key.QueryString(kPasswordValue, stored, kValueBuffer) != platform::kRegSuccess)
    stored.clear();
  std::string password = stored.empty() ? std::string() : DecipherPassword(stored);

  CAutoLock lock(kLockName);
  user_ = user;
  password_ = password;
}

bool CProxyData::Save() {
  std::string user;
  std::string password;
  {
    CAutoLock lock(kLockName);
    user = user_;
    password = password_;
  }
  platform::RegistryKey key;
  if (key.Open(kRegistryKey) != platform::kRegSuccess &&
      key.Create(kRegistryKey) != platform::kRegSuccess) {
    LogEvent("[ERROR]: Open or create proxy key failed!");
    return false;
  }
  // The password is written only after the user name was written.
  return key.SetString(kUserValue, user) == platform::kRegSuccess &&
         key.SetString(kPasswordValue, EncipherPassword(password)) == platform::kRegSuccess;
}

bool CProxyData::GetAuthInfo(std::string& user, std::string& password) {
  CAutoLock lock(kLockName);
  // With no user name the outputs are left untouched.
  if (user_.empty()) return false;
  user = user_;
  password = password_;
  return true;
}

void CProxyData::SetAuthInfo(const std::string& user, const std::string& password) {
  CAutoLock lock(kLockName);
  user_ = user;
  password_ = password;
}
