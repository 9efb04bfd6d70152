#include "http/http_socket.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log4c.h"
#include "common/text.h"
#include "common/url.h"
#include "http/connection_opener.h"
#include "http/connection_pool.h"
#include "common/base64.h"
#include "platform/clock.h"

namespace {

constexpr const char* kVerbWords[] = {"POST", "GET",    "HEAD",   "PUT",
                                      "LINK", "DELETE", "UNLINK", "CONNECT"};
constexpr int kVerbCount = static_cast<int>(sizeof(kVerbWords) / sizeof(kVerbWords[0]));

// Appends `text` to a fixed buffer only when all of it fits, so a request never goes
// out with half a line.
bool AppendBounded(char* buffer, size_t& length, size_t capacity, std::string_view text) {
  if (text.size() > capacity - length) return false;
  std::memcpy(buffer + length, text.data(), text.size());
  length += text.size();
  return true;
}

}  // namespace

std::string MaskSecretHeaders(std::string_view text) {
  static constexpr std::string_view kSecretNames[] = {"Proxy-Authorization", "Authorization",
                                                      "ktSessionId", "Cookie", "Set-Cookie"};
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    text.remove_prefix(line.size());
    size_t colon = line.find(':');
    bool secret = false;
    if (colon != std::string_view::npos) {
      std::string_view name = line.substr(0, colon);
      for (std::string_view secretName : kSecretNames) {
        if (EqualsNoCase(name, secretName)) secret = true;
      }
    }
    if (!secret) {
      out.append(line);
      continue;
    }
    out.append(line.substr(0, colon));
    out.append(": ***");
    if (line.ends_with("\r\n")) {
      out.append("\r\n");
    } else if (line.ends_with("\n")) {
      out.append("\n");
    }
  }
  return out;
}

CHttpSocket::CHttpSocket() {
  requestHead_[0] = '\0';
  extraHeaders_[0] = '\0';
  responseHead_[0] = '\0';
}

CHttpSocket::~CHttpSocket() {
  if (socket_) Close();
}

void CHttpSocket::SetDelegate(std::unique_ptr<IHttpSocketDelegate> delegate) {
  delegate_ = std::move(delegate);
}

bool CHttpSocket::OpenRequest(const std::string& url, int verb) {
  const bool hasScheme = url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
  fullUrl_ = hasScheme ? url : "http://" + url;
  ParsedUrl parsed;
  if (!ParseUrl(fullUrl_, parsed)) {
    LogEvent("[ERROR]: Parse url('%s') failed!", fullUrl_.c_str());
    return false;
  }
  if (delegate_) delegate_->OnPrepareRequest(*this);

  if (verb < 0 || verb >= kVerbCount) {
    // Logged, not printed: standard output is the console front-end's status line.
    LogEvent("Invalid http verb:%d.", verb);
    return false;
  }
  verb_ = kVerbWords[verb];
  host_ = parsed.host;
  path_ = parsed.object;
  port_ = parsed.port;
  secure_ = parsed.scheme == "https";

  requestHeadLength_ = 0;
  extraHeadersLength_ = 0;
  headReceived_ = false;
  headLength_ = -1;
  chunked_ = false;
  bodyEnded_ = false;

  // A proxy needs the absolute URL to know where to go; a server only the path. An
  // https request goes through the proxy's tunnel to the server itself.
  std::string head = verb_ + " " + (useProxy_ && !secure_ ? fullUrl_ : path_) + " HTTP/1.1\r\n";
  // An IPv6 literal keeps its brackets here (the URL parser leaves them on).
  const int defaultPort = secure_ ? 443 : 80;
  head += "Host: " + host_ + (port_ == defaultPort ? "" : ":" + std::to_string(port_)) + "\r\n";
  head += "User-Agent: HttpSocket\r\nAccept: */*\r\n";
  if (!AppendBounded(requestHead_, requestHeadLength_, kBufferSize, head)) {
    LogEvent("[ERROR]: Http request head of '%s' is too long!", fullUrl_.c_str());
    requestHeadLength_ = 0;
    return false;
  }
  return true;
}

bool CHttpSocket::AddHeader(std::string_view name, std::string_view value) {
  std::string line;
  line.reserve(name.size() + value.size() + 4);
  line.append(name).append(": ").append(value).append("\r\n");
  return AppendBounded(extraHeaders_, extraHeadersLength_, kBufferSize, line);
}

