#include "http/connection_opener.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "http_fixtures.h"
#include "platform/socket.h"

namespace {

using kttest::OneShotServer;
using kttest::Pace;

platform::SocketAddress Loopback(int port) {
  std::vector<platform::SocketAddress> addresses;
  EXPECT_EQ(platform::ResolveAddresses("127.0.0.1", port, false, addresses), 0);
  return addresses.at(0);
}

// A port nobody listens on: bound once by the kernel's choice, then closed.
int ClosedPort() {
  OneShotServer server("");
  const int port = server.Port();
  return port;
}

struct RecordedSteps : IConnectSteps {
  bool prepare = true;
  int prepared = 0;
  std::vector<std::pair<int, ConnectRetry>> callFailures;  // error, what followed
  bool PrepareSocket(platform::SocketHandle, const platform::SocketAddress&) override {
    ++prepared;
    return prepare;
  }
  void ConnectCallFailed(const platform::SocketAddress&, int error, ConnectRetry next) override {
    callFailures.emplace_back(error, next);
  }
};

// A refused address leaves the next one, in either socket mode; a socket the user
// cannot prepare ends the connect before any address is tried further.
TEST(ConnectionOpenerTest, RefusedAddressLeavesTheNextAndAFailedPreparationEndsIt) {
  for (const bool nonBlocking : {false, true}) {
    SCOPED_TRACE(nonBlocking);
    OneShotServer server("");
    const std::vector<platform::SocketAddress> addresses{Loopback(ClosedPort()), Loopback(server.Port())};
    ConnectOptions options;
    options.nonBlocking = nonBlocking;
    options.waitMs = 5000;
    RecordedSteps steps;
    ConnectResult result = ConnectToFirst(addresses, options, steps);
    EXPECT_TRUE(result.socket);
    EXPECT_EQ(steps.prepared, 2);
    // A blocking connect learns of the refusal from the call itself; a non-blocking
    // one from its wait.
    if (!nonBlocking) {
      ASSERT_EQ(steps.callFailures.size(), 1u);
      EXPECT_EQ(steps.callFailures[0].first, ECONNREFUSED);
      EXPECT_EQ(steps.callFailures[0].second, ConnectRetry::kNextAddress);
    }
    result.socket.Reset();

    RecordedSteps refusing;
    refusing.prepare = false;
    const ConnectResult none = ConnectToFirst(addresses, options, refusing);
    EXPECT_FALSE(none.socket);
    EXPECT_EQ(none.error, 0);
    EXPECT_EQ(refusing.prepared, 1);
  }
}

// The proxy's answer to CONNECT, as it comes: whole, in pieces, refused with a
// challenge, with bytes behind the grant, never, or without end.
TEST(ConnectionOpenerTest, TunnelAnswersAreReadFromWholeReceives) {
  const std::string granted = "HTTP/1.1 200 Connection established\r\n\r\n";
  const std::string challenge =
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"office\"\r\n"
      "Content-Length: 0\r\n\r\n";
  struct Case {
    const char* name;
    std::string answer;
    Pace pace;
    TunnelAnswer::Outcome outcome;
    int status;
    std::string head;
  };
  const Case cases[] = {
      {"granted", granted, {}, TunnelAnswer::Outcome::kOpen, 200, granted},
      {"granted in pieces", granted, {5, 20, 0}, TunnelAnswer::Outcome::kOpen, 200, granted},
      {"challenge", challenge, {}, TunnelAnswer::Outcome::kRefused, 407, challenge},
      {"bytes behind the grant", granted + "\x16\x03\x01", {}, TunnelAnswer::Outcome::kDataAfterGrant, 200,
       granted},
      {"closed unanswered", "", {}, TunnelAnswer::Outcome::kNoAnswer, 0, ""},
      {"silent", "", {0, 0, 1500}, TunnelAnswer::Outcome::kNoAnswer, 0, ""},
      {"endless head", "HTTP/1.1 200 OK\r\nX: " + std::string(9000, 'x'), {}, TunnelAnswer::Outcome::kTooLong, 0,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneShotServer proxy(c.answer, c.pace);
    ConnectOptions options;
    RecordedSteps steps;
    ConnectResult connect = ConnectToFirst({Loopback(proxy.Port())}, options, steps);
    ASSERT_TRUE(connect.socket);
    const TunnelAnswer answer =
        OpenProxyTunnel(connect.socket.Get(), "files.example:443", true, "ann", "secret", 500);
    EXPECT_EQ(answer.outcome, c.outcome);
    EXPECT_EQ(answer.status, c.status);
    if (c.outcome != TunnelAnswer::Outcome::kTooLong) {
      EXPECT_EQ(answer.head, c.head);
    }
    connect.socket.Reset();
    const std::string request = proxy.Request();
    EXPECT_EQ(request.rfind("CONNECT files.example:443 HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_NE(request.find("Proxy-Authorization: Basic YW5uOnNlY3JldA==\r\n"), std::string::npos) << request;
  }
}

}  // namespace
