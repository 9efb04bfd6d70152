// What the command-layer tests share: a fresh server list per test (through live.conf
// in the test's folder), a registry store of its own, and fakes for the services that
// later layers provide (proxy settings, session cookie, cookie store).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/proxy_provider.h"
#include "common/session_cookie.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "webservice/session_cookie_sink.h"
#include "webservice/soap_server_conf.h"

namespace kttest {

// A server list given in code; stores nothing.
class FixedServerConf : public ISoapServerConf {
 public:
  explicit FixedServerConf(std::vector<std::string> servers, std::vector<std::string>* saved = nullptr)
      : servers_(std::move(servers)), saved_(saved) {}
  void GetServerList(std::vector<std::string>& servers) override { servers = servers_; }
  std::string ReadValidServer() override { return ""; }
  bool SaveValidServer(const std::string& host) override {
    if (saved_ != nullptr) saved_->push_back(host);
    return true;
  }

 private:
  std::vector<std::string> servers_;
  std::vector<std::string>* saved_;
};

// A configured proxy whose stored credentials the prompt may replace.
class FakeProxy : public IProxyProvider {
 public:
  std::string host = "127.0.0.1";
  std::string port;
  std::string user;
  std::string password;
  // What the prompt answers: credentials to store, or none (cancelled).
  bool promptGives = false;
  std::string promptUser;
  std::string promptPassword;
  int prompts = 0;

  bool FindSystemProxy(std::string& text) override {
    text = host + ":" + port;
    return true;
  }
  bool GetProxyHostPort(std::string& h, std::string& p) override {
    h = host;
    p = port;
    return true;
  }
  void GetStoredCredentials(std::string& u, std::string& p) override {
    u = user;
    p = password;
  }
  bool HandleProxyAuthRequest() override {
    ++prompts;
    if (!promptGives) return false;
    user = promptUser;
    password = promptPassword;
    return true;
  }
};

class FakeSession : public ISessionCookieSource {
 public:
  std::string name;
  std::string value;
  std::string domain;
  std::string path;
  std::string GetSessionId() override { return name.empty() ? "null" : value; }
  bool GetCookie(std::string& n, std::string& v) override {
    if (name.empty()) return false;
    n = name;
    v = value;
    return true;
  }
  bool GetCookieRecord(SessionCookie& cookie) override {
    if (name.empty()) return false;
    cookie = SessionCookie{name, value, domain, path};
    return true;
  }
};

class RecordingCookieSink : public ISessionCookieSink {
 public:
  std::vector<std::vector<SoapCookie>> updates;
  bool Update(const std::vector<SoapCookie>& cookies) override {
    updates.push_back(cookies);
    return true;
  }
};

class CommandLayerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Makes `hosts` the server list (main server first, written to live.conf) with the
  // main server as the current valid host.
  void UseServers(const std::vector<std::string>& hosts);
  // The stored last valid server of the main server `mainServer`; empty when none.
  std::string StoredValidServer(const std::string& mainServer) const;

  TempDir dir_;
  FakeSession session_;
  RecordingCookieSink sink_;
};

// `count` loopback host entries on which nothing listens, all different.
std::vector<std::string> ClosedHosts(size_t count);
// How often `text` occurs in `haystack`.
size_t Count(const std::string& haystack, const std::string& text);

}  // namespace kttest
