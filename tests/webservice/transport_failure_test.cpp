// What the user reads about a call that no server answered, from the state the
// runtime's connect, send and receive steps leave behind.
#include "webservice/transport_failure.h"

#include <gtest/gtest.h>

#include <stdsoap2.h>

#include <cerrno>

namespace {

TEST(TransportFailureTest, NamesTheServerAndWhatHappened) {
  SoapTimeouts timeouts;
  timeouts.connectMs = 10000;
  timeouts.receiveMs = 2500;
  struct Case {
    const char* name;
    int error;
    int errmode;
    int errnum;
    uint64_t elapsedMs;
    const char* proxy;
    std::string expected;
  } cases[] = {
      {"name not found", SOAP_TCP_ERROR, 2, -2, 5, nullptr, "找不到服务器 h.example:80"},
      {"refused", SOAP_TCP_ERROR, 0, ECONNREFUSED, 1, nullptr, "服务器 h.example:80 拒绝连接"},
      {"connect time-out", SOAP_TCP_ERROR, 0, 0, 10000, nullptr,
       "服务器 h.example:80 在 10 秒内没有响应"},
      {"other connect failure", SOAP_TCP_ERROR, 0, EHOSTUNREACH, 3, nullptr,
       "无法连接服务器 h.example:80（No route to host）"},
      {"silent", SOAP_EOF, 0, 0, 2600, nullptr, "服务器 h.example:80 在 3 秒内没有应答"},
      {"closed at once", SOAP_EOF, 0, 0, 20, nullptr, "服务器 h.example:80 没有应答就断开了连接"},
      {"reset", SOAP_EOF, 0, ECONNRESET, 20, nullptr,
       "与服务器 h.example:80 的连接中断（Connection reset by peer）"},
      {"proxy refused", SOAP_TCP_ERROR, 0, ECONNREFUSED, 1, "10.0.0.1",
       "代理服务器 10.0.0.1:3128 拒绝连接"},
      // The server answered: a fault or a status is its answer, not a transport failure.
      {"fault", SOAP_FAULT, 0, 0, 1, nullptr, ""},
      {"http status", 404, 0, 0, 1, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct soap soap;
    soap_init(&soap);
    soap.error = c.error;
    soap.errmode = c.errmode;
    soap.errnum = c.errnum;
    soap.proxy_host = c.proxy;
    soap.proxy_port = 3128;
    EXPECT_EQ(TransportFailureText(&soap, "h.example:80", c.elapsedMs, timeouts), c.expected);
    soap.proxy_host = nullptr;
    soap_done(&soap);
  }
}

}  // namespace
