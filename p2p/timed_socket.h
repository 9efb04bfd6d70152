// The datagram socket every part of the peer protocol uses: a receive time-out, an
// optional local address to bind to, and waits bounded by a deadline in which
// datagrams from others than the expected sender are dropped. Also the address
// helpers the sessions and the accept services share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "p2p/message.h"
#include "platform/udp_socket.h"

namespace p2p {

class CTimedSocket : public platform::UdpSocket {
 public:
  static constexpr int kReceiveBufferBytes = 4 * 1024 * 1024;
  // Opens the socket with a receive time-out, bound to `bindIp` (any port) when that
  // is set; false (logged, the socket closed) when it cannot be made.
  bool OpenTimed(int timeoutMs, platform::Ipv4Address bindIp);
  // One datagram from anyone within the time left until `deadlineTick`. False on
  // time-out or error (an error other than the time-out logged with `errorFormat`,
  // which takes the error code; nothing logged when it is null).
  bool ReceiveAny(uint64_t deadlineTick, std::vector<char>& buffer, CP2PMessage& message,
                  platform::UdpEndpoint& sender, const char* errorFormat);
  // One datagram from `from` (any sender when unset) within the time left until
  // `deadlineTick`; datagrams from others are dropped. False on time-out.
  bool ReceiveFromPeer(const platform::UdpEndpoint& from, uint64_t deadlineTick,
                       std::vector<char>& buffer, CP2PMessage& message);
};

// "a.b.c.d" and a port as an endpoint; unset when the text is no address.
platform::UdpEndpoint EndpointOf(const std::string& ip, uint16_t port);
// The dotted address of `endpoint`, kept in `holder` for a log line's "%s".
const char* IpText(const platform::UdpEndpoint& endpoint, std::string& holder);
// Loopback, private and link-local ranges: where a machine behind our own router
// speaks from.
bool IsLocalNetwork(platform::Ipv4Address ip);

}  // namespace p2p
