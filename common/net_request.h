// The one way every HTTP and SOAP request of the updater meets the proxy and the
// server: before each attempt it takes the system proxy and the stored proxy
// credentials (ProxyRoute); after each response it says what comes next (Judge): go on
// with this response, send again (the user gave proxy credentials, or a server message
// was handled and its header goes back with the next request), or give up.
//
// One object per request, used by one thread. The prompt and the server-message
// handler it reaches are shared by all threads and serialise themselves.
#pragma once

#include <string>

enum class NetVerdict {
  kGoOn,    // the response is the caller's to read or to judge by its status
  kRetry,   // send the request again (apply ProxyRoute() anew, send RetransferHeader())
  kGiveUp,  // the request fails: credentials or a message declined, or asked too often
};

// What a path saw of one response; fill what its transport can tell.
struct NetResponse {
  bool headReceived = false;
  int status = -1;
  bool viaProxy = false;
  // The request carried proxy credentials (a Proxy-Authorization line).
  bool proxyCredentialsSent = false;
  // The response has a Proxy-Authenticate field.
  bool proxyAuthenticate = false;
  // A server message picked up from a 2xx response; empty when none.
  std::string serverMessage;
};

// Whether the proxy (not the server) wants credentials: a 407, or a 401 to a request
// sent through a proxy that either carries Proxy-Authenticate or answers proxy
// credentials we sent. A proxy checks credentials before it contacts the server, and
// some proxies answer wrong ones with 401; the updater's servers never ask for HTTP
// authentication, and a proxy that wants credentials we did not send answers 407.
bool IsProxyAuthDemand(const NetResponse& response);

// The proxy for one attempt; `use` false: go direct.
struct ProxyRoute {
  bool use = false;
  std::string text;  // "host[:port]" as the system gives it
  std::string host;
  std::string port;  // text after the first ':'; empty when none
  std::string user;  // empty: no stored credentials
  std::string password;
};

class CNetRequest {
 public:
  // How server messages are met.
  enum class Messages {
    kNone,      // not looked at (SOAP calls report faults to their caller)
    kDownload,  // handled with a Retry button; declined: give up
    kSession,   // handled without a Retry button; declined: an account code asks the
                // application to end the process, others are sent again up to
                // kMaxDeclinedMessages times
  };
  // A proxy that keeps wanting credentials after this many accepted prompts is given
  // up: the credentials are not what it objects to.
  static constexpr int kMaxProxyAuthRounds = 3;
  static constexpr int kMaxDeclinedMessages = 3;

  // `what` names the request in log lines (its URL).
  explicit CNetRequest(Messages messages = Messages::kNone, std::string what = "");

  // The system proxy and the stored credentials as they are now.
  static ProxyRoute Proxy();

  NetVerdict Judge(const NetResponse& response);

  // The header a handled server message asks to send back ("" before any).
  const std::string& RetransferHeader() const { return retransferHeader_; }
  // The last kRetry came from a server message the handler accepted (not from the
  // proxy prompt, nor a declined message that is sent again).
  bool MessageHandled() const { return messageHandled_; }

 private:
  NetVerdict JudgeMessage(const std::string& message);

  Messages messages_;
  std::string what_;
  int proxyRounds_ = 0;
  int declined_ = 0;
  std::string retransferHeader_;
  bool messageHandled_ = false;
};
