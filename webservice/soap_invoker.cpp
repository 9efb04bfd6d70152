#include "webservice/soap_invoker.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "common/launch_records.h"
#include "common/log4c.h"
#include "common/net_request.h"
#include "common/session_cookie.h"
#include "common/text.h"
#include "common/url.h"
#include "platform/clock.h"
#include "platform/code_page.h"
#include "webservice/session_cookie_sink.h"
#include "webservice/soap_server_mgr.h"
#include "webservice/soap_transport.h"
#include "webservice/transport_failure.h"

namespace {

constexpr const char* kTag = "Snts";

std::string* NewText(struct soap* soap, const std::string& value) {
  std::string* text = soap_new_std__string(soap);
  if (text != nullptr) *text = value;
  return text;
}

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

bool ViaProxy(const struct soap* soap) { return soap->proxy_host != nullptr && *soap->proxy_host != '\0'; }

void SaveRuntimeCookies(struct soap* soap) {
  std::vector<SoapCookie> cookies;
  for (const struct soap_cookie* cookie = soap->cookies; cookie != nullptr; cookie = cookie->next) {
    cookies.push_back(SoapCookie{cookie->name ? cookie->name : "", cookie->value ? cookie->value : "",
                                 cookie->domain ? cookie->domain : "", cookie->path ? cookie->path : ""});
  }
  SessionCookieSink().Update(cookies);
}

// The session cookie of the shared store, sent with the request. The runtime sends a
// cookie only to a matching domain and path; a cookie that the server set without
// naming a domain belongs to the host that set it, which is the host of this attempt.
// A cookie set without a path goes with the calls to all four services, not only to
// the login service that set it; a stored path that does not start with '/' is no
// path a server named (files written before kept the runtime's default there).
void PutSessionCookie(struct soap* soap, const std::string& url) {
  soap_free_cookies(soap);
  SessionCookie cookie;
  if (!SessionCookies().GetCookieRecord(cookie)) return;
  std::string domain = cookie.domain;
  if (domain.empty()) {
    ParsedUrl parsed;
    if (ParseUrl(url, parsed)) domain = parsed.host;
  }
  const std::string path = cookie.path.empty() || cookie.path.front() != '/' ? std::string("/") : cookie.path;
  soap_set_cookie(soap, cookie.name.c_str(), cookie.value.c_str(), domain.c_str(), path.c_str());
}

void PutProxy(CSoapInvoker& invoker, struct soap* soap) {
  const ProxyRoute route = CNetRequest::Proxy();
  if (!route.use) {
    soap->proxy_host = nullptr;
    soap->proxy_port = 0;
    soap->proxy_userid = nullptr;
    soap->proxy_passwd = nullptr;
    return;
  }
  invoker.proxyUser = route.user;
  invoker.proxyPassword = route.password;
  invoker.proxyHost = route.host;
  soap->proxy_host = invoker.proxyHost.c_str();
  soap->proxy_port = std::atoi(route.port.c_str());
  soap->proxy_userid = invoker.proxyUser.empty() ? nullptr : invoker.proxyUser.c_str();
  soap->proxy_passwd = invoker.proxyUser.empty() ? nullptr : invoker.proxyPassword.c_str();
  soap_set_omode(soap, SOAP_IO_KEEPALIVE);
}

// A fault's text as far as it is kept: a server may send any amount, and every copy
// (message, conversion, log line) would cost as much again.
std::string FaultText(std::string_view text) {
  const size_t cut = TextCutPoint(text, kMaxFaultTextSize);
  std::string kept(text.substr(0, cut));
  if (cut < text.size()) kept += "...";
  return kept;
}

// Keeps what the attempt on the current host met, once per host.
void NoteTransportFailure(CSoapInvoker& invoker, const struct soap* soap, uint64_t elapsedMs) {
  std::string text = TransportFailureText(soap, invoker.currentHost, elapsedMs, invoker.timeouts);
  if (text.empty()) return;
  for (auto& [host, known] : invoker.transportFailures) {
    // A later attempt on the same host tells the latest state.
    if (host == invoker.currentHost) {
      known = std::move(text);
      return;
    }
  }
  invoker.transportFailures.emplace_back(invoker.currentHost, std::move(text));
}

// Ends a call: the header and the cookies of the call are released.
void ReleaseCall(struct soap* soap) {
  soap->header = nullptr;
  soap_free_cookies(soap);
}

}  // namespace

