/*
 * Builds the allowed host list once from configuration and checks a URL's parsed host against it
 * by exact, case-sensitive string comparison.
 */
#include "http/host_mng.h"

#include <algorithm>

#include "common/log4c.h"
#include "common/text.h"
#include "common/url.h"

const CHostMng& CHostMng::Instance() {
  // A function-local static is built once, thread-safely since C++11, from a freshly constructed
  // configuration object.
  static const CHostMng instance{CLiveConf()};
  return instance;
}

CHostMng::CHostMng(const CLiveConf& conf) {
  std::string names = conf.AllowedHostNames();
  if (names.empty()) return;
  // "a, b" names the same hosts as "a,b": a host name never holds a blank.
  for (const std::string& name : Split(names, ',')) hosts_.emplace_back(Trim(name));
}

bool CHostMng::IsSpecificHost(const std::string& url) const {
  if (hosts_.empty()) return true;
  // A URL that does not parse yields an empty host, which matches only an empty entry in the list.
  const bool hasScheme = url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
  std::string full = hasScheme ? url : "http://" + url;
  ParsedUrl parsed;
  std::string host = ParseUrl(full, parsed) ? parsed.host : std::string();
  if (std::find(hosts_.begin(), hosts_.end(), host) == hosts_.end()) {
    LogEvent("[ERROR]: Host-'%s' is not in specific host list.", host.c_str());
    return false;
  }
  return true;
}
