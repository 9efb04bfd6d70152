#include "platform/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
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

bool UdpSocket::SetReceiveBuffer(int bytes) {
  return ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)) == 0;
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

struct UdpBatch::Headers {
  std::unique_ptr<mmsghdr[]> messages;
  std::unique_ptr<iovec[]> vectors;
  std::unique_ptr<sockaddr_in[]> addresses;
};

UdpBatch::UdpBatch(size_t count, size_t size)
    : count_(count),
      size_(size),
      buffers_(std::make_unique_for_overwrite<char[]>(count * size)),
      headers_(std::make_unique<Headers>()) {
  headers_->messages = std::make_unique<mmsghdr[]>(count);
  headers_->vectors = std::make_unique<iovec[]>(count);
  headers_->addresses = std::make_unique<sockaddr_in[]>(count);
  for (size_t i = 0; i < count; ++i) {
    headers_->vectors[i] = iovec{buffers_.get() + i * size, size};
    msghdr& header = headers_->messages[i].msg_hdr;
    header = msghdr{};
    header.msg_iov = &headers_->vectors[i];
    header.msg_iovlen = 1;
    header.msg_name = &headers_->addresses[i];
    header.msg_namelen = sizeof(sockaddr_in);
  }
}

UdpBatch::~UdpBatch() = default;

size_t UdpBatch::Length(size_t i) const {
  return headers_->messages[i].msg_len;
}

UdpEndpoint UdpBatch::Peer(size_t i) const {
  return FromSockaddr(headers_->addresses[i]);
}

void UdpBatch::Commit(size_t length, const UdpEndpoint& to) {
  if (used_ >= count_) return;
  headers_->vectors[used_].iov_len = length;
  headers_->addresses[used_] = ToSockaddr(to);
  headers_->messages[used_].msg_len = static_cast<unsigned>(length);
  ++used_;
}

bool UdpSocket::WaitReadable(int milliseconds) {
  pollfd entry{fd_.Get(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, milliseconds);
  } while (ready < 0 && errno == EINTR);
  return ready > 0 && (entry.revents & POLLIN) != 0;
}

int UdpSocket::ReceiveMany(UdpBatch& batch) {
  UdpBatch::Headers& headers = *batch.headers_;
  for (size_t i = 0; i < batch.count_; ++i) {
    headers.vectors[i].iov_len = batch.size_;
    headers.messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
  }
  int received;
  do {
    received = ::recvmmsg(fd_.Get(), headers.messages.get(), static_cast<unsigned>(batch.count_),
                          MSG_DONTWAIT, nullptr);
  } while (received < 0 && errno == EINTR);
  if (received < 0) {
    batch.used_ = 0;
    return IsReceiveTimeout(errno) ? 0 : -1;
  }
  batch.used_ = static_cast<size_t>(received);
  return received;
}

bool UdpSocket::SendMany(UdpBatch& batch) {
  UdpBatch::Headers& headers = *batch.headers_;
  size_t done = 0;
  bool ok = true;
  while (done < batch.used_) {
    const int sent = ::sendmmsg(fd_.Get(), headers.messages.get() + done,
                                static_cast<unsigned>(batch.used_ - done), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(sent);
  }
  // Slots go back to their full size for a later receive.
  for (size_t i = 0; i < batch.used_; ++i) headers.vectors[i].iov_len = batch.size_;
  batch.used_ = 0;
  return ok;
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