std::string NetworkErrorMessage() {
  std::string message = "无法连接网络，请检查网络连接！";
  platform::Utf8ToAnsi(message);
  return message;
}

void PrepareCall(CSoapInvoker& invoker, ISoapCommand& command) {
  struct soap* soap = command.Context();
  // After a call the context holds the answer's header; each attempt sends its own.
  soap->header = nullptr;

  invoker.url = StrFormat("%s://%s/%s", invoker.useTls ? "https" : "http", invoker.currentHost.c_str(),
                          command.ServicePath().c_str());
  command.SetEndpoint(invoker.url.c_str());

  PutSessionCookie(soap, invoker.url);

  const AuthInfo* auth = GlobalAuthInfo();
  soap_header(soap);
  if (soap->header != nullptr) {
    soap->header->LockNumber = NewText(soap, auth != nullptr ? FieldText(auth->lockNumber) : std::string());
    soap->header->KTTag = NewText(soap, kTag);
    soap->header->KTSessionId = NewText(soap, SessionCookies().GetSessionId());
  }

  SetSoapTimeouts(soap, invoker.timeouts);
  soap_set_imode(soap, SOAP_C_UTFSTRING);
  soap_set_omode(soap, SOAP_C_UTFSTRING);

  PutProxy(invoker, soap);
}

AttemptVerdict soap_invoker_detail::TryOnce(CSoapInvoker& invoker, ISoapCommand& command, void* request,
                                            void* response) {
  struct soap* soap = command.Context();
  CNetRequest call(CNetRequest::Messages::kNone, invoker.url);
  for (int attempts = 0;; ++attempts) {
    if (attempts == kAttemptsPerHost) return AttemptVerdict::kStop;
    PrepareCall(invoker, command);
    const uint64_t started = platform::TickCount64();
    int error = command.Execute(request, response);
    if (error == SOAP_OK) {
      if (command.SaveCookies()) SaveRuntimeCookies(soap);
      return AttemptVerdict::kAnswered;
    }
    // A fault is the host's answer, whatever its code.
    if (soap_soap_error_check(error)) return AttemptVerdict::kAnswered;
    NoteTransportFailure(invoker, soap, platform::TickCount64() - started);
    if (!ViaProxy(soap)) return AttemptVerdict::kNextHost;
    // The runtime leaves an HTTP status it does not take as the error.
    NetResponse answer;
    answer.headReceived = error >= 100 && error <= 599;
    answer.status = error;
    answer.viaProxy = true;
    answer.proxyCredentialsSent = soap->proxy_userid != nullptr;
    switch (call.Judge(answer)) {
      case NetVerdict::kRetry:
        continue;  // the next PrepareCall takes the new credentials
      case NetVerdict::kGiveUp:
        return AttemptVerdict::kStop;
      case NetVerdict::kGoOn:
        break;
    }
    if (error == SOAP_TCP_ERROR) continue;
    return AttemptVerdict::kNextHost;
  }
}

namespace {

// The shortest wait the call allows (connect, send or receive); 0 when none is set.
int ShortestTimeoutMs(const SoapTimeouts& timeouts) {
  int shortest = 0;
  for (int ms : {timeouts.connectMs, timeouts.sendMs, timeouts.receiveMs}) {
    if (ms > 0 && (shortest == 0 || ms < shortest)) shortest = ms;
  }
  return shortest;
}

}  // namespace

