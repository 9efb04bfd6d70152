/*
 * Builds the web-service host list from live.conf and keeps the host that last answered in the
 * registry. Each public method loads the main server on first use, when mainServer_ is still
 * empty. The main server names the registry value under the ValidServer key, so each main server
 * keeps its own stored host.
 */
#include "webservice/soap_server_conf.h"

#include "common/log4c.h"
#include "common/text.h"
#include "platform/registry.h"

namespace {

constexpr const char* kProductKey = "Software\\Kaltosoft\\KaltoNet";
// Registry values are read into a buffer of this many bytes.
constexpr size_t kValidServerSize = 512;

}  // namespace

// Delegates to the other constructor with a default CLiveConf.
CSoapServerConf::CSoapServerConf() : CSoapServerConf(CLiveConf()) {}

CSoapServerConf::CSoapServerConf(CLiveConf liveConf)
    : validServerKey_(StrFormat("%s\\%s", kProductKey, "ValidServer")), liveConf_(std::move(liveConf)) {}

void CSoapServerConf::LoadMainServer() {
  std::string server = liveConf_.MainServer();
  const std::string scheme = "http://";
  if (server.compare(0, scheme.size(), scheme) == 0) server.erase(0, scheme.size());
  mainServer_ = server;
}

void CSoapServerConf::GetServerList(std::vector<std::string>& servers) {
  servers.clear();
  if (mainServer_.empty()) LoadMainServer();
  // "a, b" lists the same servers as "a,b": a host name never holds a blank.
  for (const std::string& item : Split(liveConf_.BackupServers(), ',')) {
    const std::string piece(Trim(item));
    if (!piece.empty() && piece != mainServer_) servers.push_back(piece);
  }
  // The main server goes in front only after the loop has skipped every backup equal to it. With
  // main "a" and backups "b, a,", the list is {"a", "b"}.
  servers.insert(servers.begin(), mainServer_);
}

std::string CSoapServerConf::ReadValidServer() {
  if (mainServer_.empty()) LoadMainServer();
  platform::RegistryKey key;
  long result = key.Open(validServerKey_);
  if (result != platform::kRegSuccess) {
    LogEvent("[ERROR]: RegOpenKeyEx() failed!Error code: %ld.", result);
    return "";
  }
  std::string value;
  // The value is named by the main server and read into a buffer of at most kValidServerSize
  // bytes.
  result = key.QueryString(mainServer_, value, kValidServerSize);
  if (result != platform::kRegSuccess) {
    LogEvent("[ERROR]: RegQueryValueEx() failed!Error code: %ld.", result);
    return "";
  }
  return value;
}

bool CSoapServerConf::SaveValidServer(const std::string& host) {
  if (mainServer_.empty()) LoadMainServer();
  platform::RegistryKey key;
  // Any failure to open the key leads to creating it, so the first save works on a machine where
  // the key does not exist yet.
  if (key.Open(validServerKey_) != platform::kRegSuccess) {
    long result = key.Create(validServerKey_);
    if (result != platform::kRegSuccess) {
      LogEvent("[ERROR]: RegCreateKeyEx() failed!Error code: %ld.", result);
      return false;
    }
  }
  long result = key.SetString(mainServer_, host);
  if (result != platform::kRegSuccess) {
    LogEvent("[ERROR]: RegSetValueEx() failed!Error code: %ld.", result);
    return false;
  }
  return true;
}
