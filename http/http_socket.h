// The updater's own HTTP/1.1 client on plain sockets, with TLS for "https" URLs (through
// a proxy by CONNECT; common/tls_channel.h says what is verified). One request at a
// time is built into fixed text buffers and sent over a connection (directly or
// through an HTTP proxy); the response head is parsed from what the receives brought,
// and callers read the body with Recv. The head must end within its size limit and its
// deadline; a chunked body is unframed by Recv, and a body of known length ends at it.
//
// With keep-alive set, the connection comes from the process's pool
// (http/connection_pool.h) when one to the same server is idle there, and goes back to
// it once the answer has been read to its end; a kept connection that fails before any
// byte of its answer arrived (the server closed it meanwhile) is replaced by a new one
// and the request sent again, once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/net_request.h"
#include "http/http_head.h"
#include "common/tls_channel.h"
#include "platform/socket.h"
#include "platform/unique_fd.h"

class CHttpSocket;

// Method numbers of OpenRequest.
enum HttpVerb {
  kHttpPost = 0,
  kHttpGet = 1,
  kHttpHead = 2,
  kHttpPut = 3,
  kHttpLink = 4,
  kHttpDelete = 5,
  kHttpUnlink = 6,
  kHttpConnect = 7,
};

// How the socket asks the proxy layer for help.
class IHttpSocketDelegate {
 public:
  virtual ~IHttpSocketDelegate() = default;
  // Called by every OpenRequest once the URL is split: configure the socket's proxy.
  virtual void OnPrepareRequest(CHttpSocket& socket) = 0;
};

class CHttpSocket {
 public:
  static constexpr size_t kBufferSize = 10240;
  // A head that has not ended within this many bytes is refused: its rest would
  // otherwise be read as body.
  static constexpr size_t kMaxHeadSize = kBufferSize;
  // The whole head must arrive within this time after the request went out, however
  // slowly its bytes trickle in; a single receive is limited by the receive time-out.
  static constexpr int kDefaultHeadDeadlineMs = 60000;
  // Longest size line or trailer line of a chunked body.
  static constexpr size_t kMaxChunkLine = 1024;
  // The longest header value GetHeaderField copies.
  static constexpr size_t kMaxFieldValue = 200;

  CHttpSocket();
  virtual ~CHttpSocket();
  CHttpSocket(const CHttpSocket&) = delete;
  CHttpSocket& operator=(const CHttpSocket&) = delete;

  // Puts "http://" in front of a URL that starts with neither "http://" nor "https://"
  // (exact case), splits it and writes the request head. False for an unknown verb (logged)
  // or a URL that cannot be split; nothing is sent then.
  bool OpenRequest(const std::string& url, int verb);
  // Appends "name: value\r\n" to the extra headers; text that does not fit into the
  // buffer is cut (false then).
  bool AddHeader(std::string_view name, std::string_view value);
  // Connects, sends the request and an optional body and reads the response head.
  // True for status 200..299. On any other status the connection stays open and the
  // head stays readable (407 above all). A head that does not end within
  // kMaxHeadSize bytes or the head deadline is no head: false, socket closed. For
  // https, a certificate that does not verify is false with the reason in the log
  // (never a request in clear text); a proxy that refuses the tunnel leaves its
  // answer readable as the head (407 above all).
  bool SendRequest(const void* body = nullptr, size_t length = 0);
  // SendRequest; with `retry` and a delegate, a proxy's demand for credentials leads to
  // the credential prompt, and the request is sent again with what the user gave.
  bool SendRequestWithRetry(bool retry, const void* body = nullptr, size_t length = 0);

