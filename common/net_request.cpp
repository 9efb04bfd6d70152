/*
 * Decides after each response whether to go on, send again or give up, and builds each attempt's
 * proxy route from the system proxy and the stored credentials. Judge checks for a proxy
 * credential demand first and counts the prompts. Only a 2xx response that carries a server
 * message reaches JudgeMessage, which lets the shared handler act, ends the process on a declined
 * account code, or counts declined messages.
 */
#include "common/net_request.h"

#include "common/log4c.h"
#include "common/proxy_provider.h"
#include "common/server_message.h"

bool IsProxyAuthDemand(const NetResponse& response) {
  if (!response.headReceived) return false;
  if (response.status == 407) return true;
  // A 401 counts only when it came through a proxy and either names Proxy-Authenticate or answers
  // credentials already sent; a direct 401 is left to the caller.
  return response.status == 401 && response.viaProxy &&
         (response.proxyAuthenticate || response.proxyCredentialsSent);
}

CNetRequest::CNetRequest(Messages messages, std::string what)
    : messages_(messages), what_(std::move(what)) {}

ProxyRoute CNetRequest::Proxy() {
  ProxyRoute route;
  if (!ProxyProvider().FindSystemProxy(route.text)) return route;
  route.use = true;
  // For "proxy:8080" the host is "proxy" and the port "8080"; without a colon the whole text is
  // the host and the port stays empty.
  const size_t colon = route.text.find(':');
  route.host = route.text.substr(0, colon);
  if (colon != std::string::npos) route.port = route.text.substr(colon + 1);
  ProxyProvider().GetStoredCredentials(route.user, route.password);
  return route;
}

NetVerdict CNetRequest::Judge(const NetResponse& response) {
  messageHandled_ = false;
  if (IsProxyAuthDemand(response)) {
    // Pre-incremented against a limit of 3, so demands one to three still prompt and the fourth
    // gives up.
    if (++proxyRounds_ > kMaxProxyAuthRounds) {
      LogEvent("[ERROR]: Proxy still asks for credentials after %d prompts,give up '%s'.",
               kMaxProxyAuthRounds, what_.c_str());
      return NetVerdict::kGiveUp;
    }
    return ProxyProvider().HandleProxyAuthRequest() ? NetVerdict::kRetry : NetVerdict::kGiveUp;
  }
  if (messages_ == Messages::kNone || response.serverMessage.empty()) return NetVerdict::kGoOn;
  if (response.status < 200 || response.status > 299) return NetVerdict::kGoOn;
  return JudgeMessage(response.serverMessage);
}

NetVerdict CNetRequest::JudgeMessage(const std::string& message) {
  const bool download = messages_ == Messages::kDownload;
  std::string retransferHeader;
  if (ServerMessageHandler().HandleConcurrently(message, download, retransferHeader)) {
    retransferHeader_ = retransferHeader;
    messageHandled_ = true;
    return NetVerdict::kRetry;
  }
  if (download) return NetVerdict::kGiveUp;
  const int code = ServerMessageCode(message);
  if (EndsProcessWhenDeclined(code)) {
    // The user refused to go on with the account the server rejected: nothing this
    // process does can succeed any more. The application ends it.
    LogEvent("[EVENT]: Exit process as the server message(%d) has been declined.", code);
    RequestExitAfterDeclinedMessage(code);
    return NetVerdict::kGiveUp;
  }
  if (++declined_ >= kMaxDeclinedMessages) {
    LogEvent("[ERROR]: Server message(%d) has been declined %d times,give up reading '%s'.", code,
             declined_, what_.c_str());
    return NetVerdict::kGiveUp;
  }
  return NetVerdict::kRetry;
}
