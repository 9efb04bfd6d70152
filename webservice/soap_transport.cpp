#include "webservice/soap_transport.h"

// The runtime's context holds the socket options it wants set (their names are the
// system's); everything else about sockets goes through the platform layer.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <stdsoap2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/log4c.h"
#include "common/text.h"
#include "common/tls_channel.h"
#include "http/connection_opener.h"
#include "platform/socket.h"
#include "platform/unique_fd.h"

namespace {

// Fault texts of the connect step, as the user sees them for a client fault.
constexpr const char* kConnectFailed = "connect failed in tcp_connect()";

long SystemSocketSend(int socket, const char* data, size_t size) {
  return platform::SendSome(socket, data, size);
}

std::atomic<SoapSocketSend> socketSend{&SystemSocketSend};

// The runtime's own send and receive steps, kept for UDP and file transfers.
std::atomic<int (*)(struct soap*, const char*, size_t)> runtimeSend{nullptr};
std::atomic<size_t (*)(struct soap*, char*, size_t)> runtimeRecv{nullptr};
std::atomic<int (*)(struct soap*, const char*, const char*)> runtimeParseHeader{nullptr};

bool ViaProxy(const struct soap* soap) {
  return soap->proxy_host != nullptr && *soap->proxy_host != '\0';
}

// The TLS channel of each context whose connection is https. A context is used by one
// thread at a time; the lock guards the map, which all contexts share.
std::mutex tlsLock;
std::map<const struct soap*, std::unique_ptr<CTlsChannel>> tlsChannels;  // guarded by tlsLock
std::atomic<int (*)(struct soap*, SOAP_SOCKET)> runtimeCloseSocket{nullptr};

CTlsChannel* TlsOf(const struct soap* soap) {
  std::lock_guard<std::mutex> lock(tlsLock);
  auto found = tlsChannels.find(soap);
  return found == tlsChannels.end() ? nullptr : found->second.get();
}

void SetTls(const struct soap* soap, std::unique_ptr<CTlsChannel> channel) {
  std::lock_guard<std::mutex> lock(tlsLock);
  if (channel) {
    tlsChannels[soap] = std::move(channel);
  } else {
    tlsChannels.erase(soap);
  }
}

// The close step: the channel goes with its socket.
int CloseSocket(struct soap* soap, SOAP_SOCKET socket) {
  SetTls(soap, nullptr);
  return runtimeCloseSocket.load()(soap, socket);
}

// The runtime's time-out convention: > 0 seconds, < 0 microseconds, 0 none.
int PollTimeoutMs(int timeout) {
  if (timeout > 0) return timeout * 1000;
  if (timeout < 0) return static_cast<int>((-static_cast<long long>(timeout) + 999) / 1000);
  return -1;
}

// Waits until `socket` can be read (or written): > 0 ready, 0 timed out, < 0 failed
// (errno set).
int WaitForSocket(int socket, bool forWriting, int timeout) {
  return platform::WaitReady(socket, forWriting, PollTimeoutMs(timeout));
}

// Ends a failed connect: the fault that the command layer shows for client faults,
// the system's text as its detail.
SOAP_SOCKET ConnectFailed(struct soap* soap, const char* text, const char* detail) {
  soap_set_sender_error(soap, text, detail, SOAP_TCP_ERROR);
  return SOAP_INVALID_SOCKET;
}

// Applies the socket options the runtime asks for on this context. False (logged, fault
// set) when one cannot be set.
bool SetSocketOptions(struct soap* soap, int socket, bool udp) {
  int on = 1;
  if (soap->connect_flags & SO_LINGER) {
    linger value{1, soap->linger_time};
    if (::setsockopt(socket, SOL_SOCKET, SO_LINGER, &value, sizeof(value)) != 0) {
      soap->errnum = errno;
      LogEvent("[ERROR]: setsockopt SO_LINGER failed in tcp_connect().");
      soap_set_sender_error(soap, "setsockopt SO_LINGER failed in tcp_connect()", strerror(soap->errnum),
                            SOAP_TCP_ERROR);
      return false;
    }
  }
  if ((soap->connect_flags & ~SO_LINGER) != 0 &&
      ::setsockopt(socket, SOL_SOCKET, soap->connect_flags & ~SO_LINGER, &on, sizeof(on)) != 0) {
    soap->errnum = errno;
    LogEvent("[ERROR]: setsockopt failed in tcp_connect().");
    soap_set_sender_error(soap, "setsockopt failed in tcp_connect()", strerror(soap->errnum), SOAP_TCP_ERROR);
    return false;
  }
  struct Wanted {
    bool wanted;
    int level;
    int name;
    int value;
    const char* line;
    const char* fault;
  } wanted[] = {
      {!udp && ((soap->omode & SOAP_IO_KEEPALIVE) != 0 || soap->tcp_keep_alive != 0), SOL_SOCKET,
       SO_KEEPALIVE, 1, "[ERROR]: setsockopt SO_KEEPALIVE failed in tcp_connect().",
       "setsockopt SO_KEEPALIVE failed in tcp_connect()"},
      {soap->sndbuf > 0, SOL_SOCKET, SO_SNDBUF, soap->sndbuf,
       "[ERROR]: setsockopt SO_SNDBUF failed in tcp_connect().", "setsockopt SO_SNDBUF failed in tcp_connect()"},
      {soap->rcvbuf > 0, SOL_SOCKET, SO_RCVBUF, soap->rcvbuf,
       "[ERROR]: setsockopt SO_RCVBUF failed in tcp_connect().", "setsockopt SO_RCVBUF failed in tcp_connect()"},
      {!udp, IPPROTO_TCP, TCP_NODELAY, 1, "[ERROR]: setsockopt TCP_NODELAY failed in tcp_connect().",
       "setsockopt TCP_NODELAY failed in tcp_connect()"},
      {udp && soap->ipv4_multicast_ttl > 0, IPPROTO_IP, IP_MULTICAST_TTL, soap->ipv4_multicast_ttl,
       "[ERROR]: setsockopt IP_MULTICAST_TTL failed in tcp_connect().",
       "setsockopt IP_MULTICAST_TTL failed in tcp_connect()"},
  };
  for (const Wanted& option : wanted) {
    if (!option.wanted) continue;
    int value = option.value;
    if (::setsockopt(socket, option.level, option.name, &value, sizeof(value)) != 0) {
      soap->errnum = errno;
      LogEvent("%s", option.line);
      soap_set_sender_error(soap, option.fault, strerror(soap->errnum), SOAP_TCP_ERROR);
      return false;
    }
  }
  if (udp && soap->ipv4_multicast_if != nullptr) {
    in_addr address{};
    std::memcpy(&address, soap->ipv4_multicast_if, sizeof(address));
    if (::setsockopt(socket, IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof(address)) != 0) {
      soap->errnum = errno;
      LogEvent("[ERROR]: setsockopt IP_MULTICAST_IF failed in tcp_connect().");
      soap_set_sender_error(soap, "setsockopt IP_MULTICAST_IF failed in tcp_connect()", strerror(soap->errnum),
                            SOAP_TCP_ERROR);
      return false;
    }
  }
  return true;
}

// The line of a connect that failed with `error`.
void LogConnectFailed(bool viaProxy, const char* dotted, int port, int error) {
  LogEvent(viaProxy ? "[ERROR]: Connect to proxy('%s:%d') in gSoap failed!Error code:%d."
                    : "[ERROR]: Connect to server('%s:%d') in gSoap failed!Error code:%d.",
           dotted, port, error);
}

// The address the runtime keeps as its peer (datagrams go there).
void KeepPeer(struct soap* soap, const platform::SocketAddress& address) {
  std::memcpy(&soap->peer.storage, address.storage, std::min<size_t>(address.length, sizeof(soap->peer)));
  soap->peerlen = address.length;
}

// The runtime's side of a connect: the socket options it asks for, the peer address it
// keeps, and the lines and faults of each failure.
class SoapConnectSteps : public IConnectSteps {
 public:
  SoapConnectSteps(struct soap* soap, const char* host, int port, bool viaProxy)
      : soap_(soap), host_(host), port_(port), viaProxy_(viaProxy) {}

