// IPv4 datagram sockets for the P2P client: one owning handle type with the few calls
// the client makes, so that code above this folder never includes the system's socket
// headers. Error numbers are errno values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/socket.h"
#include "platform/unique_fd.h"

namespace platform {

// An IPv4 address (network byte order) and a port (host byte order).
struct UdpEndpoint {
  Ipv4Address ip = 0;
  uint16_t port = 0;

  bool operator==(const UdpEndpoint& other) const = default;
  bool IsSet() const { return ip != 0 && port != 0; }
  // "%s:%d".
  std::string ToString() const;
};

// The largest payload one IPv4 UDP datagram can carry.
inline constexpr size_t kMaxUdpPayload = 65507;

class UdpSocket {
 public:
  // A new socket (closing any held one) that programs started later do not inherit;
  // false (LastSocketError set) on failure.
  bool Open();
  bool IsOpen() const { return fd_.Valid(); }
  void Close() { fd_.Reset(); }
  // Time limit of one receive; a receive that runs out fails with EWOULDBLOCK.
  bool SetReceiveTimeout(int milliseconds);
  // Binds to `ip` (0: every local interface) and `port` (0: one the system picks).
  bool Bind(Ipv4Address ip, uint16_t port);
  // The address the socket is bound to.
  bool LocalEndpoint(UdpEndpoint& endpoint) const;
  // Sends one datagram; true when the system took all of it.
  bool SendTo(const void* data, size_t size, const UdpEndpoint& to);
  bool SendTo(const std::string& datagram, const UdpEndpoint& to) {
    return SendTo(datagram.data(), datagram.size(), to);
  }
  // Receives one datagram of at most `size` bytes (a longer one is cut): its length,
  // or -1 (LastSocketError set; EWOULDBLOCK when the time-out ran out). Restarted when
  // a signal interrupts it.
  long ReceiveFrom(void* buffer, size_t size, UdpEndpoint& from);

 private:
  UniqueFd fd_;
};

// Whether a receive error is the time-out running out.
bool IsReceiveTimeout(int error);
// The local address the system would send from to reach `to` (nothing is sent).
bool LocalAddressToward(const UdpEndpoint& to, Ipv4Address& local);

}  // namespace platform
