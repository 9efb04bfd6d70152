// JSON requests over the socket client (the download report posts through it): the
// socket follows the system proxy and answers a 407 with the credential prompt.
#pragma once

#include <map>
#include <string>

#include "http/http_socket.h"

class CHttpSocketProxy {
 public:
  // A report must never hold its worker for long: every step of a post is bounded.
  static constexpr int kConnectTimeoutSeconds = 30;
  static constexpr int kSendTimeoutMs = 30000;
  static constexpr int kReceiveTimeoutMs = 30000;
  static constexpr int kHeadDeadlineMs = 30000;

  CHttpSocketProxy();

  // Headers sent with the next Post, in name order; Content-Type and Content-Length
  // are filled in unless given here.
  std::map<std::string, std::string>& Headers() { return headers_; }
  // The socket, with the time limits above; callers may set shorter ones.
  CHttpSocket& Socket() { return socket_; }

  // POSTs `body` to `url` and reads exactly Content-Length bytes of the answer into
  // `response` (empty without Content-Length; a chunked answer is read to its last
  // chunk). False when the request fails or runs out of time, the status is not 2xx
  // or the body ends early.
  bool Post(const std::string& url, const std::string& body, std::string& response);

 private:
  CHttpSocket socket_;
  std::map<std::string, std::string> headers_;
};
