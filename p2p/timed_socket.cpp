#include "p2p/timed_socket.h"

#include <cstdio>

#include "common/log4c.h"
#include "platform/clock.h"

namespace p2p {

bool CTimedSocket::OpenTimed(int timeoutMs, platform::Ipv4Address bindIp) {
  if (!Open()) {
    LogEvent("[ERROR]: Create socket failed!Error code is:%d.", platform::LastSocketError());
    return false;
  }
  if (!SetReceiveTimeout(timeoutMs)) {
    LogEvent("[ERROR]: Set recv timeout failed!Error code is:%d.", platform::LastSocketError());
    Close();
    return false;
  }
  // A window of answers arrives at once; room for many of them keeps a burst from
  // being lost in this machine's own buffer. Less room than asked is no failure.
  SetReceiveBuffer(kReceiveBufferBytes);
  if (bindIp != 0 && !Bind(bindIp, 0)) {
    LogEvent("[ERROR]: Create socket failed!Error code is:%d.", platform::LastSocketError());
    Close();
    return false;
  }
  return true;
}

bool CTimedSocket::ReceiveAny(uint64_t deadlineTick, std::vector<char>& buffer,
                              CP2PMessage& message, platform::UdpEndpoint& sender,
                              const char* errorFormat) {
  if (platform::TickCount64() >= deadlineTick) return false;
  const long received = ReceiveFrom(buffer.data(), buffer.size(), sender);
  if (received < 0) {
    const int error = platform::LastSocketError();
    if (errorFormat != nullptr && !platform::IsReceiveTimeout(error)) LogEvent(errorFormat, error);
    return false;
  }
  message = CP2PMessage::Parse(buffer.data(), static_cast<size_t>(received));
  return true;
}

bool CTimedSocket::ReceiveFromPeer(const platform::UdpEndpoint& from, uint64_t deadlineTick,
                                   std::vector<char>& buffer, CP2PMessage& message) {
  // Datagrams from others are dropped without ending the wait, but the wait as a
  // whole keeps its deadline, so a flood of them cannot hold the caller.
  platform::UdpEndpoint sender;
  while (ReceiveAny(deadlineTick, buffer, message, sender, nullptr)) {
    if (!from.IsSet() || sender == from) return true;
  }
  return false;
}

platform::UdpEndpoint EndpointOf(const std::string& ip, uint16_t port) {
  platform::UdpEndpoint endpoint;
  if (!ip.empty() && platform::ParseIpv4(ip, endpoint.ip)) endpoint.port = port;
  return endpoint;
}

const char* IpText(const platform::UdpEndpoint& endpoint, std::string& holder) {
  holder = platform::FormatIpv4(endpoint.ip);
  return holder.c_str();
}

bool IsLocalNetwork(platform::Ipv4Address ip) {
  const std::string text = platform::FormatIpv4(ip);
  unsigned a = 0;
  unsigned b = 0;
  if (std::sscanf(text.c_str(), "%u.%u", &a, &b) != 2) return false;
  return a == 10 || a == 127 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
         (a == 169 && b == 254);
}

}  // namespace p2p