  bool PrepareSocket(platform::SocketHandle socket, const platform::SocketAddress& address) override {
    if (!SetSocketOptions(soap_, socket, false)) return false;
    KeepPeer(soap_, address);
    return true;
  }
  void SocketFailed(const platform::SocketAddress&, int error) override {
    soap_->errnum = error;
    LogEvent("[ERROR]: socket failed in tcp_connect().");
    ConnectFailed(soap_, "socket failed in tcp_connect()", strerror(error));
  }
  void ConnectCallFailed(const platform::SocketAddress& address, int error, ConnectRetry next) override {
    LogConnectFailed(viaProxy_, platform::FormatAddress(address).c_str(), port_, error);
    switch (next) {
      case ConnectRetry::kNewSocket:
        LogEvent("[ERROR]: Goto again in tcp_connect() due to error code(%d).", error);
        break;
      case ConnectRetry::kSameSocket:
        LogEvent("[ERROR]: Connect to '%s:%d' failed in tcp_connect()!Error code: %d,retry.", host_, port_, error);
        break;
      case ConnectRetry::kNextAddress:
      case ConnectRetry::kGiveUp:
        soap_->errnum = error;
        LogEvent("[ERROR]: Connect to '%s:%d' failed in tcp_connect()!Error code: %d,return.", host_, port_, error);
        ConnectFailed(soap_, kConnectFailed, strerror(error));
        break;
    }
  }
  // A connect in progress is waited for as a blocking connect would be, but no longer
  // than the connect time-out; one that then turns out to have failed is logged as the
  // connect call's failure.
  void ConnectWaitFailed(const platform::SocketAddress& address, platform::ConnectWait how, int error) override {
    switch (how) {
      case platform::ConnectWait::kConnected:
        break;
      case platform::ConnectWait::kTimeout:
        LogEvent("[ERROR]: Select timeout while connecting to '%s:%d' in tcp_connect(),return.", host_, port_);
        soap_->errnum = 0;
        ConnectFailed(soap_, "Timeout", kConnectFailed);
        break;
      case platform::ConnectWait::kWaitFailed:
        soap_->errnum = error;
        LogEvent("[ERROR]: Select error while connecting to '%s:%d' in tcp_connect(),error code:%d,return.", host_,
                 port_, error);
        ConnectFailed(soap_, kConnectFailed, strerror(error));
        break;
      case platform::ConnectWait::kFailed:
      case platform::ConnectWait::kQueryFailed:
        soap_->errnum = error;
        LogConnectFailed(viaProxy_, platform::FormatAddress(address).c_str(), port_, error);
        LogException("[EXCEPTION]: Checked some error occur by getsockopt() after select(),error code:%d,return.",
                     error);
        ConnectFailed(soap_, kConnectFailed, strerror(error));
        break;
    }
  }

