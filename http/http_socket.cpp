#include "http/http_socket.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log4c.h"
#include "common/url.h"
#include "common/base64.h"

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

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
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
        if (EqualsIgnoreCase(name, secretName)) secret = true;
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
  if (socket_ != platform::kInvalidSocket) Close();
}

void CHttpSocket::SetDelegate(std::unique_ptr<IHttpSocketDelegate> delegate) {
  delegate_ = std::move(delegate);
}

bool CHttpSocket::OpenRequest(const std::string& url, int verb) {
  fullUrl_ = url.rfind("http://", 0) == 0 ? url : "http://" + url;
  ParsedUrl parsed;
  if (!ParseUrl(fullUrl_, parsed)) {
    LogEvent("[ERROR]: Parse url('%s') failed!", fullUrl_.c_str());
    return false;
  }
  if (delegate_) delegate_->OnPrepareRequest(*this);

  if (verb < 0 || verb >= kVerbCount) {
    std::printf("Invalid http verb:%d.\n", verb);
    std::fflush(stdout);
    return false;
  }
  verb_ = kVerbWords[verb];
  host_ = parsed.host;
  path_ = parsed.object;
  port_ = parsed.port;

  requestHeadLength_ = 0;
  extraHeadersLength_ = 0;
  headReceived_ = false;
  headLength_ = -1;

  // A proxy needs the absolute URL to know where to go; a server only the path.
  std::string head = verb_ + " " + (useProxy_ ? fullUrl_ : path_) + " HTTP/1.1\r\n";
  if (port_ == 80) {
    head += "Host: " + host_ + "\r\n";
  } else {
    char hostText[100];
    std::snprintf(hostText, sizeof(hostText), "%s:%d", host_.c_str(), port_);
    head += std::string("Host: ") + hostText + "\r\n";
  }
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

bool CHttpSocket::Connect(const std::string& host, int port) {
  if (host.empty()) return false;
  if (connected_) {
    if (keepAlive_) return true;
    Close();
  }

  socket_ = platform::CreateTcpSocket();
  if (socket_ == platform::kInvalidSocket) {
    int error = platform::LastSocketError();
    std::printf("socket() failed!Error code:%d.", error);
    std::fflush(stdout);
    LogEvent("[ERROR]: Create socket failed!Error code:%d.", error);
    return false;
  }
  auto dropSocket = [this] {
    platform::CloseSocket(socket_);
    socket_ = platform::kInvalidSocket;
  };
  if ((receiveTimeout_ > 0 && !platform::SetReceiveTimeout(socket_, receiveTimeout_)) ||
      (sendTimeout_ > 0 && !platform::SetSendTimeout(socket_, sendTimeout_))) {
    std::printf("setsockopt() failed!Error code:%d.", platform::LastSocketError());
    std::fflush(stdout);
    dropSocket();
    return false;
  }

  platform::Ipv4Address address = 0;
  int targetPort = port;
  int error = 0;
  bool haveAddress = true;
  if (!useProxy_) {
    int resolveError = 0;
    if (!platform::ResolveIpv4(host, address, resolveError)) {
      LogEvent("[ERROR]: GetHostByName('%s') failed!Error code:%d.", host.c_str(), resolveError);
      dropSocket();
      return false;
    }
  } else {
    // The proxy is given as dotted IPv4 text; anything else cannot be reached.
    targetPort = proxyPort_;
    if (!platform::ParseIpv4(proxyHost_, address)) {
      haveAddress = false;
      error = EINVAL;
    }
  }
  LogTrace("[INFO]: Connecting to %s:%d.", platform::FormatIpv4(address).c_str(), targetPort);

  if (connectTimeout_ > 0) {
    platform::SetNonBlocking(socket_, true);
    LogTrace("[INFO]: Modify socket to non_blocing mode due to connect timeout setting(%d).",
             connectTimeout_);
  }
  bool connected = false;
  if (haveAddress) {
    error = platform::Connect(socket_, address, static_cast<uint16_t>(targetPort));
    connected = error == 0;
    if (!connected && connectTimeout_ > 0 && (error == EINPROGRESS || error == EWOULDBLOCK)) {
      int waitError = 0;
      switch (platform::WaitForConnect(socket_, connectTimeout_, waitError)) {
        case platform::ConnectWait::kConnected:
          connected = true;
          break;
        case platform::ConnectWait::kFailed:
          LogEvent("[ERROR]: Connect to server failed checked by 'getsockopt',Error code:%d.",
                   waitError);
          error = waitError;
          break;
        case platform::ConnectWait::kQueryFailed:
          LogEvent("[ERROR]: GetSockOpt failed while detecting connect error,Error code:%d.",
                   waitError);
          error = waitError;
          break;
        case platform::ConnectWait::kTimeout:
          LogEvent("[ERROR]: Select timeout(%ds) while connecting to server.", connectTimeout_);
          error = ETIMEDOUT;
          break;
        case platform::ConnectWait::kWaitFailed:
          LogEvent("[ERROR]: Select failed while connecting to server!Error code:%d.", waitError);
          error = waitError;
          break;
      }
    }
  }
  if (!connected) {
    if (useProxy_) {
      LogEvent("[ERROR]: Connect to proxy '%s' failed!Error code:%d.", proxyHost_.c_str(), error);
    } else {
      LogEvent("[ERROR]: Connect to server '%s' failed!Error code:%d.", host.c_str(), error);
    }
    dropSocket();
    return false;
  }
  // The time-out only concerns the connect; every later call blocks as usual.
  if (connectTimeout_ > 0) platform::SetNonBlocking(socket_, false);
  if (useProxy_) {
    LogTrace("[INFO]: Connect to proxy '%s' ok!", proxyHost_.c_str());
  } else {
    LogTrace("[INFO]: Connect to server '%s' ok!", host.c_str());
  }
  connected_ = true;
  return true;
}

bool CHttpSocket::SendRequest(const void* body, size_t length) {
  if (!Connect(host_, port_)) return false;
  std::string request = ComposeRequest();
  if (!platform::SendAll(socket_, request.data(), request.size())) {
    LogEvent("[ERROR]: Send http request to server failed!Error code:%d.\n%s",
             platform::LastSocketError(), MaskSecretHeaders(request).c_str());
    Close();
    return false;
  }
  headReceived_ = false;
  headLength_ = -1;
  if (body != nullptr && length > 0 && !platform::SendAll(socket_, body, length)) {
    LogEvent("[ERROR]: Send http body to server failed!Error code:%d.",
             platform::LastSocketError());
    Close();
    return false;
  }
  if (!ReadResponseHead()) return false;
  int status = GetStatusCode();
  if (status >= 200 && status <= 299) return true;
  LogEvent(
      "[EXCEPTION]: Unexpected status code(%d) from server.\n[REQUEST]:\n%s...\n[RESPONSE]:\n%s.",
      status, MaskSecretHeaders(request).c_str(), MaskSecretHeaders(Head()).c_str());
  return false;
}

bool CHttpSocket::SendRequestWithRetry(bool retry, const void* body, size_t length) {
  if (!retry) return SendRequest(body, length);
  for (;;) {
    if (SendRequest(body, length)) return true;
    if (!headReceived_ || GetStatusCode() != 407 || !delegate_ ||
        delegate_->OnProxyAuthRequired(*this) == 0) {
      return false;
    }
  }
}

bool CHttpSocket::ReadResponseHead() {
  if (headReceived_) return true;
  size_t stored = 0;
  while (stored < kBufferSize) {
    long received = connected_ ? platform::Receive(socket_, responseHead_ + stored, 1) : -1;
    if (received <= 0) {
      std::string data(responseHead_, stored);
      if (received == 0) {
        LogEvent(
            "[INFO]: Server has close the connection while reading response header!Received "
            "data:\n%s.",
            data.c_str());
      } else {
        LogEvent(
            "[ERROR]: Recv data from server failed while reading response header!Error "
            "code:%d.\nReceived data:\n%s.",
            connected_ ? platform::LastSocketError() : ENOTCONN, data.c_str());
      }
      return false;
    }
    ++stored;
    if (stored >= 4 && std::memcmp(responseHead_ + stored - 4, "\r\n\r\n", 4) == 0) break;
  }
  headLength_ = static_cast<int>(stored);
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
  std::string_view head = Head();
  size_t at = head.find(name);
  if (at == std::string_view::npos) return false;
  // The ": " after the name is taken for granted.
  size_t start = at + std::strlen(name) + 2;
  if (start > head.size()) return false;
  size_t end = head.find("\r\n", start);
  if (end == std::string_view::npos) return false;
  value.assign(head.substr(start, std::min(end - start, kMaxFieldValue)));
  return true;
}

int64_t CHttpSocket::GetContentLength() const {
  std::string value;
  if (!GetHeaderField("Content-Length", value)) return 0;
  return std::strtoll(value.c_str(), nullptr, 10);
}

bool CHttpSocket::IsGzipEncoded() const {
  if (!headReceived_) return false;
  std::string lower(Head());
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  size_t at = lower.find("content-encoding");
  if (at == std::string::npos) return false;
  size_t end = lower.find("\r\n", at);
  std::string_view line(lower);
  line = line.substr(at, end == std::string::npos ? std::string_view::npos : end - at);
  return line.find("gzip") != std::string_view::npos;
}

std::string CHttpSocket::GetResponseHead() const {
  return std::string(Head());
}

int CHttpSocket::Recv(void* buffer, int length) {
  if (!connected_ || socket_ == platform::kInvalidSocket) {
    LogEvent("[ERROR]: There is no connection to receive data.");
    return -1;
  }
  long received = platform::Receive(socket_, buffer, length > 0 ? static_cast<size_t>(length) : 0);
  if (received <= 0) {
    LogEvent("[ERROR]: Recv %d bytes data from server failed!Return code:%d,Error code:%d.", length,
             static_cast<int>(received), received < 0 ? platform::LastSocketError() : 0);
    Close();
  }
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
  if (socket_ != platform::kInvalidSocket && !platform::CloseSocket(socket_)) {
    LogEvent("[ERROR]: Close socket failed!Error code:%d.", platform::LastSocketError());
    ok = false;
  }
  socket_ = platform::kInvalidSocket;
  connected_ = false;
  return ok;
}
