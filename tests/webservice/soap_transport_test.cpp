/*
 * Tests the SOAP transport at three levels: parsing single Set-Cookie lines, cutting a request
 * into 500-byte pieces through a send callback, and whole calls over real sockets. The socket
 * tests run against a vendor test server, a port with no listener, an IPv6-only listener,
 * unresolvable names, a server that closes early, a proxy that answers early, connect time-outs
 * and a list of endpoints. Several tests swap the socket send function with
 * SetSoapSocketSendForTesting and record sizes in gSends. TearDown resets both that hook and the
 * proxy provider slot to null, so no hook outlives its test.
 */
#include "webservice/soap_transport.h"

#include <gtest/gtest.h>

#include <optional>

#include <cerrno>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "common/proxy_provider.h"
#include "tests/support/servers.h"
#include "tests/webservice/command_fixture.h"
#include "tests/webservice/vendor_soap_server.h"
#include "webservice/soap_command.h"

namespace {

// ------------------------------------------------------------------ Set-Cookie lines

TEST(ParseSetCookieLineTest, TakesNameValueAndTheServersPath) {
  // A path is expected to be empty when the Path attribute is missing, empty, relative, or only a
  // prefix of a longer name such as "Pathology". The cases also show that spaces around the name
  // and value are trimmed, quotes are dropped, the attribute name is matched in any case, and of
  // two Path attributes the last one wins ("/a", then "/b", gives "/b").
  struct Case {
    const char* line;
    const char* name;
    const char* value;
    const char* path;
  } cases[] = {
      {"JSESSIONID=abc", "JSESSIONID", "abc", ""},
      {"JSESSIONID=abc; Path=/", "JSESSIONID", "abc", "/"},
      {" sid = \"q v\" ;path=\"/webservice/clientInfo\"; HttpOnly", "sid", "q v",
       "/webservice/clientInfo"},
      {"sid=1; Expires=Wed, 09 Jun 2021 10:18:14 GMT; PATH=/a; Path=/b", "sid", "1", "/b"},
      {"sid=1; Path=", "sid", "1", ""},
      {"sid=1; Path=relative/x", "sid", "1", ""},
      {"sid=1; Pathology=/x; Domain=example.test", "sid", "1", ""},
      {"sid=", "sid", "", ""},
  };
  for (const auto& c : cases) {
    std::optional<SetCookieLine> line = ParseSetCookieLine(c.line);
    ASSERT_TRUE(line.has_value()) << c.line;
    EXPECT_EQ(line->name, c.name) << c.line;
    EXPECT_EQ(line->value, c.value) << c.line;
    EXPECT_EQ(line->path, c.path) << c.line;
  }
  // An empty line, a line without '=', and a line with an empty name are rejected; an empty value
  // alone ("sid=") is accepted.
  for (const char* bad : {"", "no pair here", "=value; Path=/"}) {
    EXPECT_FALSE(ParseSetCookieLine(bad).has_value()) << bad;
  }
}

// ------------------------------------------------------------------ sending in pieces

struct PieceSink {
  // Every call is recorded, the failing one included, so the expected vectors count retries.
  std::vector<size_t> asked;  // size of each send call
  std::string sent;
  size_t maxPerCall = 0;      // 0: whole piece
  int failOnCall = 0;         // 1-based; 0: never
  int failErrno = 0;
};

// Stands in for a socket send. On the call numbered failOnCall it sets errno and returns -1;
// otherwise it takes at most maxPerCall bytes and reports how many it took.
long SinkSend(void* context, const char* data, size_t size) {
  auto* sink = static_cast<PieceSink*>(context);
  sink->asked.push_back(size);
  // The size is pushed before the comparison, so failOnCall = 2 fails the second call.
  if (static_cast<int>(sink->asked.size()) == sink->failOnCall) {
    errno = sink->failErrno;
    return -1;
  }
  size_t n = sink->maxPerCall == 0 ? size : std::min(size, sink->maxPerCall);
  sink->sent.append(data, n);
  return static_cast<long>(n);
}

// With 500-byte pieces, 1300 bytes become 500, 500 and 300; 0 bytes cause no call at all, and the
// function still returns 0.
TEST(SendInPiecesTest, CutsIntoPiecesOfAtMost500Bytes) {
  struct Case {
    size_t size;
    std::vector<size_t> pieces;
  } cases[] = {
      {0, {}}, {1, {1}}, {500, {500}}, {501, {500, 1}}, {1300, {500, 500, 300}},
  };
  for (const Case& c : cases) {
    std::string data(c.size, 'x');
    // A repeating alphabet rather than one letter, so a piece sent twice or out of order would
    // make sent differ from data.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    PieceSink sink;
    EXPECT_EQ(SendInPieces(data.data(), data.size(), &SinkSend, &sink), 0) << c.size;
    EXPECT_EQ(sink.asked, c.pieces) << c.size;
    EXPECT_EQ(sink.sent, data) << c.size;
  }
}

// With the sink taking only 200 bytes per call, the first ask is still a full 500-byte piece. The
// rest is asked for again until all 1300 bytes are through, and the last ask is the 100 bytes that
// remain.
TEST(SendInPiecesTest, GoesOnAfterAPartialSend) {
  std::string data(1300, 'y');
  data[777] = 'z';
  PieceSink sink;
  sink.maxPerCall = 200;
  EXPECT_EQ(SendInPieces(data.data(), data.size(), &SinkSend, &sink), 0);
  EXPECT_EQ(sink.sent, data);
  EXPECT_EQ(sink.asked.front(), 500u);
  EXPECT_EQ(sink.asked.back(), 100u);
}

// EINTR on the second call makes SendInPieces repeat that same 500-byte piece, which gives four
// asks in all and complete data. ECONNRESET stops it after the failed call, with that errno as the
// result and only the first piece delivered.
TEST(SendInPiecesTest, RepeatsAnInterruptedSendAndStopsAtAFailure) {
  std::string data(1300, 'q');
  PieceSink interrupted;
  interrupted.failOnCall = 2;
  interrupted.failErrno = EINTR;
  EXPECT_EQ(SendInPieces(data.data(), data.size(), &SinkSend, &interrupted), 0);
  EXPECT_EQ(interrupted.sent, data);
  EXPECT_EQ(interrupted.asked, (std::vector<size_t>{500, 500, 500, 300}));

  PieceSink reset;
  reset.failOnCall = 2;
  reset.failErrno = ECONNRESET;
  EXPECT_EQ(SendInPieces(data.data(), data.size(), &SinkSend, &reset), ECONNRESET);
  EXPECT_EQ(reset.asked, (std::vector<size_t>{500, 500}));
  EXPECT_EQ(reset.sent.size(), 500u);
}

// ------------------------------------------------------------------ over real sockets

class SoapTransportTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetSoapSocketSendForTesting(nullptr);
    ProxyProviderSlot::Set(nullptr);
  }

  // One call of getVersionDownloadURLList on `host`, aimed directly (no command layer).
  int Call(const std::string& host, CGetDownloadURLListCmd& command, const std::string& padding = "") {
    url_ = "http://" + host + "/" + kVersionCheckServicePath;
    command.SetEndpoint(url_.c_str());
    padding_ = padding;
    request_.serverVersion = &padding_;
    return command.Execute(&request_, &response_);
  }

  std::string url_;
  std::string padding_;
  ns1__getVersionDownloadURLList request_;
  ns1__getVersionDownloadURLListResponse response_;
};

