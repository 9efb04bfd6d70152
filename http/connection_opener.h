// Opening a connection that carries HTTP, written once for every HTTP user of the
// process (the download sockets and the SOAP transport): the host's addresses in turn,
// a connect that waits no longer than its time-out, and the proxy's CONNECT tunnel
// (the TLS handshake that follows is CTlsChannel's). Each user keeps the log lines and faults its own callers know: the
// opener tells it how each step went, through IConnectSteps and the results below.
#pragma once

#include <string>
#include <vector>

#include "platform/socket.h"
#include "platform/unique_fd.h"

// What a failed connect call leads to.
enum class ConnectRetry {
  kSameSocket,  // interrupted: the call is made again on the same socket
  kNewSocket,   // the local address is in use: a new socket starts over
  kNextAddress, // any other failure: the host's next address, if any
  kGiveUp,      // nothing more is tried
};

// The steps of a connect, as the user of the opener reports them. Every operation has
// a do-nothing default.
class IConnectSteps {
 public:
  virtual ~IConnectSteps() = default;
  // The user's options on a new socket for `address`; false (reported by the user) ends
  // the connect.
  virtual bool PrepareSocket(platform::SocketHandle socket, const platform::SocketAddress& address) {
    (void)socket;
    (void)address;
    return true;
  }
  // No socket could be made for `address` (`error`); the connect ends.
  virtual void SocketFailed(const platform::SocketAddress& address, int error) {
    (void)address;
    (void)error;
  }
  // The connect call to `address` failed with `error`, and `next` follows.
  virtual void ConnectCallFailed(const platform::SocketAddress& address, int error, ConnectRetry next) {
    (void)address;
    (void)error;
    (void)next;
  }
  // The wait for a connect in progress ended without a connection (`how`, `error`).
  virtual void ConnectWaitFailed(const platform::SocketAddress& address, platform::ConnectWait how, int error) {
    (void)address;
    (void)how;
    (void)error;
  }
};

struct ConnectOptions {
  // The socket does not block while it connects, and a connect in progress is waited
  // for at most `waitMs` (-1: as long as it takes).
  bool nonBlocking = false;
  int waitMs = -1;
};

struct ConnectResult {
  platform::UniqueFd socket;  // open on success (still non-blocking when asked so)
  // Why the last attempt failed: ETIMEDOUT for a wait that ran out, 0 when a socket
  // could not be made or prepared (reported through the steps).
  int error = 0;
};

// Connects to `addresses` in turn until one answers. A refused address leaves the next
// one; a wait that runs out has used up the caller's time and ends the connect, as does
// a socket that cannot be made or prepared. A local address in use starts over with a
// new socket a few times.
ConnectResult ConnectToFirst(const std::vector<platform::SocketAddress>& addresses, const ConnectOptions& options,
                             IConnectSteps& steps);

// The proxy's answer to a tunnel request.
struct TunnelAnswer {
  enum class Outcome {
    kOpen,            // 2xx: the server's bytes come through the socket from here on
    kRefused,         // another status (a 407 asks for credentials): see `head`
    kSendFailed,      // the request could not be sent (`error`)
    kNoAnswer,        // the proxy closed, failed (`error`) or stayed silent for too long
    kTooLong,         // no blank line within the limit of a head
    kDataAfterGrant,  // bytes followed the grant before the server's handshake
  };
  Outcome outcome = Outcome::kNoAnswer;
  int status = 0;    // the proxy's status code; 0 when none came
  std::string head;  // the answer's head up to its blank line (what came, when it broke)
  int error = 0;
};

// Asks the HTTP proxy on `socket` for a tunnel to `target` ("host:port"), with Basic
// credentials when `withCredentials`, and reads its answer head from whole receives,
// waiting for it no longer than `deadlineMs` in all (-1: the socket's own time-out for
// each receive).
TunnelAnswer OpenProxyTunnel(platform::SocketHandle socket, const std::string& target, bool withCredentials,
                             const std::string& user, const std::string& password, int deadlineMs);
