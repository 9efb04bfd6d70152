// Kept connections: a package read block by block goes over few connections (and
// few TLS handshakes), a connection the server closes is replaced without a failed
// read, and a connection with an answer left unread is never handed out again.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/tls_channel.h"
#include "http/connection_pool.h"
#include "http/http_session_on_http_sock.h"
#include "http/http_socket.h"
#include "tests/http/http_fixtures.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/trust_kit.h"

namespace kttest {
namespace {

constexpr int kBlock = 64 * 1024;
constexpr int kBlocks = 12;

// Reads the file block by block as the engine does: each block is announced as the
// end of what will be read in order, then read with keep-reading set. Every read must
// bring data; the first that does not ends the reading (the result is then short).
std::string ReadByBlocks(INetSession& session, int64_t size) {
  std::string out;
  std::vector<char> buffer(51200);
  for (int64_t block = 0; block * kBlock < size; ++block) {
    const int64_t end = std::min<int64_t>((block + 1) * kBlock, size);
    session.AllowReadAhead(end);
    while (static_cast<int64_t>(out.size()) < end) {
      const int want = static_cast<int>(std::min<int64_t>(51200, end - static_cast<int64_t>(out.size())));
      const NetRead read = session.Read("id", buffer.data(), want, static_cast<int64_t>(out.size()), want, true);
      if (!read.HasData()) return out;
      out.append(buffer.data(), static_cast<size_t>(read.count));
    }
  }
  return out;
}

std::string HttpGet(const std::string& url, bool* reused = nullptr) {
  CHttpSocket socket;
  socket.SetKeepAlive(true);
  if (!socket.OpenRequest(url, kHttpGet) || !socket.SendRequest()) return "(failed)";
  if (reused != nullptr) *reused = socket.ReusedConnection();
  std::string body;
  char buffer[4096];
  for (int n; (n = socket.Recv(buffer, sizeof(buffer))) > 0;) body.append(buffer, static_cast<size_t>(n));
  return body;
}

struct PoolCase {
  const char* name;
  bool tls;
  int keepaliveRequests;  // 0: nginx's default (far more than the blocks)
  size_t connections;     // expected for kBlocks requests
};

class ConnectionPoolNginxTest : public testing::TestWithParam<PoolCase> {};

TEST_P(ConnectionPoolNginxTest, ReadsManyBlocksOverFewConnections) {
  const PoolCase& c = GetParam();
  const TrustKit& kit = SharedTrustKit();
  ASSERT_TRUE(kit.Ready()) << kit.Folder();
  TempDir root;
  const std::string data = TestBytes(kBlocks * kBlock - 1000, 31);
  WriteFile(root.File("pkg.bin"), data);
  const int tlsPort = FindFreePort();
  std::string config;
  if (c.tls) {
    config += "    listen 127.0.0.1:" + std::to_string(tlsPort) + " ssl;\n    ssl_certificate " +
              kit.Cert("good") + ";\n    ssl_certificate_key " + kit.Key("good") +
              ";\n    ssl_session_cache shared:pool:1m;\n";
  }
  if (c.keepaliveRequests > 0) config += "    keepalive_requests " + std::to_string(c.keepaliveRequests) + ";\n";
  NginxServer nginx;
  ASSERT_TRUE(nginx.Start(root.Path(), config));
  SetTlsCaFile(c.tls ? kit.CaFile() : "");
  const std::string url = c.tls ? "https://127.0.0.1:" + std::to_string(tlsPort) + "/pkg.bin"
                                : "http://127.0.0.1:" + std::to_string(nginx.Port()) + "/pkg.bin";
  {
    CHttpSessionOnHttpSock session(url);
    session.SetRangeHeaderEnabled(true);
    EXPECT_EQ(ReadByBlocks(session, static_cast<int64_t>(data.size())), data);
  }
  SetTlsCaFile("");
  std::vector<NginxServer::Answer> answers;
  ASSERT_TRUE(Eventually([&] { return (answers = nginx.Answers()).size() >= kBlocks; }));
  ASSERT_EQ(answers.size(), static_cast<size_t>(kBlocks));
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].status, 206);
    // Each block is asked for exactly, so the connection serves the next request.
    const int64_t first = static_cast<int64_t>(i) * kBlock;
    const int64_t last = std::min<int64_t>(first + kBlock, static_cast<int64_t>(data.size())) - 1;
    EXPECT_EQ(answers[i].range, "bytes=" + std::to_string(first) + "-" + std::to_string(last));
  }
  EXPECT_EQ(NginxServer::Answer::Connections(answers), c.connections);
  if (c.tls) {
    // A connection that had to be made anew skipped the full handshake.
    for (const NginxServer::Answer& answer : answers) {
      if (answer.onConnection == 1 && &answer != &answers.front()) {
        EXPECT_TRUE(answer.tlsResumed) << answer.connection;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, ConnectionPoolNginxTest,
                         testing::Values(PoolCase{"Http", false, 0, 1}, PoolCase{"Https", true, 0, 1},
                                         PoolCase{"HttpServerEndsEveryThird", false, 3, kBlocks / 3},
                                         PoolCase{"HttpsServerEndsEveryThird", true, 3, kBlocks / 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConnectionPoolTest, AnswerLeftUnreadIsNeverHandedOutAgain) {
  TempDir root;
  const std::string big = TestBytes(2 * 1024 * 1024, 32);
  WriteFile(root.File("big.bin"), big);
  WriteFile(root.File("small.txt"), "small answer");
  NginxServer nginx;
  ASSERT_TRUE(nginx.Start(root.Path()));
  const std::string base = "http://127.0.0.1:" + std::to_string(nginx.Port()) + "/";
  {
    CHttpSocket socket;
    socket.SetKeepAlive(true);
    ASSERT_TRUE(socket.OpenRequest(base + "big.bin", kHttpGet));
    ASSERT_TRUE(socket.SendRequest());
    char buffer[100];
    ASSERT_GT(socket.Recv(buffer, sizeof(buffer)), 0);
  }  // most of the body still on its way
  bool reused = true;
  EXPECT_EQ(HttpGet(base + "small.txt", &reused), "small answer");
  EXPECT_FALSE(reused);
  // Read to its end, the second answer left its connection for the third request.
  EXPECT_EQ(HttpGet(base + "small.txt", &reused), "small answer");
  EXPECT_TRUE(reused);
}

// A server of its own for the cases nginx does not show: it answers each connection's
// requests as `script` says, one entry per request: "answer" (keep the connection),
// "answer-close" (answer, then close without saying so), "drop" (close without
// answering). It records how many connections it accepted.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<std::vector<std::string>> scripts) : scripts_(std::move(scripts)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    ::listen(listen_, 4);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    ::shutdown(listen_, SHUT_RDWR);
    // A connection the client keeps idle would hold the server's read for ever.
    if (const int active = active_.load(); active >= 0) ::shutdown(active, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int Accepted() const { return accepted_.load(); }
  int Closed() const { return closed_.load(); }

 private:
  void Serve() {
    for (const std::vector<std::string>& script : scripts_) {
      const int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      active_ = fd;
      ++accepted_;
      for (const std::string& step : script) {
        if (!ReadHead(fd)) break;
        if (step == "drop") break;
        const std::string body = "answer " + std::to_string(++answers_);
        const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        if (::send(fd, response.data(), response.size(), MSG_NOSIGNAL) < 0) break;
        if (step == "answer-close") break;
      }
      active_ = -1;
      ::close(fd);
      ++closed_;
    }
  }
  static bool ReadHead(int fd) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (::recv(fd, &c, 1, 0) != 1) return false;
      head.push_back(c);
    }
    return true;
  }

  std::vector<std::vector<std::string>> scripts_;
  int listen_ = -1;
  int port_ = 0;
  int answers_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<int> closed_{0};
  std::atomic<int> active_{-1};
  std::thread thread_;
};

TEST(ConnectionPoolTest, KeptConnectionClosedWhileIdleIsNotUsed) {
  ScriptedServer server({{"answer-close"}, {"answer"}});
  ThreadLog log;
  EXPECT_EQ(HttpGet(server.Url("/a")), "answer 1");
  // The server has closed the kept connection before the next request.
  ASSERT_TRUE(Eventually([&] { return server.Closed() == 1; }));
  bool reused = true;
  EXPECT_EQ(HttpGet(server.Url("/b"), &reused), "answer 2");
  EXPECT_FALSE(reused);
  EXPECT_EQ(server.Accepted(), 2);
  // Found out before a byte went out on it: no request was lost and asked again.
  EXPECT_FALSE(log.Contains("ask again on a new one")) << log.Text();
}

TEST(ConnectionPoolTest, KeptConnectionClosedUnderTheRequestIsReplacedOnce) {
  ScriptedServer server({{"answer", "drop"}, {"answer"}});
  ThreadLog log;
  EXPECT_EQ(HttpGet(server.Url("/a")), "answer 1");
  bool reused = true;
  EXPECT_EQ(HttpGet(server.Url("/b"), &reused), "answer 2");
  EXPECT_FALSE(reused);
  EXPECT_EQ(server.Accepted(), 2);
  EXPECT_TRUE(log.Contains("[INFO]: Kept connection to 'http://127.0.0.1:")) << log.Text();
}

TEST(ConnectionPoolTest, FreshConnectionThatFailsIsNotAskedAgain) {
  // A new connection that closes without an answer is the server's failure: the
  // request is not repeated behind the caller's back.
  ScriptedServer server({{"drop"}, {"answer"}});
  CHttpSocket socket;
  socket.SetKeepAlive(true);
  ASSERT_TRUE(socket.OpenRequest(server.Url("/a"), kHttpGet));
  EXPECT_FALSE(socket.SendRequest());
  EXPECT_FALSE(socket.HasResponseHead());
  EXPECT_EQ(server.Accepted(), 1);
}

}  // namespace
}  // namespace kttest