// Global because the send hooks are plain function pointers with no context argument.
std::vector<size_t> gSends;

// MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
long RecordingSend(int socket, const char* data, size_t size) {
  gSends.push_back(size);
  return ::send(socket, data, size, MSG_NOSIGNAL);
}

size_t Sum(const std::vector<size_t>& sizes) {
  size_t total = 0;
  for (size_t size : sizes) total += size;
  return total;
}

TEST_F(SoapTransportTest, A1300ByteRequestLeavesInThreeSends) {
  kttest::VendorSoapServer server;
  ASSERT_TRUE(server.Start());
  SetSoapSocketSendForTesting(&RecordingSend);
  // Grow the request until the whole of it (HTTP head and envelope) is 1300 bytes.
  long padding = 0;
  // Each round measures the total bytes sent and adds the shortfall to the padding. For example,
  // an 880-byte request gets 420 bytes of padding. The loop allows more rounds in case one
  // correction does not land exactly on 1300.
  for (int round = 0; round < 4; ++round) {
    gSends.clear();
    CGetDownloadURLListCmd command;
    ASSERT_EQ(Call(server.Host(), command, std::string(static_cast<size_t>(padding), 'p')), SOAP_OK);
    long total = static_cast<long>(Sum(gSends));
    if (total == 1300) break;
    padding += 1300 - total;
    ASSERT_GE(padding, 0) << "the request without padding is already longer";
  }
  EXPECT_EQ(gSends, (std::vector<size_t>{500, 500, 300}));
}

