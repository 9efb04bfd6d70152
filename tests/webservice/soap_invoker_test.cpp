/*
 * Drives CSoapInvoker through CKTFileDownloader::GetDownloadURLList against local fake servers,
 * closed ports, silent listeners and a local proxy to pin down failover, time-outs, fault handling
 * and proxy use. UseServers installs the host list. CSoapServerMgr reports the current valid host,
 * and StoredValidServer reads what was saved under the main server's name. ThreadLog captures the
 * log lines, and exact counts of them fix the retry order. A call makes up to three passes over
 * the list, and the current valid host is tried first and then skipped in the first pass. The
 * proxy fixture installs a FakeProxy in SetUp, and its prompt counter shows how often credentials
 * were asked for.
 */
#include "webservice/soap_invoker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "common/tls_channel.h"
#include "platform/code_page.h"
#include "tests/support/servers.h"
#include "tests/support/trust_kit.h"
#include "tests/webservice/command_fixture.h"
#include "tests/webservice/vendor_soap_server.h"
#include "webservice/kt_file_downloader.h"
#include "webservice/soap_server_mgr.h"

namespace kttest {
namespace {

// Answer script for the one operation CallUrls invokes; every host expected to succeed is started
// with it.
constexpr const char* kUrls = R"({"answers": {"getVersionDownloadURLList": {"return": ["http://d/1"]}}})";

// Prefix of the log line for a failed connect to a host; counting it counts connect attempts per
// host.
std::string ConnectLine(const std::string& host) { return "[ERROR]: Connect to server('" + host + "')"; }

// A loopback port whose connections the kernel completes but nobody accepts: a host
// that takes the request and never reads or answers it. With `full` its queue is
// filled first, so that a further connect is never completed.
class SilentListener {
 public:
  // Binds to loopback with port 0, so the kernel picks a free port, which getsockname reads back
  // into address. A backlog of 0 is used only when the queue is to be filled.
  explicit SilentListener(bool full) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // On any failure port_ stays 0 and the test is marked failed, so Host() then names port 0.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, full ? 0 : 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "listener: " << errno;
      return;
    }
    port_ = ntohs(address.sin_port);
    // The two non-blocking connects to the listener's own address are never accepted and stay
    // queued; their return value is ignored because a non-blocking connect may still be in
    // progress.
    for (int i = 0; full && i < 2; ++i) {
      int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      (void)::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof(address));
      fillers_.push_back(filler);
    }
  }
  ~SilentListener() {
    // Filler sockets are closed before the listener they occupy.
    for (int filler : fillers_) ::close(filler);
    ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

class SoapInvokerTest : public CommandLayerTest {
 protected:
  // The version parameter lets a test inflate the request size; the URL list is thrown away and
  // only success counts.
  bool CallUrls(CKTFileDownloader& downloader, const std::string& version = "1.0") {
    std::vector<std::string> urls;
    return downloader.GetDownloadURLList(7, version, "2.0", "LN", urls);
  }
  // Shared by the calls within one test, so a second call in a test reuses the invoker left by the
  // first.
  CKTFileDownloader downloader_;
};

TEST_F(SoapInvokerTest, CurrentValidHostAnsweringAtOnceMakesOneAttemptAndNoLogLine) {
  VendorSoapServer server;
  ASSERT_TRUE(server.Start(kUrls));
  // The closed backup host is listed only to show that it is never contacted when the first host
  // answers.
  std::vector<std::string> closed = ClosedHosts(1);
  UseServers({server.Host(), closed[0]});
  ThreadLog log;
  EXPECT_TRUE(CallUrls(downloader_));
  EXPECT_EQ(server.Records().size(), 1u);
  EXPECT_EQ(CSoapServerMgr::Instance().GetValidHost(), server.Host());
  // An empty stored value means the answering host was already valid, so nothing was saved.
  EXPECT_EQ(StoredValidServer(server.Host()), "");
  EXPECT_FALSE(log.Contains(server.Host())) << log.Text();
  EXPECT_FALSE(log.Contains(closed[0]));
  EXPECT_EQ(downloader_.Invoker().currentHost, server.Host());
  EXPECT_EQ(downloader_.Invoker().url, "http://" + server.Host() + "/webservice/upgrade/KTVersionCheck");
}

TEST_F(SoapInvokerTest, FailsOverToTheSecondHostAndStoresIt) {
  VendorSoapServer server;
  ASSERT_TRUE(server.Start(kUrls));
  std::vector<std::string> closed = ClosedHosts(2);
  // closed[0] leads the list, so it is both the main server and the initial valid host.
  UseServers({closed[0], server.Host(), closed[1]});
  ThreadLog log;
  EXPECT_TRUE(CallUrls(downloader_));
  std::string text = log.Text();
  // Host 1 once (skipped in the first pass), then host 2; host 3 never.
  EXPECT_EQ(Count(text, ConnectLine(closed[0])), 1u) << text;
  EXPECT_EQ(Count(text, ConnectLine(closed[1])), 0u);
  std::vector<std::string> records = server.Records();
  ASSERT_EQ(records.size(), 1u);
  // The attempt on the second host carries the SOAP header again.
  EXPECT_NE(records[0].find("[\"KTTag\",\"Snts\"]"), std::string::npos) << records[0];
  // The refused connect is logged before the switch, so the order shows failover happened within
  // the same call.
  EXPECT_LT(text.find(ConnectLine(closed[0])), text.find("[EVENT]: Set '" + server.Host() + "'"));
  EXPECT_EQ(Count(text, "[ERROR]: TryCommand(" + closed[0] + ") with current valid host failed!"), 1u);
  EXPECT_EQ(Count(text, "[EVENT]: Set '" + server.Host() + "' as current valid host."), 1u);
  // The answering host logs no failure line of its own.
  EXPECT_EQ(Count(text, "TryCommand(" + server.Host()), 0u);
  EXPECT_EQ(CSoapServerMgr::Instance().GetValidHost(), server.Host());
  // Stored under the main server's name.
  EXPECT_EQ(StoredValidServer(closed[0]), server.Host());

  // The next call goes to the new valid host first.
  ThreadLog again;
  // The valid host now leads, so the refused host is not tried again and the server gets its
  // second request.
  EXPECT_TRUE(CallUrls(downloader_));
  EXPECT_FALSE(again.Contains(closed[0]));
  EXPECT_EQ(server.Records().size(), 2u);
}

TEST_F(SoapInvokerTest, AllHostsDownTriesEveryHostThreeTimesAndReportsTheConnectFault) {
  std::vector<std::string> hosts = ClosedHosts(3);
  UseServers(hosts);
  ThreadLog log;
  EXPECT_FALSE(CallUrls(downloader_));
  std::string text = log.Text();
  // 1 + (n - 1) + n + n attempts: the first host is skipped in the first pass only.
  for (const std::string& host : hosts) EXPECT_EQ(Count(text, ConnectLine(host)), 3u) << host << "\n" << text;
  // passes[i] lists the pass numbers in which host i logs a failure: the first host only in passes
  // 2 and 3 because the first pass skips it, and the others in all three.
  const std::vector<std::vector<int>> passes = {{2, 3}, {1, 2, 3}, {1, 2, 3}};
  for (size_t i = 0; i < hosts.size(); ++i) {
    EXPECT_EQ(Count(text, "[ERROR]: TryCommand(" + hosts[i] + ") failed for "), passes[i].size()) << hosts[i];
    for (int pass : passes[i]) {
      EXPECT_EQ(Count(text, "[ERROR]: TryCommand(" + hosts[i] + ") failed for " + std::to_string(pass) + " times!"),
                1u)
          << hosts[i] << " pass " << pass;
    }
  }
  // The user learns which servers were asked and what each did, not the runtime's text.
  const std::string message = NetworkErrorMessage() + "（服务器 " + hosts[0] +
                              " 拒绝连接；服务器 " + hosts[1] + " 拒绝连接；服务器 " + hosts[2] +
                              " 拒绝连接）";
  // The message names every host in list order with the outcome of each, after the common network
  // text.
  EXPECT_EQ(downloader_.ErrorMessage(), message);
  EXPECT_TRUE(log.Contains("[SOAP-ENV:UNKNOWN]: " + message)) << text;
  // No host answered, so the first host stays valid and nothing is saved.
  EXPECT_EQ(CSoapServerMgr::Instance().GetValidHost(), hosts[0]);
  EXPECT_EQ(StoredValidServer(hosts[0]), "");
}

TEST_F(SoapInvokerTest, ServerThatClosesBeforeAnsweringFailsOver) {
  VendorSoapServer closing;
  // "close" makes the server drop the connection without answering; its record still shows the
  // request arrived.
  ASSERT_TRUE(closing.Start(R"({"default": {"close": true}})"));
  VendorSoapServer server;
  ASSERT_TRUE(server.Start(kUrls));
  UseServers({closing.Host(), server.Host()});
  ThreadLog log;
  EXPECT_TRUE(CallUrls(downloader_));
  EXPECT_TRUE(log.Contains("[ERROR]: Server has shut down the connection when recving in gsoap!")) << log.Text();
  EXPECT_TRUE(log.Contains("[ERROR]: TryCommand(" + closing.Host() + ") with current valid host failed!"));
  EXPECT_EQ(closing.Records().size(), 1u);
  EXPECT_EQ(CSoapServerMgr::Instance().GetValidHost(), server.Host());
}

TEST_F(SoapInvokerTest, HttpErrorFailsOverButAFaultDoesNot) {
  struct Case {
    const char* answer;
    bool failsOver;
  } cases[] = {
      {R"({"http_status": 404, "body": "not here"})", true},
      {R"({"http_status": 503, "body": "busy"})", true},
      {R"({"fault": {"code": "Server", "string": "no"}})", false},
      {R"({"fault": {"code": "Client", "string": "no"}})", false},
      {R"({"fault": {"soap": "1.2", "code": "Receiver", "string": "no"}})", false},
  };
  for (const Case& c : cases) {
    VendorSoapServer first;
    // The answer is wrapped as the default, so it applies to whatever operation is called.
    ASSERT_TRUE(first.Start(std::string(R"({"default": )") + c.answer + "}"));
    VendorSoapServer second;
    ASSERT_TRUE(second.Start(kUrls));
    UseServers({first.Host(), second.Host()});
    // A new downloader per case so one case's call does not share an invoker with the next.
    CKTFileDownloader downloader;
    EXPECT_EQ(CallUrls(downloader), c.failsOver) << c.answer;
    EXPECT_EQ(second.Records().size(), c.failsOver ? 1u : 0u) << c.answer;
    EXPECT_EQ(CSoapServerMgr::Instance().GetValidHost(), c.failsOver ? second.Host() : first.Host()) << c.answer;
  }
}

// A host that holds the call (no connection, the request never read, no answer) costs
// one time-out, and the next host answers.
TEST_F(SoapInvokerTest, HostsThatHoldTheCallTimeOutAndTheNextHostAnswers) {
  enum class Hostile { kNoConnection, kNeverReads, kNeverAnswers };
  struct Case {
    const char* label;
    Hostile hostile;
    std::string logLine;
  };
  // Expected log line per kind of hold. The no-connection line stops at the address prefix because
  // the port differs each run.
  const std::vector<Case> cases = {
      {"accepts no connection", Hostile::kNoConnection, "[ERROR]: Select timeout while connecting to '127.0.0.1:"},
      {"never reads the request", Hostile::kNeverReads,
       "[ERROR]: Send data to server failed!Error code:" + std::to_string(ETIMEDOUT) + "."},
      {"never answers", Hostile::kNeverAnswers, "[ERROR]: Recving from server in gsoap timed out!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A listener is built for every case, but it is full only for the no-connection case. For
    // never-reads, its queue of 16 completes the connect and no one ever reads.
    SilentListener silent(c.hostile == Hostile::kNoConnection);
    VendorSoapServer slow;
    // The delaying server is the hostile host only in the never-answers case.
    ASSERT_TRUE(slow.Start(R"({"default": {"delay": 60}})"));
    VendorSoapServer next;
    ASSERT_TRUE(next.Start(kUrls));
    // The hostile host leads the list, so it is the valid host and is tried first.
    const std::string hostile = c.hostile == Hostile::kNeverAnswers ? slow.Host() : silent.Host();
    UseServers({hostile, next.Host()});
    CKTFileDownloader downloader;
    // Short enough to keep the test quick, long enough that a loaded machine still
    // reads the large request at the next host within one wait.
    downloader.Invoker().timeouts = SoapTimeouts{1000, 1000, 1000};
    // A request larger than what the socket buffers hold, so that sending it waits.
    const std::string version = c.hostile == Hostile::kNeverReads ? std::string(4 << 20, '9') : "1.0";
    ThreadLog log;
    // Succeeds through the second host once the single wait at the first expires.
    EXPECT_TRUE(CallUrls(downloader, version));
    EXPECT_TRUE(log.Contains(c.logLine)) << log.Text();
    EXPECT_TRUE(log.Contains("[ERROR]: TryCommand(" + hostile + ") with current valid host failed!"));
    EXPECT_EQ(next.Records().size(), 1u);
    EXPECT_EQ(CSoapServerMgr::Instance().GetValidHost(), next.Host());
  }
}

// A host that holds the call until the time-out is asked once per call, not once per
// pass over the server list: a silent vendor host costs one wait, not three.
TEST_F(SoapInvokerTest, ASilentHostIsAskedOncePerCall) {
  VendorSoapServer slow;
  ASSERT_TRUE(slow.Start(R"({"default": {"delay": 60}})"));
  std::vector<std::string> closedHosts = ClosedHosts(1);
  // The delaying host is tried first, and the refused host after it; no host answers, so the call
  // fails after all passes.
  UseServers({slow.Host(), closedHosts[0]});
  CKTFileDownloader downloader;
  downloader.Invoker().timeouts = SoapTimeouts{1000, 1000, 1000};
  ThreadLog log;
  EXPECT_FALSE(CallUrls(downloader));
  const std::string text = log.Text();
  EXPECT_EQ(Count(text, "[ERROR]: Recving from server in gsoap timed out!"), 1u) << text;
  // The delaying host is logged once as having held the call, while the refused host is counted
  // once per pass.
  EXPECT_EQ(Count(text, "[ERROR]: Host('" + slow.Host() + "') held the call until it timed out"), 1u) << text;
  // The host that refused at once is still asked in every pass.
  EXPECT_EQ(Count(text, ConnectLine(closedHosts[0])), 3u) << text;
}

// A server may send a fault text of any size: the user and the log get its start,
// cut where a character ends; the host still answered, so there is no failover.
TEST_F(SoapInvokerTest, AnOverlongFaultIsCutForTheUserAndTheLog) {
  struct Case {
    const char* label;
    std::string unit;
    size_t charSize;  // bytes of each character in UTF-8
  };
  // One case with one-byte characters and one with three-byte characters, so the cut can be
  // checked against character boundaries.
  for (const Case& c : {Case{"ascii", "x", 1}, Case{"wide characters", "会话", 3}}) {
    SCOPED_TRACE(c.label);
    // Sizes the fault at about 1 MiB: "x" repeats 1048576 times, and the 6-byte unit repeats
    // 1048576 / 6 = 174762 times.
    const size_t repeat = (1 << 20) / c.unit.size();
    VendorSoapServer server;
    ASSERT_TRUE(server.Start(R"({"default": {"fault": {"code": "Server", "string": ")" + c.unit +
                             R"(", "repeat": )" + std::to_string(repeat) + "}}}"));
    VendorSoapServer next;
    ASSERT_TRUE(next.Start(kUrls));
    UseServers({server.Host(), next.Host()});
    CKTFileDownloader downloader;
    ThreadLog log;
    EXPECT_FALSE(CallUrls(downloader));
    std::string run;
    while (run.size() < kMaxFaultTextSize) run += c.unit;
    // The cut is rounded down to a whole character. If the limit were 1000 with 3-byte characters,
    // 1000 / 3 * 3 keeps 999 bytes, then "..." is added.
    std::string expected = run.substr(0, kMaxFaultTextSize / c.charSize * c.charSize) + "...";
    // The user message is in the local code page, so the expected text is converted the same way.
    platform::Utf8ToAnsi(expected);
    EXPECT_EQ(downloader.ErrorMessage(), expected);
    const std::string text = log.Text();
    EXPECT_NE(text.find("[SOAP-ENV:SERVER]: " + expected + "\n"), std::string::npos) << text.substr(0, 300);
    // Shows the log holds the shortened text, not the megabyte.
    EXPECT_LT(text.size(), 2 * kMaxFaultTextSize);
    // A fault is an answer, so the second host is never asked.
    EXPECT_EQ(next.Records().size(), 0u);
  }
}

