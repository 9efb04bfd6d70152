// The command layer: every service call runs through TryCommand, which aims the
// command at the current valid host, prepares the call (URL, SOAP header, session
// cookie, proxy) and, when the host cannot be reached, walks the server list until a
// host answers. That host becomes the current valid host and is stored. The outcome
// becomes a yes/no result and, on failure, a message for the user.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/live_conf.h"
#include "webservice/soap_command.h"

// The state one caller keeps across its calls. Not locked: each caller has its own.
class CSoapInvoker {
 public:
  // The user-facing message of the last failed call (local code page).
  std::string errorMessage;
  // The proxy credentials and host of the last attempt through a proxy.
  std::string proxyUser;
  std::string proxyPassword;
  std::string proxyHost;
  // The URL and the host of the current attempt (the command's endpoint points at url).
  std::string url;
  std::string currentHost;
  // How long each attempt may wait (live.conf of the program directory, read when the
  // invoker is made); an attempt that waits longer fails as an unreachable host does.
  SoapTimeouts timeouts = CLiveConf().SoapCallTimeouts();
  // What each host that gave no answer in the current call met, one entry per host in
  // the order tried; the message of a call that no host answered names them.
  std::vector<std::pair<std::string, std::string>> transportFailures;  // host, what it met
  // Whether the hosts are called over https (live.conf, read when the invoker is made).
  bool useTls = CLiveConf().SoapUsesTls();
};

// What one host's attempts came to.
enum class AttemptVerdict {
  kStop = 1,      // stop trying altogether (proxy credentials refused, proxy unreachable)
  kNextHost = 2,  // this host failed; another may be tried
  kAnswered = 3,  // the host answered: success, or a SOAP fault that is the answer
};

// The most of a fault's text that is kept, shown and logged; a longer one is cut.
inline constexpr size_t kMaxFaultTextSize = 4096;

// Attempts on one host at most (they repeat only through a proxy).
inline constexpr int kAttemptsPerHost = 3;
// Passes over the server list after the current valid host failed.
inline constexpr int kServerListPasses = 3;

namespace soap_invoker_detail {
bool TryCommand(CSoapInvoker& invoker, ISoapCommand& command, void* request, void* response);
AttemptVerdict TryOnce(CSoapInvoker& invoker, ISoapCommand& command, void* request, void* response);
}  // namespace soap_invoker_detail

// Runs `command` with `request` and `response` until a host answers. True when the call
// finally succeeded; false with invoker.errorMessage set. The answer lives in the
// command's context: copy what you keep before the command goes.
template <class Command>
bool TryCommand(CSoapInvoker& invoker, Command& command, typename Command::Request* request,
                typename Command::Response* response) {
  return soap_invoker_detail::TryCommand(invoker, command, request, response);
}

// Up to kAttemptsPerHost attempts on invoker.currentHost.
template <class Command>
AttemptVerdict TryOnce(CSoapInvoker& invoker, Command& command, typename Command::Request* request,
                       typename Command::Response* response) {
  return soap_invoker_detail::TryOnce(invoker, command, request, response);
}

// Before each attempt: the URL from invoker.currentHost, the session cookie, a fresh
// SOAP header, UTF-8 strings, and the proxy when one is configured.
void PrepareCall(CSoapInvoker& invoker, ISoapCommand& command);

// Turns the runtime's final state into the result; on failure sets invoker.errorMessage
// from the fault (server faults converted from UTF-8; at most kMaxFaultTextSize bytes
// of its text, "..." marking a cut) and logs it.
bool MapResult(ISoapCommand& command, CSoapInvoker& invoker);

// The message for failures that carry no fault the user can read.
std::string NetworkErrorMessage();