TEST_F(SoapTransportTest, RefusedConnectLogsBothLinesAndFailsTheCall) {
  // Nothing listens on this port, so the connect is refused and every layer logs its own line.
  int port = kttest::FindFreePort();
  std::string host = "127.0.0.1:" + std::to_string(port);
  kttest::ThreadLog log;
  CGetDownloadURLListCmd command;
  EXPECT_EQ(Call(host, command), SOAP_TCP_ERROR);
  std::string p = std::to_string(port);
  EXPECT_TRUE(log.Contains("[ERROR]: Connect to server('127.0.0.1:" + p + "') in gSoap failed!Error code:" +
                           std::to_string(ECONNREFUSED) + "."))
      << log.Text();
  EXPECT_TRUE(log.Contains("[ERROR]: Connect to '127.0.0.1:" + p + "' failed in tcp_connect()!Error code: " +
                           std::to_string(ECONNREFUSED) + ",return."));
  EXPECT_TRUE(log.Contains("[ERROR]: soap_connect(" + url_ + ",) failed(28)!"));
  EXPECT_STREQ(*soap_faultcode(command.Context()), "SOAP-ENV:Client");
  EXPECT_STREQ(*soap_faultstring(command.Context()), "connect failed in tcp_connect()");
}

TEST_F(SoapTransportTest, ReachesAServerOnIpv6) {
  // Listens on ::1 only and reports the request line it receives.
  kttest::AnnouncedServer server;
  // The script listens on ::1 only, so the request line can reach it only over IPv6. Its first
  // printed line announces the port to the test; the second echoes the first line of what it
  // receives.
  ASSERT_TRUE(server.Start(kttest::kPython,
                           {"-c",
                            "import socket\n"
                            "s=socket.socket(socket.AF_INET6)\n"
                            "s.bind(('::1',0));s.listen(1)\n"
                            "print('listening on 127.0.0.1:%d'%s.getsockname()[1],flush=True)\n"
                            "c,_=s.accept()\n"
                            "print(c.recv(4096).split(b'\\r\\n')[0].decode(),flush=True)\n"
                            "c.close()\n"}));
  CGetDownloadURLListCmd command;
  // The result is ignored: the script closes without answering, so only the echoed request line
  // counts.
  Call("[::1]:" + std::to_string(server.Port()), command);
  std::optional<std::string> requestLine = server.Process().ReadLine();
  ASSERT_TRUE(requestLine.has_value());
  // rfind with position 0 is a starts-with test.
  EXPECT_EQ(requestLine->rfind("POST /", 0), 0u) << *requestLine;
}

