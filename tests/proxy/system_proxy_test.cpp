/*
 * Tests the system proxy lookup and its credential handling. The helpers that classify proxy
 * answers, pick the http entry and build the prompt text are tested on their own. CSystemProxy is
 * tested against a local download server and a proxy that demands a password. ProxyEnvironment
 * clears the proxy variables for each fixture test, and each case then sets http_proxy as it
 * needs. UseAuthProxy installs the provider in ProxyProviderSlot, so every HTTP path consults it,
 * and TearDown empties the slot again. Credentials land in MemoryStore and prompts are answered by
 * ScriptedPrompt, whose counts the tests check.
 */
#include "proxy/system_proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/live_conf.h"
#include "http/host_mng.h"
#include "http/http_sock_downloader.h"
#include "http/http_session_on_http_sock.h"
#include "http/http_session_on_winet.h"
#include "http/http_socket_proxy.h"
#include "tests/http/http_fixtures.h"
#include "tests/support/scripted_prompt.h"

namespace kttest {
namespace {

// Only the first non-blank entry decides. Entries are trimmed and their keyword's case is ignored,
// as "proxy   b:8080 " shows. URL forms lose user info and a trailing slash, and blank entries are
// skipped. An unknown scheme or an empty list gives kNothing with empty proxy text.
TEST(ProxyAnswerTest, TheFirstEntryDecides) {
  struct Case {
    std::vector<std::string> entries;
    ProxyAccess access;
    std::string proxyText;
  };
  const Case cases[] = {
      {{"PROXY a:3128", " DIRECT"}, ProxyAccess::kNamedProxy, "a:3128"},
      {{"DIRECT", "PROXY a:3128"}, ProxyAccess::kDirect, ""},
      {{"proxy   b:8080 "}, ProxyAccess::kNamedProxy, "b:8080"},
      {{"SOCKS5 s:1080"}, ProxyAccess::kSocks, "s:1080"},
      {{"http://a:3128", "direct://"}, ProxyAccess::kNamedProxy, "a:3128"},
      {{"http://user:secret@a:3128/"}, ProxyAccess::kNamedProxy, "a:3128"},
      {{"direct://", "http://a:3128"}, ProxyAccess::kDirect, ""},
      {{"socks5://s:1080"}, ProxyAccess::kSocks, "s:1080"},
      {{"", " ", "PROXY c:1"}, ProxyAccess::kNamedProxy, "c:1"},
      {{"gopher://g:70"}, ProxyAccess::kNothing, ""},
      {{}, ProxyAccess::kNothing, ""},
  };
  for (const Case& c : cases) {
    // Prints the entry list with any failure, so the failing case can be told apart in the loop.
    SCOPED_TRACE(testing::PrintToString(c.entries));
    ProxyAnswer answer = ClassifyProxyAnswer(c.entries);
    EXPECT_EQ(answer.access, c.access);
    EXPECT_EQ(answer.proxyText, c.proxyText);
  }
  // A script's result as one text.
  EXPECT_EQ(ClassifyProxyAnswer(std::string("PROXY a:3128; DIRECT")).proxyText, "a:3128");
}

// Returns the value after "http=" wherever it stands in the ';'-separated list. With no http
// entry, or with a bare host or host:port, the text comes back whole; for example
// "https=h2:82;ftp=h3:21" stays unchanged.
TEST(SelectHttpProxyTest, TakesTheHttpEntryOfSeveral) {
  struct Case {
    const char* text;
    const char* proxy;
  };
  for (const Case& c : {Case{"http=h1:81;https=h2:82", "h1:81"}, Case{"https=h2:82;http=h1:81", "h1:81"},
                        Case{"https=h2:82;ftp=h3:21", "https=h2:82;ftp=h3:21"}, Case{"h:3128", "h:3128"},
                        Case{"h", "h"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SelectHttpProxy(c.text), c.proxy);
  }
}

// The realm is the text between the quotes after realm=, and it may be empty. An unquoted value, a
// missing realm, an empty demand or an unclosed quote all fall back to the second argument, the
// proxy's server name.
TEST(ProxyAuthRealmTest, QuotedRealmElseTheServer) {
  struct Case {
    const char* demand;
    const char* realm;
  } cases[] = {
      {"Basic realm=\"Office\"", "Office"},
      {"Digest realm=\"a b\", nonce=\"x\"", "a b"},
      {"Basic realm=\"\"", ""},
      {"Basic", "Tinyproxy"},
      {"", "Tinyproxy"},
      {"Basic realm=Office", "Tinyproxy"},
      {"Basic realm=\"Office", "Tinyproxy"},  // the quote is never closed
  };
  for (const Case& c : cases) EXPECT_EQ(ProxyAuthRealm(c.demand, "Tinyproxy"), c.realm) << c.demand;
}

// The realm and the host:port text are joined with no separator, and the fixed request sentence
// follows them.
TEST(ProxyAuthMessageTest, JoinsRealmProxyAndRequest) {
  EXPECT_EQ(ProxyAuthMessage("Office", "10.0.0.1:3128"),
            "Office10.0.0.1:3128上的  服务器要求提供用户名和密码。");
}

// Credentials kept in memory, counting what is kept for later runs.
class MemoryStore : public IProxyCredentialStore {
 public:
  // Reports nothing while the user name is empty, so a password is never handed out on its own.
  bool GetAuthInfo(std::string& user, std::string& password) override {
    // Two threads may meet the proxy demand at once, so reads, writes and the save count share one
    // lock.
    std::lock_guard<std::mutex> hold(lock_);
    if (user_.empty()) return false;
    user = user_;
    password = password_;
    return true;
  }
  void SetAuthInfo(const std::string& user, const std::string& password) override {
    std::lock_guard<std::mutex> hold(lock_);
    user_ = user;
    password_ = password;
  }
  // Counts saves instead of writing anywhere; the count lets a test see that the credentials were
  // remembered exactly once.
  bool Save() override {
    std::lock_guard<std::mutex> hold(lock_);
    ++saves;
    return true;
  }
  int saves = 0;

 private:
  std::mutex lock_;
  std::string user_;
  std::string password_;
};

// The proxy settings of the environment for one test; whatever the machine had is
// put back afterwards.
class ProxyEnvironment {
 public:
  // Both the lower-case and the upper-case spellings are cleared, so a variable set on the machine
  // in either spelling cannot steer the lookup.
  static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  // Keeps each value, or null when the variable is unset, in kNames order and then unsets it. This
  // keeps saved_ index-aligned with kNames, and the destructor relies on that.
  ProxyEnvironment() {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      // A null pointer rather than an empty string keeps "unset" apart from "set to empty".
      saved_.push_back(value != nullptr ? std::make_unique<std::string>(value) : nullptr);
      ::unsetenv(name);
    }
  }
  // Puts each variable back to its saved value, or unsets it if it was unset; this also undoes
  // SetHttpProxy.
  ~ProxyEnvironment() {
    for (size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i]) {
        ::setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(kNames[i]);
      }
    }
  }
  void SetHttpProxy(const std::string& value) { ::setenv("http_proxy", value.c_str(), 1); }

