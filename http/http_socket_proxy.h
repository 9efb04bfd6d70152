// JSON requests over the socket client (the download report posts through it): the
// socket follows the system proxy and answers a 407 with the credential prompt.
#pragma once

#include <map>
#include <string>

#include "http/http_socket.h"

class CHttpSocketProxy {
 public:
  CHttpSocketProxy();

  // Headers sent with the next Post, in name order; Content-Type and Content-Length
  // are filled in unless given here.
  std::map<std::string, std::string>& Headers() { return headers_; }
  CHttpSocket& Socket() { return socket_; }

  // POSTs `body` to `url` and reads exactly Content-Length bytes of the answer into
  // `response` (empty without Content-Length). False when the request fails, the
  // status is not 2xx or the body ends early.
  bool Post(const std::string& url, const std::string& body, std::string& response);

 private:
  CHttpSocket socket_;
  std::map<std::string, std::string> headers_;
};
