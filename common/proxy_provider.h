// The system proxy and the proxy credentials, as every HTTP and SOAP path needs them.
// The discovery of the system's proxy settings and the credential prompt live with
// the HTTP transfer; until they are installed, no proxy is found and a 407 is never
// answered with a prompt.
#pragma once

#include <string>

#include "common/service_slot.h"

class IProxyProvider {
 public:
  virtual ~IProxyProvider() = default;
  // The proxy for HTTP requests as "host[:port]"; false: go direct.
  virtual bool FindSystemProxy(std::string& proxyText) = 0;
  // The same proxy split at its first ':' (port text as written); false: go direct.
  virtual bool GetProxyHostPort(std::string& host, std::string& port) = 0;
  // The proxy user and password of this process (empty user: none).
  virtual void GetStoredCredentials(std::string& user, std::string& password) = 0;
  // Asks once for all threads after a proxy answered 407; true when the user gave
  // credentials that the proxy accepts (they are then the stored ones).
  virtual bool HandleProxyAuthRequest() = 0;
};

// Where the proxy credentials of the process are kept: for this process, and for
// every later run when the user asked to remember them. Safe to call from any thread.
class IProxyCredentialStore {
 public:
  virtual ~IProxyCredentialStore() = default;
  // False when no user name is held.
  virtual bool GetAuthInfo(std::string& user, std::string& password) = 0;
  virtual void SetAuthInfo(const std::string& user, const std::string& password) = 0;
  // Keeps the credentials held for later runs; false when they could not be written.
  virtual bool Save() = 0;
};

class CNoProxy : public IProxyProvider {
 public:
  static constexpr const char* kSlotName = "proxy provider";
  bool FindSystemProxy(std::string&) override { return false; }
  bool GetProxyHostPort(std::string&, std::string&) override { return false; }
  void GetStoredCredentials(std::string& user, std::string& password) override {
    user.clear();
    password.clear();
  }
  bool HandleProxyAuthRequest() override { return false; }
};

using ProxyProviderSlot = ServiceSlot<IProxyProvider, CNoProxy>;
inline IProxyProvider& ProxyProvider() { return ProxyProviderSlot::Get(); }
