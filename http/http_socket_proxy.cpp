/*
 * Posts a JSON body through a socket that routes via the process's proxy, and collects the answer
 * body. The constructor installs the proxy delegate and the time limits once. Post adds default
 * headers, sends, then reads either chunk by chunk until the socket has no more, or up to
 * Content-Length bytes.
 */
#include "http/http_socket_proxy.h"

#include <algorithm>
#include <memory>

#include "common/text.h"
#include "http/http_socket_delegate.h"

CHttpSocketProxy::CHttpSocketProxy() {
  socket_.SetDelegate(std::make_unique<CHttpSocketDelegate>());
  socket_.SetConnectTimeout(kConnectTimeoutSeconds);
  socket_.SetSendTimeout(kSendTimeoutMs);
  socket_.SetReceiveTimeout(kReceiveTimeoutMs);
  socket_.SetHeadDeadline(kHeadDeadlineMs);
}

bool CHttpSocketProxy::Post(const std::string& url, const std::string& body,
                            std::string& response) {
  response.clear();
  // try_emplace leaves a header the caller already set untouched, so caller values win over these
  // defaults.
  headers_.try_emplace("Content-Type", "application/json;charset=utf-8");
  headers_.try_emplace("Content-Length", StrFormat("%d", static_cast<int>(body.size())));
  if (!socket_.OpenRequest(url, kHttpPost)) return false;
  for (const auto& [name, value] : headers_) socket_.AddHeader(name, value);
  if (!socket_.SendRequestWithRetry(true, body.data(), body.size())) return false;

  char piece[1024];
  if (socket_.IsChunked()) {
    for (;;) {
      int received = socket_.Recv(piece, static_cast<int>(sizeof(piece)));
      // A non-positive receive ends a chunked body; success then depends on whether the socket saw
      // the closing chunk.
      if (received <= 0) return socket_.BodyEnded();
      response.append(piece, static_cast<size_t>(received));
    }
  }
  int64_t contentLength = socket_.GetContentLength();
  // No length, or a length of zero, means there is no body to read, and the answer stays empty.
  if (contentLength <= 0) return true;
  while (static_cast<int64_t>(response.size()) < contentLength) {
    int64_t left = contentLength - static_cast<int64_t>(response.size());
    // Each receive asks for at most the bytes still due; e.g. 2500 due are read as 1024, 1024,
    // then 452.
    int received = socket_.Recv(piece, static_cast<int>(std::min<int64_t>(sizeof(piece), left)));
    if (received <= 0) return false;
    response.append(piece, static_cast<size_t>(received));
  }
  return true;
}