 private:
  std::vector<std::unique_ptr<std::string>> saved_;
};

class SystemProxyTest : public testing::Test {
 protected:
  // The probe page is the URL each CSystemProxy is built with, and the 5000-byte file is what the
  // sessions and the downloader fetch.
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    server_.AddFile("probe.html", "ok");
    server_.AddFile("f.bin", TestBytes(5000, 7));
  }
  // tinyproxy asking for alice's credentials, named by the environment, and the
  // provider on the system settings installed.
  void UseAuthProxy() {
    // The proxy accepts only alice with this password.
    ASSERT_TRUE(tinyproxy_.Start("alice", "s3cret"));
    environment_.SetHttpProxy("http://127.0.0.1:" + std::to_string(tinyproxy_.Port()));
    // The provider must outlive every request made through the slot. It is held in proxy_, and the
    // slot is emptied in TearDown.
    proxy_ = std::make_unique<CSystemProxy>(store_, server_.Url("probe.html"));
    ProxyProviderSlot::Set(proxy_.get());
  }
  void TearDown() override { ProxyProviderSlot::Set(nullptr); }
  // Counts each occurrence of url in the log by restarting the search one character past each hit.
  static int CountRequests(const std::string& log, const std::string& url) {
    int count = 0;
    for (size_t at = log.find(url); at != std::string::npos; at = log.find(url, at + 1)) ++count;
    return count;
  }

  // Declared first, so the variables are cleared before the servers start and restored only after
  // every other member is destroyed.
  ProxyEnvironment environment_;
  DownloadServer server_;
  MemoryStore store_;
  std::unique_ptr<CSystemProxy> proxy_;
  TinyproxyServer tinyproxy_;
  ScriptedPrompt prompt_;
  // Installs prompt_ for the test's lifetime. It is declared after prompt_, so it is built after
  // it and destroyed before it.
  PromptInstall promptInstalled_{prompt_};
  TempDir dir_;
};

