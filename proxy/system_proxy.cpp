/*
 * Finds the system's proxy for a probe URL and, when that proxy demands credentials, asks the user
 * for them and stores them. Only the first non-blank entry of the system's answer is classified,
 * as direct, HTTP proxy or SOCKS, and its host:port kept. CSystemProxy probes through that proxy,
 * retrying with prompted credentials, and serializes prompts so that threads queued behind one
 * reuse its result.
 */
#include "proxy/system_proxy.h"

#include <string>

#include "common/log4c.h"
#include "common/prompt.h"
#include "common/text.h"
#include "common/net_request.h"
#include "http/http_socket.h"
#include "platform/clock.h"
#include "platform/code_page.h"
#include "platform/process.h"
#include "platform/proxy_config.h"

namespace {

// "scheme://[user:password@]host[:port][/...]" as "host[:port]". Credentials written
// into a proxy URL are never used or shown: the stored ones are.
std::string HostPortOfUrl(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find('/'));
  const size_t at = url.rfind('@');
  if (at != std::string_view::npos) url.remove_prefix(at + 1);
  return std::string(url);
}

ProxyAnswer ClassifyEntry(std::string_view entry) {
  entry = Trim(entry, " \t\r\n");
  const std::string lower = Lower(std::string(entry));
  ProxyAnswer answer;
  if (lower.empty()) return answer;
  if (lower.find("://") != std::string::npos) {
    const std::string scheme = lower.substr(0, lower.find("://"));
    if (scheme == "direct") {
      answer.access = ProxyAccess::kDirect;
    } else if (scheme.rfind("socks", 0) == 0) {
      answer.access = ProxyAccess::kSocks;
    } else if (scheme == "http" || scheme == "https") {
      answer.access = ProxyAccess::kNamedProxy;
    } else {
      return answer;
    }
    if (answer.access != ProxyAccess::kDirect) answer.proxyText = HostPortOfUrl(entry);
    return answer;
  }
  struct Keyword {
    std::string_view word;
    ProxyAccess access;
  };
  for (const Keyword& keyword : {Keyword{"direct", ProxyAccess::kDirect},
                                 Keyword{"proxy", ProxyAccess::kNamedProxy},
                                 Keyword{"https", ProxyAccess::kNamedProxy},
                                 Keyword{"socks", ProxyAccess::kSocks}}) {
    // A prefix match: "PROXY host:8080" lowers to "proxy host:8080" and matches "proxy"; the text
    // after the first blank, "host:8080", becomes proxyText, and a keyword with no blank after it
    // leaves proxyText empty.
    if (lower.rfind(keyword.word, 0) != 0) continue;
    answer.access = keyword.access;
    // "SOCKS5 host:port" and the like: the address follows the first blank.
    const size_t blank = entry.find_first_of(" \t");
    if (keyword.access != ProxyAccess::kDirect && blank != std::string_view::npos) {
      answer.proxyText = std::string(Trim(entry.substr(blank), " \t"));
    }
    return answer;
  }
  return answer;
}

// The value of `name`'s field in `head`, "" when absent.
std::string Field(const CHttpSocket& socket, const char* name) {
  std::string value;
  return socket.GetHeaderField(name, value) ? value : std::string();
}

}  // namespace

ProxyAnswer ClassifyProxyAnswer(const std::vector<std::string>& entries) {
  // Only the first non-blank entry decides; entries after it are never looked at, even when it is
  // direct.
  for (const std::string& entry : entries) {
    if (Trim(entry, " \t\r\n").empty()) continue;
    return ClassifyEntry(entry);
  }
  return {};
}

ProxyAnswer ClassifyProxyAnswer(const std::string& scriptResult) {
  return ClassifyProxyAnswer(Split(scriptResult, ';'));
}

std::string SelectHttpProxy(const std::string& proxyText) {
  const std::vector<std::string> parts = Split(proxyText, ';');
  // A single entry such as "proxy:8080" comes back as is; from "http=a:80;https=b:443" the http
  // part, "a:80", is chosen; with no http= part the whole text comes back.
  if (parts.size() < 2) return proxyText;
  for (const std::string& part : parts) {
    const size_t eq = part.find('=');
    if (eq == std::string::npos) continue;
    if (Trim(part.substr(0, eq)) == "http") return std::string(Trim(part.substr(eq + 1)));
  }
  return proxyText;
}