  // -1 before a head was received.
  int GetStatusCode() const;
  // The value of the header line `name` (any letter case, whole names only, blanks
  // trimmed; at most kMaxFieldValue characters); false when there is none.
  bool GetHeaderField(const char* name, std::string& value) const;
  // "Content-Length" as a number; 0 when absent or malformed, and 0 for a chunked
  // body, whose length the head does not tell.
  int64_t GetContentLength() const;
  // Transfer-Encoding chunked: Recv hands out the body without its framing.
  bool IsChunked() const { return headReceived_ && chunked_; }
  // The Content-Range header of the response; false when absent or malformed
  // (`present` tells which).
  bool GetContentRange(ContentRange& range, bool& present) const;
  // A Content-Encoding line whose value mentions gzip (both in any letter case).
  bool IsGzipEncoded() const;
  std::string GetResponseHead() const;
  bool HasResponseHead() const { return headReceived_; }

  // One receive of up to `length` bytes: the count, or 0 / negative when the
  // connection ended or failed (the socket is closed then). A body of known length
  // gives 0 once all of it was read, a chunked body after its last chunk (BodyEnded()
  // is then true in both cases), and -1 for broken framing.
  int Recv(void* buffer, int length);
  // The answer's body has been read to its end (its length, or its last chunk).
  bool BodyEnded() const { return bodyEnded_; }
  // The connection of the last request came from the pool.
  bool ReusedConnection() const { return reused_; }

  // A proxy given as dotted IPv4 text; a leading "http=" is dropped.
  void SetProxy(const std::string& host, int port);
  // "host:port"; without ':' the port is 80.
  void SetProxyFromString(const std::string& text);
  void SetProxyCredentials(const std::string& user, const std::string& password);
  bool UsesProxy() const { return useProxy_; }
  // Requests carry a Proxy-Authorization line (credentials set and a proxy in use).
  bool SendsProxyCredentials() const { return useProxy_ && proxyCredentialsSet_; }
  const std::string& ProxyHost() const { return proxyHost_; }
  int ProxyPort() const { return proxyPort_; }

  // False (logged) when the system refuses to close the socket; closed anyway.
  bool Close();

  void SetReceiveTimeout(int milliseconds) { receiveTimeout_ = milliseconds; }
  void SetSendTimeout(int milliseconds) { sendTimeout_ = milliseconds; }
  void SetConnectTimeout(int seconds) { connectTimeout_ = seconds; }
  // Time allowed for the whole response head; 0: only the receive time-out applies.
  void SetHeadDeadline(int milliseconds) { headDeadlineMs_ = milliseconds; }
  // Requests ask the server to keep the connection ("Connection: Keep-Alive"), and
  // connections come from and go back to the pool.
  void SetKeepAlive(bool keepAlive) { keepAlive_ = keepAlive; }
  int ReceiveTimeout() const { return receiveTimeout_; }
  // While `*cancel` is set, a receive that would wait ends within kCancelPollMs with
  // a failure (ECANCELED), so whoever owns the flag can stop a reader at once; null
  // (the default) waits as the time-outs say. The flag outlives the socket.
  void SetCancelFlag(const std::atomic<bool>* cancel) { cancel_ = cancel; }
  static constexpr int kCancelPollMs = 200;
  void SetDelegate(std::unique_ptr<IHttpSocketDelegate> delegate);

  bool IsConnected() const { return connected_; }
  // The URL asked for is an https URL.
  bool IsSecure() const { return secure_; }
  const std::string& FullUrl() const { return fullUrl_; }
  const std::string& Host() const { return host_; }
  const std::string& Path() const { return path_; }
  int Port() const { return port_; }
  // The request as sent last (or as it would be sent now), with the values of
  // secret headers replaced by "***": the text every log line shows.
  std::string RequestTextForLog() const;