// The fault's text reaches the user as the message; the code decides how.
TEST_F(SoapInvokerTest, FaultsBecomeMessages) {
  // Passed through as the fault string; converted is what the user should see after the code-page
  // change.
  const std::string tip = "KTInfoTip::1002&&relogin?needRelogin=true&&会话过期&&会话已过期，请重新登录";
  std::string converted = tip;
  platform::Utf8ToAnsi(converted);
  // Server and Receiver log as SERVER, and Client and Sender as CLIENT, whatever the envelope
  // prefix. An unknown code gives the network message and logs as UNKNOWN.
  struct Case {
    std::string fault;
    std::string message;
    std::string logCode;
  } cases[] = {
      {R"({"code": "Server", "string": ")" + tip + R"("})", converted, "SOAP-ENV:SERVER"},
      {R"({"code": "Client", "string": "bad request"})", "bad request", "SOAP-ENV:CLIENT"},
      {R"({"soap": "1.2", "code": "Receiver", "string": ")" + tip + R"("})", converted, "SOAP-ENV:SERVER"},
      {R"({"soap": "1.2", "code": "Sender", "string": "bad request"})", "bad request", "SOAP-ENV:CLIENT"},
      {R"({"code": "Server", "string": "other prefix", "prefix": "soap"})", "other prefix", "SOAP-ENV:SERVER"},
      {R"({"soap": "1.2", "code": "Receiver", "string": "other prefix", "prefix": "env"})", "other prefix",
       "SOAP-ENV:SERVER"},
      {R"({"code": "Weird", "string": "whatever"})", NetworkErrorMessage(), "SOAP-ENV:UNKNOWN"},
  };
  for (const Case& c : cases) {
    VendorSoapServer server;
    ASSERT_TRUE(server.Start(R"({"default": {"fault": )" + c.fault + "}}"));
    UseServers({server.Host()});
    CKTFileDownloader downloader;
    ThreadLog log;
    EXPECT_FALSE(CallUrls(downloader)) << c.fault;
    EXPECT_EQ(downloader.ErrorMessage(), c.message) << c.fault;
    EXPECT_TRUE(log.Contains("[" + c.logCode + "]: " + c.message)) << c.fault << "\n" << log.Text();
    // No failover line, since a fault does not count as a host failure.
    EXPECT_FALSE(log.Contains("TryCommand(")) << c.fault;
    EXPECT_EQ(server.Records().size(), 1u) << c.fault;
  }
}

