// TLS over a connected socket for the updater's own HTTP client and the SOAP
// transport: TLS 1.2 or later, the server's certificate verified against the system's
// certificate store or the CA file named in live.conf, its host name (or IP address)
// checked, and the name sent as SNI. A certificate that does not verify ends the
// handshake with the reason; nothing ever goes on in clear text instead.
//
// The channel reads and writes the socket it is given with the socket's own time-outs
// (a receive or send that waits longer fails as it would without TLS); it never
// raises SIGPIPE. It does not own the socket.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

struct ssl_st;

class CTlsChannel {
 public:
  CTlsChannel();
  ~CTlsChannel();
  CTlsChannel(const CTlsChannel&) = delete;
  CTlsChannel& operator=(const CTlsChannel&) = delete;

  // The handshake with `host` (a name or an IP address; an IPv6 literal may keep its
  // brackets) at `port` over the connected `socket`. False with `why` set, in words for
  // the log ("certificate has expired", "hostname mismatch", "self-signed
  // certificate", ...). The last session with the same server is offered for resumption.
  bool Start(int socket, const std::string& host, int port, std::string& why);

  // All `size` bytes; false when the connection failed (errno set where it was a
  // system error).
  bool SendAll(const void* data, size_t size);
  // One receive: the count, 0 when the peer ended the connection, -1 on failure
  // (errno EAGAIN when the socket's receive time-out ran out).
  long Receive(void* buffer, size_t size);
  // Decrypted bytes are waiting: a receive returns them without touching the socket.
  bool HasBuffered() const;
  // Bytes of the connection have been read from the socket and wait in the channel
  // (decrypted, or records not yet decrypted): a receive starts on them without
  // waiting for the socket.
  bool HasUnread() const;

  // The protocol and cipher in use, and whether an earlier session was resumed
  // ("TLSv1.3 TLS_AES_256_GCM_SHA384 resumed").
  std::string Description() const;

 private:
  ssl_st* ssl_ = nullptr;
  std::string sessionKey_;  // "host:port"; the library's callbacks read it
};

// The request that asks an HTTP proxy for a tunnel to `target` ("host:port"), the way
// to a TLS server through it; with credentials, a Basic Proxy-Authorization line.
std::string ProxyTunnelRequest(const std::string& target, bool withCredentials,
                               const std::string& user, const std::string& password);

// The CA file the process trusts instead of the system's store; empty: the store.
// Read once from the updater's live.conf unless set here first (a test sets it).
void SetTlsCaFile(const std::string& path);
// The CA file in force (empty for the system store).
std::string TlsCaFile();

// Frees what the TLS library keeps for the calling thread (its error queue, its random
// generators). A thread that may still be alive when the process exits calls it once it
// is done with TLS for a while: the library's clean-up at exit cannot reach another
// thread's state.
void ReleaseTlsThreadState();