std::string CHttpSocket::ComposeRequest() const {
  std::string request(requestHead_, requestHeadLength_);
  request.append(extraHeaders_, extraHeadersLength_);
  // Proxy credentials are for the proxy alone: a direct request never carries them.
  if (proxyCredentialsSet_ && useProxy_) {
    request +=
        "Proxy-Authorization: Basic " + Base64Encode(proxyUser_ + ":" + proxyPassword_) + "\r\n";
  }
  request += keepAlive_ ? "Connection: Keep-Alive\r\n" : "Connection: Close\r\n";
  request += "\r\n";
  return request;
}

std::string CHttpSocket::RequestTextForLog() const {
  return MaskSecretHeaders(ComposeRequest());
}

namespace {

// The socket's side of a connect: its time-outs and options, and the lines of a
// connect that fails.
class SocketConnectSteps : public IConnectSteps {
 public:
  SocketConnectSteps(int port, int receiveTimeout, int sendTimeout, int connectTimeout)
      : port_(port), receiveTimeout_(receiveTimeout), sendTimeout_(sendTimeout), connectTimeout_(connectTimeout) {}

  bool PrepareSocket(platform::SocketHandle socket, const platform::SocketAddress& address) override {
    if ((receiveTimeout_ > 0 && !platform::SetReceiveTimeout(socket, receiveTimeout_)) ||
        (sendTimeout_ > 0 && !platform::SetSendTimeout(socket, sendTimeout_))) {
      LogEvent("setsockopt() failed!Error code:%d.", platform::LastSocketError());
      return false;
    }
    // A request goes out in one or two writes; neither waits for an acknowledgement.
    platform::SetNoDelay(socket);
    LogTrace("[INFO]: Connecting to %s:%d.", platform::FormatAddress(address).c_str(), port_);
    if (connectTimeout_ > 0) {
      LogTrace("[INFO]: Modify socket to non_blocing mode due to connect timeout setting(%d).",
               connectTimeout_);
    }
    return true;
  }
  void SocketFailed(const platform::SocketAddress&, int error) override {
    LogEvent("[ERROR]: Create socket failed!Error code:%d.", error);
  }
  void ConnectWaitFailed(const platform::SocketAddress&, platform::ConnectWait how, int error) override {
    switch (how) {
      case platform::ConnectWait::kConnected:
        break;
      case platform::ConnectWait::kFailed:
        LogEvent("[ERROR]: Connect to server failed checked by 'getsockopt',Error code:%d.", error);
        break;
      case platform::ConnectWait::kQueryFailed:
        LogEvent("[ERROR]: GetSockOpt failed while detecting connect error,Error code:%d.", error);
        break;
      case platform::ConnectWait::kTimeout:
        LogEvent("[ERROR]: Select timeout(%ds) while connecting to server.", connectTimeout_);
        break;
      case platform::ConnectWait::kWaitFailed:
        LogEvent("[ERROR]: Select failed while connecting to server!Error code:%d.", error);
        break;
    }
  }

 private:
  int port_;
  int receiveTimeout_;
  int sendTimeout_;
  int connectTimeout_;
};

}  // namespace