TEST_F(SoapInvokerTest, AnUnreadableAnswerGivesTheNetworkMessage) {
  VendorSoapServer server;
  // Status 200 with a body that is not SOAP cannot be parsed, so the user gets the generic network
  // message.
  ASSERT_TRUE(server.Start(R"({"default": {"http_status": 200, "body": "<html>maintenance</html>"}})"));
  UseServers({server.Host()});
  EXPECT_FALSE(CallUrls(downloader_));
  EXPECT_EQ(downloader_.ErrorMessage(), NetworkErrorMessage());
}

// ------------------------------------------------------------------ through a proxy

class SoapInvokerProxyTest : public SoapInvokerTest {
 protected:
  // The base SetUp runs first, then the fixture's FakeProxy is installed as the proxy source.
  void SetUp() override {
    SoapInvokerTest::SetUp();
    ProxyProviderSlot::Set(&proxy_);
  }
  FakeProxy proxy_;
};

TEST_F(SoapInvokerProxyTest, GoesThroughTheProxyWithTheStoredCredentials) {
  VendorSoapServer server;
  ASSERT_TRUE(server.Start(kUrls));
  TinyproxyServer tinyproxy;
  ASSERT_TRUE(tinyproxy.Start("user", "secret"));
  proxy_.port = std::to_string(tinyproxy.Port());
  proxy_.user = "user";
  proxy_.password = "secret";
  UseServers({server.Host()});
  ThreadLog log;
  EXPECT_TRUE(CallUrls(downloader_));
  // The stored credentials were accepted, so no prompt was needed.
  EXPECT_EQ(proxy_.prompts, 0);
  ASSERT_EQ(server.Records().size(), 1u);
  EXPECT_EQ(downloader_.Invoker().proxyHost, "127.0.0.1");
  EXPECT_EQ(downloader_.Invoker().proxyUser, "user");
  // The proxy password must never reach the log.
  EXPECT_FALSE(log.Contains("secret"));
}

