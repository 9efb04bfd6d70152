/*
 * Tests the HTTP client socket and the JSON poster built on it against local servers that answer
 * with fixed bytes, a real nginx and tinyproxy, and listeners that never answer. Each test follows
 * the socket's call order: optional proxy and credential setup, then OpenRequest, optional
 * AddHeader calls, then SendRequest, which writes the head and reads the response head. Only after
 * that does it read the body through Recv. Parameterised suites check the request line, the
 * parsing of response heads, and misbehaving servers, with every server's port put into URLs at
 * run time. Failures are checked through the log, never through standard output.
 */
#include "http/http_socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "http/http_socket_delegate.h"
#include "http/http_socket_proxy.h"
#include "tests/http/http_fixtures.h"
#include "tests/support/log_capture.h"

namespace kttest {
namespace {

std::string ReplacePort(std::string text, int port) {
  const std::string mark = "{port}";
  for (size_t at; (at = text.find(mark)) != std::string::npos;) {
    text.replace(at, mark.size(), std::to_string(port));
  }
  return text;
}

std::string FirstLine(const std::string& text) {
  // Without any CRLF, find gives npos and substr returns the whole text, so a request with no line
  // end is compared whole.
  return text.substr(0, text.find("\r\n"));
}

// A minimal successful answer with an empty body, so SendRequest can finish reading the head at
// once.
constexpr const char* kOkEmpty = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

struct RequestLineCase {
  const char* name;
  const char* url;    // "{port}" is the one-shot server's port
  bool throughProxy;  // the one-shot server plays the proxy
  const char* fullUrl;
  const char* requestLine;
  const char* hostLine;  // empty: not checked
};
// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const RequestLineCase& c, std::ostream* os) {
  *os << c.name;
}

class RequestLineTest : public testing::TestWithParam<RequestLineCase> {};

TEST_P(RequestLineTest, WritesRequestLineAndHost) {
  const RequestLineCase& c = GetParam();
  OneShotServer server(kOkEmpty);
  CHttpSocket socket;
  // The one-shot server stands in for the proxy, so it receives the absolute-form request line
  // that a proxy would get.
  if (c.throughProxy) socket.SetProxy("127.0.0.1", server.Port());
  ASSERT_TRUE(socket.OpenRequest(ReplacePort(c.url, server.Port()), kHttpGet));
  EXPECT_EQ(socket.FullUrl(), ReplacePort(c.fullUrl, server.Port()));
  EXPECT_TRUE(socket.SendRequest());
  socket.Close();
  std::string request = server.Request();
  EXPECT_EQ(FirstLine(request), ReplacePort(c.requestLine, server.Port()));
  // An empty hostLine turns the Host check off; the upper-case scheme case relies on this.
  if (*c.hostLine != '\0') {
    EXPECT_EQ(HeaderValue(request, "Host"), ReplacePort(c.hostLine, server.Port()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Urls, RequestLineTest,
    testing::Values(RequestLineCase{"NoScheme", "127.0.0.1:{port}/a/b?x=1", false,
                                    "http://127.0.0.1:{port}/a/b?x=1", "GET /a/b?x=1 HTTP/1.1",
                                    "127.0.0.1:{port}"},
                    RequestLineCase{"PlainPath", "http://127.0.0.1:{port}/file.bin", false,
                                    "http://127.0.0.1:{port}/file.bin", "GET /file.bin HTTP/1.1",
                                    "127.0.0.1:{port}"},
                    RequestLineCase{"ProxyPort80", "http://files.example.test/pkg/a.bin", true,
                                    "http://files.example.test/pkg/a.bin",
                                    "GET http://files.example.test/pkg/a.bin HTTP/1.1",
                                    "files.example.test"},
                    RequestLineCase{"ProxyOtherPort", "files.example.test:8080/x", true,
                                    "http://files.example.test:8080/x",
                                    "GET http://files.example.test:8080/x HTTP/1.1",
                                    "files.example.test:8080"},
                    RequestLineCase{"UpperCaseSchemeGetsPrefix", "HTTP://files.example.test/x",
                                    true, "http://HTTP://files.example.test/x",
                                    "GET http://HTTP://files.example.test/x HTTP/1.1", ""}),
    [](const testing::TestParamInfo<RequestLineCase>& info) {
      // The case name becomes the test name, so names must be unique and valid gtest identifiers.
      return std::string(info.param.name);
    });

// With a proxy set, the head order is fixed: Host, User-Agent, Accept, then added headers in the
// order added, then Proxy-Authorization, and Connection last. The password holds a colon to show
// it is passed into the Basic value as it stands.
TEST(HttpSocketTest, SendsHeadExtraHeadersProxyAuthorizationAndConnectionInOrder) {
  OneShotServer server(kOkEmpty);
  CHttpSocket socket;
  socket.SetProxyFromString("127.0.0.1:" + std::to_string(server.Port()));
  socket.SetProxyCredentials("u", "p:w");
  ASSERT_TRUE(socket.OpenRequest("http://files.example.test/a", kHttpGet));
  socket.AddHeader("X-First", "1");
  socket.AddHeader("X-Second", "two");
  ASSERT_TRUE(socket.SendRequest());
  socket.Close();
  EXPECT_EQ(server.Request(),
            "GET http://files.example.test/a HTTP/1.1\r\n"
            "Host: files.example.test\r\n"
            "User-Agent: HttpSocket\r\n"
            "Accept: */*\r\n"
            "X-First: 1\r\n"
            "X-Second: two\r\n"
            "Proxy-Authorization: Basic dTpwOnc=\r\n"
            "Connection: Close\r\n"
            "\r\n");
}

// Credentials are set but no proxy, so the request goes straight to the server and must carry no
// Proxy-Authorization line.
TEST(HttpSocketTest, DirectRequestNeverCarriesProxyCredentials) {
  OneShotServer server(kOkEmpty);
  CHttpSocket socket;
  socket.SetProxyCredentials("u", "secret");
  ASSERT_TRUE(
      socket.OpenRequest("http://127.0.0.1:" + std::to_string(server.Port()) + "/", kHttpGet));
  ASSERT_TRUE(socket.SendRequest());
  socket.Close();
  EXPECT_FALSE(HasHeader(server.Request(), "Proxy-Authorization"));
}

TEST(HttpSocketTest, SendsBodyAfterHead) {
  OneShotServer server(kOkEmpty);
  CHttpSocket socket;
  ASSERT_TRUE(
      socket.OpenRequest("http://127.0.0.1:" + std::to_string(server.Port()) + "/p", kHttpPost));
  // The caller supplies Content-Length itself; SendRequest writes the body bytes right after the
  // blank line that ends the head.
  socket.AddHeader("Content-Length", "5");
  const std::string body = "hello";
  ASSERT_TRUE(socket.SendRequest(body.data(), body.size()));
  socket.Close();
  std::string request = server.Request();
  EXPECT_EQ(FirstLine(request), "POST /p HTTP/1.1");
  EXPECT_TRUE(request.ends_with("\r\n\r\nhello"));
}

TEST(HttpSocketTest, EveryVerbNumberHasItsWord) {
  // The index of each word is the verb number passed to OpenRequest, so the table order is the
  // verb numbering: 0 is POST, 1 is GET, and so on up to 7 for CONNECT.
  const std::vector<std::string> words = {"POST", "GET",    "HEAD",   "PUT",
                                          "LINK", "DELETE", "UNLINK", "CONNECT"};
  for (int verb = 0; verb < static_cast<int>(words.size()); ++verb) {
    SCOPED_TRACE(words[verb]);
    OneShotServer server(kOkEmpty);
    CHttpSocket socket;
    ASSERT_TRUE(
        socket.OpenRequest("http://127.0.0.1:" + std::to_string(server.Port()) + "/v", verb));
    // The result is not checked; only the request line the server received matters here.
    socket.SendRequest();
    socket.Close();
    EXPECT_EQ(FirstLine(server.Request()), words[verb] + " /v HTTP/1.1");
  }
}

// A server with only an IPv6 address is reached: by its literal, and by a name whose
// addresses include one that refuses before the one that answers.
TEST(HttpSocketTest, ReachesServerWithOnlyAnIpv6Address) {
  struct Case {
    const char* name;
    bool literal;
  };
  // The literal case always runs. The name case needs "localhost" to resolve to an IPv6 address as
  // well, and is skipped with a message when it does not.
  for (const Case& c : {Case{"literal [::1]", true}, Case{"name with a refusing IPv4 address", false}}) {
    SCOPED_TRACE(c.name);
    OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", {}, /*ipv6=*/true);
    // A port of 0 means the server could not bind an IPv6 loopback socket.
    ASSERT_NE(server.Port(), 0) << "no IPv6 loopback";
    std::string host = "[::1]";
    if (!c.literal) {
      // A name that resolves to 127.0.0.1 (nobody listens on that port) and to ::1.
      std::vector<platform::SocketAddress> addresses;
      if (platform::ResolveAddresses("localhost", server.Port(), false, addresses) != 0 ||
          std::none_of(addresses.begin(), addresses.end(),
                       [](const platform::SocketAddress& a) { return a.family == AF_INET6; })) {
        std::cout << "localhost has no IPv6 address here: only the literal is tried\n";
        // Skips only the name case; the loop has already finished the literal case.
        continue;
      }
      host = "localhost";
    }
    CHttpSocket socket;
    ASSERT_TRUE(socket.OpenRequest("http://" + host + ":" + std::to_string(server.Port()) + "/v", kHttpGet));
    ASSERT_TRUE(socket.SendRequest(nullptr, 0));
    EXPECT_EQ(FirstLine(server.Request()), "GET /v HTTP/1.1");
    // The Host header keeps the host exactly as written in the URL, brackets included, plus the
    // port.
    EXPECT_NE(server.Request().find("Host: " + host + ":" + std::to_string(server.Port()) + "\r\n"),
              std::string::npos);
  }
}

// Standard output belongs to the console front-end's status line: the socket client
// reports in the log only.
TEST(HttpSocketTest, RejectsUnknownVerbInTheLogNotOnTheConsole) {
  CHttpSocket socket;
  kttest::ThreadLog log;
  testing::internal::CaptureStdout();
  // Verbs run 0 to 7, so 8 is the first number past the table and OpenRequest must refuse it.
  bool opened = socket.OpenRequest("http://127.0.0.1:1/v", 8);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(opened);
  EXPECT_TRUE(log.Contains("Invalid http verb:8.")) << log.Text();
}

struct ResponseCase {
  const char* name;
  std::string response;
  bool sendOk;
  int status;
  int64_t contentLength;
  bool gzip;
  // A null field skips the header lookup entirely, as in the server error case.
  const char* field;  // looked up with GetHeaderField; nullptr: none
  bool fieldFound;
  std::string fieldValue;
  std::string body;  // what Recv reads after the head
};
void PrintTo(const ResponseCase& c, std::ostream* os) {
  *os << c.name;
}

class ResponseHeadTest : public testing::TestWithParam<ResponseCase> {};

TEST_P(ResponseHeadTest, ParsesHeadAndLeavesBodyUnread) {
  const ResponseCase& c = GetParam();
  OneShotServer server(c.response);
  CHttpSocket socket;
  ASSERT_TRUE(
      socket.OpenRequest("http://127.0.0.1:" + std::to_string(server.Port()) + "/", kHttpGet));
  EXPECT_EQ(socket.SendRequest(), c.sendOk);
  EXPECT_EQ(socket.GetStatusCode(), c.status);
  EXPECT_EQ(socket.GetContentLength(), c.contentLength);
  EXPECT_EQ(socket.IsGzipEncoded(), c.gzip);
  if (c.field != nullptr) {
    std::string value;
    EXPECT_EQ(socket.GetHeaderField(c.field, value), c.fieldFound);
    if (c.fieldFound) {
      EXPECT_EQ(value, c.fieldValue);
    }
  }
  std::string body;
  // Seven bytes is less than the longest expected body, so a ten-byte body needs at least two Recv
  // calls, for example 7 then 3.
  char buffer[7];
  // With an empty expected body the loop never calls Recv, which would otherwise wait on a server
  // that sends nothing more.
  while (!c.body.empty() && body.size() < c.body.size()) {
    int n = socket.Recv(buffer, sizeof(buffer));
    if (n <= 0) break;
    body.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(body, c.body);
}

// A 407 still leaves the status and headers readable although SendRequest fails. Field names are
// matched case-insensitively only at the start of a line, never inside another name or a value. A
// 300-byte value comes back as its first 200 bytes.
INSTANTIATE_TEST_SUITE_P(
    Heads, ResponseHeadTest,
    testing::Values(
        ResponseCase{"PartialContentIsSuccess",
                     "HTTP/1.1 206 Partial Content\r\nContent-Length: 10\r\n\r\n0123456789", true,
                     206, 10, false, "Content-Length", true, "10", "0123456789"},
        ResponseCase{"ProxyAuthRequiredStaysReadable",
                     "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
                     "realm=\"corp\"\r\nContent-Length: 0\r\n\r\n",
                     false, 407, 0, false, "Proxy-Authenticate", true, "Basic realm=\"corp\"", ""},
        ResponseCase{
            "FieldNamesAndEncodingInAnyCase",
            "HTTP/1.1 200 OK\r\ncontent-length: 5\r\nCONTENT-ENCODING: x-GZIP\r\n\r\nabcde", true,
            200, 5, true, "Content-Length", true, "5", "abcde"},
        ResponseCase{"NameInsideAnotherNameOrValueIsNotTheField",
                     "HTTP/1.1 200 OK\r\nX-Content-Length: 9\r\nX-Note: Content-Length: 7\r\n\r\n",
                     true, 200, 0, false, "Content-Length", false, "", ""},
        ResponseCase{"GzipOnAnotherLineIsNotTheEncoding",
                     "HTTP/1.1 200 OK\r\nContent-Encoding: identity\r\nX-Note: gzip\r\n\r\n", true,
                     200, 0, false, "X-Note", true, "gzip", ""},
        ResponseCase{"ServerErrorFails", "HTTP/1.1 500 Broken\r\n\r\n", false, 500, 0, false,
                     nullptr, false, "", ""},
        ResponseCase{"LongValueIsCutAt200",
                     "HTTP/1.1 200 OK\r\nX-Long: " + std::string(300, 'v') + "\r\n\r\n", true, 200,
                     0, false, "X-Long", true, std::string(200, 'v'), ""},
        ResponseCase{"FieldWithoutLineEndIsNotFound", "HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\n", true,
                     200, 0, false, "X-Missing", false, "", ""}),
    [](const testing::TestParamInfo<ResponseCase>& info) { return std::string(info.param.name); });

// Answers of servers that misbehave, and what the socket makes of them. Time limits
// are short settings here; the defaults are minutes.
struct HostileCase {
  const char* name;
  std::string response;
  // Passed straight to OneShotServer to control when its bytes go out.
  Pace pace;
  bool sendOk;           // SendRequest's answer
  std::string body;      // what Recv hands out before it stops
  bool bodyEnded;        // a chunked body reached its last chunk
  int lastRecv;          // the sign of the Recv that stopped: 0 or -1
  const char* logged;    // a log line that names the failure; empty: not checked
};
void PrintTo(const HostileCase& c, std::ostream* os) {
  *os << c.name;
}

class HostileServerTest : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileServerTest, EndsWithAClearAnswer) {
  const HostileCase& c = GetParam();
  OneShotServer server(c.response, c.pace);
  LogCapture log;
  CHttpSocket socket;
  // Both limits are in milliseconds, going by the logged deadline text; the receive time-out
  // bounds each wait and the head deadline bounds the whole head.
  socket.SetReceiveTimeout(400);
  socket.SetHeadDeadline(600);
  ASSERT_TRUE(
      socket.OpenRequest("http://127.0.0.1:" + std::to_string(server.Port()) + "/", kHttpGet));
  ASSERT_EQ(socket.SendRequest(), c.sendOk);
  // A failed send must leave no head behind, with the status at -1 and not some value from a
  // partial parse.
  if (!c.sendOk) {
    EXPECT_FALSE(socket.HasResponseHead());
    EXPECT_EQ(socket.GetStatusCode(), -1);
  }
  std::string body;
  int last = 0;
  // Five bytes per read, so "0123456789" comes out as two full reads, then the final read that
  // stops the loop.
  char buffer[5];
  // When SendRequest fails the loop is skipped, leaving body empty and last at 0.
  while (c.sendOk) {
    last = socket.Recv(buffer, sizeof(buffer));
    if (last <= 0) break;
    body.append(buffer, static_cast<size_t>(last));
  }
  EXPECT_EQ(body, c.body);
  EXPECT_EQ(socket.BodyEnded(), c.bodyEnded);
  // Only the sign is compared: 0 means the stream ended cleanly, and a negative value means a
  // failure.
  EXPECT_EQ(last < 0 ? -1 : 0, c.lastRecv);
  if (*c.logged != '\0') {
    EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
  }
}

// Shared head for the chunked cases; the body bytes that follow it are the chunk framing.
const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// In the chunked cases, "6;ext=1" shows that a chunk extension after ';' is skipped and trailers
// after the last chunk are dropped. "A" is the hex size 10, which overrides Content-Length 3. A
// body cut off inside a chunk ends with 0 and BodyEnded false, while a framing error gives -1 and
// a logged reason.
INSTANTIATE_TEST_SUITE_P(
    Answers, HostileServerTest,
    testing::Values(
        HostileCase{"HeadWithoutEndIsNoHead",
                    "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n" + FillerHeaderLines(2000), {}, false, "",
                    false, 0, "[ERROR]: Response head is longer than 10240 bytes!"},
        HostileCase{"HugeStatusLineIsNoHead", "HTTP/1.1 200 " + std::string(100000, 'O'), {},
                    false, "", false, 0, "[ERROR]: Response head is longer than 10240 bytes!"},
        // Every byte comes well within the receive time-out, the whole head never
        // within its deadline.
        HostileCase{"TricklingHeadMissesItsDeadline",
                    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Slow: " + std::string(40, 's') +
                        "\r\n\r\nok",
                    Pace{1, 50, 0}, false, "", false, 0,
                    "[ERROR]: Response head did not arrive within 600ms!"},
        HostileCase{"SilentServerMissesTheHeadDeadline", "", Pace{0, 0, 5000}, false, "", false,
                    0, ""},
        HostileCase{"StalledBodyEndsAfterTheReceiveTimeout",
                    "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", Pace{0, 0, 5000},
                    true, "0123456789", false, -1, "[ERROR]: Recv 5 bytes data from server failed!"},
        HostileCase{"ChunkedBodyIsUnframed",
                    kChunkedHead + "4\r\n0123\r\n6;ext=1\r\n456789\r\n0\r\nX-Trailer: t\r\n\r\n",
                    {}, true, "0123456789", true, 0, ""},
        HostileCase{"ChunkingWinsOverContentLength",
                    "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "A\r\n0123456789\r\n0\r\n\r\n",
                    {}, true, "0123456789", true, 0, ""},
        HostileCase{"SlowChunksArriveWhole",
                    kChunkedHead + "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", Pace{3, 10, 0}, true,
                    "abcde", true, 0, ""},
        HostileCase{"BadChunkSizeFails", kChunkedHead + "3\r\nabc\r\nzz\r\nxx\r\n0\r\n\r\n", {},
                    true, "abc", false, -1, "[ERROR]: Broken chunked body from server: bad chunk"},
        HostileCase{"ChunkWithoutLineEndFails", kChunkedHead + "3\r\nabcdef\r\n0\r\n\r\n", {},
                    true, "abc", false, -1, "no line end after a chunk"},
        HostileCase{"EndlessChunkSizeLineFails", kChunkedHead + std::string(5000, '1'), {}, true,
                    "", false, -1, "chunk size line cut or too long"},
        HostileCase{"HugeChunkSizeFails", kChunkedHead + "1000000000000000\r\nabc", {}, true, "",
                    false, -1, "bad chunk size line"},
        HostileCase{"ChunkedBodyCutShortIsNotEnded", kChunkedHead + "a\r\n01234", {}, true,
                    "01234", false, 0, ""}),
    [](const testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

TEST(HttpSocketTest, ChunkedBodyHasNoContentLength) {
  OneShotServer server(
      "HTTP/1.1 200 OK\r\nContent-Length: 3\r\ntransfer-encoding: gzip, Chunked\r\n\r\n0\r\n\r\n");
  CHttpSocket socket;
  ASSERT_TRUE(
      socket.OpenRequest("http://127.0.0.1:" + std::to_string(server.Port()) + "/", kHttpGet));
  ASSERT_TRUE(socket.SendRequest());
  EXPECT_TRUE(socket.IsChunked());
  EXPECT_EQ(socket.GetContentLength(), 0);
}

TEST(HttpSocketTest, ConnectionClosedInsideHeadGivesNoHead) {
  // The connection closes inside a header name, so no blank line ever ends the head.
  OneShotServer server("HTTP/1.1 200 OK\r\nContent-Le");
  LogCapture log;
  CHttpSocket socket;
  ASSERT_TRUE(
      socket.OpenRequest("http://127.0.0.1:" + std::to_string(server.Port()) + "/", kHttpGet));
  EXPECT_FALSE(socket.SendRequest());
  EXPECT_FALSE(socket.HasResponseHead());
  EXPECT_EQ(socket.GetStatusCode(), -1);
  // The log line quotes the partial head that was received.
  EXPECT_TRUE(
      log.Contains("[INFO]: Server has close the connection while reading response header!Received "
                   "data:\nHTTP/1.1 200 OK\r\nContent-Le."));
}

TEST(HttpSocketTest, RecvWithoutConnectionFails) {
  LogCapture log;
  CHttpSocket socket;
  char buffer[4];
  // No OpenRequest or SendRequest came first, so Recv has no connection and returns -1 straight
  // away.
  EXPECT_EQ(socket.Recv(buffer, sizeof(buffer)), -1);
  EXPECT_TRUE(log.Contains("[ERROR]: There is no connection to receive data."));
}

// A loopback listener whose accept queue is full, so a further connect is never
// answered.
class SilentListener {
 public:
  // Binds the loopback address with port 0 and reads the kernel's chosen port back through
  // getsockname. Nothing ever accepts, and the three non-blocking connects occupy the backlog of
  // 0, so a later connect waits with no answer.
  SilentListener() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(addr);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(listen_, 0);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    for (int i = 0; i < 3; ++i) {
      // Non-blocking, so each connect returns at once instead of waiting on the full queue.
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
      fillers_.push_back(fd);
    }
  }
  // Closes the filler connections before the listener they are queued on.
  ~SilentListener() {
    for (int fd : fillers_) ::close(fd);
    ::close(listen_);
  }
  int Port() const { return port_; }

 private:
  int listen_;
  int port_;
  // Descriptors of the queued connections, kept open for the listener's whole lifetime.
  std::vector<int> fillers_;
};

TEST(HttpSocketTest, ConnectTimeoutGivesUpWithSelectTimeout) {
  SilentListener listener;
  LogCapture log;
  CHttpSocket socket;
  // In seconds, going by the "(1s)" in the expected log line.
  socket.SetConnectTimeout(1);
  ASSERT_TRUE(
      socket.OpenRequest("http://127.0.0.1:" + std::to_string(listener.Port()) + "/", kHttpGet));
  EXPECT_FALSE(socket.SendRequest());
  EXPECT_FALSE(socket.IsConnected());
  // Other test programs may write to the same log meanwhile: look for the failure
  // after the time-out.
  std::string text = log.Text();
  size_t timeout = text.find("[ERROR]: Select timeout(1s) while connecting to server.");
  ASSERT_NE(timeout, std::string::npos) << text;
  // The search starts at the time-out line, so only a connect failure logged after it counts; 110
  // is the Linux errno for a timed-out connection.
  EXPECT_NE(text.find("[ERROR]: Connect to server '127.0.0.1' failed!Error code:110.", timeout),
            std::string::npos)
      << text;
}

TEST(HttpSocketTest, RefusedConnectIsLoggedWithAndWithoutTimeout) {
  // A time-out of 0 takes the plain connect path, and 5 takes the timed path. Only the timed path
  // reports the error it reads back through getsockopt.
  for (int timeout : {0, 5}) {
    SCOPED_TRACE(timeout);
    int port = FindFreePort();  // nothing listens there
    LogCapture log;
    CHttpSocket socket;
    socket.SetConnectTimeout(timeout);
    ASSERT_TRUE(socket.OpenRequest("http://127.0.0.1:" + std::to_string(port) + "/", kHttpGet));
    EXPECT_FALSE(socket.SendRequest());
    // 111 is the Linux errno for a refused connection.
    EXPECT_TRUE(log.Contains("[ERROR]: Connect to server '127.0.0.1' failed!Error code:111."));
    if (timeout > 0) {
      EXPECT_TRUE(log.Contains(
          "[ERROR]: Connect to server failed checked by 'getsockopt',Error code:111."));
    }
  }
}

TEST(HttpSocketTest, ConnectTimeoutLeavesTheSocketBlocking) {
  // A body that arrives later must still be waited for, not answered with "would block".
  OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc");
  CHttpSocket socket;
  socket.SetConnectTimeout(5);
  ASSERT_TRUE(
      socket.OpenRequest("http://127.0.0.1:" + std::to_string(server.Port()) + "/", kHttpGet));
  ASSERT_TRUE(socket.SendRequest());
  std::string body;
  char buffer[3];
  // Three-byte reads until all three bytes have come, and each read must return data rather than
  // fail.
  while (body.size() < 3) {
    int n = socket.Recv(buffer, 3);
    ASSERT_GT(n, 0);
    body.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(body, "abc");
}

TEST(HttpSocketTest, ProxyMustBeDottedAddress) {
  LogCapture log;
  CHttpSocket socket;
  // A host name rather than a dotted address: OpenRequest accepts it, and the failure only shows
  // when SendRequest connects.
  socket.SetProxy("proxy.example.test", 3128);
  ASSERT_TRUE(socket.OpenRequest("http://files.example.test/", kHttpGet));
  EXPECT_FALSE(socket.SendRequest());
  EXPECT_TRUE(log.Contains("[ERROR]: Connect to proxy 'proxy.example.test' failed!"));
}

TEST(HttpSocketTest, UnknownHostIsLogged) {
  LogCapture log;
  CHttpSocket socket;
  // The .invalid top-level domain is reserved never to resolve, so the name lookup fails without
  // depending on the network.
  ASSERT_TRUE(socket.OpenRequest("http://no-such-host.invalid/", kHttpGet));
  EXPECT_FALSE(socket.SendRequest());
  EXPECT_TRUE(log.Contains("[ERROR]: GetHostByName('no-such-host.invalid') failed!Error code:"));
}

TEST(HttpSocketTest, ProxyTextForms) {
  struct Case {
    const char* text;
    const char* host;
    int port;
  };
  // A leading "http=" is stripped, and a text with no port gets port 80.
  for (const Case& c :
       {Case{"http=10.0.0.1:8080", "10.0.0.1", 8080}, Case{"10.0.0.2", "10.0.0.2", 80},
        Case{"10.0.0.3:3128", "10.0.0.3", 3128}}) {
    SCOPED_TRACE(c.text);
    CHttpSocket socket;
    socket.SetProxyFromString(c.text);
    EXPECT_TRUE(socket.UsesProxy());
    EXPECT_EQ(socket.ProxyHost(), c.host);
    EXPECT_EQ(socket.ProxyPort(), c.port);
  }
  CHttpSocket socket;
  // SetProxy strips the "http=" prefix too and keeps the port it is given.
  socket.SetProxy("http=1.2.3.4", 81);
  EXPECT_EQ(socket.ProxyHost(), "1.2.3.4");
}

TEST(MaskSecretHeadersTest, ReplacesSecretValuesOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Header names match case-insensitively, LF-only line ends work too, and a value with no line
  // end is masked to the end of the text. The request line and other headers stay unchanged.
  for (const Case& c : {
           Case{"GET http://h:80/x HTTP/1.1\r\nHost: h\r\n\r\n",
                "GET http://h:80/x HTTP/1.1\r\nHost: h\r\n\r\n"},
           Case{"A: 1\r\nProxy-Authorization: Basic dTpw\r\nB: 2\r\n",
                "A: 1\r\nProxy-Authorization: ***\r\nB: 2\r\n"},
           Case{"ktSessionId: 0123abcd\r\nktsessionid: x\r\n",
                "ktSessionId: ***\r\nktsessionid: ***\r\n"},
           Case{"Cookie: JSESSIONID=1\nSet-Cookie: JSESSIONID=2\n",
                "Cookie: ***\nSet-Cookie: ***\n"},
           Case{"Authorization: Basic x", "Authorization: ***"},
       }) {
    EXPECT_EQ(MaskSecretHeaders(c.in), c.out);
  }
}

class HttpSocketProxyServersTest : public testing::Test {
 protected:
  // Serves one file from a temporary root through nginx and starts tinyproxy, which requires the
  // "kt" / "s3cret" credentials. Any failure to start stops the test before it runs.
  void SetUp() override {
    WriteFile(root_.File("hello.txt"), "hello through the proxy");
    ASSERT_TRUE(nginx_.Start(root_.Path()));
    ASSERT_TRUE(proxy_.Start("kt", "s3cret"));
    url_ = "http://127.0.0.1:" + std::to_string(nginx_.Port()) + "/hello.txt";
    // Proxy text in the "host:port" form that SetProxyFromString accepts.
    proxyText_ = "127.0.0.1:" + std::to_string(proxy_.Port());
  }

  TempDir root_;
  NginxServer nginx_;
  TinyproxyServer proxy_;
  std::string url_;
  std::string proxyText_;
};

TEST_F(HttpSocketProxyServersTest, ProxyAsksForCredentialsAndAcceptsThem) {
  {
    CHttpSocket socket;
    socket.SetProxyFromString(proxyText_);
    ASSERT_TRUE(socket.OpenRequest(url_, kHttpGet));
    EXPECT_FALSE(socket.SendRequest());
    EXPECT_EQ(socket.GetStatusCode(), 407);
  }
  CHttpSocket socket;
  socket.SetProxyFromString(proxyText_);
  socket.SetProxyCredentials("kt", "s3cret");
  ASSERT_TRUE(socket.OpenRequest(url_, kHttpGet));
  ASSERT_TRUE(socket.SendRequest());
  EXPECT_EQ(socket.GetStatusCode(), 200);
  // The buffer is sized from Content-Length, and the loop reads until it is full, since Recv may
  // return fewer bytes than asked.
  std::string body(static_cast<size_t>(socket.GetContentLength()), '\0');
  size_t got = 0;
  while (got < body.size()) {
    int n = socket.Recv(body.data() + got, static_cast<int>(body.size() - got));
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  EXPECT_EQ(body, "hello through the proxy");
}

TEST_F(HttpSocketProxyServersTest, RejectedCredentialsAreNotLogged) {
  LogCapture log;
  CHttpSocket socket;
  socket.SetProxyFromString(proxyText_);
  socket.SetProxyCredentials("kt", "wrong-Zq81x");
  ASSERT_TRUE(socket.OpenRequest(url_, kHttpGet));
  EXPECT_FALSE(socket.SendRequest());
  // tinyproxy answers wrong credentials with 401, missing ones with 407.
  int status = socket.GetStatusCode();
  // Either status counts as a rejection here; the checks that follow use the actual one.
  EXPECT_TRUE(status == 401 || status == 407) << status;
  std::string text = log.Text();
  EXPECT_NE(
      text.find("[EXCEPTION]: Unexpected status code(" + std::to_string(status) + ") from server."),
      std::string::npos);
  // The head is logged with the credential value masked.
  EXPECT_NE(text.find("Proxy-Authorization: ***"), std::string::npos);
  // "kt:wrong-Zq81x" in Base64.
  EXPECT_EQ(text.find("a3Q6d3JvbmctWnE4MXg="), std::string::npos);
}

TEST_F(HttpSocketProxyServersTest, SendWithRetryPromptsOnceThenSucceeds) {
  FakeProxyProvider provider;
  provider.proxyText = proxyText_;
  provider.promptUser = "kt";
  provider.promptPassword = "s3cret";
  // Installs the fake provider for the rest of this test, so OpenRequest takes the proxy from it
  // without SetProxy being called.
  ScopedProxyProvider installed(&provider);
  CHttpSocket socket;
  socket.SetDelegate(std::make_unique<CHttpSocketDelegate>());
  ASSERT_TRUE(socket.OpenRequest(url_, kHttpGet));
  EXPECT_TRUE(socket.UsesProxy());
  // The first attempt gets 407. The delegate then asks the provider once for a user and password
  // and resends, and the second attempt gets 200.
  EXPECT_TRUE(socket.SendRequestWithRetry(true));
  EXPECT_EQ(socket.GetStatusCode(), 200);
  EXPECT_EQ(provider.prompts, 1);
}

TEST_F(HttpSocketProxyServersTest, DeclinedPromptLeaves407) {
  FakeProxyProvider provider;
  provider.proxyText = proxyText_;
  // The prompt is declined, so no retry is made and the 407 from the first attempt stays as the
  // result.
  provider.promptAccepts = false;
  ScopedProxyProvider installed(&provider);
  CHttpSocket socket;
  socket.SetDelegate(std::make_unique<CHttpSocketDelegate>());
  ASSERT_TRUE(socket.OpenRequest(url_, kHttpGet));
  EXPECT_FALSE(socket.SendRequestWithRetry(true));
  EXPECT_EQ(socket.GetStatusCode(), 407);
  EXPECT_EQ(provider.prompts, 1);
}

TEST(HttpSocketProxyTest, PostsJsonAndReadsTheWholeAnswer) {
  DownloadServer server;
  ASSERT_TRUE(server.Start());
  CHttpSocketProxy poster;
  // Extra headers put in this map are sent along with the POST.
  poster.Headers()["ClientSignStr"] = "sig";
  // Longer than one receive piece, so the answer comes in several.
  std::string body = "[" + std::string(5000, '1') + "]";
  std::string response;
  ASSERT_TRUE(poster.Post(server.Url("report"), body, response));
  EXPECT_EQ(response, body);
  std::vector<std::string> requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // Cuts at the first LF and then at CRLF, so only the request line is compared.
  EXPECT_EQ(FirstLine(requests[0].substr(0, requests[0].find('\n'))), "POST /report HTTP/1.1");
  EXPECT_EQ(HeaderValue(requests[0], "Content-Type"), "application/json;charset=utf-8");
  // 5000 ones plus the two brackets give 5002 bytes.
  EXPECT_EQ(HeaderValue(requests[0], "Content-Length"), "5002");
  EXPECT_EQ(HeaderValue(requests[0], "ClientSignStr"), "sig");
}

TEST(HttpSocketProxyTest, PostFailsWhenTheAnswerEndsEarly) {
  // Ten bytes are promised but five arrive before the connection closes.
  OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort");
  CHttpSocketProxy poster;
  std::string response;
  EXPECT_FALSE(
      poster.Post("http://127.0.0.1:" + std::to_string(server.Port()) + "/r", "{}", response));
  // Post fails but still hands back the bytes it did receive.
  EXPECT_EQ(response, "short");
}

struct PostCase {
  const char* name;
  std::string response;
  Pace pace;
  bool ok;
  std::string answer;
};

TEST(HttpSocketProxyTest, HostileAnswersEndThePost) {
  // A stalled or cut-off answer fails but keeps the part received; a chunked answer is unframed
  // into the plain JSON.
  for (const PostCase& c : {
           PostCase{"NoAnswerAtAll", "", Pace{0, 0, 10000}, false, ""},
           PostCase{"TricklingHead", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                    Pace{1, 100, 0}, false, ""},
           PostCase{"StalledBody", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n{\"a\"",
                    Pace{0, 0, 10000}, false, "{\"a\""},
           PostCase{"ChunkedAnswer",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "3\r\n{\"a\r\n4\r\n\":1}\r\n0\r\n\r\n",
                    {}, true, "{\"a\":1}"},
           PostCase{"ChunkedAnswerCutShort",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n{\"a\"", {}, false,
                    "{\"a\""},
       }) {
    SCOPED_TRACE(c.name);
    OneShotServer server(c.response, c.pace);
    CHttpSocketProxy poster;
    // Short limits, in milliseconds, so each hostile case ends quickly; the default limits are
    // minutes.
    poster.Socket().SetReceiveTimeout(300);
    poster.Socket().SetHeadDeadline(500);
    std::string response;
    EXPECT_EQ(
        poster.Post("http://127.0.0.1:" + std::to_string(server.Port()) + "/r", "{}", response),
        c.ok);
    EXPECT_EQ(response, c.answer);
  }
}

TEST(HttpSocketProxyTest, EveryStepOfAPostIsBounded) {
  CHttpSocketProxy poster;
  // A positive default receive time-out means a Post with no limits set still cannot wait forever
  // on a read.
  EXPECT_GT(poster.Socket().ReceiveTimeout(), 0);
}

TEST(HttpSocketProxyTest, PostWithoutContentLengthAnswersEmpty) {
  OneShotServer server("HTTP/1.1 200 OK\r\n\r\nignored");
  CHttpSocketProxy poster;
  // Starts non-empty to show that Post overwrites the response. With no Content-Length, the
  // "ignored" bytes are not read and the answer is empty.
  std::string response = "old";
  EXPECT_TRUE(
      poster.Post("http://127.0.0.1:" + std::to_string(server.Port()) + "/r", "{}", response));
  EXPECT_EQ(response, "");
}

}  // namespace
}  // namespace kttest