bool CHttpSocket::Connect(const std::string& host, int port, bool fresh) {
  if (host.empty()) return false;
  // A connection still open here carries the rest of an earlier answer.
  if (connected_) Close();
  reused_ = false;
  poolKey_ = CConnectionPool::Key(secure_ ? "https" : "http", host, port,
                                  useProxy_ ? proxyHost_ + ":" + std::to_string(proxyPort_) : "");
  if (keepAlive_ && !fresh) {
    if (std::unique_ptr<CHttpConnection> kept = CConnectionPool::Instance().Take(poolKey_)) {
      socket_ = std::move(kept->socket);
      tls_ = std::move(kept->tls);
      // The time-outs are this request's, not those of the one before.
      platform::SetReceiveTimeout(socket_.Get(), receiveTimeout_);
      platform::SetSendTimeout(socket_.Get(), sendTimeout_);
      reused_ = true;
      connected_ = true;
      LogTrace("[INFO]: Reuse the kept connection to '%s'.", poolKey_.c_str());
      return true;
    }
  }

  // Every address of the host in turn (IPv4 and IPv6, in the resolver's order): a
  // server may have only an IPv6 address, or one address that refuses.
  std::vector<platform::SocketAddress> addresses;
  int targetPort = port;
  int error = 0;
  if (!useProxy_) {
    // "[::1]" as the URL writes an IPv6 literal; the resolver wants it bare.
    const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
    const std::string name = bracketed ? host.substr(1, host.size() - 2) : host;
    const int resolveError = platform::ResolveAddresses(name, port, false, addresses);
    if (resolveError != 0) {
      LogEvent("[ERROR]: GetHostByName('%s') failed!Error code:%d.", host.c_str(), resolveError);
      return false;
    }
  } else {
    // The proxy is given as a numeric address; anything else cannot be reached.
    targetPort = proxyPort_;
    platform::Ipv4Address numeric = 0;
    if (!platform::ParseIpv4(proxyHost_, numeric) ||
        platform::ResolveAddresses(proxyHost_, targetPort, false, addresses) != 0) {
      addresses.clear();
      error = EINVAL;
    }
  }
  SocketConnectSteps steps(targetPort, receiveTimeout_, sendTimeout_, connectTimeout_);
  ConnectOptions options;
  options.nonBlocking = connectTimeout_ > 0;
  options.waitMs = connectTimeout_ > 0 ? connectTimeout_ * 1000 : -1;
  ConnectResult connect = addresses.empty() ? ConnectResult{{}, error} : ConnectToFirst(addresses, options, steps);
  if (!connect.socket) {
    // A socket that could not be made or prepared was reported as such.
    if (connect.error != 0) {
      if (useProxy_) {
        LogEvent("[ERROR]: Connect to proxy '%s' failed!Error code:%d.", proxyHost_.c_str(), connect.error);
      } else {
        LogEvent("[ERROR]: Connect to server '%s' failed!Error code:%d.", host.c_str(), connect.error);
      }
    }
    socket_.Reset();
    return false;
  }
  socket_ = std::move(connect.socket);
  // The time-out only concerns the connect; every later call blocks as usual.
  if (connectTimeout_ > 0) platform::SetNonBlocking(socket_.Get(), false);
  if (useProxy_) {
    LogTrace("[INFO]: Connect to proxy '%s' ok!", proxyHost_.c_str());
  } else {
    LogTrace("[INFO]: Connect to server '%s' ok!", host.c_str());
  }
  connected_ = true;
  if (secure_ && !StartTls()) {
    // The proxy's refusal of the tunnel stays readable; the connection is gone.
    const bool keepHead = headReceived_;
    Close();
    headReceived_ = keepHead;
    return false;
  }
  return true;
}

bool CHttpSocket::OpenTunnel() {
  const std::string target = host_ + ":" + std::to_string(port_);
  const TunnelAnswer answer =
      OpenProxyTunnel(socket_.Get(), target, proxyCredentialsSet_, proxyUser_, proxyPassword_,
                      headDeadlineMs_ > 0 ? headDeadlineMs_ : -1);
  switch (answer.outcome) {
    case TunnelAnswer::Outcome::kOpen:
      return true;
    case TunnelAnswer::Outcome::kSendFailed:
      LogEvent("[ERROR]: Send tunnel request to proxy failed!Error code:%d.", answer.error);
      return false;
    case TunnelAnswer::Outcome::kNoAnswer:
      LogEvent("[ERROR]: Proxy gave no answer to the tunnel request to '%s'!Error code:%d.\nReceived data:\n%s.",
               target.c_str(), answer.error, answer.head.c_str());
      return false;
    case TunnelAnswer::Outcome::kTooLong:
      LogEvent("[ERROR]: Response head is longer than %d bytes!Received data:\n%.200s.",
               static_cast<int>(kMaxHeadSize), answer.head.c_str());
      return false;
    case TunnelAnswer::Outcome::kDataAfterGrant:
      LogEvent("[EXCEPTION]: Proxy sent data after granting the tunnel to '%s'.", target.c_str());
      return false;
    case TunnelAnswer::Outcome::kRefused:
      break;
  }
  // The proxy's refusal stays readable as the head (a 407 names how to authenticate).
  const size_t length = std::min(answer.head.size(), sizeof(responseHead_));
  std::memcpy(responseHead_, answer.head.data(), length);
  headLength_ = static_cast<int>(length);
  headReceived_ = true;
  LogEvent("[EXCEPTION]: Proxy refused the tunnel to '%s' with status code(%d).\n[RESPONSE]:\n%s.",
           target.c_str(), answer.status, MaskSecretHeaders(Head()).c_str());
  return false;
}

