// The proxy credentials the user typed once, kept in the registry for every later run
// and shared by every HTTP and SOAP connection of the process. The password is stored
// DES-enciphered and Base64-encoded, never in the clear.
#pragma once

#include <string>

#include "common/proxy_provider.h"

class CProxyData : public IProxyCredentialStore {
 public:
  static constexpr const char* kRegistryKey = "Software\\Kaltosoft\\KaltoNet";
  static constexpr const char* kUserValue = "proxyName";
  static constexpr const char* kPasswordValue = "proxyPW";
  // Both values are read into buffers of this size (terminating zero included).
  static constexpr size_t kValueBuffer = 512;
  static constexpr const char* kLockName = "PROXY_PROXY_AUTH_INFO";

  // The process-wide credentials, loaded from the registry when first used, with the
  // DES key of live.conf.
  static CProxyData& Instance();

  // Credentials kept with `desKey`, which must be 8 bytes (another length falls back
  // to the built-in key, logged). Nothing is loaded yet.
  explicit CProxyData(const std::string& desKey);

  // Reads "proxyName" and "proxyPW"; a password that cannot be deciphered is empty.
  void Load();
  // Writes "proxyName", then the enciphered "proxyPW", creating the key when it is
  // missing. False (nothing written) when the key can be neither opened nor created
  // or a value cannot be written.
  bool Save() override;

  // False when no user name is held.
  bool GetAuthInfo(std::string& user, std::string& password) override;
  void SetAuthInfo(const std::string& user, const std::string& password) override;

  // The stored form of a password and back. Decipher gives an empty text for a
  // stored text that does not decode to whole DES blocks.
  std::string EncipherPassword(const std::string& password) const;
  std::string DecipherPassword(const std::string& stored) const;

 private:
  std::string key_;
  std::string user_;
  std::string password_;
};