 private:
  struct soap* soap_;
  const char* host_;
  int port_;
  bool viaProxy_;
};

// A datagram socket for the first address: datagrams go to soap->peer, nothing to
// connect.
SOAP_SOCKET OpenUdp(struct soap* soap, const platform::SocketAddress& address) {
  platform::UniqueFd socket = platform::CreateSocketFor(address);
  if (!socket) {
    soap->errnum = platform::LastSocketError();
    LogEvent("[ERROR]: socket failed in tcp_connect().");
    return ConnectFailed(soap, "socket failed in tcp_connect()", strerror(soap->errnum));
  }
  if (!SetSocketOptions(soap, socket.Get(), true)) return SOAP_INVALID_SOCKET;
  KeepPeer(soap, address);
  return socket.Release();
}

// Connects to the host's addresses in turn (IPv4 or IPv6) until one answers; an
// invalid socket with the fault set when none does.
SOAP_SOCKET ConnectTcp(struct soap* soap, const std::vector<platform::SocketAddress>& addresses, const char* host,
                       int port, bool viaProxy) {
  SoapConnectSteps steps(soap, host, port, viaProxy);
  // Any wait with a limit needs a socket that never blocks; the waits are ours.
  const bool timed = soap->connect_timeout != 0 || soap->send_timeout != 0 || soap->recv_timeout != 0;
  ConnectOptions options;
  options.nonBlocking = timed;
  options.waitMs = PollTimeoutMs(soap->connect_timeout);
  ConnectResult connect = ConnectToFirst(addresses, options, steps);
  if (!connect.socket) return SOAP_INVALID_SOCKET;
  // Blocking again unless the runtime waits for sends and receives with a time-out.
  if (timed && soap->send_timeout == 0 && soap->recv_timeout == 0) {
    platform::SetNonBlocking(connect.socket.Get(), false);
  }
  return connect.socket.Release();
}

// Through a proxy: CONNECT to the server, and the proxy's answer head. True for a 2xx;
// else false with soap->error set to the proxy's status (a 407 reaches the command
// layer's credential prompt) or the fault of a failed connection.
bool OpenTunnel(struct soap* soap, int socket, const char* host, int port, int deadlineMs) {
  const std::string target = StrFormat("%s:%d", host, port);
  const bool withCredentials = soap->proxy_userid != nullptr;
  const TunnelAnswer answer = OpenProxyTunnel(socket, target, withCredentials, withCredentials ? soap->proxy_userid : "",
                                              soap->proxy_passwd != nullptr ? soap->proxy_passwd : "", deadlineMs);
  switch (answer.outcome) {
    case TunnelAnswer::Outcome::kOpen:
      return true;
    case TunnelAnswer::Outcome::kSendFailed:
      soap->errnum = answer.error;
      LogEvent("[ERROR]: Send tunnel request to proxy in gsoap failed!Error code:%d.", answer.error);
      ConnectFailed(soap, kConnectFailed, strerror(answer.error));
      return false;
    case TunnelAnswer::Outcome::kNoAnswer:
    case TunnelAnswer::Outcome::kTooLong:
      soap->errnum = answer.error;
      LogEvent("[ERROR]: Proxy ended the tunnel request to '%s' in gsoap!Error code:%d.", target.c_str(), answer.error);
      ConnectFailed(soap, kConnectFailed, "no answer to CONNECT");
      return false;
    case TunnelAnswer::Outcome::kDataAfterGrant:
      // Nothing may come before the server's own handshake answer.
      soap->errnum = 0;
      LogEvent("[EXCEPTION]: Proxy sent data after granting the tunnel to '%s' in gsoap.", target.c_str());
      ConnectFailed(soap, kConnectFailed, "data after the CONNECT answer");
      return false;
    case TunnelAnswer::Outcome::kRefused:
      break;
  }
  LogEvent("[EXCEPTION]: Proxy refused the tunnel to '%s' in gsoap with status code(%d).", target.c_str(),
           answer.status);
  soap->error = answer.status > 0 ? answer.status : SOAP_TCP_ERROR;
  return false;
}

// After the TCP connect of an https endpoint: the proxy's tunnel when one is used,
// then the handshake, verified as every https connection of the updater is. The socket
// blocks from here on with the context's send and receive waits as its own time-outs.
// An invalid socket with the fault set (SOAP_TCP_ERROR: the next host is tried) when
// the certificate does not verify.
SOAP_SOCKET StartTls(struct soap* soap, SOAP_SOCKET socket, const char* host, int port, bool viaProxy) {
  platform::UniqueFd owned(socket);
  platform::SetNonBlocking(socket, false);
  const int connectMs = std::max(PollTimeoutMs(soap->connect_timeout), 0);
  platform::SetReceiveTimeout(socket, connectMs);
  platform::SetSendTimeout(socket, connectMs);
  if (viaProxy && !OpenTunnel(soap, socket, host, port, connectMs > 0 ? connectMs : -1)) return SOAP_INVALID_SOCKET;
  auto channel = std::make_unique<CTlsChannel>();
  std::string why;
  if (!channel->Start(socket, host, port, why)) {
    soap->errnum = 0;
    LogEvent("[ERROR]: TLS with server('%s:%d') in gSoap failed: %s. Nothing is sent to it.", host, port,
             why.c_str());
    return ConnectFailed(soap, "TLS handshake failed", why.c_str());
  }
  platform::SetReceiveTimeout(socket, std::max(PollTimeoutMs(soap->recv_timeout), 0));
  platform::SetSendTimeout(socket, std::max(PollTimeoutMs(soap->send_timeout), 0));
  LogTrace("[INFO]: TLS with server('%s:%d') in gSoap is up(%s).", host, port, channel->Description().c_str());
  SetTls(soap, std::move(channel));
  return owned.Release();
}

// The connect step (soap->fopen): resolves the host (the proxy's when one is set),
// connects to its addresses in turn (IPv4 or IPv6) until one answers, and hands the
// socket to the runtime. On failure: an invalid socket, the context's error
// SOAP_TCP_ERROR with a client fault, and a log line naming host, port and error code.
SOAP_SOCKET Connect(struct soap* soap, const char* endpoint, const char* serverHost, int serverPort) {
  // The runtime hands over the server's address; going through a proxy is up to us.
  const bool viaProxy = ViaProxy(soap);
  const char* host = viaProxy ? soap->proxy_host : serverHost;
  const int port = viaProxy ? soap->proxy_port : serverPort;
  const bool udp = (soap->omode & SOAP_IO_UDP) != 0;
  if (soap_valid_socket(soap->socket)) soap->fclosesocket(soap, soap->socket);
  SetTls(soap, nullptr);  // nothing of an earlier connection stays
  soap->socket = SOAP_INVALID_SOCKET;
  soap->errmode = 0;
  soap->errnum = 0;

  std::vector<platform::SocketAddress> addresses;
  const int resolved = platform::ResolveAddresses(host != nullptr ? host : "", port, udp, addresses);
  if (resolved != 0) {
    soap->errmode = 2;
    soap->errnum = resolved;
    const std::string why = platform::ResolverErrorText(resolved);
    if (viaProxy) {
      LogEvent("[ERROR]: Get proxy host('%s') by name failed in gsoap!Error code:%d.", host, resolved);
      return ConnectFailed(soap, "Get proxy host by name failed in tcp_connect()", why.c_str());
    }
    LogEvent("[ERROR]: Get host('%s') by name failed in gsoap!Error code:%d.", host, resolved);
    return ConnectFailed(soap, "get host by name failed in tcp_connect()", why.c_str());
  }
  if (udp) return OpenUdp(soap, addresses.front());
  SOAP_SOCKET socket = ConnectTcp(soap, addresses, host, port, viaProxy);
  if (soap_valid_socket(socket) && endpoint != nullptr && std::strncmp(endpoint, "https:", 6) == 0) {
    return StartTls(soap, socket, serverHost, serverPort, viaProxy);
  }
  return socket;
}

int Send(struct soap* soap, const char* data, size_t size) {
  if (!soap_valid_socket(soap->socket) || (soap->omode & SOAP_IO_UDP) != 0) {
    return runtimeSend.load()(soap, data, size);
  }
  if (CTlsChannel* tls = TlsOf(soap)) {
    int error = SendInPieces(
        data, size,
        [](void* channel, const char* piece, size_t pieceSize) -> long {
          errno = 0;
          if (static_cast<CTlsChannel*>(channel)->SendAll(piece, pieceSize)) return static_cast<long>(pieceSize);
          if (errno == 0 || errno == EAGAIN || errno == EWOULDBLOCK) errno = ETIMEDOUT;
          return -1;
        },
        tls);
    if (error == 0) return SOAP_OK;
    soap->errnum = error;
    LogEvent("[ERROR]: Send data to server over TLS failed!Error code:%d.", error);
    return SOAP_TCP_ERROR;
  }
  struct Target {
    struct soap* soap;
  } target{soap};
  int error = SendInPieces(
      data, size,
      [](void* context, const char* piece, size_t pieceSize) -> long {
        struct soap* soap = static_cast<Target*>(context)->soap;
        for (;;) {
          long sent = socketSend.load()(soap->socket, piece, pieceSize);
          if (sent >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return sent;
          // A non-blocking socket (the runtime's time-outs) waits until it can send.
          int ready = WaitForSocket(soap->socket, true, soap->send_timeout);
          if (ready == 0) errno = ETIMEDOUT;
          if (ready <= 0) return -1;
        }
      },
      &target);
  if (error == 0) return SOAP_OK;
  soap->errnum = error;
  LogEvent("[ERROR]: Send data to server failed!Error code:%d.", error);
  // A peer may answer and close before it has read the whole request: a proxy that
  // wants credentials does. Its answer is then waiting, and the runtime must read it
  // (a 407 leads to the credential prompt), not fail the call on the broken send.
  if (platform::DataWaiting(soap->socket)) return SOAP_OK;
  return SOAP_TCP_ERROR;
}

// Waits until the answer goes on, at most the receive time-out. False when it did not
// (logged; errnum 0 for a time-out, which the runtime reports as such).
bool WaitToReceive(struct soap* soap, bool viaProxy) {
  int ready = WaitForSocket(soap->socket, false, soap->recv_timeout);
  if (ready > 0) return true;
  soap->errnum = ready == 0 ? 0 : errno;
  if (ready == 0) {
    LogEvent(viaProxy ? "[ERROR]: Recving from proxy in gsoap timed out!"
                      : "[ERROR]: Recving from server in gsoap timed out!");
  }
  return false;
}

size_t Receive(struct soap* soap, char* buffer, size_t size) {
  if (!soap_valid_socket(soap->socket) || (soap->omode & SOAP_IO_UDP) != 0) {
    return runtimeRecv.load()(soap, buffer, size);
  }
  const bool viaProxy = ViaProxy(soap);
  if (CTlsChannel* tls = TlsOf(soap)) {
    // The socket waits as long as the receive time-out allows.
    const long received = tls->Receive(buffer, size);
    if (received > 0) return static_cast<size_t>(received);
    if (received == 0) {
      LogEvent("[ERROR]: Server has shut down the connection when recving in gsoap!");
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      soap->errnum = 0;
      LogEvent("[ERROR]: Recving from server in gsoap timed out!");
    } else {
      soap->errnum = errno;
      LogEvent("[ERROR]: Recving from server over TLS in gsoap failed!Error code:%d", errno);
    }
    return 0;
  }
  // Received into a buffer of our own, then copied into the runtime's.
  std::unique_ptr<char[]> own(new (std::nothrow) char[size]());
  char* target = own ? own.get() : buffer;
  if (!own) LogEvent("[ERROR]: Malloc memory for custom recving failed!Try gsoap own recving method.");
  for (;;) {
    if (soap->recv_timeout != 0 && !WaitToReceive(soap, viaProxy)) return 0;
    long received = platform::Receive(soap->socket, target, size);
    if (received > 0) {
      if (own) std::memcpy(buffer, own.get(), static_cast<size_t>(received));
      return static_cast<size_t>(received);
    }
    if (received == 0) {
      LogEvent(viaProxy ? "[ERROR]: Proxy has shut down the connection when recving in gsoap!"
                        : "[ERROR]: Server has shut down the connection when recving in gsoap!");
      return 0;
    }
    int error = errno;
    LogEvent(viaProxy ? "[ERROR]: Recving from proxy in gsoap failed!Error code:%d"
                      : "[ERROR]: Recving from server in gsoap failed!Error code:%d",
             error);
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      if (WaitToReceive(soap, viaProxy)) continue;
      return 0;
    }
    soap->errnum = error;
    return 0;
  }
}

}  // namespace

