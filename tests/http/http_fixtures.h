// Servers and stand-ins shared by the HTTP tests: the vendor simulator's download
// server, a one-shot server that answers with a canned response, and fake proxy,
// server-message and session-cookie services installed for one test.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/proxy_provider.h"
#include "common/server_message.h"
#include "common/session_cookie.h"
#include "tests/support/servers.h"
#include "tests/support/temp_dir.h"

namespace kttest {

// Deterministic pseudo-random bytes.
std::string TestBytes(size_t size, uint32_t seed = 1);
// Gzip-packed `data` (as a download server would serve it).
std::string GzipBytes(const std::string& data);
// `count` header lines "X-Filler: y", for heads that never end.
std::string FillerHeaderLines(size_t count);
// Percent-encodes everything but letters and digits, for query parameters.
std::string UrlEncode(const std::string& text);

// The simulator's download server serving a folder of its own, recording requests.
class DownloadServer {
 public:
  bool Start();
  // Puts a file into the served folder.
  void AddFile(const std::string& name, const std::string& data);
  std::string Url(const std::string& pathAndQuery) const;
  int Port() const { return server_.Port(); }
  // Every request received so far, in the recording format of the server.
  std::string Record() const;
  // The requests received so far, each as its head text.
  std::vector<std::string> Requests() const;

 private:
  TempDir dir_;
  AnnouncedServer server_;
};

// How a OneShotServer sends its answer: at once, or as a slow or stalling server.
struct Pace {
  size_t piece = 0;  // bytes per send; 0: the whole answer at once
  int pauseMs = 0;   // pause before every piece but the first
  int holdMs = 0;    // keep the connection open this long after the last byte
};

// Accepts one connection on loopback, stores the request it receives and answers with
// `response` (sent as it stands, paced as asked), then closes the connection and
// stops listening, so a second attempt is refused at once. Pauses end early when
// the object goes away.
class OneShotServer {
 public:
  // `ipv6`: listens on ::1 alone, as a server with only an IPv6 address.
  explicit OneShotServer(std::string response, Pace pace = {}, bool ipv6 = false);
  ~OneShotServer();
  int Port() const { return port_; }
  // The request as received (head and body); waits for the connection to end.
  std::string Request();
  bool Accepted() const { return accepted_; }

 private:
  // Waits up to `ms`; false when the server is being stopped.
  bool Pause(int ms);

  int listenFd_ = -1;
  int port_ = 0;
  std::string response_;
  Pace pace_;
  std::mutex stopLock_;
  std::condition_variable stopSignal_;
  bool stopping_ = false;
  std::string request_;
  std::atomic<bool> accepted_{false};
  std::thread thread_;
};

// A proxy provider with a fixed proxy; the prompt "asks the user" by storing
// `promptUser`/`promptPassword` (or declines when `promptAccepts` is false).
class FakeProxyProvider : public IProxyProvider {
 public:
  std::string proxyText;
  std::string user;
  std::string password;
  bool promptAccepts = true;
  std::string promptUser;
  std::string promptPassword;
  std::atomic<int> prompts{0};

  bool FindSystemProxy(std::string& text) override;
  bool GetProxyHostPort(std::string& host, std::string& port) override;
  void GetStoredCredentials(std::string& outUser, std::string& outPassword) override;
  bool HandleProxyAuthRequest() override;

 private:
  std::mutex lock_;
};

// Answers every message with `answer` and `retransferHeader`; remembers what it saw.
class FakeMessageHandler : public IServerMessageHandler {
 public:
  bool answer = false;
  std::string retransferHeader;
  std::vector<std::string> messages;
  std::vector<bool> allowRetries;

  bool HandleConcurrently(const std::string& message, bool allowRetry,
                          std::string& retransfer) override;
  bool Handle(const std::string& message) override {
    messages.push_back(message);
    return answer;
  }
};

class FakeSessionCookies : public ISessionCookieSource {
 public:
  explicit FakeSessionCookies(std::string id) : id_(std::move(id)) {}
  std::string GetSessionId() override { return id_; }
  bool GetCookie(std::string& name, std::string& value) override;

 private:
  std::string id_;
};

// Installs a service into its slot for the lifetime of the object.
template <class Slot, class Interface>
class ScopedService {
 public:
  explicit ScopedService(Interface* service) { Slot::Set(service); }
  ~ScopedService() { Slot::Set(nullptr); }
  ScopedService(const ScopedService&) = delete;
  ScopedService& operator=(const ScopedService&) = delete;
};
using ScopedProxyProvider = ScopedService<ProxyProviderSlot, IProxyProvider>;
using ScopedMessageHandler = ScopedService<ServerMessageSlot, IServerMessageHandler>;
using ScopedSessionCookies = ScopedService<SessionCookieSlot, ISessionCookieSource>;

// The value of header `name` in one recorded request head; empty when absent.
std::string HeaderValue(const std::string& request, const std::string& name);
// Whether the head has a line for header `name` (exact letter case).
bool HasHeader(const std::string& request, const std::string& name);

}  // namespace kttest