bool CHttpSocket::StartTls() {
  if (useProxy_ && !OpenTunnel()) return false;
  // The handshake waits no longer than a head may.
  const int handshakeLimit = receiveTimeout_ > 0 ? receiveTimeout_ : headDeadlineMs_;
  if (handshakeLimit > 0) platform::SetReceiveTimeout(socket_.Get(), handshakeLimit);
  auto tls = std::make_unique<CTlsChannel>();
  std::string why;
  if (!tls->Start(socket_.Get(), host_, port_, why)) {
    LogEvent("[ERROR]: TLS with server '%s' failed: %s. Nothing is sent to it.", host_.c_str(), why.c_str());
    return false;
  }
  platform::SetReceiveTimeout(socket_.Get(), receiveTimeout_);
  LogEvent("[INFO]: TLS with server '%s' is up(%s).", host_.c_str(), tls->Description().c_str());
  tls_ = std::move(tls);
  return true;
}

bool CHttpSocket::SendAllBytes(const void* data, size_t size) {
  if (tls_) return tls_->SendAll(data, size);
  return platform::SendAll(socket_.Get(), data, size);
}

bool CHttpSocket::SendRequest(const void* body, size_t length) {
  Attempt attempt = SendOnce(body, length, false);
  if (attempt == Attempt::kKeptConnectionLost) {
    // The server closed the kept connection while it was idle (or as the request
    // arrived): nothing was answered, so the request goes again on a new one.
    LogEvent("[INFO]: Kept connection to '%s' was closed by the server, ask again on a new one.",
             poolKey_.c_str());
    attempt = SendOnce(body, length, true);
  }
  return attempt == Attempt::kAnswered && GetStatusCode() >= 200 && GetStatusCode() <= 299;
}

CHttpSocket::Attempt CHttpSocket::SendOnce(const void* body, size_t length, bool fresh) {
  // A head left from an earlier request must not stand for this one's.
  headReceived_ = false;
  headLength_ = -1;
  bodyEnded_ = false;
  if (!Connect(host_, port_, fresh)) return Attempt::kFailed;
  const bool reused = reused_;
  std::string request = ComposeRequest();
  if (!SendAllBytes(request.data(), request.size())) {
    const int error = platform::LastSocketError();
    Close();
    if (reused) return Attempt::kKeptConnectionLost;
    LogEvent("[ERROR]: Send http request to server failed!Error code:%d.\n%s", error,
             MaskSecretHeaders(request).c_str());
    return Attempt::kFailed;
  }
  if (body != nullptr && length > 0 && !SendAllBytes(body, length)) {
    const int error = platform::LastSocketError();
    Close();
    if (reused) return Attempt::kKeptConnectionLost;
    LogEvent("[ERROR]: Send http body to server failed!Error code:%d.", error);
    return Attempt::kFailed;
  }
  if (!ReadResponseHead()) {
    const bool lost = reused && headLostUnanswered_;
    Close();
    return lost ? Attempt::kKeptConnectionLost : Attempt::kFailed;
  }
  StartBody();
  int status = GetStatusCode();
  if (status < 200 || status > 299) {
    LogEvent(
        "[EXCEPTION]: Unexpected status code(%d) from server.\n[REQUEST]:\n%s...\n[RESPONSE]:\n%s.",
        status, MaskSecretHeaders(request).c_str(), MaskSecretHeaders(Head()).c_str());
  }
  return Attempt::kAnswered;
}

void CHttpSocket::StartBody() {
  const std::string_view head = Head();
  chunked_ = IsChunkedHead(head);
  chunkLeft_ = 0;
  chunkEndPending_ = false;
  bodyLeft_ = -1;
  const int status = GetStatusCode();
  if (verb_ == "HEAD" || status == 204 || status == 304 || (status >= 100 && status < 200)) {
    bodyLeft_ = 0;
    chunked_ = false;
  } else if (!chunked_) {
    if (std::optional<std::string_view> length = FindHeaderLine(head, "Content-Length")) {
      int64_t value = 0;
      if (ParseContentLength(*length, value)) bodyLeft_ = value;
    }
  }
  // HTTP/1.1 keeps a connection unless it says otherwise; an older server only when
  // it says so. A body that ends only when the connection does cannot be followed by
  // another answer.
  const std::optional<std::string_view> connection = FindHeaderLine(head, "Connection");
  const bool http11 = head.starts_with("HTTP/1.1");
  const bool keeps = connection ? ConnectionHasToken(*connection, "keep-alive") ||
                                       (http11 && !ConnectionHasToken(*connection, "close"))
                                 : http11;
  reusable_ = keepAlive_ && keeps && (chunked_ || bodyLeft_ >= 0);
  if (bodyLeft_ == 0) EndBody();
}