int SendInPieces(const char* data, size_t size, SoapSendPiece sendPiece, void* context) {
  while (size > 0) {
    size_t piece = std::min(size, kSoapSendPieceSize);
    long sent = sendPiece(context, data, piece);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return sent < 0 && errno != 0 ? errno : EIO;  // nothing sent: never loop on it
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return 0;
}

namespace {

// A wait in the runtime's convention: whole seconds when they fit, else microseconds
// (negative), which an int holds up to about 35 minutes.
int RuntimeTimeout(int ms) {
  constexpr int kLongestInMicroseconds = 2000000;
  ms = std::max(ms, 1);
  if (ms % 1000 == 0) return ms / 1000;
  if (ms <= kLongestInMicroseconds) return -ms * 1000;
  return ms / 1000 + 1;
}

}  // namespace

void SetSoapTimeouts(struct soap* soap, const SoapTimeouts& timeouts) {
  soap->connect_timeout = RuntimeTimeout(timeouts.connectMs);
  soap->send_timeout = RuntimeTimeout(timeouts.sendMs);
  soap->recv_timeout = RuntimeTimeout(timeouts.receiveMs);
}

void SetSoapSocketSendForTesting(SoapSocketSend send) {
  socketSend.store(send != nullptr ? send : &SystemSocketSend);
}

namespace {

std::string_view Unquote(std::string_view text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    text = text.substr(1, text.size() - 2);
  }
  return text;
}

}  // namespace