bool soap_invoker_detail::TryCommand(CSoapInvoker& invoker, ISoapCommand& command, void* request,
                                     void* response) {
  CSoapServerMgr& manager = CSoapServerMgr::Instance();
  invoker.transportFailures.clear();
  // A host that held the call until a time-out ran out (silent, or dead behind a
  // firewall that drops) is not asked again in this call: another pass over the list
  // would cost the whole wait again, while a host that refused at once costs nothing.
  const int holdMs = ShortestTimeoutMs(invoker.timeouts);
  std::set<std::string> silent;
  auto tryHost = [&]() {
    const uint64_t started = platform::TickCount64();
    AttemptVerdict result = TryOnce(invoker, command, request, response);
    if (result == AttemptVerdict::kNextHost && holdMs > 0 &&
        platform::TickCount64() - started >= static_cast<uint64_t>(holdMs)) {
      LogEvent("[ERROR]: Host('%s') held the call until it timed out, it is not tried again in this call.",
               invoker.currentHost.c_str());
      silent.insert(invoker.currentHost);
    }
    return result;
  };
  invoker.currentHost = manager.GetValidHost();
  AttemptVerdict verdict = tryHost();
  if (verdict == AttemptVerdict::kNextHost) {
    LogEvent("[ERROR]: TryCommand(%s) with current valid host failed!", invoker.currentHost.c_str());
    // The host that just failed is not tried again in the first pass.
    std::optional<std::string> skip = invoker.currentHost;
    std::vector<std::string> servers;
    manager.GetServerList(servers);
    bool finished = false;
    for (int pass = 1; pass <= kServerListPasses && !finished; ++pass) {
      for (const std::string& host : servers) {
        invoker.currentHost = host;
        if ((skip && host == *skip) || silent.count(host) != 0) continue;
        verdict = tryHost();
        if (verdict == AttemptVerdict::kAnswered) {
          LogEvent("[EVENT]: Set '%s' as current valid host.", host.c_str());
          manager.SetValidHost(host);
          finished = true;
          break;
        }
        if (verdict == AttemptVerdict::kStop) {
          finished = true;
          break;
        }
        LogEvent("[ERROR]: TryCommand(%s) failed for %d times!", host.c_str(), pass);
      }
      skip.reset();
    }
  }
  return MapResult(command, invoker);
}

bool MapResult(ISoapCommand& command, CSoapInvoker& invoker) {
  struct soap* soap = command.Context();
  if (soap->error == SOAP_OK) {
    ReleaseCall(soap);
    return true;
  }
  ::soap_fault(soap);
  std::string code;
  std::string text;
  if (soap->fault != nullptr) {
    const SOAP_ENV__Fault& fault = *soap->fault;
    // A SOAP 1.2 answer carries Code/Value and Reason/Text instead.
    if (fault.SOAP_ENV__Code != nullptr && fault.SOAP_ENV__Code->SOAP_ENV__Value != nullptr) {
      code = fault.SOAP_ENV__Code->SOAP_ENV__Value;
    } else if (fault.faultcode != nullptr) {
      code = fault.faultcode;
    }
    if (fault.SOAP_ENV__Reason != nullptr && fault.SOAP_ENV__Reason->SOAP_ENV__Text != nullptr) {
      text = FaultText(fault.SOAP_ENV__Reason->SOAP_ENV__Text);
    } else if (fault.faultstring != nullptr) {
      text = FaultText(fault.faultstring);
    }
  }
  code = Lower(code);
  std::string message;
  // No host answered: what each one met says more than the runtime's own texts
  // ("connect failed in tcp_connect()") or a bare "check the network".
  const bool unanswered = !soap_soap_error_check(soap->error) && !invoker.transportFailures.empty();
  if (unanswered) code.clear();
  // SOAP 1.2 names the server and client codes Receiver and Sender.
  if (code == "soap-env:server" || code == "soap-env:receiver") {
    code = "soap-env:server";
    message = text;
    platform::Utf8ToAnsi(message);
  } else if (code == "soap-env:client" || code == "soap-env:sender") {
    code = "soap-env:client";
    message = text;
  } else {
    code = "soap-env:unknown";
    message = NetworkErrorMessage();
    if (unanswered) {
      std::string detail;
      for (const auto& [host, failure] : invoker.transportFailures) {
        detail += (detail.empty() ? "（" : "；") + failure;
      }
      detail += "）";
      platform::Utf8ToAnsi(detail);
      message += detail;
    }
  }
  invoker.errorMessage = message;
  LogEvent("[%s]: %s", Upper(code).c_str(), message.c_str());
  ReleaseCall(soap);
  return false;
}
