/*
 * Wraps the POSIX socket calls declared in socket.h so that each returns a plain value or errno
 * number and callers never include system headers. The IPv4 helpers (CreateTcpSocket, ResolveIpv4,
 * Connect, WaitForConnect) work with a 32-bit address in network order. The SocketAddress helpers
 * (ResolveAddresses, CreateSocketFor, ConnectAddress, WaitReady, PendingError) carry any family in
 * an opaque storage buffer. A non-blocking connect is followed by a wait for writability and then
 * a read of SO_ERROR. Sends pass MSG_NOSIGNAL, so a vanished peer yields EPIPE rather than
 * SIGPIPE.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace platform {

int LastSocketError() { return errno; }

SocketHandle CreateTcpSocket() {
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
}

// EINTR counts as success because the descriptor is already gone.
bool CloseSocket(SocketHandle socket) {
  // Linux releases the descriptor even when close reports EINTR, so it is never
  // retried (a retry could close a descriptor another thread just opened).
  return ::close(socket) == 0 || errno == EINTR;
}

bool SetNonBlocking(SocketHandle socket, bool nonBlocking) {
  // Reads the current status flags so that only O_NONBLOCK changes and the other flags are kept.
  int flags = ::fcntl(socket, F_GETFL, 0);
  if (flags < 0) return false;
  flags = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return ::fcntl(socket, F_SETFL, flags) == 0;
}

namespace {

// Splits milliseconds into a timeval: 2500 gives tv_sec 2 and tv_usec 500000. A value of 0 gives a
// zero timeval, which the kernel treats as no limit.
bool SetTimeout(SocketHandle socket, int option, int milliseconds) {
  timeval tv{};
  tv.tv_sec = milliseconds / 1000;
  tv.tv_usec = (milliseconds % 1000) * 1000;
  return ::setsockopt(socket, SOL_SOCKET, option, &tv, sizeof(tv)) == 0;
}

}  // namespace

bool SetReceiveTimeout(SocketHandle socket, int milliseconds) {
  return SetTimeout(socket, SO_RCVTIMEO, milliseconds);
}

bool SetSendTimeout(SocketHandle socket, int milliseconds) {
  return SetTimeout(socket, SO_SNDTIMEO, milliseconds);
}

bool SetNoDelay(SocketHandle socket) {
  int on = 1;
  return ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == 0;
}

bool ResolveIpv4(const std::string& host, Ipv4Address& address, int& error) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  // No service is asked for, only the host. The error is an EAI_* resolver code, not an errno
  // value.
  error = ::getaddrinfo(host.c_str(), nullptr, &hints, &result);
  if (error != 0) return false;
  bool found = false;
  for (addrinfo* entry = result; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET && entry->ai_addr != nullptr) {
      // sin_addr.s_addr is already in network order, so it is copied unchanged.
      address = reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr;
      found = true;
      break;
    }
  }
  ::freeaddrinfo(result);
  // Reached only when the list held no usable AF_INET entry; callers still get a resolver code to
  // report.
  if (!found) error = EAI_NONAME;
  return found;
}

bool ParseIpv4(const std::string& text, Ipv4Address& address) {
  in_addr parsed{};
  if (::inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
  address = parsed.s_addr;
  return true;
}

std::string FormatIpv4(Ipv4Address address) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&address);
  char text[32];
  std::snprintf(text, sizeof(text), "%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
  return text;
}

int Connect(SocketHandle socket, Ipv4Address address, uint16_t port) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = address;
  target.sin_port = htons(port);
  if (::connect(socket, reinterpret_cast<sockaddr*>(&target), sizeof(target)) == 0) return 0;
  int error = errno;
  // A blocking connect interrupted by a signal goes on in the background; wait for it
  // like for a non-blocking one.
  if (error == EINTR) {
    int waitError = 0;
    // With a -1 time-out the wait cannot end in kTimeout, so any result other than kConnected has
    // set waitError.
    return WaitForConnect(socket, -1, waitError) == ConnectWait::kConnected ? 0 : waitError;
  }
  return error;
}

ConnectWait WaitForConnect(SocketHandle socket, int timeoutMs, int& error) {
  pollfd entry{};
  entry.fd = socket;
  entry.events = POLLOUT;
  int ready;
  do {
    // Each restart after EINTR waits the full time-out again.
    ready = ::poll(&entry, 1, timeoutMs < 0 ? -1 : timeoutMs);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) {
    error = errno;
    return ConnectWait::kWaitFailed;
  }
  if (ready == 0) return ConnectWait::kTimeout;
  // POLLOUT is reported for a failed connect as well, so only SO_ERROR tells success from failure.
  int socketError = 0;
  socklen_t length = sizeof(socketError);
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &socketError, &length) != 0) {
    error = errno;
    return ConnectWait::kQueryFailed;
  }
  if (socketError != 0) {
    error = socketError;
    return ConnectWait::kFailed;
  }
  return ConnectWait::kConnected;
}

bool SendAll(SocketHandle socket, const void* data, size_t size) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    // The kernel may accept fewer bytes than asked; the loop advances past what it took and sends
    // the rest.
    ssize_t sent = ::send(socket, next, size, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    next += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

long Receive(SocketHandle socket, void* buffer, size_t size) {
  ssize_t received;
  do {
    received = ::recv(socket, buffer, size, 0);
  } while (received < 0 && errno == EINTR);
  return static_cast<long>(received);
}

long ReceiveNow(SocketHandle socket, void* buffer, size_t size) {
  ssize_t received;
  do {
    // MSG_DONTWAIT makes only this call non-blocking, whatever O_NONBLOCK says.
    received = ::recv(socket, buffer, size, MSG_DONTWAIT);
  } while (received < 0 && errno == EINTR);
  return static_cast<long>(received);
}

int ResolveAddresses(const std::string& host, int port, bool datagram,
                     std::vector<SocketAddress>& addresses) {
  addresses.clear();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = datagram ? SOCK_DGRAM : SOCK_STREAM;
  addrinfo* found = nullptr;
  // The port goes to the resolver as a decimal service string, so 443 becomes "443".
  const std::string service = std::to_string(port);
  const int error = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  // Frees the list on every return path; a null list never reaches freeaddrinfo, because
  // unique_ptr skips its deleter for null.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(found, ::freeaddrinfo);
  if (error != 0) return error;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    // Entries with no address, or one longer than the 128-byte storage, are skipped.
    if (entry->ai_addr == nullptr || entry->ai_addrlen > sizeof(SocketAddress::storage)) continue;
    SocketAddress address;
    address.family = entry->ai_family;
    address.type = entry->ai_socktype;
    address.protocol = entry->ai_protocol;
    address.length = static_cast<uint32_t>(entry->ai_addrlen);
    std::memcpy(address.storage, entry->ai_addr, entry->ai_addrlen);
    addresses.push_back(address);
  }
  // EAI_NONAME when every entry was skipped, so success always means at least one address.
  return addresses.empty() ? EAI_NONAME : 0;
}

std::string ResolverErrorText(int error) { return ::gai_strerror(error); }

std::string FormatAddress(const SocketAddress& address) {
  // INET6_ADDRSTRLEN fits IPv6 and IPv4 text alike. Other families give "".
  char text[INET6_ADDRSTRLEN] = "";
  const void* raw = nullptr;
  if (address.family == AF_INET6) {
    raw = &reinterpret_cast<const sockaddr_in6*>(address.storage)->sin6_addr;
  } else if (address.family == AF_INET) {
    raw = &reinterpret_cast<const sockaddr_in*>(address.storage)->sin_addr;
  }
  if (raw == nullptr || ::inet_ntop(address.family, raw, text, sizeof(text)) == nullptr) return "";
  return text;
}

UniqueFd CreateSocketFor(const SocketAddress& address) {
  // SOCK_CLOEXEC is OR'd into the socket type, which Linux accepts in that argument.
  return UniqueFd(::socket(address.family, address.type | SOCK_CLOEXEC, address.protocol));
}

int ConnectAddress(SocketHandle socket, const SocketAddress& address) {
  if (::connect(socket, reinterpret_cast<const sockaddr*>(address.storage), address.length) == 0) {
    return 0;
  }
  return errno;
}

int WaitReady(SocketHandle socket, bool forWriting, int timeoutMs) {
  pollfd entry{socket, static_cast<short>(forWriting ? POLLOUT : POLLIN), 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, timeoutMs < 0 ? -1 : timeoutMs);
    // Returns poll's own count. After EINTR the full time-out starts again.
    if (ready >= 0 || errno != EINTR) return ready;
  }
}

bool PendingError(SocketHandle socket, int& error) {
  int pending = 0;
  socklen_t length = sizeof(pending);
  // Reading SO_ERROR also clears it, so a second call reports 0.
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) {
    error = errno;
    return false;
  }
  error = pending;
  return true;
}

long SendSome(SocketHandle socket, const void* data, size_t size) {
  return static_cast<long>(::send(socket, data, size, MSG_NOSIGNAL));
}

bool DataWaiting(SocketHandle socket) {
  char next = 0;
  // A peer that closed (0) and an error (-1) both count as nothing waiting.
  return ::recv(socket, &next, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

bool IdleConnectionUsable(SocketHandle socket) {
  char next = 0;
  const ssize_t peeked = ::recv(socket, &next, 1, MSG_PEEK | MSG_DONTWAIT);
  // Only "nothing there yet" counts as usable. A waiting byte, an orderly close (0) or any other
  // error all make the connection unfit.
  return peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace platform
