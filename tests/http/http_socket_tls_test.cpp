// https through the socket client against the vendor simulator serving certificates
// of a test CA made at test time: what verifies is read, what does not is refused
// before a byte of the request goes out, with the reason in the log.
#include <gtest/gtest.h>

#include "common/tls_channel.h"
#include "http/http_socket.h"
#include "tests/support/log_capture.h"
#include "tests/support/servers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trust_kit.h"

namespace {

using kttest::AnnouncedServer;
using kttest::TempDir;

class HttpSocketTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { SetTlsCaFile(kttest::SharedTrustKit().CaFile()); }
  static void TearDownTestSuite() { SetTlsCaFile(""); }

  void SetUp() override {
    ASSERT_TRUE(kttest::SharedTrustKit().Ready()) << kttest::SharedTrustKit().Folder();
    kttest::WriteFile(root_.File("hello.txt"), "hello over tls");
  }

  // A download server with the certificate of `kind`.
  bool StartServer(AnnouncedServer& server, const std::string& kind) {
    const kttest::TrustKit& kit = kttest::SharedTrustKit();
    return server.Start(kttest::kPython, {KT_DOWNLOAD_SERVER, "--port", "0", "--root", root_.Path(),
                                          "--record", root_.File("record-" + kind), "--tls-cert",
                                          kit.Cert(kind), "--tls-key", kit.Key(kind)});
  }

  static std::string ReadBody(CHttpSocket& socket) {
    std::string body(static_cast<size_t>(socket.GetContentLength()), '\0');
    size_t got = 0;
    while (got < body.size()) {
      int n = socket.Recv(body.data() + got, static_cast<int>(body.size() - got));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    body.resize(got);
    return body;
  }

  TempDir root_;
};

TEST_F(HttpSocketTlsTest, ReadsFromAVerifiedServerAndRefusesTheOthers) {
  struct Case {
    const char* kind;
    const char* why;  // "" when the certificate verifies
  };
  const Case cases[] = {
      {"good", ""},
      {"otherhost", "certificate verify failed (IP address mismatch)"},
      {"expired", "certificate verify failed (certificate has expired)"},
      {"selfsigned", "certificate verify failed (self-signed certificate)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    AnnouncedServer server;
    ASSERT_TRUE(StartServer(server, c.kind));
    kttest::ThreadLog log;
    CHttpSocket socket;
    ASSERT_TRUE(socket.OpenRequest(
        "https://127.0.0.1:" + std::to_string(server.Port()) + "/hello.txt", kHttpGet));
    EXPECT_TRUE(socket.IsSecure());
    if (*c.why == '\0') {
      ASSERT_TRUE(socket.SendRequest()) << log.Text();
      EXPECT_EQ(ReadBody(socket), "hello over tls");
      EXPECT_TRUE(log.Contains("[INFO]: TLS with server '127.0.0.1' is up(TLSv1.")) << log.Text();
    } else {
      EXPECT_FALSE(socket.SendRequest());
      EXPECT_FALSE(socket.HasResponseHead());
      EXPECT_TRUE(log.Contains(std::string("[ERROR]: TLS with server '127.0.0.1' failed: ") +
                               c.why + ". Nothing is sent to it."))
          << log.Text();
      // Never a fall-back: the server saw no request at all.
      EXPECT_EQ(kttest::ReadFile(root_.File(std::string("record-") + c.kind)), "");
    }
  }
}

TEST_F(HttpSocketTlsTest, HostNameIsCheckedAndSentAsServerName) {
  // "localhost" is in the good certificate; the name reaches the server as SNI, and a
  // name the certificate does not hold is refused.
  AnnouncedServer server;
  ASSERT_TRUE(StartServer(server, "good"));
  {
    CHttpSocket socket;
    ASSERT_TRUE(socket.OpenRequest(
        "https://localhost:" + std::to_string(server.Port()) + "/hello.txt", kHttpGet));
    ASSERT_TRUE(socket.SendRequest());
    EXPECT_EQ(ReadBody(socket), "hello over tls");
  }
  AnnouncedServer other;
  ASSERT_TRUE(StartServer(other, "otherhost"));
  kttest::ThreadLog log;
  CHttpSocket socket;
  ASSERT_TRUE(socket.OpenRequest("https://localhost:" + std::to_string(other.Port()) + "/hello.txt",
                                 kHttpGet));
  EXPECT_FALSE(socket.SendRequest());
  EXPECT_TRUE(log.Contains("certificate verify failed (hostname mismatch)")) << log.Text();
}

// A later connection to the same server resumes the session (the cheap handshake);
// once the trust changes, no session made under the old one is resumed: the system's
// store does not know the test CA, and the same server is refused.
TEST_F(HttpSocketTlsTest, ResumesSessionsOnlyUnderTheTrustThatVerifiedThem) {
  AnnouncedServer server;
  ASSERT_TRUE(StartServer(server, "good"));
  const std::string url = "https://127.0.0.1:" + std::to_string(server.Port()) + "/hello.txt";
  kttest::ThreadLog log;
  for (int i = 0; i < 2; ++i) {
    CHttpSocket socket;
    ASSERT_TRUE(socket.OpenRequest(url, kHttpGet));
    ASSERT_TRUE(socket.SendRequest()) << log.Text();
    EXPECT_EQ(ReadBody(socket), "hello over tls");
  }
  EXPECT_TRUE(log.Contains("resumed).")) << log.Text();

  SetTlsCaFile("");
  CHttpSocket socket;
  ASSERT_TRUE(socket.OpenRequest(url, kHttpGet));
  const bool sent = socket.SendRequest();
  SetTlsCaFile(kttest::SharedTrustKit().CaFile());
  EXPECT_FALSE(sent);
  EXPECT_TRUE(log.Contains("certificate verify failed (unable to get local issuer certificate)"))
      << log.Text();
}

TEST_F(HttpSocketTlsTest, TunnelsThroughAProxyThatAsksForCredentials) {
  AnnouncedServer server;
  ASSERT_TRUE(StartServer(server, "good"));
  kttest::TinyproxyServer proxy;
  ASSERT_TRUE(proxy.Start("kt", "s3cret"));
  const std::string url = "https://127.0.0.1:" + std::to_string(server.Port()) + "/hello.txt";
  const std::string proxyText = "127.0.0.1:" + std::to_string(proxy.Port());
  {
    CHttpSocket socket;
    socket.SetProxyFromString(proxyText);
    ASSERT_TRUE(socket.OpenRequest(url, kHttpGet));
    EXPECT_FALSE(socket.SendRequest());
    // The proxy's demand stays readable, as for a plain request.
    EXPECT_EQ(socket.GetStatusCode(), 407);
  }
  CHttpSocket socket;
  socket.SetProxyFromString(proxyText);
  socket.SetProxyCredentials("kt", "s3cret");
  ASSERT_TRUE(socket.OpenRequest(url, kHttpGet));
  // Inside the tunnel the request names the path only, as to the server itself.
  EXPECT_EQ(socket.RequestTextForLog().rfind("GET /hello.txt HTTP/1.1\r\n", 0), 0u)
      << socket.RequestTextForLog();
  ASSERT_TRUE(socket.SendRequest());
  EXPECT_EQ(ReadBody(socket), "hello over tls");
  EXPECT_NE(proxy.Log().find("CONNECT 127.0.0.1:" + std::to_string(server.Port())),
            std::string::npos)
      << proxy.Log();
}

}  // namespace