TEST_F(SoapInvokerProxyTest, A407IsAnsweredThroughThePromptAndTheCallRepeated) {
  struct Case {
    const char* name;
    std::string storedPassword;
  };
  // No stored credentials: the proxy answers 407. Wrong ones: this proxy refuses them
  // with 401, which is still the proxy's demand.
  for (const Case& c : {Case{"no credentials: 407", ""}, Case{"stale credentials: 401", "stale"}}) {
    SCOPED_TRACE(c.name);
    VendorSoapServer server;
    ASSERT_TRUE(server.Start(kUrls));
    TinyproxyServer tinyproxy;
    ASSERT_TRUE(tinyproxy.Start("user", "secret"));
    proxy_.port = std::to_string(tinyproxy.Port());
    // A user name is stored only together with a stored password.
    proxy_.user = c.storedPassword.empty() ? "" : "user";
    proxy_.password = c.storedPassword;
    proxy_.prompts = 0;
    proxy_.promptGives = true;
    proxy_.promptUser = "user";
    proxy_.promptPassword = "secret";
    UseServers({server.Host()});
    EXPECT_TRUE(CallUrls(downloader_));
    // Exactly one prompt in both cases, and the invoker keeps the password it returned.
    EXPECT_EQ(proxy_.prompts, 1);
    EXPECT_EQ(downloader_.Invoker().proxyPassword, "secret");
    EXPECT_EQ(server.Records().size(), 1u);
    // A plain call is forwarded as a POST to the absolute URL, not through a tunnel.
    EXPECT_NE(tinyproxy.Log().find("POST http://" + server.Host()), std::string::npos) << tinyproxy.Log();
  }
}