TEST_F(SoapTransportTest, AHostThatDoesNotResolveIsLoggedWithItsRole) {
  struct Case {
    bool viaProxy;
    std::string line;
    std::string fault;
  } cases[] = {
      {false, "[ERROR]: Get host('nothing.invalid') by name failed in gsoap!Error code:",
       "get host by name failed in tcp_connect()"},
      {true, "[ERROR]: Get proxy host('nothing.invalid') by name failed in gsoap!Error code:",
       "Get proxy host by name failed in tcp_connect()"},
  };
  for (const Case& c : cases) {
    kttest::ThreadLog log;
    CGetDownloadURLListCmd command;
    if (c.viaProxy) {
      command.proxy_host = "nothing.invalid";
      command.proxy_port = 3128;
    }
    // Only the proxy is contacted, so the target port 1 does not matter.
    EXPECT_EQ(Call(c.viaProxy ? "127.0.0.1:1" : "nothing.invalid", command), SOAP_TCP_ERROR);
    EXPECT_TRUE(log.Contains(c.line)) << log.Text();
    EXPECT_STREQ(*soap_faultstring(command.Context()), c.fault.c_str());
  }
}

TEST_F(SoapTransportTest, AServerThatClosesBeforeAnsweringEndsTheCall) {
  kttest::VendorSoapServer server;
  ASSERT_TRUE(server.Start(R"({"default": {"close": true}})"));
  kttest::ThreadLog log;
  CGetDownloadURLListCmd command;
  EXPECT_NE(Call(server.Host(), command), SOAP_OK);
  EXPECT_TRUE(log.Contains("[ERROR]: Server has shut down the connection when recving in gsoap!")) << log.Text();
  // One record shows that the server received the request once and the call did not send it again.
  EXPECT_EQ(server.Records().size(), 1u);
}

// Fails every send with EPIPE, as if the peer had gone, without touching the socket.
long FailingSend(int, const char*, size_t) {
  errno = EPIPE;
  return -1;
}

TEST_F(SoapTransportTest, AFailedSendIsLoggedAndEndsTheCallWithATcpError) {
  kttest::VendorSoapServer server;
  ASSERT_TRUE(server.Start());
  SetSoapSocketSendForTesting(&FailingSend);
  kttest::ThreadLog log;
  CGetDownloadURLListCmd command;
  EXPECT_EQ(Call(server.Host(), command), SOAP_TCP_ERROR);
  EXPECT_TRUE(log.Contains("[ERROR]: Send data to server failed!Error code:" + std::to_string(EPIPE) + "."))
      << log.Text();
}

// A proxy that answers 407 as soon as it has the request head, and closes without
// reading the body.
class EarlyAnsweringProxy {
 public:
  // Binds loopback on port 0 so the system picks a free port, then reads that port back with
  // getsockname.
  bool Start() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return false;
    }
    port_ = ntohs(address.sin_port);
    // The thread reads one byte at a time and stops at the blank line, so it reads none of the
    // body. Closing with those bytes unread makes the close a reset.
    thread_ = std::thread([this] {
      int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && ::recv(client, &c, 1, 0) == 1) head += c;
      const std::string answer =
          "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
          "Content-Length: 0\r\nConnection: close\r\n\r\n";
      ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(client);  // the unread body makes this a reset
    });
    return true;
  }
  // Shutting down the listener first lets a thread still blocked in accept return, so the join can
  // finish even if no client came.
  ~EarlyAnsweringProxy() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  int Port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Sends the first piece at once and the rest only after the peer has answered and
// closed: the moment a slow client meets a proxy that answers early.
long SendAfterTheAnswer(int socket, const char* data, size_t size) {
  // The first piece goes out at once; each later one first waits up to 10 seconds for the peer to
  // close, so the rest of the request meets a connection the proxy has already answered and
  // closed.
  if (!gSends.empty()) {
    pollfd entry{socket, POLLRDHUP, 0};
    ::poll(&entry, 1, 10000);
  }
  gSends.push_back(size);
  return ::send(socket, data, size, MSG_NOSIGNAL);
}

