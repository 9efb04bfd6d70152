/*
 * Builds the data and servers the HTTP tests share: deterministic bytes, gzip packing, filler
 * header lines and percent-encoding. A wrapper runs the simulator's download server on a private
 * folder and splits its request record. A loopback server answers one connection from a worker
 * thread, and fakes stand in for the proxy, server-message and session-cookie services.
 * OneShotServer's constructor binds and starts the worker, Request or the destructor joins it, and
 * a mutex with a condition variable lets the destructor cut pauses short.
 */
#include "tests/http/http_fixtures.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace kttest {

// Each byte is the low 8 bits of the state after one round of shift-and-xor steps, so equal size
// and seed always give equal bytes.
std::string TestBytes(size_t size, uint32_t seed) {
  std::string data(size, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (char& c : data) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    c = static_cast<char>(state & 0xff);
  }
  return data;
}

std::string GzipBytes(const std::string& data) {
  z_stream stream{};
  // 15 + 16: a gzip wrapper.
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives an upper size for the whole packed output, so one deflate call with
  // Z_FINISH can finish the stream; total_out then trims the unused tail.
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::string FillerHeaderLines(size_t count) {
  std::string lines;
  // Each line is 13 bytes, so a count of 1000 adds 13000 bytes of header.
  for (size_t i = 0; i < count; ++i) lines += "X-Filler: y\r\n";
  return lines;
}

std::string UrlEncode(const std::string& text) {
  std::string out;
  // Unsigned chars keep bytes above 0x7f positive for isalnum and print them as two hex digits; "a
  // b-1" becomes "a%20b%2D1".
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof(hex), "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

bool DownloadServer::Start() {
  // Port 0 lets the simulator pick a free port, which AnnouncedServer reports; the start counts
  // only once WaitForPort succeeds for it.
  return server_.Start(kPython, {KT_DOWNLOAD_SERVER, "--port", "0", "--root", dir_.Path() + "root",
                                 "--record", dir_.Path() + "record.txt"}) &&
         WaitForPort(server_.Port());
}

void DownloadServer::AddFile(const std::string& name, const std::string& data) {
  ::mkdir((dir_.Path() + "root").c_str(), 0755);
  WriteFile(dir_.Path() + "root/" + name, data);
}

std::string DownloadServer::Url(const std::string& pathAndQuery) const {
  return "http://127.0.0.1:" + std::to_string(server_.Port()) + "/" + pathAndQuery;
}

std::string DownloadServer::Record() const {
  return ReadFile(dir_.Path() + "record.txt");
}

// Requests are separated by a blank line; each piece keeps one trailing newline and text after the
// last separator becomes a final piece, so "A\nB\n\nC\n" yields "A\nB\n" and "C\n".
std::vector<std::string> DownloadServer::Requests() const {
  std::vector<std::string> requests;
  std::string record = Record();
  size_t start = 0;
  while (start < record.size()) {
    size_t end = record.find("\n\n", start);
    if (end == std::string::npos) end = record.size();
    requests.push_back(record.substr(start, end - start + 1));
    start = end + 2;
  }
  return requests;
}

OneShotServer::OneShotServer(std::string response, Pace pace, bool ipv6)
    : response_(std::move(response)), pace_(pace) {
  // If socket, bind, listen or getsockname fails, the constructor returns with port_ 0 and no
  // worker thread.
  listenFd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  sockaddr_in6 addr6{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr6.sin6_family = AF_INET6;
  addr6.sin6_addr = in6addr_loopback;
  int only6 = 1;
  if (ipv6) ::setsockopt(listenFd_, IPPROTO_IPV6, IPV6_V6ONLY, &only6, sizeof(only6));
  sockaddr* bound = ipv6 ? reinterpret_cast<sockaddr*>(&addr6) : reinterpret_cast<sockaddr*>(&addr);
  socklen_t length = ipv6 ? sizeof(addr6) : sizeof(addr);
  // Both addresses carry port 0, so bind takes a free port and getsockname writes it back into the
  // same structure for port_.
  if (::bind(listenFd_, bound, length) != 0 || ::listen(listenFd_, 4) != 0 ||
      ::getsockname(listenFd_, bound, &length) != 0) {
    return;
  }
  port_ = ntohs(ipv6 ? addr6.sin6_port : addr.sin_port);
  thread_ = std::thread([this] {
    // Shutting down the listening socket from Request or the destructor makes this wait fail, so
    // the thread ends without a request.
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    accepted_ = true;
    // One connection only: later connects are refused instead of waiting unanswered.
    ::shutdown(listenFd_, SHUT_RDWR);
    std::string request;
    char buffer[4096];
    // The head, then as many body bytes as Content-Length announces.
    size_t headEnd = std::string::npos;
    size_t want = 0;
    for (;;) {
      // Reading stops once the head and its announced body are in: a head whose blank line starts
      // at offset 100 with Content-Length: 5 needs 100 + 4 + 5 = 109 bytes. It also stops when the
      // client closes or recv fails.
      if (headEnd != std::string::npos && request.size() >= headEnd + 4 + want) break;
      ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
      if (headEnd == std::string::npos &&
          (headEnd = request.find("\r\n\r\n")) != std::string::npos) {
        // Only an exact, case-sensitive "Content-Length: " before the blank line sets the body
        // size; otherwise want stays 0 and the head alone completes the request.
        size_t at = request.find("Content-Length: ");
        if (at != std::string::npos && at < headEnd) want = std::stoul(request.substr(at + 16));
      }
    }
    request_ = request;
    size_t sent = 0;
    bool going = true;
    // A 10-byte response with piece 4 goes out as 4, 4 and 2 bytes, with a pause before the second
    // and third; a short send just advances sent by what was taken.
    while (going && sent < response_.size()) {
      size_t piece = response_.size() - sent;
      if (pace_.piece > 0) {
        piece = std::min(piece, pace_.piece);
        // A false Pause means the destructor is stopping the server, so nothing more is sent and
        // the hold is skipped.
        if (sent > 0) going = Pause(pace_.pauseMs);
      }
      // MSG_NOSIGNAL keeps a client that already closed from raising SIGPIPE; the send error ends
      // the loop instead.
      ssize_t n = going ? ::send(fd, response_.data() + sent, piece, MSG_NOSIGNAL) : -1;
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    if (going) Pause(pace_.holdMs);
    ::close(fd);
  });
}

bool OneShotServer::Pause(int ms) {
  std::unique_lock<std::mutex> guard(stopLock_);
  // The predicate also sees a stopping_ set before the wait began, so Pause returns false at once
  // then, and true only after the full wait.
  return !stopSignal_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

OneShotServer::~OneShotServer() {
  {
    std::lock_guard<std::mutex> guard(stopLock_);
    stopping_ = true;
  }
  stopSignal_.notify_all();
  // Shutdown wakes a worker still blocked in accept4; the descriptor is closed only after the
  // join, so the worker never uses a closed descriptor.
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
}

std::string OneShotServer::Request() {
  // Before any connection the shutdown ends the accept wait and the result is empty; after one,
  // the join waits until the answer and any hold are done.
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  return request_;
}

bool FakeProxyProvider::FindSystemProxy(std::string& text) {
  text = proxyText;
  return !proxyText.empty();
}

bool FakeProxyProvider::GetProxyHostPort(std::string& host, std::string& port) {
  size_t colon = proxyText.find(':');
  host = proxyText.substr(0, colon);
  port = colon == std::string::npos ? "" : proxyText.substr(colon + 1);
  return !proxyText.empty();
}

void FakeProxyProvider::GetStoredCredentials(std::string& outUser, std::string& outPassword) {
  // The lock pairs with HandleProxyAuthRequest, which replaces both credentials, so a reader never
  // sees a user from one prompt and a password from another.
  std::lock_guard<std::mutex> guard(lock_);
  outUser = user;
  outPassword = password;
}

bool FakeProxyProvider::HandleProxyAuthRequest() {
  std::lock_guard<std::mutex> guard(lock_);
  ++prompts;
  // A declined prompt is still counted but leaves the stored credentials as they were.
  if (!promptAccepts) return false;
  user = promptUser;
  password = promptPassword;
  return true;
}

bool FakeMessageHandler::HandleConcurrently(const std::string& message, bool allowRetry,
                                            std::string& retransfer) {
  messages.push_back(message);
  allowRetries.push_back(allowRetry);
  // retransfer is written only when the handler answers true; otherwise the caller's string stays
  // as it was.
  if (answer) retransfer = retransferHeader;
  return answer;
}

bool FakeSessionCookies::GetCookie(std::string& name, std::string& value) {
  name = "JSESSIONID";
  value = id_;
  return true;
}

std::string HeaderValue(const std::string& request, const std::string& name) {
  // The leading newline keeps the request line from matching and makes names start a line;
  // matching is case-sensitive, the first such line wins, and its value ends at the first CR or
  // LF.
  std::string key = "\n" + name + ": ";
  size_t at = request.find(key);
  if (at == std::string::npos) return "";
  size_t start = at + key.size();
  size_t end = request.find_first_of("\r\n", start);
  return request.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool HasHeader(const std::string& request, const std::string& name) {
  // Only the colon is required, so a line like "KTCustomTag:" with no value still counts.
  return request.find("\n" + name + ":") != std::string::npos;
}

}  // namespace kttest
