// The system proxy: discovery through the system's proxy settings (CSystemProxy,
// installed as the process's proxy provider) and the one credential prompt for all
// threads after a proxy asked for credentials, which tests what the user typed with a
// request of its own. The HTTP paths reach it only through the provider slot
// (common/proxy_provider.h, applied by http/proxy_use.h). Without a provider
// installed, requests go direct and a 407 is never answered.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/proxy_provider.h"

// What a proxy configuration answered for a URL.
enum class ProxyAccess {
  kNothing = 0,     // no answer
  kNoProxy = 1,     // no proxy configured
  kDirect = 2,      // "DIRECT" / "direct://"
  kNamedProxy = 3,  // "PROXY host:port" / "http://host:port"
  kSocks = 4,       // "SOCKS host:port" / "socks://host:port"
};
struct ProxyAnswer {
  ProxyAccess access = ProxyAccess::kNothing;
  std::string proxyText;  // "host[:port]" for a proxy, else empty
};

// Classifies an answer given as entries in either form, a script's ("PROXY a:3128",
// "DIRECT") or the system library's ("http://a:3128", "direct://"). The FIRST entry
// decides: "PROXY a:3128; DIRECT" means the proxy, with direct only as the fallback
// for when it cannot be reached.
ProxyAnswer ClassifyProxyAnswer(const std::vector<std::string>& entries);
// The same for a script's result text, whose entries are separated by ';'.
ProxyAnswer ClassifyProxyAnswer(const std::string& scriptResult);

// The proxy for HTTP from a proxy text: a single entry as it stands; of several
// entries separated by ';' (each "scheme=host:port"), the one named "http", or the
// whole text when none is.
std::string SelectHttpProxy(const std::string& proxyText);

// The message of the credential dialog for a 407 with `realm` from proxy `proxyText`
// (local code page).
std::string ProxyAuthMessage(const std::string& realm, const std::string& proxyText);

// The realm of a 407: what stands between the quotes after realm= in the
// Proxy-Authenticate field `demand`; `server` (the Server field) when the demand names
// no realm or does not close its quote.
std::string ProxyAuthRealm(const std::string& demand, const std::string& server);

// The provider on the system's proxy settings. One object for the process.
class CSystemProxy : public IProxyProvider {
 public:
  // The page whose proxy is looked up and that tests typed credentials.
  static constexpr const char* kDefaultProbeUrl = "http://www.kaltosoft.com/index.html";

  explicit CSystemProxy(IProxyCredentialStore& store, std::string probeUrl = kDefaultProbeUrl);

  bool FindSystemProxy(std::string& proxyText) override;
  bool GetProxyHostPort(std::string& host, std::string& port) override;
  void GetStoredCredentials(std::string& user, std::string& password) override;
  // One prompt for all threads: a thread that queued behind a prompt takes its
  // result; a thread that meets a 407 after it ended prompts anew.
  bool HandleProxyAuthRequest() override;

 private:
  // 1 credentials accepted, 0 declined, -1 no proxy or no way to test them. Runs with
  // promptLock_ held.
  int PromptLocked();

  IProxyCredentialStore& store_;
  std::string probeUrl_;
  // "HANDLE_PROXY_AUTH_REQ": only this process's threads meet here.
  std::mutex promptLock_;
  uint64_t lastPromptEnd_ = 0;  // tick count; guarded by promptLock_
  int lastPromptResult_ = 0;
  uint32_t lastPromptThread_ = 0;
};