TEST_F(SystemProxyTest, FindsTheProxyOfTheEnvironment) {
  // The variable is set only after construction, so the lookup reads the environment when
  // FindSystemProxy is called.
  CSystemProxy proxy(store_, server_.Url("probe.html"));
  environment_.SetHttpProxy("http://127.0.0.1:3128");
  std::string text;
  ASSERT_TRUE(proxy.FindSystemProxy(text));
  EXPECT_EQ(text, "127.0.0.1:3128");
  std::string host;
  std::string port;
  ASSERT_TRUE(proxy.GetProxyHostPort(host, port));
  EXPECT_EQ(host, "127.0.0.1");
  EXPECT_EQ(port, "3128");
}

// A pac+ prefix names a proxy script, either as a local file or by URL. Both scripts return a
// proxy followed by DIRECT, and the proxy wins.
TEST_F(SystemProxyTest, PacScriptWithDirectFallbackTakesTheProxy) {
  const std::string script =
      "function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:3129; DIRECT\"; }\n";
  WriteFile(dir_.File("proxy.pac"), script);
  server_.AddFile("proxy.pac", script);
  for (const std::string& where : {"pac+file://" + dir_.File("proxy.pac"), "pac+" + server_.Url("proxy.pac")}) {
    SCOPED_TRACE(where);
    environment_.SetHttpProxy(where);
    CSystemProxy proxy(store_, server_.Url("probe.html"));
    std::string text;
    ASSERT_TRUE(proxy.FindSystemProxy(text));
    EXPECT_EQ(text, "127.0.0.1:3129");
  }
  EXPECT_FALSE(server_.Requests().empty()) << "the remote script was never fetched";
}

// With no proxy variable set, the lookup fails and an auth request returns false without asking.
// The read still fills all 100 bytes directly.
TEST_F(SystemProxyTest, NoProxyConfiguredGoesDirectWithoutPrompt) {
  CSystemProxy proxy(store_, server_.Url("probe.html"));
  ScopedProxyProvider installed(&proxy);
  std::string text;
  EXPECT_FALSE(proxy.FindSystemProxy(text));
  EXPECT_FALSE(proxy.HandleProxyAuthRequest());
  CHttpSessionOnHttpSock session(server_.Url("f.bin"));
  char buffer[100];
  EXPECT_EQ(session.Read("id", buffer, sizeof(buffer), 0, sizeof(buffer), true).count, 100);
  EXPECT_EQ(prompt_.ProxyAsks(), 0u);
  EXPECT_TRUE(prompt_.questions.empty());
}