std::optional<SetCookieLine> ParseSetCookieLine(std::string_view text) {
  size_t end = text.find(';');
  std::string_view pair = text.substr(0, end);
  size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  SetCookieLine line;
  line.name = std::string(Trim(pair.substr(0, eq)));
  line.value = std::string(Unquote(Trim(pair.substr(eq + 1))));
  if (line.name.empty()) return std::nullopt;
  while (end != std::string_view::npos) {
    text.remove_prefix(end + 1);
    end = text.find(';');
    std::string_view attribute = text.substr(0, end);
    size_t at = attribute.find('=');
    std::string_view key = Trim(attribute.substr(0, at));
    if (at == std::string_view::npos || !EqualsNoCase(key, "Path")) continue;
    // The last Path counts; one that is empty or does not start with '/' names no
    // path, as browsers also read it.
    std::string_view path = Unquote(Trim(attribute.substr(at + 1)));
    line.path = (!path.empty() && path.front() == '/') ? std::string(path) : std::string();
  }
  return line;
}

namespace {

// The runtime keeps a cookie's path without its leading '/', and gives a cookie that
// the server set without a path the path of the request that received it (the login
// service's). Kept that way, the session cookie would only ever go back to the login
// service. So the cookie that a Set-Cookie line made gets the path exactly as the
// server named it, or an empty path when it named none.
int ParseHeader(struct soap* soap, const char* key, const char* value) {
  auto parse = runtimeParseHeader.load();
  int result = parse != nullptr ? parse(soap, key, value) : SOAP_OK;
  if (result != SOAP_OK || key == nullptr || value == nullptr || !EqualsNoCase(key, "Set-Cookie")) {
    return result;
  }
  std::optional<SetCookieLine> line = ParseSetCookieLine(value);
  if (!line) return result;
  for (struct soap_cookie* cookie = soap->cookies; cookie != nullptr; cookie = cookie->next) {
    if (cookie->name == nullptr || line->name != cookie->name || cookie->value == nullptr ||
        line->value != cookie->value) {
      continue;
    }
    // Cookies belong to the runtime, which releases them with free().
    char* path = static_cast<char*>(SOAP_MALLOC(soap, line->path.size() + 1));
    if (path == nullptr) return SOAP_EOM;
    std::memcpy(path, line->path.c_str(), line->path.size() + 1);
    if (cookie->path != nullptr) SOAP_FREE(soap, cookie->path);
    cookie->path = path;
    break;
  }
  return result;
}

}  // namespace

