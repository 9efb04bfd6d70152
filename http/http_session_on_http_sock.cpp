/*
 * Opens each ranged request on a fresh socket client and lets a CNetRequest judge every answer.
 * Each request carries the shared request headers plus a session id and the retransfer tag. A
 * retry verdict loops with a new socket and the tag the judge supplied. Only a 2xx answer that the
 * judge lets pass marks the session open and records its status for the base class. Receiving and
 * closing forward to, or discard, the current socket.
 */
#include "http/http_session_on_http_sock.h"

#include "common/log4c.h"
#include "common/session_cookie.h"
#include "http/error_message.h"
#include "http/proxy_use.h"

CHttpSessionOnHttpSock::CHttpSessionOnHttpSock(std::string url)
    : CHttpSessionBase(std::move(url)) {}

CHttpSessionOnHttpSock::~CHttpSessionOnHttpSock() = default;

bool CHttpSessionOnHttpSock::Open(int64_t offset) {
  SetRangeHeaders(offset, "Range");
  CNetRequest request(CNetRequest::Messages::kSession, url_);
  for (;;) {
    open_ = false;
    socket_ = std::make_unique<CHttpSocket>();
    socket_->SetKeepAlive(true);
    socket_->SetReceiveTimeout(receiveTimeout_);
    socket_->SetConnectTimeout(connectTimeout_);
    socket_->SetCancelFlag(stop_);
    ApplySystemProxy(socket_.get());
    // A failed open or a missing head returns with open_ still false, so the base class opens
    // again on its next read.
    if (!socket_->OpenRequest(url_, kHttpGet)) return false;
    for (const auto& [name, value] : headers_) socket_->AddHeader(name, value);
    socket_->AddHeader("ktSessionId", SessionCookies().GetSessionId());
    socket_->AddHeader("KTCustomTag", retransferHeader_);

    socket_->SendRequest();
    if (!socket_->HasResponseHead()) return false;
    std::string message;
    const int status = socket_->GetStatusCode();
    // The server message is extracted only from 2xx answers; it is passed to the judge either way,
    // empty when there is none.
    if (status >= 200 && status <= 299 && PickupErrorMessage(socket_->GetResponseHead(), message)) {
      LogEvent("[ERROR]: Pickup error msg ok:%s.\nRequest header:\n%s", message.c_str(),
               socket_->RequestTextForLog().c_str());
    }
    switch (request.Judge(ResponseOf(*socket_, message))) {
      case NetVerdict::kRetry:
        // The next socket takes the proxy, new credentials and the retransfer header.
        retransferHeader_ = request.RetransferHeader();
        continue;
      case NetVerdict::kGiveUp:
        return false;
      case NetVerdict::kGoOn:
        break;
    }
    // A non-2xx answer that the judge lets through still fails the open.
    if (status < 200 || status > 299) return false;
    open_ = true;
    openStatus_ = status;
    return true;
  }
}

int CHttpSessionOnHttpSock::Receive(char* buffer, int length) {
  if (!socket_) return -1;
  return socket_->Recv(buffer, length);
}

void CHttpSessionOnHttpSock::CloseBody() {
  socket_.reset();
  open_ = false;
}