// Over https the call goes through the proxy's tunnel; the proxy's demand for
// credentials gets the same one prompt as a plain call's.
TEST_F(SoapInvokerProxyTest, HttpsGoesThroughTheTunnelAfterTheOnePrompt) {
  const TrustKit& kit = SharedTrustKit();
  ASSERT_TRUE(kit.Ready()) << kit.Folder();
  SetTlsCaFile(kit.CaFile());
  VendorSoapServer server;
  ASSERT_TRUE(server.Start(kUrls, {"--tls-cert", kit.Cert("good"), "--tls-key", kit.Key("good")}));
  TinyproxyServer tinyproxy;
  ASSERT_TRUE(tinyproxy.Start("user", "secret"));
  proxy_.port = std::to_string(tinyproxy.Port());
  proxy_.promptGives = true;
  proxy_.promptUser = "user";
  proxy_.promptPassword = "secret";
  UseServers({server.Host()});
  // Switches this invoker to https, which makes the proxy open a tunnel.
  downloader_.Invoker().useTls = true;
  ThreadLog log;
  const bool called = CallUrls(downloader_);
  SetTlsCaFile("");
  EXPECT_TRUE(called) << log.Text();
  EXPECT_EQ(proxy_.prompts, 1);
  EXPECT_EQ(server.Records().size(), 1u);
  // The CONNECT to the server's port shows the call went through the tunnel.
  EXPECT_NE(tinyproxy.Log().find("CONNECT 127.0.0.1:" + std::to_string(server.Port())), std::string::npos)
      << tinyproxy.Log();
  EXPECT_FALSE(log.Contains("secret"));
}

