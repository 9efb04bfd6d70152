#include "webservice/transport_failure.h"

#include <cerrno>

#include <stdsoap2.h>
#include "common/text.h"
#include "platform/process.h"

namespace {

int Seconds(int ms) {
  return (ms + 999) / 1000;
}

}  // namespace

std::string TransportFailureText(const struct soap* soap, const std::string& host,
                                 uint64_t elapsedMs, const SoapTimeouts& timeouts) {
  const bool viaProxy = soap->proxy_host != nullptr && *soap->proxy_host != '\0';
  const std::string who = viaProxy
                              ? StrFormat("代理服务器 %s:%d", soap->proxy_host, soap->proxy_port)
                              : "服务器 " + host;
  const char* name = who.c_str();
  if (soap->error == SOAP_TCP_ERROR) {
    // The connect step marks a failed lookup with errmode 2; errnum 0 is its time-out.
    if (soap->errmode == 2) return StrFormat("找不到%s", name);
    if (soap->errnum == ECONNREFUSED) return StrFormat("%s 拒绝连接", name);
    if (soap->errnum == 0)
      return StrFormat("%s 在 %d 秒内没有响应", name, Seconds(timeouts.connectMs));
    return StrFormat("无法连接%s（%s）", name, platform::ErrorText(soap->errnum).c_str());
  }
  if (soap->error == SOAP_EOF) {
    // A receive time-out and a closed connection both end as end of input; the wait
    // that was used up tells them apart.
    if (timeouts.receiveMs > 0 && elapsedMs >= static_cast<uint64_t>(timeouts.receiveMs)) {
      return StrFormat("%s 在 %d 秒内没有应答", name, Seconds(timeouts.receiveMs));
    }
    if (soap->errnum != 0) {
      return StrFormat("与%s 的连接中断（%s）", name, platform::ErrorText(soap->errnum).c_str());
    }
    return StrFormat("%s 没有应答就断开了连接", name);
  }
  return std::string();
}
