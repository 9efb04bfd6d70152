// Sockets for the HTTP client (TCP over IPv4) and the SOAP transport (TCP or UDP,
// IPv4 and IPv6): the handle type, the last socket error and the few calls they make, so that code above this folder never includes
// the system's socket headers. Error numbers are errno values; "would block / in
// progress", "interrupted" and "address in use" are EWOULDBLOCK/EINPROGRESS, EINTR and
// EADDRINUSE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace platform {

using SocketHandle = int;
inline constexpr SocketHandle kInvalidSocket = -1;

// The calling thread's last socket error.
int LastSocketError();

// A new IPv4 stream socket that programs started later do not inherit;
// kInvalidSocket (LastSocketError set) on failure.
SocketHandle CreateTcpSocket();
// False (LastSocketError set) when the system refuses to close the handle.
bool CloseSocket(SocketHandle socket);
bool SetNonBlocking(SocketHandle socket, bool nonBlocking);
// Time limits of single receive and send calls; a call that runs out fails with
// EWOULDBLOCK. 0 means no limit.
bool SetReceiveTimeout(SocketHandle socket, int milliseconds);
bool SetSendTimeout(SocketHandle socket, int milliseconds);
// Small writes go out at once instead of waiting for the peer's acknowledgement.
bool SetNoDelay(SocketHandle socket);

// An IPv4 address in network byte order.
using Ipv4Address = uint32_t;

// The first IPv4 address of `host`; false with the resolver's error code.
bool ResolveIpv4(const std::string& host, Ipv4Address& address, int& error);
// Dotted decimal text ("10.0.0.1") as an address; false for anything else.
bool ParseIpv4(const std::string& text, Ipv4Address& address);
// "%d.%d.%d.%d".
std::string FormatIpv4(Ipv4Address address);

// Starts or makes a connection; 0 on success, else the error number (EINPROGRESS
// for a non-blocking socket whose connection is under way).
int Connect(SocketHandle socket, Ipv4Address address, uint16_t port);

enum class ConnectWait {
  kConnected,    // the connection is up
  kFailed,       // the connection attempt failed; `error` holds why
  kQueryFailed,  // the socket's own error could not be read; `error` holds why
  kTimeout,      // nothing happened within the time-out
  kWaitFailed,   // waiting itself failed; `error` holds why
};
// Waits up to `timeoutMs` (-1: as long as it takes) for a connection started on a
// non-blocking socket.
ConnectWait WaitForConnect(SocketHandle socket, int timeoutMs, int& error);

// Sends all `size` bytes (several system calls when the kernel takes less at once);
// true when everything went out. A peer that has gone away is an error, never a
// signal that ends the process.
bool SendAll(SocketHandle socket, const void* data, size_t size);
// One receive of up to `size` bytes, restarted when a signal interrupts it: the
// count received, 0 when the peer closed the connection, -1 on error.
long Receive(SocketHandle socket, void* buffer, size_t size);

// ---- any address family (the SOAP transport)

// One address as the resolver gives it, with the socket type and protocol to use it.
struct SocketAddress {
  int family = 0;
  int type = 0;
  int protocol = 0;
  uint32_t length = 0;
  alignas(16) unsigned char storage[128] = {};
};

// The addresses of `host` (name or numeric, IPv4 or IPv6) for `port`, in the
// resolver's order: 0, or the resolver's error code (ResolverErrorText tells it).
int ResolveAddresses(const std::string& host, int port, bool datagram,
                     std::vector<SocketAddress>& addresses);
std::string ResolverErrorText(int error);
// The numeric host of an address ("10.0.0.1", "::1").
std::string FormatAddress(const SocketAddress& address);

// A socket for `address` that programs started later do not inherit; empty with
// LastSocketError set on failure.
UniqueFd CreateSocketFor(const SocketAddress& address);
// One connect call: 0, or the error number (EINPROGRESS for a non-blocking socket
// whose connection is under way, EINTR when a signal cut it short).
int ConnectAddress(SocketHandle socket, const SocketAddress& address);
// Waits up to `timeoutMs` (-1: no limit) until the socket can be read (or written):
// > 0 ready, 0 timed out, < 0 failed (LastSocketError set). A wait cut short by a
// signal goes on.
int WaitReady(SocketHandle socket, bool forWriting, int timeoutMs);
// The socket's pending error (0 after a completed connect); false with `error` set
// to why it could not be read.
bool PendingError(SocketHandle socket, int& error);
// One send of up to `size` bytes; a peer that has gone away is an error, never a
// signal that ends the process. The count sent, or -1 (LastSocketError set).
long SendSome(SocketHandle socket, const void* data, size_t size);
// Receive that never waits: -1 with LastSocketError() EAGAIN when nothing is there yet.
long ReceiveNow(SocketHandle socket, void* buffer, size_t size);
// Whether something waits to be received, without taking it or waiting.
bool DataWaiting(SocketHandle socket);
// Whether an idle connection is still fit for a new request: the peer has neither
// closed it nor sent anything unasked, and it has not failed. Never waits.
bool IdleConnectionUsable(SocketHandle socket);

}  // namespace platform