 private:
  // A connection for the request: a kept one from the pool unless `fresh`, else a new
  // one (reused_ tells which).
  bool Connect(const std::string& host, int port, bool fresh);
  // One attempt of SendRequest on the connection Connect gives.
  enum class Attempt { kAnswered, kFailed, kKeptConnectionLost };
  Attempt SendOnce(const void* body, size_t length, bool fresh);
  // After the head: how the body ends, and whether the connection may be kept.
  void StartBody();
  // The body has been read to its end: the connection goes back to the pool when the
  // answer allows it, else it is closed.
  void EndBody();
  // After the TCP connect of an https request: the proxy's tunnel when a proxy is
  // used, then the TLS handshake. False (logged) when either fails.
  bool StartTls();
  // CONNECT host:port through the proxy; false when the proxy refuses (its answer
  // stays readable as the head) or the connection fails.
  bool OpenTunnel();
  // Sends over TLS when it is up, else on the socket.
  bool SendAllBytes(const void* data, size_t size);
  std::string ComposeRequest() const;
  // Reads the head unless it is already there; false when none arrived.
  bool ReadResponseHead();
  // platform::Receive that the cancel flag can cut short; `limitMs` (0: none) is the
  // receive time-out in force, which the short waits must not stretch.
  long ReceiveSome(void* buffer, size_t size, int limitMs);
  // One line of chunk framing, without its line end; false (logged) when the
  // connection fails or the line is longer than kMaxChunkLine.
  bool ReadChunkLine(std::string& line);
  int RecvChunked(void* buffer, int length);
  // Logs a receive that ended or failed, closes, and answers its result.
  int FailedReceive(int length, long received);
  // Closes after a broken body and answers -1.
  int FailBody(const char* why);
  std::string_view Head() const {
    return std::string_view(responseHead_, headLength_ > 0 ? headLength_ : 0);
  }

  platform::UniqueFd socket_;
  bool connected_ = false;
  bool reused_ = false;
  std::string poolKey_;
  // Bytes that came with the head's last receive: the body's first bytes, handed out
  // before anything more is received.
  std::string early_;
  size_t earlyAt_ = 0;
  // The last head read failed because the server ended the connection before a byte
  // of the answer came (a kept connection it had closed meanwhile).
  bool headLostUnanswered_ = false;
  // Bytes of the body still to come when its length is known; -1: until the server
  // closes the connection (or the last chunk).
  int64_t bodyLeft_ = -1;
  // The connection may go back to the pool once the body has ended.
  bool reusable_ = false;
  bool secure_ = false;
  std::unique_ptr<CTlsChannel> tls_;  // up while an https connection is

  char requestHead_[kBufferSize];
  size_t requestHeadLength_ = 0;
  char extraHeaders_[kBufferSize];
  size_t extraHeadersLength_ = 0;
  char responseHead_[kBufferSize];
  bool headReceived_ = false;
  int headLength_ = -1;

  std::string fullUrl_;
  std::string host_;
  std::string verb_;
  std::string path_;
  int port_ = 80;
  int receiveTimeout_ = 0;
  const std::atomic<bool>* cancel_ = nullptr;
  int sendTimeout_ = 0;
  int connectTimeout_ = 0;
  int headDeadlineMs_ = kDefaultHeadDeadlineMs;
  // Chunked body state: bytes left of the current chunk, whether its closing line
  // end is still to come, whether the last chunk was read.
  bool chunked_ = false;
  int64_t chunkLeft_ = 0;
  bool chunkEndPending_ = false;
  bool bodyEnded_ = false;
  bool useProxy_ = false;
  bool proxyCredentialsSet_ = false;
  std::string proxyHost_;
  int proxyPort_ = 0;
  std::string proxyUser_;
  std::string proxyPassword_;
  bool keepAlive_ = false;
  std::unique_ptr<IHttpSocketDelegate> delegate_;
};

// `text` (a request or response head) with the values of the lines that carry
// secrets (Proxy-Authorization, Authorization, ktSessionId, Cookie, Set-Cookie)
// replaced by "***".
std::string MaskSecretHeaders(std::string_view text);

// What the socket's last exchange tells the request helper; `serverMessage` is the
// message picked up from the head, if any.
NetResponse ResponseOf(const CHttpSocket& socket, const std::string& serverMessage = "");
