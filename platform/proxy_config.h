// The system's proxy configuration for a URL: the environment (http_proxy, no_proxy),
// the desktop's proxy settings and automatic-configuration scripts, local or remote,
// as the system's proxy library evaluates them. The library's discovery context is
// not safe to share between threads, so one long-lived context lives on a worker
// thread of its own and every query is handed to it.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The longest a query waits for the discovery thread (a remote script may be slow to
// fetch); a query that runs out answers nothing, which means: go direct.
inline constexpr int kProxyQueryTimeoutMs = 15000;

// The proxies for `url`, best first, each as a URL: "direct://", "http://host:port",
// "socks://host:port" and the like. Empty when discovery failed or ran out of time.
std::vector<std::string> SystemProxiesFor(const std::string& url);

}  // namespace platform
