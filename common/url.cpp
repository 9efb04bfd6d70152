/*
 * Splits a URL into scheme, credentials, host, port and object in one left-to-right pass. `out` is
 * assigned only at the end, so a rejected URL leaves it unchanged.
 */
#include "common/url.h"

#include <algorithm>
#include <cctype>

namespace {

uint16_t DefaultPort(const std::string& scheme) {
  if (scheme == "https") return 443;
  if (scheme == "ftp") return 21;
  return 80;
}

}  // namespace

bool ParseUrl(const std::string& url, ParsedUrl& out) {
  size_t schemeEnd = url.find("://");
  // A text starting with "://" has no scheme and is rejected.
  if (schemeEnd == std::string::npos || schemeEnd == 0) return false;
  ParsedUrl result;
  result.scheme = url.substr(0, schemeEnd);
  std::transform(result.scheme.begin(), result.scheme.end(), result.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

  size_t authorityStart = schemeEnd + 3;
  size_t objectStart = url.find_first_of("/?#", authorityStart);
  std::string authority = url.substr(authorityStart, objectStart == std::string::npos
                                                         ? std::string::npos
                                                         : objectStart - authorityStart);
  result.object = objectStart == std::string::npos ? "/" : url.substr(objectStart);
  if (result.object[0] != '/') result.object = "/" + result.object;

  // The last '@' ends the credentials and the first ':' inside them ends the user, so
  // "u:p@ss@host" gives user "u" and password "p@ss".
  size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    std::string userInfo = authority.substr(0, at);
    authority.erase(0, at + 1);
    size_t colon = userInfo.find(':');
    result.user = userInfo.substr(0, colon);
    if (colon != std::string::npos) result.password = userInfo.substr(colon + 1);
  }

  std::string portText;
  // A bracketed IPv6 host keeps its colons out of the port search; only a ':' right after ']' may
  // start a port.
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    result.host = authority.substr(0, close + 1);
    std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      portText = rest.substr(1);
    }
  } else {
    // Without brackets the first colon starts the port, so "h:1:2" gives the port text "1:2",
    // which the digit check rejects.
    size_t colon = authority.find(':');
    result.host = authority.substr(0, colon);
    if (colon != std::string::npos) portText = authority.substr(colon + 1);
  }
  if (result.host.empty()) return false;

  result.port = DefaultPort(result.scheme);
  if (!portText.empty()) {
    // The five-digit cap keeps stoi from overflowing; leading zeros pass, so "00080" becomes 80.
    if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(),
                                            [](unsigned char c) { return std::isdigit(c); })) {
      return false;
    }
    int port = std::stoi(portText);
    if (port < 1 || port > 65535) return false;
    result.port = static_cast<uint16_t>(port);
  }
  out = std::move(result);
  return true;
}
