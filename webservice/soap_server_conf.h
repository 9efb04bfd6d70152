// Where the web-service hosts come from: the main server and the backup servers of
// live.conf (with built-in defaults), and the host that last answered, kept in the
// registry per main server.
#pragma once

#include <string>
#include <vector>

#include "common/live_conf.h"

class ISoapServerConf {
 public:
  // Fills `servers`, main server first.
  virtual void GetServerList(std::vector<std::string>& servers) = 0;
  // The stored last valid server; empty when none is stored or it cannot be read.
  virtual std::string ReadValidServer() = 0;
  // Stores `host` as the last valid server; false (logged) when it cannot be stored.
  virtual bool SaveValidServer(const std::string& host) = 0;
  virtual ~ISoapServerConf() = default;
};

class CSoapServerConf : public ISoapServerConf {
 public:
  // live.conf in the program directory.
  CSoapServerConf();
  explicit CSoapServerConf(CLiveConf liveConf);

  // The main server, then each backup server in file order, without empty entries and
  // without a second copy of the main server.
  void GetServerList(std::vector<std::string>& servers) override;
  std::string ReadValidServer() override;
  bool SaveValidServer(const std::string& host) override;
  // Reads the main server; a leading "http://" is dropped.
  virtual void LoadMainServer();

  const std::string& MainServer() const { return mainServer_; }
  const std::string& ValidServerKey() const { return validServerKey_; }

 private:
  std::string mainServer_;
  std::string validServerKey_;
  CLiveConf liveConf_;
};
