// The socket steps of the SOAP runtime as the updater runs them. The runtime keeps
// its HTTP and XML handling; the connect, send and receive steps are ours, so that
// sends go out in small pieces and every socket failure reaches the log with host,
// port and system error code: enough to diagnose a customer's network from the log.
// An "https" endpoint is reached over TLS (through a proxy by CONNECT) with the checks
// of common/tls_channel.h; a certificate that does not verify fails the connect step
// as an unreachable host does, so the next host is tried.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/live_conf.h"

struct soap;

// Sends are cut into pieces of at most this many bytes.
inline constexpr size_t kSoapSendPieceSize = 500;

// Installs our connect, send, receive, close and header steps on a runtime context. Every
// command does this at construction, so every proxy call goes through them. The
// header step keeps a cookie's path as the server named it (empty when it named none)
// instead of the runtime's default, the path of the request.
void InstallSoapTransport(struct soap* soap);

// Gives the context's connect, send and receive steps these waits (each at least
// 1 ms). A step that waits longer fails as a TCP error would, which the command layer
// takes as this host's failure.
void SetSoapTimeouts(struct soap* soap, const SoapTimeouts& timeouts);

// One Set-Cookie line: the cookie's name and value (quotes removed) and the Path
// attribute as the server gave it, empty when it named none (a path that does not
// start with '/' names none). Nothing when the line holds no name=value pair.
struct SetCookieLine {
  std::string name;
  std::string value;
  std::string path;
};
std::optional<SetCookieLine> ParseSetCookieLine(std::string_view text);

// Sends `size` bytes from `data` through `sendPiece` in pieces of at most
// kSoapSendPieceSize bytes, going on after a partial send. `sendPiece` returns the
// bytes it sent, or -1 with errno set. Returns 0, or the errno of the failed piece
// (an interrupted send is repeated, not failed).
using SoapSendPiece = long (*)(void* context, const char* data, size_t size);
int SendInPieces(const char* data, size_t size, SoapSendPiece sendPiece, void* context);

// The socket send that the send step uses: (socket, data, size) -> bytes sent, or -1
// with errno. nullptr restores the system's. For tests that watch the pieces.
using SoapSocketSend = long (*)(int socket, const char* data, size_t size);
void SetSoapSocketSendForTesting(SoapSocketSend send);

// The runtime's connect-and-send-headers step with logging, which the generated
// proxies call in place of the runtime's own soap_connect. `endpoints` may hold several
// URLs separated by blanks: each is tried in turn until one does not fail at TCP level.
extern "C" int kt_soap_connect(struct soap* soap, const char* endpoints, const char* action);