void CHttpSocket::EndBody() {
  bodyEnded_ = true;
  const bool nothingExtra = earlyAt_ >= early_.size() && !(tls_ && tls_->HasBuffered());
  if (reusable_ && nothingExtra && connected_ && socket_) {
    auto kept = std::make_unique<CHttpConnection>();
    kept->socket = std::move(socket_);
    kept->tls = std::move(tls_);
    kept->key = poolKey_;
    connected_ = false;
    CConnectionPool::Instance().Give(std::move(kept));
    return;
  }
  Close();
}

bool CHttpSocket::SendRequestWithRetry(bool retry, const void* body, size_t length) {
  if (!retry || !delegate_) return SendRequest(body, length);
  CNetRequest request(CNetRequest::Messages::kNone, fullUrl_);
  for (;;) {
    if (SendRequest(body, length)) return true;
    if (request.Judge(ResponseOf(*this)) != NetVerdict::kRetry) return false;
    delegate_->OnPrepareRequest(*this);  // the credentials the user just gave
  }
}

bool CHttpSocket::ReadResponseHead() {
  if (headReceived_) return true;
  headLostUnanswered_ = false;
  early_.clear();
  earlyAt_ = 0;
  const uint64_t started = platform::TickCount64();
  const bool bounded = headDeadlineMs_ > 0 && connected_;
  size_t stored = 0;
  size_t headEnd = 0;
  while (stored < kMaxHeadSize && headEnd == 0) {
    int waitMs = receiveTimeout_;  // what one receive may wait, as the socket is set
    if (bounded) {
      // Each receive waits only for what is left of the head's time, so a server
      // that sends one byte now and then cannot hold the head open.
      uint64_t elapsed = platform::TickCount64() - started;
      int left = elapsed >= static_cast<uint64_t>(headDeadlineMs_)
                     ? 0
                     : headDeadlineMs_ - static_cast<int>(elapsed);
      if (receiveTimeout_ > 0 && receiveTimeout_ < left) left = receiveTimeout_;
      if (left <= 0 || !platform::SetReceiveTimeout(socket_.Get(), left)) {
        LogEvent("[ERROR]: Response head did not arrive within %dms!Received data:\n%s.",
                 headDeadlineMs_, std::string(responseHead_, stored).c_str());
        Close();
        return false;
      }
      waitMs = left;
    }
    // Whatever one receive brings: the head mostly arrives in one piece, often with
    // the body's first bytes behind it.
    long received =
        connected_ ? ReceiveSome(responseHead_ + stored, kMaxHeadSize - stored, waitMs) : -1;
    if (received <= 0) {
      std::string data(responseHead_, stored);
      const int error = received < 0 ? platform::LastSocketError() : 0;
      headLostUnanswered_ = stored == 0 && (received == 0 || error == ECONNRESET || error == EPIPE);
      if (received == 0) {
        LogEvent(
            "[INFO]: Server has close the connection while reading response header!Received "
            "data:\n%s.",
            data.c_str());
      } else if (bounded && platform::TickCount64() - started >=
                                static_cast<uint64_t>(headDeadlineMs_)) {
        LogEvent("[ERROR]: Response head did not arrive within %dms!Received data:\n%s.",
                 headDeadlineMs_, data.c_str());
        Close();
      } else {
        LogEvent(
            "[ERROR]: Recv data from server failed while reading response header!Error "
            "code:%d.\nReceived data:\n%s.",
            connected_ ? error : ENOTCONN, data.c_str());
      }
      return false;
    }
    // The blank line may straddle two receives.
    const size_t from = stored >= 3 ? stored - 3 : 0;
    stored += static_cast<size_t>(received);
    const std::string_view seen(responseHead_ + from, stored - from);
    const size_t blank = seen.find("\r\n\r\n");
    if (blank != std::string_view::npos) headEnd = from + blank + 4;
  }
  if (headEnd == 0) {
    // What follows the limit is more head, never body: taking it as file data would
    // save a hostile server's header lines as the download.
    LogEvent("[ERROR]: Response head is longer than %d bytes!Received data:\n%.200s.",
             static_cast<int>(kMaxHeadSize), std::string(responseHead_, stored).c_str());
    Close();
    return false;
  }
  // Later receives of the body wait as long as the caller asked for.
  if (bounded) platform::SetReceiveTimeout(socket_.Get(), receiveTimeout_);
  early_.assign(responseHead_ + headEnd, stored - headEnd);
  headLength_ = static_cast<int>(headEnd);
  headReceived_ = true;
  return true;
}

