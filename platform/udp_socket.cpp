#include "platform/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

#include <cstdio>

namespace platform {

namespace {

sockaddr_in ToSockaddr(const UdpEndpoint& endpoint) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = endpoint.ip;
  address.sin_port = htons(endpoint.port);
  return address;
}

UdpEndpoint FromSockaddr(const sockaddr_in& address) {
  return UdpEndpoint{address.sin_addr.s_addr, ntohs(address.sin_port)};
}

}  // namespace

std::string UdpEndpoint::ToString() const {
  return FormatIpv4(ip) + ":" + std::to_string(port);
}

bool UdpSocket::Open() {
  fd_.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  return fd_.Valid();
}

bool UdpSocket::SetReceiveTimeout(int milliseconds) {
  return platform::SetReceiveTimeout(fd_.Get(), milliseconds);
}

bool UdpSocket::Bind(Ipv4Address ip, uint16_t port) {
  const sockaddr_in address = ToSockaddr(UdpEndpoint{ip, port});
  return ::bind(fd_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

bool UdpSocket::LocalEndpoint(UdpEndpoint& endpoint) const {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  endpoint = FromSockaddr(address);
  return true;
}

bool UdpSocket::SendTo(const void* data, size_t size, const UdpEndpoint& to) {
  const sockaddr_in address = ToSockaddr(to);
  ssize_t sent;
  do {
    sent = ::sendto(fd_.Get(), data, size, MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } while (sent < 0 && errno == EINTR);
  return sent >= 0 && static_cast<size_t>(sent) == size;
}

long UdpSocket::ReceiveFrom(void* buffer, size_t size, UdpEndpoint& from) {
  sockaddr_in address{};
  ssize_t received;
  do {
    socklen_t length = sizeof(address);
    received =
        ::recvfrom(fd_.Get(), buffer, size, 0, reinterpret_cast<sockaddr*>(&address), &length);
  } while (received < 0 && errno == EINTR);
  if (received >= 0) from = FromSockaddr(address);
  return static_cast<long>(received);
}

bool IsReceiveTimeout(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

bool LocalAddressToward(const UdpEndpoint& to, Ipv4Address& local) {
  // Connecting a datagram socket sends nothing; it only makes the system choose the
  // route, and with it the source address.
  const int handle = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (handle < 0) return false;
  UdpEndpoint target = to;
  if (target.port == 0) target.port = 9;
  const sockaddr_in address = ToSockaddr(target);
  sockaddr_in bound{};
  socklen_t length = sizeof(bound);
  const bool ok =
      ::connect(handle, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(handle, reinterpret_cast<sockaddr*>(&bound), &length) == 0;
  CloseSocket(handle);
  if (ok) local = bound.sin_addr.s_addr;
  return ok && local != 0;
}

}  // namespace platform
