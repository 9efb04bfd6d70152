/*
 * Tests how CNetRequest judges a response. It decides whether a 401 or 407 is the proxy asking for
 * credentials, how many proxy prompts lead to a retry, and how server messages go to the message
 * handler depending on the request kind. The fixture installs its own proxy provider, message
 * handler and exit recorder into process-wide slots in SetUp and clears them in TearDown, so every
 * CNetRequest built in a test reaches these objects. Judge answers kRetry, kGiveUp or kGoOn, the
 * last leaving the response to the caller.
 */
#include "common/net_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/proxy_provider.h"
#include "common/server_message.h"

namespace {

TEST(ProxyAuthDemandTest, TellsTheProxysDemandFromTheServers) {
  struct Case {
    const char* name;
    int status;
    bool viaProxy;
    bool credentialsSent;
    bool proxyAuthenticate;
    bool demand;
  };
  // A 407 always counts as a demand. A 401 counts only through a proxy, and only when the
  // credentials sent were refused or the response names Proxy-Authenticate. A server's own 401, or
  // any 401 reached directly, does not.
  const Case cases[] = {
      {"407 through a proxy", 407, true, false, true, true},
      {"407 whatever else", 407, false, false, false, true},
      {"401 refusing the credentials we sent", 401, true, true, false, true},
      {"401 naming Proxy-Authenticate", 401, true, false, true, true},
      {"401 of the server, no credentials sent", 401, true, false, false, false},
      {"401 of a server reached directly", 401, false, true, true, false},
      {"200 through a proxy", 200, true, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetResponse response;
    response.headReceived = true;
    response.status = c.status;
    response.viaProxy = c.viaProxy;
    response.proxyCredentialsSent = c.credentialsSent;
    response.proxyAuthenticate = c.proxyAuthenticate;
    EXPECT_EQ(IsProxyAuthDemand(response), c.demand);
  }
  // With headReceived false there is nothing to judge, so the answer is no demand.
  EXPECT_FALSE(IsProxyAuthDemand(NetResponse{}));  // no head, nothing to judge
}

class CountingProxy : public CNoProxy {
 public:
  bool accept = true;
  int prompts = 0;
  // A fixed host:port, so the route can be split.
  bool FindSystemProxy(std::string& text) override {
    text = "10.1.1.1:8080";
    return true;
  }
  void GetStoredCredentials(std::string& user, std::string& password) override {
    user = "u";
    password = "p";
  }
  // Counts each prompt; accept decides whether the user gave credentials.
  bool HandleProxyAuthRequest() override {
    ++prompts;
    return accept;
  }
};

class ScriptedHandler : public CNoRetry {
 public:
  bool accept = false;
  std::vector<bool> allowRetries;
  // Records each allowRetry flag and hands back "again" as the header to resend with.
  bool HandleConcurrently(const std::string&, bool allowRetry, std::string& header) override {
    allowRetries.push_back(allowRetry);
    header = "again";
    return accept;
  }
};

struct RecordingExit : IProcessExit {
  std::vector<int> codes;
  // Records the exit code instead of ending the process.
  void ExitAfterDeclinedMessage(int code) override { codes.push_back(code); }
};

class NetRequestTest : public testing::Test {
 protected:
  void SetUp() override {
    ProxyProviderSlot::Set(&proxy_);
    ServerMessageSlot::Set(&handler_);
    ProcessExitSlot::Set(&exit_);
  }
  void TearDown() override {
    ProxyProviderSlot::Set(nullptr);
    ServerMessageSlot::Set(nullptr);
    ProcessExitSlot::Set(nullptr);
  }
  static NetResponse Answer(int status, const std::string& message = "") {
    NetResponse response;
    response.headReceived = true;
    response.status = status;
    // Every answer comes through a proxy, so a 407 is always a demand here.
    response.viaProxy = true;
    response.serverMessage = message;
    return response;
  }
  CountingProxy proxy_;
  ScriptedHandler handler_;
  RecordingExit exit_;
};

TEST_F(NetRequestTest, ProxyRouteSplitsHostAndPort) {
  // The system proxy text is split at the colon into host and port text, and the user comes from
  // the stored credentials.
  ProxyRoute route = CNetRequest::Proxy();
  EXPECT_TRUE(route.use);
  EXPECT_EQ(route.host, "10.1.1.1");
  EXPECT_EQ(route.port, "8080");
  EXPECT_EQ(route.user, "u");
}

TEST_F(NetRequestTest, ProxyDemandRetriesWhileThePromptSucceedsThenGivesUp) {
  CNetRequest request;
  // Each 407 after a successful prompt retries, up to kMaxProxyAuthRounds. The next 407 gives up
  // without prompting, so the prompt count equals the limit. A declined prompt gives up at once.
  for (int round = 0; round < CNetRequest::kMaxProxyAuthRounds; ++round) {
    EXPECT_EQ(request.Judge(Answer(407)), NetVerdict::kRetry);
  }
  EXPECT_EQ(request.Judge(Answer(407)), NetVerdict::kGiveUp);
  EXPECT_EQ(proxy_.prompts, CNetRequest::kMaxProxyAuthRounds);
  proxy_.accept = false;
  EXPECT_EQ(CNetRequest().Judge(Answer(407)), NetVerdict::kGiveUp);
}

TEST_F(NetRequestTest, MessagesAreMetAsTheRequestKindSays) {
  const std::string plain = "KTInfoTip::1005&&&&t&&busy";
  const std::string account = "KTInfoTip::1003&&&&t&&refused";
  // Not looked at: a SOAP fault goes to its caller.
  EXPECT_EQ(CNetRequest().Judge(Answer(200, plain)), NetVerdict::kGoOn);
  EXPECT_TRUE(handler_.allowRetries.empty());

  handler_.accept = true;
  // For a download, an accepted message retries with the handler's header, and the handler is told
  // retries are allowed.
  CNetRequest download(CNetRequest::Messages::kDownload);
  EXPECT_EQ(download.Judge(Answer(200, plain)), NetVerdict::kRetry);
  EXPECT_TRUE(download.MessageHandled());
  EXPECT_EQ(download.RetransferHeader(), "again");
  EXPECT_EQ(handler_.allowRetries.back(), true);

  handler_.accept = false;
  EXPECT_EQ(download.Judge(Answer(200, plain)), NetVerdict::kGiveUp);
  // For a session, a declined message retries kMaxDeclinedMessages - 1 times and gives up on the
  // last one, when the handler is told no retry is allowed; no exit is asked for.
  CNetRequest session(CNetRequest::Messages::kSession);
  for (int i = 1; i < CNetRequest::kMaxDeclinedMessages; ++i) {
    EXPECT_EQ(session.Judge(Answer(200, plain)), NetVerdict::kRetry);
    EXPECT_FALSE(session.MessageHandled());
  }
  EXPECT_EQ(session.Judge(Answer(200, plain)), NetVerdict::kGiveUp);
  EXPECT_EQ(handler_.allowRetries.back(), false);
  EXPECT_TRUE(exit_.codes.empty());

  // The 1003 message in a session gives up at once and asks the process to exit with 1003.
  EXPECT_EQ(CNetRequest(CNetRequest::Messages::kSession).Judge(Answer(200, account)), NetVerdict::kGiveUp);
  EXPECT_EQ(exit_.codes, std::vector<int>{1003});
  EXPECT_TRUE(ProcessExitRequested());
  // A response without a message, or not 2xx, is the caller's.
  EXPECT_EQ(session.Judge(Answer(200)), NetVerdict::kGoOn);
  EXPECT_EQ(session.Judge(Answer(500, plain)), NetVerdict::kGoOn);
}

}  // namespace