// The proxy demands credentials and the one prompt supplies none, so the call ends there. Neither
// server is reached, no host counts as failed, and the valid host is unchanged.
TEST_F(SoapInvokerProxyTest, ACancelledPromptEndsTheCallWithoutFailover) {
  VendorSoapServer first;
  ASSERT_TRUE(first.Start(kUrls));
  VendorSoapServer second;
  ASSERT_TRUE(second.Start(kUrls));
  TinyproxyServer tinyproxy;
  ASSERT_TRUE(tinyproxy.Start("user", "secret"));
  proxy_.port = std::to_string(tinyproxy.Port());
  UseServers({first.Host(), second.Host()});
  ThreadLog log;
  EXPECT_FALSE(CallUrls(downloader_));
  EXPECT_EQ(proxy_.prompts, 1);
  EXPECT_EQ(first.Records().size() + second.Records().size(), 0u);
  EXPECT_FALSE(log.Contains("TryCommand(" + first.Host()));
  EXPECT_EQ(downloader_.ErrorMessage(), NetworkErrorMessage());
  EXPECT_EQ(CSoapServerMgr::Instance().GetValidHost(), first.Host());
}

TEST_F(SoapInvokerProxyTest, AnUnreachableProxyIsTriedThreeTimesThenTheCallStops) {
  VendorSoapServer first;
  ASSERT_TRUE(first.Start(kUrls));
  VendorSoapServer second;
  ASSERT_TRUE(second.Start(kUrls));
  // Nothing listens on this port, so every connect to the proxy is refused.
  int port = FindFreePort();
  proxy_.port = std::to_string(port);
  UseServers({first.Host(), second.Host()});
  ThreadLog log;
  EXPECT_FALSE(CallUrls(downloader_));
  std::string text = log.Text();
  // The proxy is tried three times. Because a refused proxy is not a host failure, no TryCommand
  // line appears.
  EXPECT_EQ(Count(text, "[ERROR]: Connect to proxy('127.0.0.1:" + proxy_.port + "') in gSoap failed!Error code:" +
                            std::to_string(ECONNREFUSED) + "."),
            3u)
      << text;
  EXPECT_FALSE(log.Contains("TryCommand("));
  EXPECT_EQ(first.Records().size() + second.Records().size(), 0u);
  // The message names the proxy, not the servers.
  EXPECT_EQ(downloader_.ErrorMessage(),
            NetworkErrorMessage() + "（代理服务器 127.0.0.1:" + proxy_.port + " 拒绝连接）");
}