void InstallSoapTransport(struct soap* soap) {
  if (soap->fsend != &Send) runtimeSend.store(soap->fsend);
  if (soap->frecv != &Receive) runtimeRecv.store(soap->frecv);
  if (soap->fparsehdr != &ParseHeader) runtimeParseHeader.store(soap->fparsehdr);
  if (soap->fclosesocket != &CloseSocket) runtimeCloseSocket.store(soap->fclosesocket);
  soap->fclosesocket = &CloseSocket;
  soap->fopen = &Connect;
  soap->fsend = &Send;
  soap->frecv = &Receive;
  soap->fparsehdr = &ParseHeader;
}

extern "C" int kt_soap_connect(struct soap* soap, const char* endpoints, const char* action) {
  const char* actionText = action != nullptr ? action : "";
  std::vector<std::string> urls;
  std::string list = endpoints != nullptr ? endpoints : "";
  for (size_t start = 0; start < list.size();) {
    size_t end = list.find(' ', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) urls.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  if (urls.empty()) urls.push_back(list);

  int error = SOAP_OK;
  for (const std::string& url : urls) {
    error = soap_connect_command(soap, SOAP_POST, url.c_str(), action);
    if (error != SOAP_OK) LogEvent("[ERROR]: soap_connect(%s,%s) failed(%d)!", url.c_str(), actionText, error);
    if (error != SOAP_TCP_ERROR) break;
  }
  if (urls.size() > 1) LogTrace("soap_try_connect_command end(ok).");
  return error;
}
