// The process-wide list of web-service hosts and the current valid host, which every
// service call tries first. Every read and write takes the manager's mutex.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/singleton.h"
#include "webservice/soap_server_conf.h"

class CSoapServerMgr {
 public:
  static CSoapServerMgr& Instance() { return SingletonTemplate<CSoapServerMgr>::Instance(); }

  CSoapServerMgr() = default;
  ~CSoapServerMgr();
  CSoapServerMgr(const CSoapServerMgr&) = delete;
  CSoapServerMgr& operator=(const CSoapServerMgr&) = delete;

  // Takes `conf` (a null one is ignored) and builds the server list from it. A current
  // valid host that is no longer in the list is dropped (logged) for the first entry.
  void Init(std::unique_ptr<ISoapServerConf> conf);
  // A copy of the server list; empty (logged) before Init.
  void GetServerList(std::vector<std::string>& servers);
  std::string GetValidHost();
  // Makes `host` the current valid host and has the configuration store it.
  void SetValidHost(const std::string& host);
  bool Initialised();

 private:
  std::string validHost_;
  std::vector<std::string> servers_;
  std::mutex mutex_;
  std::unique_ptr<ISoapServerConf> conf_;
  int initialised_ = 0;
};
