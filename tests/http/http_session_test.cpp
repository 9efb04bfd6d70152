/*
 * Runs the same behaviour tests against both HTTP session types, reading from the simulator's
 * download server started fresh for each test, and checks the request heads it recorded. Tests
 * cover where reads start and how far they go, range headers, TLS verification, server messages
 * with retries, proxy prompts and the request to end the process after a refused account. Message
 * handler, cookie source, proxy provider and process-exit fakes are installed only for the
 * lifetime of a ScopedService, so each test sees just its own. The speed tests use only
 * CHttpSessionOnWINET and the BytesPerSecond helper.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/md5.h"
#include "http/http_session_on_http_sock.h"
#include "http/http_session_on_winet.h"
#include "tests/http/http_fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/trust_kit.h"

namespace kttest {
namespace {

constexpr int kUnit = 51200;  // the engine's read size

// The name each session gives the standard range header.
template <class Session>
std::string RangeHeaderName();
// The socket session sends the header as Range and the other session as range; lookups with the
// case-sensitive HeaderValue and HasHeader need the exact spelling.
template <>
std::string RangeHeaderName<CHttpSessionOnHttpSock>() {
  return "Range";
}
template <>
std::string RangeHeaderName<CHttpSessionOnWINET>() {
  return "range";
}

// Reads until the session reports the end or a failure; returns what arrived.
std::string ReadAll(INetSession& session, int64_t offset, std::string first = "") {
  std::string out = std::move(first);
  std::vector<char> buffer(kUnit);
  for (;;) {
    // A count of 0 or less ends the loop, so a failure and the end of the body look the same here.
    int n = session.Read("id", buffer.data(), kUnit, offset, kUnit, true).count;
    if (n <= 0) break;
    out.append(buffer.data(), static_cast<size_t>(n));
  }
  return out;
}

template <class Session>
class HttpSessionTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()); }
  DownloadServer server_;
};

using SessionTypes = testing::Types<CHttpSessionOnHttpSock, CHttpSessionOnWINET>;
TYPED_TEST_SUITE(HttpSessionTest, SessionTypes);

TYPED_TEST(HttpSessionTest, FirstReadOpensAtOffsetThenTheStreamContinues) {
  const std::string data = TestBytes(1258291, 21);
  this->server_.AddFile("f.bin", data);
  TypeParam session(this->server_.Url("f.bin"));
  session.SetRangeHeaderEnabled(false);
  std::vector<char> buffer(kUnit);
  // From offset 1048576 of 1258291 bytes, 209715 bytes remain, more than four reads of kUnit.
  int n = session.Read("id", buffer.data(), kUnit, 1048576, kUnit, true).count;
  ASSERT_GT(n, 0);
  EXPECT_TRUE(session.IsOpen());
  // Later offsets are ignored while reading on.
  std::string got = ReadAll(session, 7, std::string(buffer.data(), static_cast<size_t>(n)));
  EXPECT_EQ(got, data.substr(1048576));

  std::vector<std::string> requests = this->server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // With the standard header off the start still goes out in ktrange; with no cookie source
  // installed ktSessionId reads null, and KTCustomTag is sent empty.
  EXPECT_EQ(HeaderValue(requests[0], "ktrange"), "bytes=1048576-");
  EXPECT_FALSE(HasHeader(requests[0], RangeHeaderName<TypeParam>()));
  EXPECT_EQ(HeaderValue(requests[0], "ktSessionId"), "null");
  EXPECT_TRUE(HasHeader(requests[0], "KTCustomTag"));
  EXPECT_EQ(HeaderValue(requests[0], "KTCustomTag"), "");
}

TYPED_TEST(HttpSessionTest, RoomLimitsOneRead) {
  this->server_.AddFile("f.bin", TestBytes(5000, 22));
  TypeParam session(this->server_.Url("f.bin"));
  char buffer[100];
  // Asking for 4000 bytes into a 100-byte buffer still returns at most 100.
  int n = session.Read("id", buffer, 100, 0, 4000, true).count;
  EXPECT_GT(n, 0);
  EXPECT_LE(n, 100);
}

TYPED_TEST(HttpSessionTest, RangeHeaderGoesOutWhenEnabled) {
  this->server_.AddFile("f.bin", TestBytes(3000, 23));
  TypeParam session(this->server_.Url("f.bin"));
  session.SetRangeHeaderEnabled(true);
  char buffer[1000];
  ASSERT_GT(session.Read("id", buffer, sizeof(buffer), 2000, sizeof(buffer), true).count, 0);
  std::vector<std::string> requests = this->server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(HeaderValue(requests[0], RangeHeaderName<TypeParam>()), "bytes=2000-");
  EXPECT_EQ(HeaderValue(requests[0], "ktrange"), "bytes=2000-");
}

TYPED_TEST(HttpSessionTest, ReadWithoutKeepReadingOpensAgain) {
  const std::string data = TestBytes(20000, 24);
  this->server_.AddFile("f.bin", data);
  TypeParam session(this->server_.Url("f.bin"));
  char buffer[500];
  for (int64_t offset : {100, 15000}) {
    // Without keep-reading each call opens a new request at its own offset, so two reads give two
    // recorded requests.
    int n = session.Read("id", buffer, sizeof(buffer), offset, sizeof(buffer), false).count;
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)),
              data.substr(offset, static_cast<size_t>(n)));
  }
  EXPECT_EQ(this->server_.Requests().size(), 2u);
}

TYPED_TEST(HttpSessionTest, ReadsAWholeFileFromNginx) {
  TempDir root;
  const std::string data = TestBytes(3 * 1024 * 1024 + 77, 25);
  WriteFile(root.File("pkg.bin"), data);
  NginxServer nginx;
  ASSERT_TRUE(nginx.Start(root.Path()));
  TypeParam session("http://127.0.0.1:" + std::to_string(nginx.Port()) + "/pkg.bin");
  session.SetRangeHeaderEnabled(true);
  std::string got = ReadAll(session, 1000);
  // The digest of what arrived must equal that of the 3 MiB + 77 byte file from offset 1000 on.
  EXPECT_EQ(MD5OfBuffer(got.data(), got.size()),
            MD5OfBuffer(data.data() + 1000, data.size() - 1000));
}

// Both session types read over https from a server whose certificate verifies against
// the CA in force, and nothing from one whose certificate does not.
TYPED_TEST(HttpSessionTest, ReadsOverVerifiedHttpsOnly) {
  const TrustKit& kit = SharedTrustKit();
  ASSERT_TRUE(kit.Ready()) << kit.Folder();
  TempDir root;
  const std::string data = TestBytes(300000, 26);
  WriteFile(root.File("pkg.bin"), data);
  // The CA setting is global; it is cleared after the loop so later tests run without it.
  SetTlsCaFile(kit.CaFile());
  for (const char* kind : {"good", "selfsigned"}) {
    SCOPED_TRACE(kind);
    AnnouncedServer server;
    ASSERT_TRUE(server.Start(kPython, {KT_DOWNLOAD_SERVER, "--port", "0", "--root", root.Path(), "--tls-cert",
                                       kit.Cert(kind), "--tls-key", kit.Key(kind)}));
    TypeParam session("https://127.0.0.1:" + std::to_string(server.Port()) + "/pkg.bin");
    session.SetRangeHeaderEnabled(true);
    const std::string got = ReadAll(session, 0);
    // The good certificate gives the whole file, the self-signed one no bytes at all.
    EXPECT_EQ(got, std::string(kind) == "good" ? data : std::string()) << got.size();
  }
  SetTlsCaFile("");
}

TYPED_TEST(HttpSessionTest, FailedStatusFailsTheRead) {
  TypeParam session(this->server_.Url("f.bin?status=500"));
  char buffer[10];
  EXPECT_FALSE(session.Read("id", buffer, sizeof(buffer), 0, sizeof(buffer), true).HasData());
  EXPECT_FALSE(session.IsOpen());
}

TYPED_TEST(HttpSessionTest, AcceptedMessageRetriesWithItsHeader) {
  const std::string data = TestBytes(4000, 26);
  this->server_.AddFile("f.bin", data);
  const std::string message = "KTInfoTip::1002&&&&title&&expired";
  FakeMessageHandler handler;
  handler.answer = true;
  handler.retransferHeader = "TAG-2";
  ScopedMessageHandler installedHandler(&handler);
  FakeSessionCookies cookies("SECRET-SID-5521");
  ScopedSessionCookies installedCookies(&cookies);
  // As the recorded requests show, the first request is answered with the message while the retry
  // carrying KTCustomTag TAG-2 gets the file.
  TypeParam session(this->server_.Url("f.bin?msg=" + UrlEncode(message) + "&msgunless=TAG-2"));
  LogCapture log;

  EXPECT_EQ(ReadAll(session, 0), data);
  ASSERT_EQ(handler.messages.size(), 1u);
  EXPECT_EQ(handler.messages[0], message);
  // The message reaches HandleConcurrently with allowRetry false, and the accepted header is kept
  // as RetransferHeader.
  EXPECT_FALSE(handler.allowRetries[0]);
  EXPECT_EQ(session.RetransferHeader(), "TAG-2");
  std::vector<std::string> requests = this->server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(HeaderValue(requests[0], "KTCustomTag"), "");
  EXPECT_EQ(HeaderValue(requests[1], "KTCustomTag"), "TAG-2");
  EXPECT_EQ(HeaderValue(requests[1], "ktSessionId"), "SECRET-SID-5521");
  // The session id goes out in ktSessionId but must never appear in the log.
  EXPECT_EQ(log.Text().find("SECRET-SID-5521"), std::string::npos);
}

TYPED_TEST(HttpSessionTest, DeclinedMessageReopensOnlyABoundedNumberOfTimes) {
  this->server_.AddFile("f.bin", TestBytes(4000, 27));
  FakeMessageHandler handler;  // declines
  ScopedMessageHandler installed(&handler);
  TypeParam session(this->server_.Url("f.bin?msg=" + UrlEncode("KTInfoTip::1004&&&&t&&busy")));
  char buffer[100];
  EXPECT_FALSE(session.Read("id", buffer, sizeof(buffer), 0, sizeof(buffer), true).HasData());
  // A handler that keeps declining makes the session reopen up to kMaxDeclinedMessages requests,
  // one message each, before the read fails.
  EXPECT_EQ(this->server_.Requests().size(),
            static_cast<size_t>(CHttpSessionBase::kMaxDeclinedMessages));
  EXPECT_EQ(handler.messages.size(), static_cast<size_t>(CHttpSessionBase::kMaxDeclinedMessages));
}

TYPED_TEST(HttpSessionTest, ProxyPromptThenReads) {
  const std::string data = TestBytes(30000, 28);
  this->server_.AddFile("f.bin", data);
  TinyproxyServer proxy;
  ASSERT_TRUE(proxy.Start("kt", "s3cret"));
  FakeProxyProvider provider;
  provider.proxyText = "127.0.0.1:" + std::to_string(proxy.Port());
  provider.promptUser = "kt";
  provider.promptPassword = "s3cret";
  ScopedProxyProvider installed(&provider);
  TypeParam session(this->server_.Url("f.bin"));
  EXPECT_EQ(ReadAll(session, 0), data);
  // The proxy demands kt and s3cret while the provider starts with no stored credentials, so
  // exactly one prompt supplies them and the download completes.
  EXPECT_EQ(provider.prompts, 1);
}

TYPED_TEST(HttpSessionTest, DeclinedProxyPromptFailsTheRead) {
  this->server_.AddFile("f.bin", TestBytes(100));
  TinyproxyServer proxy;
  ASSERT_TRUE(proxy.Start("kt", "s3cret"));
  FakeProxyProvider provider;
  provider.proxyText = "127.0.0.1:" + std::to_string(proxy.Port());
  provider.promptAccepts = false;
  ScopedProxyProvider installed(&provider);
  TypeParam session(this->server_.Url("f.bin"));
  char buffer[10];
  EXPECT_FALSE(session.Read("id", buffer, sizeof(buffer), 0, sizeof(buffer), true).HasData());
  // After a declined prompt no request reaches the download server.
  EXPECT_TRUE(this->server_.Record().empty());
}

// The transport never ends the process itself: it fails the read and asks the
// application, which decides how to end.
struct RecordingProcessExit : IProcessExit {
  std::vector<int> codes;
  void ExitAfterDeclinedMessage(int code) override { codes.push_back(code); }
};

TYPED_TEST(HttpSessionTest, DeclinedAccountMessageAsksTheApplicationToEnd) {
  this->server_.AddFile("f.bin", TestBytes(100));
  // With no message handler installed, each account code fails the read, reaches
  // ExitAfterDeclinedMessage once as its number and sets the exit flag.
  for (const char* code : {"1001", "1003", "1007"}) {
    SCOPED_TRACE(code);
    RecordingProcessExit exit;
    ScopedService<ProcessExitSlot, IProcessExit> installed(&exit);
    std::string message = std::string("KTInfoTip::") + code + "&&&&t&&account refused";
    TypeParam session(this->server_.Url("f.bin?msg=" + UrlEncode(message)));
    char buffer[10];
    EXPECT_FALSE(session.Read("id", buffer, sizeof(buffer), 0, sizeof(buffer), true).HasData());
    EXPECT_EQ(exit.codes, std::vector<int>{std::atoi(code)});
    EXPECT_TRUE(ProcessExitRequested());
  }
}

TEST(MeasureSpeedTest, AnswersBytesPerSecondOrZero) {
  DownloadServer server;
  ASSERT_TRUE(server.Start());
  server.AddFile("f.bin", TestBytes(300000, 29));
  CHttpSessionOnWINET reachable(server.Url("f.bin"));
  // A reachable file gives a nonzero speed and a missing one gives 0.
  EXPECT_GT(reachable.MeasureSpeed("id"), 0u);
  CHttpSessionOnWINET missing(server.Url("gone.bin"));
  EXPECT_EQ(missing.MeasureSpeed("id"), 0u);
}

TEST(MeasureSpeedTest, BytesPerSecondNeverDividesByZero) {
  struct Case {
    uint64_t bytes;
    uint64_t elapsedMs;
    uint64_t perSecond;
  };
  // 0 ms counts as 1 ms, so both first rows give 5000000. Expected values come in whole thousands:
  // 300000 bytes in 3001 ms gives 99000 rather than 99966, and 999 bytes in 1000 ms gives 0.
  for (const Case& c : {Case{5000, 0, 5000000}, Case{5000, 1, 5000000}, Case{300000, 3001, 99000},
                        Case{999, 1000, 0}}) {
    EXPECT_EQ(BytesPerSecond(c.bytes, c.elapsedMs), c.perSecond)
        << c.bytes << " in " << c.elapsedMs;
  }
}

}  // namespace
}  // namespace kttest