std::string ProxyAuthRealm(const std::string& demand, const std::string& server) {
  constexpr std::string_view kMarker = "realm=\"";
  // Example: 'Basic realm="corp"' gives "corp"; without a realm the Server field names the proxy
  // instead.
  const size_t marker = demand.find(kMarker);
  if (marker == std::string::npos) return server;
  const size_t start = marker + kMarker.size();
  const size_t end = demand.find('"', start);
  // A realm whose quote is never closed names nothing: the proxy is shown by its server.
  if (end == std::string::npos) return server;
  return demand.substr(start, end - start);
}

std::string ProxyAuthMessage(const std::string& realm, const std::string& proxyText) {
  std::string message = realm + proxyText + "上的 " + " 服务器要求提供用户名和密码。";
  platform::Utf8ToAnsi(message);
  return message;
}

CSystemProxy::CSystemProxy(IProxyCredentialStore& store, std::string probeUrl)
    : store_(store), probeUrl_(std::move(probeUrl)) {}

bool CSystemProxy::FindSystemProxy(std::string& proxyText) {
  const ProxyAnswer answer = ClassifyProxyAnswer(platform::SystemProxiesFor(probeUrl_));
  // A direct or unrecognised answer means no proxy, as does an empty host:port.
  if (answer.access != ProxyAccess::kNamedProxy && answer.access != ProxyAccess::kSocks) {
    return false;
  }
  proxyText = SelectHttpProxy(answer.proxyText);
  return !proxyText.empty();
}

bool CSystemProxy::GetProxyHostPort(std::string& host, std::string& port) {
  std::string text;
  if (!FindSystemProxy(text)) return false;
  // Splits at the first colon: "proxy:8080" gives "proxy" and "8080"; with no colon the port is
  // empty.
  const size_t colon = text.find(':');
  host = text.substr(0, colon);
  port = colon == std::string::npos ? std::string() : text.substr(colon + 1);
  return true;
}

void CSystemProxy::GetStoredCredentials(std::string& user, std::string& password) {
  if (!store_.GetAuthInfo(user, password)) {
    user.clear();
    password.clear();
  }
}

bool CSystemProxy::HandleProxyAuthRequest() {
  // Read before the lock: a thread that waited on promptLock_ while another prompted finds
  // lastPromptEnd_ at or after its arrival and reuses that answer. Example: A prompts from tick
  // 100 to 5000, B arrives at 200 and reuses A's result.
  const uint64_t arrived = platform::TickCount64();
  std::lock_guard<std::mutex> hold(promptLock_);
  if (lastPromptEnd_ < arrived) {
    lastPromptResult_ = PromptLocked();
    lastPromptEnd_ = platform::TickCount64();
    lastPromptThread_ = platform::CurrentThreadId();
  } else {
    LogTrace("[INFO]: Proxy credentials prompted by thread(0x%x) are reused.", lastPromptThread_);
  }
  // Only 1, a probe that got through, gives true; -1 (no proxy or another failure) and 0 (the user
  // declined) both give false.
  return lastPromptResult_ == 1;
}

int CSystemProxy::PromptLocked() {
  std::string proxyText;
  if (!FindSystemProxy(proxyText)) return -1;
  CHttpSocket probe;
  probe.SetConnectTimeout(30);
  probe.SetReceiveTimeout(30000);
  probe.SetProxyFromString(proxyText);
  ProxyCredentials credentials;
  GetStoredCredentials(credentials.user, credentials.password);
  // An empty user is no credential: sent, it only turns the proxy's demand (with its
  // realm) into a refusal.
  if (!credentials.user.empty()) probe.SetProxyCredentials(credentials.user, credentials.password);
  // Each round repeats the probe; it ends with 1 once a request goes through, -1 when the reply is
  // not a proxy credential demand, and 0 when the user declines the prompt.
  for (;;) {
    if (!probe.OpenRequest(probeUrl_, kHttpGet)) return -1;
    if (probe.SendRequest()) return 1;
    if (!probe.HasResponseHead()) return -1;
    if (!IsProxyAuthDemand(ResponseOf(probe))) return -1;
    const std::string realm = ProxyAuthRealm(Field(probe, "Proxy-Authenticate"), Field(probe, "Server"));
    probe.Close();
    if (!Prompt().AskProxyCredentials(ProxyAuthMessage(realm, proxyText), credentials)) return 0;
    probe.SetProxyCredentials(credentials.user, credentials.password);
    // The credentials go to the store either way; Save is called only when the user asked to
    // remember them.
    store_.SetAuthInfo(credentials.user, credentials.password);
    if (credentials.remember && !store_.Save()) {
      LogEvent("[ERROR]: Save proxy credentials failed!");
    }
  }
}