// 600 bytes of padding make the request longer than one 500-byte piece, so there is a send after
// the proxy's close. The call must still return the proxy's 407 status while logging that send's
// failure.
TEST_F(SoapTransportTest, AnAnswerThatArrivesBeforeTheWholeRequestLeftIsStillRead) {
  EarlyAnsweringProxy proxy;
  ASSERT_TRUE(proxy.Start());
  gSends.clear();
  SetSoapSocketSendForTesting(&SendAfterTheAnswer);
  kttest::ThreadLog log;
  CGetDownloadURLListCmd command;
  command.proxy_host = "127.0.0.1";
  command.proxy_port = proxy.Port();
  EXPECT_EQ(Call("127.0.0.1:1", command, std::string(600, 'p')), 407);
  EXPECT_GE(gSends.size(), 2u);
  EXPECT_TRUE(log.Contains("[ERROR]: Send data to server failed!Error code:")) << log.Text();
}

TEST_F(SoapTransportTest, AConnectTimeOutStillDeliversTheAnswer) {
  kttest::VendorSoapServer server;
  ASSERT_TRUE(server.Start(R"({"answers": {"getVersionDownloadURLList": {"return": ["u1", "u2"]}}})"));
  CGetDownloadURLListCmd command;
  // With a connect time-out set, a successful call must log no connect error, and a refused one
  // must report ECONNREFUSED through the getsockopt check.
  command.connect_timeout = 10;
  kttest::ThreadLog connected;
  ASSERT_EQ(Call(server.Host(), command), SOAP_OK);
  EXPECT_EQ(response_.return_, (std::vector<std::string>{"u1", "u2"}));
  // A connect still in progress is no failure: every call has a time-out, and a call
  // that succeeds must leave no error in the log.
  EXPECT_FALSE(connected.Contains("[ERROR]: Connect to server(")) << connected.Text();

  // Under a time-out the connect runs in the background; the refusal shows after the
  // wait, with the error the connect came to.
  kttest::ThreadLog log;
  CGetDownloadURLListCmd refused;
  refused.connect_timeout = 10;
  std::string closed = kttest::ClosedHost();
  EXPECT_EQ(Call(closed, refused), SOAP_TCP_ERROR);
  EXPECT_STREQ(*soap_faultstring(refused.Context()), "connect failed in tcp_connect()");
  EXPECT_TRUE(log.Contains("[ERROR]: Connect to server('" + closed + "') in gSoap failed!Error code:" +
                           std::to_string(ECONNREFUSED) + "."))
      << log.Text();
  EXPECT_TRUE(log.Contains("[EXCEPTION]: Checked some error occur by getsockopt() after select(),error code:" +
                           std::to_string(ECONNREFUSED) + ",return."));
}

// The endpoints are given as one space-separated string. The closed one fails and is logged; the
// open one answers, has no failure line, and receives exactly one request.
TEST_F(SoapTransportTest, SeveralEndpointsAreTriedUntilOneConnects) {
  kttest::VendorSoapServer server;
  ASSERT_TRUE(server.Start(R"({"answers": {"getVersionDownloadURLList": {"return": ["u1"]}}})"));
  std::string closed = "http://" + kttest::ClosedHost() + "/" + kVersionCheckServicePath;
  std::string open = "http://" + server.Host() + "/" + kVersionCheckServicePath;
  std::string endpoints = closed + " " + open;
  kttest::ThreadLog log;
  CGetDownloadURLListCmd command;
  command.SetEndpoint(endpoints.c_str());
  ASSERT_EQ(command.Execute(&request_, &response_), SOAP_OK);
  EXPECT_EQ(response_.return_, (std::vector<std::string>{"u1"}));
  EXPECT_TRUE(log.Contains("[ERROR]: soap_connect(" + closed + ",) failed(28)!")) << log.Text();
  EXPECT_FALSE(log.Contains("soap_connect(" + open));
  EXPECT_EQ(server.Records().size(), 1u);
}

}  // namespace
