#include "http/connection_opener.h"

#include <cerrno>
#include <cstdlib>

#include "common/tls_channel.h"
#include "platform/clock.h"

namespace {

// A connect that keeps finding its local address in use starts over this often with a
// fresh socket, then gives up.
constexpr int kAddressInUseRetries = 10;

// A proxy's answer to CONNECT is a few lines; more than this is not one.
constexpr size_t kMaxTunnelHead = 8192;

ConnectRetry NextStepAfter(int error, int& addressInUseRetries) {
  if (error == EINTR) return ConnectRetry::kSameSocket;
  if (error == EADDRINUSE && addressInUseRetries-- > 0) return ConnectRetry::kNewSocket;
  return ConnectRetry::kNextAddress;
}

// One address: a socket, the user's options, the connect and its wait. `next` says
// what the caller does after a failure.
ConnectResult ConnectTo(const platform::SocketAddress& address, const ConnectOptions& options,
                        IConnectSteps& steps, ConnectRetry& next) {
  int addressInUseRetries = kAddressInUseRetries;
  for (;;) {  // a new socket for each start
    ConnectResult result;
    result.socket = platform::CreateSocketFor(address);
    next = ConnectRetry::kGiveUp;
    if (!result.socket) {
      steps.SocketFailed(address, platform::LastSocketError());
      return result;
    }
    if (!steps.PrepareSocket(result.socket.Get(), address)) {
      result.socket.Reset();
      return result;
    }
    if (options.nonBlocking) platform::SetNonBlocking(result.socket.Get(), true);
    for (;;) {  // the same socket for each retry
      int error = platform::ConnectAddress(result.socket.Get(), address);
      if (error == 0 || error == EISCONN) return result;
      // Still running (a retry after an interruption finds the first attempt so).
      if (error == EALREADY || (options.nonBlocking && (error == EINPROGRESS || error == EWOULDBLOCK))) {
        int waitError = 0;
        const platform::ConnectWait how = platform::WaitForConnect(result.socket.Get(), options.waitMs, waitError);
        if (how == platform::ConnectWait::kConnected) return result;
        steps.ConnectWaitFailed(address, how, waitError);
        result.socket.Reset();
        result.error = how == platform::ConnectWait::kTimeout ? ETIMEDOUT : waitError;
        if (how != platform::ConnectWait::kTimeout) next = ConnectRetry::kNextAddress;
        return result;
      }
      next = NextStepAfter(error, addressInUseRetries);
      steps.ConnectCallFailed(address, error, next);
      if (next == ConnectRetry::kSameSocket) continue;
      result.socket.Reset();
      result.error = error;
      if (next == ConnectRetry::kNewSocket) break;
      return result;
    }
  }
}

}  // namespace

ConnectResult ConnectToFirst(const std::vector<platform::SocketAddress>& addresses, const ConnectOptions& options,
                             IConnectSteps& steps) {
  ConnectResult result;
  result.error = EHOSTUNREACH;
  for (const platform::SocketAddress& address : addresses) {
    ConnectRetry next = ConnectRetry::kGiveUp;
    result = ConnectTo(address, options, steps, next);
    // A refused address may have a sibling of the other family that answers; a time-out
    // has used up the caller's wait.
    if (result.socket || next != ConnectRetry::kNextAddress) break;
  }
  return result;
}

TunnelAnswer OpenProxyTunnel(platform::SocketHandle socket, const std::string& target, bool withCredentials,
                             const std::string& user, const std::string& password, int deadlineMs) {
  TunnelAnswer answer;
  const std::string request = ProxyTunnelRequest(target, withCredentials, user, password);
  if (!platform::SendAll(socket, request.data(), request.size())) {
    answer.outcome = TunnelAnswer::Outcome::kSendFailed;
    answer.error = platform::LastSocketError();
    return answer;
  }
  const uint64_t started = platform::TickCount64();
  std::string received;
  size_t headEnd = std::string::npos;
  char buffer[2048];
  while (headEnd == std::string::npos) {
    if (received.size() >= kMaxTunnelHead) {
      answer.outcome = TunnelAnswer::Outcome::kTooLong;
      answer.head = received;
      return answer;
    }
    if (deadlineMs >= 0) {
      const uint64_t elapsed = platform::TickCount64() - started;
      const int left = elapsed >= static_cast<uint64_t>(deadlineMs) ? 0 : deadlineMs - static_cast<int>(elapsed);
      if (left == 0 || platform::WaitReady(socket, false, left) <= 0) {
        answer.head = received;
        answer.error = ETIMEDOUT;
        return answer;
      }
    }
    const long count = platform::Receive(socket, buffer, sizeof(buffer));
    if (count <= 0) {
      answer.head = received;
      answer.error = count < 0 ? platform::LastSocketError() : 0;
      return answer;
    }
    // The blank line may straddle two receives.
    const size_t from = received.size() >= 3 ? received.size() - 3 : 0;
    received.append(buffer, static_cast<size_t>(count));
    const size_t blank = received.find("\r\n\r\n", from);
    if (blank != std::string::npos) headEnd = blank + 4;
  }
  answer.head = received.substr(0, headEnd);
  answer.status = answer.head.size() > 12 ? std::atoi(answer.head.c_str() + 9) : 0;
  if (answer.status < 200 || answer.status > 299) {
    answer.outcome = TunnelAnswer::Outcome::kRefused;
  } else if (received.size() > headEnd) {
    // Nothing may come before the server's own handshake answer.
    answer.outcome = TunnelAnswer::Outcome::kDataAfterGrant;
  } else {
    answer.outcome = TunnelAnswer::Outcome::kOpen;
  }
  return answer;
}
