// The optional list of hosts from which files may be downloaded ("HOST OPTION" /
// "NAME" in live.conf, comma-separated). An empty list allows every host.
#pragma once

#include <string>
#include <vector>

#include "common/live_conf.h"

class CHostMng {
 public:
  // The process-wide list, read once from the updater's live.conf.
  static const CHostMng& Instance();

  explicit CHostMng(const CLiveConf& conf);

  // Whether files may be downloaded from the URL's host (a URL without scheme is
  // taken as http). A refused host is logged.
  bool IsSpecificHost(const std::string& url) const;
  const std::vector<std::string>& Hosts() const { return hosts_; }

 private:
  std::vector<std::string> hosts_;
};
