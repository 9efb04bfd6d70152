/*
 * Keeps the server list and the valid host behind one mutex. Init fills the list from the
 * configuration, and SetValidHost writes each change back through it.
 */
#include "webservice/soap_server_mgr.h"

#include <algorithm>

#include "common/log4c.h"

CSoapServerMgr::~CSoapServerMgr() {
  std::lock_guard<std::mutex> lock(mutex_);
  conf_.reset();
  servers_.clear();
}

void CSoapServerMgr::Init(std::unique_ptr<ISoapServerConf> conf) {
  if (!conf) return;
  std::lock_guard<std::mutex> lock(mutex_);
  conf_ = std::move(conf);
  servers_.clear();
  conf_->GetServerList(servers_);
  // A valid host set before Init is kept only if the new list names it. With list {"a", "b"}, "b"
  // stays, while "c" is logged and replaced by "a".
  bool known = std::find(servers_.begin(), servers_.end(), validHost_) != servers_.end();
  if (validHost_.empty() || !known) {
    if (!validHost_.empty()) {
      LogEvent("[ERROR]: Last valid server '%s' is not in current server list,ignore it!", validHost_.c_str());
    }
    validHost_ = servers_.empty() ? std::string() : servers_.front();
  }
  initialised_ = 1;
}

void CSoapServerMgr::GetServerList(std::vector<std::string>& servers) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (servers_.empty()) {
    LogEvent("[ERROR]: Server host list is empty，please call 'Init' method first!");
    servers.clear();
    return;
  }
  servers = servers_;
}

std::string CSoapServerMgr::GetValidHost() {
  std::lock_guard<std::mutex> lock(mutex_);
  return validHost_;
}

void CSoapServerMgr::SetValidHost(const std::string& host) {
  std::lock_guard<std::mutex> lock(mutex_);
  validHost_ = host;
  // The host changes in memory even when storing fails, because the result of SaveValidServer is
  // ignored. Before Init, nothing is stored.
  if (conf_) conf_->SaveValidServer(host);
}

bool CSoapServerMgr::Initialised() {
  std::lock_guard<std::mutex> lock(mutex_);
  return initialised_ != 0;
}
