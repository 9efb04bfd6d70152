#include "http/host_mng.h"

#include <algorithm>

#include "common/log4c.h"
#include "common/url.h"

const CHostMng& CHostMng::Instance() {
  static const CHostMng instance{CLiveConf()};
  return instance;
}

CHostMng::CHostMng(const CLiveConf& conf) {
  std::string names = conf.AllowedHostNames();
  if (names.empty()) return;
  size_t start = 0;
  for (;;) {
    size_t comma = names.find(',', start);
    hosts_.push_back(
        names.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

bool CHostMng::IsSpecificHost(const std::string& url) const {
  if (hosts_.empty()) return true;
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