int CHttpSocket::GetStatusCode() const {
  if (!headReceived_) return -1;
  std::string_view head = Head();
  if (head.size() <= 9) return 0;
  std::string digits(head.substr(9, 3));
  return std::atoi(digits.c_str());
}

bool CHttpSocket::GetHeaderField(const char* name, std::string& value) const {
  if (!headReceived_ || name == nullptr) return false;
  const std::optional<std::string_view> found = FindHeaderLine(Head(), name);
  if (!found) return false;
  value.assign(found->substr(0, kMaxFieldValue));
  return true;
}

int64_t CHttpSocket::GetContentLength() const {
  // A chunked body ends with its last chunk; a Content-Length beside it is void.
  if (IsChunked()) return 0;
  std::string value;
  int64_t length = 0;
  if (!GetHeaderField("Content-Length", value) || !ParseContentLength(value, length)) return 0;
  return length;
}

bool CHttpSocket::IsGzipEncoded() const {
  if (!headReceived_) return false;
  const std::optional<std::string_view> coding = FindHeaderLine(Head(), "Content-Encoding");
  return coding && Lower(std::string(*coding)).find("gzip") != std::string::npos;
}

std::string CHttpSocket::GetResponseHead() const {
  return std::string(Head());
}

bool CHttpSocket::GetContentRange(ContentRange& range, bool& present) const {
  std::optional<std::string_view> value =
      headReceived_ ? FindHeaderLine(Head(), "Content-Range") : std::nullopt;
  present = value.has_value();
  return present && ParseContentRange(*value, range);
}