TEST_F(SystemProxyTest, AsksForCredentialsAndEveryPathGoesThroughTheProxy) {
  // The first credentials are refused and the second are accepted with the remember flag set. That
  // gives two dialogs and exactly one save.
  UseAuthProxy();
  // A mistyped password first: this proxy answers wrong credentials with 401.
  prompt_.credentials = {ProxyCredentials{"alice", "wrong", false},
                         ProxyCredentials{"alice", "s3cret", true}};

  CHttpSessionOnHttpSock session(server_.Url("f.bin"));
  char buffer[100];
  ASSERT_EQ(session.Read("id", buffer, sizeof(buffer), 0, sizeof(buffer), true).count, 100);
  EXPECT_EQ(prompt_.ProxyAsks(), 2u);
  ASSERT_EQ(prompt_.proxyMessages.size(), 2u);
  const std::string proxyText = "127.0.0.1:" + std::to_string(tinyproxy_.Port());
  // The demand names its realm; the refusal of the wrong password (401) names none,
  // so the proxy's server name stands in.
  EXPECT_EQ(prompt_.proxyMessages[0], ProxyAuthMessage("Tinyproxy", proxyText));
  EXPECT_EQ(prompt_.proxyMessages[1].rfind("tinyproxy/", 0), 0u) << prompt_.proxyMessages[1];
  std::string user;
  std::string password;
  ASSERT_TRUE(store_.GetAuthInfo(user, password));
  EXPECT_EQ(user, "alice");
  EXPECT_EQ(password, "s3cret");
  EXPECT_EQ(store_.saves, 1);  // remembered

  // The stored credentials then serve the library session, the downloader and the report post, and
  // none of them prompts again.
  CHttpSessionOnWINET library(server_.Url("f.bin"));
  EXPECT_EQ(library.Read("id", buffer, sizeof(buffer), 0, sizeof(buffer), true).count, 100);
  DownloadTask task;
  task.urls = {server_.Url("f.bin")};
  task.totalSize = 5000;
  task.memoryMode = true;
  task.name = "f.bin";
  CHttpSockDownloader downloader(&task);
  CHostMng hosts{CLiveConf(dir_.Path())};
  downloader.SetHostManager(&hosts);
  EXPECT_EQ(downloader.Download(), CHttpSockDownloader::kComplete);
  CHttpSocketProxy report;
  std::string answer;
  report.Post(server_.Url("probe.html"), "{}", answer);

  EXPECT_EQ(prompt_.ProxyAsks(), 2u) << "the stored credentials serve every later request";
  const std::string log = tinyproxy_.Log();
  // At least three GETs of f.bin must reach the proxy's log, one each from the socket session, the
  // library session and the downloader, plus one POST. This proves every path went through the
  // proxy.
  EXPECT_GE(CountRequests(log, "GET " + server_.Url("f.bin")), 3) << log;
  EXPECT_GE(CountRequests(log, "POST " + server_.Url("probe.html")), 1) << log;
}

TEST_F(SystemProxyTest, DeclinedPromptFailsTheRequest) {
  // No credentials are scripted, so the prompt declines. The read gets no data, one prompt is
  // counted, and the download server sees no request.
  UseAuthProxy();
  CHttpSessionOnHttpSock session(server_.Url("f.bin"));
  char buffer[100];
  EXPECT_FALSE(session.Read("id", buffer, sizeof(buffer), 0, sizeof(buffer), true).HasData());
  EXPECT_EQ(prompt_.ProxyAsks(), 1u);
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(SystemProxyTest, ThreadsMeetingTheDemandTogetherGetOnePrompt) {
  UseAuthProxy();
  prompt_.credentials = {ProxyCredentials{"alice", "s3cret", false}};
  // The dialog stays open until the second thread is on its way in.
  CSystemProxy& proxy = *proxy_;
  std::promise<void> secondStarted;
  std::shared_future<void> started = secondStarted.get_future().share();
  // The first thread's dialog blocks until the second thread has started, then lingers 50 ms. The
  // second call therefore arrives while the prompt is still open.
  prompt_.whileAskingCredentials = [started] {
    started.wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  bool firstResult = false;
  bool secondResult = false;
  std::thread first([&] { firstResult = proxy.HandleProxyAuthRequest(); });
  while (prompt_.ProxyAsks() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // set_value runs just before the second call. That call must wait for the open dialog and share
  // its answer instead of prompting again.
  std::thread second([&] {
    secondStarted.set_value();
    secondResult = proxy.HandleProxyAuthRequest();
  });
  first.join();
  second.join();
  EXPECT_TRUE(firstResult);
  EXPECT_TRUE(secondResult);
  // Both calls succeeded, yet the dialog was shown only once.
  EXPECT_EQ(prompt_.ProxyAsks(), 1u);
  // A demand met after the prompt ended prompts anew (and the stored credentials,
  // still good, answer it without a dialog).
  EXPECT_TRUE(proxy.HandleProxyAuthRequest());
  EXPECT_EQ(prompt_.ProxyAsks(), 1u);
}

}  // namespace
}  // namespace kttest
