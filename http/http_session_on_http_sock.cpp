#include "http/http_session_on_http_sock.h"

#include "common/log4c.h"
#include "common/session_cookie.h"
#include "http/error_message.h"
#include "http/system_proxy.h"

CHttpSessionOnHttpSock::CHttpSessionOnHttpSock(std::string url)
    : CHttpSessionBase(std::move(url)) {}

CHttpSessionOnHttpSock::~CHttpSessionOnHttpSock() = default;

bool CHttpSessionOnHttpSock::Open(int64_t offset) {
  SetRangeHeaders(offset, "Range");
  int declined = 0;
  for (;;) {
    open_ = false;
    socket_ = std::make_unique<CHttpSocket>();
    socket_->SetReceiveTimeout(receiveTimeout_);
    ApplySystemProxy(socket_.get());
    if (!socket_->OpenRequest(url_, kHttpGet)) return false;
    for (const auto& [name, value] : headers_) socket_->AddHeader(name, value);
    socket_->AddHeader("ktSessionId", SessionCookies().GetSessionId());
    socket_->AddHeader("KTCustomTag", retransferHeader_);

    socket_->SendRequest();
    if (!socket_->HasResponseHead()) return false;
    int status = socket_->GetStatusCode();
    if (status == 407) {
      if (!HandleProxyAuthRequest()) return false;
      continue;  // the next socket takes the proxy and the new credentials
    }
    if (status < 200 || status > 299) return false;

    std::string message;
    if (!PickupErrorMessage(socket_->GetResponseHead(), message)) {
      open_ = true;
      return true;
    }
    LogEvent("[ERROR]: Pickup error msg ok:%s.\nRequest header:\n%s", message.c_str(),
             socket_->RequestTextForLog().c_str());
    if (ReactToMessage(message, declined) == MessageReaction::kFail) return false;
  }
}

int CHttpSessionOnHttpSock::Receive(char* buffer, int length) {
  if (!socket_) return -1;
  return socket_->Recv(buffer, length);
}