long CHttpSocket::ReceiveSome(void* buffer, size_t size, int limitMs) {
  if (earlyAt_ < early_.size()) {
    const size_t count = std::min(size, early_.size() - earlyAt_);
    std::memcpy(buffer, early_.data() + earlyAt_, count);
    earlyAt_ += count;
    return static_cast<long>(count);
  }
  // Bytes TLS has already read are there without a wait.
  if (tls_ && tls_->HasUnread()) return tls_->Receive(buffer, size);
  if (cancel_ != nullptr) {
    // One system call when the bytes are already there, as they mostly are (with TLS
    // the wait below comes first: a record may arrive in parts).
    if (!tls_) {
      const long received = platform::ReceiveNow(socket_.Get(), buffer, size);
      if (received >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return received;
    }
    const uint64_t started = platform::TickCount64();
    for (;;) {
      if (cancel_->load()) {
        errno = ECANCELED;
        return -1;
      }
      int wait = kCancelPollMs;
      if (limitMs > 0) {
        const uint64_t elapsed = platform::TickCount64() - started;
        if (elapsed >= static_cast<uint64_t>(limitMs)) {
          errno = EAGAIN;  // as the receive time-out itself reports it
          return -1;
        }
        wait = std::min<int>(wait, limitMs - static_cast<int>(elapsed));
      }
      // Readable, closed or failed: the receive below says which.
      if (platform::WaitReady(socket_.Get(), false, wait) != 0) break;
    }
  }
  if (tls_) return tls_->Receive(buffer, size);
  return platform::Receive(socket_.Get(), buffer, size);
}

int CHttpSocket::Recv(void* buffer, int length) {
  if (bodyEnded_) return 0;
  if (!connected_ || !socket_) {
    LogEvent("[ERROR]: There is no connection to receive data.");
    return -1;
  }
  if (chunked_ && headReceived_) return RecvChunked(buffer, length);
  size_t want = length > 0 ? static_cast<size_t>(length) : 0;
  if (bodyLeft_ >= 0 && static_cast<int64_t>(want) > bodyLeft_) want = static_cast<size_t>(bodyLeft_);
  long received = ReceiveSome(buffer, want, receiveTimeout_);
  if (received <= 0) return FailedReceive(length, received);
  if (bodyLeft_ > 0) {
    bodyLeft_ -= received;
    if (bodyLeft_ == 0) EndBody();
  }
  return static_cast<int>(received);
}

int CHttpSocket::FailedReceive(int length, long received) {
  LogEvent("[ERROR]: Recv %d bytes data from server failed!Return code:%d,Error code:%d.", length,
           static_cast<int>(received), received < 0 ? platform::LastSocketError() : 0);
  Close();
  return static_cast<int>(received);
}

int CHttpSocket::FailBody(const char* why) {
  LogEvent("[ERROR]: Broken chunked body from server: %s.", why);
  Close();
  return -1;
}

bool CHttpSocket::ReadChunkLine(std::string& line) {
  line.clear();
  for (;;) {
    char c;
    long received = ReceiveSome(&c, 1, receiveTimeout_);
    if (received <= 0) return false;
    if (c == '\n') break;
    if (line.size() >= kMaxChunkLine) return false;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

int CHttpSocket::RecvChunked(void* buffer, int length) {
  std::string line;
  if (chunkLeft_ == 0) {
    if (chunkEndPending_) {
      if (!ReadChunkLine(line) || !line.empty()) return FailBody("no line end after a chunk");
      chunkEndPending_ = false;
    }
    int64_t size = 0;
    if (!ReadChunkLine(line)) return FailBody("chunk size line cut or too long");
    if (!ParseChunkSizeLine(line, size)) return FailBody("bad chunk size line");
    if (size == 0) {
      // Trailer lines up to the blank line; as bounded as a head.
      size_t trailer = 0;
      for (;;) {
        if (!ReadChunkLine(line)) return FailBody("trailer cut or too long");
        if (line.empty()) break;
        trailer += line.size() + 2;
        if (trailer > kMaxHeadSize) return FailBody("trailer too long");
      }
      EndBody();
      return 0;
    }
    chunkLeft_ = size;
  }
  int want = length;
  if (want <= 0) return 0;
  if (static_cast<int64_t>(want) > chunkLeft_) want = static_cast<int>(chunkLeft_);
  long received = ReceiveSome(buffer, static_cast<size_t>(want), receiveTimeout_);
  if (received <= 0) return FailedReceive(length, received);
  chunkLeft_ -= received;
  if (chunkLeft_ == 0) chunkEndPending_ = true;
  return static_cast<int>(received);
}

void CHttpSocket::SetProxy(const std::string& host, int port) {
  proxyHost_ = host.find("http=") != std::string::npos
                   ? host.substr(std::min<size_t>(5, host.size()))
                   : host;
  proxyPort_ = port;
  useProxy_ = true;
}

void CHttpSocket::SetProxyFromString(const std::string& text) {
  size_t colon = text.find(':');
  if (colon == std::string::npos) {
    SetProxy(text, 80);
  } else {
    SetProxy(text.substr(0, colon), std::atoi(text.c_str() + colon + 1));
  }
}

void CHttpSocket::SetProxyCredentials(const std::string& user, const std::string& password) {
  proxyUser_ = user;
  proxyPassword_ = password;
  proxyCredentialsSet_ = true;
}

bool CHttpSocket::Close() {
  bool ok = true;
  early_.clear();
  earlyAt_ = 0;
  tls_.reset();
  if (!socket_.Reset()) {
    LogEvent("[ERROR]: Close socket failed!Error code:%d.", platform::LastSocketError());
    ok = false;
  }
  connected_ = false;
  return ok;
}

NetResponse ResponseOf(const CHttpSocket& socket, const std::string& serverMessage) {
  NetResponse response;
  response.headReceived = socket.HasResponseHead();
  response.status = socket.GetStatusCode();
  response.viaProxy = socket.UsesProxy();
  response.proxyCredentialsSent = socket.SendsProxyCredentials();
  std::string ignored;
  response.proxyAuthenticate = response.headReceived && socket.GetHeaderField("Proxy-Authenticate", ignored);
  response.serverMessage = serverMessage;
  return response;
}