TEST_F(SoapInvokerProxyTest, AServerClosingBehindTheProxyIsLoggedAsTheProxyClosing) {
  VendorSoapServer closing;
  ASSERT_TRUE(closing.Start(R"({"default": {"close": true}})"));
  TinyproxyServer tinyproxy;
  // Started without credentials, so the proxy demands none.
  ASSERT_TRUE(tinyproxy.Start());
  proxy_.port = std::to_string(tinyproxy.Port());
  UseServers({closing.Host()});
  ThreadLog log;
  EXPECT_FALSE(CallUrls(downloader_));
  EXPECT_TRUE(log.Contains("[ERROR]: Proxy has shut down the connection when recving in gsoap!")) << log.Text();
  EXPECT_FALSE(log.Contains("[ERROR]: Server has shut down"));
  // Not a TCP error: the host failed, and the list (of one) is walked.
  EXPECT_TRUE(log.Contains("[ERROR]: TryCommand(" + closing.Host() + ") with current valid host failed!"));
  // Three records from one host: 1 + (n - 1) + n + n with n = 1 is 1 + 0 + 1 + 1.
  EXPECT_EQ(closing.Records().size(), 3u);
  EXPECT_EQ(downloader_.ErrorMessage(), NetworkErrorMessage() + "（代理服务器 127.0.0.1:" +
                                            proxy_.port + " 没有应答就断开了连接）");
}

}  // namespace
}  // namespace kttest
