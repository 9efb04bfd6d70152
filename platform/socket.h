// TCP sockets over IPv4 for the HTTP client: the handle type, the last socket error
// and the few calls the client makes, so that code above this folder never includes
// the system's socket headers. Error numbers are errno values; "would block / in
// progress", "interrupted" and "address in use" are EWOULDBLOCK/EINPROGRESS, EINTR and
// EADDRINUSE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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
// Waits up to `timeoutSeconds` for a connection started on a non-blocking socket.
ConnectWait WaitForConnect(SocketHandle socket, int timeoutSeconds, int& error);

// Sends all `size` bytes (several system calls when the kernel takes less at once);
// true when everything went out. A peer that has gone away is an error, never a
// signal that ends the process.
bool SendAll(SocketHandle socket, const void* data, size_t size);
// One receive of up to `size` bytes, restarted when a signal interrupts it: the
// count received, 0 when the peer closed the connection, -1 on error.
long Receive(SocketHandle socket, void* buffer, size_t size);

}  // namespace platform
